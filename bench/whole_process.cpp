// vellum-bench-run: times the built program as a whole process against the
// local service, filled by vellum-bench-fill, beside the peer pipeline
// (bench/peer.sh). bench/run.sh starts it; see CONTRIBUTING.md.
//
// Every case runs once to check that it succeeds, once more to warm the
// caches, and then --runs times, one run of every case per round, the order
// reversed every other round so that drift falls on all cases alike. What it
// prints is meant to be compared between runs: the same lines in the same
// order, medians first.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Starts a local service for each scenario, runs a list of commands against them through a small
// launcher process, and turns the measurements into a report. The launcher receives argument lists
// over a pipe and answers with raw Measured structs or doubles. Cases point to scenarios and
// collect one Measured per counted round, from which medians and per-round ratios are taken. The
// order in main matters: the launcher is forked first, services must be up before their URLs are
// used, and the case list must be complete before pointers into it are kept.
extern char** environ;

namespace {

// The local services running, stopped by die() too: exit runs no destructors.
std::vector<pid_t>& runningServices() {
  // Service's constructor adds each pid. The launcher is forked before the first service starts,
  // so its copy of this list is empty and a die() in there stops no service.
  static std::vector<pid_t> pids;
  return pids;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vellum-bench-run: %s\n", message.c_str());
  for (const pid_t pid : runningServices()) ::kill(pid, SIGTERM);
  std::exit(1);
}

// An empty file gives an empty string, which matters for check(), whose commands may well print
// nothing to one of the two streams.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The one test after the write also catches a failed open, since a stream that could not be opened
// stays in its failed state.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path);
}

// An existing directory is accepted, so a work directory can be used again. Only the last level is
// made: callers must create parents first, as main does with .config before .config/vellum.
void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) die("cannot make " + path);
}

// The steady clock is used because a change of the system time during a run cannot shift it.
double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy because it sorts. No values give 0; an even count gives the mean of the middle two,
// so 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- Child processes -----------------------------------------------------

struct Measured {
  // Stays -1 when the child could not be started or waited for, which Launcher::run takes as
  // fatal. The launcher sends this struct through a pipe as raw bytes, so its members must stay
  // plain values: no strings, no pointers.
  int status = -1;
  double wallMs = 0;
  double cpuMs = 0;    // user and system, the child and what it waited for
  double peakMiB = 0;  // the largest resident set among them
};

// Runs argv with the environment given, standard input from the null device
// and standard output and error into the files given ("/dev/null" to drop).
Measured runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile,
                  const std::string& errFile) {
  // The pointers borrow from argv and env, which must stay unchanged until the spawn. Both arrays
  // end in a null pointer, as exec expects; the const_cast is there because the interface takes
  // char* without writing to the strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child before exec, so this process's own standard streams are
  // untouched. Output and error are opened separately, each truncated, so the two need different
  // files unless both are dropped.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  Measured m;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  // A name without a slash, such as the "bash" of the peer pipeline, is looked up in PATH; a path
  // is used as it stands.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return m;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child and of the descendants it waited for. getrusage for
  // children would instead add up every child reaped so far.
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  m.wallMs = msSince(start);
  // A child killed by a signal gets 128 plus the signal's number, as in a shell: SIGKILL, 9,
  // becomes 137. So a status below zero can only mean that the child was not run.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  m.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  // Linux gives ru_maxrss in KiB, so dividing by 1024 makes it MiB.
  m.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return m;
}

// Starts the children from a small process of its own. A child's peak
// resident set counts the memory of the process it was started from (Linux
// keeps the larger of the old and the new image's at exec), and this one
// grows to hold whole answers; the launcher, forked before that, stays small.
class Launcher {
 public:
  // Two pipes join the processes, one for requests and one for answers, and each side closes the
  // ends it does not use. The child's closing of the request pipe's write end is essential: with
  // it open, the child would never see end of file.
  Launcher() {
    // Close-on-exec: the services this process starts must not keep the
    // launcher's request pipe open, or it would outlive this process.
    int request[2], answer[2];
    if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(request[1]);
      ::close(answer[0]);
      // Returns when this process closes the request pipe or disappears. The _exit that follows
      // skips exit handlers and stdio flushing, which belong to the parent.
      serve(request[0], answer[1]);
      ::_exit(0);
    }
    ::close(request[0]);
    ::close(answer[1]);
    to_ = request[1];
    from_ = answer[0];
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  // Closing the request pipe gives the launcher its end of file and so ends its loop. Waiting
  // before closing would block for ever.
  ~Launcher() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one request and blocks for its answer, so requests never overlap. A command that ran and
  // failed is returned with its status for the caller to judge; only one that could not be run at
  // all ends the program here.
  Measured run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile,
               const std::string& errFile) {
    std::string message;
    putList(message, {"run"});
    putList(message, argv);
    putList(message, env);
    putList(message, {outFile, errFile});
    const auto length = static_cast<std::uint32_t>(message.size());
    // The length goes in front because a pipe keeps no message boundaries. Native byte order is
    // enough, as both ends are the same program.
    message.insert(0, reinterpret_cast<const char*>(&length), sizeof length);
    if (!writeAll(to_, message)) die("the launcher is gone");
    Measured m;
    // The answer needs no length: it is one Measured, whose size both sides know.
    if (!readAll(from_, reinterpret_cast<char*>(&m), sizeof m)) die("the launcher is gone");
    if (m.status < 0) die("cannot start " + argv[0]);
    return m;
  }

  // Starts `count` copies of argv at the same moment, their output dropped,
  // and returns the wall time of each, from that moment to its exit; a copy
  // that failed has a negative time.
  std::vector<double> burst(int count, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // Unlike run(), this sends no list of files, and serve() reads none for this kind. The answer
    // is exactly count doubles, so its size follows from the request.
    std::string message;
    putList(message, {"burst", std::to_string(count)});
    putList(message, argv);
    putList(message, env);
    const auto length = static_cast<std::uint32_t>(message.size());
    message.insert(0, reinterpret_cast<const char*>(&length), sizeof length);
    if (!writeAll(to_, message)) die("the launcher is gone");
    std::vector<double> ms(static_cast<std::size_t>(count));
    if (!readAll(from_, reinterpret_cast<char*>(ms.data()), ms.size() * sizeof(double))) die("the launcher is gone");
    return ms;
  }

 private:
  // Writes a 4-byte item count, then each item as a 4-byte length and its bytes. The list {"run"}
  // thus takes 4 + 4 + 3 = 11 bytes. Lengths rather than separators let an item hold any byte and
  // be empty, as the TMPDIR value or an argument may.
  static void putList(std::string& out, const std::vector<std::string>& items) {
    const auto n = static_cast<std::uint32_t>(items.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    for (const auto& item : items) {
      const auto len = static_cast<std::uint32_t>(item.size());
      out.append(reinterpret_cast<const char*>(&len), sizeof len);
      out += item;
    }
  }
  // Takes one list off the front of the view and leaves the view at the next one. It relies on
  // input written by putList and checks no lengths itself.
  static std::vector<std::string> getList(std::string_view& in) {
    const auto take = [&in](std::size_t n) {
      const std::string_view s = in.substr(0, n);
      in.remove_prefix(n);
      return s;
    };
    std::uint32_t n = 0;
    // Copied rather than read through a cast pointer, because a number after a string may stand at
    // an unaligned address.
    std::memcpy(&n, take(sizeof n).data(), sizeof n);
    std::vector<std::string> items;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t len = 0;
      std::memcpy(&len, take(sizeof len).data(), sizeof len);
      items.emplace_back(take(len));
    }
    return items;
  }
  // A pipe may deliver fewer bytes than asked for, so this loops until all n have come. End of
  // file and errors both give false.
  static bool readAll(int fd, char* buf, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, buf, n);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // A large request may be taken in pieces, so the view is shortened by what each write accepted
  // until it is empty.
  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t put = ::write(fd, data.data(), data.size());
      if (put <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }
  static void serve(int in, int out) {
    for (;;) {
      std::uint32_t length = 0;
      if (!readAll(in, reinterpret_cast<char*>(&length), sizeof length)) return;
      std::string message(length, '\0');
      if (!readAll(in, message.data(), length)) return;
      std::string_view rest = message;
      // The lists must be read in the order in which run() and burst() put them: kind, argv, env
      // and, for a run, the two output files.
      const auto kind = getList(rest);
      const auto argv = getList(rest);
      const auto env = getList(rest);
      if (kind[0] == "burst") {
        const std::vector<double> ms = runBurst(std::stoi(kind[1]), argv, env);
        const std::string_view bytes(reinterpret_cast<const char*>(ms.data()), ms.size() * sizeof(double));
        if (!writeAll(out, bytes)) return;
        continue;
      }
      const auto files = getList(rest);
      const Measured m = runChild(argv, env, files[0], files[1]);
      if (!writeAll(out, std::string_view(reinterpret_cast<const char*>(&m), sizeof m))) return;
    }
  }

  // Every child is forked first and waits on one pipe; closing its write end
  // releases them all at once, so that the exec, the dynamic loader and the
  // program itself of every copy contend with the others, as at a burst of
  // logins.
  static std::vector<double> runBurst(int count, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env) {
    // The argument arrays are built before the forks, so that each child has nothing left to do
    // after its release but redirect its streams and exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Opened ahead of the release, so that the opening is not part of any copy's time. Each child
    // duplicates it onto its three standard streams.
    const int devNull = ::open("/dev/null", O_RDWR);
    int gate[2];
    if (devNull < 0 || ::pipe(gate) != 0) die("burst set-up");
    std::map<pid_t, std::size_t> index;
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        ::close(gate[1]);
        // The child has just closed its own copy of the write end. If any waiting child kept one,
        // the read below would never reach end of file and no copy would start.
        char c = 0;
        (void)!::read(gate[0], &c, 1);  // returns at end of file: the release
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
      }
      // Remembers which slot belongs to which pid, as the copies end in no fixed order.
      index[pid] = static_cast<std::size_t>(i);
    }
    ::close(gate[0]);
    ::close(devNull);
    // The clock starts just before the gate opens, so the time a copy waits for its turn on a busy
    // machine counts as its own.
    const auto start = std::chrono::steady_clock::now();
    ::close(gate[1]);
    // Every slot starts at -1 and is filled only on exit status 0, so a copy that failed to exec
    // (127), returned an error or died by a signal keeps the negative mark.
    std::vector<double> ms(static_cast<std::size_t>(count), -1);
    for (int reaped = 0; reaped < count; ++reaped) {
      int status = 0;
      // Waits for whichever child ends next. Waiting for them in starting order would add the time
      // of a slow early copy to those that finished behind it. The launcher must have no other
      // children at this point, or their pids would be missing from the index.
      const pid_t pid = ::waitpid(-1, &status, 0);
      if (pid < 0) die("waitpid");
      const double took = msSince(start);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ms[index.at(pid)] = took;
    }
    return ms;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// The local service on one data directory, stopped by the destructor.
class Service {
 public:
  // Returns only when the service has printed its URL, so url() can be used at once. Standard
  // output goes to a pipe for that line, and standard error to the log file, which is shown if the
  // start fails.
  Service(const std::string& program, const std::string& dataDir, const std::string& logFile) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {program, "--data", dataDir};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The parent closes its write end right after this. Otherwise a service that exits without
    // printing would leave the read below waiting instead of giving it end of file.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) die("cannot start " + program);
    // Recorded before the URL is checked, so that the die() below also stops a service that
    // started but printed something else.
    runningServices().push_back(pid_);
    // The first line is the base URL, printed once it accepts connections.
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (!line.starts_with("http://127.0.0.1:"))
      die("the service on " + dataDir + " did not start: " + readText(logFile));
    url_ = line;
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }
  // A copy would signal and wait for the same pid a second time.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Waits after the signal, so the service has ended and is reaped when the destructor returns.
  ~Service() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  const std::string& url() const { return url_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
  int port_ = 0;
};

// ---- Scenarios and cases -------------------------------------------------

using Facts = std::map<std::string, std::string>;

// Reads pairs split at white space, so a value must be a single word. If a key occurs twice, the
// later value wins.
Facts readFacts(const std::string& path) {
  Facts facts;
  std::istringstream in(readText(path));
  std::string key, value;
  while (in >> key >> value) facts[key] = value;
  return facts;
}

// A missing fact ends the run rather than counting as 0, which would give a wrong case name or a
// wrong slope.
std::uint64_t factNumber(const Facts& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end()) die("no fact " + key);
  return std::stoull(it->second);
}

// Changes unit at 1 MiB: 2,048 gives "2.0 KiB" and 1,572,864 gives "1.50 MiB".
std::string kib(double bytes) {
  if (bytes >= 1 << 20) return fmt::format("{:.2f} MiB", bytes / (1 << 20));
  return fmt::format("{:.1f} KiB", bytes / 1024);
}

struct Scenario {
  std::string name;
  Facts facts;
  std::unique_ptr<Service> service;
  std::string home;  // HOME, with the configuration below it
  // The size of the answer actually received, set by timeService(); the log cost is computed from
  // it, not from the size the facts file predicts.
  std::size_t logAnswerBytes = 0;
  std::map<std::string, double> serviceMs;  // per endpoint, median
};

struct Case {
  std::string name;  // "maximal verify"
  Scenario* scenario;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  // One entry per counted round, in round order. pairedRatio() relies on runs[i] of two cases
  // coming from the same round.
  std::vector<Measured> runs;
  bool panel = false;  // the output is a trust panel: no line may fail
  std::string base;    // the `vellum version` of the same build, for the xversion column
};

// The child sees these variables and nothing else of the caller's environment, so the user's own
// configuration and keyring do not affect the times. PATH and TMPDIR are passed on only if they
// are set.
std::vector<std::string> environmentFor(const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                  "GNUPGHOME=" + home + "/gnupg", "LC_ALL=C.UTF-8"};
  for (const char* name : {"PATH", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// libcurl may call this several times for one answer, so it appends. Returning any other number
// than the bytes offered would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  return size * n;
}

// The service's own time per request: requests from this process over one
// connection, as vellum makes them (libcurl, no compression), so that neither
// process start-up nor the client's work is in it.
void timeService(Scenario& sc, int samples) {
  // One handle serves all endpoints, which lets libcurl keep the connection open from one request
  // to the next.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) die("curl_easy_init");
  const std::string handle = sc.facts.at("handle");
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"keyset", "/v1/users/" + handle + "/keyset"},
      {"log", "/v1/users/" + handle + "/log"},
      {"checkpoint", "/v1/log/checkpoint"},
      {"profile", "/v1/users/" + handle},
  };
  for (const auto& [name, path] : endpoints) {
    const std::string url = sc.service->url() + path;
    std::vector<double> ms;
    // One buffer for every answer, so that after the first (not counted) its
    // growth is not in the time.
    std::string body;
    // One request more than samples: the first is made but not counted, so 31 samples take 32
    // requests per endpoint.
    for (int i = 0; i < samples + 1; ++i) {
      body.clear();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      const auto start = std::chrono::steady_clock::now();
      const CURLcode rc = curl_easy_perform(curl);
      const double took = msSince(start);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) die("GET " + url + " failed");
      if (name == "log") sc.logAnswerBytes = body.size();
      if (i > 0) ms.push_back(took);  // the first one opens the connection
    }
    sc.serviceMs[name] = median(ms);
  }
  curl_easy_cleanup(curl);
}

// Looks at the output as well as the status, because a panel case must also be free of the failure
// mark searched for here. On failure the message holds the full command and both streams, so the
// cause can be seen without another run.
void check(const Case& c, const Measured& m, const std::string& out, const std::string& err) {
  const std::string output = readText(out) + readText(err);
  if (m.status != 0 || (c.panel && output.find("\xE2\x9C\x97") != std::string::npos)) {
    std::string command;
    for (const auto& a : c.argv) command += " " + a;
    die(fmt::format("{} failed (status {}):{}\n{}", c.name, m.status, command, output));
  }
}

struct Options {
  std::string build, states, work, peer, tsv;
  std::string baseline;     // another build whose log cases run beside these, or none
  std::string staticBuild;  // a -DVELLUM_STATIC=ON build, or none
  std::string empty;        // the empty C++ program
  std::string helperDir;    // a directory only root can change, or none
  std::string keys;         // bench/make-keys.sh's directory
  int runs = 21;
  int burst = 200;  // helper cache hits started at once
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--build") {
      o.build = value;
    } else if (flag == "--states") {
      o.states = value;
    } else if (flag == "--work") {
      o.work = value;
    } else if (flag == "--peer") {
      o.peer = value;
    } else if (flag == "--tsv") {
      o.tsv = value;
    } else if (flag == "--runs") {
      o.runs = std::max(1, std::stoi(value));
    } else if (flag == "--static") {
      o.staticBuild = value;
    } else if (flag == "--baseline") {
      o.baseline = value;
    } else if (flag == "--empty") {
      o.empty = value;
    } else if (flag == "--helper-dir") {
      o.helperDir = value;
    } else if (flag == "--keys") {
      o.keys = value;
    } else if (flag == "--burst") {
      o.burst = std::max(1, std::stoi(value));
    } else {
      die("unknown flag " + flag);
    }
  }
  if (o.build.empty() || o.states.empty() || o.work.empty() || o.peer.empty() || o.empty.empty() || argc % 2 == 0 ||
      (!o.helperDir.empty() && o.keys.empty())) {
    die("usage: vellum-bench-run --build DIR --states DIR --work DIR --peer SCRIPT --empty PROGRAM [--runs N] "
        "[--tsv FILE] [--static DIR] [--baseline DIR] [--helper-dir DIR --keys DIR] [--burst N]");
  }
  return o;
}

// Finds the line such as CMAKE_BUILD_TYPE:STRING=Release and returns what follows the equals sign,
// here "Release". Without such a line the report shows a question mark.
std::string buildType(const std::string& build) {
  std::istringstream in(readText(build + "/CMakeCache.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("CMAKE_BUILD_TYPE:")) return line.substr(line.find('=') + 1);
  }
  return "?";
}

// Text without a newline is returned whole, as find then gives npos and substr stops at the end.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// vellum-authorized-keys' configuration for one build in DIR, which only
// root can change: the typical user's identity key pinned, for the local
// account "bench", and a cache of its own whose entries stay fresh for an
// hour, so that every run after the first is a cache hit.
std::string writeHelperConfig(const std::string& dir, const std::string& url, const std::string& identityPub) {
  makeDir(dir);
  makeDir(dir + "/cache");  // the helper, as root, makes none of its own
  const std::string pinned = dir + "/pinned", conf = dir + "/authorized-keys.conf";
  writeText(pinned, "typical " + firstLine(identityPub) + "\n");
  writeText(conf,
            fmt::format("server {}\npinned {}\ncache {}/cache\nmax-age 1h\nuser bench typical\n", url, pinned, dir));
  for (const std::string& f : {pinned, conf}) {
    if (::chmod(f.c_str(), 0644) != 0) die("cannot chmod " + f);
  }
  return conf;
}

// The median of the per-round ratios of two cases' wall times: each round
// ran both, so drift in the machine's speed falls on both alike.
double pairedRatio(const Case& a, const Case& b) {
  // If one round takes 10 ms and 5 ms and a slower one 20 ms and 10 ms, both ratios are 2,
  // although the times doubled. The shorter list sets how many rounds are compared.
  std::vector<double> r;
  for (std::size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i) r.push_back(a.runs[i].wallMs / b.runs[i].wallMs);
  return median(r);
}

// The maximal keyset in logs from 1,000 entries to the largest whose answer
// fits the client's limit: the sizes the log's cost is fitted over.
constexpr const char* kLogScenarios[] = {"log-1k", "log-4k", "maximal", "log-fit"};
// The client's limit on any answer (apiclient::kMaxAnswerBytes).
constexpr std::size_t kMaxAnswerBytes = 4u << 20;

std::string logCase(const Scenario& sc, const std::string& suffix) {
  return fmt::format("log {} verify{}", factNumber(sc.facts, "log_entries"), suffix);
}

// The sizes as served: the smallest log of 1,000 entries, and the largest
// one's answer within the limit with no room for one more of the user's
// entries, or the slope would stop short of the limit.
void checkLogSizes(const std::map<std::string, Scenario*>& byName) {
  if (factNumber(byName.at("log-1k")->facts, "log_entries") != 1000) die("the smallest log is not of 1,000 entries");
  const Scenario& fit = *byName.at("log-fit");
  const std::size_t answer = fit.logAnswerBytes;
  const std::size_t perEntry = answer / std::max<std::uint64_t>(1, factNumber(fit.facts, "own_entries"));
  if (answer > kMaxAnswerBytes || answer + perEntry <= kMaxAnswerBytes) {
    die(fmt::format("the largest log's answer is {} bytes, not the most that fit in {} ({} bytes an entry)", answer,
                    kMaxAnswerBytes, perEntry));
  }
}

struct Burst {
  std::string name;
  // The median and slowest times are each taken per burst and then reduced to the median over the
  // bursts. The single time comes from the same case's ordinary rounds, while failures are summed
  // over all bursts.
  double medianMs = 0, slowestMs = 0, singleMs = 0;
  int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Launcher launcher;  // first, while this process is small
  const Options opt = parse(argc, argv);
  const std::string vellum = opt.build + "/vellum";

  std::vector<std::unique_ptr<Scenario>> scenarios;
  std::map<std::string, Scenario*> byName;
  for (const char* name : {"typical", "maximal", "log-1k", "log-4k", "log-fit"}) {
    auto sc = std::make_unique<Scenario>();
    sc->name = name;
    sc->facts = readFacts(opt.states + "/" + name + "/facts");
    sc->service = std::make_unique<Service>(opt.build + "/vellum-devserver", opt.states + "/" + name,
                                            opt.work + "/service-" + name + ".log");
    sc->home = opt.work + "/home-" + name;
    makeDir(sc->home);
    makeDir(sc->home + "/.config");
    makeDir(sc->home + "/.config/vellum");
    makeDir(sc->home + "/gnupg");
    makeDir(sc->home + "/peer");
    writeText(sc->home + "/.config/vellum/config.json", "{\"server\": \"" + sc->service->url() + "\"}\n");
    byName[name] = sc.get();
    scenarios.push_back(std::move(sc));
  }

  std::vector<Case> cases;
  const auto add = [&](const std::string& name, Scenario* sc, std::vector<std::string> args, bool panel,
                       std::string base = "") {
    if (base.empty()) base = (name.starts_with("typical") ? "typical" : "maximal") + std::string(" version");
    cases.push_back(Case{name, sc, std::move(args), environmentFor(sc->home), {}, panel, std::move(base)});
  };
  for (const char* user : {"typical", "maximal"}) {
    Scenario* sc = byName[user];
    const std::string u = user;
    add(u + " version", sc, {vellum, "version"}, false);
    add(u + " verify", sc, {vellum, "verify", u}, true);
    add(u + " ls", sc, {vellum, "ls", u}, false);
    add(u + " gpg", sc, {vellum, "gpg", u}, true);
    add(u + " sync --dry-run", sc, {vellum, "sync", u, "bench@127.0.0.1", "--dry-run"}, false);
    add(u + " watch --once", sc, {vellum, "watch", u, "--once"}, false);
  }
  // The log sizes, and the same cases of the baseline build in the same
  // rounds, so that a before and an after on a shared machine drift alike.
  std::vector<std::pair<std::string, std::string>> logBuilds = {{"", vellum}};  // case name suffix, program
  if (!opt.baseline.empty()) logBuilds.emplace_back(" (baseline)", opt.baseline + "/vellum");
  for (const auto& [suffix, program] : logBuilds) {
    for (const char* name : kLogScenarios) {
      Scenario* sc = byName[name];
      add(logCase(*sc, suffix), sc, {program, "verify", "maximal"}, true, "maximal version");
    }
  }
  for (const char* user : {"typical", "maximal"}) {
    Scenario* sc = byName[user];
    add(std::string(user) + " peer pipeline", sc, {"bash", opt.peer, sc->service->url(), user, sc->home + "/peer"},
        false);
  }

  // Start-up: the empty program, and the programs of the static build beside
  // those of this one. The helper runs only where root alone can change its
  // configuration.
  Scenario* typical = byName["typical"];
  Scenario* maximal = byName["maximal"];
  add("empty C++ program", typical, {opt.empty}, false);
  const std::string staticVellum = opt.staticBuild + "/vellum";
  if (!opt.staticBuild.empty()) {
    add("typical version (static)", typical, {staticVellum, "version"}, false, "typical version (static)");
    add("typical verify (static)", typical, {staticVellum, "verify", "typical"}, true, "typical version (static)");
    add("maximal verify (static)", maximal, {staticVellum, "verify", "maximal"}, true, "typical version (static)");
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> helpers;  // case name, argv
  if (!opt.helperDir.empty()) {
    const std::string identity = readText(opt.keys + "/identity-typical.pub");
    helpers.push_back({"helper cache hit",
                       {opt.build + "/vellum-authorized-keys", "--config",
                        writeHelperConfig(opt.helperDir + "/dynamic", typical->service->url(), identity), "bench"}});
    if (!opt.staticBuild.empty()) {
      helpers.push_back({"helper cache hit (static)",
                         {opt.staticBuild + "/vellum-authorized-keys", "--config",
                          writeHelperConfig(opt.helperDir + "/static", typical->service->url(), identity), "bench"}});
    }
    for (const auto& [name, args] : helpers) {
      add(name, typical, args, false, name.ends_with("(static)") ? "typical version (static)" : "typical version");
    }
  }

  // Every case must succeed before anything is timed.
  for (const Case& c : cases) {
    const std::string out = opt.work + "/check.out", err = opt.work + "/check.err";
    check(c, launcher.run(c.argv, c.env, out, err), out, err);
  }
  const std::string versionLine = [&] {
    const std::string out = opt.work + "/version.out";
    launcher.run({vellum, "version"}, environmentFor(byName["typical"]->home), out, "/dev/null");
    return firstLine(readText(out));
  }();

  for (auto& sc : scenarios) timeService(*sc, 31);
  checkLogSizes(byName);

  for (int round = -1; round < opt.runs; ++round) {  // round -1 warms up
    std::vector<std::size_t> order(cases.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (round % 2 != 0) std::reverse(order.begin(), order.end());
    for (const std::size_t i : order) {
      Case& c = cases[i];
      const Measured m = launcher.run(c.argv, c.env, "/dev/null", "/dev/null");
      if (m.status != 0) die(fmt::format("{} failed in round {} (status {})", c.name, round, m.status));
      if (round >= 0) c.runs.push_back(m);
    }
  }

  std::map<std::string, const Case*> byCase;
  for (const Case& c : cases) byCase[c.name] = &c;

  // The concurrency row: bursts of cache hits, each copy timed from the
  // release of all of them to its own exit; first the same burst of the
  // empty program, which is what the machine's cores and process start-up
  // alone allow.
  std::vector<Burst> bursts;
  const int burstRounds = std::max(3, opt.runs / 4);
  std::vector<std::pair<std::string, std::vector<std::string>>> burstCases = {{"empty C++ program", {opt.empty}}};
  burstCases.insert(burstCases.end(), helpers.begin(), helpers.end());
  for (const auto& [name, args] : burstCases) {
    Burst b;
    b.name = name;
    std::vector<double> medians, slowest;
    for (int round = 0; round < burstRounds; ++round) {
      std::vector<double> ms;
      for (const double m : launcher.burst(opt.burst, args, environmentFor(typical->home))) {
        if (m < 0) {
          ++b.failed;
        } else {
          ms.push_back(m);
        }
      }
      if (ms.empty()) continue;
      medians.push_back(median(ms));
      slowest.push_back(*std::max_element(ms.begin(), ms.end()));
    }
    b.medianMs = median(medians);
    b.slowestMs = median(slowest);
    std::vector<double> single;
    for (const auto& m : byCase.at(name)->runs) single.push_back(m.wallMs);
    b.singleMs = median(single);
    bursts.push_back(b);
  }

  // ---- Report --------------------------------------------------------------
  std::map<std::string, double> medianMs;
  for (const Case& c : cases) {
    std::vector<double> wall;
    for (const auto& m : c.runs) wall.push_back(m.wallMs);
    medianMs[c.name] = median(wall);
  }
  const auto ratio = [&](const std::string& a, const std::string& b) { return medianMs[a] / medianMs[b]; };

  std::string report;
  const auto line = [&report](const std::string& s) { report += s + "\n"; };
  line("vellum whole-process benchmark (format 1)");
  line(fmt::format("build     {} ({}), {}", opt.build, buildType(opt.build), versionLine));
  line(fmt::format("machine   {} cores; {} runs per case after a warm-up round, rounds in alternating order",
                   std::thread::hardware_concurrency(), opt.runs));
  for (const char* name : {"typical", "maximal"}) {
    const Facts& f = byName[name]->facts;
    line(fmt::format("{:<9} {} SSH keys, {} OpenPGP keys, {} revocations, payload {}; {} of {} log entries", name,
                     factNumber(f, "ssh_keys"), factNumber(f, "pgp_keys"), factNumber(f, "revocations"),
                     kib(static_cast<double>(factNumber(f, "payload_bytes"))), factNumber(f, "own_entries"),
                     factNumber(f, "log_entries")));
  }
  line("");
  line("service time per request (median of 31 requests over one connection from one process)");
  for (const auto& sc : scenarios) {
    double sum = 0;
    for (const auto& [endpoint, ms] : sc->serviceMs) sum += ms;
    line(
        fmt::format("  {:<8} keyset {:6.2f} ms  log {:6.2f} ms  checkpoint {:5.2f} ms  profile {:6.2f} ms  "
                    "all four {:6.2f} ms; log answer {}",
                    sc->name, sc->serviceMs["keyset"], sc->serviceMs["log"], sc->serviceMs["checkpoint"],
                    sc->serviceMs["profile"], sum, kib(static_cast<double>(sc->logAnswerBytes))));
  }
  line("");
  line(
      fmt::format("{:<28} {:>9} {:>19} {:>9} {:>8} {:>9}", "case", "median", "min-max", "cpu", "xversion", "peak RSS"));
  std::string tsv = "case\tmedian_ms\tmin_ms\tmax_ms\tcpu_ms\tx_version\tpeak_mib\n";
  for (const Case& c : cases) {
    std::vector<double> wall, cpu, peak;
    for (const auto& m : c.runs) {
      wall.push_back(m.wallMs);
      cpu.push_back(m.cpuMs);
      peak.push_back(m.peakMiB);
    }
    const double x = medianMs[c.name] / medianMs[c.base];
    const double lo = *std::min_element(wall.begin(), wall.end());
    const double hi = *std::max_element(wall.begin(), wall.end());
    line(fmt::format("{:<28} {:6.1f} ms {:7.1f}-{:<7.1f} ms {:6.1f} ms {:7.2f}x {:5.1f} MiB", c.name, medianMs[c.name],
                     lo, hi, median(cpu), x, *std::max_element(peak.begin(), peak.end())));
    tsv += fmt::format("{}\t{:.2f}\t{:.2f}\t{:.2f}\t{:.2f}\t{:.3f}\t{:.2f}\n", c.name, medianMs[c.name], lo, hi,
                       median(cpu), x, *std::max_element(peak.begin(), peak.end()));
  }

  // The log's own cost: the least-squares slope of verify's median over the
  // size of the log answer, the keyset being the same at every size.
  const auto slope = [](const std::vector<std::pair<double, double>>& p) {
    double mx = 0, my = 0;
    for (const auto& [x, y] : p) {
      mx += x / static_cast<double>(p.size());
      my += y / static_cast<double>(p.size());
    }
    double num = 0, den = 0;
    for (const auto& [x, y] : p) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    return num / den;
  };
  // Per MiB of answer and per entry of the user's log, for one build's cases.
  const auto logCost = [&](const std::string& suffix) {
    std::vector<std::pair<double, double>> points;  // MiB, ms
    std::vector<std::pair<double, double>> perEntry;
    for (const char* name : kLogScenarios) {
      const Scenario& sc = *byName.at(name);
      const double ms = medianMs[logCase(sc, suffix)];
      points.emplace_back(static_cast<double>(sc.logAnswerBytes) / (1 << 20), ms);
      perEntry.emplace_back(static_cast<double>(factNumber(sc.facts, "own_entries")), ms);
    }
    return std::pair{slope(points), slope(perEntry)};
  };
  const double msPerMiB = logCost("").first;

  line("");
  line(fmt::format("start-up: median wall time; ratios are medians of the per-round ratios{}",
                   opt.staticBuild.empty() ? " (no static build given)" : ", static build " + opt.staticBuild));
  line(fmt::format("  {:<20} {:>10} {:>10} {:>9} {:>9} {:>9}", "case", "dynamic", "static", "st/dyn", "dyn/empty",
                   "st/empty"));
  const Case& empty = *byCase.at("empty C++ program");
  line(fmt::format("  {:<20} {:7.2f} ms", "empty C++ program", medianMs[empty.name]));
  for (const auto& [label, dynamicName] :
       std::vector<std::pair<std::string, std::string>>{{"vellum version", "typical version"},
                                                        {"typical verify", "typical verify"},
                                                        {"maximal verify", "maximal verify"},
                                                        {"helper cache hit", "helper cache hit"}}) {
    const auto d = byCase.find(dynamicName);
    if (d == byCase.end()) continue;
    std::string staticName = dynamicName + " (static)";
    if (dynamicName == "typical version") staticName = "typical version (static)";
    const auto st = byCase.find(staticName);
    if (st == byCase.end()) {
      line(fmt::format("  {:<20} {:7.2f} ms {:>10} {:>9} {:8.2f}x", label, medianMs[dynamicName], "-", "-",
                       pairedRatio(*d->second, empty)));
      continue;
    }
    line(fmt::format("  {:<20} {:7.2f} ms {:7.2f} ms {:8.2f}x {:8.2f}x {:8.2f}x", label, medianMs[dynamicName],
                     medianMs[staticName], pairedRatio(*st->second, *d->second), pairedRatio(*d->second, empty),
                     pairedRatio(*st->second, empty)));
  }
  for (const Burst& b : bursts) {
    line(
        fmt::format("  {} started {} at once ({} bursts; medians of them): median {:.2f} ms, slowest {:.2f} ms, "
                    "{:.2f}x a single one ({:.2f} ms){}",
                    b.name, opt.burst, burstRounds, b.medianMs, b.slowestMs, b.slowestMs / b.singleMs, b.singleMs,
                    b.failed > 0 ? fmt::format("; {} FAILED", b.failed) : ""));
  }
  if (opt.helperDir.empty()) line("  (no helper rows: vellum-authorized-keys needs root and a build of it)");
  line("");
  for (const auto& [suffix, program] : logBuilds) {
    const auto [perMiB, perEntry] = logCost(suffix);
    line(fmt::format("log cost{} {:.1f} ms per MiB of log answer, {:.2f} us per entry of the user's log",
                     suffix.empty() ? " " : suffix + " ", perMiB, perEntry * 1000));
  }
  const Scenario& smallest = *byName.at(kLogScenarios[0]);
  const Scenario& largest = *byName.at(kLogScenarios[std::size(kLogScenarios) - 1]);
  line(fmt::format("          over logs of {} to {} entries ({} to {} of answer)",
                   factNumber(smallest.facts, "log_entries"), factNumber(largest.facts, "log_entries"),
                   kib(static_cast<double>(smallest.logAnswerBytes)),
                   kib(static_cast<double>(largest.logAnswerBytes))));

  line("");
  line("targets (ratios of medians in this run)");
  const auto target = [&](const std::string& what, double value, double limit, const char* unit) {
    line(fmt::format("  {:<44} {:7.2f}{} (at most {:.2f}{})  {}", what, value, unit, limit, unit,
                     value <= limit ? "ok" : "MISSED"));
  };
  for (const char* cmd : {"verify", "ls", "gpg"}) {
    target(fmt::format("typical {} / typical version", cmd), ratio(fmt::format("typical {}", cmd), "typical version"),
           1.5, "x");
  }
  for (const char* cmd : {"verify", "gpg"}) {
    target(fmt::format("maximal {} / maximal version", cmd), ratio(fmt::format("maximal {}", cmd), "maximal version"),
           4, "x");
    target(fmt::format("maximal {} / maximal peer pipeline", cmd),
           ratio(fmt::format("maximal {}", cmd), "maximal peer pipeline"), 0.25, "x");
  }
  target("log cost per MiB of log answer", msPerMiB, 4, " ms");
  double peak = 0;
  for (const Case& c : cases) {
    if (c.name == "maximal verify") {
      for (const auto& m : c.runs) peak = std::max(peak, m.peakMiB);
    }
  }
  target("maximal verify peak RSS", peak, 31, " MiB");
  if (!opt.staticBuild.empty()) {
    target("static vellum version / empty program", pairedRatio(*byCase.at("typical version (static)"), empty), 4, "x");
    target("static typical verify / empty program", pairedRatio(*byCase.at("typical verify (static)"), empty), 8, "x");
    if (byCase.contains("helper cache hit (static)")) {
      target("static helper cache hit / empty program", pairedRatio(*byCase.at("helper cache hit (static)"), empty), 5,
             "x");
    }
    target("static maximal verify / dynamic maximal verify",
           pairedRatio(*byCase.at("maximal verify (static)"), *byCase.at("maximal verify")), 0.75, "x");
  }
  for (const Burst& b : bursts) {
    if (b.failed > 0) line(fmt::format("  {}: {} of the simultaneous copies FAILED", b.name, b.failed));
    if (b.name.starts_with("helper") && (b.name.ends_with("(static)") || opt.staticBuild.empty())) {
      target(fmt::format("slowest of {} simultaneous / a single one", opt.burst), b.slowestMs / b.singleMs, 10, "x");
    }
  }

  std::fputs(report.c_str(), stdout);
  if (!opt.tsv.empty()) writeText(opt.tsv, tsv);
  return 0;
}
