/*
 * Turns the stored contact list into the event the contacts page shows, keeps the relatives in
 * that list in step with the Family, and carries out the user's commands on a contact.
 * comm_contacts_event first runs contacts_sync_family, then loads the list and leaves out ordinary
 * records whose device belongs to a relative. A command usually finds the active record, changes
 * it inside contacts_change and ends in contacts_refresh, which sends a new event and rewrites the
 * badges. Records that go away are marked "removed" with a new "ts", not erased.
 */
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {

using contacts::field_or_null;
using contacts::Json;
using contacts::text_of;

namespace {

bool is_state(const Json& r, std::string_view s) { return text_of(r, "state") == s; }

Json collect_ids(const Json& v) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  for (const auto& d : v) {
    if (auto id = text_of(d, "id")) out.push_back(*id);
  }
  return out;
}

// The active family contact that owns one of an ordinary record's devices: the same
// person, listed only as the family contact. Null for a family record or none (the record
// is listed).
const Json* hiding_family(const Json& record, const ContactList& list) {
  if (text_of(record, "family")) return nullptr;
  Json ids = collect_ids(field_or_null(record, "devices"));
  // The device a record came through may be missing from its device list, so it is tested as well.
  if (auto e = text_of(record, "endpoint")) ids.push_back(*e);
  for (const auto& id : ids) {
    const std::string s = id.get<std::string>();
    if (s.empty()) continue;
    for (const auto& other : list) {
      // The pointer leads into the caller's list and holds only while that list is not changed.
      if (text_of(other, "family") && is_state(other, "active") && contact_owns_device(other, s)) return &other;
    }
  }
  return nullptr;
}

// Passes on a fixed set of fields, with the age advanced to now, and gives null when the record
// holds no such object. Residence appears only if it is an object.
Json shown_view(const Json& shown, uint64_t now) {
  if (!shown.is_object()) return nullptr;
  Json out{{"name", field_or_null(shown, "name")},
           {"surname", field_or_null(shown, "surname")},
           {"age", age_now(field_or_null(shown, "age"), field_or_null(shown, "age_at"), now)}};
  if (shown.contains("residence") && shown["residence"].is_object()) out["residence"] = shown["residence"];
  return out;
}

Json bool_or_false(const Json& r, std::string_view key) {
  Json v = field_or_null(r, key);
  return v.is_boolean() ? v : Json(false);
}

// What reaches the screen of a card's texts passes the card rule again: records also
// arrive from other own devices.
Json list_entry(LinkNode& node, const Json& r, uint64_t now) {
  const bool active = is_state(r, "active");
  Json last = nullptr;
  uint64_t unread = 0;
  // The chat is read for active contacts only; a record in another state goes out with a null last
  // message and 0 unread.
  if (active) std::tie(last, unread) = contacts::chat_summary(node, contacts::text_or_empty(r, "id"));
  Json photo = field_or_null(r, "photo");
  // The same prefix and size as kJpegPrefix and kPhotoMax in contact_card.cpp, which are local to
  // that file. Change both places together: with a lower limit here, a photo that passed the card
  // check would not be shown.
  if (!photo.is_string() || !photo.get<std::string>().starts_with("data:image/jpeg;base64,") ||
      photo.get<std::string>().size() > 98304) {
    photo = nullptr;
  }
  Json status = text_of(r, "status") == "verified" ? Json("verified") : Json("anonymous");
  return Json{{"id", field_or_null(r, "id")},
              {"nick", contact_nick_clean(field_or_null(r, "nick"))},
              {"gender", field_or_null(r, "gender")},
              {"status", status},
              {"photo", photo},
              {"age", age_now(field_or_null(r, "age"), field_or_null(r, "age_at"), now)},
              {"state", field_or_null(r, "state")},
              {"devices", contact_device_ids(r)},
              {"key", field_or_null(r, "key")},
              {"added", field_or_null(r, "added")},
              {"last", last},
              {"unread", unread},
              {"blocked", bool_or_false(r, "blocked")},
              {"archived", bool_or_false(r, "archived")},
              {"family", field_or_null(r, "family")},
              {"relation", field_or_null(r, "relation")},
              {"via", field_or_null(r, "via")},
              {"share", field_or_null(r, "share")},
              {"shown", shown_view(field_or_null(r, "shown"), now)},
              {"showing", field_or_null(r, "showing")}};
}

}  // namespace

// A failed family sync does not stop the event, which is then built from the list as stored. If
// the list cannot be loaded, the event carries the error and "locked", which tells a closed vault
// from other failures.
Json comm_contacts_event(LinkNode& node) {
  (void)contacts_sync_family(node);
  auto list = contacts_load(node);
  if (!list) {
    return Json{{"type", "comm_contacts"}, {"error", list.error().long_text()}, {"locked", !vault_is_open(*node.vault)}};
  }
  const uint64_t now = link_now_ms(node);
  Json items = Json::array();
  // The conversation a person had as an ordinary contact before becoming a relative stays
  // reachable from the family contact's entry ("earlier"), though the record is not listed.
  std::map<std::string, Json> earlier;
  for (const auto& r : *list) {
    if (is_state(r, "declined") || is_state(r, "removed")) continue;
    if (const Json* family = hiding_family(r, *list)) {
      // A hidden record that is not active, such as a request still waiting, is left out
      // altogether and gives no "earlier" entry.
      if (!is_state(r, "active")) continue;
      const std::string id = contacts::text_or_empty(r, "id");
      auto [last, unread] = contacts::chat_summary(node, id);
      const std::string fam_id = contacts::text_or_empty(*family, "id");
      // A relative gets one earlier conversation: the first hidden record with a message wins, and
      // later ones are passed over.
      if (last.is_null() || id.empty() || earlier.contains(fam_id)) continue;
      earlier[fam_id] = Json{{"id", id},
                             {"nick", contact_nick_clean(field_or_null(r, "nick"))},
                             {"gender", field_or_null(r, "gender")},
                             {"last", last},
                             {"unread", unread}};
      continue;
    }
    items.push_back(list_entry(node, r, now));
  }
  // Needs a pass of its own, because a relative may stand in the list before the ordinary record
  // that fills its place in the map.
  for (auto& item : items) {
    auto found = item["family"].is_string() && item["id"].is_string() ? earlier.find(item["id"].get<std::string>()) : earlier.end();
    item["earlier"] = found != earlier.end() ? found->second : Json();
  }
  return Json{{"type", "comm_contacts"}, {"items", std::move(items)}, {"groups", contacts::group_list_entries(node)}};
}

// Building the event may change the stored list through the family sync, so the badges are written
// after it.
void contacts_refresh(LinkNode& node) {
  emit_ui_event(node, comm_contacts_event(node));
  contacts::badges_write(node);
}

// Matches the active family records of the list to the given members by "key": an unknown key is
// added, a known one updated, and a record with no member behind it retired. The result and the
// new "ts" mark real changes only, which lets contacts_sync_family run it as a trial and skip the
// write.
bool contacts_merge_family(ContactList& list, const std::vector<Json>& family, uint64_t now) {
  bool changed = false;
  for (const auto& f : family) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Json& c) {
      // A retired record does not match, so a member who comes back gets a new record and the old
      // one stays retired.
      return field_or_null(c, "key") == field_or_null(f, "key") && text_of(c, "family") && is_state(c, "active");
    });
    if (it == list.end()) {
      Json added = f;
      added["state"] = "active";
      added["added"] = now;
      added["ts"] = now;
      list.push_back(std::move(added));
      changed = true;
      continue;
    }
    Json& c = *it;
    bool touched = false;
    // The family side wins for these fields: a value it lacks overwrites the contact's value with
    // null.
    for (std::string_view k : {"id", "nick", "gender", "relation", "endpoint", "ticket"}) {
      if (field_or_null(c, k) != field_or_null(f, k)) {
        c[std::string(k)] = field_or_null(f, k);
        touched = true;
      }
    }
    // Compares current ages, not stored fields: a contact with 40 recorded two and a half years
    // ago counts as 42, so a member of 42 changes nothing. The member's age is taken as already
    // current. If the member has none, the contact's age is cleared.
    const uint64_t a = age_now(field_or_null(c, "age"), field_or_null(c, "age_at"), now);
    auto fage = contacts::stamp_of(f, "age");
    if (fage ? a != *fage : a != 0) {
      c["age"] = field_or_null(f, "age");
      c["age_at"] = field_or_null(f, "age_at");
      touched = true;
    }
    // A member's new devices join the record's list; none that it holds is dropped.
    Json fd = field_or_null(f, "devices");
    if (fd.is_array()) {
      Json cd = field_or_null(c, "devices");
      if (!cd.is_array()) cd = Json::array();
      for (const auto& d : fd) {
        auto id = text_of(d, "id");
        bool known = id && std::any_of(cd.begin(), cd.end(), [&](const Json& e) { return text_of(e, "id") == id; });
        if (!known) {
          cd.push_back(d);
          touched = true;
        }
      }
      if (touched) c["devices"] = std::move(cd);
    }
    if (touched) {
      c["ts"] = now;
      changed = true;
    }
  }
  // Needs the whole family in the vector: a member left out loses the active record, and an empty
  // vector retires every relative. Records added above have their key in it and stay.
  for (auto& c : list) {
    if (!text_of(c, "family") || !is_state(c, "active")) continue;
    bool backed = std::any_of(family.begin(), family.end(),
                              [&](const Json& f) { return field_or_null(f, "key") == field_or_null(c, "key"); });
    if (!backed) {
      c["state"] = "removed";
      c["ts"] = now;
      changed = true;
    }
  }
  return changed;
}

bool contacts_sync_family(LinkNode& node) {
  // Without these two checks the merge could run on an incomplete member list and retire relatives
  // who are still in the Family.
  if (!vault_is_open(*node.vault)) return false;
  if (!contacts::family_profile_confirmed(node)) return false;
  auto build = [&](uint64_t now) {
    std::vector<Json> family;
    for (const auto& m : contacts::family_members_load(node)) {
      if (text_of(m, "state") != "active") continue;
      // A member that yields no contact is left out, so the merge retires an active family record
      // with that member's key.
      if (auto c = contacts::family_member_contact(node, m, now)) family.push_back(std::move(*c));
    }
    return family;
  };
  auto logged = [&node](const Error& e) {
    node.env->log(fmt::format("family: члены Семьи не записаны в контакты: {:#}", e));
    return false;
  };
  // A trial merge on a private copy. The sync runs for each contacts event, and this way the list
  // is written only when something differs.
  auto dry = contacts_load(node);
  if (!dry) return logged(dry.error());
  const uint64_t now = link_now_ms(node);
  if (!contacts_merge_family(*dry, build(now), now)) return false;
  const auto any_relative = [](const ContactList& list) {
    return std::any_of(list.begin(), list.end(), [](const Json& c) { return text_of(c, "family") && is_state(c, "active"); });
  };
  bool turned = false;
  auto changed = contacts_change(node, [&](ContactList& list) {
    // Merges again on the list that is to be saved, with time and members read anew, since they
    // may have changed after the trial. The outcome can therefore be false although the trial
    // found a change.
    const uint64_t at = link_now_ms(node);
    const bool had = any_relative(list);
    const bool merged = contacts_merge_family(list, build(at), at);
    // True only when relatives go from none to some or back: 0 to 1 and 1 to 0 count, 1 to 2 does
    // not.
    turned = had != any_relative(list);
    return Json(merged);
  });
  if (!changed) return logged(changed.error());
  // The first relative confirms this user toward the contacts, the last one's leaving
  // undoes it: they hear it now, not only with the next new miniature.
  if (turned) comm_status_announce(node);
  return changed->get<bool>();
}

// ---- block, archive, remove ------------------------------------------------------------

std::string comm_my_status(LinkNode& node, const Json& profile) {
  // Either source is enough: the profile's own status, or one active member of the Family.
  if (text_of(profile, "status") == "verified") return "verified";
  for (const auto& m : contacts::family_members_load(node)) {
    if (text_of(m, "state") == "active") return "verified";
  }
  return "anonymous";
}

namespace {

// Returns a pointer into the list, good only until the list grows or is destroyed, and null if no
// active record has this id.
Json* active_of(ContactList& list, std::string_view id) {
  for (auto& r : list) {
    if (text_of(r, "id") == id && is_state(r, "active")) return &r;
  }
  return nullptr;
}

void refresh_with_badges(LinkNode& node) { contacts_refresh(node); }

}  // namespace

Status contact_block_archive(LinkNode& node, std::string_view id, const Json& command) {
  // A flag that is absent or not a boolean stays unset and leaves its field alone, so one can be
  // changed without sending the other.
  std::optional<bool> blocked, archived;
  if (command.is_object() && command.contains("blocked") && command["blocked"].is_boolean())
    blocked = command["blocked"].get<bool>();
  if (command.is_object() && command.contains("archived") && command["archived"].is_boolean())
    archived = command["archived"].get<bool>();
  auto result = TRY(contacts_change(node, [&](ContactList& list) -> Json {
    Json* c = active_of(list, id);
    if (!c) return nullptr;
    if (blocked) (*c)["blocked"] = *blocked;
    if (archived) (*c)["archived"] = *archived;
    (*c)["ts"] = link_now_ms(node);
    // The nick doubles as the sign of success: a null result means that no active contact has this
    // id and no record was changed.
    return contacts::text_or_empty(*c, "nick");
  }));
  if (result.is_null()) return fail(ErrorKind::kNotFound, "такого контакта нет");
  if (blocked) {
    const std::string nick = result.get<std::string>();
    // Blocking also fails the messages still queued and revokes the wake. Unblocking brings
    // neither back here.
    if (*blocked) {
      contacts::chat_fail_queued(node, id, "не доставлено: контакт заблокирован");
      contacts::wake_revoke_contact(node, id);
    }
    const std::string_view word = *blocked ? "заблокирован" : "разблокирован";
    node.env->journal("comm", fmt::format("Контакт «{}» {}", nick, word), "");
    korvel::comm_log(node, fmt::format("{}: контакт {}", short_id(id), word));
  }
  refresh_with_badges(node);
  return {};
}

Status contact_remove(LinkNode& node, std::string_view id) {
  ContactList pre = TRY(contacts_load(node));
  // A relative is removed through the Family, by key. Marking just the contact would not last: the
  // next sync finds no active record for the member and adds a new one.
  for (const auto& r : pre) {
    if (text_of(r, "id") != id || !is_state(r, "active") || !text_of(r, "family")) continue;
    if (auto key = text_of(r, "key")) return contacts::family_remove_member(node, *key);
    // A relative's record without a key goes on to the change below, which refuses it.
    break;
  }
  auto result = TRY(contacts_change(node, [&](ContactList& list) -> Json {
    Json* c = active_of(list, id);
    if (!c) return Json{{"error", "missing"}};
    // Tested again, because the record may have become a relative's since the list was read above.
    if (text_of(*c, "family")) return Json{{"error", "family"}};
    (*c)["state"] = "removed";
    (*c)["ts"] = link_now_ms(node);
    return Json{{"nick", contacts::text_or_empty(*c, "nick")}};
  }));
  if (result.contains("error")) {
    if (result["error"] == "family") {
      return fail(ErrorKind::kDenied,
                  "это член Семьи: из контактов он не удаляется — родство меняется отдельными операциями Семьи");
    }
    return fail(ErrorKind::kNotFound, "такого контакта нет");
  }
  // The conversation is cleared only after the record is marked removed, so a change that fails
  // returns earlier and leaves the messages in place.
  TRY(contacts::chat_clear(node, id));
  contacts::wake_revoke_contact(node, id);
  node.env->journal("comm", fmt::format("Контакт «{}» удалён", result["nick"].get<std::string>()), "");
  korvel::comm_log(node, fmt::format("{}: контакт удалён вместе с перепиской", short_id(id)));
  refresh_with_badges(node);
  return {};
}

void contact_family_removed(LinkNode& node, std::string_view contact_id) {
  contacts::chat_fail_queued(node, contact_id, "не доставлено: член Семьи удалён");
  // A failed clear is logged and does not stop the function, so the wake is revoked in that case
  // too.
  if (Status cleared = contacts::chat_clear(node, contact_id); !cleared) {
    node.env->log(fmt::format("family: переписка удалённого члена Семьи не очищена: {:#}", cleared.error()));
  }
  contacts::wake_revoke_contact(node, contact_id);
}


// Opens the user's Family profile data to one ordinary contact, or closes it with "off". Opening
// needs both sides verified; closing needs only that the data was open, so it still works after
// either side has lost that status.
Status contact_show_family_profile(LinkNode& node, std::string_view id, const Json& command) {
  if (contacts::is_group_id(id)) {
    return fail(ErrorKind::kInvalid, "данные профиля Семьи открываются одному собеседнику, не группе");
  }
  ContactList list = TRY(contacts_load(node));
  Json* c = active_of(list, id);
  if (!c) return fail(ErrorKind::kNotFound, "такого контакта нет");
  if (text_of(*c, "family")) return fail(ErrorKind::kInvalid, "член Семьи и так видит ваш профиль Семьи");
  const bool off = contacts::flag_true(command, "off");
  const bool residence = contacts::flag_true(command, "residence");
  Json message;
  if (off) {
    if (!field_or_null(*c, "showing").is_object()) {
      return fail(ErrorKind::kInvalid, "этому собеседнику данные профиля Семьи не открыты");
    }
    message = Json{{"kind", "family_show"}, {"off", true}};
  } else {
    // A document that cannot be read becomes null. Without the family profile there is no
    // locked_at, and the request is denied below.
    Json fam = kv_get(node, "family_profile").value_or(Json());
    Json comm = kv_get(node, contacts::kProfileDoc).value_or(Json());
    auto locked_at = contacts::stamp_of(fam, "locked_at");
    if (!locked_at || *locked_at == 0 || comm_my_status(node, comm) != "verified") {
      return fail(ErrorKind::kDenied, "ваш профиль не подтверждён Семьёй");
    }
    if (text_of(*c, "status") != "verified") return fail(ErrorKind::kDenied, "профиль собеседника не подтверждён Семьёй");
    message = TRY(contacts::family_profile_age(node, fam));
    if (residence) {
      Json res = field_or_null(fam, "residence");
      // Once residence is asked for, the country is required, while the address may go out as
      // empty text.
      auto country = text_of(res, "country");
      if (!country || country->empty()) return fail(ErrorKind::kInvalid, "в профиле Семьи не указано место жительства");
      message["residence"] = Json{{"country", *country}, {"address", contacts::text_or_empty(res, "address")}};
    }
    message["kind"] = "family_show";
  }
  // Posted before the record changes: if the message cannot be posted, "showing" keeps its old
  // value.
  TRY(contacts::chat_post(node, id, message));
  TRY(contacts_change(node, [&](ContactList& l) -> Json {
    // Looked up again, since c points into the copy loaded earlier and not into the list being
    // changed. If the contact is no longer active by now, no record is touched.
    if (Json* r = active_of(l, id)) {
      if (off) {
        r->erase("showing");
      } else {
        (*r)["showing"] = Json{{"residence", residence}, {"ts", link_now_ms(node)}};
      }
      (*r)["ts"] = link_now_ms(node);
    }
    return nullptr;
  }));
  refresh_with_badges(node);
  return {};
}

}  // namespace korvel
