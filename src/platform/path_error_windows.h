#pragma once
// The error of a file operation on Windows, for the Windows platform files:
// "OP PATH: the system's reason", recognisable through NotFound when the
// entry or a folder on its way is missing.

#include <windows.h>

#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/system_error.h"

namespace platform {

inline util::Error pathError(const std::string& op, const std::string& path, DWORD err) {
  std::string text = op + " " + path + ": " + systemErrorText(err);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return util::Error(std::move(text), std::make_shared<NotFound>());
  }
  return util::Error(std::move(text));
}

}  // namespace platform
