// The agent's named pipe on Windows, against a real pipe served by a thread
// of the test or by a process of its own (tests/windows/pipe-echo.exe), and
// who may serve it.

#include <windows.h>

#include <sddl.h>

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

#include "platform/pipe_fixture_windows.h"
#include "platform/pipe_server_windows.h"
#include "platform/security_windows.h"
#include "platform/socket.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"

namespace {

using namespace std::chrono_literals;
using platform::widen;
using wintest::HangUp;
using wintest::PipeServer;
using wintest::readAll;
using wintest::uniquePipeName;
using wintest::writeAll;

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

platform::Sid sidOf(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) throw std::runtime_error("ConvertStringSidToSidW failed");
  platform::Sid held(sid);
  LocalFree(sid);
  return held;
}

// The decision alone, over accounts given as values: only this user and
// LocalSystem may serve the pipe, and an account that could not be told
// never passes, not even for another one that could not be told.
TEST(SocketWindows, WhoMayServeThePipe) {
  auto self = platform::currentUserSid();
  ASSERT_TRUE(self) << self.error().text();
  const platform::Sid user = *self;
  const platform::Sid system = platform::wellKnownSid(WinLocalSystemSid);
  ASSERT_FALSE(system.empty());
  const platform::Sid stranger = sidOf(L"S-1-5-21-1000-2000-3000-1001");
  const platform::Sid admins = platform::wellKnownSid(WinBuiltinAdministratorsSid);
  const platform::Sid localService = platform::wellKnownSid(WinLocalServiceSid);
  const platform::Sid none;
  const std::string me = platform::accountName(user);
  const auto refused = [](const std::string& server, const std::string& asked) {
    return "it is served by " + server + ", not by this user (" + asked + ") or LocalSystem";
  };
  struct Case {
    const char* name;
    platform::Sid server, user, localSystem;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"this user", user, user, system, ""},
      {"LocalSystem", system, user, system, ""},
      {"another user", stranger, user, system, refused("S-1-5-21-1000-2000-3000-1001", me)},
      {"the administrators", admins, user, system, refused(platform::accountName(admins), me)},
      {"another service account", localService, user, system, refused(platform::accountName(localService), me)},
      {"the same user, wherever it comes from", stranger, stranger, system, ""},
      {"an unknown server", none, user, system, refused("an unknown account", me)},
      {"an unknown server and user", none, none, system, refused("an unknown account", "an unknown account")},
      {"an unknown server, user and LocalSystem", none, none, none,
       refused("an unknown account", "an unknown account")},
      {"this user, unknown to itself", user, none, system, refused(me, "an unknown account")},
      {"LocalSystem, not known as such", system, user, none, refused(platform::accountName(system), me)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform::acceptPipeServer(c.server, c.user, c.localSystem);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
  }
}

// The test's own pipe is served by this process, hence by this user: the
// server is told from its process's token and from the system's list of
// processes alike, and dialPipe accepts it (every test above relies on that).
TEST(SocketWindows, PipeServedByThisProcess) {
  auto self = platform::currentUserSid();
  ASSERT_TRUE(self) << self.error().text();
  PipeServer server(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [](HANDLE h) {
    std::string ignored;
    readAll(h, ignored, 1);
  });
  const HANDLE client =
      CreateFileW(widen(server.name()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  auto served = platform::pipeServerUser(client);
  CloseHandle(client);
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_TRUE(*served == *self) << platform::accountName(*served);

  auto listed = platform::listedProcessUserSid(GetCurrentProcessId());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(*listed == *self) << platform::accountName(*listed);
  // Process ids are multiples of four: this one names no process.
  auto missing = platform::listedProcessUserSid(0xfffffffd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "process 4294967293 has no user in the system's list of processes");
}

// A child process started with its standard output on a pipe of ours.
class Child {
 public:
  explicit Child(const std::wstring& commandLine) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&out_, &write, &sa, 0)) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring cmd = commandLine;
    const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
    CloseHandle(write);
    if (!started) throw std::runtime_error("CreateProcessW: " + platform::systemErrorText(GetLastError()));
    CloseHandle(pi_.hThread);
  }
  // A test that failed half way leaves the child waiting for a client.
  ~Child() {
    if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi_.hProcess, 1);
    CloseHandle(pi_.hProcess);
    CloseHandle(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  DWORD pid() const { return pi_.dwProcessId; }
  // Standard output up to and with the first line feed.
  std::string line() const {
    std::string out;
    char c = 0;
    DWORD n = 0;
    while (ReadFile(out_, &c, 1, &n, nullptr) && n == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
  DWORD exitCode() const {
    WaitForSingleObject(pi_.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  HANDLE out_ = nullptr;
  PROCESS_INFORMATION pi_{};
};

// Served by another process of this user: its process is the one asked, and
// dialPipe accepts it.
TEST(SocketWindows, PipeServedByAnotherProcess) {
  auto self = platform::currentUserSid();
  ASSERT_TRUE(self) << self.error().text();
  const std::string name = uniquePipeName();
  const std::string echo = std::string(VELLUM_BINARY_DIR) + "/tests/windows/pipe-echo.exe";
  Child server(L"\"" + widen(echo) + L"\" " + widen(name) + L" 2");
  ASSERT_EQ(server.line(), "listening\n");

  const HANDLE client =
      CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ULONG pid = 0;
  EXPECT_TRUE(GetNamedPipeServerProcessId(client, &pid));
  EXPECT_EQ(pid, server.pid());
  EXPECT_NE(pid, GetCurrentProcessId());
  auto served = platform::pipeServerUser(client);
  CloseHandle(client);
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_TRUE(*served == *self) << platform::accountName(*served);
  auto listed = platform::listedProcessUserSid(server.pid());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(*listed == *self) << platform::accountName(*listed);

  auto stream = platform::dialPipe(name, 5s);
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->writeAll("hello"));
  auto back = (*stream)->readExact(5);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "hello");
  stream->reset();
  EXPECT_EQ(server.exitCode(), 0u);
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
