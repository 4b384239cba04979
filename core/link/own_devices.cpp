#include "core/link/own_devices.h"

namespace korvel {

bool is_own_device(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.peers_mu);
  for (const Peer& p : node.peers) {
    if (p.id == id) return true;
  }
  return false;
}

bool device_removed(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  return it != node.topo.end() && it->second.removed;
}

bool is_live_own_device(LinkNode& node, std::string_view id) {
  return is_own_device(node, id) && !device_removed(node, id);
}

std::vector<std::string> live_own_device_ids(LinkNode& node) {
  std::vector<std::string> out = own_device_ids(node);
  std::lock_guard lock(node.topo_mu);
  std::erase_if(out, [&](const std::string& id) {
    auto it = node.topo.find(id);
    return it != node.topo.end() && it->second.removed;
  });
  return out;
}

std::vector<std::string> own_device_ids(LinkNode& node) {
  std::lock_guard lock(node.peers_mu);
  std::vector<std::string> out;
  out.reserve(node.peers.size());
  for (const Peer& p : node.peers) out.push_back(p.id);
  return out;
}

std::vector<DevRec> topo_snapshot(LinkNode& node) {
  std::lock_guard lock(node.topo_mu);
  std::vector<DevRec> out;
  out.reserve(node.topo.size());
  for (const auto& [id, rec] : node.topo) out.push_back(rec);
  return out;
}

Sec sec_copy(LinkNode& node) {
  std::lock_guard lock(node.sec_mu);
  return node.sec;
}

}  // namespace korvel
