// Moving bytes from one descriptor to another inside the kernel: splice(2) through a pipe
// of one's own, so that a relay between two sockets never copies the bytes into memory
// of its own. Both descriptors are expected to be non-blocking; the pipe is too.
//
// Thread safety: one object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "platform/os/fd.h"

namespace korvel {

class SplicePipe {
 public:
  // A pipe asked to hold `capacity` bytes (the kernel may give less); nothing when no
  // pipe can be made.
  static std::optional<SplicePipe> open(std::size_t capacity);

  // Moves what `fd` has ready into the pipe's free room: the bytes moved (> 0), 0 at the
  // end of `fd`'s data, or -1 with errno (EAGAIN: nothing ready yet; EINVAL: `fd` cannot
  // be spliced). REQUIRES: held() < capacity().
  ssize_t fill(int fd);
  // Moves bytes the pipe holds into `fd`: the bytes moved, or -1 with errno (EAGAIN:
  // `fd` takes nothing now). REQUIRES: held() > 0.
  ssize_t drain(int fd);

  std::size_t held() const { return held_; }
  std::size_t capacity() const { return capacity_; }

 private:
  SplicePipe(OwnedFd read, OwnedFd write, std::size_t capacity)
      : read_(std::move(read)), write_(std::move(write)), capacity_(capacity) {}

  OwnedFd read_, write_;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
};

}  // namespace korvel
