#pragma once
// Writing command output: bytes as they are, to standard output (results,
// progress) or standard error (notes, warnings, prompts).

#include <cstdio>
#include <string_view>

namespace cli {

inline void writeOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
inline void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

}  // namespace cli
