// The link state event and the link status object.
//
// The link state event (compact JSON, keys in byte order):
//   {"devices": [...], "id": own id, "kind": "state", "lans": {net: {"kind","name"}},
//    "online": bool, "places": {device: {"country"}}, "storage": {...}, "type": "link"}
// Its "storage" is the storage document below plus "folder": this device's Cloud folder.
// "online" is true when the endpoint's relay report lists a relay, whatever the state of
// its connection; "preselect" in "storage" is "mirror" only when the storage choice asks
// for two or more copies, the target's id when it names one device.
//
// The storage document, also the whole of "link_storage.json" (compact, keys in byte
// order, rewritten only when its text changes, atomically):
//   {"mirror_copies": 2, "mode", "node", "nodes": [{"id","me","name","online"}],
//    "notify_files", "preselect"}
//
// The link status object: {"devices": [...], "id": short own id, "relay": [text],
//   "route": text}, plus the members the features add (StatusAsked; the proxy's
//   "socks_port": n).
//
// Both operations take each node lock only for one copy; nothing is sent or written
// while a lock is held. Concurrent calls may run; the file is written whole each time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"
#include "core/link/sec.h"

namespace korvel {

// The display names of the joined gateways, which the security settings' route names by
// id; published by the feature that joins them. Any thread, no node lock held.
class JoinedGatewayNames {
 public:
  virtual ~JoinedGatewayNames() = default;
  // Nothing when no joined gateway has the id `gw_id`.
  virtual std::optional<std::string> name(LinkNode& node, std::string_view gw_id) const = 0;
};

// The display name of the joined gateway `gw_id`; nothing when no joined gateway has that
// id or none is published.
std::optional<std::string> joined_gateway_name(LinkNode& node, std::string_view gw_id);

// Where one Cloud save goes: one fixed device (`target`, 1 copy), or any storage devices
// with `copies` copies.
struct CloudTarget {
  std::optional<std::string> target;
  uint32_t copies = 1;

  bool operator==(const CloudTarget&) const = default;
};
struct StorageCandidate {
  std::string id;
  bool online = false;
};

// This device first (on line) when its kind is stationary, then every paired own device
// whose record is not removed and has a stationary kind, with its on-line flag from the
// status table.
std::vector<StorageCandidate> cloud_storage_nodes(LinkNode& node);
// "default", "mirror" and "auto" are kept; any other mode becomes "auto".
StorageSetting storage_setting_normalize(const StorageSetting& s);
// The first rule that applies: no candidate fails; an explicit "mirror" or device id;
// one candidate takes every save; "mirror" asks for two copies; "default" names its node
// while it is a candidate; otherwise any storage device, one copy. Online flags play no
// part here.
Result<CloudTarget> cloud_mode_resolve(const std::string& mode, const std::string& node,
                                       const std::vector<StorageCandidate>& candidates,
                                       const std::optional<std::string>& explicit_target);
// The devices for the next copies: on-line candidates not in `done` (equal to the target
// when one is set), in candidate order, at most copies - done.size() of them.
std::vector<std::string> cloud_node_order(const CloudTarget& target, const std::vector<StorageCandidate>& candidates,
                                          const std::vector<std::string>& done);

// The endpoint's relay report is not empty (see the file comment).
bool link_online(const LinkNode& node);

// Builds the storage document (the "storage" member).
nlohmann::json link_storage_json(LinkNode& node);
// Builds the whole link state event.
nlohmann::json link_state_json(LinkNode& node);
// Builds and sends the event; rewrites link_storage.json when its text changed.
void publish_link_state(LinkNode& node);
// The link status object of "core_status".
nlohmann::json link_status_text(LinkNode& node);

}  // namespace korvel
