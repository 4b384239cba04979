// Which devices are this person's own, as the node knows them now: the peer list, the
// tombstones of the device map, copies of the device map and of the security settings.
//
// Thread safety: any worker thread and the blocking pool. No state of its own; each call
// takes one node lock at a time, for a copy, and never holds two or waits on the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/link/node.h"
#include "core/link/records.h"
#include "core/link/sec.h"

namespace korvel {

bool is_own_device(LinkNode& node, std::string_view id);
std::vector<std::string> own_device_ids(LinkNode& node);
// What every refusal of a removed device says.
inline constexpr std::string_view kRemovedDeviceRefusal = "устройство удалено из ваших устройств";
// The device map holds a tombstone of `id`. Other devices keep a removed device in their
// peer lists, so every own-device gate asks this too.
bool device_removed(LinkNode& node, std::string_view id);
// A paired own device whose record is not a tombstone.
bool is_live_own_device(LinkNode& node, std::string_view id);
// The paired own devices whose records are not tombstones, in peer-list order: those that
// pushes go to. A removed device gets nothing but its tombstone.
std::vector<std::string> live_own_device_ids(LinkNode& node);
// Copies of every record of the device map (own record and tombstones included).
std::vector<DevRec> topo_snapshot(LinkNode& node);
// A copy of the security settings.
Sec sec_copy(LinkNode& node);

}  // namespace korvel
