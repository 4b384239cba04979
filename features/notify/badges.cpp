#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "core/config.h"
#include "core/link/device_kinds.h"
#include "core/link/node.h"
#include "core/link/state_writer.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "features/notify/notify.h"
#include "features/notify/notify_ports.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

int64_t non_negative(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
  return 0;
}

const Json& member_or_null(const Json& o, const char* key) {
  static const Json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

const Json& contact_items(const Json& contacts_event) {
  static const Json kEmpty = Json::array();
  const Json& items = member_or_null(contacts_event, "items");
  return items.is_array() ? items : kEmpty;
}

// The contact-list event as the window gets it; an empty list without the contacts feature.
Json contacts_event_now(LinkNode& node) {
  if (const NotifyContactsSource* contacts = node.published<NotifyContactsSource>()) return contacts->contacts_event(node);
  return Json{{"type", "comm_contacts"}, {"items", Json::array()}, {"groups", Json::array()}};
}

std::vector<Json> family_members_now(LinkNode& node) {
  if (const NotifyFamilySource* family = node.published<NotifyFamilySource>()) return family->members_load(node);
  return {};
}

Json badges_compute(LinkNode& node, const Json& contacts_event) {
  int64_t comm = 0;
  for (const auto& item : contact_items(contacts_event)) {
    comm += non_negative(member_or_null(item, "unread"));
    if (member_or_null(item, "state") == "incoming") ++comm;
  }
  // Family requests waiting for this user's answer, while the local Cloud is open.
  if (node.vault && vault_is_open(*node.vault)) {
    for (const Json& m : family_members_now(node)) comm += member_or_null(m, "state") == "incoming";
  }
  Json update_state;
  if (const NotifyUpdateSource* upd = node.published<NotifyUpdateSource>()) update_state = upd->state_json(node);
  const Json& status = member_or_null(update_state, "state");
  bool update = status == "available" || status == "downloading" || status == "ready";
  int64_t gw_pending = 0;
  if (const NotifyGatewaySource* gateway = node.published<NotifyGatewaySource>()) gw_pending = static_cast<int64_t>(gateway->pending_guests(node));
  Json out = Json::object();
  out["comm"] = comm;
  out["devices"] = gw_pending + (update ? 1 : 0);
  out["gw_pending"] = gw_pending;
  // The Registrar opens only in the branded browser of a Veko that can reach the zone.
  const NotifyZoneSource* zone = node.published<NotifyZoneSource>();
  out["registrar"] = zone && !node.env->headless() && this_device_is_stationary(node) && zone->registrar_openable(node);
  out["type"] = "badges";
  out["update"] = update;
  if (status == "downloading") {
    const Json& size = member_or_null(update_state, "size");
    const Json& got = member_or_null(update_state, "got");
    int64_t pct = 0;
    if (size.is_number_integer() && non_negative(size) > 0 && got.is_number_integer() && (got.is_number_unsigned() || got.get<int64_t>() >= 0)) {
      int64_t s = non_negative(size), g = std::min(non_negative(got), s);
      pct = static_cast<int64_t>((static_cast<__int128>(g) * 100) / s);
    }
    out["update_pct"] = pct;
  }
  const Json& latest = member_or_null(update_state, "latest");
  out["update_version"] = update && latest.is_string() ? latest.get<std::string>() : "";
  return out;
}

// Writes `value` to `file` only when it differs from the kept copy; true when it did.
// Both files are views for the window, never read back: the kept copy starts empty, so
// the first pass after a start rewrites them from the stored state. That is why they go
// out without waiting for the disk (the title bar changes with every message).
bool keep_if_changed(LinkNode& node, std::mutex& mu, Json& kept, const Json& value, const char* file) {
  NotifyFeatureState& st = notify_state(node);
  std::lock_guard lock(mu);
  if (kept == value) return false;
  kept = value;
  // Handed over under the lock, so the file's last content is the kept copy's last value;
  // the write itself (a rename, a good part of a millisecond) leaves the caller's thread.
  derived_file_post(st.data_dir / file, json::dump_compact(kept),
                    [weak = node.weak_from_this(), file](const Error& e) {
                      if (Link n = weak.lock()) n->env->log(fmt::format("link: {} не записан: {:#}", file, e));
                    });
  return true;
}

}  // namespace

Json badges_zero() {
  return Json{{"comm", 0},     {"devices", 0},   {"gw_pending", 0},       {"registrar", false},
              {"type", "badges"}, {"update", false}, {"update_version", ""}};
}

Json badges_event(LinkNode& node) {
  NotifyFeatureState& st = notify_state(node);
  std::lock_guard lock(st.badges_mu);
  return st.badges.is_null() ? badges_zero() : st.badges;
}

Json titlebar_build(LinkNode& node, const Json& contacts_event) {
  std::vector<std::string> family_keys;
  for (const Json& m : family_members_now(node)) {
    const Json& key = member_or_null(m, "key");
    if (member_or_null(m, "state") != "incoming" && key.is_string()) family_keys.push_back(key.get<std::string>());
  }
  struct Entry {
    uint64_t sort = 0;
    Json value;
  };
  std::vector<Entry> recent;
  int64_t unread = 0;
  for (const auto& item : contact_items(contacts_event)) {
    unread += non_negative(member_or_null(item, "unread"));
    const Json& last = member_or_null(item, "last");
    if (!last.is_object()) continue;
    const Json& key = member_or_null(item, "key");
    bool family = key.is_string() && !key.get<std::string>().empty() &&
                  std::find(family_keys.begin(), family_keys.end(), key.get<std::string>()) != family_keys.end();
    Json e{{"at", member_or_null(last, "at")},        {"family", family},
           {"id", member_or_null(item, "id")},        {"name", member_or_null(item, "nick")},
           {"out", member_or_null(last, "out")},      {"text", member_or_null(last, "text")},
           {"unread", member_or_null(item, "unread")}};
    const Json& at = member_or_null(last, "at");
    uint64_t sort = at.is_number_integer() ? static_cast<uint64_t>(non_negative(at)) : 0;
    recent.push_back(Entry{sort, std::move(e)});
  }
  std::stable_sort(recent.begin(), recent.end(), [](const Entry& a, const Entry& b) { return a.sort > b.sort; });
  if (recent.size() > 4) recent.resize(4);
  Json recent_json = Json::array();
  for (auto& e : recent) recent_json.push_back(std::move(e.value));

  Json out = Json::object();
  const NotifyTabsSource* tabs = node.published<NotifyTabsSource>();
  out["browser"] = Json{{"other", tabs ? tabs->other_device_tab(node) : Json(nullptr)}};
  const NotifyTransferSource* transit = node.published<NotifyTransferSource>();
  out["cloud"] = transit ? transit->status(node) : Json::object();
  out["comm"] = Json{{"recent", std::move(recent_json)}, {"unread", unread}};
  const NotifyDevicesSource* devices = node.published<NotifyDevicesSource>();
  out["devices"] = devices ? devices->device_entries(node) : Json::array();
  const NotifyTerminalSource* term = node.published<NotifyTerminalSource>();
  out["terminal"] = term ? term->sessions_json(node) : Json::array();
  out["type"] = "titlebar";
  return out;
}

void devstate_titlebar_update(LinkNode& node, const Json& contacts_event) {
  NotifyFeatureState& st = notify_state(node);
  Json summary = titlebar_build(node, contacts_event);
  if (keep_if_changed(node, st.titlebar_mu, st.titlebar, summary, "link_titlebar.json")) {
    emit_ui_event(node, std::move(summary));
  }
}

void badges_write(const Link& node) {
  Json contacts = contacts_event_now(*node);
  devstate_titlebar_update(*node, contacts);
  NotifyFeatureState& st = notify_state(*node);
  Json record = badges_compute(*node, contacts);
  // The event is the stored object read again, not this call's own: of two calls that
  // overlap, the last event shown is then the object the file holds.
  if (keep_if_changed(*node, st.badges_mu, st.badges, record, "link_badges.json")) emit_ui_event(*node, badges_event(*node));
}

}  // namespace korvel
