#include "core/watchdog.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/dropped.h"
#include "base/fs.h"
#include "core/diag.h"
#include "core/journal.h"
#include "core/version.h"

namespace korvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The base instant, as steady_clock ticks; written once under g_base_once.
std::once_flag g_base_once;
std::atomic<bool> g_base_set{false};
std::atomic<steady_clock::rep> g_base_ticks{0};
// The process-wide copy of the last heartbeat.
std::atomic<std::uint64_t> g_last_beat{0};
std::atomic<int> g_threads{0};

steady_clock::time_point base_instant() {
  return steady_clock::time_point(steady_clock::duration(g_base_ticks.load()));
}

// Milliseconds from the base instant to now; 0 when the clock reads earlier.
std::uint64_t elapsed_ms() {
  auto d = std::chrono::duration_cast<milliseconds>(steady_clock::now() - base_instant()).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// What the heartbeat task and the thread of one watchdog share.
struct Shared {
  std::atomic<std::uint64_t> heartbeat{0};
  std::atomic<bool> alive{true};
};

std::uint64_t silence_ms(const Shared& s) {
  std::uint64_t now = elapsed_ms();
  std::uint64_t beat = s.heartbeat.load();
  return now > beat ? now - beat : 0;
}

asio::awaitable<void> watchdog_heartbeat(std::shared_ptr<Shared> shared, milliseconds beat) {
  // Runs when the frame goes: the task ended, was cancelled, or the runtime dropped it.
  struct ClearAlive {
    Shared* s;
    ~ClearAlive() { s->alive.store(false); }
  } clear_alive{shared.get()};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::uint64_t now = elapsed_ms();
    shared->heartbeat.store(now);
    g_last_beat.store(now);
    // The runtime's own timer, not the injectable clock: the beat measures real progress.
    timer.expires_after(beat);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void write_hang_report(const std::filesystem::path& data_dir, const Clock& wall,
                       std::uint64_t silence) {
  std::int64_t unix_s = wall.unix_ms() / 1000;
  if (unix_s < 0) unix_s = 0;
  std::filesystem::path path = data_dir / fmt::format("hang-{}.txt", unix_s);
  drop_failure(diag_log,
               write_file_atomic(path, fmt::format("Ядро {} не отвечает {} с\n\n", kCoreVersion, silence / 1000)),
               "сторож: строка ниже и запись в журнале всё равно называют файл");
  diag_log(fmt::format("сторож: ядро зависло ({} с без ответа) — потоки записаны в {}",
                       silence / 1000, path.string()));
  journal_append("app", "Ядро зависло и перезапущено", path.string());
}

void watchdog_thread(std::shared_ptr<Shared> shared, std::filesystem::path data_dir,
                     WatchdogConfig config) {
  pthread_setname_np(pthread_self(), "korvel-watchdog");
  struct Count {
    ~Count() { g_threads.fetch_sub(1); }  // counted up by watchdog_start
  } count;
  std::shared_ptr<Clock> wall = config.wall ? config.wall : default_clock();
  const std::uint64_t hang = static_cast<std::uint64_t>(config.hang.count());
  for (;;) {
    std::this_thread::sleep_for(config.check);
    if (!shared->alive.load()) return;
    std::uint64_t silence = silence_ms(*shared);
    if (silence < hang) continue;
    write_hang_report(data_dir, *wall, silence);
    // One report per episode: wait for the heartbeat to come back, whatever the core does
    // meanwhile. A core that stops during the hang leaves the thread waiting; the process
    // ends it.
    while (silence_ms(*shared) >= hang) std::this_thread::sleep_for(config.check);
  }
}

}  // namespace

void watchdog_start(Runtime& runtime, const std::filesystem::path& data_dir,
                    WatchdogConfig config) {
  std::call_once(g_base_once, [] {
    g_base_ticks.store(steady_clock::now().time_since_epoch().count());
    g_base_set.store(true);
  });
  auto shared = std::make_shared<Shared>();
  // Silence counts from this start until the first beat. Left at 0, a watchdog started
  // later in the process would take the whole time since the base instant for silence
  // should its first beat be late, and report a hang that never was.
  shared->heartbeat.store(elapsed_ms());
  spawn(runtime.executor(), watchdog_heartbeat(shared, config.beat), "watchdog_heartbeat");
  g_threads.fetch_add(1);
  try {
    std::thread(watchdog_thread, shared, data_dir, std::move(config)).detach();
  } catch (const std::system_error& e) {
    g_threads.fetch_sub(1);
    diag_log(fmt::format("сторож: не удалось запустить поток: {}", e.what()));
  }
}

std::optional<steady_clock::time_point> watchdog_base_instant() {
  if (!g_base_set.load()) return std::nullopt;
  return base_instant();
}

std::uint64_t watchdog_last_heartbeat_ms() { return g_last_beat.load(); }

int test_watchdog_threads() { return g_threads.load(); }

}  // namespace korvel
