// sync: install a handle's verified keys as a managed block in a remote
// authorized_keys file, over ssh.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "akc/akc.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/scripting.h"
#include "keyset/keyset.h"
#include "platform/process.h"
#include "util/text.h"
#include "util/time.h"

namespace cli {
namespace {

constexpr const char* kSyncUsage = "usage: vellum sync HANDLE [USER@]HOST [--pinned FILE] [--dry-run]";

std::string managedBlock(const std::string& label, const std::vector<std::string>& lines) {
  std::string block = "# >>> " + label + " >>>\n";
  for (const std::string& line : lines) block += line + "\n";
  block += "# <<< " + label + " <<<\n";
  return block;
}

// Runs under the remote account's shell. It rebuilds the file in a temporary
// file beside it and moves that over the original only at the end, so a
// failing step leaves the old file in place, and the temporary file goes on
// any exit. A start marker that is never closed (a missing end marker, or one
// ending in CR) would drop every later line, the user's own keys too, so awk
// refuses such a file. The heredoc delimiter is quoted: the block is appended
// literally, never expanded.
std::string remoteScript(const std::string& label, const std::string& block, std::size_t keyCount,
                         const std::string& handle) {
  std::string s;
  s += "set -e\n";
  s += "umask 077\n";
  s += "mkdir -p \"$HOME/.ssh\"\n";
  s += "f=\"$HOME/.ssh/authorized_keys\"\n";
  s += "touch \"$f\"\n";
  s += "tmp=\"$f.vellum.$$\"\n";
  s += "trap 'rm -f \"$tmp\"' EXIT\n";
  s += "awk -v start=\"# >>> " + label + " >>>\" -v end=\"# <<< " + label + " <<<\" '\n";
  s += "  $0 == start {skip=1; next}\n";
  s += "  $0 == end   {skip=0; next}\n";
  s += "  !skip {print}\n";
  s += R"(  END {if (skip) {print "vellum: " FILENAME " has \"" start "\" without its end marker \"" end "\"; )"
       R"(nothing was changed" > "/dev/stderr"; exit 1}})"
       "\n";
  s += "' \"$f\" > \"$tmp\"\n";
  s += "cat >> \"$tmp\" <<'VELLUM_BLOCK_EOF'\n";
  s += block + "VELLUM_BLOCK_EOF\n";
  s += "mv \"$tmp\" \"$f\"\n";
  s += "chmod 600 \"$f\"\n";
  s += fmt::format("echo \"vellum: installed {} key(s) for {}\"\n", keyCount, handle);
  return s;
}

}  // namespace

util::Status cmdSync(const Args& args) {
  FlagSet flags("sync");
  const std::string* pinned = flags.String("pinned", "", "pinned identity keys file (recommended)");
  const bool* dryRun = flags.Bool("dry-run", false, "print the authorized_keys block without connecting");
  const std::string* server = flags.String("server", "", kServerFlagHelp);
  const std::string* port = flags.String("port", "", "ssh to this `port` of the host (ssh -p)");
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY_ASSIGN(auto positional, parseFlags(flags, args, {"dry-run", "verbose", "v"}));
  // ssh takes no port in the destination ("host:2222" is a host name).
  std::optional<std::string> sshPort;
  if (!port->empty()) {
    VELLUM_TRY_ASSIGN(auto checked, parsePort(*port));
    sshPort = std::move(checked);
  }
  logRequestsIf(verbose.on());
  if (positional.size() != 2) return util::fail(kSyncUsage);
  const std::string handle = handleArg(positional[0]);
  const std::string& host = positional[1];
  // The handle is written into a shell script that runs on the server.
  if (!keyset::ValidHandle(handle)) return util::fail("invalid handle " + util::quote(handle));
  // ssh would read such an argument as an option, not as the destination.
  if (host.starts_with("-")) return util::fail("invalid host " + util::quote(host) + ": must not begin with \"-\"");

  VELLUM_TRY_ASSIGN(auto client, readingClient(*server));

  VELLUM_TRY_ASSIGN(auto outcome, verifyHandle(client, handle, *pinned));
  // Failed lines are reported and do not stop the sync; a refusal does.
  for (const verify::Finding& f : outcome.findings) {
    if (!f.ok) writeErr("✗ " + util::sanitizeForTerminal(f.text) + "\n");
  }
  printWarnings(outcome);
  if (outcome.verdict == verify::Verdict::refused) return util::fail(explainMissing(*outcome.error, handle));
  const keyset::Keyset* ks = &*outcome.keyset;
  if (pinned->empty()) {
    writeErr(
        "note: verifying TOFU (no --pinned file) — the signature was checked, but the identity key is trusted on "
        "first use\n");
  }

  const util::Time now = util::now();
  const std::vector<std::string> lines = akc::RenderKeys(*ks, "", "", now);
  if (lines.empty()) {
    return util::fail(fmt::format(
        "@{} has no active keys — refusing to sync an empty block (use revoke + sync deliberately)", handle));
  }
  // The label is the one part of a line its owner writes freely: name the
  // key, so that its owner can be told which one to replace.
  for (const keyset::Key& k : ks->ActiveKeys(now)) {
    if (keyset::HasControlCharacter(k.Label)) {
      return util::fail(fmt::format("@{} has a key line with a control character — refusing to sync (label {}, {})",
                                    handle, util::quote(k.Label), util::sanitizeForTerminal(k.Fingerprint)));
    }
  }
  for (const std::string& line : lines) {
    if (keyset::HasControlCharacter(line)) {
      return util::fail(fmt::format("@{} has a key line with a control character — refusing to sync", handle));
    }
  }

  const std::string label = "vellum:" + handle;
  const std::string block = managedBlock(label, lines);
  if (*dryRun) {
    writeOut(block);
    return {};
  }

  platform::ProcessSpec ssh;
  ssh.program = "ssh";
  ssh.args = {host, "sh -s"};
  if (sshPort) ssh.args.insert(ssh.args.begin(), {"-p", *sshPort});
  ssh.input = platform::ProcessSpec::Input::bytes;
  ssh.inputBytes = remoteScript(label, block, lines.size(), handle);
  // ssh shares our standard streams; what we printed must come first.
  (void)flushOut();
  std::fflush(stderr);
  if (auto ran = platform::runProcess(ssh); !ran) {
    return util::failWrap(fmt::format("ssh to {} failed", host), ran.error());
  }
  writeOut(fmt::format("✓ synced @{} → {} ({} keys, managed block)\n", handle, host, lines.size()));
  return {};
}

}  // namespace cli
