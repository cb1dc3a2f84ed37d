// The hint line after an error: which failures get one, for which command,
// and its words. Errors are built as the API client builds them, wrapped as
// commands wrap them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "apiclient/apiclient.h"
#include "cli/dispatch.h"
#include "util/error.h"

namespace {

// Takes the text from the detail's own Error(), so text and status can't disagree: 404 with "no
// keyset for Alice" reads "server: no keyset for Alice (HTTP 404)". The detail travels inside the
// error, where typed lookups such as IsNotFound find it.
util::Error apiError(int status, const std::string& message) {
  auto detail = std::make_shared<apiclient::APIError>();
  detail->Status = status;
  detail->Message = message;
  return util::Error(detail->Error(), detail);
}

// For detail types with a Server member. The text is passed in separately and need not name the
// server, so a hint that shows the address must have taken it from the detail.
template <class Detail>
util::Error withServer(const std::string& text, const std::string& server) {
  auto detail = std::make_shared<Detail>();
  detail->Server = server;
  return util::Error(text, detail);
}

TEST(Hint, OnlyWhereTheUserCanActOnIt) {
  const std::string server = "https://keys.example.org";
  const std::string reach = "the server is https://keys.example.org — check its address, and whether it speaks "
                            "https:// or plain http:// on that port";
  struct Case {
    std::string name;
    std::string command;
    util::Error error;
    // nullopt means that no hint is expected at all, which differs from an empty one.
    std::optional<std::string> hint;
  };
  // The outcome depends on command and error together: 401 has a hint for verify and publish but
  // none for login, and 409 has one for refresh but none for verify. Wrapped rows show that the
  // detail is still found under added context.
  const Case cases[] = {
      {"401 on a read", "verify", apiError(401, "token expired"),
       "the service did not accept the sign-in — run: vellum login"},
      {"401 wrapped by a write", "publish", util::Error::wrap("uploading", apiError(401, "token expired")),
       "the service did not accept the sign-in — run: vellum login"},
      {"401 while logging in", "login", apiError(401, "denied"), std::nullopt},
      {"409 on a write", "refresh", apiError(409, "sequence conflict"),
       "the keyset changed on the service while the command ran — run it again"},
      {"409 on a read", "verify", apiError(409, "odd"), std::nullopt},
      {"404", "verify", apiError(404, "no keyset for alice"), std::nullopt},
      {"500", "publish", apiError(500, "boom"), std::nullopt},
      {"no answer", "verify",
       util::Error::wrap("starting device flow",
                         withServer<apiclient::Unreachable>("GET \"x\": Connection refused", server)),
       reach},
      {"not JSON", "ls", withServer<apiclient::NotJSON>("json: TAPE_ERROR", server),
       "https://keys.example.org did not answer in JSON — it may not be a directory service"},
      {"the error's own hint first", "verify",
       util::withHint(apiError(404, "no keyset for Alice"), "a handle is lower case"), "a handle is lower case"},
      {"nothing to add", "verify", util::Error("verification finished with failures"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::hintFor(c.command, c.error), c.hint);
  }
}

// Adding a hint must leave the message and the HTTP status lookup as they were, since callers
// branch on them.
TEST(Hint, KeepsTheTextAndWhatCallersFindThroughIt) {
  const util::Error hinted = util::withHint(apiError(404, "no keyset for Alice"), "a handle is lower case");
  EXPECT_EQ(hinted.text(), "server: no keyset for Alice (HTTP 404)");
  EXPECT_TRUE(apiclient::IsNotFound(hinted));
  // Fatal on null, because the next line dereferences the result.
  ASSERT_NE(hinted.find<util::Hint>(), nullptr);
  EXPECT_EQ(hinted.find<util::Hint>()->text, "a handle is lower case");
}

}  // namespace
