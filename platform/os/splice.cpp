#include "platform/os/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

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

namespace korvel {
namespace {

// A buffer in place of the pipe where the kernel cannot splice a socket.
constexpr std::size_t kRelayBuffer = 32 * 1024;

bool retry(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

struct Way {
  RelayWay io;
  std::optional<SplicePipe> pipe;
  std::vector<uint8_t> buf;
  std::size_t buf_at = 0, buf_len = 0;
  uint64_t moved = 0;
  std::size_t filled = 0;  // bytes of the last read, counted once all are written
  bool source_ended = false, done = false;
  // What the way waits for while it cannot move a byte.
  int wait_fd = -1;
  short wait_events = 0;

  std::size_t held() const { return pipe ? pipe->held() : buf_len - buf_at; }

  ssize_t fill() {
    const ssize_t n = pipe ? pipe->fill(io.from) : ::recv(io.from, buf.data(), buf.size(), MSG_DONTWAIT);
    if (!pipe) {
      buf_at = 0;
      buf_len = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    filled = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
  }
  ssize_t drain() {
    if (pipe) return pipe->drain(io.to);
    const ssize_t n = ::send(io.to, buf.data() + buf_at, buf_len - buf_at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) buf_at += static_cast<std::size_t>(n);
    return n;
  }

  void finish() {
    ::shutdown(io.to, SHUT_WR);
    done = true;
  }

  // Moves what it can without waiting, then sets what to wait for.
  void step() {
    while (!done) {
      if (held() > 0) {
        const ssize_t m = drain();
        if (retry(m)) {
          if (errno == EINTR) continue;
          wait_fd = io.to, wait_events = POLLOUT;
          return;
        }
        if (m < 0) return finish();
        if (held() == 0) {
          moved += filled;
          io.counter->fetch_add(filled, std::memory_order_relaxed);
        }
        continue;
      }
      if (source_ended) return finish();
      const ssize_t n = fill();
      if (retry(n)) {
        if (errno == EINTR) continue;
        wait_fd = io.from, wait_events = POLLIN;
        return;
      }
      if (n < 0 && errno == EINVAL && pipe && moved == 0) {
        pipe.reset();
        buf.resize(kRelayBuffer);
        continue;
      }
      if (n < 0) return finish();
      if (n == 0) source_ended = true;
    }
  }
};

void make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Left blocking, the splice only waits in its own thread, which the stop pipe still ends.
  if (flags >= 0 && !(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

bool relay_in_thread(RelayWay a, RelayWay b, int stop_fd, std::size_t pipe_capacity) {
  Way ways[2] = {Way{.io = a}, Way{.io = b}};
  for (Way& w : ways) {
    make_non_blocking(w.io.from);
    w.pipe = SplicePipe::open(pipe_capacity);
    if (!w.pipe) w.buf.resize(kRelayBuffer);
    w.step();
  }
  while (!ways[0].done || !ways[1].done) {
    pollfd fds[3] = {{stop_fd, POLLIN, 0}};
    nfds_t n = 1;
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (ways[i].done) continue;
      slot[i] = static_cast<int>(n);
      fds[n++] = pollfd{ways[i].wait_fd, ways[i].wait_events, 0};
    }
    if (::poll(fds, n, -1) < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (slot[i] >= 0 && fds[slot[i]].revents != 0) ways[i].step();
    }
  }
  return true;
}

}  // namespace korvel
