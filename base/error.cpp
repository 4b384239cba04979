/*
 * Builds and links error values: causes hang off shared pointers to immutable errors, so copying
 * an Error shares its chain. New causes go in at the tail, wrap() adds a new head, and long_text()
 * walks from head to tail.
 */
#include "base/error.h"

#include <cstring>

namespace korvel {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("errno ") + std::to_string(err);
}

Error Error::from_errno(int err, std::string message) {
  Error e(ErrorKind::kIo, std::move(message));
  // A missing file gets its own kind, so callers can branch on it without looking at errno.
  if (err == ENOENT) e.kind_ = ErrorKind::kNotFound;
  e.errno_ = err;
  e.cause_ = std::make_shared<const Error>(Error(ErrorKind::kIo, errno_text(err)));
  return e;
}

Error Error::with_cause(Error cause) && {
  if (!cause_) {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }
  // Causes are shared and immutable: rebuild the chain with the new tail.
  Error tail = cause_->with_cause(std::move(cause));
  cause_ = std::make_shared<const Error>(std::move(tail));
  return std::move(*this);
}

Error Error::with_cause(Error cause) const& {
  Error copy = *this;
  return std::move(copy).with_cause(std::move(cause));
}

Error Error::with_code(std::string code) && {
  code_ = std::move(code);
  return std::move(*this);
}

// Kind, errno and code are copied to the new head, so callers can test them without walking the
// causes.
Error Error::wrap(std::string message) const& {
  Error outer(kind_, std::move(message));
  outer.errno_ = errno_;
  outer.code_ = code_;
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::wrap(std::string message) && {
  Error outer(kind_, std::move(message));
  outer.errno_ = errno_;
  outer.code_ = code_;
  // Moves this error away, so it has to come after errno_ and code_ have been copied.
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::string Error::long_text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace korvel
