/*
 * Keeps the choice of where Cloud files are stored: it lists the stationary devices that can hold
 * them, with their online state, and changes the storage mode in the tarni settings. A real change
 * is versioned, refreshes this device's own record and is journaled. It also stores the platform
 * kind and filters device records.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/link_state.h"
#include "core/link/lock_state.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/ping.h"
#include "core/link/tarni.h"
#include "features/cloud_nodes/cloud_nodes.h"

namespace korvel {

std::vector<std::string> own_stationary_device_ids(LinkNode& node) {
  std::vector<std::string> out;
  for (auto& id : live_own_device_ids(node)) {
    if (device_is_stationary(node, id)) out.push_back(std::move(id));
  }
  return out;
}

// This device comes first, if stationary, and counts as online. With probe set, devices not known
// to be online are pinged one after another, so three silent ones can take three times
// kProbeLimit.
asio::awaitable<std::vector<StorageCandidate>> cloud_storage_nodes_probed(Link node, bool probe) {
  std::vector<StorageCandidate> out;
  if (this_device_is_stationary(*node)) out.push_back({own_id(*node), true});
  for (auto& id : own_stationary_device_ids(*node)) {
    bool online = false;
    {
      // The lock covers only the lookup and is released before the ping suspends the coroutine.
      std::lock_guard lock(node->status_mu);
      auto it = node->status.find(id);
      online = it != node->status.end() && it->second.online;
    }
    if (!online && probe) {
      auto ping = co_await with_timeout(ping_device(node, id), kProbeLimit);
      online = ping.has_value();
    }
    out.push_back({std::move(id), online});
  }
  co_return out;
}

Status cloud_storage_mode_set(LinkNode& node, std::string_view mode, std::string_view device) {
  StorageSetting wanted;
  if (mode == "default") {
    auto candidates = cloud_storage_nodes(node);
    // Compares ids only, so a device that is offline can be chosen too.
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const StorageCandidate& c) { return c.id == device; });
    if (!known) return fail(ErrorKind::kInvalid, "{}", kBadDefaultText);
    wanted = StorageSetting{"default", std::string(device)};
  } else if (mode == "mirror" || mode == "auto") {
    // Keeps the previously chosen node, so switching to these modes does not erase it.
    wanted = StorageSetting{std::string(mode), tarni_settings(node).storage.value.node};
  } else {
    return fail(ErrorKind::kInvalid, "{}", kUnknownModeText);
  }
  const bool changed = tarni_change(node, [&](TarniSettings& record, std::string_view me, uint64_t now_ms) {
    if (record.storage.value == wanted) return false;
    // The version grows even if the clock went back: with version 1000 and time 900 it becomes
    // 1001.
    record.storage.ver = std::max(now_ms, record.storage.ver + 1);
    record.storage.by = std::string(me);
    record.storage.value = wanted;
    return true;
  });
  if (changed) {
    node.refresh_own_record();
    std::string what;
    if (wanted.mode == "mirror") {
      what = fmt::format("дублирование (копий: {})", kMirrorCopiesWanted);
    } else if (wanted.mode == "default") {
      what = fmt::format("устройство по умолчанию «{}»", device_name_of(node, wanted.node));
    } else {
      what = "автоматический выбор";
    }
    node.env->journal("cloud", fmt::format("Режим хранения Облака: {}", what), "");
  }
  // Published even when the setting was already the wanted one.
  publish_link_state(node);
  return {};
}

void set_platform_kind(LinkNode& node, std::string_view kind) {
  // Any other kind is ignored and leaves the stored one untouched.
  if (kind != "tablet" && kind != "phone") return;
  {
    std::lock_guard lock(node.sec_mu);
    node.sec.platform_kind = std::string(kind);
  }
  sec_save(node);
  node.refresh_own_record();
}

std::vector<DevRec> peers_without_self(LinkNode& node, std::vector<DevRec> recs) {
  const std::string me = own_id(node);
  // Drops only this device's removed record; its live record and the removed records of others
  // stay.
  std::erase_if(recs, [&](const DevRec& r) { return r.id == me && r.removed; });
  return recs;
}

}  // namespace korvel
