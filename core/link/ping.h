// Own-device check and ping.
//
// ping_device sends one "ping" over the device's cached connection and measures the round
// trip on the node's monotonic clock (connecting included when nothing was cached).
// device_check pings every paired own device in turn (10 s each) and keeps the outcome in
// the node's check map (`status`, the only writer): journal entries when a device goes off
// line or comes back, a log line per visible change, on_device_back for a device that is
// back, one publish_link_state per run when something the user sees changed. A
// headless server drops own devices that no longer know it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "core/link/device_items.h"
#include "core/link/node.h"

namespace korvel {

inline constexpr std::chrono::seconds kCheckPingLimit{10};

struct PingResult {
  double rtt_ms = 0;
  std::string path;  // of the cached connection after the ping; "" when none
};

// No time limit of its own. Fails with the request's error.
asio::awaitable<Result<PingResult>> ping_device(Link node, std::string device_id);

// The round trip moved by more than the larger of 20 % of the previous one and 3 ms.
bool rtt_changed(double previous_ms, double now_ms);

// Replaces the node's device-check hooks (core/link/hooks.h): whether this device runs
// headless, and the link requests kept for a returning device.
void set_device_check_hooks(LinkNode& node, DeviceCheckHooks hooks);

// One run over the paired own devices. Never fails; returns at once in stealth mode.
asio::awaitable<void> device_check(Link node);

}  // namespace korvel
