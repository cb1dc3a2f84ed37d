#pragma once
// A variable of this process's environment set or removed for a while,
// through the system itself rather than the code under test.

#include <optional>
#include <string>
#include <utility>

namespace testutil {

// The variable's value (UTF-8), or none when it is not set; an empty value
// is a value.
std::optional<std::string> rawGetEnv(const std::string& name);
// Sets the variable, or removes it for none.
void rawSetEnv(const std::string& name, const std::optional<std::string>& value);

// Sets `name` to `value`, or removes it for none (or a null pointer), until
// destroyed; then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    saved_ = rawGetEnv(name_);
    rawSetEnv(name_, value);
  }
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() { rawSetEnv(name_, saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace testutil
