// Local files that are not what they claim to be: a FIFO nobody writes to, an
// endless device, a file far too large. Each command refuses them with an
// error naming the file, and none hangs or runs out of memory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

TEST(BoundedInput, FilesThatAreNoRegularFileOrTooLarge) {
  DevServer srv{std::vector<std::string>{"--auto-approve", "--handle", "alice"}};
  Sandbox sb;
  sb.signInWithKeyFile(srv);
  // A login key of its own: the identity key itself is never published.
  const std::string key = sb.home() + "/login";
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "login", "-f", key}).status, 0);

  const std::string fifo = sb.home() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoPub = sb.home() + "/fifo.pub";
  ASSERT_EQ(::mkfifo(fifoPub.c_str(), 0600), 0);
  const std::string hugePub = sb.home() + "/huge.pub";
  writeFile(hugePub, std::string((1u << 20) + 1, ' '));

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"pinned keys from a FIFO",
       {"verify", "alice", "--pinned", fifo},
       "error: akc: reading pinned keys: read " + fifo + ": not a regular file\n"},
      {"pinned keys from /dev/zero",
       {"verify", "alice", "--pinned", "/dev/zero"},
       "error: akc: reading pinned keys: read /dev/zero: not a regular file\n"},
      {"a .pub that is a FIFO", {"publish", fifoPub}, "error: read " + fifoPub + ": not a regular file\n"},
      {"a .pub over the cap", {"publish", hugePub}, "error: read " + hugePub + ": larger than 1048576 bytes\n"},
      {"a key file from /dev/zero",
       {"publish", key + ".pub", "--key-file", "/dev/zero"},
       "error: cannot sign with the new key (needed for proof-of-possession): read /dev/zero: not a regular file\n"},
      {"an attestation from a FIFO",
       {"publish", key + ".pub", "--key-file", key, "--attestation", fifo},
       "error: read " + fifo + ": not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.timeout = 60s;
    const RunResult r = sb.vellum(c.args, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    const auto at = r.err.find("error: ");
    EXPECT_EQ(at == std::string::npos ? r.err : r.err.substr(at), c.err);
  }

  // The configuration itself.
  const std::string config = sb.configFile();
  ASSERT_EQ(::unlink(config.c_str()), 0);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  RunOptions o;
  o.timeout = 60s;
  const RunResult r = sb.vellum({"refresh"}, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: read " + config + ": not a regular file\n");
}

}  // namespace
