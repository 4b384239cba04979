// Failures let go on purpose. A caller that goes on whatever a call gave names at the call
// why that is safe, and a failure still leaves one line in the log the caller has: its
// whole cause chain, then the reason. A success logs nothing.
//
// `log` is whatever the caller logs through: a callable taking the line (diag_log), or an
// object with a log(std::string_view) member (the node's environment).
//
// Thread safety: as the log given.
#pragma once

#include <cerrno>
#include <concepts>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel {
namespace dropped_internal {

template <class Log>
void write(Log& log, std::string_view line) {
  if constexpr (std::invocable<Log&, std::string_view>) {
    log(line);
  } else {
    log.log(line);
  }
}

}  // namespace dropped_internal

// Logs "<long text> — <reason>" when `r` failed.
template <class Log, class T>
void drop_failure(Log&& log, const std::expected<T, Error>& r, std::string_view reason) {
  if (!r) dropped_internal::write(log, fmt::format("{:#} — {}", r.error(), reason));
}

// The same for a C call that returns -1 and sets errno: "<call>: <errno text> — <reason>".
// errno is read first, so it is the call's own.
template <class Log>
void drop_errno_failure(Log&& log, int rc, std::string_view call, std::string_view reason) {
  const int err = errno;
  if (rc == -1) dropped_internal::write(log, fmt::format("{}: {} — {}", call, errno_text(err), reason));
}

}  // namespace korvel
