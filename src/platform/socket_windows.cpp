// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <afunix.h>
#include <windows.h>
// After windows.h, which it needs.
#include <wtsapi32.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/pipe_server_windows.h"
#include "platform/socket.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace platform {
namespace {

// Owns a connected Winsock socket. The time limit is enforced by the socket itself through its
// options; timeout_ is kept only to word the error.
class UnixStream final : public Stream {
 public:
  UnixStream(SOCKET s, std::string path) : s_(s), path_(std::move(path)) {}

  void setTimeout(std::chrono::seconds limit) override {
    timeout_ = limit;
    // Winsock takes these limits as a DWORD of milliseconds, so 30 seconds is set as 30000; 0
    // means no limit, the same meaning it has in Stream.
    const DWORD ms = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  }
  ~UnixStream() override { closesocket(s_); }
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  util::Status writeAll(std::string_view data) override {
    while (!data.empty()) {
      // send takes an int length, so a size_t is cut into pieces of at most 1 MiB; 2.5 MiB needs
      // at least three calls.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 20));
      const int n = send(s_, data.data(), chunk, 0);
      if (n == SOCKET_ERROR) return util::fail("write unix " + path_ + ": " + socketError());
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
      if (r == SOCKET_ERROR) return util::fail("read unix " + path_ + ": " + socketError());
      // recv gives 0 when the peer has closed its side. Without this return the loop would never
      // reach n.
      if (r == 0) return util::fail("read unix " + path_ + ": unexpected end of stream");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

 private:
  // Words the last Winsock failure. It has to run before another Winsock call on this thread can
  // replace the error code.
  std::string socketError() const {
    const int err = WSAGetLastError();
    if (err == WSAETIMEDOUT) return "no answer within " + std::to_string(timeout_.count()) + " seconds";
    return systemErrorText(err);
  }

  SOCKET s_;
  std::string path_;
  std::chrono::seconds timeout_{0};
};

// Opened for overlapped I/O, so that a read or a write can wait with a time
// limit and be cancelled.
class PipeStream final : public Stream {
 public:
  // Takes ownership of h. The event is manual-reset and starts unsignalled; if it could not be
  // created, the constructor still succeeds and transfer reports the failure.
  PipeStream(HANDLE h, std::string name)
      : h_(h), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), name_(std::move(name)) {}
  ~PipeStream() override {
    CloseHandle(h_);
    if (event_ != nullptr) CloseHandle(event_);
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  void setTimeout(std::chrono::seconds limit) override { timeout_ = limit; }

  util::Status writeAll(std::string_view data) override {
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
      // transfer has one buffer parameter for both directions; when writing, WriteFile only reads
      // from it, so the cast does not lead to a change of the caller's data.
      auto n = transfer(true, const_cast<char*>(data.data()), chunk);
      if (!n) return util::fail("write " + name_ + ": " + n.error().text());
      // Zero is how transfer says that the server hung up. It must end the loop, which would
      // otherwise repeat without progress.
      if (*n == 0) return util::fail("write " + name_ + ": " + systemErrorText(ERROR_BROKEN_PIPE));
      data.remove_prefix(*n);
    }
    return {};
  }

  util::Result<std::string> readExact(std::size_t n) override {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 20));
      auto r = transfer(false, out.data() + got, chunk);
      if (!r) return util::fail("read " + name_ + ": " + r.error().text());
      if (*r == 0) return util::fail("read " + name_ + ": unexpected end of stream");
      got += *r;
    }
    return out;
  }

 private:
  // One read or write, waited for within the time limit.
  util::Result<DWORD> transfer(bool write, char* buf, DWORD len) {
    if (event_ == nullptr) return util::fail(systemErrorText(ERROR_INVALID_HANDLE));
    OVERLAPPED ov{};
    ov.hEvent = event_;
    // A manual-reset event stays signalled after the previous transfer, so it is cleared before it
    // is used again.
    ResetEvent(event_);
    // No byte count is asked for here: with overlapped I/O it comes from GetOverlappedResult once
    // the operation is done.
    const BOOL started = write ? WriteFile(h_, buf, len, nullptr, &ov) : ReadFile(h_, buf, len, nullptr, &ov);
    // ERROR_IO_PENDING is the normal case of an operation still under way; other codes mean that
    // it did not start.
    if (!started && GetLastError() != ERROR_IO_PENDING) return result(GetLastError(), 0);
    const DWORD wait =
        timeout_.count() == 0
            ? INFINITE
            : static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());
    DWORD n = 0;
    if (WaitForSingleObject(event_, wait) == WAIT_TIMEOUT) {
      // Cancelling only asks for the operation to stop. The call after it waits (TRUE) until the
      // system has finished with ov and buf, which must not go away earlier: ov lives on this
      // stack frame.
      CancelIoEx(h_, &ov);
      GetOverlappedResult(h_, &ov, &n, TRUE);
      return util::fail("no answer within " + std::to_string(timeout_.count()) + " seconds");
    }
    if (!GetOverlappedResult(h_, &ov, &n, FALSE)) return result(GetLastError(), n);
    return n;
  }

  // Sorts error codes into three outcomes: a partial message counts as n bytes, a hang-up as 0
  // bytes, and the rest as an error. The callers turn 0 into their own end-of-stream message.
  static util::Result<DWORD> result(DWORD err, DWORD n) {
    // A message-mode pipe reports a longer message this way; the bytes are ours.
    if (err == ERROR_MORE_DATA) return n;
    // The server closed its end (broken pipe) or disconnected this client
    // from it (not connected): either way it hung up.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) return DWORD{0};
    return util::fail(systemErrorText(err));
  }

  HANDLE h_;
  HANDLE event_;
  std::string name_;
  std::chrono::seconds timeout_{0};
};

// Refuses the pipe unless its server runs as this user or as LocalSystem:
// checked before a byte is sent, since the first request already tells the
// server which keys are wanted, and a signing request is worth a login.
util::Status checkPipeServer(HANDLE pipe, const std::string& name) {
  const auto refuse = [&name](const util::Error& why) {
    return util::fail(util::Error::annotate(util::Error::wrap("refusing " + name, why),
                                            std::make_shared<const UntrustedPipeServer>()));
  };
  auto server = pipeServerUser(pipe);
  if (!server) return refuse(util::Error::wrap("cannot tell who serves it", server.error()));
  auto user = currentUserSid();
  if (!user) return refuse(util::Error::wrap("cannot tell who this user is", user.error()));
  if (auto accepted = acceptPipeServer(*server, *user, wellKnownSid(WinLocalSystemSid)); !accepted) {
    return refuse(accepted.error());
  }
  return {};
}

// The static is initialised once, even with several threads calling, and later calls return the
// same outcome; a failed start is not tried again.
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
  // The path must leave room for the terminating NUL, which the zeroed addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return util::fail("dial unix " + path + ": invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!startWinsock()) return util::fail("dial unix " + path + ": socket: " + systemErrorText(WSAGetLastError()));
  const SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return util::fail("dial unix " + path + ": socket: " + systemErrorText(WSAGetLastError()));
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Read before closesocket, which may replace the last error.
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
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (auto checked = checkPipeServer(h, name); !checked) {
        CloseHandle(h);
        return util::fail(checked.error());
      }
      return std::unique_ptr<Stream>(std::make_unique<PipeStream>(h, name));
    }
    const DWORD err = GetLastError();
    // Busy: every instance is taken; the server makes another when it can.
    if (err != ERROR_PIPE_BUSY) return util::fail("open " + name + ": " + systemErrorText(err));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monotonicNow());
    if (left.count() <= 0)
      return util::fail("open " + name + ": timed out after " + std::to_string(timeout.count()) + "ms");
    WaitNamedPipeW(wname.c_str(), static_cast<DWORD>(left.count()));
  }
}

util::Status acceptPipeServer(const Sid& server, const Sid& user, const Sid& localSystem) {
  // Two empty Sids compare equal: an account that could not be told must
  // never pass for one that could not be told either.
  if (!server.empty() && ((!user.empty() && server == user) || (!localSystem.empty() && server == localSystem))) {
    return {};
  }
  return util::fail(
      fmt::format("it is served by {}, not by this user ({}) or LocalSystem", accountName(server), accountName(user)));
}

util::Result<Sid> pipeServerUser(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) {
    return util::fail("cannot find the server's process: " + systemErrorText(GetLastError()));
  }
  // The process that made this instance of the pipe: its server, unless it
  // handed its end to another process and ended.
  auto owner = processUserSid(pid);
  if (owner) return owner;
  // A standard user may not read the token of a service's process (the agent
  // service runs as LocalSystem); the system's list of processes still says
  // whom it runs as.
  if (auto listed = listedProcessUserSid(pid)) return listed;
  return owner;
}

util::Result<Sid> listedProcessUserSid(DWORD pid) {
  WTS_PROCESS_INFOW* list = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
    return util::fail("cannot list the processes: " + systemErrorText(GetLastError()));
  }
  const std::unique_ptr<WTS_PROCESS_INFOW, decltype(&WTSFreeMemory)> held(list, WTSFreeMemory);
  for (DWORD i = 0; i < count; ++i) {
    if (list[i].ProcessId != pid) continue;
    Sid user(list[i].pUserSid);
    if (user.empty()) break;
    return user;
  }
  return util::fail("process " + std::to_string(pid) + " has no user in the system's list of processes");
}

}  // namespace platform
