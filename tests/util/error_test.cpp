/*
 * Checks that errors keep their message, cause and typed detail as they are wrapped and returned.
 * Each wrap puts its context in front of the text, while find looks down the chain for a detail of
 * the type asked for. The fail helpers turn such errors into a failed Status or Result.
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
  // The detail sits two wraps down, so find has to follow the causes.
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

TEST(ErrorDeathTest, CheckAbortsWithTheExpression) {
  // The pattern is a regular expression, hence the escaped plus signs. The check aborts in a child
  // process, so the test itself goes on.
  EXPECT_DEATH(VELLUM_CHECK(1 + 1 == 3), "internal error: check failed: 1 \\+ 1 == 3");
}

}  // namespace
