// Time and randomness behind small interfaces, so that tests drive minutes and days
// without sleeping and replay "random" choices.
//
// Clock gives the wall clock (UTC, may jump), the monotonic clock (never goes back) and
// an awaitable wait on the monotonic clock. RealClock reads the system; ManualClock stands
// still until a test advances it, and then completes the waits that became due.
// Random gives random bytes and numbers: SystemRandom is the operating system's
// cryptographic source (keys, nonces, salts, ids); SeededRandom is a reproducible stream
// for tests only.
//
// Process-wide defaults exist for code without a handle (default_clock, default_random);
// components that take a clock or random source explicitly use what they are given.
//
// Thread safety: every member of every class here may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>

namespace korvel {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using MonoDuration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;

  // Milliseconds since 1970-01-01 UTC by the wall clock (negative before 1970).
  std::int64_t unix_ms() const;

  // Resumes the calling coroutine once mono_now() >= deadline, on the coroutine's own
  // executor. Cancellable through the coroutine's cancellation state; a cancelled wait
  // throws asio::system_error(operation_aborted), as every asio operation does.
  virtual asio::awaitable<void> sleep_until(MonoTime deadline) = 0;

  // Called when an execution context shuts down: destroys, without resuming them, the
  // waits whose coroutines belong to `ctx`, so none outlives its context. The real clock
  // keeps nothing of its own and does nothing.
  virtual void abandon_waits(asio::execution_context& ctx);
};

// The system's clocks; waits are asio steady timers.
class RealClock final : public Clock {
 public:
  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  asio::awaitable<void> sleep_until(MonoTime deadline) override;
};

// A clock that moves only when told to. Waits it completes resume on their own executors
// (never inside advance), in deadline order, earlier registrations first on a tie.
class ManualClock final : public Clock {
 public:
  // 2024-01-01 00:00:00 UTC by default; the monotonic clock starts at an arbitrary point.
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'704'067'200)));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  asio::awaitable<void> sleep_until(MonoTime deadline) override;
  void abandon_waits(asio::execution_context& ctx) override;

  // Moves both clocks forward by `d` (negative values are ignored) and completes every
  // wait whose deadline is reached.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone, as a user changing the system time would; the monotonic
  // clock and the waits are untouched.
  void set_wall(WallTime t);

  // The number of waits registered and not yet completed.
  std::size_t waiters() const;
  // Blocks the calling thread (never a runtime worker) until at least `n` waits are
  // registered; false when that did not happen within `limit` of real time.
  bool wait_for_waiters(std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // As wait_for_waiters, until `n` waits whose deadline is `deadline` are registered: for a
  // test whose clock other tasks also wait on, so that their waits ending meanwhile do not count.
  bool wait_for_deadline(MonoTime deadline, std::chrono::milliseconds limit = std::chrono::seconds(10),
                         std::size_t n = 1) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Random {
 public:
  virtual ~Random() = default;

  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::vector<std::uint8_t> bytes(std::size_t n);
  std::uint64_t u64();
  // Uniform in [lo, hi], both ends included, without modulo bias. lo > hi gives lo.
  std::uint64_t range(std::uint64_t lo, std::uint64_t hi);
};

// The operating system's cryptographic source (through libsodium). A failure of the
// source stops the process.
class SystemRandom final : public Random {
 public:
  SystemRandom();
  void fill(std::span<std::uint8_t> out) override;
};

// A reproducible stream from a seed (xoshiro256**). Not for keys.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mu_;
  std::uint64_t s_[4];
};

// The process-wide clock and random source; RealClock and SystemRandom unless a test set
// others. Setting nullptr restores the real ones. Callers keep the returned reference
// for as long as they use it.
std::shared_ptr<Clock> default_clock();
void set_default_clock(std::shared_ptr<Clock> clock);
std::shared_ptr<Random> default_random();
void set_default_random(std::shared_ptr<Random> random);

}  // namespace korvel
