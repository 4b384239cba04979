/*
 * Combines reports from the user interface and the system into one answer on whether the app is on
 * screen, and tells the rest of the node through events and a refresh of the own record. Two
 * pieces of state decide: an override behind on_screen_mu and a last-seen stamp behind
 * foreground_mu. The two locks are never held together here, and none is held while an event is
 * emitted or the record refreshed.
 */
#include "core/link/screen.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/link/own_record.h"

namespace korvel {
namespace {

void refresh(const ScreenHooks& h, const Link& node) {
  if (h.refresh_own_record) {
    h.refresh_own_record(node);
  } else {
    refresh_own_record(node);
  }
}

void mark_seen(LinkNode& node) {
  MonoTime now = node.clock->mono_now();
  std::lock_guard lock(node.foreground_mu);
  node.app_seen_at = now;
}

}  // namespace

void set_screen_hooks(LinkNode& node, ScreenHooks hooks) {
  node.update_hooks([&](LinkHooks& h) { h.screen = std::move(hooks); });
}

bool app_on_screen(LinkNode& node) {
  {
    std::lock_guard lock(node.on_screen_mu);
    if (node.on_screen_override) return *node.on_screen_override;
  }
  std::optional<MonoTime> seen;
  {
    std::lock_guard lock(node.foreground_mu);
    seen = node.app_seen_at;
  }
  if (!seen) return false;
  MonoTime now = node.clock->mono_now();
  if (*seen > now) return true;
  // The cast drops fractions: 89.9 s becomes 89 and still counts, 90 s does not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *seen) < kOnScreenSpan;
}

void set_app_on_screen(const Link& node, bool on, bool system) {
  const ScreenHooks h = node->hooks().screen;
  if (system) {
    std::lock_guard lock(node->on_screen_mu);
    node->on_screen_override = on;
  }
  if (!on) {
    if (!system) {
      std::lock_guard lock(node->foreground_mu);
      node->app_seen_at.reset();
    }
    refresh(h, node);
    return;
  }
  // Read before mark_seen, because the fresh stamp would make the app look present already and
  // suppress the chat sync.
  const bool before = app_on_screen(*node);
  mark_seen(*node);
  // Only the user's own return asks own devices for chat changes.
  node->emit(ScreenBack{"приложение на экране", !system && !before, false});
  refresh(h, node);
}

void on_app_resume(const Link& node, uint64_t away_ms, bool busy) {
  const ScreenHooks h = node->hooks().screen;
  if (away_ms >= kAwayReconnectMs) {
    // Whole seconds, rounded down: 8999 ms is reported as 8.
    std::string reason = fmt::format("приложение вернулось на экран через {} с", away_ms / 1000);
    node->emit(BackFromAway{std::move(reason), !busy});
  }
  mark_seen(*node);
  node->emit(ScreenBack{"приложение на экране", true, true});
  refresh(h, node);
}

void set_window_focus(const Link& node, bool focused) {
  node->window_focused.store(focused);
  // Losing focus leaves the stamp alone, so the app can still count as on screen until the span
  // runs out.
  if (!focused) return;
  mark_seen(*node);
  node->emit(ScreenBack{"окно в фокусе", true, false});
}

}  // namespace korvel
