// Seams to the link features that this build does not carry yet.
//
// Link start, the router and the common services call these at the places where the
// features plug in. Each has a small stand-in in seams.cpp (nothing happens, or the
// connection is turned away politely); the feature that carries one takes its function
// out of seams.cpp into its own folder. Every seam may be called from
// any worker thread and must not block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// ---- link start and the common services ------------------------------------------------

// Rebuilds this device's own record and spreads it (stand-in: nothing).
void refresh_own_record(const Link& node);
// The newest change stamp of the shared state of own devices, which the own record
// carries; published by the feature that keeps that state. The own record's rebuild reads
// it under the device map's lock (LinkNode::topo_mu), so it must not take that lock.
class SharedStateVersion {
 public:
  virtual ~SharedStateVersion() = default;
  virtual uint64_t version(LinkNode& node) const = 0;
};
// The published SharedStateVersion's stamp; without one the shared settings' newest stamp.
uint64_t shared_version(const Link& node);
// The hardware probe's answer to "does this device run on a battery" (remembered 120 s).
bool hw_has_battery();
// The display labels of family-Cloud storage nodes ("fc:" + id), published by the
// feature that knows them.
class StorageNodeLabels {
 public:
  virtual ~StorageNodeLabels() = default;
  virtual std::string label(LinkNode& node, std::string_view node_id) const = 0;
};
// Display label of a family-Cloud storage node: the published StorageNodeLabels' label,
// else its short id.
std::string storage_node_label(LinkNode& node, std::string_view node_id);
// The start of the commands that the dispatcher hands over whole (names under the prefixes
// a feature claims, Feature::command_prefixes, that are no row; LinkNode::prefix_command),
// published by the feature that claims them. Runs on the service's thread: it starts the
// command as a task of its own and returns.
class PrefixCommandRunner {
 public:
  virtual ~PrefixCommandRunner() = default;
  virtual void start(const Link& node, std::string type, nlohmann::json command) const = 0;
};

// The periodic link tasks: network watch, live state, power watch, device connector,
// housekeeping and the Cloud queue loop (stand-ins: nothing).
void link_start_tasks(const Link& node);

}  // namespace korvel
