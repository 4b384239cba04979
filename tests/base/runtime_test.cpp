#include "base/runtime.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/logging.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

// How long a test waits for something that must happen.
const std::chrono::milliseconds kRealLimit = testing::scaled(10s);

// Sets a flag when destroyed: shows that a cancelled coroutine's frame was unwound.
struct DropFlag {
  std::atomic<int>* drops;
  explicit DropFlag(std::atomic<int>* d) : drops(d) {}
  ~DropFlag() { drops->fetch_add(1); }
};

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A runtime on a manual clock.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    auto rt = Runtime::create({.clock = clock_});
    ASSERT_OK(rt);
    rt_ = std::move(*rt);
  }

  // Runs `task` on the workers and waits (in real time) for its value.
  template <typename T>
  T run_on_workers(awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    spawn(
        rt_->executor(),
        [task = std::move(task), done]() mutable -> awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done->set_value();
          } else {
            done->set_value(co_await std::move(task));
          }
        },
        "test");
    if (fut.wait_for(kRealLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish";
      std::abort();  // a hang must not stall the whole suite
    }
    return fut.get();
  }

  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Runtime> rt_;
};

TEST_F(RuntimeTest, TimeoutCancelsBlockedOperationAndFreesItsResources) {
  std::atomic<int> drops{0};
  asio::ip::udp::endpoint bound;
  std::promise<void> blocked;
  auto op = [&]() -> awaitable<void> {
    DropFlag flag(&drops);
    asio::ip::udp::socket sock(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bound = sock.local_endpoint();
    asio::steady_timer never(co_await asio::this_coro::executor, 10h);
    blocked.set_value();
    char buf[16];
    asio::ip::udp::endpoint from;
    co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    ADD_FAILURE() << "the receive cannot finish: nobody sends";
  };
  auto fut = std::async(std::launch::async, [&] {
    return run_on_workers([&]() -> awaitable<std::pair<Status, int>> {
      Status st = co_await with_timeout(op(), 30s);
      // Still inside the task: the inner operation has already been unwound.
      co_return std::pair{st, drops.load()};
    }());
  });
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  blocked.get_future().wait();
  clock_->advance(29s);
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  clock_->advance(1s);
  auto [st, drops_seen] = fut.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(st.error().message(), "время ожидания истекло");
  EXPECT_TRUE(is_timeout_error(st.error()));
  EXPECT_EQ(drops_seen, 1);
  EXPECT_EQ(clock_->waiters(), 0u);
  // The socket was closed: its port can be bound again.
  asio::io_context io;
  asio::ip::udp::socket again(io, asio::ip::udp::v4());
  std::error_code ec;
  again.bind(bound, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(RuntimeTest, TimeoutKeepsResultsThatCameInTime) {
  // A value, an error value and Result<T> pass through untouched; nothing waits.
  auto r1 = run_on_workers(with_timeout([]() -> awaitable<int> { co_return 7; }(), 1s));
  ASSERT_OK(r1);
  EXPECT_EQ(*r1, 7);
  auto r2 = run_on_workers(with_timeout(
      []() -> awaitable<Result<std::string>> { co_return fail(ErrorKind::kNotFound, "нет"); }(), 1s));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::kNotFound);
  auto r3 = run_on_workers(with_timeout(
      []() -> awaitable<Result<std::string>> { co_return std::string("да"); }(), 1s));
  ASSERT_OK(r3);
  EXPECT_EQ(*r3, "да");
  // The operation's own time-out, in the very words of the bound's, is not the bound's.
  auto r4 = run_on_workers(with_timeout(
      []() -> awaitable<Status> { co_return fail(ErrorKind::kTimeout, "время ожидания истекло"); }(), 1s));
  ASSERT_FALSE(r4);
  EXPECT_FALSE(is_timeout_error(r4.error()));
  EXPECT_EQ(clock_->waiters(), 0u);
}

// Callers tell the bound's time-out from any other by its code: other words with the code
// are still the bound's, the same words without it are not.
TEST(TimeoutErrorTest, IsKnownByItsCodeNotItsWords) {
  struct Case {
    const char* name;
    Error error;
    bool ours;
  };
  const Case cases[] = {
      {"the bound's", timeout_error(), true},
      {"wrapped", timeout_error().wrap("узел не ответил"), true},
      {"other words, the code", Error(ErrorKind::kTimeout, "ждать больше нельзя").with_code(std::string(kCodeTimedOut)), true},
      {"the words, no code", Error(ErrorKind::kTimeout, "время ожидания истекло"), false},
      {"a peer's refusal with the code", Error(ErrorKind::kRefused, "время ожидания истекло").with_code("timed_out"), false},
      {"another code", Error(ErrorKind::kTimeout, "время ожидания истекло").with_code("busy"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_timeout_error(c.error), c.ours);
  }
}

TEST_F(RuntimeTest, TimeoutRethrowsAnExceptionAtOnce) {
  // The clock is never advanced: the exception must not wait for the deadline.
  auto msg = run_on_workers([]() -> awaitable<std::string> {
    try {
      (void)co_await with_timeout(
          []() -> awaitable<int> {
            throw std::runtime_error("сбой");
            co_return 0;
          }(),
          1h);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(msg, "сбой");
}

// The value and the deadline both come before the coroutines run again; which completion
// runs first depends on which came first. A value that came is never thrown away.
TEST(WithTimeoutTest, KeepsAValueThatCameTogetherWithTheDeadline) {
  struct Case {
    const char* name;
    bool deadline_first;
  };
  for (Case c : {Case{"value first", false}, Case{"deadline first", true}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    asio::io_context io;  // one thread: the order of the completions is the order of arrival
    bind_clock(io, clock);
    OneShot<std::string> slot;
    AsyncMutex mu;
    auto held = mu.try_lock();
    std::optional<Result<std::string>> value;
    std::optional<bool> locked;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { value = co_await with_timeout(slot.wait(), 1s); }, asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto r = co_await with_timeout(mu.lock(), 1s);
          locked = r.has_value() && r->owns_lock();
        },
        asio::detached);
    io.poll();
    ASSERT_EQ(clock->waiters(), 2u);
    if (c.deadline_first) clock->advance(1s);
    slot.set("значение");
    held->unlock();  // hands the lock to the waiting task
    if (!c.deadline_first) clock->advance(1s);
    io.poll();
    ASSERT_TRUE(value.has_value());
    ASSERT_OK(*value);
    EXPECT_EQ(**value, "значение");
    EXPECT_EQ(locked, true) << "the lock it was handed is not dropped";
    EXPECT_TRUE(mu.try_lock()) << "and it was released with the guard";
  }
}

TEST_F(RuntimeTest, ManualClockDrivesAThreeDaySleepInstantly) {
  OneShot<bool> woke;
  spawn(
      rt_->executor(),
      [&]() -> awaitable<void> {
        co_await sleep_for(std::chrono::days(3));
        woke.set(true);
      },
      "sleeper");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  clock_->advance(71h);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.is_set());
  clock_->advance(1h);
  auto deadline = std::chrono::steady_clock::now() + kRealLimit;
  while (!woke.is_set() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(woke.is_set());
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(5s));
}

TEST_F(RuntimeTest, AsyncMutexSerialisesTasksInArrivalOrder) {
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex order_mu;
  std::vector<int> order;
  TaskSet tasks;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    tasks.spawn(
        rt_->executor(),
        [&, i]() -> awaitable<void> {
          auto guard = co_await mu.lock();
          if (inside.fetch_add(1) != 0) overlaps++;
          {
            std::lock_guard lock(order_mu);
            order.push_back(i);
          }
          // Give the others every chance to barge in while we hold the lock.
          asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
          co_await t.async_wait(asio::use_awaitable);
          inside.fetch_sub(1);
        },
        "locker");
    // Let task i queue up before task i + 1 starts, so the arrival order is known.
    auto until = std::chrono::steady_clock::now() + kRealLimit;
    while (mu.waiting() < std::size_t(i + 1) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100us);
  }
  EXPECT_FALSE(mu.try_lock()) << "others are waiting";
  held->unlock();
  ASSERT_TRUE(tasks.wait_empty(kRealLimit));
  EXPECT_EQ(overlaps.load(), 0);
  std::vector<int> expected;
  for (int i = 0; i < kTasks; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mu.try_lock()) << "the last guard released the lock";
}

TEST_F(RuntimeTest, AsyncMutexWaiterThatTimesOutLeavesTheQueue) {
  AsyncMutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  auto fut = std::async(std::launch::async, [&] {
    return run_on_workers([&]() -> awaitable<bool> {
      auto r = co_await with_timeout(mu.lock(), 5s);
      co_return r.has_value();
    }());
  });
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  clock_->advance(5s);
  EXPECT_FALSE(fut.get());
  EXPECT_EQ(mu.waiting(), 0u);
  held->unlock();
  EXPECT_TRUE(mu.try_lock()) << "the lock is not handed to the departed waiter";
}

TEST_F(RuntimeTest, NotifyRemembersOnePermit) {
  Notify n;
  n.notify_one();  // before anyone waits: kept
  n.notify_one();  // permits do not add up
  auto fut = std::async(std::launch::async, [&] {
    return run_on_workers([&]() -> awaitable<std::pair<bool, bool>> {
      Status first = co_await n.wait_for(1s);
      Status second = co_await n.wait_for(1s);
      co_return std::pair{first.has_value(), second.has_value()};
    }());
  });
  // The first wait's timer comes and goes at once; keep time moving until both are done.
  while (fut.wait_for(1ms) != std::future_status::ready) clock_->advance(1s);
  auto [first, second] = fut.get();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST_F(RuntimeTest, NotifyWakesWaiters) {
  Notify n;
  std::atomic<int> woken{0};
  TaskSet tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.spawn(
        rt_->executor(),
        [&]() -> awaitable<void> {
          co_await n.wait();
          woken++;
        },
        "waiter");
  }
  // notify_all with nobody waiting stores nothing; the waiters may not have arrived
  // yet, so only count once all three have been released by notify_one / notify_all.
  auto until = std::chrono::steady_clock::now() + kRealLimit;
  n.notify_one();
  while (woken.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken.load(), 1);
  while (woken.load() < 3 && std::chrono::steady_clock::now() < until) {
    n.notify_all();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(tasks.wait_empty(kRealLimit));
  EXPECT_EQ(woken.load(), 3);
}

TEST_F(RuntimeTest, OneShotDeliversOnceToEveryWaiter) {
  OneShot<std::string> slot;
  std::atomic<int> got{0};
  TaskSet tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.spawn(
        rt_->executor(),
        [&]() -> awaitable<void> {
          std::string v = co_await slot.wait();
          if (v == "первое") got++;
        },
        "reader");
  }
  EXPECT_TRUE(slot.set("первое"));
  EXPECT_FALSE(slot.set("второе"));
  ASSERT_TRUE(tasks.wait_empty(kRealLimit));
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(slot.try_get(), "первое");
  // A wait after the value is set returns at once.
  auto late = run_on_workers(slot.wait_for(1s));
  ASSERT_OK(late);
  EXPECT_EQ(*late, "первое");
}

TEST_F(RuntimeTest, OneShotWaitForTimesOut) {
  OneShot<int> slot;
  auto fut = std::async(std::launch::async, [&] { return run_on_workers(slot.wait_for(10s)); });
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  clock_->advance(10s);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(slot.set(1)) << "a timed-out wait does not consume the slot";
}

TEST_F(RuntimeTest, TaskSetCancelAllUnwindsEveryTask) {
  TaskSet tasks;
  Notify never;
  std::atomic<int> drops{0};
  std::atomic<int> finished_normally{0};
  constexpr int kTasks = 5;
  for (int i = 0; i < kTasks; ++i) {
    tasks.spawn(
        rt_->executor(),
        [&]() -> awaitable<void> {
          DropFlag flag(&drops);
          asio::steady_timer t(co_await asio::this_coro::executor, 10h);
          co_await never.wait();
          finished_normally++;
        },
        "waiter");
  }
  EXPECT_EQ(tasks.size(), std::size_t(kTasks));
  // Let every task reach its wait, then cancel them all.
  std::this_thread::sleep_for(20ms);
  tasks.cancel_all();
  ASSERT_TRUE(tasks.wait_empty(kRealLimit));
  EXPECT_EQ(drops.load(), kTasks);
  EXPECT_EQ(finished_normally.load(), 0);
  // The set works again after a cancel.
  std::atomic<bool> ran{false};
  tasks.spawn(rt_->executor(), [&]() -> awaitable<void> { ran = true; co_return; }, "again");
  ASSERT_TRUE(tasks.wait_empty(kRealLimit));
  EXPECT_TRUE(ran.load());
}

TEST_F(RuntimeTest, TaskSetJoinResumesWhenEmpty) {
  TaskSet tasks;
  Notify go;
  for (int i = 0; i < 3; ++i)
    tasks.spawn(rt_->executor(), [&]() -> awaitable<void> { co_await go.wait(); }, "worker");
  auto joined = std::async(std::launch::async, [&] {
    return run_on_workers([&]() -> awaitable<std::size_t> {
      co_await tasks.join();
      co_return tasks.size();
    }());
  });
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  auto until = std::chrono::steady_clock::now() + kRealLimit;
  while (tasks.size() > 0 && std::chrono::steady_clock::now() < until) {
    go.notify_all();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(joined.get(), 0u);
}

TEST_F(RuntimeTest, RunBlockingResumesOnTheCallersExecutor) {
  auto strand = asio::make_strand(rt_->executor());
  struct Seen {
    std::string job_thread;
    bool job_on_worker;
    bool back_on_strand;
    bool back_on_worker;
    int value;
    bool args_ok;
  };
  auto done = std::make_shared<std::promise<Seen>>();
  spawn(
      strand,
      [&, done]() -> awaitable<void> {
        Seen s{};
        s.value = co_await run_blocking([&] {
          s.job_thread = thread_name();
          s.job_on_worker = rt_->on_worker();
          return 42;
        });
        s.back_on_strand = strand.running_in_this_thread();
        s.back_on_worker = rt_->on_worker();
        // Arguments instead of captures: temporaries right inside the co_await are safe.
        std::string joined = co_await run_blocking(
            [](std::string a, const std::string& b) { return a + b; }, std::string(40, 'a'),
            std::string(40, 'b'));
        s.args_ok = joined == std::string(40, 'a') + std::string(40, 'b');
        done->set_value(s);
      },
      "blocking");
  auto fut = done->get_future();
  ASSERT_EQ(fut.wait_for(kRealLimit), std::future_status::ready);
  Seen s = fut.get();
  EXPECT_EQ(s.value, 42);
  EXPECT_EQ(s.job_thread, "korvel-blocking");
  EXPECT_FALSE(s.job_on_worker);
  EXPECT_TRUE(s.back_on_strand);
  EXPECT_TRUE(s.back_on_worker);
  EXPECT_TRUE(s.args_ok);
}

TEST_F(RuntimeTest, RunBlockingPassesExceptionsAndStopsWaitingWhenCancelled) {
  auto msg = run_on_workers([]() -> awaitable<std::string> {
    try {
      co_await run_blocking([] { throw std::runtime_error("нет файла"); });
      co_return "";
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(msg, "нет файла");

  // A job that cannot be interrupted: the caller's bounded wait ends anyway. The job
  // outlives this test body (the fixture joins the pool), so it owns what it touches.
  struct Job {
    std::latch release{1};
    std::atomic<bool> done{false};
  };
  auto job = std::make_shared<Job>();
  struct Release {
    Job& j;
    ~Release() { j.release.count_down(); }
  } release_at_end{*job};  // also when an assertion ends the test early
  auto fut = std::async(std::launch::async, [&] {
    return run_on_workers([&]() -> awaitable<Status> {
      // Named, not a temporary inside the co_await expression (see runtime.h).
      auto blocked = [job] {
        job->release.wait();
        job->done = true;
      };
      co_return co_await with_timeout(run_blocking(std::move(blocked)), 2s);
    }());
  });
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  clock_->advance(2s);
  Status st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kTimeout);
  EXPECT_FALSE(job->done.load());
}

// Collects the runtime's log events.
struct LogCapture {
  static inline std::mutex mu;
  static inline std::vector<std::pair<LogLevel, std::string>> events;
  static bool wants(LogLevel, std::string_view) { return true; }
  static void deliver(const LogEvent& e) {
    std::string text(e.message);
    for (const auto& [k, v] : e.fields) text += " " + std::string(k) + "=" + v;
    std::lock_guard lock(mu);
    events.emplace_back(e.level, text);
  }
  static constexpr LibLogReceiver kReceiver{&wants, &deliver};
  LogCapture() {
    std::lock_guard lock(mu);
    events.clear();
    set_lib_log_receiver(&kReceiver);
  }
  ~LogCapture() { set_lib_log_receiver(nullptr); }
  static std::vector<std::pair<LogLevel, std::string>> about(std::string_view task) {
    std::lock_guard lock(mu);
    std::vector<std::pair<LogLevel, std::string>> out;
    for (auto& e : events) {
      if (e.second.find("task=" + std::string(task)) != std::string::npos) out.push_back(e);
    }
    return out;
  }
};

TEST_F(RuntimeTest, SpawnLogsFailuresButNotCancellations) {
  LogCapture capture;
  TaskSet tasks;
  Notify never;
  tasks.spawn(rt_->executor(), []() -> awaitable<Status> { co_return fail(ErrorKind::kIo, "диск полон"); },
              "fails");
  tasks.spawn(rt_->executor(), []() -> awaitable<Result<int>> { co_return 1; }, "succeeds");
  tasks.spawn(
      rt_->executor(),
      []() -> awaitable<void> {
        throw std::runtime_error("бах");
        co_return;
      },
      "throws-inside");
  // Making the task may throw too.
  tasks.spawn(
      rt_->executor(), []() -> awaitable<void> { throw std::runtime_error("до начала"); }, "throws-before");
  tasks.spawn(rt_->executor(), [&]() -> awaitable<void> { co_await never.wait(); }, "cancelled");
  auto until = std::chrono::steady_clock::now() + kRealLimit;
  while (tasks.size() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  tasks.cancel_all();
  ASSERT_TRUE(tasks.wait_empty(kRealLimit));

  auto fails = LogCapture::about("fails");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].first, LogLevel::kWarn);
  EXPECT_NE(fails[0].second.find("диск полон"), std::string::npos);
  EXPECT_TRUE(LogCapture::about("succeeds").empty());
  auto throws = LogCapture::about("throws-inside");
  ASSERT_EQ(throws.size(), 1u);
  EXPECT_EQ(throws[0].first, LogLevel::kError);
  EXPECT_NE(throws[0].second.find("бах"), std::string::npos);
  auto early = LogCapture::about("throws-before");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_NE(early[0].second.find("до начала"), std::string::npos);
  for (auto& e : LogCapture::about("cancelled")) EXPECT_LT(e.first, LogLevel::kWarn) << e.second;
}

TEST(RuntimeLifecycle, ShutdownCancelsTasksAndRunsTheirDestructors) {
  // A long grace: were the tasks not cancelled, shutdown would sit it out, far past the
  // bound below, however slow the machine.
  auto rt = Runtime::create({.shutdown_grace = 60s});
  ASSERT_OK(rt);
  std::atomic<int> drops{0};
  Notify never;
  std::promise<void> waiting;
  spawn(
      (*rt)->executor(),
      [&]() -> awaitable<void> {
        DropFlag flag(&drops);
        waiting.set_value();
        co_await never.wait();
      },
      "forever");
  // A task that ignores nothing but sleeps on the real clock for an hour.
  spawn(
      (*rt)->executor(),
      [&]() -> awaitable<void> {
        DropFlag flag(&drops);
        co_await sleep_for(1h);
      },
      "sleeper");
  waiting.get_future().wait();
  EXPECT_EQ((*rt)->tasks().size(), 2u);
  auto started = std::chrono::steady_clock::now();
  rt->reset();
  EXPECT_EQ(drops.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(30s));
}

// What a caller still holds when the runtime stops (a node kept by a test, a call's strand,
// its timers and sockets) is destroyed after shutdown, while the runtime itself lives on:
// the context's services must still be there for it to leave them.
TEST(RuntimeLifecycle, ObjectsHeldPastShutdownAreDestroyedAfterIt) {
  auto rt = Runtime::create({});
  ASSERT_OK(rt);
  auto strand = std::make_optional(asio::make_strand((*rt)->executor()));
  auto timer = std::make_optional<asio::steady_timer>((*rt)->executor(), 1h);
  timer->async_wait([](std::error_code) {});
  auto socket = std::make_optional<asio::ip::udp::socket>((*rt)->executor());
  socket->open(asio::ip::udp::v4());
  std::promise<void> ran;
  asio::post(*strand, [&] { ran.set_value(); });
  ran.get_future().wait();
  (*rt)->shutdown();
  strand.reset();
  timer.reset();
  socket.reset();
  rt->reset();
}

TEST(RuntimeLifecycle, BlockOnRunsOnTheCallingThread) {
  auto rt = Runtime::create();
  ASSERT_OK(rt);
  Runtime& r = **rt;
  auto caller = std::this_thread::get_id();
  auto [same_thread, worker_ran] = r.block_on([&]() -> awaitable<std::pair<bool, bool>> {
    bool same = std::this_thread::get_id() == caller;
    OneShot<bool> on_worker;
    spawn(r.executor(), [&]() -> awaitable<void> { on_worker.set(r.on_worker()); co_return; }, "child");
    bool w = co_await on_worker.wait();
    co_return std::pair{same, w};
  }());
  EXPECT_TRUE(same_thread);
  EXPECT_TRUE(worker_ran);
  EXPECT_THROW(r.block_on([]() -> awaitable<void> { throw std::runtime_error("x"); }()), std::runtime_error);
}

// block_on's context goes away as soon as its task ends. The thread that woke the task
// (a worker, a blocking job) may still be returning from the wake-up then; it must not
// touch that context any more.
TEST(RuntimeLifecycle, BlockOnSurvivesWakersOnOtherThreads) {
  auto rt = Runtime::create();
  ASSERT_OK(rt);
  Runtime& r = **rt;
  for (int i = 0; i < 300; ++i) {
    int got = r.block_on([&]() -> awaitable<int> {
      auto slot = std::make_shared<OneShot<int>>();
      spawn(r.executor(), [slot]() -> awaitable<void> { slot->set(1); co_return; }, "waker");
      int a = co_await slot->wait();
      int b = co_await run_blocking([] { return 2; });
      co_return a + b;
    }());
    ASSERT_EQ(got, 3) << "round " << i;
  }
}

// A wait completed from another thread (here a blocking job) hands the task's strand
// over with the posted work: the strand's context may be destroyed as soon as the task
// ran, while the waking thread is still returning from the post. Several contexts at
// once, many rounds, so that the window is hit under the sanitizer.
TEST(RuntimeLifecycle, CompletionLeavesNoCopyOfTheStrandOnTheWakingThread) {
  asio::io_context pool(2);
  auto pool_work = asio::make_work_guard(pool);
  std::vector<std::thread> pool_threads;
  for (int i = 0; i < 2; ++i) pool_threads.emplace_back([&] { pool.run(); });
  std::atomic<int> finished{0};
  std::vector<std::thread> users;
  constexpr int kUsers = 4;
  constexpr int kRounds = 500;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        asio::io_context io(1);
        bool done = false;
        asio::co_spawn(
            asio::make_strand(io),
            [&]() -> awaitable<void> {
              co_await detail::async_blocking(pool.get_executor(), [] {}, asio::use_awaitable);
              done = true;
            },
            asio::detached);
        io.run();
        if (done) ++finished;
      }
    });
  }
  for (auto& t : users) t.join();
  pool_work.reset();
  for (auto& t : pool_threads) t.join();
  EXPECT_EQ(finished.load(), kUsers * kRounds);
}

// A set cancelled from another thread may be left holding the last reference to a task
// whose context ends as soon as the task does (block_on's, say). The cancelling thread
// must not release that task's strand after the context is gone. Here the first task of
// the set runs on such a context and many tasks behind it keep the cancelling thread
// posting while that context ends.
TEST(RuntimeLifecycle, CancelLeavesNoCopyOfTheStrandOnTheCancellingThread) {
  asio::io_context pool(1);
  auto pool_work = asio::make_work_guard(pool);
  std::thread pool_thread([&] { pool.run(); });
  constexpr int kRounds = 10;
  constexpr int kBehind = 3000;
  for (int round = 0; round < kRounds; ++round) {
    TaskSet tasks;
    std::atomic<bool> started{false};
    std::thread owner([&] {
      asio::io_context io(1);
      tasks.spawn(
          io.get_executor(),
          [&]() -> awaitable<void> {
            started = true;
            Notify never;
            co_await never.wait();
          },
          "short-lived");
      io.run();
    });
    const auto until = std::chrono::steady_clock::now() + kRealLimit;
    while (!started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(started) << "round " << round;
    for (int i = 0; i < kBehind; ++i) {
      tasks.spawn(
          pool.get_executor(),
          []() -> awaitable<void> {
            Notify never;
            co_await never.wait();
          },
          "behind");
    }
    tasks.cancel_all();
    owner.join();
    ASSERT_TRUE(tasks.wait_empty(kRealLimit)) << "round " << round;
  }
  pool_work.reset();
  pool_thread.join();
}

// A blocking job started outside any runtime (on the process's fallback pool) still runs
// when the program exits: exit waits for it instead of cutting it off while the libraries
// it uses clean up. Run in a fresh child process, where the pool's threads exist.
TEST(FallbackPoolTest, ExitWaitsForTheRunningJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context outside;
        std::latch started(1);
        asio::post(detail::blocking_executor_of(outside.get_executor()), [&started] {
          started.count_down();
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          std::fputs("the job ended\n", stderr);
        });
        started.wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the job ended");
}

// Libraries keep per-thread state that a pool thread frees as it ends, after its last job;
// exit must not go on to the libraries' own cleanup before that is done.
TEST(FallbackPoolTest, ExitWaitsForThePoolThreadsToEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct ThreadState {
    ~ThreadState() {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::fputs("the thread state was freed\n", stderr);
    }
  };
  EXPECT_EXIT(
      {
        asio::io_context outside;
        std::latch ran(1);
        asio::post(detail::blocking_executor_of(outside.get_executor()), [&ran] {
          thread_local ThreadState state;
          (void)state;
          ran.count_down();
        });
        ran.wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "the thread state was freed");
}

}  // namespace
}  // namespace korvel
