// The shared local-cloud settings on the link node: local changes, merging a received
// record, saving "link_tarni.json" and the exchange with the other own devices (the
// "korvel/link/1" request "tarni").
//
// The record itself and its register rules are core/link/settings.h (tarni_settings_default
// included). The node holds the record under its tarni lock, held only to copy, to set one
// register or to merge, never across a file write, an event, a log line or a network call.
//
// A local change: under the lock set the register with this device's id; when it changed,
// save and push to every own device. A received record that changed ours is saved, the
// link state and the sites list are published, this device's name is adopted and its own
// record refreshed; the caller pushes it on to the other devices, leaving out the sender.
//
// "link_tarni.json" is pretty JSON, written whole (sibling temporary file and rename), so a
// crash never leaves a torn file. Pushes are detached tasks, one per device, bounded to
// 20 s; a failure is one log line and is not retried (the next trigger sends again).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/link/settings.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// How long one push to a device may take.
inline constexpr std::chrono::seconds kTarniPushLimit{20};

// A copy of the node's record.
TarniSettings tarni_settings(LinkNode& node);

// Writes the record to link_tarni.json. A failed write is logged; memory is untouched.
void tarni_settings_save(LinkNode& node);

// Runs `set` on the record under its lock with this device's id and the node's now in Unix
// ms; when it returns true, saves and pushes to every own device but `except`. Returns
// what `set` returned. `set` must only change the record (no lock, log or I/O).
using TarniSetter = std::function<bool(TarniSettings& record, std::string_view own_id, uint64_t now_ms)>;
bool tarni_change(LinkNode& node, const TarniSetter& set, std::optional<std::string> except = std::nullopt);

// Merges a received record (JSON value; null or anything that does not read merges
// nothing). True when anything changed; then saves, logs the storage mode, publishes
// the link state and the sites list, adopts this device's name and refreshes its own
// record. Does not push.
bool tarni_settings_merge(LinkNode& node, const nlohmann::json& value);

// Starts one detached push_tarni_settings_to per paired own device but `except`;
// returns at once.
void push_tarni_settings(LinkNode& node, std::optional<std::string> except = std::nullopt);

// Sends the record (copied when the task runs) as {"t":"tarni","settings":…} to one own
// device within kTarniPushLimit, merges the answer's "settings", and when that changed
// ours pushes on to the others with this device left out. A failure is one log line.
asio::awaitable<void> push_tarni_settings_to(Link node, std::string device_id);

// Serves the request "tarni" of the own device `from_id`: merges its "settings", pushes
// a change on to the others but `from_id`, answers {"settings": our record}.
nlohmann::json tarni_serve(LinkNode& node, std::string_view from_id, const nlohmann::json& request);

// The event listing the sites and their access, which the shared settings carry; sent
// again when another device changed them. Published by the feature that bridges the
// sites; called with no node lock held.
class SiteListing {
 public:
  virtual ~SiteListing() = default;
  virtual nlohmann::json event(LinkNode& node) const = 0;
};
// The published SiteListing's event; null (sends nothing) when none is published.
nlohmann::json tarni_sites_json(LinkNode& node);

}  // namespace korvel
