/*
 * Finds the words for a device and checks names given by the user. device_name_of is the central
 * lookup: it goes through the shared settings, the device map and the peer list, and the list
 * builders call it once per id.
 */
#include "core/link/device_names.h"

#include "base/utf8.h"
#include "core/link/storage_labels.h"

namespace korvel {

using Json = nlohmann::json;

std::string own_id(const LinkNode& node) { return node.endpoint.node_id().to_hex(); }

std::string device_name(const LinkNode& node) { return node.name_cell->get(); }

// The ellipsis is added even when nothing was cut: "abc" gives "abc…".
std::string short_id(std::string_view id) { return utf8_cut(id, 10) + "…"; }

// Each block copies the name out under its own lock and releases it before the next, so no two of
// these locks are held together. An empty name in the first two sources falls through to the next
// one.
std::string device_name_of(LinkNode& node, std::string_view id) {
  std::string key(id);
  {
    std::lock_guard lock(node.tarni_mu);
    auto it = node.tarni.names.find(key);
    if (it != node.tarni.names.end() && !it->second.value.empty()) return it->second.value;
  }
  {
    std::lock_guard lock(node.topo_mu);
    auto it = node.topo.find(key);
    if (it != node.topo.end() && !it->second.name.empty()) return it->second.name;
  }
  {
    std::lock_guard lock(node.peers_mu);
    for (const Peer& p : node.peers) {
      if (p.id == id) return p.name;
    }
  }
  return short_id(id);
}

// Results line up by position: two own ids and one node id give three names, with the node's label
// at index 2.
std::vector<std::string> names_for_ids(LinkNode& node, const std::vector<std::string>& own_ids,
                                       const std::vector<std::string>& node_ids) {
  std::vector<std::string> out;
  out.reserve(own_ids.size() + node_ids.size());
  for (const auto& id : own_ids) out.push_back(device_name_of(node, id));
  for (const auto& id : node_ids) out.push_back(storage_node_label(node, id));
  return out;
}

Json device_names_json(LinkNode& node, const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(Json{{"id", id}, {"name", device_name_of(node, id)}});
  return out;
}

Result<std::string> device_name_validate(std::string_view name) {
  std::string_view t = trim_unicode_space(name);
  // Any text of 1 to 40 characters is the user's name; where a name is shown it is
  // cleaned there.
  if (t.empty() || !utf8_valid(t) || utf8_count(t) > kDeviceNameMax) {
    return fail(ErrorKind::kInvalid, "{}", kDeviceNameText);
  }
  return std::string(t);
}

}  // namespace korvel
