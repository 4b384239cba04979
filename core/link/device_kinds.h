// What kind of device this one and the own devices are ("nas", "server", "desktop",
// "laptop", …), and whether they are stationary (kept switched on in one place) or
// headless.
//
// Thread safety: any worker thread and the blocking pool. No state of its own; the node
// calls take one node lock at a time, for a read, and never wait on the network.
#pragma once

#include <string>
#include <string_view>

#include "core/link/node.h"
#include "core/link/sec.h"

namespace korvel {

// The stationary kinds: exactly "nas", "server" and "desktop" (case-sensitive).
bool kind_is_stationary(std::string_view kind);
// This device's kind: on a headless run (the node's environment says which) "nas" or
// "server" from the record ("server" for anything else); otherwise "laptop" when the
// hardware has a battery, else "desktop".
std::string device_kind_current(const Sec& sec, bool headless);
bool sec_kind_is_stationary(const Sec& sec, bool headless);
bool this_device_is_stationary(LinkNode& node);
// The device map holds a record of `id`, not removed, of a stationary kind.
bool device_is_stationary(LinkNode& node, std::string_view id);
// The record's "headless"; false for an unknown or removed device.
bool device_is_headless(LinkNode& node, std::string_view id);
bool any_stationary_device(LinkNode& node);

}  // namespace korvel
