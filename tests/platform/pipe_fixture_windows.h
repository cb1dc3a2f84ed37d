#pragma once
// Test helper for the Windows tests that talk to a named pipe: a pipe served
// by a thread of the test process, which is therefore served by this user.

#include <windows.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/wide_windows.h"

namespace wintest {

inline std::string uniquePipeName() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\vellum-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

inline bool readAll(HANDLE h, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  for (std::size_t got = 0; got < n;) {
    DWORD r = 0;
    // In message read mode a message longer than asked for comes in parts.
    const bool ok = ReadFile(h, out.data() + got, static_cast<DWORD>(n - got), &r, nullptr) != 0;
    if ((!ok && GetLastError() != ERROR_MORE_DATA) || r == 0) return false;
    got += r;
  }
  return true;
}

inline bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

// How a server ends a connection: closing its end of the pipe, or
// disconnecting the client from an instance it means to use again.
enum class HangUp { close, disconnect };

// A named pipe served by a thread, one client after another, each handed to
// `serve`; the pipe exists before the constructor returns. Only one client
// is served at a time: while it is, every instance is taken.
class PipeServer {
 public:
  using Serve = std::function<void(HANDLE)>;
  PipeServer(DWORD type, Serve serve, HangUp hangUp = HangUp::close)
      : name_(uniquePipeName()), type_(type), serve_(std::move(serve)), hangUp_(hangUp) {
    HANDLE pipe = instance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    if (pipe == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW: " + std::to_string(GetLastError()));
    thread_ = std::thread([this, pipe]() mutable {
      while (pipe != INVALID_HANDLE_VALUE) {
        if ((!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) || stopping_) {
          CloseHandle(pipe);
          break;
        }
        serve_(pipe);
        // The next instance before this one goes, so that the name never
        // disappears under a client that is waiting for it.
        const HANDLE next = hangUp_ == HangUp::close ? instance(0) : pipe;
        FlushFileBuffers(pipe);
        if (hangUp_ == HangUp::close) {
          CloseHandle(pipe);
        } else {
          DisconnectNamedPipe(pipe);
        }
        pipe = next;
      }
      finished_ = true;
    });
  }
  ~PipeServer() {
    stopping_ = true;
    // A client of our own ends a ConnectNamedPipe that is still waiting; the
    // pipe may still be busy with the last client for a moment.
    const std::wstring wname = platform::widen(name_);
    while (!finished_) {
      const HANDLE wake =
          CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (wake != INVALID_HANDLE_VALUE) {
        CloseHandle(wake);
      } else {
        WaitNamedPipeW(wname.c_str(), 50);
      }
    }
    thread_.join();
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  const std::string& name() const { return name_; }

 private:
  HANDLE instance(DWORD flags) const {
    return CreateNamedPipeW(platform::widen(name_).c_str(), PIPE_ACCESS_DUPLEX | flags, type_ | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  }

  std::string name_;
  DWORD type_;
  Serve serve_;
  HangUp hangUp_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace wintest
