/*
 * Finds the newest shared-state stamp, asking the node for its publisher on each call.
 */
#include "core/link/shared_version.h"

#include "core/link/node.h"
#include "core/link/tarni.h"

namespace korvel {

uint64_t shared_version(const Link& node) {
  if (const auto* shared = node->published<SharedStateVersion>()) return shared->version(*node);
  return settings_max_ts(tarni_settings(*node));
}

}  // namespace korvel
