// Desktop notifications: the hook that every program running a core puts in its output
// callback, and the toast it shows through libnotify (org.freedesktop.Notifications on the
// session bus).
//
// The hook looks at four event types and never changes or consumes an event:
//   "desktop_notify"       a toast when no window is connected or "force" is true; once
//                          shown, {"nid":…,"type":"notify_shown"} goes to the command sink
//   "notify"               a toast when no window is connected (no confirmation)
//   "badges"               the tray's badge summary (host/tray_state.h)
//   "update_quit_windows"  a quit request through the registered tray directory
// In headless mode it does nothing at all.
//
// Texts in toasts come from peers: control characters are removed, lengths bounded, and
// the body is escaped as markup whenever the notification server reads markup, so a peer
// can neither format the toast nor inject links or pictures.
//
// Thread safety: the hook may be called from any thread, several at once; it only parses
// and returns, toasts run on threads of their own, at most 16 at once (a toast beyond
// that is dropped with a line on standard error). The sink is called from those threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/service/service.h"  // kProductName

namespace korvel {

// Submits one command text to the core; must accept calls from any thread.
using CommandSink = std::function<void(std::string)>;

void desktop_notify_hook(std::string_view event, uint64_t windows, const CommandSink& sink);

// Shows one toast and blocks until the notification server has taken it (bounded by the
// D-Bus call timeout); calls on_shown only then. Failures go to standard error as
// «korvel-server: уведомление не показано (libnotify: {})». `title` and `body` are used
// as given apart from the cleaning above; an empty body reads "Korvel Veko".
void desktop_toast(std::string_view title, std::string_view body, const std::function<void()>& on_shown);

// Pieces of the above, exposed for tests.

// The title as shown: control characters removed, at most 200 characters.
std::string toast_clean_title(std::string_view title);
// The body as shown: each line cleaned, at most 40 lines of 1000 characters in total;
// "Korvel Veko" when empty.
std::string toast_clean_body(std::string_view body);
// `text` with &, <, >, ' and " written as entities.
std::string markup_escape(std::string_view text);

}  // namespace korvel
