// The agent's named pipe on Windows, against a real pipe served by a thread
// of the test.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/socket.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace {

using namespace std::chrono_literals;
using platform::widen;

std::string uniquePipeName() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\vellum-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

bool readAll(HANDLE h, std::string& out, std::size_t n) {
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

bool writeAll(HANDLE h, std::string_view data) {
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
    const std::wstring wname = widen(name_);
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
    return CreateNamedPipeW(widen(name_).c_str(), PIPE_ACCESS_DUPLEX | flags, type_ | PIPE_WAIT,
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

// Reads a 4-byte length and that many bytes, and answers "got:" and the
// bytes: the first ones in pieces of three bytes, so that the reader must put
// them together, then the rest at once.
void echoInPieces(HANDLE h) {
  std::string len, body;
  if (!readAll(h, len, 4)) return;
  const std::size_t n = (std::size_t{static_cast<unsigned char>(len[0])} << 24) |
                        (std::size_t{static_cast<unsigned char>(len[1])} << 16) |
                        (std::size_t{static_cast<unsigned char>(len[2])} << 8) | static_cast<unsigned char>(len[3]);
  if (!readAll(h, body, n)) return;
  const std::string answer = "got:" + body;
  std::size_t i = 0;
  for (; i < answer.size() && i < 30; i += 3) {
    if (!writeAll(h, std::string_view(answer).substr(i, 3))) return;
  }
  if (i < answer.size()) writeAll(h, std::string_view(answer).substr(i));
}

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

TEST(SocketWindows, PipeRoundTrip) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    DWORD type;
    std::string body;
  };
  const Case cases[] = {
      {"byte pipe", PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, "ping"},
      {"byte pipe, every byte", PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, binary},
      {"message pipe", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, binary},
      {"larger than the pipe's buffer", PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, std::string(200000, 'q') + binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeServer server(c.type, echoInPieces);
    auto stream = platform::dialPipe(server.name(), 5s);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE((*stream)->writeAll(frame(c.body)));
    auto head = (*stream)->readExact(4);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(*head, "got:");
    auto rest = (*stream)->readExact(c.body.size());
    ASSERT_TRUE(rest) << rest.error().text();
    EXPECT_TRUE(*rest == c.body);
    // The server has hung up: nothing more comes.
    auto more = (*stream)->readExact(1);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().text(), "read " + server.name() + ": unexpected end of stream");
  }
}

TEST(SocketWindows, PipeServerGoesAway) {
  for (const HangUp hangUp : {HangUp::close, HangUp::disconnect}) {
    SCOPED_TRACE(hangUp == HangUp::close ? "closed" : "disconnected");
    // Sends half of what the client waits for, then hangs up.
    PipeServer server(
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [](HANDLE h) { writeAll(h, "abc"); }, hangUp);
    auto stream = platform::dialPipe(server.name(), 5s);
    ASSERT_TRUE(stream) << stream.error().text();
    auto r = (*stream)->readExact(6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read " + server.name() + ": unexpected end of stream");
    auto w = (*stream)->writeAll("late");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text().rfind("write " + server.name() + ": ", 0), 0u) << w.error().text();
  }
}

// A server that takes the connection and never answers: with a time limit
// the read gives up instead of waiting for ever.
TEST(SocketWindows, SilentServerTimesOut) {
  std::atomic<bool> release{false};
  PipeServer server(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [&release](HANDLE) {
    while (!release) Sleep(20);
  });
  auto stream = platform::dialPipe(server.name(), 5s);
  ASSERT_TRUE(stream) << stream.error().text();
  (*stream)->setTimeout(1s);
  ASSERT_TRUE((*stream)->writeAll("request"));
  auto r = (*stream)->readExact(4);
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + server.name() + ": no answer within 1 seconds");
}

// A pipe nobody serves fails at once with the system's reason, however long
// the caller would have waited for a busy one.
TEST(SocketWindows, MissingPipe) {
  const std::string name = uniquePipeName();
  auto r = platform::dialPipe(name, 120s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + name + ": " + platform::systemErrorText(ERROR_FILE_NOT_FOUND));
}

// Every instance taken: the caller waits at most its limit, and gets the
// pipe when an instance comes free within it.
TEST(SocketWindows, BusyPipe) {
  PipeServer server(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [](HANDLE h) {
    std::string ignored;
    readAll(h, ignored, 1);  // until the client writes or hangs up
  });
  auto first = platform::dialPipe(server.name(), 5s);
  ASSERT_TRUE(first) << first.error().text();

  auto timedOut = platform::dialPipe(server.name(), 200ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "open " + server.name() + ": timed out after 200ms");

  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    first->reset();
  });
  auto second = platform::dialPipe(server.name(), 60s);
  release.join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE((*second)->writeAll("x"));
}

TEST(SocketWindows, UnixSocketFailures) {
  struct Case {
    std::string path;
    std::string want;  // the whole text, or empty: only its start is known
  };
  const Case cases[] = {
      {"", "dial unix : invalid socket path"},
      {std::string(200, 's'), "dial unix " + std::string(200, 's') + ": invalid socket path"},
      {"C:\\vellum-no-such-dir\\agent.sock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = platform::dialUnix(c.path);
    ASSERT_FALSE(r);
    if (c.want.empty()) {
      EXPECT_EQ(r.error().text().rfind("dial unix " + c.path + ": ", 0), 0u) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

}  // namespace
