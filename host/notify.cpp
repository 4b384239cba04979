/*
 * Turns core events into desktop toasts and tray updates. The hook filters and parses an event on
 * the caller's thread, then either updates the tray record or hands a toast to start_toast, which
 * runs show_toast on a detached thread. Those threads share ownership of State, so the notifier
 * and the worker count outlive the DesktopNotifications object. The confirmation callback runs
 * after a successful show and not otherwise.
 */
#include "host/notify.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "host/tray_state.h"

namespace korvel {
namespace {

constexpr size_t kMaxTitleChars = 200;
constexpr size_t kMaxBodyChars = 1000;
constexpr size_t kMaxBodyLines = 40;

void print_err(const std::string& line) { std::fputs(line.c_str(), stderr); }

// A count only when it is a JSON integer of at least 0.
uint64_t count_of(const json::Json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end()) return 0;
  // Tested before the signed case, because values above the int64_t maximum fit only the unsigned
  // type. So 7 gives 7, while -3, 2.5 and the text "7" all give 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

// Quick filter: one of the four type names, in quotes, somewhere in the text.
bool may_concern_desktop(std::string_view ev) {
  // The closing quote matters: "notify_shown" does not match "notify". A match may also come from
  // some other field, so hook still checks the parsed type.
  for (std::string_view name : {"\"desktop_notify\"", "\"notify\"", "\"badges\"", "\"update_quit_windows\""}) {
    if (ev.find(name) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string toast_clean_title(std::string_view title) { return clean_peer_text(title, kMaxTitleChars); }

// Splits at line breaks before cleaning, because cleaning removes control characters and would
// join the lines. For "a\nb" the first pass adds "a" and drops two bytes of input, and the second
// adds the break and "b" and stops.
std::string toast_clean_body(std::string_view body) {
  std::string out;
  size_t lines = 0;
  while (lines < kMaxBodyLines) {
    size_t nl = body.find('\n');
    if (lines > 0) out += '\n';
    out += clean_peer_text(body.substr(0, nl), kMaxBodyChars);
    ++lines;
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  // Each line was bounded separately, so 40 long lines could still be far over the limit; this cut
  // bounds the whole. Trailing breaks are removed after it, so a body of blank lines ends up empty
  // and shows the product name.
  out = utf8_cut(out, kMaxBodyChars);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return std::string(kProductName);
  return out;
}

// Toasts wait for each other in the notifier; while the notification server hangs each
// waits up to the D-Bus call timeout, so a burst of events must not pile up threads.
constexpr int kMaxToastWorkers = 16;

// The notifier and headless are set in the constructor and only read afterwards, so they need no
// lock; tray can change at any time and is guarded by tray_mu.
struct DesktopNotifications::State {
  std::shared_ptr<Notifier> notifier;
  bool headless = false;
  std::atomic<int> workers{0};
  std::mutex tray_mu;
  std::shared_ptr<TrayRecord> tray;

  // Returns a copy of the pointer, so the lock is not held while the record is used and a
  // concurrent set_tray cannot destroy it.
  std::shared_ptr<TrayRecord> tray_record() {
    std::lock_guard lock(tray_mu);
    return tray;
  }
};

namespace {

void show_toast(DesktopNotifications::State& state, std::string_view title, std::string_view body,
                const std::function<void()>& on_shown) {
  if (auto shown = state.notifier->show(toast_clean_title(title), toast_clean_body(body)); !shown) {
    print_err(fmt::format("korvel-server: уведомление не показано (libnotify: {})\n", shown.error().message()));
    return;
  }
  if (on_shown) on_shown();
}

void start_toast(const std::shared_ptr<DesktopNotifications::State>& state, std::string title, std::string body,
                 std::function<void()> on_shown) {
  // Takes a slot before checking, so two callers cannot both claim the last one. fetch_add returns
  // the old count: 15 admits the sixteenth worker, 16 is refused and the slot is given back.
  if (state->workers.fetch_add(1) >= kMaxToastWorkers) {
    state->workers.fetch_sub(1);
    print_err("korvel-server: уведомление не показано (слишком много уведомлений сразу)\n");
    return;
  }
  try {
    std::thread([state, title = std::move(title), body = std::move(body), on_shown = std::move(on_shown)] {
      show_toast(*state, title, body, on_shown);
      // Released after on_shown has run, so a slow confirmation also counts towards the limit.
      state->workers.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    // The thread never started, so its own release will not happen; without this the slot would be
    // lost for good.
    state->workers.fetch_sub(1);
    print_err(fmt::format("korvel-server: уведомление не показано (поток: {})\n", e.what()));
  }
}

}  // namespace

DesktopNotifications::DesktopNotifications(std::shared_ptr<Notifier> notifier, bool headless)
    : state_(std::make_shared<State>()) {
  state_->notifier = std::move(notifier);
  state_->headless = headless;
}

void DesktopNotifications::set_tray(std::shared_ptr<TrayRecord> tray) {
  std::lock_guard lock(state_->tray_mu);
  state_->tray = std::move(tray);
}

void DesktopNotifications::toast(std::string_view title, std::string_view body,
                                 const std::function<void()>& on_shown) {
  // Runs on the caller's thread, outside the worker limit and without the headless check, which
  // belongs to hook.
  show_toast(*state_, title, body, on_shown);
}

void DesktopNotifications::hook(std::string_view event, uint64_t windows, const CommandSink& sink) {
  if (state_->headless) return;
  if (!may_concern_desktop(event)) return;
  auto parsed = json::parse(event);
  if (!parsed || !parsed->is_object()) return;
  const json::Json& ev = *parsed;
  auto type = json::member_as<std::string>(ev, "type");
  if (!type) return;

  if (*type == "desktop_notify") {
    auto f = ev.find("force");
    bool force = f != ev.end() && f->is_boolean() && f->get<bool>();
    // With 2 windows an unforced event stops here and a forced one continues; with 0 windows both
    // continue. A force that is not a boolean counts as false.
    if (windows > 0 && !force) return;
    if (force) {
      print_err(fmt::format("korvel-server: окно не подтвердило уведомление (окон: {}) — показываю сам\n", windows));
    }
    std::string nid = json::text_or_empty(ev, "nid");
    std::function<void()> on_shown;
    if (!nid.empty() && sink) {
      // Copies the sink and nid, because this runs on the toast's thread after hook has returned.
      on_shown = [sink, nid] {
        json::Json cmd{{"nid", nid}, {"type", "notify_shown"}};
        sink(json::dump_compact(cmd));
      };
    }
    start_toast(state_, json::member_as<std::string>(ev, "title").value_or(std::string(kProductName)),
                json::text_or_empty(ev, "body"), std::move(on_shown));
  } else if (*type == "notify") {
    if (windows > 0) return;
    std::string body = json::text_or_empty(ev, "body");
    std::string from = json::text_or_empty(ev, "from_name");
    // The sender goes on a line of its own: body "Hi" from "Ann" becomes "Hi", a line break and "—
    // Ann".
    if (!from.empty()) body = fmt::format("{}\n— {}", body, from);
    start_toast(state_, json::member_as<std::string>(ev, "title").value_or(std::string(kProductName)), std::move(body), {});
  } else if (*type == "badges") {
    if (auto tray = state_->tray_record()) {
      // Missing or invalid counts arrive as 0, so each event replaces all three values and does
      // not keep earlier ones.
      tray->set_badges(count_of(ev, "comm"), count_of(ev, "gw_pending"), json::text_or_empty(ev, "update_version"));
    }
  } else if (*type == "update_quit_windows") {
    if (auto tray = state_->tray_record()) tray->request_quit();
  }
}

}  // namespace korvel
