// Desktop notifications: the hook that every program running a core puts in its output
// callback, and the toast it shows through a Notifier (platform/os/notifier.h).
//
// The hook looks at four event types and never changes or consumes an event:
//   "desktop_notify"       a toast when no window is connected or "force" is true; once
//                          shown, {"nid":…,"type":"notify_shown"} goes to the command sink
//   "notify"               a toast when no window is connected (no confirmation)
//   "badges"               the tray's badge summary (host/tray_state.h)
//   "update_quit_windows"  a quit request through the tray's record
// Both need the tray's record (set_tray); without one they do nothing.
// Made for a headless run (the server's "--headless"), it does nothing at all.
//
// Texts in toasts come from peers: control characters are removed and lengths bounded;
// the Notifier shows the body as plain text.
//
// Thread safety: the hook may be called from any thread, several at once; it only parses
// and returns, toasts run on threads of their own, at most 16 at once (a toast beyond
// that is dropped with a line on standard error). The sink is called from those threads,
// which keep what they use alive after the DesktopNotifications object is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/service/service.h"  // kProductName
#include "host/tray_state.h"
#include "platform/os/notifier.h"

namespace korvel {

// Submits one command text to the core; must accept calls from any thread.
using CommandSink = std::function<void(std::string)>;

class DesktopNotifications {
 public:
  DesktopNotifications(std::shared_ptr<Notifier> notifier, bool headless);

  void hook(std::string_view event, uint64_t windows, const CommandSink& sink);

  // The record of the tray this process shows; may be set at any time.
  void set_tray(std::shared_ptr<TrayRecord> tray);

  // Shows one toast and blocks until the notification server has taken it (bounded by
  // the D-Bus call timeout); calls on_shown only then. Failures go to standard error as
  // «korvel-server: уведомление не показано (libnotify: {})». `title` and `body` are
  // used as given apart from the cleaning above; an empty body reads "Korvel Veko".
  void toast(std::string_view title, std::string_view body, const std::function<void()>& on_shown);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Pieces of the above, exposed for tests.

// The title as shown: control characters removed, at most 200 characters.
std::string toast_clean_title(std::string_view title);
// The body as shown: each line cleaned, at most 40 lines of 1000 characters in total;
// "Korvel Veko" when empty.
std::string toast_clean_body(std::string_view body);

}  // namespace korvel
