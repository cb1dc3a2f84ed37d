#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/command_line_windows.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/unique_handle_windows.h"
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

util::Error systemError(const std::string& op) { return util::Error(op + ": " + systemErrorText(GetLastError())); }

// The null device, as a handle the child inherits.
util::Result<UniqueHandle> openNul(bool forWriting) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle null(CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &sa, OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return util::fail(systemError("open NUL"));
  return null;
}

// An inheritable copy of one of this process's standard handles, or of the
// null device when there is none (a program started without a console).
util::Result<UniqueHandle> inheritableStd(DWORD which, bool forWriting) {
  const HANDLE h = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle(copy);
  }
  return openNul(forWriting);
}

// A pipe whose one end (the child's) is inheritable.
struct Pipe {
  UniqueHandle read, write;
};
util::Result<Pipe> childPipe(bool childReads) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&r, &w, &sa, 0)) return util::fail(systemError("pipe"));
  Pipe p{UniqueHandle(r), UniqueHandle(w)};
  const HANDLE ours = childReads ? w : r;
  if (!SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) return util::fail(systemError("pipe"));
  return p;
}

// The handles of one run: the child's three standard handles, inheritable,
// and this process's ends of the pipes to them.
struct Streams {
  UniqueHandle childInput, childOutput, childError;
  UniqueHandle input;   // our end of the child's standard input, for Input::bytes
  UniqueHandle output;  // our end of its standard output, when captured
};

util::Status openInput(const ProcessSpec& child, Streams& streams) {
  if (child.input == ProcessSpec::Input::bytes) {
    VELLUM_TRY_ASSIGN(Pipe p, childPipe(true));
    streams.childInput = std::move(p.read);
    streams.input = std::move(p.write);
  } else if (child.input == ProcessSpec::Input::null) {
    VELLUM_TRY_ASSIGN(streams.childInput, openNul(false));
  } else {
    VELLUM_TRY_ASSIGN(streams.childInput, inheritableStd(STD_INPUT_HANDLE, false));
  }
  return {};
}

util::Status openOutput(const ProcessSpec& child, Streams& streams) {
  if (child.captureOutput) {
    VELLUM_TRY_ASSIGN(Pipe p, childPipe(false));
    streams.childOutput = std::move(p.write);
    streams.output = std::move(p.read);
  } else {
    VELLUM_TRY_ASSIGN(streams.childOutput, inheritableStd(STD_OUTPUT_HANDLE, true));
  }
  return {};
}

util::Result<Streams> makeStreams(const ProcessSpec& child) {
  Streams streams;
  VELLUM_TRY(openInput(child, streams));
  VELLUM_TRY(openOutput(child, streams));
  VELLUM_TRY_ASSIGN(streams.childError, inheritableStd(STD_ERROR_HANDLE, true));
  return streams;
}

// The attribute list by which the child inherits the three standard handles
// alone, not every inheritable handle this process happens to hold.
class InheritedHandles final {
 public:
  explicit InheritedHandles(const Streams& streams)
      : handles_{streams.childInput.get(), streams.childOutput.get(), streams.childError.get()} {}
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // False, with the system's error in GetLastError, when it cannot be made.
  bool make() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, sizeof handles_, nullptr,
                                     nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  HANDLE handles_[3];  // the list points here
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts the program with the streams' child handles as its standard ones,
// and closes this process's copies of them: each pipe then ends when the
// child closes it. Returns the child's process handle.
util::Result<UniqueHandle> spawn(const std::wstring& path, const ProcessSpec& child, Streams& streams) {
  const std::string file = narrow(path);
  InheritedHandles inherited(streams);
  if (!inherited.make()) return util::fail(systemError("fork/exec " + file));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams.childInput.get();
  si.StartupInfo.hStdOutput = streams.childOutput.get();
  si.StartupInfo.hStdError = streams.childError.get();
  si.lpAttributeList = inherited.get();

  std::wstring cmd = commandLine(child.program, child.args);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si.StartupInfo,
                      &pi)) {
    return util::fail(systemError("fork/exec " + file));
  }
  const UniqueHandle thread(pi.hThread);
  streams.childInput.reset();
  streams.childOutput.reset();
  streams.childError.reset();
  return UniqueHandle(pi.hProcess);
}

// Feeds the child's standard input on a thread of its own while the caller's
// drains its standard output, so that neither side can block the other. The
// time limit is kept by a third thread, since the reads block; ending the
// child ends them.
class Pump final {
 public:
  Pump(const ProcessSpec& child, HANDLE process, Streams& streams)
      : process_(process),
        maxOutput_(child.maxOutput),
        input_(std::move(streams.input)),
        output_(std::move(streams.output)) {}
  // Reached with a thread running only when one could not be started or the
  // output could not be kept: the child is ended, which ends them.
  ~Pump() {
    if (feeder_.joinable() || watchdog_.joinable()) TerminateProcess(process_, 1);
    if (feeder_.joinable()) feeder_.join();
    if (watchdog_.joinable()) watchdog_.join();
  }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // The feeder, for input bytes, and the watchdog, for a time limit.
  void start(const ProcessSpec& child) {
    if (input_.valid()) feeder_ = std::thread([this, &bytes = child.inputBytes] { feed(bytes); });
    if (child.timeout.count() > 0) watchdog_ = std::thread([this, timeout = child.timeout] { watch(timeout); });
  }
  // The output, read until the child closes it or passes its cap (ended).
  std::string drain() {
    std::string output;
    if (!output_.valid()) return output;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(output_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      output.append(buf, n);
      if (maxOutput_ > 0 && output.size() > maxOutput_) {
        tooMuch_ = true;
        TerminateProcess(process_, 1);
        break;
      }
    }
    output_.reset();
    return output;
  }
  // Until the child and both threads are done.
  void wait() {
    if (feeder_.joinable()) feeder_.join();
    WaitForSingleObject(process_, INFINITE);
    if (watchdog_.joinable()) watchdog_.join();
  }
  bool timedOut() const { return timedOut_; }
  bool tooMuch() const { return tooMuch_; }

 private:
  void feed(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
      if (!WriteFile(input_.get(), bytes.data() + done, chunk, &n, nullptr)) break;  // the child stopped reading
      done += n;
    }
    input_.reset();
  }
  void watch(std::chrono::seconds timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    const DWORD wait = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
    if (WaitForSingleObject(process_, wait) == WAIT_TIMEOUT) {
      timedOut_ = true;
      TerminateProcess(process_, 1);
    }
  }

  const HANDLE process_;
  const std::size_t maxOutput_;
  UniqueHandle input_;   // our end of the child's standard input
  UniqueHandle output_;  // our end of its standard output
  std::atomic<bool> timedOut_{false};
  bool tooMuch_ = false;
  std::thread feeder_;
  std::thread watchdog_;
};

// Waits for the child, and turns how it ended into the run's result.
util::Status reap(Pump& pump, HANDLE process, const ProcessSpec& child) {
  pump.wait();
  if (pump.timedOut()) {
    return util::fail("no answer within " + std::to_string(child.timeout.count()) + " seconds, killed");
  }
  if (pump.tooMuch()) return util::fail("output larger than " + std::to_string(child.maxOutput) + " bytes");
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return util::fail(systemError("wait"));
  if (code != 0) return util::fail("exit status " + std::to_string(code));
  return {};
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
  VELLUM_TRY_ASSIGN(const std::wstring path, lookPath(child.program));
  VELLUM_TRY_ASSIGN(Streams streams, makeStreams(child));
  VELLUM_TRY_ASSIGN(const UniqueHandle process, spawn(path, child, streams));
  Pump pump(child, process.get(), streams);
  pump.start(child);
  std::string output = pump.drain();
  VELLUM_TRY(reap(pump, process.get(), child));
  return ProcessResult{std::move(output)};
}

}  // namespace platform
