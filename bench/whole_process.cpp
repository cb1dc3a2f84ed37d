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

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vellum-bench-run: %s\n", message.c_str());
  std::exit(1);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path);
}

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) die("cannot make " + path);
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- Child processes -----------------------------------------------------

struct Measured {
  int status = -1;
  double wallMs = 0;
  double cpuMs = 0;    // user and system, the child and what it waited for
  double peakMiB = 0;  // the largest resident set among them
};

// Runs argv with the environment given, standard input from the null device
// and standard output and error into the files given ("/dev/null" to drop).
Measured runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile,
                  const std::string& errFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  Measured m;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return m;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  m.wallMs = msSince(start);
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  m.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  m.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return m;
}

// Starts the children from a small process of its own. A child's peak
// resident set counts the memory of the process it was started from (Linux
// keeps the larger of the old and the new image's at exec), and this one
// grows to hold whole answers; the launcher, forked before that, stays small.
class Launcher {
 public:
  Launcher() {
    int request[2], answer[2];
    if (::pipe(request) != 0 || ::pipe(answer) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(request[1]);
      ::close(answer[0]);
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
  ~Launcher() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  Measured run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile,
               const std::string& errFile) {
    std::string message;
    putList(message, argv);
    putList(message, env);
    putList(message, {outFile, errFile});
    const auto length = static_cast<std::uint32_t>(message.size());
    message.insert(0, reinterpret_cast<const char*>(&length), sizeof length);
    if (!writeAll(to_, message)) die("the launcher is gone");
    Measured m;
    if (!readAll(from_, reinterpret_cast<char*>(&m), sizeof m)) die("the launcher is gone");
    if (m.status < 0) die("cannot start " + argv[0]);
    return m;
  }

 private:
  static void putList(std::string& out, const std::vector<std::string>& items) {
    const auto n = static_cast<std::uint32_t>(items.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    for (const auto& item : items) {
      const auto len = static_cast<std::uint32_t>(item.size());
      out.append(reinterpret_cast<const char*>(&len), sizeof len);
      out += item;
    }
  }
  static std::vector<std::string> getList(std::string_view& in) {
    const auto take = [&in](std::size_t n) {
      const std::string_view s = in.substr(0, n);
      in.remove_prefix(n);
      return s;
    };
    std::uint32_t n = 0;
    std::memcpy(&n, take(sizeof n).data(), sizeof n);
    std::vector<std::string> items;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t len = 0;
      std::memcpy(&len, take(sizeof len).data(), sizeof len);
      items.emplace_back(take(len));
    }
    return items;
  }
  static bool readAll(int fd, char* buf, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, buf, n);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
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
      const auto argv = getList(rest);
      const auto env = getList(rest);
      const auto files = getList(rest);
      const Measured m = runChild(argv, env, files[0], files[1]);
      if (!writeAll(out, std::string_view(reinterpret_cast<const char*>(&m), sizeof m))) return;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// The local service on one data directory, stopped by the destructor.
class Service {
 public:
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
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) die("cannot start " + program);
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
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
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

Facts readFacts(const std::string& path) {
  Facts facts;
  std::istringstream in(readText(path));
  std::string key, value;
  while (in >> key >> value) facts[key] = value;
  return facts;
}

std::uint64_t factNumber(const Facts& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end()) die("no fact " + key);
  return std::stoull(it->second);
}

std::string kib(double bytes) {
  if (bytes >= 1 << 20) return fmt::format("{:.2f} MiB", bytes / (1 << 20));
  return fmt::format("{:.1f} KiB", bytes / 1024);
}

struct Scenario {
  std::string name;
  Facts facts;
  std::unique_ptr<Service> service;
  std::string home;  // HOME, with the configuration below it
  std::size_t logAnswerBytes = 0;
  std::map<std::string, double> serviceMs;  // per endpoint, median
};

struct Case {
  std::string name;  // "maximal verify"
  Scenario* scenario;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<Measured> runs;
  bool panel = false;  // the output is a trust panel: no line may fail
};

std::vector<std::string> environmentFor(const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                  "GNUPGHOME=" + home + "/gnupg", "LC_ALL=C.UTF-8"};
  for (const char* name : {"PATH", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  return size * n;
}

// The service's own time per request: requests from this process over one
// connection, as vellum makes them (libcurl, no compression), so that neither
// process start-up nor the client's work is in it.
void timeService(Scenario& sc, int samples) {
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
  int runs = 21;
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
    } else {
      die("unknown flag " + flag);
    }
  }
  if (o.build.empty() || o.states.empty() || o.work.empty() || o.peer.empty() || argc % 2 == 0) {
    die("usage: vellum-bench-run --build DIR --states DIR --work DIR --peer SCRIPT [--runs N] [--tsv FILE]");
  }
  return o;
}

std::string buildType(const std::string& build) {
  std::istringstream in(readText(build + "/CMakeCache.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("CMAKE_BUILD_TYPE:")) return line.substr(line.find('=') + 1);
  }
  return "?";
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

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
  const auto add = [&](const std::string& name, Scenario* sc, std::vector<std::string> args, bool panel) {
    cases.push_back(Case{name, sc, std::move(args), environmentFor(sc->home), {}, panel});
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
  for (const char* name : {"log-1k", "log-4k", "maximal", "log-fit"}) {
    Scenario* sc = byName[name];
    add(fmt::format("log {} verify", factNumber(sc->facts, "log_entries")), sc, {vellum, "verify", "maximal"}, true);
  }
  for (const char* user : {"typical", "maximal"}) {
    Scenario* sc = byName[user];
    add(std::string(user) + " peer pipeline", sc, {"bash", opt.peer, sc->service->url(), user, sc->home + "/peer"},
        false);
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
    const std::string user = c.name.starts_with("typical") ? "typical" : "maximal";
    const double x = medianMs[c.name] / medianMs[user + " version"];
    const double lo = *std::min_element(wall.begin(), wall.end());
    const double hi = *std::max_element(wall.begin(), wall.end());
    line(fmt::format("{:<28} {:6.1f} ms {:7.1f}-{:<7.1f} ms {:6.1f} ms {:7.2f}x {:5.1f} MiB", c.name, medianMs[c.name],
                     lo, hi, median(cpu), x, *std::max_element(peak.begin(), peak.end())));
    tsv += fmt::format("{}\t{:.2f}\t{:.2f}\t{:.2f}\t{:.2f}\t{:.3f}\t{:.2f}\n", c.name, medianMs[c.name], lo, hi,
                       median(cpu), x, *std::max_element(peak.begin(), peak.end()));
  }

  // The log's own cost: the least-squares slope of verify's median over the
  // size of the log answer, the keyset being the same at every size.
  std::vector<std::pair<double, double>> points;  // MiB, ms
  std::vector<std::pair<double, double>> perEntry;
  for (const char* name : {"log-1k", "log-4k", "maximal", "log-fit"}) {
    const Scenario* sc = byName[name];
    const std::string caseName = fmt::format("log {} verify", factNumber(sc->facts, "log_entries"));
    points.emplace_back(static_cast<double>(sc->logAnswerBytes) / (1 << 20), medianMs[caseName]);
    perEntry.emplace_back(static_cast<double>(factNumber(sc->facts, "own_entries")), medianMs[caseName]);
  }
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
  const double msPerMiB = slope(points);
  line("");
  line(fmt::format("log cost  {:.1f} ms per MiB of log answer, {:.2f} us per entry of the user's log", msPerMiB,
                   slope(perEntry) * 1000));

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
  target("log cost per MiB of log answer", msPerMiB, 6, " ms");
  double peak = 0;
  for (const Case& c : cases) {
    if (c.name == "maximal verify") {
      for (const auto& m : c.runs) peak = std::max(peak, m.peakMiB);
    }
  }
  target("maximal verify peak RSS", peak, 31, " MiB");

  std::fputs(report.c_str(), stdout);
  if (!opt.tsv.empty()) writeText(opt.tsv, tsv);
  return 0;
}
