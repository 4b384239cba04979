#include "host/notify.h"

#include <glib.h>
#include <libnotify/notify.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/config.h"
#include "host/tray_state.h"

namespace korvel {
namespace {

constexpr size_t kMaxTitleChars = 200;
constexpr size_t kMaxBodyChars = 1000;
constexpr size_t kMaxBodyLines = 40;

// libnotify keeps process-wide state (its name and its bus proxy) without a lock of its own.
std::mutex& libnotify_mutex() {
  static std::mutex mu;
  return mu;
}

void print_err(const std::string& line) { std::fputs(line.c_str(), stderr); }

// A text key counts only when it is a JSON string.
std::optional<std::string> text_of(const json::Json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A count only when it is a JSON integer of at least 0.
uint64_t count_of(const json::Json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// Toasts wait for each other on the libnotify lock; while the notification server hangs
// each waits up to the D-Bus call timeout, so a burst of events must not pile up threads.
constexpr int kMaxToastWorkers = 16;
std::atomic<int> g_toast_workers{0};

void start_toast(std::string title, std::string body, std::function<void()> on_shown) {
  if (g_toast_workers.fetch_add(1) >= kMaxToastWorkers) {
    g_toast_workers.fetch_sub(1);
    print_err("korvel-server: уведомление не показано (слишком много уведомлений сразу)\n");
    return;
  }
  try {
    std::thread([title = std::move(title), body = std::move(body), on_shown = std::move(on_shown)] {
      desktop_toast(title, body, on_shown);
      g_toast_workers.fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    g_toast_workers.fetch_sub(1);
    print_err(fmt::format("korvel-server: уведомление не показано (поток: {})\n", e.what()));
  }
}

// Quick filter: one of the four type names, in quotes, somewhere in the text.
bool may_concern_desktop(std::string_view ev) {
  for (std::string_view name : {"\"desktop_notify\"", "\"notify\"", "\"badges\"", "\"update_quit_windows\""}) {
    if (ev.find(name) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string toast_clean_title(std::string_view title) { return clean_peer_text(title, kMaxTitleChars); }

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
  out = utf8_cut(out, kMaxBodyChars);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return std::string(kProductName);
  return out;
}

std::string markup_escape(std::string_view text) {
  gchar* e = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

void desktop_toast(std::string_view title, std::string_view body, const std::function<void()>& on_shown) {
  std::string summary = toast_clean_title(title);
  std::string text = toast_clean_body(body);
  bool shown = false;
  std::string why;
  {
    std::lock_guard lock(libnotify_mutex());
    if (!notify_is_initted() && !notify_init("korvel-server")) {
      why = "не инициализирован";
    } else {
      // Servers with "body-markup" read the body as markup; a peer's text must stay text.
      if (server_reads_markup()) text = markup_escape(text);
      NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
      GError* err = nullptr;
      shown = notify_notification_show(n, &err);
      if (!shown) why = err && err->message ? utf8_sanitize(err->message) : "неизвестная ошибка";
      if (err) g_error_free(err);
      g_object_unref(n);
    }
  }
  if (!shown) {
    print_err(fmt::format("korvel-server: уведомление не показано (libnotify: {})\n", why));
    return;
  }
  if (on_shown) on_shown();
}

void desktop_notify_hook(std::string_view event, uint64_t windows, const CommandSink& sink) {
  if (is_headless()) return;
  if (!may_concern_desktop(event)) return;
  auto parsed = json::parse(event);
  if (!parsed || !parsed->is_object()) return;
  const json::Json& ev = *parsed;
  auto type = text_of(ev, "type");
  if (!type) return;

  if (*type == "desktop_notify") {
    auto f = ev.find("force");
    bool force = f != ev.end() && f->is_boolean() && f->get<bool>();
    if (windows > 0 && !force) return;
    if (force) {
      print_err(fmt::format("korvel-server: окно не подтвердило уведомление (окон: {}) — показываю сам\n", windows));
    }
    std::string nid = text_of(ev, "nid").value_or("");
    std::function<void()> on_shown;
    if (!nid.empty() && sink) {
      on_shown = [sink, nid] {
        json::Json cmd{{"nid", nid}, {"type", "notify_shown"}};
        sink(json::dump_compact(cmd));
      };
    }
    start_toast(text_of(ev, "title").value_or(std::string(kProductName)), text_of(ev, "body").value_or(""),
                std::move(on_shown));
  } else if (*type == "notify") {
    if (windows > 0) return;
    std::string body = text_of(ev, "body").value_or("");
    std::string from = text_of(ev, "from_name").value_or("");
    if (!from.empty()) body = fmt::format("{}\n— {}", body, from);
    start_toast(text_of(ev, "title").value_or(std::string(kProductName)), std::move(body), {});
  } else if (*type == "badges") {
    tray_set_badges(count_of(ev, "comm"), count_of(ev, "gw_pending"), text_of(ev, "update_version").value_or(""));
  } else if (*type == "update_quit_windows") {
    tray_request_quit_registered();
  }
}

}  // namespace korvel
