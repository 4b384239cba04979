#include "base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#include "base/logging.h"

namespace korvel {

namespace {
constexpr std::string_view kOrigin = "korvel::runtime";
}  // namespace

Error timeout_error() {
  return Error(ErrorKind::kTimeout, "время ожидания истекло").with_code(std::string(kCodeTimedOut));
}
bool is_timeout_error(const Error& e) { return e.is(ErrorKind::kTimeout) && e.has_code(kCodeTimedOut); }
Error cancelled_error() { return Error(ErrorKind::kCancelled, "операция отменена"); }

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// What an execution context knows of the runtime it belongs to.

namespace detail {

struct TaskEntry {
  asio::cancellation_signal signal;
  Executor strand;
  std::string name;
  bool done = false;  // touched on the strand only
};

class ContextBinding : public asio::execution_context::service {
 public:
  using key_type = ContextBinding;
  static inline asio::execution_context::id id;

  explicit ContextBinding(asio::execution_context& ctx) : service(ctx), ctx_(ctx) {}

  void shutdown() override {
    if (auto c = clock()) c->abandon_waits(ctx_);
  }

  std::shared_ptr<Clock> clock() const {
    std::lock_guard lock(mu_);
    return clock_;
  }
  std::optional<Executor> blocking() const {
    std::lock_guard lock(mu_);
    return blocking_;
  }
  std::shared_ptr<TaskSet::State> root() const {
    std::lock_guard lock(mu_);
    return root_;
  }
  void set(std::shared_ptr<Clock> clock, std::optional<Executor> blocking,
           std::shared_ptr<TaskSet::State> root) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
    if (blocking) blocking_ = std::move(blocking);
    if (root) root_ = std::move(root);
  }

 private:
  asio::execution_context& ctx_;
  mutable std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  std::optional<Executor> blocking_;
  std::shared_ptr<TaskSet::State> root_;
};

namespace {

ContextBinding* binding_of(const Executor& ex) {
  if (!ex) return nullptr;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<ContextBinding>(ctx)) return nullptr;
  return &asio::use_service<ContextBinding>(ctx);
}

}  // namespace
}  // namespace detail

void bind_clock(asio::execution_context& ctx, std::shared_ptr<Clock> clock) {
  asio::use_service<detail::ContextBinding>(ctx).set(std::move(clock), std::nullopt, nullptr);
}

std::shared_ptr<Clock> clock_of(const Executor& ex) {
  if (auto* b = detail::binding_of(ex)) {
    if (auto c = b->clock()) return c;
  }
  return default_clock();
}

asio::awaitable<void> sleep_until(MonoTime t) {
  std::shared_ptr<Clock> clock = clock_of(co_await asio::this_coro::executor);
  co_await clock->sleep_until(t);
}

asio::awaitable<void> sleep_for(MonoDuration d) {
  std::shared_ptr<Clock> clock = clock_of(co_await asio::this_coro::executor);
  co_await clock->sleep_until(clock->mono_now() + d);
}

// ---------------------------------------------------------------------------------------
// Task sets.

namespace detail {
namespace {

// Cancels a task from any thread. The task's context may end as soon as the task has,
// while this thread is still returning from the post; so, as with wait completions, this
// thread keeps nothing of the task: the entry, and with it the last copy of the strand,
// goes with the handler to the context's own queue (through its plain executor, a copy
// of which is only a pointer) and enters the strand from a thread of that context.
// REQUIRES: the task's executor belongs to an io_context (every context here is one).
void post_cancel(std::shared_ptr<TaskEntry> e) {
  auto& io = static_cast<asio::io_context&>(asio::query(e->strand, asio::execution::context));
  asio::post(io.get_executor(), [e = std::move(e)]() mutable {
    const Executor strand = e->strand;
    asio::dispatch(strand, [e = std::move(e)] {
      if (!e->done) e->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

}  // namespace
}  // namespace detail

struct TaskSet::State : detail::WaitCore {
  std::map<std::uint64_t, std::shared_ptr<detail::TaskEntry>> tasks;
  std::uint64_t next_task = 1;
  bool closed = false;  // every task spawned from now on starts cancelled
  std::condition_variable emptied;

  // Adds the entry; true when it must be cancelled at once.
  bool add(std::uint64_t* key, std::shared_ptr<detail::TaskEntry> e) {
    std::lock_guard lock(mu);
    *key = next_task++;
    tasks.emplace(*key, std::move(e));
    return closed;
  }
  void remove(std::uint64_t key) {
    std::vector<detail::WaitCompletion> woken;
    {
      std::lock_guard lock(mu);
      tasks.erase(key);
      if (!tasks.empty()) return;
      woken = take_all_locked();
    }
    emptied.notify_all();
    for (auto& c : woken) c({});
  }
  // Posts a cancellation to every task; with `close`, later tasks start cancelled.
  void cancel(bool close) {
    std::vector<std::shared_ptr<detail::TaskEntry>> all;
    {
      std::lock_guard lock(mu);
      if (close) closed = true;
      for (auto& [k, e] : tasks) all.push_back(e);
    }
    for (auto& e : all) detail::post_cancel(std::move(e));
  }
};

namespace detail {
namespace {

// Takes the task out of its sets when its completion handler runs or is destroyed
// (the context went away with the task still suspended).
struct Registration {
  std::shared_ptr<TaskEntry> entry;
  std::shared_ptr<TaskSet::State> set;
  std::uint64_t set_key = 0;
  std::shared_ptr<TaskSet::State> root;
  std::uint64_t root_key = 0;

  Registration() = default;
  Registration(Registration&& o) noexcept
      : entry(std::move(o.entry)),
        set(std::move(o.set)),
        set_key(o.set_key),
        root(std::move(o.root)),
        root_key(o.root_key) {}
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (set) set->remove(set_key);
    if (root) root->remove(root_key);
  }
};

}  // namespace

void launch_task(const Executor& ex, asio::awaitable<void> body, std::string name,
                 const std::shared_ptr<TaskSet::State>& set) {
  Executor strand = asio::make_strand(ex);
  auto entry = std::make_shared<TaskEntry>();
  entry->strand = strand;
  entry->name = std::move(name);

  Registration reg;
  reg.entry = entry;
  bool cancel_now = false;
  if (set) {
    cancel_now |= set->add(&reg.set_key, entry);
    reg.set = set;
  }
  ContextBinding* b = binding_of(ex);
  if (auto root = b ? b->root() : nullptr; root && root != set) {
    cancel_now |= root->add(&reg.root_key, entry);
    reg.root = std::move(root);
  }

  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(),
                     asio::bind_executor(strand, [reg = std::move(reg)](std::exception_ptr e) mutable {
                       reg.entry->done = true;
                       if (e) log_task_exception(reg.entry->name, e);
                     })));
  if (cancel_now) post_cancel(std::move(entry));
}

void log_task_error(std::string_view name, const Error& error) {
  LogLevel level = error.is(ErrorKind::kCancelled) ? LogLevel::kDebug : LogLevel::kWarn;
  lib_log(level, kOrigin, "задача завершилась ошибкой",
          {{"task", std::string(name)}, {"error", error.long_text()}});
}

void log_task_exception(std::string_view name, std::exception_ptr e) {
  if (is_cancellation(e)) {
    lib_log(LogLevel::kDebug, kOrigin, "задача отменена", {{"task", std::string(name)}});
    return;
  }
  std::string what = "неизвестное исключение";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  lib_log(LogLevel::kError, kOrigin, "задача выбросила исключение",
          {{"task", std::string(name)}, {"error", what}});
}

}  // namespace detail

TaskSet::TaskSet() : state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { state_->cancel(true); }

void TaskSet::cancel_all() { state_->cancel(false); }

asio::awaitable<void> TaskSet::join() {
  auto s = state_;
  co_await detail::await_wait(s, [p = s.get()] { return p->tasks.empty(); });
}

bool TaskSet::wait_empty(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->emptied.wait_for(lock, limit, [&] { return state_->tasks.empty(); });
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

// ---------------------------------------------------------------------------------------
// Waiter lists.

namespace detail {

WaitCompletion WaitCore::pop_locked() {
  if (waiters.empty()) return nullptr;
  WaitCompletion c = std::move(waiters.front().complete);
  waiters.pop_front();
  return c;
}

std::vector<WaitCompletion> WaitCore::take_all_locked() {
  std::vector<WaitCompletion> all;
  all.reserve(waiters.size());
  for (auto& w : waiters) all.push_back(std::move(w.complete));
  waiters.clear();
  return all;
}

void start_wait(const std::shared_ptr<WaitCore>& core, const std::function<bool()>& ready_locked,
                WaitCompletion complete, std::uint64_t* id_out) {
  {
    std::lock_guard lock(core->mu);
    if (!ready_locked()) {
      *id_out = core->next_id++;
      core->waiters.push_back({*id_out, std::move(complete)});
      return;
    }
  }
  *id_out = 0;
  complete({});
}

void cancel_wait(const std::shared_ptr<WaitCore>& core, std::uint64_t id) {
  WaitCompletion c;
  {
    std::lock_guard lock(core->mu);
    for (auto it = core->waiters.begin(); it != core->waiters.end(); ++it) {
      if (it->id == id) {
        c = std::move(it->complete);
        core->waiters.erase(it);
        break;
      }
    }
  }
  if (c) c(asio::error::operation_aborted);
}

asio::awaitable<void> await_wait(std::shared_ptr<WaitCore> core, std::function<bool()> ready) {
  co_await async_wait(std::move(core), std::move(ready), asio::use_awaitable);
}

namespace {
void abort_all(WaitCore& core) {
  std::vector<WaitCompletion> left;
  {
    std::lock_guard lock(core.mu);
    left = core.take_all_locked();
  }
  for (auto& c : left) c(asio::error::operation_aborted);
}
}  // namespace

}  // namespace detail

// ---------------------------------------------------------------------------------------
// AsyncMutex and Notify.

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}
AsyncMutex::~AsyncMutex() { detail::abort_all(*core_); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto core = core_;
  co_await detail::await_wait(core, [c = core.get()] {
    if (c->locked) return false;
    c->locked = true;
    return true;
  });
  co_return Guard(std::move(core));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mu);
  if (core_->locked || !core_->waiters.empty()) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(core_->mu);
  return core_->waiters.size();
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::move(o.core_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!core_) return;
  auto core = std::move(core_);
  core_ = nullptr;
  detail::WaitCompletion next;
  {
    std::lock_guard lock(core->mu);
    // The lock passes straight to the longest waiter, so nobody can barge in between.
    next = core->pop_locked();
    if (!next) core->locked = false;
  }
  if (next) next({});
}

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
Notify::~Notify() { detail::abort_all(*core_); }

void Notify::notify_one() {
  detail::WaitCompletion next;
  {
    std::lock_guard lock(core_->mu);
    next = core_->pop_locked();
    if (!next) core_->permit = true;
  }
  if (next) next({});
}

void Notify::notify_all() {
  std::vector<detail::WaitCompletion> all;
  {
    std::lock_guard lock(core_->mu);
    all = core_->take_all_locked();
  }
  for (auto& c : all) c({});
}

asio::awaitable<void> Notify::wait() {
  auto core = core_;
  co_await detail::await_wait(core, [c = core.get()] { return std::exchange(c->permit, false); });
}

asio::awaitable<Status> Notify::wait_for(MonoDuration limit) {
  co_return co_await with_timeout(wait(), limit);
}

// ---------------------------------------------------------------------------------------
// Runtime.

namespace {

// An io_context whose pending handlers can be destroyed without destroying its services:
// objects that outlive the runtime's end (a node a test still holds, with its timers and
// strands) then unregister from services that are still there.
class PoolContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void drop_pending() { shutdown(); }
};

// One io_context run by a fixed number of named threads.
struct Pool {
  std::unique_ptr<PoolContext> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;

  void make(int n) {
    io = std::make_unique<PoolContext>(n);
    work.emplace(io->get_executor());
  }

  Status start(int n, const char* name) {
    try {
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([this, name] {
          pthread_setname_np(pthread_self(), name);
          for (;;) {
            try {
              io->run();
              return;
            } catch (const std::exception& e) {
              // A handler outside our tasks threw; the pool keeps running.
              lib_log(LogLevel::kError, kOrigin, "исключение в потоке среды выполнения",
                      {{"error", e.what()}});
            } catch (...) {
              lib_log(LogLevel::kError, kOrigin, "исключение в потоке среды выполнения", {});
            }
          }
        });
        ids.push_back(threads.back().get_id());
      }
    } catch (const std::system_error& e) {
      stop_and_join();
      return fail(Error::from_errno(e.code().value(), "не удалось запустить поток среды выполнения"));
    }
    return {};
  }

  void stop_and_join() {
    work.reset();
    if (io) io->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }

  bool has_thread(std::thread::id id) const {
    for (auto& i : ids) {
      if (i == id) return true;
    }
    return false;
  }
};

}  // namespace

struct Runtime::Impl {
  RuntimeOptions options;
  std::shared_ptr<Clock> clock;
  TaskSet root;  // outlives both contexts: their destruction removes tasks from it
  Pool blocking;
  Pool workers;
  std::mutex shutdown_mu;
  bool down = false;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  auto rt = std::unique_ptr<Runtime>(new Runtime(std::make_unique<Impl>()));
  Impl& m = *rt->impl_;
  m.clock = options.clock ? options.clock : default_clock();
  m.options = std::move(options);
  int workers = std::max(1, m.options.workers);
  int blocking = std::max(1, m.options.blocking_threads);

  // Each context is bound before its threads start, so every task sees its binding.
  m.blocking.make(blocking);
  asio::use_service<detail::ContextBinding>(*m.blocking.io)
      .set(m.clock, Executor(m.blocking.io->get_executor()), nullptr);
  m.workers.make(workers);
  asio::use_service<detail::ContextBinding>(*m.workers.io)
      .set(m.clock, Executor(m.blocking.io->get_executor()), m.root.state_);

  Status st = m.blocking.start(blocking, m.options.blocking_name);
  if (st) st = m.workers.start(workers, m.options.worker_name);
  if (!st) {
    m.workers.stop_and_join();
    m.blocking.stop_and_join();
    m.down = true;
    return fail(st.error());
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->workers.io->get_executor(); }
asio::io_context& Runtime::io_context() { return *impl_->workers.io; }
Executor Runtime::blocking_executor() const { return impl_->blocking.io->get_executor(); }
Clock& Runtime::clock() const { return *impl_->clock; }
std::shared_ptr<Clock> Runtime::shared_clock() const { return impl_->clock; }
TaskSet& Runtime::tasks() { return impl_->root; }
bool Runtime::on_worker() const { return impl_->workers.has_thread(std::this_thread::get_id()); }

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->down) return;
  impl_->down = true;
  Impl& m = *impl_;
  auto self = std::this_thread::get_id();
  if (m.workers.has_thread(self) || m.blocking.has_thread(self)) {
    std::fputs("korvel: the runtime was shut down from one of its own threads\n", stderr);
    std::abort();
  }
  m.root.state_->cancel(true);
  if (!m.root.wait_empty(m.options.shutdown_grace)) {
    lib_log(LogLevel::kWarn, kOrigin, "задачи не завершились после отмены",
            {{"left", std::to_string(m.root.size())}});
  }
  m.workers.stop_and_join();
  m.clock->abandon_waits(*m.workers.io);
  // Jobs not started yet are dropped; the running ones finish first.
  m.blocking.stop_and_join();
  m.blocking.io->drop_pending();
  // Destroys the coroutines still suspended; their destructors run here. The contexts
  // themselves go with the runtime.
  m.workers.io->drop_pending();
}

void Runtime::block_on_void(asio::awaitable<void> task) {
  asio::io_context local(1);
  auto local_root = std::make_shared<TaskSet::State>();
  asio::use_service<detail::ContextBinding>(local).set(impl_->clock, blocking_executor(), local_root);
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(local, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  {
    // An operation that completes here without counting as work (another module's)
    // must not find the context stopped: run_one would then return at once, forever.
    auto busy = asio::make_work_guard(local);
    while (!done) local.run_one();
  }
  // Tasks this one left on the local context must not outlive it.
  local_root->cancel(true);
  auto until = std::chrono::steady_clock::now() + impl_->options.shutdown_grace;
  for (;;) {
    {
      std::lock_guard lock(local_root->mu);
      if (local_root->tasks.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    local.run_one_for(std::chrono::milliseconds(50));
    if (local.stopped()) local.restart();
  }
  impl_->clock->abandon_waits(local);
  if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------------------
// Blocking pool.

namespace detail {

// How long exit waits for the fallback pool's running jobs; every blocking job has its
// own bound, this one only keeps a job stuck on a read from holding exit forever.
constexpr std::chrono::seconds kFallbackExitGrace{5};

Executor blocking_executor_of(const Executor& ex) {
  if (auto* b = binding_of(ex)) {
    if (auto pool = b->blocking()) return *pool;
  }
  // Outside a runtime: a small pool for the rest of the process, never destroyed, so no
  // job can outlive it. At exit the pool stops taking jobs and waits a bounded time for
  // the ones running: a job cut off by exit would run on while the libraries it uses
  // clean up (a TLS fetch then crashes in OpenSSL's exit handler). Once the jobs ended,
  // exit also joins the threads: a thread past its last job still frees the per-thread
  // state of those libraries as it ends, which must not overlap their cleanup either.
  struct Fallback {
    asio::io_context io{2};
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    std::vector<std::thread> threads;
  };
  static Fallback* fallback = [] {
    auto* pool = new Fallback;
    for (int i = 0; i < 2; ++i) {
      {
        std::lock_guard lock(pool->mu);
        ++pool->running;
      }
      pool->threads.emplace_back([pool] {
        pthread_setname_np(pthread_self(), "korvel-blocking");
        auto work = asio::make_work_guard(pool->io);
        pool->io.run();
        std::lock_guard lock(pool->mu);
        --pool->running;
        pool->idle.notify_all();
      });
    }
    std::atexit([] {
      fallback->io.stop();
      bool ended = false;
      {
        std::unique_lock lock(fallback->mu);
        ended = fallback->idle.wait_for(lock, kFallbackExitGrace, [] { return fallback->running == 0; });
      }
      // Past their last job the threads only end. One still stuck in a job is left to exit
      // (the pool is never destroyed, so its std::thread needs no detach).
      if (!ended) return;
      for (auto& t : fallback->threads) t.join();
    });
    return pool;
  }();
  return fallback->io.get_executor();
}

}  // namespace detail

}  // namespace korvel
