// The control channel of an outgoing session: an unbounded queue whose receiver, a
// blocking session thread, waits on an eventfd.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "features/terminal/terminal_internal.h"

namespace korvel {

TermChannel::TermChannel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TermChannel::~TermChannel() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
void wake_fd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}
}  // namespace

bool TermChannel::send(TermControl item) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
  }
  wake_fd(fd_);
  return true;
}

void TermChannel::close_senders() {
  {
    std::lock_guard lock(mu_);
    senders_gone_ = true;
  }
  wake_fd(fd_);
}

void TermChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  items_.clear();
}

bool TermChannel::receiver_gone() const {
  std::lock_guard lock(mu_);
  return receiver_gone_;
}

std::vector<TermControl> TermChannel::take(bool& ended) {
  uint64_t count = 0;
  // Only clears the wake count; none to clear (EAGAIN) is fine, the items below are what counts.
  (void)!::read(fd_, &count, sizeof count);
  std::lock_guard lock(mu_);
  std::vector<TermControl> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  ended = senders_gone_;
  return out;
}

void TermChannel::put_back(std::vector<TermControl> items) {
  if (items.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return;
    items_.insert(items_.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  wake_fd(fd_);
}

}  // namespace korvel
