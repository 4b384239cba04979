// Whether the user is looking at the app, and what happens when the app comes back.
//
// app_on_screen: a system report (the power watcher, the server program when its
// sessions end) sets an override that decides from then on; until the first one, the app
// counts as on screen for less than 90 s after the user interface last said so. The
// window focus flag is a single atomic value.
//
// The postman, chat sync and contact sync steps belong to features that this build does
// not carry yet; they go through the node's ScreenHooks (core/link/hooks.h; an empty
// member does nothing).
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
