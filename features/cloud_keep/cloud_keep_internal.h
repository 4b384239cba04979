// What the files of the drain share.
//
// Threads: as features/cloud_keep/cloud_keep.h says; these helpers take no lock of their
// own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/link/link_state.h"

namespace korvel {

class LinkNode;

// The first 10 characters of a device id and "…", as the log lines show it.
std::string short_node(std::string_view id);
// No later file or copy of this run goes to the device.
void mark_unreachable(std::vector<StorageCandidate>& nodes, std::string_view id);
// True when every usable joined family cloud is among the "fc:" entries.
bool famcloud_is_joined_node(LinkNode& node, const std::vector<std::string>& entries);
// Erased site copies still to remove, or site objects some storage device lacks.
bool local_cloud_has_pending_move(LinkNode& node);

}  // namespace korvel
