/*
 * Checks how util::Error, Status and Result carry a failure: wrapping puts context before the
 * cause's text, find looks for a typed detail along the chain, and the VELLUM_TRY macros hand a
 * failure to the caller intact. Two detail types act as markers, and small helper functions fail
 * at chosen points while a counter shows how far control got. A death test covers the abort on a
 * false check.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace {

struct Missing final : util::ErrorDetail {
  int status = 404;
};
struct Other final : util::ErrorDetail {};

TEST(Error, WrapReadsContextColonCause) {
  const util::Error base("server: not found (HTTP 404)");
  const util::Error once = util::Error::wrap("fetching keyset", base);
  const util::Error twice = util::Error::wrap("verify", once);
  EXPECT_EQ(once.text(), "fetching keyset: server: not found (HTTP 404)");
  EXPECT_EQ(twice.text(), "verify: fetching keyset: server: not found (HTTP 404)");
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->text(), once.text());
}

TEST(Error, FindSeesDetailsThroughWraps) {
  const util::Error base("server: gone (HTTP 404)", std::make_shared<Missing>());
  // Only the innermost error was given the detail, so a search limited to what the outer wrap was
  // given would find nothing.
  const util::Error wrapped = util::Error::wrap("b", util::Error::wrap("a", base));
  ASSERT_NE(wrapped.find<Missing>(), nullptr);
  EXPECT_EQ(wrapped.find<Missing>()->status, 404);
  EXPECT_EQ(wrapped.find<Other>(), nullptr);
  EXPECT_EQ(util::Error("plain").find<Missing>(), nullptr);

  // The outermost matching detail wins.
  const util::Error outer("outer", std::make_shared<Other>());
  EXPECT_NE(util::Error::wrap("x", outer).find<Other>(), nullptr);
}

TEST(Error, FailHelpersCarryTheError) {
  const util::Status st = util::failWrap("saving", util::Error("disk full", std::make_shared<Other>()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "saving: disk full");
  EXPECT_NE(st.error().find<Other>(), nullptr);

  const util::Result<int> r = util::fail("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad");
}

// The steps a caller of VELLUM_TRY and VELLUM_TRY_ASSIGN goes through: each
// failure comes back whole (text and detail) and stops the function there.
util::Result<int> number(bool ok) {
  if (!ok) return util::fail(util::Error("no number", std::make_shared<Other>()));
  return 7;
}
util::Status check(bool ok) {
  if (!ok) return util::fail("check failed");
  return {};
}
util::Result<std::string> steps(bool checkOk, bool numberOk, int* reached) {
  *reached = 0;
  VELLUM_TRY(check(checkOk));
  *reached = 1;
  VELLUM_TRY_ASSIGN(const int n, number(numberOk));
  *reached = 2;
  std::string text;
  // This use assigns to an existing variable, while the one for n declares its own; the macro has
  // to accept both.
  VELLUM_TRY_ASSIGN(text, util::Result<std::string>("n=" + std::to_string(n)));
  const util::Result<int> held = number(true);
  VELLUM_TRY(held);  // an lvalue is looked at, not moved from
  *reached = 3;
  // held is read after VELLUM_TRY, so its 7 must still be there: "n=7" and 7 give "n=7,7".
  return text + "," + std::to_string(*held);
}
util::Status statusSteps(bool numberOk) {
  // The failure crosses types here, from a Result<int> to the Status this function returns.
  VELLUM_TRY_ASSIGN(auto n, number(numberOk));
  return n == 7 ? util::Status{} : util::fail("wrong");
}

TEST(Error, TryPassesTheFirstFailureUpUnchanged) {
  struct Case {
    bool checkOk, numberOk;
    int reached;
    const char* result;
  };
  const Case cases[] = {
      {false, true, 0, "check failed"},
      {true, false, 1, "no number"},
      {true, true, 3, "n=7,7"},
  };
  for (const Case& c : cases) {
    // steps never writes -1, so a leftover -1 would mean that it did not run.
    int reached = -1;
    const auto r = steps(c.checkOk, c.numberOk, &reached);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(r ? *r : r.error().text(), c.result);
    if (!c.numberOk) {
      EXPECT_NE(r.error().find<Other>(), nullptr);
    }
  }
  EXPECT_TRUE(statusSteps(true));
  ASSERT_FALSE(statusSteps(false));
  EXPECT_EQ(statusSteps(false).error().text(), "no number");
}

TEST(ErrorDeathTest, CheckAbortsWithTheExpression) {
  // The pattern is a regular expression, hence the escaped plus signs.
  EXPECT_DEATH(VELLUM_CHECK(1 + 1 == 3), "internal error: check failed: 1 \\+ 1 == 3");
}

}  // namespace
