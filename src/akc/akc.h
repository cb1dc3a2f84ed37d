#pragma once
// The consuming side's local formats: the pinned identity keys file and
// authorized_keys rendering of a verified keyset.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "keyset/keyset.h"
#include "sshkey/sshkey.h"
#include "util/error.h"
#include "util/time.h"

namespace akc {

// handle → keys pinned for it, in file order (never an empty list).
using PinMap = std::map<std::string, std::vector<sshkey::PublicKey>>;

// The pinned keys file at `path`, read and parsed by ParsePinned. A UTF-8
// byte-order mark may start the file; UTF-16 fails ("akc: reading pinned
// keys: PATH is UTF-16; save it as UTF-8").
util::Result<PinMap> LoadPinned(const std::string& path);
// The file's text: one "<handle> <authorized_keys line>" per line, trimmed and
// split at the first space; blank lines and "#" lines are skipped. A line without a space or
// with a key that does not parse fails with its line number.
util::Result<PinMap> ParsePinned(std::string_view text);
// The same layout keyed by another first field: errors read "WHAT line N:
// expected '<FIELD> <key>'" and "WHAT line N: <the key's error>".
util::Result<PinMap> ParseKeyLines(std::string_view text, std::string_view what, std::string_view field);

// The active keys as sorted authorized_keys lines (no line feeds), with the
// options from="…", the extra options and expiry-time="YYYYMMDDHHMMSS".
std::vector<std::string> RenderKeys(const keyset::Keyset& ks, std::string_view extraOptions,
                                    std::string_view sourcePattern, const util::Time& now);

}  // namespace akc
