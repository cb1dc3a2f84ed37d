/*
 * Builds errors that own their cause through a shared pointer, so copies share one chain, and ends
 * the process on a failed check.
 */
#include "util/error.h"

#include <cstdio>
#include <cstdlib>

namespace util {

Error Error::wrap(std::string_view context, Error cause) {
  // The cause's text must be copied before the cause is moved from.
  Error e(std::string(context) + ": " + cause.text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::annotate(Error cause, std::shared_ptr<const ErrorDetail> detail) {
  Error e(cause.text(), std::move(detail));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

void checkFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "vellum: internal error: check failed: %s (%s:%d)\n", expr, file, line);
  std::abort();
}

}  // namespace util
