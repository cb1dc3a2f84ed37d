// ls and the key table that verify prints as well.

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/json_output.h"
#include "cli/key_table.h"
#include "cli/output.h"
#include "cli/scripting.h"
#include "pgpkey/pgpkey.h"
#include "util/parallel.h"
#include "util/text.h"
#include "util/time.h"

namespace cli {
namespace {

// Printable ASCII, which sanitizeForTerminal leaves as it is and which has a
// character a byte: nearly every text of a table, and a table can have
// thousands of lines.
bool printableASCII(std::string_view s) {
  // An empty string passes too. Bytes from 0x80 up fail whether char is signed or not: as negative
  // numbers they miss the lower bound, as large ones the upper.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Appends `s` left-aligned to `width` characters (not bytes); longer text
// is kept whole. Keyset texts come from the service and must not reach the
// terminal raw, so all but printable ASCII is sanitised first.
void appendShown(std::string& out, std::string_view s, std::size_t width = 0) {
  std::size_t n = s.size();
  if (printableASCII(s)) {
    out += s;
  } else {
    const std::string safe = util::sanitizeForTerminal(s);
    n = util::runeCount(safe);
    out += safe;
  }
  if (n < width) out.append(width - n, ' ');
}

// The first of util::fields(s), without splitting the rest of the line;
// beyond ASCII, where more characters are white space, it is util::fields.
std::string_view firstField(std::string_view s) {
  // npos means that no field has begun yet, so leading white space is skipped and a blank line
  // gives an empty view.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const auto all = util::fields(s);
      return all.empty() ? std::string_view() : all.front();
    }
    // The range from '\t' to '\r' takes in tab, newline, vertical tab, form feed and carriage
    // return. For "  ssh-rsa AAAA" start becomes 2, and the space at 9 ends the field with a
    // length of 7.
    const bool space = b == ' ' || (b >= '\t' && b <= '\r');
    if (space && start != std::string_view::npos) return s.substr(start, i - start);
    if (!space && start == std::string_view::npos) start = i;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

// The table is written into one buffer: a keyset can have thousands of
// lines, and a string per cell costs more than the rest of the command.
void appendTableLine(std::string& out, const KeyRow& row) {
  appendShown(out, row.label, 16);
  out += ' ';
  appendShown(out, row.type, 12);
  out += ' ';
  appendShown(out, row.status, 10);
  out += ' ';
  appendShown(out, row.fingerprint);
  out += '\n';
}

}  // namespace

// Goes by the first field of the key line alone and never looks at the key data. A type not listed
// here comes back unchanged, so the caller has to clean it before it reaches a terminal, as
// tableLine does.
std::string keyTypeShort(const std::string& publicKey) {
  const std::string_view type = firstField(publicKey);
  if (type.empty()) return "?";
  if (type == "ssh-rsa") return "RSA";
  if (type == "ssh-ed25519") return "ED25519";
  if (type == "sk-ssh-ed25519@openssh.com") return "ED25519-SK";
  if (type == "sk-ecdsa-sha2-nistp256@openssh.com") return "ECDSA-SK";
  if (type.size() >= 6 && type.starts_with("ecdsa-")) return "ECDSA";
  return std::string(type);
}

// Copies the key texts before the work starts, so the task holds no reference to ks and the caller
// may change or drop the keyset meanwhile.
std::future<PGPKeysRead> readPGPKeysLater(const keyset::Keyset& ks) {
  std::vector<std::string> blocks;
  blocks.reserve(ks.PGPKeys.size());
  for (const keyset::PGPKey& key : ks.PGPKeys) blocks.push_back(key.PublicKey);
  return util::inBackground([blocks = std::move(blocks)] {
    // The views are made inside the task, over the strings that the lambda owns.
    return pgpkey::ParseEach(std::vector<std::string_view>(blocks.begin(), blocks.end()));
  });
}

namespace {

// The views point into ks, which is enough here because parsing ends before the call returns.
// Results are matched to ks.PGPKeys by position later, so the order of the blocks matters.
PGPKeysRead readPGPKeys(const keyset::Keyset& ks) {
  std::vector<std::string_view> blocks;
  for (const keyset::PGPKey& key : ks.PGPKeys) blocks.emplace_back(key.PublicKey);
  return pgpkey::ParseEach(blocks);
}

void appendSSHRows(std::vector<KeyRow>& rows, const keyset::Keyset& ks, const util::Time& now) {
  for (const keyset::Key& key : ks.Keys) {
    KeyRow& row = rows.emplace_back();
    row.kind = KeyKind::ssh;
    row.label = key.Label;
    row.type = keyTypeShort(key.PublicKey);
    row.status = "active";
    if (key.ExpiresAt) {
      if (now.after(*key.ExpiresAt)) {
        row.status = "expired " + util::formatDate(*key.ExpiresAt);
        row.state = KeyState::expired;
      } else {
        row.status = "active (until " + util::formatDate(*key.ExpiresAt) + ")";
      }
    }
    row.fingerprint = key.Fingerprint;
  }
}

void appendPGPRows(std::vector<KeyRow>& rows, const keyset::Keyset& ks, const PGPKeysRead& infos,
                   const util::Time& now) {
  for (std::size_t i = 0; i < ks.PGPKeys.size(); ++i) {
    const keyset::PGPKey& key = ks.PGPKeys[i];
    KeyRow& row = rows.emplace_back();
    row.kind = KeyKind::openpgp;
    row.label = key.Label;
    row.type = "GPG";
    row.status = "active";
    if (const auto& info = infos[i]) {
      row.type += " " + info->Algorithm;
      if (info->Revoked) {
        row.status = "revoked in OpenPGP";
        row.state = KeyState::revoked;
      } else if (info->Expired(now)) {
        row.status = "expired " + util::formatDate(*info->Expires);
        row.state = KeyState::expired;
      }
    }
    // The keyset's own expiry overrides whatever the key material says.
    if (key.ExpiresAt && now.after(*key.ExpiresAt)) {
      row.status = "expired " + util::formatDate(*key.ExpiresAt);
      row.state = KeyState::expired;
    }
    row.fingerprint = key.Fingerprint;
  }
}

}  // namespace

// The OpenPGP keys are read on this thread, once the SSH rows are written:
// for ls, whose keysets are mostly small, a thread costs more than it saves.
void printKeysetTable(const keyset::Keyset& ks) {
  printKeysetTable(ks, std::async(std::launch::deferred, [&ks] { return readPGPKeys(ks); }));
}

std::vector<KeyRow> keyRows(const keyset::Keyset& ks, const PGPKeysRead& infos, const util::Time& now) {
  std::vector<KeyRow> rows;
  rows.reserve(ks.Keys.size() + ks.PGPKeys.size());
  appendSSHRows(rows, ks, now);
  appendPGPRows(rows, ks, infos, now);
  return rows;
}

void printKeysetTable(const keyset::Keyset& ks, std::future<PGPKeysRead> pgpKeys) {
  // Written at once: a keyset can have thousands of lines. The SSH keys'
  // rows are written while the OpenPGP keys may still be being read.
  const util::Time now = util::now();
  constexpr std::size_t kTypicalLine = 100;
  std::string out;
  out.reserve((ks.Keys.size() + ks.PGPKeys.size() + ks.Revoked.size()) * kTypicalLine);
  std::vector<KeyRow> rows;
  rows.reserve(ks.Keys.size());
  appendSSHRows(rows, ks, now);
  for (const KeyRow& row : rows) appendTableLine(out, row);
  rows.clear();
  appendPGPRows(rows, ks, pgpKeys.get(), now);
  for (const KeyRow& row : rows) appendTableLine(out, row);

  for (const keyset::Revocation& rev : ks.Revoked) {
    appendShown(out, rev.Label, 16);
    out += ' ';
    out.append(12, ' ');
    out += " revoked ";
    out += util::formatDate(rev.RevokedAt);
    if (!rev.Reason.empty()) {
      out += " (";
      appendShown(out, rev.Reason);
      out += ')';
    }
    out += '\n';
  }
  writeOut(out);
}

util::Status cmdLs(const Args& args) {
  FlagSet flags("ls");
  const std::string* server = flags.String("server", "", kServerFlagHelp);
  const bool* json = flags.Bool("json", false, "print one JSON document instead of the table (see the manual)");
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY_ASSIGN(auto positional, parseFlags(flags, args, {"json", "verbose", "v"}));
  logRequestsIf(verbose.on());

  VELLUM_TRY_ASSIGN(auto client, readingClient(*server));

  std::string handle;
  if (!positional.empty()) {
    handle = handleArg(positional[0]);
  } else {
    VELLUM_TRY_ASSIGN(auto cfg, loadConfig());
    handle = cfg.Handle;
  }
  if (handle.empty()) return util::fail("usage: vellum ls [HANDLE]");

  VELLUM_TRY_ASSIGN(auto ks, currentKeyset(client, handle));
  const keyset::Keyset* found = ks ? &*ks : nullptr;
  if (*json) {
    writeOut(lsDocument(client.Base(), handle, found, found != nullptr ? readPGPKeys(*found) : PGPKeysRead{}));
  } else if (found == nullptr) {
    writeOut(fmt::format("@{} has not published a keyset\n", handle));
  } else {
    printKeysetTable(*found);
  }
  // No account can have a handle outside the rule: say what it is.
  if (found == nullptr && !keyset::ValidHandle(handle)) {
    (void)flushOut();
    writeErr("hint: a handle is 2 to 32 of a-z, 0-9 and \"-\", neither first nor last a \"-\"\n");
  }
  return {};
}

}  // namespace cli
