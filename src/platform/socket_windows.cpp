// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <afunix.h>
#include <windows.h>

#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

class UnixStream final : public Stream {
 public:
  UnixStream(SOCKET s, std::string path) : s_(s), path_(std::move(path)) {}
  ~UnixStream() override { closesocket(s_); }
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  util::Status writeAll(std::string_view data) override {
    while (!data.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 20));
      const int n = send(s_, data.data(), chunk, 0);
      if (n == SOCKET_ERROR) return util::fail("write unix " + path_ + ": " + systemErrorText(WSAGetLastError()));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  util::Result<std::string> readExact(std::size_t n) override {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const int chunk = static_cast<int>(std::min<std::size_t>(n - got, 1u << 20));
      const int r = recv(s_, out.data() + got, chunk, 0);
      if (r == SOCKET_ERROR) return util::fail("read unix " + path_ + ": " + systemErrorText(WSAGetLastError()));
      if (r == 0) return util::fail("read unix " + path_ + ": unexpected end of stream");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

 private:
  SOCKET s_;
  std::string path_;
};

class PipeStream final : public Stream {
 public:
  PipeStream(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  ~PipeStream() override { CloseHandle(h_); }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  util::Status writeAll(std::string_view data) override {
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
      DWORD n = 0;
      if (!WriteFile(h_, data.data(), chunk, &n, nullptr)) {
        return util::fail("write " + name_ + ": " + systemErrorText(GetLastError()));
      }
      data.remove_prefix(n);
    }
    return {};
  }

  util::Result<std::string> readExact(std::size_t n) override {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 20));
      DWORD r = 0;
      if (!ReadFile(h_, out.data() + got, chunk, &r, nullptr)) {
        const DWORD err = GetLastError();
        // A message-mode pipe reports a longer message this way; the bytes are ours.
        if (err != ERROR_MORE_DATA) {
          // The server closed its end (broken pipe) or disconnected this
          // client from it (not connected): either way it hung up.
          if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
            return util::fail("read " + name_ + ": unexpected end of stream");
          }
          return util::fail("read " + name_ + ": " + systemErrorText(err));
        }
      } else if (r == 0) {
        return util::fail("read " + name_ + ": unexpected end of stream");
      }
      got += r;
    }
    return out;
  }

 private:
  HANDLE h_;
  std::string name_;
};

bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

util::Result<std::unique_ptr<Stream>> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return util::fail("dial unix " + path + ": invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!startWinsock()) return util::fail("dial unix " + path + ": socket: " + systemErrorText(WSAGetLastError()));
  const SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return util::fail("dial unix " + path + ": socket: " + systemErrorText(WSAGetLastError()));
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    return util::fail("dial unix " + path + ": connect: " + systemErrorText(err));
  }
  return std::unique_ptr<Stream>(std::make_unique<UnixStream>(s, path));
}

util::Result<std::unique_ptr<Stream>> dialPipe(const std::string& name, std::chrono::milliseconds timeout) {
  const std::wstring wname = widen(name);
  const util::Duration deadline = monotonicNow() + timeout;
  for (;;) {
    // Identification level only: the pipe's server must not act as us.
    const HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<Stream>(std::make_unique<PipeStream>(h, name));
    const DWORD err = GetLastError();
    // Busy: every instance is taken; the server makes another when it can.
    if (err != ERROR_PIPE_BUSY) return util::fail("open " + name + ": " + systemErrorText(err));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monotonicNow());
    if (left.count() <= 0)
      return util::fail("open " + name + ": timed out after " + std::to_string(timeout.count()) + "ms");
    WaitNamedPipeW(wname.c_str(), static_cast<DWORD>(left.count()));
  }
}

}  // namespace platform
