/*
 * Tests the replaceable time and randomness sources. A ManualClock bound to an io_context makes
 * coroutine sleeps depend on advance(), so the tests move time by hand and then call poll() to run
 * whatever became due, without real waiting. Seeded random streams are checked for repeatability
 * and range limits, and the system source for fresh output. The last test swaps the process-wide
 * defaults and puts them back.
 */
#include "base/clock.h"

#include <algorithm>
#include <set>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/runtime.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, AdvancesBothClocksAndJumpsTheWallAlone) {
  ManualClock clock;
  EXPECT_EQ(clock.unix_ms(), 1'704'067'200'000);
  MonoTime mono = clock.mono_now();
  clock.advance(std::chrono::days(2) + 1500ms);
  EXPECT_EQ(clock.unix_ms(), 1'704'067'200'000 + 2 * 86'400'000 + 1500);
  EXPECT_EQ(clock.mono_now() - mono, std::chrono::days(2) + 1500ms);
  clock.advance(-5s);  // ignored: time never runs back
  EXPECT_EQ(clock.mono_now() - mono, std::chrono::days(2) + 1500ms);
  // A wall time before the epoch is accepted and reads as negative milliseconds, while the
  // monotonic clock keeps its earlier reading.
  clock.set_wall(WallTime(std::chrono::seconds(-10)));
  EXPECT_EQ(clock.unix_ms(), -10'000);
  EXPECT_EQ(clock.mono_now() - mono, std::chrono::days(2) + 1500ms);
}

// Sleeps on a test's own io_context, driven by the test thread.
TEST(ManualClockTest, CompletesWaitsInDeadlineOrderOnlyWhenDue) {
  auto clock = std::make_shared<ManualClock>();
  asio::io_context io;
  // Binding comes before the spawns so that sleep_for on this context waits on the manual clock;
  // on real time the advance() calls below would wake nobody.
  bind_clock(io, clock);
  std::vector<int> woke;
  const MonoTime start = clock->mono_now();
  // The coroutines reach woke through this closure, so it is a named local that outlives them, not
  // a temporary.
  auto sleeper = [&](std::chrono::seconds d, int id) -> asio::awaitable<void> {
    co_await sleep_for(d);
    woke.push_back(id);
  };
  asio::co_spawn(io, sleeper(30s, 3), asio::detached);
  asio::co_spawn(io, sleeper(10s, 1), asio::detached);
  asio::co_spawn(io, sleeper(20s, 2), asio::detached);
  asio::co_spawn(io, sleeper(20s, 2), asio::detached);
  asio::co_spawn(io, sleeper(0s, 0), asio::detached);  // already due: completes at once
  io.poll();
  EXPECT_EQ(woke, std::vector<int>{0});
  EXPECT_EQ(clock->waiters(), 4u);
  // Waits are counted by their exact deadline: the two 20 s sleepers match, the 10 s one does not,
  // though it would be due by then. That is why asking for three fails, and so does asking for
  // start + 15s.
  EXPECT_TRUE(clock->wait_for_deadline(start + 20s, 0ms, 2));
  EXPECT_FALSE(clock->wait_for_deadline(start + 20s, 0ms, 3)) << "only two waits are due then";
  EXPECT_FALSE(clock->wait_for_deadline(start + 15s, 0ms)) << "no wait is due then";
  clock->advance(9s);
  io.poll();
  EXPECT_EQ(woke, std::vector<int>{0});
  // 9 s + 25 s = 34 s, past the last deadline. One poll must still wake the sleepers by deadline
  // and not by spawn order, so the 30 s one, spawned first, comes last.
  clock->advance(25s);  // passes two deadlines at once
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 2, 2, 3}));
  EXPECT_EQ(clock->waiters(), 0u);
}

TEST(ManualClockTest, CancelledAndAbandonedWaitsLeaveTheClock) {
  auto clock = std::make_shared<ManualClock>();
  {
    asio::io_context io;
    bind_clock(io, clock);
    bool timed_out = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Two waits are registered here, the hour-long sleep and the one-second limit around it.
          // When the limit fires, the inner sleep has to be removed as well, or the clock would
          // keep a waiter nobody awaits.
          auto r = co_await with_timeout(clock->sleep_until(clock->mono_now() + 1h), 1s);
          timed_out = !r && r.error().is(ErrorKind::kTimeout);
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(clock->waiters(), 2u);
    clock->advance(1s);
    io.poll();
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(clock->waiters(), 0u) << "the hour-long wait was cancelled";

    io.restart();  // it ran out of work above
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await sleep_for(1h); }, asio::detached);
    io.poll();
    EXPECT_EQ(clock->waiters(), 1u);
  }
  // The context went away with a coroutine still asleep: the wait went with it.
  EXPECT_EQ(clock->waiters(), 0u);
}

TEST(RandomTest, SeededStreamsRepeat) {
  SeededRandom a(42), b(42), c(43);
  auto xa = a.bytes(100);
  EXPECT_EQ(xa, b.bytes(100));
  EXPECT_NE(xa, c.bytes(100));
  EXPECT_EQ(a.u64(), b.u64());
}

TEST(RandomTest, RangeStaysInBoundsAndReachesBothEnds) {
  SeededRandom r(7);
  struct Case {
    std::uint64_t lo, hi;
  };
  // The last case sits at the top of the type, where computing hi + 1 would wrap to 0. With at
  // most five values, 500 draws reach each of them, and the fixed seed makes the result
  // repeatable.
  for (Case c : {Case{3, 7}, Case{0, 1}, Case{UINT64_MAX - 2, UINT64_MAX}}) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 500; ++i) {
      std::uint64_t v = r.range(c.lo, c.hi);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), c.hi - c.lo + 1) << c.lo << ".." << c.hi;
  }
  EXPECT_EQ(r.range(5, 5), 5u);
  // Reversed bounds are not an error: the lower argument comes back.
  EXPECT_EQ(r.range(9, 2), 9u);
  (void)r.range(0, UINT64_MAX);  // the full range needs no rejection
}

TEST(RandomTest, SystemSourceGivesFreshBytes) {
  SystemRandom r;
  auto a = r.bytes(32);
  auto b = r.bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(r.bytes(0).empty());
}

TEST(DefaultsTest, CanBeReplacedAndRestored) {
  auto manual = std::make_shared<ManualClock>();
  // The defaults are shared by the whole process, so each one is reset with nullptr before the
  // test ends. The checks are EXPECT and not ASSERT, because an early return would leave the
  // replacement in place for later tests.
  set_default_clock(manual);
  EXPECT_EQ(default_clock()->unix_ms(), 1'704'067'200'000);
  set_default_clock(nullptr);
  EXPECT_GT(default_clock()->unix_ms(), 1'704'067'200'000);
  auto seeded = std::make_shared<SeededRandom>(1);
  set_default_random(seeded);
  EXPECT_EQ(default_random()->u64(), SeededRandom(1).u64());
  set_default_random(nullptr);
  EXPECT_NE(default_random().get(), seeded.get());
}

}  // namespace
}  // namespace korvel
