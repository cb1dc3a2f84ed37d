#pragma once
// Cache entries for the cache tests of both platforms: entries of one handle
// told apart by their sequence and a mark in the signature text.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "authkeys/cache.h"
#include "keyset/keyset.h"
#include "keyset/test_support.h"

namespace authkeys_test {

inline const std::string kCacheServer = "https://keys.example.org";

inline authkeys::CachedKeyset cacheEntry(std::uint64_t sequence, const std::string& mark = "U1NIU0lH") {
  keyset::Keyset ks = keyset_test::validKeyset();
  ks.Sequence = sequence;
  auto payload = keyset::Marshal(ks);
  EXPECT_TRUE(payload.has_value());
  // Save reads only the payload; the signature is verified where the entry is used.
  return authkeys::CachedKeyset{kCacheServer,
                                "alice",
                                keyset::Signed{payload.value_or(""), "-----BEGIN SSH SIGNATURE-----\n" + mark +
                                                                         "\n-----END SSH SIGNATURE-----\n"},
                                {}};
}

}  // namespace authkeys_test
