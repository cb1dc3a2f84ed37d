#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/command_line_windows.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"
#include "util/text.h"

namespace platform {
namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\…" or "\\server\…": a relative entry ("", ".", "bin", "C:bin") would
// run whatever program of that name the current directory holds.
bool isAbsolute(std::wstring_view dir) {
  if (dir.size() >= 3 && dir[1] == L':' && isSeparator(dir[2])) return true;
  return dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]);
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return s;
}

std::vector<std::wstring> splitList(std::wstring_view list) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t semi = list.find(L';', start);
    std::wstring item(list.substr(start, semi == std::wstring_view::npos ? std::wstring_view::npos : semi - start));
    // Entries may be quoted to hold a ";".
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(std::move(item));
    if (semi == std::wstring_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// The extensions a bare name may take. Batch files are left out: cmd.exe
// parses their arguments again by rules of its own, so no quoting would let
// every argument arrive unchanged.
std::vector<std::wstring> executableExtensions() {
  const std::string pathext = getEnv("PATHEXT").value_or(".COM;.EXE");
  std::vector<std::wstring> out;
  for (std::wstring& ext : splitList(widen(pathext))) {
    ext = lower(std::move(ext));
    if (ext != L".bat" && ext != L".cmd") out.push_back(std::move(ext));
  }
  if (out.empty()) out = {L".com", L".exe"};
  return out;
}

bool hasExtension(const std::wstring& name, const std::vector<std::wstring>& exts) {
  const std::wstring l = lower(name);
  for (const auto& ext : exts) {
    if (l.size() > ext.size() && l.compare(l.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

const std::vector<std::wstring>& batchExtensions() {
  static const std::vector<std::wstring> exts = {L".bat", L".cmd"};
  return exts;
}

// A batch file found where a program was asked for is named, so that its
// owner does not go looking for a file that is there.
util::Error batchFileError(const std::wstring& path) {
  return util::Error("cannot run " + narrow(path) + ": batch files are not run");
}

// `base` as it is when it already ends in one of the extensions, else with
// each of them in turn.
std::optional<std::wstring> findWithExtensions(const std::wstring& base, const std::vector<std::wstring>& exts) {
  if (hasExtension(base, exts)) {
    if (isFile(base)) return base;
    return std::nullopt;
  }
  for (const auto& ext : exts) {
    if (isFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

util::Result<std::wstring> lookPath(const std::string& program) {
  const std::vector<std::wstring> exts = executableExtensions();
  const std::wstring wprogram = widen(program);
  const bool hasDir = program.find_first_of("\\/:") != std::string::npos;
  if (hasDir) {
    if (auto found = findWithExtensions(wprogram, exts)) return *found;
    if (auto batch = findWithExtensions(wprogram, batchExtensions())) return util::fail(batchFileError(*batch));
    return util::fail("exec: " + util::quote(program) + ": file does not exist");
  }
  std::vector<std::wstring> bases;
  for (const std::wstring& dir : splitList(widen(getEnv("PATH").value_or("")))) {
    if (!isAbsolute(dir)) continue;
    bases.push_back(isSeparator(dir.back()) ? dir + wprogram : dir + L"\\" + wprogram);
  }
  for (const std::wstring& base : bases) {
    if (auto found = findWithExtensions(base, exts)) return *found;
  }
  // A program anywhere on the path comes before a batch file, as one beside
  // it in the same directory does.
  for (const std::wstring& base : bases) {
    if (auto batch = findWithExtensions(base, batchExtensions())) return util::fail(batchFileError(*batch));
  }
  return util::fail("exec: " + util::quote(program) + ": executable file not found in %PATH%");
}

// One argument as the C runtime's command-line parser reads it back:
// backslashes are literal unless they precede a quote; a quote is escaped by
// a backslash, and the backslashes before it are doubled. Programs built with
// MSYS (Git for Windows' ssh and gpg) expand wildcards, braces and a leading
// "~" in an argument that is not quoted, and take single quotes for quoting:
// such arguments are quoted too.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"*?[]{}'~") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(backslashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

class Handle final {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

util::Error systemError(const std::string& op) { return util::Error(op + ": " + systemErrorText(GetLastError())); }

// An inheritable copy of one of this process's standard handles, or of the
// null device when there is none (a program started without a console).
util::Result<Handle> inheritableStd(DWORD which, bool forWriting) {
  const HANDLE h = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle null(CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return util::fail(systemError("open NUL"));
  return null;
}

// A pipe whose one end (the child's) is inheritable.
struct Pipe {
  Handle read, write;
};
util::Result<Pipe> childPipe(bool childReads) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&r, &w, &sa, 0)) return util::fail(systemError("pipe"));
  Pipe p{Handle(r), Handle(w)};
  const HANDLE ours = childReads ? w : r;
  if (!SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) return util::fail(systemError("pipe"));
  return p;
}

}  // namespace

// The first word is read by other rules (no escapes at all), and a program
// path cannot hold a quote, so quoting it whole is enough.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = L"\"" + widen(program) + L"\"";
  for (const std::string& a : args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  return cmd;
}

util::Result<ProcessResult> runProcess(const ProcessSpec& child) {
  auto resolved = lookPath(child.program);
  if (!resolved) return util::fail(resolved.error());
  const std::string file = narrow(*resolved);

  Handle stdinChild, stdoutChild, stderrChild, inputOurs, outputOurs;
  if (child.input == ProcessSpec::Input::bytes) {
    auto p = childPipe(true);
    if (!p) return util::fail(p.error());
    stdinChild = std::move(p->read);
    inputOurs = std::move(p->write);
  } else if (child.input == ProcessSpec::Input::null) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    stdinChild =
        Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (!stdinChild.valid()) return util::fail(systemError("open NUL"));
  } else {
    auto h = inheritableStd(STD_INPUT_HANDLE, false);
    if (!h) return util::fail(h.error());
    stdinChild = std::move(*h);
  }
  if (child.captureOutput) {
    auto p = childPipe(false);
    if (!p) return util::fail(p.error());
    stdoutChild = std::move(p->write);
    outputOurs = std::move(p->read);
  } else {
    auto h = inheritableStd(STD_OUTPUT_HANDLE, true);
    if (!h) return util::fail(h.error());
    stdoutChild = std::move(*h);
  }
  {
    auto h = inheritableStd(STD_ERROR_HANDLE, true);
    if (!h) return util::fail(h.error());
    stderrChild = std::move(*h);
  }

  // Only the three standard handles are inherited, not every inheritable
  // handle this process happens to hold.
  HANDLE inherited[3] = {stdinChild.get(), stdoutChild.get(), stderrChild.get()};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return util::fail(systemError("fork/exec " + file));
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { DeleteProcThreadAttributeList(list); }
  } attrGuard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return util::fail(systemError("fork/exec " + file));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdinChild.get();
  si.StartupInfo.hStdOutput = stdoutChild.get();
  si.StartupInfo.hStdError = stderrChild.get();
  si.lpAttributeList = attrs;

  std::wstring cmd = commandLine(child.program, child.args);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(resolved->c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si.StartupInfo,
                      &pi)) {
    return util::fail(systemError("fork/exec " + file));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Our copies of the child's ends: the pipes end when the child closes them.
  stdinChild.reset();
  stdoutChild.reset();
  stderrChild.reset();

  // Feed standard input on a thread of its own while this one drains
  // standard output, so that neither side can block the other.
  std::thread feeder;
  if (inputOurs.valid()) {
    feeder = std::thread([&inputOurs, &bytes = child.inputBytes] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
        if (!WriteFile(inputOurs.get(), bytes.data() + done, chunk, &n, nullptr)) break;  // the child stopped reading
        done += n;
      }
      inputOurs.reset();
    });
  }
  // The time limit is kept by a thread of its own, since the reads below
  // block; ending the child ends them.
  std::atomic<bool> timedOut{false};
  std::thread watchdog;
  if (child.timeout.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(child.timeout).count();
    const DWORD wait = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
    watchdog = std::thread([&process, &timedOut, wait] {
      if (WaitForSingleObject(process.get(), wait) == WAIT_TIMEOUT) {
        timedOut = true;
        TerminateProcess(process.get(), 1);
      }
    });
  }
  std::string output;
  bool tooMuch = false;
  if (outputOurs.valid()) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(outputOurs.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      output.append(buf, n);
      if (child.maxOutput > 0 && output.size() > child.maxOutput) {
        tooMuch = true;
        TerminateProcess(process.get(), 1);
        break;
      }
    }
    outputOurs.reset();
  }
  if (feeder.joinable()) feeder.join();

  WaitForSingleObject(process.get(), INFINITE);
  if (watchdog.joinable()) watchdog.join();
  if (timedOut) return util::fail("no answer within " + std::to_string(child.timeout.count()) + " seconds, killed");
  if (tooMuch) return util::fail("output larger than " + std::to_string(child.maxOutput) + " bytes");
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return util::fail(systemError("wait"));
  if (code != 0) return util::fail("exit status " + std::to_string(code));
  return ProcessResult{std::move(output)};
}

}  // namespace platform
