#include "base/exit_wait.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace korvel {
namespace {

struct Held {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

// Never destroyed: the exit handler and late leavers may still use it.
Held& held() {
  static Held* h = new Held;
  return *h;
}

void wait_at_exit() {
  Held& h = held();
  std::unique_lock lock(h.mu);
  h.cv.wait_for(lock, std::chrono::seconds(10), [&h] { return h.count == 0; });
}

}  // namespace

ExitWait::ExitWait() {
  // Registered at the first use, after the statics such a thread relies on were made, so
  // it runs before they are destroyed.
  static const bool registered = std::atexit(wait_at_exit) == 0;
  (void)registered;
  Held& h = held();
  std::lock_guard lock(h.mu);
  ++h.count;
}

ExitWait::ExitWait(ExitWait&& other) noexcept : held_(other.held_) { other.held_ = false; }

ExitWait::~ExitWait() {
  if (!held_) return;
  Held& h = held();
  std::lock_guard lock(h.mu);
  if (--h.count == 0) h.cv.notify_all();
}

}  // namespace korvel
