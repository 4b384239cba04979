// The shared state of this user's own devices: device names as text registers, the
// stamp each device reports, the devices that have not caught up and the notice about
// them, and the command "link_rename".
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_request.h"
#include "core/link/tarni.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "features/cloud/cloud.h"
#include "features/family/family.h"
#include "features/notify/notify.h"
#include "features/sharing/sharing_internal.h"

namespace korvel {

using namespace sharing;

namespace {

// Finds which of the user's own devices are behind by comparing the stamp each reported with the
// newest change time held here, and tells the user about those still behind after two delayed
// looks. A rename is stored in the shared settings first, then handed to the renamed device if it
// can be reached, and a real change starts the same notice. Topology, status and settings have
// separate locks, held for short blocks and never across a co_await.
constexpr std::chrono::seconds kNoticeFirstLook{5};
// Counted from the end of the first look, so the user hears of a lagging device about 95 seconds
// after the change at the earliest.
constexpr std::chrono::seconds kNoticeSecondLook{90};
constexpr std::chrono::seconds kRenameRequestLimit{10};

uint64_t ts_of(const Json& doc) { return unsigned_or(doc, "ts", 0); }

// The node is taken by reference, which holds because callers await this at once while their own
// Link stays alive. The monotonic clock keeps wall-clock changes from altering the wait.
asio::awaitable<void> wait_on(const Link& node, std::chrono::seconds d) {
  co_await node->clock->sleep_until(node->clock->mono_now() + d);
}

}  // namespace

bool lww_set_string(Lww<std::string>& reg, std::string_view value, std::string_view by, uint64_t now) {
  return lww_set(reg, std::string(value), by, now);
}

// With settings at 100, profile at 250 and a family member at 300 the result is 300. A headless
// node or a closed vault stops at the settings and gives 100.
uint64_t shared_version_of(LinkNode& node) {
  uint64_t v = settings_max_ts(tarni_settings(node));
  if (!vault_is_open(*node.vault) || node.env->headless()) return v;
  if (auto profile = kv_get(node, "communicator")) v = std::max(v, ts_of(*profile));
  if (const FamilyApi* family = node.published<FamilyApi>()) {
    const Json doc = family->profile_load(node);
    v = std::max(v, ts_of(value_or_null(doc, "family")));
    const Json* members = field(doc, "members");
    if (members && members->is_array()) {
      for (const auto& m : *members) v = std::max(v, ts_of(m));
    }
  }
  return v;
}

std::vector<std::string> shared_lagging_devices(LinkNode& node) {
  const std::string me = own_id(node);
  // Both stamps are worked out before topo_mu is taken, which keeps storage reads out of the lock.
  const uint64_t current = shared_version_of(node);
  const uint64_t settings = settings_max_ts(tarni_settings(node));
  std::vector<std::string> out;
  std::lock_guard lock(node.topo_mu);
  for (const auto& [id, rec] : node.topo) {
    // A stamp of 0 means there is nothing to compare, so such a device is not called lagging.
    if (id == me || rec.removed || rec.sync == 0) continue;
    // A headless device is measured against settings alone, as its own version leaves out profile
    // and family. With settings at 100 and current at 300, a stamp of 150 lags on an ordinary
    // device but not on a headless one.
    if (rec.sync < (rec.headless ? settings : current)) out.push_back(id);
  }
  return out;
}

bool own_device_online(LinkNode& node, std::string_view device_id) {
  std::lock_guard lock(node.status_mu);
  auto it = node.status.find(std::string(device_id));
  return it != node.status.end() && it->second.online;
}

std::vector<std::string> device_names_quoted(LinkNode& node, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(fmt::format("«{}»", device_name_of(node, id)));
  return out;
}

std::optional<std::string> shared_device_name(LinkNode& node, std::string_view device_id) {
  const TarniSettings s = tarni_settings(node);
  auto it = s.names.find(std::string(device_id));
  // An empty stored name counts as no name, so it cannot replace the device's own.
  if (it == s.names.end() || it->second.value.empty()) return std::nullopt;
  return it->second.value;
}

void shared_adopt_name(LinkNode& node) {
  auto name = shared_device_name(node, own_id(node));
  // Stopping when the names already agree avoids a needless log line and send.
  if (!name || *name == device_name(node)) return;
  node.env->log(fmt::format("link: имя этого устройства изменено на другом устройстве — «{}»", *name));
  if (node.name_sender) (void)node.name_sender.send(*name);
}

// Takes Link by value, so the coroutine holds it through both waits. The first look quietly wakes
// offline devices; the user is told after the second.
asio::awaitable<void> shared_notice_task(Link node) {
  co_await wait_on(node, kNoticeFirstLook);
  for (const auto& id : shared_lagging_devices(*node)) {
    if (!own_device_online(*node, id)) wake_own_device(node, id);
  }
  co_await wait_on(node, kNoticeSecondLook);
  // Computed afresh, so devices that caught up during the wait drop out.
  std::vector<std::string> lagging = shared_lagging_devices(*node);
  if (lagging.empty()) co_return;
  std::sort(lagging.begin(), lagging.end());
  std::string names;
  for (const auto& n : device_names_quoted(*node, lagging)) names += (names.empty() ? "" : ", ") + n;
  node->env->log(fmt::format("link: изменения ещё не дошли до {}", names));
  emit_ui_event(*node, Json{{"type", "link"}, {"kind", "sync_pending"}, {"devices", device_names_json(*node, lagging)}});
  emit_toast(*node, fmt::format("{} не на связи — изменения дойдут, когда {} появится в сети", names,
                                lagging.size() == 1 ? "оно" : "они"));
}

void shared_notice_spawn(const Link& node) { spawn(node->executor, shared_notice_task(node), "shared notice"); }

asio::awaitable<void> shared_rename_device(Link node, std::string id, std::string name_in) {
  Result<std::string> name = device_name_validate(name_in);
  if (!name) {
    emit_error(*node, name.error().message());
    co_return;
  }
  bool known = false;
  {
    std::lock_guard lock(node->topo_mu);
    auto it = node->topo.find(id);
    // A removed device may still have a topology entry, but it counts as unknown here.
    known = it != node->topo.end() && !it->second.removed;
  }
  if (!known) {
    emit_error(*node, "нет такого устройства");
    co_return;
  }
  const std::string me = own_id(*node);
  bool changed = false;
  {
    std::lock_guard lock(node->tarni_mu);
    changed = lww_set_string(node->tarni.names[id], *name, me, link_now_ms(*node));
  }
  // Saving and pushing happen after tarni_mu is released, and not at all if the register did not
  // change.
  if (changed) {
    tarni_settings_save(*node);
    push_tarni_settings(*node);
  }
  // Runs even when the register did not change, so repeating a rename sends the name again. An
  // offline device gets no request.
  if (id == me) {
    if (node->name_sender) (void)node->name_sender.send(*name);
  } else if (own_device_online(*node, id)) {
    // The answer does not matter: the settings record carries the name in any case.
    Json request{{"t", "rename"}, {"name", *name}};
    (void)co_await own_device_request_within(node, id, std::move(request), kRenameRequestLimit);
  }
  publish_link_state(*node);
  if (changed) {
    node->refresh_own_record();
    shared_notice_spawn(node);
  }
}

}  // namespace korvel
