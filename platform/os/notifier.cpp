/*
 * Sends a notification and turns libnotify's outcome into a Status. The library is initialised on
 * the first show, and the server is asked anew each time whether it reads markup, which decides if
 * the body is escaped. MemoryNotifier records what it was given instead.
 */
#include "platform/os/notifier.h"

#include <glib.h>
#include <libnotify/notify.h>

#include "base/utf8.h"

namespace korvel {
namespace {

// Needs libnotify initialised, so show calls it after notify_init. The list and its strings belong
// to the caller and are freed together.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::string markup_escape(std::string_view text) {
  // The length is passed because a string_view need not end in a zero byte.
  gchar* e = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

Status LibnotifyNotifier::show(std::string_view summary, std::string_view body) {
  const std::string title(summary);
  std::string text(body);
  std::lock_guard lock(mu_);
  // Checked under the lock, so two first calls cannot both initialise the library.
  if (!notify_is_initted() && !notify_init(app_name_.c_str())) return fail(ErrorKind::kIo, "не инициализирован");
  if (server_reads_markup()) text = markup_escape(text);
  NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  GError* err = nullptr;
  const bool shown = notify_notification_show(n, &err);
  std::string why;
  if (!shown) why = err && err->message ? utf8_sanitize(err->message) : "неизвестная ошибка";
  if (err) g_error_free(err);
  g_object_unref(n);
  if (!shown) return fail(ErrorKind::kIo, "{}", why);
  return {};
}

Status MemoryNotifier::show(std::string_view summary, std::string_view body) {
  std::lock_guard lock(mu_);
  // A refused notification is not recorded in shown_.
  if (refusing_) return fail(ErrorKind::kDenied, "отказано");
  shown_.push_back({std::string(summary), std::string(body)});
  return {};
}

std::vector<MemoryNotifier::Shown> MemoryNotifier::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

void MemoryNotifier::set_refusing(bool refusing) {
  std::lock_guard lock(mu_);
  refusing_ = refusing;
}

}  // namespace korvel
