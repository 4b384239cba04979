// Pending deletions: copies of a deleted local Cloud file that another device could not
// delete when asked are kept per device and asked for again when that device is back.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/state_writer.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

fs::path pending_path(const LinkNode& node) { return node.data_dir / "cloud_pending_deletes.json"; }

std::string pending_text(const PendingDeletes& map) {
  Json out = Json::object();
  for (const auto& [device, names] : map) out[device] = names;
  return out.dump(2);
}

void pending_save(LinkNode& node) {
  CloudBrowseState& st = cloud_browse_state(node);
  // The writer snapshots again when saves overlap, so the file never falls behind the map.
  Status saved = state_file_save(pending_path(node), [&st] {
    std::lock_guard lock(st.mu);
    return pending_text(st.pending);
  });
  if (Status s = std::move(saved); !s) {
    node.env->log(fmt::format("удаления для устройств не сохранены: {:#}", s.error()));
  }
}

}  // namespace

CloudBrowseState& cloud_browse_state(LinkNode& node) { return node.feature<CloudBrowseState>(); }

PendingDeletes pending_deletes_load(const fs::path& data_dir) {
  PendingDeletes out;
  auto text = read_file(data_dir / "cloud_pending_deletes.json", kPendingFileMax);
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [device, names] : doc->items()) {
    if (!names.is_array()) continue;
    for (const auto& n : names) {
      if (n.is_string()) out[device].push_back(n.get<std::string>());
    }
  }
  return out;
}

void pending_delete_add(LinkNode& node, const std::string& device, const std::string& name) {
  CloudBrowseState& st = cloud_browse_state(node);
  {
    std::lock_guard lock(st.mu);
    auto& names = st.pending[device];
    if (std::find(names.begin(), names.end(), name) != names.end()) return;
    names.push_back(name);
  }
  pending_save(node);
}

PendingDeletes pending_deletes(LinkNode& node) {
  CloudBrowseState& st = cloud_browse_state(node);
  std::lock_guard lock(st.mu);
  return st.pending;
}

asio::awaitable<void> pending_deletes_retry(Link node, std::string device) {
  std::vector<std::string> names;
  {
    CloudBrowseState& st = cloud_browse_state(*node);
    std::lock_guard lock(st.mu);
    auto it = st.pending.find(device);
    if (it == st.pending.end() || it->second.empty()) co_return;
    names = it->second;
  }
  Json request{{"t", "delete"}, {"names", names}};
  auto answer = co_await own_device_request_within(node, device, std::move(request), kDeleteRetryWait);
  if (!answer) {
    node->env->log(
        fmt::format("«{}»: копии не удалены, повторю позже: {:#}", device_name_of(*node, device), answer.error()));
    co_return;
  }
  // The device answered: what it did not find there is gone as well.
  {
    CloudBrowseState& st = cloud_browse_state(*node);
    std::lock_guard lock(st.mu);
    auto it = st.pending.find(device);
    if (it != st.pending.end()) {
      std::erase_if(it->second,
                    [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); });
      if (it->second.empty()) st.pending.erase(it);
    }
  }
  pending_save(*node);
}

}  // namespace korvel
