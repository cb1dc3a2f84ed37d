#pragma once
// Test helper for the Windows platform tests: a variable of the process
// environment set or removed for a while, through Windows itself rather than
// the code under test.

#include <windows.h>

#include <optional>
#include <string>

#include "platform/wide_windows.h"

namespace wintest {

inline std::optional<std::wstring> rawGetEnv(const std::wstring& name) {
  std::wstring value(32768, L'\0');
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(n);
  return value;
}

// Sets `name` to `value` (UTF-8), or removes it for nullopt, until destroyed;
// then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value)
      : name_(platform::widen(name)), saved_(rawGetEnv(name_)) {
    set(value ? std::optional<std::wstring>(platform::widen(*value)) : std::nullopt);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::wstring>& value) const {
    SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }

  std::wstring name_;
  std::optional<std::wstring> saved_;
};

}  // namespace wintest
