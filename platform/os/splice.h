// Moving bytes from one descriptor to another inside the kernel: splice(2) through a pipe
// of one's own, so that a relay between two sockets never copies the bytes into memory
// of its own. Both descriptors are expected to be non-blocking; the pipe is too.
//
// Thread safety: one object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// One direction of a relay: what `from` delivers goes to `to`, counted in `counter`.
struct RelayWay {
  int from = -1;
  int to = -1;
  std::atomic<uint64_t>* counter = nullptr;
};

// Relays both directions between two stream sockets in the calling thread, each through
// a pipe of `pipe_capacity` bytes (or a 32 KiB buffer where the kernel refuses to splice), until
// both have ended or `stop_fd` turns readable. A direction ends at the end of its source's
// data or at its first failure on either side, and then shuts down its destination's
// sending side. The sockets are made non-blocking; the thread sleeps in poll(2) only
// while no direction can move a byte. Returns false when `stop_fd` ended it.
bool relay_in_thread(RelayWay a, RelayWay b, int stop_fd, std::size_t pipe_capacity);

}  // namespace korvel
