#include "platform/os/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace korvel {

std::optional<SplicePipe> SplicePipe::open(std::size_t capacity) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  OwnedFd read(fds[0]), write(fds[1]);
  // A larger pipe than the default 64 KiB moves a bulk transfer in fewer calls; an
  // unprivileged process may be held to a smaller one, which only costs calls.
  (void)::fcntl(write.get(), F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
  const int size = ::fcntl(write.get(), F_GETPIPE_SZ);
  if (size <= 0) return std::nullopt;
  return SplicePipe(std::move(read), std::move(write), static_cast<std::size_t>(size));
}

ssize_t SplicePipe::fill(int fd) {
  const ssize_t n = ::splice(fd, nullptr, write_.get(), nullptr, capacity_ - held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) held_ += static_cast<std::size_t>(n);
  return n;
}

ssize_t SplicePipe::drain(int fd) {
  const ssize_t n = ::splice(read_.get(), nullptr, fd, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) held_ -= static_cast<std::size_t>(n);
  return n;
}

}  // namespace korvel
