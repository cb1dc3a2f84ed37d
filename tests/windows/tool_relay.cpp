// tool-relay: a Windows stand-in for a Linux tool, for the end-to-end tests
// that run vellum.exe under Wine. Copied under a tool's name (ssh-keygen.exe,
// gpg.exe, ssh.exe) where vellum.exe looks for that tool, it hands its name,
// arguments, working directory and standard input to the relay the test runs
// on 127.0.0.1:%VELLUM_TOOL_RELAY_PORT%, which runs the real tool; it then
// writes what the tool wrote on standard output and standard error, byte for
// byte, and exits with the tool's exit status. Wine cannot start a Linux
// program from a Windows one, but loopback TCP works.
//
// The connection carries one request and one answer. Every string is a
// 4-byte big-endian length followed by its bytes (UTF-8); a count is 4 bytes
// big-endian:
//   request  token, tool, working directory, argument count, arguments…, standard input
//   answer   exit status, standard output, standard error
// The token (%VELLUM_TOOL_RELAY_TOKEN%) comes first: the relay runs nothing
// for a connection that does not start with it.
//
// Standard input is read to its end before the request is sent: the tools
// relayed here never hold a conversation on it.
//
// Its own failures (no relay, no answer) are one "tool-relay: …" line on
// standard error and exit status 1.

#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Larger answers mean a runaway tool: the tools relayed here write a few KiB.
constexpr std::uint32_t kMaxAnswerField = 64u << 20;

std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

// Through WriteFile rather than the C runtime, whose text mode would turn
// "\n" into "\r\n".
bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// One line on standard error; returns the exit status of the stand-in's own
// failures.
int fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    writeAll(err, "tool-relay: ");
    writeAll(err, text);
    writeAll(err, "\n");
  }
  return 1;
}

std::optional<std::wstring> env(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// The program's own file name without its directory and ".exe", in lower
// case as Windows names compare: the tool it stands in for.
std::string toolName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  for (wchar_t& c : name) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, L".exe") == 0) name.resize(name.size() - 4);
  return utf8(name);
}

std::string workingDirectory() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, dir.data());
  dir.resize(got < n ? got : 0);
  return utf8(dir);
}

// All of standard input; none when there is no standard input handle.
std::optional<std::string> readInput() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string data;
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) {
      // The writer closing its end of a pipe is the end of the input.
      if (GetLastError() == ERROR_BROKEN_PIPE) return data;
      return std::nullopt;
    }
    if (n == 0) return data;
    data.append(buf, n);
  }
}

void putCount(std::string& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

void putString(std::string& out, std::string_view s) {
  putCount(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

bool sendAll(SOCKET s, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 20));
    const int n = send(s, data.data(), chunk, 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recvAll(SOCKET s, char* at, std::size_t size) {
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 20));
    const int n = recv(s, at, chunk, 0);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint32_t> recvCount(SOCKET s) {
  unsigned char b[4];
  if (!recvAll(s, reinterpret_cast<char*>(b), sizeof b)) return std::nullopt;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::optional<std::string> recvString(SOCKET s) {
  const auto size = recvCount(s);
  if (!size || *size > kMaxAnswerField) return std::nullopt;
  std::string out(*size, '\0');
  if (!recvAll(s, out.data(), out.size())) return std::nullopt;
  return out;
}

struct Answer {
  std::uint32_t status = 0;
  std::string out, err;
};

std::optional<Answer> exchange(SOCKET s, const std::string& request) {
  if (!sendAll(s, request)) return std::nullopt;
  Answer a;
  const auto status = recvCount(s);
  if (!status) return std::nullopt;
  a.status = *status;
  auto out = recvString(s);
  if (!out) return std::nullopt;
  auto err = recvString(s);
  if (!err) return std::nullopt;
  a.out = std::move(*out);
  a.err = std::move(*err);
  return a;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const auto portText = env(L"VELLUM_TOOL_RELAY_PORT");
  const auto token = env(L"VELLUM_TOOL_RELAY_TOKEN");
  if (!portText || !token) return fail("VELLUM_TOOL_RELAY_PORT and VELLUM_TOOL_RELAY_TOKEN must be set");
  wchar_t* end = nullptr;
  const unsigned long port = std::wcstoul(portText->c_str(), &end, 10);
  if (portText->empty() || *end != L'\0' || port == 0 || port > 65535) {
    return fail("VELLUM_TOOL_RELAY_PORT is not a port: %s", utf8(*portText).c_str());
  }
  auto input = readInput();
  if (!input) return fail("reading standard input failed (error %lu)", GetLastError());

  std::string request;
  putString(request, utf8(*token));
  putString(request, toolName());
  putString(request, workingDirectory());
  putCount(request, static_cast<std::uint32_t>(argc > 1 ? argc - 1 : 0));
  for (int i = 1; i < argc; ++i) putString(request, utf8(argv[i]));
  putString(request, *input);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("WSAStartup failed");
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("cannot connect to the relay on 127.0.0.1:%lu (error %d)", port, WSAGetLastError());
  }
  const auto answer = exchange(s, request);
  closesocket(s);
  if (!answer) return fail("the relay on 127.0.0.1:%lu gave no answer", port);

  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) writeAll(out, answer->out);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) writeAll(err, answer->err);
  return static_cast<int>(answer->status);
}
