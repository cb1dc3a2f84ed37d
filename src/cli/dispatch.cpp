#include "cli/dispatch.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apiclient/apiclient.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "sshkey/locked_memory.h"
#include "util/text.h"
#include "version/version.h"

namespace cli {

const std::string_view kUsage =
    "vellum \xE2\x80\x94"  // U+2014 EM DASH
    " verified SSH key directory\n"
    "\n"
    "usage: vellum <command> [flags] [args]\n"
    "\n"
    "  login    --server URL          sign in via device code\n"
    "  init     [--identity-key PATH] [--rotate-from OLDPATH]\n"
    "                                 create/register your identity key\n"
    "  publish  PUBKEY.pub [--label L] [--expires DUR] [--key-file PRIV]\n"
    "           [--attestation FILE] [--attestation-challenge FILE]\n"
    "                                 add a key (proof-of-possession + signed keyset)\n"
    "  publish-gpg FINGERPRINT|KEY-ID|EMAIL [--label L] [--expires DUR] [--key-file FILE]\n"
    "                                 add a GPG key (gpg signs the proof-of-possession)\n"
    "  revoke   LABEL|FINGERPRINT [--reason R]\n"
    "                                 revoke an SSH or GPG key (permanent, logged)\n"
    "  refresh                        re-sign the current keyset (extends validity)\n"
    "  ls       [HANDLE]              list keys\n"
    "  verify   HANDLE [--pinned FILE]\n"
    "                                 verify a keyset + trust panel\n"
    "  gpg      HANDLE [--pinned FILE]\n"
    "                                 print verified GPG keys (pipe to gpg --import)\n"
    "  sync     HANDLE [USER@]HOST    install verified keys on a server\n"
    "  watch    HANDLE [--interval DUR] [--once]\n"
    "                                 watch for keyset changes\n"
    "  version                        print version\n";

namespace {

using CommandFn = util::Result<Exit> (*)(const Args&);

// A command that ends with status 0 whenever it did its work.
template <util::Status (*command)(const Args&)>
util::Result<Exit> endsOk(const Args& args) {
  VELLUM_TRY(command(args));
  return Exit::ok;
}

// Whether a command may load a private key (the identity key, to sign).
enum class Secrets { none, held };

struct Command {
  std::string_view name;
  CommandFn fn;
  Secrets secrets;
};

constexpr Command kCommands[] = {
    {"login", endsOk<cmdLogin>, Secrets::none},
    {"init", endsOk<cmdInit>, Secrets::held},
    {"publish", endsOk<cmdPublish>, Secrets::held},
    {"publish-gpg", endsOk<cmdPublishGPG>, Secrets::held},
    {"revoke", endsOk<cmdRevoke>, Secrets::held},
    {"refresh", endsOk<cmdRefresh>, Secrets::held},
    {"ls", endsOk<cmdLs>, Secrets::none},
    {"verify", endsOk<cmdVerify>, Secrets::none},
    {"gpg", endsOk<cmdGPG>, Secrets::none},
    {"sync", endsOk<cmdSync>, Secrets::none},
    {"watch", cmdWatch, Secrets::none},
};

bool writesKeysets(std::string_view command) {
  return command == "init" || command == "publish" || command == "publish-gpg" || command == "revoke" ||
         command == "refresh";
}

// The status of a command that failed, after its "error: …" line.
constexpr int kFailed = 1;

int reportFailure(std::string_view name, const util::Error& error) {
  // What the command printed comes first, also when both streams go to
  // one pipe or log file.
  (void)flushOut();
  // The text may carry what a service sent: the terminal shows it and
  // never obeys it.
  std::string text = fmt::format("error: {}\n", util::sanitizeForTerminal(error.text()));
  if (const auto hint = hintFor(name, error)) text += fmt::format("hint: {}\n", util::sanitizeForTerminal(*hint));
  writeErr(text);
  return kFailed;
}

int runCommand(std::string_view name, CommandFn fn, const Args& args) {
  util::Result<Exit> exit;
  // A command reports its failures as values; an exception escaping one is a
  // fault (an allocation failure, a library bug), but it still ends as one
  // error line and status 1 rather than a crash.
  try {
    exit = fn(args);
  } catch (const std::exception& e) {
    exit = util::fail(std::string("internal error: ") + e.what());
  }
  if (!exit) return reportFailure(name, exit.error());
  return static_cast<int>(*exit);
}

// The command's entry of the usage text: its arguments, then what it does.
struct UsageEntry {
  std::string synopsis;
  std::string summary;
};

std::optional<UsageEntry> entryOf(std::string_view name) {
  // Entries start with two blanks and the command; arguments run on in
  // indented lines, and the summary stands from column 34.
  constexpr std::size_t kSummaryColumn = 33;
  std::optional<UsageEntry> entry;
  std::size_t pos = 0;
  while (pos < kUsage.size()) {
    std::size_t end = kUsage.find('\n', pos);
    if (end == std::string_view::npos) end = kUsage.size();
    const std::string_view line = kUsage.substr(pos, end - pos);
    pos = end + 1;
    const bool starts = line.size() > 2 + name.size() && line.substr(0, 2) == "  " && line[2] != ' ' &&
                        line.substr(2, name.size()) == name && line[2 + name.size()] == ' ';
    if (!entry) {
      if (!starts) continue;
      entry.emplace();
      entry->synopsis = std::string(name);
    } else if (line.size() < 3 || line[2] != ' ') {
      break;  // the next entry
    }
    // A summary stands after at least two blanks; a long argument list runs
    // past the column instead.
    const bool hasSummary = line.size() > kSummaryColumn && line[kSummaryColumn - 1] == ' ' &&
                            line[kSummaryColumn - 2] == ' ' && line[kSummaryColumn] != ' ';
    const std::size_t from = starts ? 2 + name.size() : 0;
    const std::string_view args = line.substr(from, hasSummary ? kSummaryColumn - from : std::string_view::npos);
    const std::string_view summary = hasSummary ? line.substr(kSummaryColumn) : std::string_view{};
    if (const std::string_view a = util::trimSpace(args); !a.empty()) {
      entry->synopsis += ' ';
      entry->synopsis += a;
    }
    if (const std::string_view d = util::trimSpace(summary); !d.empty()) entry->summary = std::string(d);
  }
  return entry;
}

// "vellum help COMMAND": the synopsis, what it does, and its flags, taken
// from the command itself so that the list cannot drift from what it accepts.
std::optional<std::string> commandHelp(std::string_view name) {
  const std::optional<UsageEntry> entry = entryOf(name);
  if (!entry) return std::nullopt;
  std::string text = fmt::format("usage: vellum {}\n\n{}\n", entry->synopsis, entry->summary);
  for (const auto& command : kCommands) {
    if (command.name != name) continue;
    std::string flags;
    captureHelp(&flags);
    (void)command.fn({"-h"});
    captureHelp(nullptr);
    // A command without flags has a summary of its heading alone.
    if (flags.find('\n') + 1 < flags.size()) text += fmt::format("\n{}", flags);
  }
  return text;
}

}  // namespace

std::optional<std::string> hintFor(std::string_view command, const util::Error& error) {
  if (const auto* hint = error.find<util::Hint>()) return hint->text;
  if (const auto* api = apiclient::errorsAs(error)) {
    // login itself answers a refused sign-in with its own words.
    if (api->Status == 401 && command != "login") return "the service did not accept the sign-in — run: vellum login";
    if (api->Status == 409 && writesKeysets(command)) {
      return "the keyset changed on the service while the command ran — run it again";
    }
    return std::nullopt;
  }
  if (const auto* down = error.find<apiclient::Unreachable>()) {
    return fmt::format(
        "the server is {} — check its address, and whether it speaks https:// or plain http:// on that port",
        down->Server);
  }
  if (const auto* notJSON = error.find<apiclient::NotJSON>()) {
    return fmt::format("{} did not answer in JSON — it may not be a directory service", notJSON->Server);
  }
  return std::nullopt;
}

namespace {

int runShell(int argc, char** argv) {
  if (argc < 2) {
    writeOut(kUsage);
    return 2;
  }
  const std::string_view name = argv[1];
  if (name == "help" || name == "-h" || name == "--help") {
    // Exactly one word after it, as "help COMMAND"; anything else is the
    // usage, as it always was.
    if (name == "help" && argc == 3) {
      if (const auto text = commandHelp(argv[2])) {
        writeOut(*text);
        return 0;
      }
    }
    writeOut(kUsage);
    return 0;
  }
  if (name == "version" || name == "--version" || name == "-V") {
    writeOut(version::Long() + "\n");
    return 0;
  }
  for (const auto& command : kCommands) {
    if (command.name != name) continue;
    if (command.secrets == Secrets::none) sshkey::withoutLockedMemory();
    return runCommand(command.name, command.fn, Args(argv + 2, argv + argc));
  }
  writeErr("unknown command " + util::quote(name) + "\n\n" + std::string(kUsage));
  return 2;
}

}  // namespace

int run(int argc, char** argv) {
  const int status = runShell(argc, argv);
  // Standard output ends here for every command, so that a write to it that
  // failed fails each of them alike; a command that failed has told its own
  // reason already.
  if (status == kFailed) return status;
  if (auto written = flushOut(); !written) return reportFailure("", written.error());
  return status;
}

}  // namespace cli
