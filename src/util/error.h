#pragma once
// Error values. Every fallible operation returns util::Result<T> (or
// util::Status), holding a value or exactly one Error. An Error carries one
// text; wrapping adds context in front ("context: cause") and keeps the cause
// reachable, so a caller can still find a typed detail (such as the service's
// APIError) through any number of wraps.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace util {

// A typed record attached to an error so that callers can recognise it.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error final {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
      : text_(std::move(text)), detail_(std::move(detail)) {}

  // "context: cause", with the cause kept findable.
  static Error wrap(std::string_view context, Error cause);
  // The same text, with `detail` added and the cause's details still
  // findable.
  static Error annotate(Error cause, std::shared_ptr<const ErrorDetail> detail);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The first detail of type T met on this error and then each cause in turn.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const auto* d = dynamic_cast<const T*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// What the user could do next: the dispatcher prints it as "hint: …" on the
// line after the error.
struct Hint final : ErrorDetail {
  explicit Hint(std::string t) : text(std::move(t)) {}
  std::string text;
};
inline Error withHint(Error e, std::string hint) {
  return Error::annotate(std::move(e), std::make_shared<const Hint>(std::move(hint)));
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// Shorthands for returning failures: `return util::fail("...");`.
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return tl::unexpected<Error>(Error::wrap(context, std::move(cause)));
}

}  // namespace util

// Passing a failure up unchanged, where a function has nothing to add to it:
//   VELLUM_TRY(writeAll(fd, data));               // a Status, or a Result whose value is not needed
//   VELLUM_TRY_ASSIGN(auto key, parseKey(text));  // the value bound, or the error returned
//   VELLUM_TRY_ASSIGN(config.Server, readURL(v)); // into an existing variable
// The enclosing function returns a util::Result<T> or util::Status. Where the
// failure gains context ("reading X: …"), write util::failWrap instead.
#define VELLUM_TRY(expr)                                                                                        \
  do {                                                                                                          \
    if (auto&& vellum_try_ = (expr); !vellum_try_) return ::tl::unexpected<::util::Error>(vellum_try_.error()); \
  } while (0)
#define VELLUM_TRY_ASSIGN(target, expr) VELLUM_TRY_ASSIGN_(VELLUM_TRY_JOIN_(vellum_try_, __LINE__), target, expr)
// `tmp` is a name and `target` a declaration or an lvalue: neither can be
// parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VELLUM_TRY_ASSIGN_(tmp, target, expr)                               \
  auto tmp = (expr);                                                        \
  if (!tmp) return ::tl::unexpected<::util::Error>(std::move(tmp).error()); \
  target = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
#define VELLUM_TRY_JOIN_(a, b) VELLUM_TRY_JOIN2_(a, b)
#define VELLUM_TRY_JOIN2_(a, b) a##b

// Programming errors (broken invariants) abort; they are never user errors.
#define VELLUM_CHECK(cond)                                       \
  do {                                                           \
    if (!(cond)) ::util::checkFailed(#cond, __FILE__, __LINE__); \
  } while (0)

namespace util {
[[noreturn]] void checkFailed(const char* expr, const char* file, int line);
}
