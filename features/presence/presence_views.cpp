// The views of a contact's devices ("comm_devices"), pushed only when they change, the
// device lines of the diagnosis and the devices due for a ping.
#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/contacts/contacts.h"
#include "features/presence/presence_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

uint64_t age_ms(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

Json member_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

bool text_is(const Json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool whole(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

std::string summary_of(const Json& list) {
  auto any = [&](auto pred) {
    for (const Json& e : list) {
      if (pred(e)) return true;
    }
    return false;
  };
  if (any([](const Json& e) { return text_is(e, "app", "veko") && e["online"] == true; })) return "always";
  if (any([](const Json& e) { return text_is(e, "app", "mirel") && (e["online"] == true || e["reach"] == true); })) {
    return "online";
  }
  if (any([](const Json& e) { return whole(e["seen"]) && e["seen"].get<uint64_t>() > 0; })) return "offline";
  return "unknown";
}

Json without_seen(Json view) {
  if (view.contains("list") && view["list"].is_array()) {
    for (Json& e : view["list"]) {
      if (e.is_object()) e.erase("seen");
    }
  }
  return view;
}

}  // namespace

Json presence_device_list(const Json& contact) {
  Json list = Json::array();
  if (contact.is_object() && contact.contains("devices") && contact["devices"].is_array()) list = contact["devices"];
  if (!contact.is_object()) return list;
  auto ep = contact.find("endpoint");
  if (ep == contact.end() || !ep->is_string() || ep->get_ref<const std::string&>().empty()) return list;
  for (const Json& d : list) {
    if (d.is_object() && d.contains("id") && d["id"] == *ep) return list;
  }
  list.push_back(Json{{"id", *ep}});
  return list;
}

void presence_note_contact(LinkNode& node, const Json& contact, bool family) {
  if (!contact.is_object() || !contact.contains("id") || !contact["id"].is_string()) return;
  Json list = presence_device_list(contact);
  PresenceState& st = presence_state(node);
  std::lock_guard lock(st.contacts_mu);
  st.contacts.insert_or_assign(contact["id"].get<std::string>(), std::pair{std::move(list), family});
}

std::optional<Json> presence_device_entry(const Json& element,
                                          const std::map<std::string, PresenceEntry, std::less<>>& table,
                                          uint64_t now_ms, bool family) {
  if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) return std::nullopt;
  const std::string& id = element["id"].get_ref<const std::string&>();
  auto it = table.find(id);
  const PresenceEntry* entry = it == table.end() ? nullptr : &it->second;
  const bool heard = entry && entry->seen > 0;
  const uint64_t age = heard ? age_ms(now_ms, entry->seen) : 0;
  const bool online = heard && age < kPresenceFreshMs;
  const bool reach = !online && text_is(element, "app", "mirel") && element.contains("wake") &&
                     element["wake"].is_object() && heard && age < kPresenceReachMs;
  Json out = {{"id", id},
              {"app", member_or_null(element, "app")},
              {"kind", member_or_null(element, "kind")},
              {"online", online},
              {"reach", reach},
              {"seen", entry ? entry->seen : 0}};
  if (entry) {
    out["pri"] = member_or_null(entry->status, "pri");
    if (Json v = member_or_null(entry->status, "v"); !v.is_null()) out["v"] = v;
    if (family) {
      for (const char* key : {"link", "battery", "charging", "active"}) {
        if (Json v = member_or_null(entry->status, key); !v.is_null()) out[key] = v;
      }
    }
  }
  return out;
}

std::pair<Json, bool> presence_view_list(LinkNode& node, std::string_view contact_id) {
  PresenceState& st = presence_state(node);
  Json devices;
  bool family = false;
  {
    std::lock_guard lock(st.contacts_mu);
    auto it = st.contacts.find(contact_id);
    if (it == st.contacts.end()) return {Json::array(), false};
    devices = it->second.first;
    family = it->second.second;
  }
  const uint64_t now = link_now_ms(node);
  Json list = Json::array();
  std::lock_guard lock(st.table_mu);
  for (const Json& element : devices) {
    if (auto e = presence_device_entry(element, st.table, now, family)) list.push_back(std::move(*e));
  }
  return {std::move(list), family};
}

Json presence_view(LinkNode& node, std::string_view contact_id) {
  auto [list, family] = presence_view_list(node, contact_id);
  std::string summary = summary_of(list);
  return Json{{"type", "comm_devices"},
              {"id", contact_id},
              {"summary", std::move(summary)},
              {"family", family},
              {"list", std::move(list)}};
}

void presence_view_push(LinkNode& node, std::string_view contact_id) {
  PresenceState& st = presence_state(node);
  // Read, compared and sent as one step: two pushes at once (a status and the silence
  // watch) would otherwise send their views in the other order than they recorded them,
  // and the page would keep the older one while the newer counts as sent.
  std::lock_guard lock(st.views_mu);
  Json view = presence_view(node, contact_id);
  Json bare = without_seen(view);
  auto it = st.views_sent.find(contact_id);
  if (it != st.views_sent.end() && it->second == bare) return;
  st.views_sent.insert_or_assign(std::string(contact_id), std::move(bare));
  emit_ui_event(node, std::move(view));
}

void presence_views_refresh(LinkNode& node) {
  PresenceState& st = presence_state(node);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(st.views_mu);
    for (const auto& [id, view] : st.views_sent) ids.push_back(id);
  }
  for (const std::string& id : ids) presence_view_push(node, id);
}

std::vector<PresenceLine> presence_device_lines(LinkNode& node, std::string_view contact_id) {
  auto [list, family] = presence_view_list(node, contact_id);
  (void)family;
  const uint64_t now = link_now_ms(node);
  std::vector<PresenceLine> out;
  for (Json& e : list) {
    const std::string id = e["id"].is_string() ? short_id(e["id"].get<std::string>()) : std::string("…");
    const std::string app = e["app"].is_string() ? e["app"].get<std::string>() : std::string();
    const char* state = e["online"] == true ? "на связи" : e["reach"] == true ? "спит, разбудит push" : "не на связи";
    std::string pri;
    if (e.contains("pri") && whole(e["pri"])) pri = fmt::format(", приоритет {}", e["pri"].get<uint64_t>());
    const uint64_t seen = e["seen"].get<uint64_t>();
    const std::string last =
        seen > 0 ? fmt::format("последний пинг {} с назад", age_ms(now, seen) / 1000) : std::string("статуса не было");
    out.push_back({fmt::format("статус {} ({}): {}{}, {}", id, app, state, pri, last), std::move(e)});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> presence_ping_due(
    const std::map<std::string, PresenceEntry, std::less<>>& table, uint64_t now_ms) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, e] : table) {
    if (age_ms(now_ms, e.seen) < kPresenceFreshMs && age_ms(now_ms, e.here_at) >= kPresencePingMs) {
      out.emplace_back(e.contact, id);
    }
  }
  return out;
}

std::optional<std::string> presence_contact_online(const Link& node, std::string_view contact_id) {
  auto list = contacts_load(*node);
  if (!list) return list.error().message();
  const Json* contact = nullptr;
  for (const Json& r : *list) {
    if (r.is_object() && r.contains("id") && r["id"] == contact_id) {
      contact = &r;
      break;
    }
  }
  if (!contact) return std::string(kNoSuchContact);
  presence_note_contact(*node, *contact, presence_is_family(*node, *contact));
  Json view = presence_view(*node, contact_id);
  bool online = false;
  for (const Json& e : view["list"]) online = online || e["online"] == true;
  emit_ui_event(*node, std::move(view));
  if (online || node->stealth_is_on()) return std::nullopt;
  PresenceState& st = presence_state(*node);
  const MonoTime now = node->clock->mono_now();
  {
    std::lock_guard lock(st.throttle_mu);
    auto it = st.throttle.find(contact_id);
    if (it != st.throttle.end() && (now < it->second || now - it->second < kPresenceProbeGap)) return std::nullopt;
    st.throttle.insert_or_assign(std::string(contact_id), now);
  }
  auto status = presence_status_for(*node, *contact);
  if (!status) return std::nullopt;
  presence_send_to_contact(node, *contact, *status);
  return std::nullopt;
}

}  // namespace korvel
