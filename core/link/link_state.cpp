/*
 * Turns the node's shared tables into three JSON views: the link state event, the storage document
 * kept on disk and the status object. Each view is put together from separate copies of settings,
 * topology, checks and device ids, so its parts can come from slightly different moments. Storage
 * runs as a chain: cloud_storage_nodes lists the candidates, cloud_mode_resolve turns the setting
 * into a target, and cloud_node_order turns that target into concrete device ids.
 * publish_link_state builds the event first, then brings the file up to date, then emits the
 * event.
 */
#include "core/link/link_state.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/device_items.h"
#include "core/link/own_devices.h"
#include "core/link/shared_version.h"
#include "core/link/state_writer.h"
#include "core/link/tarni.h"
#include "core/link/ui_events.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Both cloud_mode_resolve and the document's "mirror_copies" take this value, so the number shown
// and the number of copies requested stay equal.
constexpr uint32_t kMirrorCopies = 2;

std::map<std::string, LinkCheckView> status_copy(LinkNode& node) {
  std::lock_guard lock(node.status_mu);
  return node.status;
}

// With `with_shared` false, `names` and `settings_max_ts` keep their defaults, which is how the
// status object is built. `shared_version` is not filled here in either case; link_state_json sets
// it afterwards.
DeviceContext device_context(LinkNode& node, bool with_shared) {
  DeviceContext ctx;
  ctx.own_id = own_id(node);
  if (with_shared) {
    TarniSettings s = tarni_settings(node);
    for (const auto& [id, reg] : s.names) ctx.names[id] = reg.value;
    ctx.settings_max_ts = settings_max_ts(s);
  }
  ctx.checks = status_copy(node);
  ctx.own_device_ids = own_device_ids(node);
  ctx.now = node.clock->mono_now();
  return ctx;
}

// "gw" set: "шлюз <name>" (the name empty when that gateway is not joined); no "via":
// "напрямую"; else the exit device's display name.
std::string route_text(LinkNode& node, const Sec& sec) {
  // A gateway takes precedence: when both `gw` and `via` are set, only the gateway is shown.
  if (!sec.gw.empty()) return "шлюз " + joined_gateway_name(node, sec.gw).value_or("");
  if (sec.via.empty()) return "напрямую";
  return device_name_of(node, sec.via);
}

}  // namespace

std::optional<std::string> joined_gateway_name(LinkNode& node, std::string_view gw_id) {
  const auto* names = node.published<JoinedGatewayNames>();
  if (!names) return std::nullopt;
  return names->name(node, gw_id);
}

// ---- storage choice ---------------------------------------------------------------------------

std::vector<StorageCandidate> cloud_storage_nodes(LinkNode& node) {
  std::vector<StorageCandidate> out;
  // This device counts as on line without a look at the status table.
  if (this_device_is_stationary(node)) out.push_back({own_id(node), true});
  // Fetched before topo_mu is taken, so that own_device_ids does not run under that lock.
  std::vector<std::string> ids = own_device_ids(node);
  std::vector<std::string> stationary;
  {
    std::lock_guard lock(node.topo_mu);
    for (const auto& id : ids) {
      auto it = node.topo.find(id);
      if (it != node.topo.end() && !it->second.removed && kind_is_stationary(it->second.kind)) {
        stationary.push_back(id);
      }
    }
  }
  // Taken after topo_mu is released, so the two locks are not held together here. A device without
  // a status entry stays in the list as off line, because the choice of a target does not depend
  // on being reachable.
  auto checks = status_copy(node);
  for (const auto& id : stationary) {
    auto it = checks.find(id);
    out.push_back({id, it != checks.end() && it->second.online});
  }
  return out;
}

StorageSetting storage_setting_normalize(const StorageSetting& s) {
  StorageSetting out = s;
  // Only the mode is replaced; `node` is kept as stored, even when the resulting mode does not use
  // it.
  if (out.mode != "default" && out.mode != "mirror" && out.mode != "auto") out.mode = "auto";
  return out;
}

Result<CloudTarget> cloud_mode_resolve(const std::string& mode, const std::string& node,
                                       const std::vector<StorageCandidate>& candidates,
                                       const std::optional<std::string>& explicit_target) {
  // Must stay first: the single-candidate branches below call front(), which needs a non-empty
  // list.
  if (candidates.empty()) {
    return fail(ErrorKind::kInvalid,
                "Облако хранится на персональном компьютере, сервере или NAS — добавьте такое устройство: "
                "«Система» → «Добавить»");
  }
  auto is_candidate = [&](std::string_view id) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const StorageCandidate& c) { return c.id == id; });
  };
  // An empty explicit target counts as none given, and the stored setting decides.
  if (explicit_target && !explicit_target->empty()) {
    if (*explicit_target == "mirror") {
      // With one candidate a mirror shrinks to a single copy there, since cloud_node_order could
      // never find a second device.
      if (candidates.size() == 1) return CloudTarget{candidates.front().id, 1};
      return CloudTarget{std::nullopt, kMirrorCopies};
    }
    if (is_candidate(*explicit_target)) return CloudTarget{*explicit_target, 1};
    return fail(ErrorKind::kInvalid, "сохранить в Облако можно только на свой персональный компьютер, сервер или NAS");
  }
  // Comes before the mode tests, so a sole candidate A is chosen even when the setting is "mirror"
  // or is "default" with node B.
  if (candidates.size() == 1) return CloudTarget{candidates.front().id, 1};
  if (mode == "mirror") return CloudTarget{std::nullopt, kMirrorCopies};
  // If the default node has left the candidates, this falls through to any device with one copy
  // instead of failing.
  if (mode == "default" && is_candidate(node)) return CloudTarget{node, 1};
  return CloudTarget{std::nullopt, 1};
}

std::vector<std::string> cloud_node_order(const CloudTarget& target, const std::vector<StorageCandidate>& candidates,
                                          const std::vector<std::string>& done) {
  std::vector<std::string> out;
  // Guards the unsigned subtraction below: copies 1 with two devices done would otherwise wrap to
  // a huge count.
  if (target.copies <= done.size()) return out;
  const size_t wanted = target.copies - done.size();
  // Example: copies 2, done {A}, candidates A on line, B off line, C on line. One more is wanted;
  // A is skipped as done, B as off line, and C is returned. Fewer ids than wanted come back when
  // too few candidates qualify.
  for (const auto& c : candidates) {
    if (out.size() >= wanted) break;
    if (!c.online) continue;
    if (std::find(done.begin(), done.end(), c.id) != done.end()) continue;
    if (target.target && c.id != *target.target) continue;
    out.push_back(c.id);
  }
  return out;
}

// ---- the event -------------------------------------------------------------------------------

bool link_online(const LinkNode& node) { return !node.endpoint.relay_report().empty(); }

Json link_storage_json(LinkNode& node) {
  std::string me = own_id(node);
  StorageSetting setting = storage_setting_normalize(tarni_settings(node).storage.value);
  std::vector<StorageCandidate> candidates = cloud_storage_nodes(node);
  std::string preselect;
  // With no explicit target this fails only on an empty candidate list, and `preselect` then stays
  // an empty string.
  auto resolved = cloud_mode_resolve(setting.mode, setting.node, candidates, std::nullopt);
  if (resolved) {
    if (resolved->copies >= 2) {
      preselect = "mirror";
    } else if (resolved->target) {
      preselect = *resolved->target;
    } else {
      // Any device will do, so the first one on line is offered: A off line and B on line gives B.
      // With all of them off line the first candidate, A, is offered all the same.
      auto order = cloud_node_order(*resolved, candidates, {});
      if (!order.empty()) {
        preselect = order.front();
      } else if (!candidates.empty()) {
        preselect = candidates.front().id;
      }
    }
  }
  Json nodes = Json::array();
  for (const auto& c : candidates) {
    nodes.push_back(Json{{"id", c.id}, {"name", device_name_of(node, c.id)}, {"online", c.online}, {"me", c.id == me}});
  }
  bool notify_files = tarni_settings(node).notify_files.value;
  return Json{{"nodes", std::move(nodes)}, {"mode", setting.mode},   {"node", setting.node},
              {"preselect", preselect},    {"mirror_copies", kMirrorCopies}, {"notify_files", notify_files}};
}

Json link_state_json(LinkNode& node) {
  DeviceContext ctx = device_context(node, true);
  // shared_from_this() requires the node to be owned by a shared_ptr already.
  ctx.shared_version = shared_version(node.shared_from_this());
  std::vector<DevRec> recs = topo_snapshot(node);
  Json devices = Json::array();
  for (auto& d : link_state_device_json(recs, ctx)) devices.push_back(std::move(d));

  Json storage = link_storage_json(node);
  // Beside the stored document, not in it: where this device keeps its Cloud files as they
  // are, so that the pages say which files lie there unencrypted and which the PIN covers.
  storage["folder"] = node.cloud_dir.string();

  Json lans = Json::object();
  Json places = Json::object();
  {
    TarniSettings s = tarni_settings(node);
    for (const auto& [net, reg] : s.lans) lans[net] = Json{{"kind", reg.value.kind}, {"name", reg.value.name}};
    for (const auto& [dev, reg] : s.places) {
      // A place with an empty country is left out, so its device has no key in "places" at all.
      if (!reg.value.country.empty()) places[dev] = Json{{"country", reg.value.country}};
    }
  }
  return Json{{"type", "link"},         {"kind", "state"},           {"id", ctx.own_id},
              {"online", link_online(node)}, {"devices", std::move(devices)}, {"storage", std::move(storage)},
              {"lans", std::move(lans)}, {"places", std::move(places)}};
}

void publish_link_state(LinkNode& node) {
  Json event = link_state_json(node);
  // Taken again under the file's serialisation, so that of two calls at once the newer
  // record is the one written; an unchanged file is not written again.
  const auto path = node.data_dir / "link_storage.json";
  Status written = state_file_update(path, [&]() -> Result<std::optional<std::string>> {
    std::string text = json::dump_compact(link_storage_json(node));
    // Returning nullopt tells state_file_update to leave the file alone. A file that cannot be
    // read, or is over 1 MiB, counts as different and is written anew.
    if (auto old = read_file(path, 1 << 20); old && *old == text) return std::nullopt;
    return text;
  });
  // The next change writes the whole file again.
  if (!written) node.env->log(fmt::format("link: link_storage.json не записан: {:#}", written.error()));
  // Sent whether or not the write succeeded, so the pages do not depend on the disk.
  emit_ui_event(node, std::move(event));
}

Json link_status_text(LinkNode& node) {
  DeviceContext ctx = device_context(node, false);
  Sec sec = sec_copy(node);
  Json relay = Json::array();
  for (const auto& r : node.endpoint.relay_report()) relay.push_back(r.url + (r.connected ? "" : " (нет связи)"));
  std::vector<DevRec> recs = topo_snapshot(node);
  Json devices = Json::array();
  for (auto& d : link_status_device_json(recs, ctx)) devices.push_back(std::move(d));
  Json status{{"id", short_id(ctx.own_id)},
              {"relay", std::move(relay)},
              {"route", route_text(node, sec)},
              {"devices", std::move(devices)}};
  // Listeners add their members through the pointer, so the base members must be complete before
  // this call. The pointer refers to a local object and must not be kept after the call.
  node.emit(StatusAsked{&status});
  return status;
}

}  // namespace korvel
