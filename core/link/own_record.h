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
#include <vector>

#include "core/link/facts.h"
#include "core/link/hooks.h"
#include "core/link/node.h"
#include "core/link/records.h"
#include "core/link/term_records.h"

namespace korvel {

inline constexpr uint64_t kStateReuseMs = 900'000;
inline constexpr int kBatteryTolerance = 4;

// The parts of the record that features know, each published by its feature
// (LinkNode::published); a part nobody published stays empty. Each is read on every
// rebuild and must be quick.

struct BatteryReading {
  uint8_t percent = 0;
  bool charging = false;
};
struct HwReading {
  bool camera = false;
  std::string link;  // "wifi", "wired", "cellular", "unknown" or other
  std::optional<std::string> model;
};
// The device's battery and hardware, published by the feature that probes them. Without
// one the battery is read from /sys/class/power_supply and no hardware is known. Both are
// read before the device map is locked.
class HardwareProbes {
 public:
  virtual ~HardwareProbes() = default;
  virtual std::optional<BatteryReading> battery(LinkNode& node) const = 0;
  virtual HwReading hardware(LinkNode& node) const = 0;
};

// This device's own wake pair as its record publishes it: both empty when there is none.
struct WakePair {
  std::string id;
  std::string key;
};
// Read before the device map is locked.
class OwnWakePair {
 public:
  virtual ~OwnWakePair() = default;
  virtual WakePair pair(LinkNode& node) const = 0;
};
// This device's local sites, which a stationary device's record lists; read before the
// device map is locked.
class OwnSites {
 public:
  virtual ~OwnSites() = default;
  virtual std::vector<std::string> sites(LinkNode& node) const = 0;
};
// The terminal sessions that other devices have open on this one, in any order; read
// before the device map is locked.
class IncomingSessions {
 public:
  virtual ~IncomingSessions() = default;
  virtual std::vector<TermSess> sessions(LinkNode& node) const = 0;
};

// Rebuilds this device's own record and spreads it, as the file comment says. Any worker
// thread; must not be called under the device map's lock.
void refresh_own_record(const Link& node);

// Replaces where the rebuild reads the disk (core/link/hooks.h).
void set_own_record_probes(LinkNode& node, OwnRecordProbes probes);

// The state to publish: the fresh one, or the stored one when the smoothing rule keeps it.
DevState smooth_state(const std::optional<DevState>& stored, const DevState& fresh, uint64_t now_ms);

}  // namespace korvel
