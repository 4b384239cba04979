// The version of the state that own devices share (settings, names, and what a feature
// keeps in step between them), which the own record carries so that a device sees at a
// glance whether another one is behind.
//
// Thread safety: any thread. The own record's rebuild reads it before it locks the
// device map (LinkNode::topo_mu).
#pragma once

#include <cstdint>
#include <memory>

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// The newest change stamp of the shared state; published by the feature that keeps it.
class SharedStateVersion {
 public:
  virtual ~SharedStateVersion() = default;
  virtual uint64_t version(LinkNode& node) const = 0;
};

// The published SharedStateVersion's stamp; without one the shared settings' newest stamp.
uint64_t shared_version(const Link& node);

}  // namespace korvel
