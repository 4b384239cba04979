// The asynchronous runtime and the small toolkit every task of the core is built from.
//
// Threading contract
// - A Runtime owns two pools. The workers (4 threads) run one asio::io_context: sockets,
//   timers, strands and coroutines. One io_context run by several threads (rather than a
//   thread_pool) because every asio I/O object binds to it, strands over it serialise
//   handlers, and the runtime controls its threads (names, joining). The blocking pool
//   runs jobs that hold a thread for long: files, the database, digests, pictures. No
//   coroutine blocks a worker: it hands such work to run_blocking.
// - Every task started by spawn or TaskSet::spawn runs on a strand of its own, so its
//   resumptions never overlap and cancellation reaches it on that strand. Tasks that
//   share state share a strand, use AsyncMutex, or hold a plain mutex only to copy or
//   replace a value; no plain mutex is ever held across co_await.
// - Cancellation: the pending operation of a cancelled task completes with
//   operation_aborted, which use_awaitable throws as asio::system_error; every later
//   co_await of the task throws too, so the coroutine unwinds and its destructors run.
//   spawn counts that exception as a normal end, not a failure.
// - Waits of the toolkit (sleep_for, with_timeout, the wait_for members) run on the Clock
//   bound to the execution context the coroutine runs on (a Runtime binds its clock to
//   its contexts; bind_clock does it for others), else on the process default clock.
// - AsyncMutex, Notify, OneShot and TaskSet are thread-safe: their members that do not
//   await may be called from any thread, also outside the runtime. A waiter always resumes
//   on its own executor, never inside the call that released it.
// - Runtime::shutdown (also run by the destructor) cancels every task spawned on the
//   runtime, waits a bounded time for them to end, stops both pools and joins their
//   threads; coroutines left are destroyed with the runtime. REQUIRES: not called from a
//   thread of the runtime.
//
// Compiler trap (g++ 12): a temporary of a closure or aggregate type with a non-trivial
// destructor, created in a full-expression that contains co_await, is destroyed twice.
// `co_await run_blocking([path] { ... })` or `co_await send(Msg{.text = s})` is a double
// free. Bind such a value to a named local first, then co_await with std::move(local),
// or pass the values as arguments (run_blocking(fn, args...)). It does not matter whether
// the called function is a coroutine: a plain function taking the closure by value is hit
// the same way, and so is a closure converted to std::function on the way: no signature
// here can shield a caller. Temporaries of classes with constructors (std::string,
// std::shared_ptr) are not affected, nor are closures capturing only references or
// pointers (nothing to destroy).
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace korvel {

using Executor = asio::any_io_executor;

class TaskSet;

// The code of timeout_error(): a bounded wait of this process ran out. An error of kind
// kTimeout without it is one that the awaited operation reported itself (a peer's answer,
// the transport's idle limit, a bound of its own further down).
inline constexpr std::string_view kCodeTimedOut = "timed_out";
// «время ожидания истекло», kind kTimeout, code kCodeTimedOut: a bounded wait ran out.
Error timeout_error();
// True for timeout_error(), also once wrapped: the wait itself ran out.
bool is_timeout_error(const Error& e);
// «операция отменена», kind kCancelled.
Error cancelled_error();
// True for the exception a cancelled asio operation throws (operation_aborted).
bool is_cancellation(const std::exception_ptr& e);

struct RuntimeOptions {
  int workers = 4;
  int blocking_threads = 8;
  // Thread names (at most 15 bytes, the system's limit).
  const char* worker_name = "korvel-worker";
  const char* blocking_name = "korvel-blocking";
  std::shared_ptr<Clock> clock;  // nullptr: the process default clock
  // How long shutdown waits for cancelled tasks to unwind before it stops the workers.
  std::chrono::milliseconds shutdown_grace{3000};
};

class Runtime {
 public:
  // Starts the threads; fails with the operating system's text when one cannot start.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;            // the workers
  asio::io_context& io_context();        // for I/O objects bound to the workers
  Executor blocking_executor() const;    // the blocking pool
  Clock& clock() const;
  std::shared_ptr<Clock> shared_clock() const;
  TaskSet& tasks();                      // every task spawned on the workers is in it
  bool on_worker() const;                // the calling thread is one of the workers

  // Runs `task` on the calling thread, which blocks until it ends, and returns its value
  // (rethrowing its exception). The task's own executor is a context of that thread bound
  // to this runtime's clock and blocking pool; tasks it spawns on executor() run on the
  // workers. Tasks spawned on its own executor are cancelled when `task` ends.
  // REQUIRES: not called from a thread of the runtime.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Cancels all tasks, stops and joins both pools. Idempotent.
  void shutdown();

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  void block_on_void(asio::awaitable<void> task);
  std::unique_ptr<Impl> impl_;
};

// Binds `clock` to a context that no Runtime made (a test's own io_context), for the
// toolkit's waits of coroutines running on it.
void bind_clock(asio::execution_context& ctx, std::shared_ptr<Clock> clock);
// The clock of the context `ex` runs on, else the process default clock.
std::shared_ptr<Clock> clock_of(const Executor& ex);

// Waits on the clock of the current context; cancellable.
asio::awaitable<void> sleep_for(MonoDuration d);
asio::awaitable<void> sleep_until(MonoTime t);

// ---------------------------------------------------------------------------------------
// Bounded wait.

namespace detail {
template <typename T>
struct is_expected : std::false_type {};
template <typename V>
struct is_expected<std::expected<V, Error>> : std::true_type {};

template <typename T>
struct timeout_result {
  using type = Result<T>;
};
template <>
struct timeout_result<void> {
  using type = Status;
};
template <typename V>
struct timeout_result<std::expected<V, Error>> {
  using type = std::expected<V, Error>;
};
}  // namespace detail

// Result<T> for a plain T, Status for void, the same type for Result<V> and Status.
template <typename T>
using TimeoutResult = typename detail::timeout_result<T>::type;

// Runs `op` for at most `limit` on the current context's clock. When time is up the
// operation is cancelled and awaited to its end (its destructors have run), and the
// result is timeout_error(). A success that arrived together with the timeout is kept
// (for a plain T or void every normal end is a success; for Result<V> and Status a
// value). An exception of `op` (also a cancellation of the caller) is rethrown.
// `op` runs on the caller's executor, which must not run two handlers at once (a
// strand, as every spawned task has, or a context run by one thread).
template <typename T>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> op, MonoDuration limit);

// ---------------------------------------------------------------------------------------
// Blocking pool.

// Runs fn(args...) on the blocking pool of the current context's runtime (a small
// process-wide pool outside a runtime) and resumes on the caller's executor with its value
// or its exception. Cancelling the caller ends the wait at once; fn itself cannot be
// interrupted, runs to its end and its value is dropped. The arguments are moved into the
// call. Passing them here rather than capturing them is the form the compiler trap above
// cannot reach: `co_await run_blocking(read_file, path)` is safe where
// `co_await run_blocking([path] { return read_file(path); })` is a double free.
// Since a cancelled caller stops waiting, the job may outlive the caller's frame and
// whatever the caller's owner frees next: the job gets values and shared owners, never
// references (std::ref is refused) nor pointers into the frame or into another's object.
template <typename F, typename... Args>
asio::awaitable<std::invoke_result_t<F&, Args...>> run_blocking(F fn, Args... args);

// run_blocking of fn(*owner, args...) for a function that works on a shared object (a
// node's vault, the node itself): the job holds `owner` until it ends.
template <typename T, typename F, typename... Args>
asio::awaitable<std::invoke_result_t<F&, T&, Args...>> run_blocking_on(std::shared_ptr<T> owner, F fn,
                                                                       Args... args);

// ---------------------------------------------------------------------------------------
// Detached tasks.

// Starts `task` as a detached task on a new strand of `ex`. A failed Result or Status is
// logged with the task's name, so is an exception (a cancellation only at debug level);
// nothing escapes. Tasks on a Runtime's workers belong to Runtime::tasks().
template <typename T>
void spawn(const Executor& ex, asio::awaitable<T> task, std::string name);
// The same for a callable that makes the task; it is kept alive until the task ends, so a
// lambda coroutine may use its captures.
template <typename F>
  requires std::invocable<F&>
void spawn(const Executor& ex, F make_task, std::string name);

// Tasks owned as a whole: cancel_all cancels every task of the set, join waits until
// none is left. Destroying the set cancels what is left and does not wait.
class TaskSet {
 public:
  TaskSet();
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  template <typename T>
  void spawn(const Executor& ex, asio::awaitable<T> task, std::string name);
  template <typename F>
    requires std::invocable<F&>
  void spawn(const Executor& ex, F make_task, std::string name);

  // Cancels every task running now; tasks spawned later run normally.
  void cancel_all();
  // Resumes once the set is empty (at once when it is). Does not cancel anything.
  asio::awaitable<void> join();
  // Blocks the calling thread (outside the runtime) until the set is empty; false when
  // tasks are still running after `limit`.
  bool wait_empty(std::chrono::milliseconds limit) const;
  std::size_t size() const;

  struct State;

 private:
  friend class Runtime;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------
// Synchronisation primitives.

namespace detail {
// Completes one waiter: posts its handler to the handler's executor with the given code.
using WaitCompletion = std::move_only_function<void(std::error_code)>;

// The waiter list shared by the primitives. `mu` also guards the primitive's own fields.
struct WaitCore {
  std::mutex mu;
  struct Waiter {
    std::uint64_t id;
    WaitCompletion complete;
  };
  std::list<Waiter> waiters;
  std::uint64_t next_id = 1;

  // Removes and returns the oldest waiter's completion (mu held); empty when none waits.
  WaitCompletion pop_locked();
  // Removes all waiters (mu held).
  std::vector<WaitCompletion> take_all_locked();
};

// Registers a wait on `core`, unless `ready_locked()` (called with core->mu held) says
// it is satisfied at once. Completes with an error code: none, or operation_aborted when
// cancelled or when the primitive went away.
void start_wait(const std::shared_ptr<WaitCore>& core, const std::function<bool()>& ready_locked,
                WaitCompletion complete, std::uint64_t* id_out);
void cancel_wait(const std::shared_ptr<WaitCore>& core, std::uint64_t id);

// A completion runs on the thread that woke the waiter (a worker, a blocking job), which
// may still be returning from the post after the handler ran and its context was
// destroyed. So it keeps nothing of the handler's executor: the handler goes with its
// tracked work to the context's own queue, through the context's plain executor (a copy
// of that is only a pointer), and enters the handler's executor (a strand, say) from a
// thread of that context, where every executor copy then ends while the context runs.
template <typename Handler, typename Work>
struct DeliverWait {
  Handler handler;
  Work work;
  std::error_code ec;
  void operator()() {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  }
};

// REQUIRES: the handler's executor belongs to an io_context (every context here is one).
template <typename Handler>
WaitCompletion make_completion(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto& io = static_cast<asio::io_context&>(asio::query(work, asio::execution::context));
  return [handler = std::move(handler), work = std::move(work), &io](std::error_code ec) mutable {
    DeliverWait<Handler, decltype(work)> deliver{std::move(handler), std::move(work), ec};
    asio::post(io.get_executor(), [deliver = std::move(deliver)]() mutable {
      auto target = asio::prefer(deliver.work, asio::execution::outstanding_work.untracked);
      asio::dispatch(target, std::move(deliver));
    });
  };
}

struct CancelWait {
  std::weak_ptr<WaitCore> core;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto c = core.lock()) cancel_wait(c, id);
  }
};

template <typename Token>
auto async_wait(std::shared_ptr<WaitCore> core, std::function<bool()> ready_locked,
                Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<WaitCore> core, std::function<bool()> ready) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::uint64_t id = 0;
        // The slot is set up before the wait can complete, and its id is written under
        // the lock before the waiter is listed: once listed, another thread may complete
        // the wait, and the completion clears the slot.
        if (slot.is_connected()) {
          auto& cancel = slot.template emplace<CancelWait>(CancelWait{core, 0});
          start_wait(core, ready, make_completion(std::move(handler)), &cancel.id);
        } else {
          start_wait(core, ready, make_completion(std::move(handler)), &id);
        }
      },
      token, std::move(core), std::move(ready_locked));
}

// Awaits a wait and throws operation_aborted when it was aborted.
asio::awaitable<void> await_wait(std::shared_ptr<WaitCore> core, std::function<bool()> ready);

struct MutexCore : WaitCore {
  bool locked = false;
};
struct NotifyCore : WaitCore {
  bool permit = false;
};
}  // namespace detail

// A mutex for coroutines: lock() waits without blocking a thread; waiters get the lock
// in the order they asked (FIFO). A cancelled lock() leaves the queue.
class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlocked; may outlive the mutex object.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : core_(std::move(o.core_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    bool owns_lock() const { return core_ != nullptr; }
    // Releases early: the longest waiter gets the lock. The destructor then does nothing.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MutexCore> core_;
  };

  AsyncMutex();
  ~AsyncMutex();  // waiters left are aborted
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits, else nothing.
  std::optional<Guard> try_lock();
  // The number of lock() calls waiting now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexCore> core_;
};

// A wake-up signal with a remembered permit: notify_one with nobody waiting stores one
// permit (at most one), which the next wait takes at once.
class Notify {
 public:
  Notify();
  ~Notify();  // waiters left are aborted
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest waiter, or stores the permit.
  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_all();
  // Takes the permit or waits for a notify_one/notify_all.
  asio::awaitable<void> wait();
  // wait() bounded by `limit`: timeout_error() when nothing came.
  asio::awaitable<Status> wait_for(MonoDuration limit);

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

// A slot set once; any number of waiters get a copy of the value.
template <typename T>
  requires std::copy_constructible<T>
class OneShot {
 public:
  OneShot() : core_(std::make_shared<Core>()) {}
  ~OneShot() {
    std::vector<detail::WaitCompletion> left;
    {
      std::lock_guard lock(core_->mu);
      left = core_->take_all_locked();
    }
    for (auto& c : left) c(asio::error::operation_aborted);
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Stores the value and wakes every waiter; false (and nothing changes) when already set.
  bool set(T value) {
    std::vector<detail::WaitCompletion> woken;
    {
      std::lock_guard lock(core_->mu);
      if (core_->value) return false;
      core_->value.emplace(std::move(value));
      woken = core_->take_all_locked();
    }
    for (auto& c : woken) c({});
    return true;
  }
  bool is_set() const {
    std::lock_guard lock(core_->mu);
    return core_->value.has_value();
  }
  std::optional<T> try_get() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }
  // The value, once set.
  asio::awaitable<T> wait() {
    auto core = core_;
    co_await detail::await_wait(core, [c = core.get()] { return c->value.has_value(); });
    std::lock_guard lock(core->mu);
    co_return *core->value;
  }
  // wait() bounded by `limit`: timeout_error() when not set in time.
  asio::awaitable<Result<T>> wait_for(MonoDuration limit) {
    co_return co_await with_timeout(wait(), limit);
  }

 private:
  struct Core : detail::WaitCore {
    std::optional<T> value;
  };
  std::shared_ptr<Core> core_;
};

// =======================================================================================
// Implementation of the templates.

namespace detail {

void log_task_error(std::string_view name, const Error& error);
void log_task_exception(std::string_view name, std::exception_ptr e);

template <typename T>
asio::awaitable<void> run_logged(asio::awaitable<T> task, std::string name) {
  static_assert(std::is_void_v<T> || is_expected<T>::value,
                "a spawned task returns void, Status or Result<T>");
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      T r = co_await std::move(task);
      if (!r) log_task_error(name, r.error());
    }
  } catch (...) {
    log_task_exception(name, std::current_exception());
  }
}

template <typename F>
asio::awaitable<void> run_logged_fn(F make_task, std::string name) {
  std::optional<std::invoke_result_t<F&>> task;
  try {
    task.emplace(make_task());
  } catch (...) {
    log_task_exception(name, std::current_exception());
    co_return;
  }
  co_await run_logged(std::move(*task), std::move(name));
}

struct TaskEntry;
// Starts `body` on a new strand of `ex`, as a member of `set` (may be null) and of the
// root set of ex's runtime (when ex belongs to one).
void launch_task(const Executor& ex, asio::awaitable<void> body, std::string name,
                 const std::shared_ptr<TaskSet::State>& set);

template <typename T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>>
wrap_optional(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

// The blocking pool for the current context, and the hand-off of one job to it.
Executor blocking_executor_of(const Executor& ex);
using BlockingJob = std::move_only_function<void()>;

struct BlockingHandoff {
  std::mutex mu;
  std::optional<WaitCompletion> complete;  // taken by whoever finishes first
  void finish(std::error_code ec) {
    std::optional<WaitCompletion> c;
    {
      std::lock_guard lock(mu);
      c.swap(complete);
    }
    if (c && *c) (*c)(ec);
  }
};

struct CancelBlocking {
  std::weak_ptr<BlockingHandoff> handoff;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto h = handoff.lock()) h->finish(asio::error::operation_aborted);
  }
};

template <typename Token>
auto async_blocking(Executor pool, BlockingJob job, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, Executor pool, BlockingJob job) {
        auto handoff = std::make_shared<BlockingHandoff>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        handoff->complete.emplace(make_completion(std::move(handler)));
        if (slot.is_connected()) slot.template emplace<CancelBlocking>(CancelBlocking{handoff});
        asio::post(pool, [handoff, job = std::move(job)]() mutable {
          job();
          handoff->finish({});
        });
      },
      token, std::move(pool), std::move(job));
}

}  // namespace detail

template <typename T>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> op, MonoDuration limit) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Clock> clock = clock_of(executor);
  MonoTime deadline = clock->mono_now() + limit;
  auto group = ex::make_parallel_group(
      asio::co_spawn(executor, detail::wrap_optional(std::move(op)), ex::deferred),
      asio::co_spawn(executor, clock->sleep_until(deadline), ex::deferred));
  auto [order, e0, r0, e1] =
      co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (!e0 && r0) {
    // A value is kept even when the deadline's completion ran first: the operation may
    // have taken it from somewhere (a lock, a queue). Only an error that came after the
    // deadline is taken as the effect of the cancellation.
    bool keep = true;
    if constexpr (detail::is_expected<T>::value) keep = order[0] == 0 || r0->has_value();
    if (keep) {
      if constexpr (std::is_void_v<T>) {
        co_return Status{};
      } else {
        co_return TimeoutResult<T>(std::move(*r0));
      }
    }
  }
  if (!e1) co_return fail(timeout_error());
  if (e0) std::rethrow_exception(e0);
  std::rethrow_exception(e1);
}

namespace detail {
template <typename T>
inline constexpr bool is_reference_wrapper = false;
template <typename T>
inline constexpr bool is_reference_wrapper<std::reference_wrapper<T>> = true;

template <typename T, typename F, typename... Args>
std::invoke_result_t<F&, T&, Args...> call_on(std::shared_ptr<T> owner, F fn, Args... args) {
  return std::invoke(fn, *owner, std::move(args)...);
}
}  // namespace detail

template <typename F, typename... Args>
asio::awaitable<std::invoke_result_t<F&, Args...>> run_blocking(F fn, Args... args) {
  static_assert(!(detail::is_reference_wrapper<Args> || ...),
                "a blocking job may outlive the caller: hand it a shared owner (run_blocking_on), not a reference");
  using R = std::invoke_result_t<F&, Args...>;
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto executor = co_await asio::this_coro::executor;
  detail::BlockingJob job = [outcome, fn = std::move(fn), ... args = std::move(args)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(fn, std::move(args)...);
        outcome->value.emplace();
      } else {
        outcome->value.emplace(std::invoke(fn, std::move(args)...));
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  co_await detail::async_blocking(detail::blocking_executor_of(executor), std::move(job),
                                  asio::use_awaitable);
  // The job finished before the completion was posted, so its outcome is complete here.
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

template <typename T, typename F, typename... Args>
asio::awaitable<std::invoke_result_t<F&, T&, Args...>> run_blocking_on(std::shared_ptr<T> owner, F fn,
                                                                       Args... args) {
  co_return co_await run_blocking(detail::call_on<T, F, Args...>, std::move(owner), std::move(fn),
                                  std::move(args)...);
}

template <typename T>
void spawn(const Executor& ex, asio::awaitable<T> task, std::string name) {
  std::string n = name;
  detail::launch_task(ex, detail::run_logged(std::move(task), std::move(name)), std::move(n), nullptr);
}

template <typename F>
  requires std::invocable<F&>
void spawn(const Executor& ex, F make_task, std::string name) {
  std::string n = name;
  detail::launch_task(ex, detail::run_logged_fn(std::move(make_task), std::move(name)), std::move(n),
                      nullptr);
}

template <typename T>
void TaskSet::spawn(const Executor& ex, asio::awaitable<T> task, std::string name) {
  std::string n = name;
  detail::launch_task(ex, detail::run_logged(std::move(task), std::move(name)), std::move(n), state_);
}

template <typename F>
  requires std::invocable<F&>
void TaskSet::spawn(const Executor& ex, F make_task, std::string name) {
  std::string n = name;
  detail::launch_task(ex, detail::run_logged_fn(std::move(make_task), std::move(name)), std::move(n),
                      state_);
}

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    block_on_void([](asio::awaitable<T> t, std::optional<T>* out) -> asio::awaitable<void> {
      out->emplace(co_await std::move(t));
    }(std::move(task), &out));
    return std::move(*out);
  }
}

}  // namespace korvel
