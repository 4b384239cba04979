// The power watch and the live task: what link start runs for the feature.
#include <fmt/format.h>

#include "base/runtime.h"
#include "core/config.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/screen.h"
#include "features/security/security.h"
#include "features/devices/devices_internal.h"

namespace korvel {
namespace {

constexpr std::chrono::seconds kIdleCheckEvery{15};
// A new reading of the watch is acted on within this, so that the idle lock comes within
// the watch's own step after the minutes rather than a step of this loop later too.
constexpr std::chrono::seconds kIdleReadingEvery{1};
constexpr std::chrono::seconds kBootEventAfter{5};

// One power event, handed from the watcher's thread to the node's workers; `done` is
// called once the event has been announced.
void on_power_signal(std::weak_ptr<LinkNode> weak, PowerSignal signal, std::function<void()> done) {
  Link node = weak.lock();
  if (!node) {
    done();
    return;
  }
  std::string ev = power_signal_name(signal);
  spawn(
      node->executor,
      [node, ev, done]() -> asio::awaitable<void> {
        co_await live_local_event(node, ev);
        done();
      },
      "power event");
}

asio::awaitable<void> idle_loop(Link node) {
  DevicesState& st = devices_state(*node);
  if (node->env->headless()) {
    set_app_on_screen(node, false, true);
    co_return;
  }
  // Without the security feature in the build nothing locks the browser when idle.
  const SecurityApi* security = node->published<SecurityApi>();
  std::optional<bool> previous;
  IdleSpan span;
  // How long the user had been idle when the idle lock held: an unlock from another
  // device while nobody is at this one is not undone. A shorter time later means input.
  std::optional<MonoDuration> locked_at;
  // The reading last acted on, and when.
  std::optional<bool> seen_idle;
  std::optional<std::chrono::milliseconds> seen_for;
  std::optional<MonoTime> seen_at;
  for (;;) {
    std::optional<bool> idle;
    std::optional<std::chrono::milliseconds> reported_idle;
    {
      std::lock_guard lock(st.watch_mu);
      if (st.watch) {
        idle = st.watch->user_idle();
        reported_idle = st.watch->idle_for();
      }
    }
    const MonoTime now = node->clock->mono_now();
    const bool fresh = idle != seen_idle || reported_idle != seen_for;
    if (idle && (fresh || !seen_at || now - *seen_at >= kIdleCheckEvery)) {
      seen_idle = idle;
      seen_for = reported_idle;
      seen_at = now;
      // On screen by the watch's own idle flag; the lock counts the time without input,
      // which the flag reaches only after its own minutes.
      const bool active = !*idle;
      if (active || previous != false) set_app_on_screen(node, active, true);
      previous = active;
      const MonoDuration idle_for = span.read(now, *idle, reported_idle);
      if (locked_at && idle_for < *locked_at) locked_at.reset();
      if (!locked_at && security && security->idle_lock(*node, idle_for)) locked_at = idle_for;
    }
    co_await sleep_for(kIdleReadingEvery);
  }
}

asio::awaitable<void> live_task(Link node) {
  DevicesState& st = devices_state(*node);
  const uint64_t uptime = st.options.facts->uptime_ms();
  if (live_boot_id(node->data_dir, uptime, link_now_ms(*node), *node->env)) {
    spawn(
        node->executor,
        [node]() -> asio::awaitable<void> {
          co_await sleep_for(kBootEventAfter);
          co_await live_local_event(node, "boot");
        },
        "live boot");
  }
  for (;;) {
    co_await sleep_for(std::chrono::seconds(1));
    co_await live_round(node);
  }
}

}  // namespace

MonoDuration IdleSpan::read(MonoTime now, bool idle, std::optional<MonoDuration> idle_for) {
  if (idle_for) {
    since_ = now - *idle_for;
    return *idle_for;
  }
  if (!idle) {
    since_.reset();
    return MonoDuration::zero();
  }
  if (!since_) since_ = now;
  return now - *since_;
}

void devices_start(const Link& node) {
  DevicesState& st = devices_state(*node);
  std::unique_ptr<PowerWatch> watch =
      st.options.power_watch ? st.options.power_watch() : std::make_unique<LogindPowerWatch>();
  if (watch) {
    std::weak_ptr<LinkNode> weak = node;
    Status s = watch->start([weak](PowerSignal signal, std::function<void()> done) {
      on_power_signal(weak, signal, std::move(done));
    });
    if (!s) {
      node->env->log(fmt::format("power: события питания недоступны: {}", s.error().message()));
    } else {
      std::lock_guard lock(st.watch_mu);
      st.watch = std::move(watch);
    }
  }
  spawn(node->executor, idle_loop(node), "power idle");
  spawn(node->executor, live_task(node), "live task");
}

}  // namespace korvel
