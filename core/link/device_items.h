// The per-device entries of the link state event and of the link status, built from the
// device records and the outcome of the last check of each own device. Pure functions of
// their inputs; entries are event objects (keys in byte order).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/link/records.h"

namespace korvel {

// The outcome of the last check of one own device, as the link status table holds it.
struct LinkCheckView {
  std::string path;   // "напрямую", "через relay" or empty
  std::string error;
  bool online = false;
  double rtt_ms = 0;  // may be NaN or infinite
  std::optional<std::chrono::steady_clock::time_point> checked_at;  // absent: never checked
};

// What the device entries are built from; a copy taken by the caller.
struct DeviceContext {
  std::map<std::string, LinkCheckView> checks;  // device id -> last check
  std::string own_id;
  std::map<std::string, std::string> names;     // shared device names
  uint64_t shared_version = 0;
  uint64_t settings_max_ts = 0;
  std::vector<std::string> own_device_ids;      // paired own devices
  std::chrono::steady_clock::time_point now{};  // for "ago_s"
};

// The "devices" entries of the link state event: every record not removed, with the
// record's members (without "wake_id"/"wake_key") plus "wake", "me", "sync_pending",
// "direct", "ok", "rtt_ms", "path", "checked" and "error"; "name" is the shared name
// when there is a non-empty one.
std::vector<nlohmann::json> link_state_device_json(const std::vector<DevRec>& recs, const DeviceContext& ctx);

// The per-device entries of the link status: every other device not removed, as
// {"name", "kind", "direct", "ok", "rtt_ms", "path", "ago_s", "error"}.
std::vector<nlohmann::json> link_status_device_json(const std::vector<DevRec>& recs, const DeviceContext& ctx);

}  // namespace korvel
