/*
 * Looks up the label provider on each call, so a node with none published still yields a short id.
 */
#include "core/link/storage_labels.h"

#include "core/link/device_names.h"
#include "core/link/node.h"

namespace korvel {

std::string storage_node_label(LinkNode& node, std::string_view node_id) {
  if (const auto* labels = node.published<StorageNodeLabels>()) return labels->label(node, node_id);
  return short_id(node_id);
}

}  // namespace korvel
