// The display labels of family-Cloud storage nodes ("fc:" + id), which lists of storage
// places show beside the own devices; published by the feature that knows them.
//
// Thread safety: any thread; a StorageNodeLabels must not block.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

class LinkNode;

class StorageNodeLabels {
 public:
  virtual ~StorageNodeLabels() = default;
  virtual std::string label(LinkNode& node, std::string_view node_id) const = 0;
};

// The published StorageNodeLabels' label of `node_id`, else its short id.
std::string storage_node_label(LinkNode& node, std::string_view node_id);

}  // namespace korvel
