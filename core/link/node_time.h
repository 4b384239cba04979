// The node's time: now in Unix ms from its wall clock, and which own devices were heard
// from lately, by its monotonic clock.
//
// Thread safety: any worker thread and the blocking pool. The freshness stamps live in
// the node (fresh behind fresh_mu), taken only for one lookup or change.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/link/node.h"

namespace korvel {

// Unix ms from the node's wall clock; 0 before 1970.
uint64_t link_now_ms(const LinkNode& node);
// The device's freshness stamp is younger than 15 s (or lies in the future).
bool device_fresh(LinkNode& node, std::string_view id);
// Stamps the device's freshness with the node's monotonic now.
void device_fresh_stamp(LinkNode& node, std::string_view id);

}  // namespace korvel
