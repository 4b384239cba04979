/*
 * Helpers for the Cloud management tasks: they sort picked items by device, choose the devices to
 * ask, word a device's failure and remove files from within one folder. A task typically groups
 * its items or takes the device list, visits the devices in turn and collects a failure text for
 * each that did not answer. The one shared state read directly here is the node's status table,
 * copied under its lock.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/cloud_manage/manage_internal.h"
#include "features/cloud_nodes/cloud_nodes.h"

namespace korvel {
namespace fs = std::filesystem;

bool is_family_place(std::string_view device) { return device.size() > 2 && device.starts_with("fc:"); }

std::vector<std::pair<std::string, std::vector<std::string>>> group_by_device(const std::vector<CloudItem>& items) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const CloudItem& it : items) {
    auto found = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == it.device; });
    if (found == out.end()) {
      out.emplace_back(it.device, std::vector<std::string>{});
      found = std::prev(out.end());
    }
    found->second.push_back(it.item);
  }
  return out;
}

fs::path upload_cache_dir(const fs::path& data_dir) { return data_dir / "cache" / "upload"; }

void remove_if_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return;
  // The test is strict, so a path equal to the folder leaves the folder itself in place.
  if (path_strictly_inside(p, root)) fs::remove(p, ec);
}

std::string device_failure(LinkNode& node, std::string_view device, const Error& e) {
  return fmt::format("«{}»: {:#}", device_name_of(node, device), e);
}

std::vector<std::string> cloud_manage_devices(LinkNode& node, bool reached_only) {
  std::map<std::string, LinkCheckView> checks;
  {
    std::lock_guard lock(node.status_mu);
    checks = node.status;
  }
  std::vector<std::string> out;
  if (this_device_is_stationary(node)) out.push_back(own_id(node));
  for (const std::string& id : own_stationary_device_ids(node)) {
    auto it = checks.find(id);
    const bool checked = it != checks.end() && it->second.checked_at;
    // A device without a finished check counts as unknown: it is skipped when reached_only is set
    // and kept otherwise. One checked and found offline is skipped either way.
    if (reached_only ? !(checked && it->second.online) : (checked && !it->second.online)) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace korvel
