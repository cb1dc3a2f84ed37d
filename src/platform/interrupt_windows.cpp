#include <windows.h>

#include "platform/interrupt.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

std::wstring removePath;

// Runs on a thread of its own; returning FALSE hands the event on to the
// default handler, which ends the program.
BOOL WINAPI onConsoleEvent(DWORD) {
  DeleteFileW(removePath.c_str());
  return FALSE;
}

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  if (path.empty()) return;
  removePath = widen(path);
  active_ = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (active_) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

}  // namespace platform
