/*
 * Implements the real and manual clocks, the random sources and the process-wide defaults. A wait
 * on the manual clock becomes an entry in a map ordered by deadline, held in a State shared with
 * the pending operations. Advancing, cancelling, abandoning or destroying the clock takes entries
 * out under the mutex and completes or destroys them after releasing it, so each completion is
 * used at most once. The random helpers all draw through the virtual fill(), so a source has to
 * supply just that. The defaults are created on first use under one mutex of their own.
 */
#include "base/clock.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "base/runtime.h"

namespace korvel {

std::int64_t Clock::unix_ms() const {
  // The cast truncates toward zero: 1.9 ms after the epoch gives 1, and 1.9 ms before it gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch())
      .count();
}

void Clock::abandon_waits(asio::execution_context&) {}

WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }
MonoTime RealClock::mono_now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> RealClock::sleep_until(MonoTime deadline) {
  // The timer lives in the coroutine frame, so it stays alive across the co_await. A deadline
  // already past completes without a delay.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------

using WaitKey = std::pair<MonoTime, std::uint64_t>;
using Completion = detail::WaitCompletion;

// Held by shared_ptr so that a cancellation handler can find out through a weak_ptr whether it
// still exists. `mu` guards every other field except `changed`, which waits on it.
struct ManualClock::State {
  struct Wait {
    // Identifies the wait's execution context for abandon_waits(); it is compared by address and
    // not dereferenced here.
    asio::execution_context* ctx;
    Completion complete;
  };
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // the number of waits went up
  WallTime wall;
  MonoTime mono;
  // Second half of the map key. It keeps waits with equal deadlines apart and in order of
  // registration: ids 4 and 5 on one deadline complete as 4, then 5.
  std::uint64_t next_id = 1;
  std::map<WaitKey, Wait> waits;
};

namespace {

// Installed in the coroutine's cancellation slot. It holds the key rather than an iterator,
// because the entry may already have been erased by the time a cancellation arrives.
struct CancelManualWait {
  std::weak_ptr<ManualClock::State> state;
  WaitKey key;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto s = state.lock();
    if (!s) return;
    Completion c;
    {
      std::lock_guard lock(s->mu);
      auto it = s->waits.find(key);
      // No entry means that advance(), the destructor or abandon_waits() took the wait first;
      // completing it again here would resume the coroutine twice.
      if (it == s->waits.end()) return;
      c = std::move(it->second.complete);
      s->waits.erase(it);
    }
    // Called after the lock is released: the mutex is not recursive, and whatever the completion
    // runs may use the clock.
    c(asio::error::operation_aborted);
  }
};

template <typename Token>
auto async_manual_wait(std::shared_ptr<ManualClock::State> state, MonoTime deadline,
                       Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<ManualClock::State> state, MonoTime deadline) {
        // The slot and the context are read from the handler here, before make_completion() takes
        // it over by move.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto* ctx = &asio::query(asio::get_associated_executor(handler),
                                 asio::execution::context);
        Completion complete = detail::make_completion(std::move(handler));
        bool due = false;
        {
          std::lock_guard lock(state->mu);
          // Checked under the same lock that advance() holds while moving the time. Otherwise the
          // clock could pass the deadline between the check and the insertion, and the wait would
          // sit there until the next advance.
          due = deadline <= state->mono;
          if (!due) {
            WaitKey key{deadline, state->next_id++};
            // Before the wait is listed: from then on advance() on another thread may
            // complete it, and the completion clears the slot.
            if (slot.is_connected())
              slot.template emplace<CancelManualWait>(CancelManualWait{state, key});
            state->waits.emplace(key, ManualClock::State::Wait{ctx, std::move(complete)});
          }
        }
        if (due) {
          complete(std::error_code());
          return;
        }
        // Wakes the threads blocked in wait_for_waiters() and wait_for_deadline(), which then
        // recheck their conditions. Removals need no signal, since they cannot make either
        // condition true.
        state->changed.notify_all();
      },
      token, std::move(state), deadline);
}

}  // namespace

ManualClock::ManualClock(WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->wall = wall_start;
  // Starting well above zero leaves room for time points before the start, such as now minus one
  // hour.
  state_->mono = MonoTime(std::chrono::hours(1000));
}

ManualClock::~ManualClock() {
  std::map<WaitKey, State::Wait> left;
  {
    std::lock_guard lock(state_->mu);
    // Emptying the map under the lock claims the remaining waits, so a cancellation racing with
    // this finds no entry and returns.
    left.swap(state_->waits);
  }
  for (auto& [key, wait] : left) wait.complete(asio::error::operation_aborted);
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

MonoTime ManualClock::mono_now() const {
  std::lock_guard lock(state_->mu);
  return state_->mono;
}

asio::awaitable<void> ManualClock::sleep_until(MonoTime deadline) {
  co_await async_manual_wait(state_, deadline, asio::use_awaitable);
}

// Moving a completion out and destroying it uncalled is what drops the coroutine without resuming
// it. Waits of other contexts keep their place in the map.
void ManualClock::abandon_waits(asio::execution_context& ctx) {
  std::vector<Completion> dropped;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->waits.begin(); it != state_->waits.end();) {
      if (it->second.ctx == &ctx) {
        dropped.push_back(std::move(it->second.complete));
        it = state_->waits.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside the lock: the coroutines' destructors may use the clock.
  dropped.clear();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<Completion> due;
  {
    std::lock_guard lock(state_->mu);
    // With a zero or negative `d` the time stands still, but the loop below still runs.
    if (d.count() > 0) {
      state_->mono += std::chrono::duration_cast<MonoDuration>(d);
      state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    // The map is sorted by deadline, so the due waits are a prefix and the loop stops at the first
    // later one. A deadline equal to the new time counts as due.
    while (!state_->waits.empty() && state_->waits.begin()->first.first <= state_->mono) {
      due.push_back(std::move(state_->waits.begin()->second.complete));
      state_->waits.erase(state_->waits.begin());
    }
  }
  // Completions run in the order collected, after both clocks have moved, so a resumed coroutine
  // reads the new time.
  for (auto& c : due) c(std::error_code());
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(state_->mu);
  state_->wall = t;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(state_->mu);
  return state_->waits.size();
}

bool ManualClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] { return state_->waits.size() >= n; });
}

bool ManualClock::wait_for_deadline(MonoTime deadline, std::chrono::milliseconds limit, std::size_t n) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] {
    std::size_t found = 0;
    // Ids start at 1, so {deadline, 0} sorts before every wait on this deadline. The scan ends at
    // the next deadline or once `n` are found.
    for (auto it = state_->waits.lower_bound(WaitKey{deadline, 0});
         it != state_->waits.end() && it->first.first == deadline && found < n; ++it) {
      ++found;
    }
    return found >= n;
  });
}

// ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> Random::bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  fill(out);
  return out;
}

// The bytes are taken in the machine's own order, so a given seed yields other numbers on a
// big-endian machine.
std::uint64_t Random::u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

std::uint64_t Random::range(std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return lo;
  std::uint64_t span = hi - lo;  // the count of values is span + 1
  // The full range has 2^64 values, a count that would wrap to 0 and make the modulo below divide
  // by zero.
  if (span == UINT64_MAX) return u64();
  std::uint64_t count = span + 1;
  // Values below 2^64 mod count would be picked once more often than the rest: skip them.
  std::uint64_t threshold = (0 - count) % count;
  // For [1, 6] the count is 6 and the threshold 2^64 mod 6 = 4: draws 0 to 3 are repeated, and a
  // draw of 10 gives 1 + 10 % 6 = 5. The threshold is below the count, so less than half of all
  // draws are rejected.
  for (;;) {
    std::uint64_t v = u64();
    if (v >= threshold) return lo + v % count;
  }
}

SystemRandom::SystemRandom() {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure and constructing several instances works.
  if (sodium_init() < 0) {
    std::fputs("korvel: the system's random source is unavailable\n", stderr);
    std::abort();
  }
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

namespace {
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
// `k` must lie in 1 to 63; with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
  // splitmix64 advances `seed` by reference, so the four words differ. At most one can be zero,
  // which matters because an all-zero xoshiro state would produce zeros forever.
  for (auto& s : s_) s = splitmix64(seed);
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    // Writes each word low byte first. Unused bytes of the last word are discarded: a 12-byte fill
    // takes two steps and drops 4 bytes, so the stream depends on the sizes of the calls, not just
    // on their total.
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = std::uint8_t(result >> (8 * b));
  }
}

// ---------------------------------------------------------------------------------------

namespace {
std::mutex g_defaults_mu;
std::shared_ptr<Clock> g_clock;
std::shared_ptr<Random> g_random;
}  // namespace

std::shared_ptr<Clock> default_clock() {
  std::lock_guard lock(g_defaults_mu);
  // Created while holding the lock, so threads racing on the first call get the same instance.
  if (!g_clock) g_clock = std::make_shared<RealClock>();
  return g_clock;
}

void set_default_clock(std::shared_ptr<Clock> clock) {
  // Declared before the lock so that it is destroyed after the unlock: the old clock's destructor
  // may run code that calls default_clock(). set_default_random() relies on the same order.
  std::shared_ptr<Clock> old;
  std::lock_guard lock(g_defaults_mu);
  old = std::exchange(g_clock, std::move(clock));
}

std::shared_ptr<Random> default_random() {
  std::lock_guard lock(g_defaults_mu);
  if (!g_random) g_random = std::make_shared<SystemRandom>();
  return g_random;
}

void set_default_random(std::shared_ptr<Random> random) {
  std::shared_ptr<Random> old;
  std::lock_guard lock(g_defaults_mu);
  old = std::exchange(g_random, std::move(random));
}

}  // namespace korvel
