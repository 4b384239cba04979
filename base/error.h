// Error values of the whole system.
//
// An Error carries a kind to branch on, a Russian message for the user, an optional
// errno, an optional stable code and a chain of causes. Its long form is the message followed by each cause
// after ": ". Formatting: "{}" gives the message only, "{:#}" the long form.
//
// Result<T> is std::expected<T, Error>; TRY/CO_TRY return early on an error.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvel {

enum class ErrorKind {
  kOther,
  kIo,          // a file or socket operation failed
  kNotFound,    // the named thing does not exist
  kInvalid,     // input that does not have the expected form
  kParse,       // text that does not parse
  kCrypto,      // a key, seal or signature check failed
  kDenied,      // refused by a rule (lock, stealth, PIN, access)
  kLocked,      // the vault or browser is locked
  kTimeout,     // a bounded wait ran out
  kCancelled,   // the operation was cancelled
  kClosed,      // the peer, channel or resource is gone
  kLimit,       // a size, count or rate limit was hit
  kUnsupported, // not built on this system
  kDatabase,    // the database library failed
  kRefused,     // the other side answered, and its answer was a refusal
  kBusy,        // the other side answered that it cannot take it yet: try again later
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An error whose message is built from a template; "{:#}" on an Error argument
  // inserts its long form.
  template <typename... Args>
  static Error make(ErrorKind kind, fmt::format_string<Args...> tmpl, Args&&... args) {
    return Error(kind, fmt::format(tmpl, std::forward<Args>(args)...));
  }

  // An I/O error with the operating system's text for `err` as its cause.
  static Error from_errno(int err, std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int sys_errno() const { return errno_; }  // 0 when none
  const Error* cause() const { return cause_.get(); }

  // This error with `cause` at the end of its chain.
  Error with_cause(Error cause) &&;
  Error with_cause(Error cause) const&;

  // A new error with `message` whose cause is this error; keeps the kind and errno.
  Error wrap(std::string message) const&;
  Error wrap(std::string message) &&;

  // message + ": " + each cause's message.
  std::string long_text() const;

  bool is(ErrorKind k) const { return kind_ == k; }

  // A stable code that callers act on: the one a peer's answer carried beside its text
  // (core/link/peer_answer.h), or one a module gives a failure of its own; empty when none.
  // Code branches on this or the kind, never on the message. wrap() keeps it.
  const std::string& code() const { return code_; }
  bool has_code(std::string_view c) const { return !code_.empty() && code_ == c; }
  Error with_code(std::string code) &&;

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
  std::string code_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> tmpl, Args&&... args) {
  return std::unexpected<Error>(Error::make(kind, tmpl, std::forward<Args>(args)...));
}

// The operating system's text for an errno value, as strerror gives it.
std::string errno_text(int err);

}  // namespace korvel

// "{}" is the message, "{:#}" the long form with the causes.
template <>
struct fmt::formatter<korvel::Error> {
  bool alt = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alt = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for Error");
    return it;
  }
  template <typename Ctx>
  auto format(const korvel::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alt ? e.long_text() : e.message());
  }
};

// Returns the error of a Result-typed expression from the enclosing function, or
// yields its value. Works with Result<T> and Status.
#define KORVEL_TRY_CONCAT_(a, b) a##b
#define KORVEL_TRY_NAME_(a, b) KORVEL_TRY_CONCAT_(a, b)
#define TRY(expr)                                                               \
  ({                                                                            \
    auto&& KORVEL_TRY_NAME_(try_r_, __LINE__) = (expr);                         \
    if (!KORVEL_TRY_NAME_(try_r_, __LINE__))                                    \
      return std::unexpected(std::move(KORVEL_TRY_NAME_(try_r_, __LINE__)).error()); \
    std::move(KORVEL_TRY_NAME_(try_r_, __LINE__)).value();                      \
  })
// The same inside a coroutine.
#define CO_TRY(expr)                                                            \
  ({                                                                            \
    auto&& KORVEL_TRY_NAME_(try_r_, __LINE__) = (expr);                         \
    if (!KORVEL_TRY_NAME_(try_r_, __LINE__))                                    \
      co_return std::unexpected(std::move(KORVEL_TRY_NAME_(try_r_, __LINE__)).error()); \
    std::move(KORVEL_TRY_NAME_(try_r_, __LINE__)).value();                      \
  })
