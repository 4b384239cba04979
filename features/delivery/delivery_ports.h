// The delivery feature's port: what it asks of the Cloud side for the transfer queue,
// pause, resume and cancel of Cloud uploads. The Cloud nodes feature, built on this one,
// publishes it on the node while it attaches; the delivery looks it up by type on each
// use. Any thread. Absent when the Cloud nodes are not in the build.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/link/link_state.h"

namespace korvel {

class LinkNode;

// Published by the cloud_nodes feature.
class TransferCloudApi {
 public:
  virtual ~TransferCloudApi() = default;
  // The Cloud outbox worker, to its end.
  virtual asio::awaitable<void> queue_worker(std::shared_ptr<LinkNode> node) const = 0;
  // The family-Cloud drain, to its end.
  virtual asio::awaitable<void> family_drain(std::shared_ptr<LinkNode> node) const = 0;
  // The names of the Cloud outbox map's entries now.
  virtual std::vector<std::string> outbox_names(LinkNode& node) const = 0;
  // Removes these entries (all when `all`) from the Cloud outbox map and saves it; the
  // caller deletes the copies themselves.
  virtual void outbox_forget(LinkNode& node, const std::vector<std::string>& qnames, bool all) const = 0;
  // The own devices that keep the Cloud.
  virtual std::vector<StorageCandidate> storage_nodes(LinkNode& node) const = 0;
};

}  // namespace korvel
