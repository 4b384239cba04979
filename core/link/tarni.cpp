/*
 * Keeps this device's copy of the shared settings in step with the other own devices. Local
 * changes enter through tarni_change; received records enter through tarni_settings_merge, both
 * from a served request and from the answer to a push. In each path the boolean result decides
 * whether anything is pushed on, so a record that brings nothing new ends its spread there.
 */
#include "core/link/tarni.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_record.h"
#include "core/link/own_request.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

}  // namespace

// The result is a snapshot: later changes to the node's record do not show in it, and the caller
// can use it without the lock.
TarniSettings tarni_settings(LinkNode& node) {
  std::lock_guard lock(node.tarni_mu);
  return node.tarni;
}

void tarni_settings_save(LinkNode& node) {
  // The lambda takes tarni_mu itself and reads the node afresh at each call, because the writer
  // may take another snapshot for a save that came in meanwhile. Callers therefore save only after
  // their own lock scope has closed.
  Status written = state_file_save(node.data_dir / "link_tarni.json",
                                   [&node] { return tarni_settings_to_text(tarni_settings(node)); });
  if (!written) node.env->log(fmt::format("tarni: link_tarni.json не записан: {:#}", written.error()));
}

bool tarni_change(LinkNode& node, const TarniSetter& set, std::optional<std::string> except) {
  const std::string me = own_id(node);
  const uint64_t now = link_now_ms(node);
  bool changed = false;
  {
    std::lock_guard lock(node.tarni_mu);
    changed = set(node.tarni, me, now);
  }
  if (changed) {
    tarni_settings_save(node);
    push_tarni_settings(node, std::move(except));
    // Storage mode, a country, a network kind, a site: the own devices should follow.
    node.emit(SharedStateChanged{});
  }
  return changed;
}

bool tarni_settings_merge(LinkNode& node, const Json& value) {
  // Parsing happens before the lock; a value that does not read leaves the record, the file and
  // the listeners untouched.
  auto theirs = tarni_settings_read_value(value);
  if (!theirs) return false;
  const uint64_t now = link_now_ms(node);
  std::string clamp_line;
  bool changed = false;
  {
    std::lock_guard lock(node.tarni_mu);
    changed = tarni_settings_merge_record(node.tarni, *theirs, now, clamp_line);
  }
  // The merge only fills clamp_line under the lock; it is logged here, even when the merge changed
  // nothing.
  if (!clamp_line.empty()) node.env->log(clamp_line);
  if (!changed) return false;

  tarni_settings_save(node);
  const StorageSetting storage = storage_setting_normalize(tarni_settings(node).storage.value);
  node.env->log(fmt::format("link: общие настройки Облака изменены на другом устройстве (режим хранения: {} {})",
                            storage.mode, short_id(storage.node)));
  publish_link_state(node);
  if (Json sites = tarni_sites_json(node); !sites.is_null()) emit_ui_event(node, std::move(sites));
  Link self = node.shared_from_this();
  node.emit(SharedSettingsRead{});
  refresh_own_record(self);
  return true;
}

void push_tarni_settings(LinkNode& node, std::optional<std::string> except) {
  Link self = node.shared_from_this();
  for (std::string& id : live_own_device_ids(node)) {
    if (except && *except == id) continue;
    spawn(node.executor, push_tarni_settings_to(self, id), "push_tarni_settings");
  }
}

// Both parameters are taken by value because the task is detached: it outlives the loop that
// started it, and its Link keeps the node alive until it ends.
asio::awaitable<void> push_tarni_settings_to(Link node, std::string device_id) {
  Json request{{"t", "tarni"}, {"settings", storage_settings_to_json(tarni_settings(*node))}};
  auto answer = co_await own_device_request_within(node, device_id, std::move(request), kTarniPushLimit);
  if (!answer) {
    node->env->log(
        fmt::format("link: общие настройки Облака для {} не отправлены: {:#}", short_id(device_id), answer.error()));
    co_return;
  }
  // Stays null when the answer is no object or has no "settings"; the merge then returns false and
  // nothing is pushed on.
  Json settings;
  if (answer->is_object()) {
    if (auto it = answer->find("settings"); it != answer->end()) settings = *it;
  }
  if (tarni_settings_merge(*node, settings)) push_tarni_settings(*node, device_id);
}

Json tarni_serve(LinkNode& node, std::string_view from_id, const Json& request) {
  Json settings;
  if (request.is_object()) {
    if (auto it = request.find("settings"); it != request.end()) settings = *it;
  }
  // Merging comes before the answer is built, so the sender gets back a record that already
  // includes what it sent.
  if (tarni_settings_merge(node, settings)) push_tarni_settings(node, std::string(from_id));
  return Json{{"settings", storage_settings_to_json(tarni_settings(node))}};
}

Json tarni_sites_json(LinkNode& node) {
  const auto* listing = node.published<SiteListing>();
  return listing ? listing->event(node) : Json(nullptr);
}

}  // namespace korvel
