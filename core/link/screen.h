// Whether the user is looking at the app, and what happens when the app comes back.
//
// app_on_screen: a system report (the power watcher, the server program when its
// sessions end) sets an override that decides from then on; until the first one, the app
// counts as on screen for less than 90 s after the user interface last said so. The
// window focus flag is a single atomic value.
//
// What the reports set off in features (the postman's announcement and reconnection, chat
// sync, contact sync) goes out as the events BackFromAway and ScreenBack
// (core/link/events.h): a report from the user interface asks for chat sync only when the
// app was not on screen before, a system report never does; a return after an absence
// emits BackFromAway first, then ScreenBack with both syncs; the focus asks for chat sync.
// The own record is refreshed after every report but the focus (ScreenHooks).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/link/node.h"

namespace korvel {

inline constexpr std::chrono::seconds kOnScreenSpan{90};
// An absence from this many milliseconds on counts as a return after an absence.
inline constexpr uint64_t kAwayReconnectMs = 8000;

void set_screen_hooks(LinkNode& node, ScreenHooks hooks);

bool app_on_screen(LinkNode& node);
void set_app_on_screen(const Link& node, bool on, bool system);
void on_app_resume(const Link& node, uint64_t away_ms, bool busy);
void set_window_focus(const Link& node, bool focused);

}  // namespace korvel
