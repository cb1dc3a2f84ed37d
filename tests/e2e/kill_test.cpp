// The program killed (SIGKILL) at random moments while it writes its files:
// the configuration and the watch state are replaced whole or not at all, so
// they always parse afterwards and are never lost.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// The member names of a JSON object file; fails the test when it is not one.
std::vector<std::string> objectMembers(const std::string& path) {
  const std::string text = readFile(path);
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(text).get(obj) != simdjson::SUCCESS) {
    ADD_FAILURE() << path << " is not a JSON object: " << text;
    return {};
  }
  std::vector<std::string> names;
  for (auto field : obj) names.emplace_back(field.key);
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(KilledAtRandom, ConfigurationAndWatchStateSurvive) {
  DevServer srv{std::vector<std::string>{"--auto-approve", "--handle", "alice"}};
  Sandbox sb;
  const std::string key = sb.signInWithKeyFile(srv);
  ASSERT_EQ(sb.vellum({"watch", "alice", "--once"}).status, 0);
  const std::string watchState = sb.configHome() + "/vellum/watch-alice.json";
  ASSERT_TRUE(std::filesystem::exists(watchState));

  const std::vector<std::vector<std::string>> commands = {
      {"login", "--server", srv.url()},
      {"init", "--identity-key", key},
      {"refresh"},
      {"watch", "alice", "--once"},
  };
  // How long each command takes when left alone: the kills fall inside that.
  std::vector<std::chrono::microseconds> took;
  for (const auto& args : commands) {
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = sb.vellum(args);
    ASSERT_TRUE(r.status == 0 || r.status == 3) << args[0] << ": " << r.err;
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }

  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 300; ++round) {
    const std::size_t which = static_cast<std::size_t>(round) % commands.size();
    std::vector<std::string> args = commands[which];
    SCOPED_TRACE(args[0] + " killed in round " + std::to_string(round));
    {
      Process p(vellumPath(), args, sb.options());
      std::uniform_int_distribution<long> after(0, took[which].count());
      std::this_thread::sleep_for(std::chrono::microseconds(after(rng)));
      p.signal(SIGKILL);
      p.wait(30s);
    }
    const auto config = objectMembers(sb.configFile());
    EXPECT_TRUE(has(config, "server") && has(config, "token") && has(config, "handle")) << readFile(sb.configFile());
    // Once registered, the identity stays recorded whatever was interrupted.
    EXPECT_TRUE(has(config, "identity_key_path") && has(config, "identity_pub")) << readFile(sb.configFile());
    EXPECT_FALSE(objectMembers(watchState).empty()) << readFile(watchState);
    if (HasFailure()) break;
  }

  // The files still work for the program itself.
  EXPECT_EQ(sb.vellum({"refresh"}).status, 0);
  const RunResult w = sb.vellum({"watch", "alice", "--once"});
  EXPECT_TRUE(w.status == 0 || w.status == 3) << w.err;
}

}  // namespace
