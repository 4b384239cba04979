/*
 * Closes the held descriptor on destruction and before move assignment takes another, sparing
 * self-assignment.
 */
#include "platform/os/fd.h"

#include <unistd.h>

namespace korvel {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvel
