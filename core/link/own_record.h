// This device's own record in the device tree.
//
// refresh_own_record rebuilds the record from the device's current facts, compares it
// with the stored one and, only when something differs, stamps a new "ver" (always
// greater than the stored one), stores it, writes "link_topo.json", publishes the link
// state and pushes the tree to every own device. Calls are cheap when nothing changed.
//
// Smoothing: the stored disk and battery state (free bytes, "ts", battery) is kept while
// the battery moved by at most 4 points (a fresh 100 % is always taken), "charging" and
// the disk's total are the same and the stored state is younger than 15 minutes, so
// small changes spread at most once every 15 minutes.
// Stealth freeze: while stealth mode stays on, the record keeps the facts it had when
// the mode began (only the first rebuild in stealth mode publishes, with "stealth" true).
//
// The rebuild, the comparison and the insert happen under the device map's lock, so two
// concurrent calls never both store a record built on the same stored "ver".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/link/facts.h"
#include "core/link/hooks.h"
#include "core/link/node.h"
#include "core/link/records.h"

namespace korvel {

inline constexpr uint64_t kStateReuseMs = 900'000;
inline constexpr int kBatteryTolerance = 4;

// Replaces where the rebuild reads the device's readings (core/link/hooks.h).
void set_own_record_probes(LinkNode& node, OwnRecordProbes probes);

// The state to publish: the fresh one, or the stored one when the smoothing rule keeps it.
DevState smooth_state(const std::optional<DevState>& stored, const DevState& fresh, uint64_t now_ms);

}  // namespace korvel
