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

#include "base/error.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// ---- link start and the common services ------------------------------------------------

// Rebuilds this device's own record and spreads it (stand-in: nothing).
void refresh_own_record(const Link& node);
// The newest change stamp of the shared state (the node's hook; without one the shared
// settings' newest stamp).
uint64_t shared_version(const Link& node);
// The hardware probe's answer to "does this device run on a battery" (remembered 120 s).
bool hw_has_battery();
// Display label of a family-cloud storage node: the hook LinkHooks::famcloud_node_label,
// else its short id.
std::string famcloud_node_label(LinkNode& node, std::string_view node_id);
// The periodic link tasks: network watch, live state, power watch, device connector,
// housekeeping and the Cloud queue loop (stand-ins: nothing).
void link_start_tasks(const Link& node);

}  // namespace korvel
