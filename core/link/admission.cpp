/*
 * Tells known nodes from strangers: a live own device passes at once, otherwise a set of ids
 * cached in the node decides, refilled from the features' lists.
 */
#include "core/link/admission.h"

#include <string>
#include <utility>
#include <vector>

#include "core/link/own_devices.h"

namespace korvel {

bool link_knows(LinkNode& node, std::string_view id) {
  if (is_live_own_device(node, id)) return true;
  const std::string key(id);
  const MonoTime now = node.clock->mono_now();
  {
    std::lock_guard lock(node.known_mu);
    if (node.known_ids.contains(key)) return true;
    if (node.known_read_at && now - *node.known_read_at < kKnownReadEvery) return false;
    // Stamped before the lists are read, so other calls in that second don't read them too.
    node.known_read_at = now;
  }
  std::set<std::string> read;
  for (const KnownPeers& list : node.known_peers) {
    for (std::string& one : list(node)) read.insert(std::move(one));
  }
  const bool known = read.contains(key);
  std::lock_guard lock(node.known_mu);
  node.known_ids = std::move(read);
  return known;
}

void link_admission_install(const Link& node) {
  p2p::Endpoint endpoint = node->endpoint;
  // A strong handle would let the node's own endpoint keep the node alive.
  endpoint.set_admission([weak = std::weak_ptr<LinkNode>(node)](const p2p::NodeId& remote) {
    Link n = weak.lock();
    return n && link_knows(*n, remote.to_hex());
  });
}

}  // namespace korvel
