/*
 * Keeps the stored contact list consistent and answers questions about it. Records are loose JSON,
 * so the field readers treat a missing or wrongly typed value as absent, and a damaged record is
 * skipped instead of failing the load. contacts_load folds duplicates in memory on each read,
 * while contacts_change is the writing path: under the lock it loads, runs the callback, raises
 * stamps, folds again and saves, then starts the sync once the lock is free. Merging between own
 * devices rests on "ts", which is why both restamping and retiring a record raise it. The lookups
 * by device or id work on a loaded list.
 */
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {

using contacts::Json;
using contacts::field_or_null;
using contacts::stamp_of;
using contacts::text_of;

namespace contacts {

std::optional<std::string> text_of(const Json& record, std::string_view key) {
  return json::member_as<std::string>(record, key);
}

// The JSON library keeps signed and unsigned integers apart, so a non-negative signed value is
// accepted as well. Negative numbers, fractions and strings read as absent, which the comparisons
// of "ts" then count as 0.
std::optional<uint64_t> stamp_of(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool flag_true(const Json& record, std::string_view key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Returns a copy. A missing key and a stored null look the same to the caller, which
// contacts_dedupe relies on to find gaps.
Json field_or_null(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

bool is_group_id(std::string_view id) {
  if (id.size() != 36 || !id.starts_with("grp-")) return false;
  // The cast matters: std::isxdigit is undefined for a negative char. With the prefix of 4 and a
  // length of 36, exactly 32 hex digits of either case remain.
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Takes no lock itself. A caller that reads the items, edits them and writes them back must hold
// the contacts lock across both calls, or a concurrent edit is lost. A document without an "items"
// array reads as an empty outbox.
Result<std::vector<Json>> outbox_items_locked(LinkNode& node) {
  Json doc = TRY(kv_get(node, kOutboxDoc));
  std::vector<Json> items;
  if (doc.is_object() && doc.contains("items") && doc["items"].is_array()) {
    for (const auto& item : doc["items"]) items.push_back(item);
  }
  return items;
}

Status outbox_write_locked(LinkNode& node, const std::vector<Json>& items) {
  return kv_put(node, kOutboxDoc, Json{{"items", items}});
}

// The result may hold the same id more than once, which does not matter to the membership test in
// drop_own_devices.
std::vector<std::string> own_ids_all(LinkNode& node) {
  std::vector<std::string> ids = own_device_ids(node);
  ids.push_back(own_id(node));
  for (const DevRec& r : topo_snapshot(node)) {
    if (!r.removed) ids.push_back(r.id);
  }
  return ids;
}

void drop_own_devices(LinkNode& node, Json& card) {
  if (!card.is_object() || !card.contains("devices")) return;
  const std::vector<std::string> own = own_ids_all(node);
  Json kept = Json::array();
  for (const auto& d : card["devices"]) {
    const std::string id = text_or_empty(d, "id");
    if (std::find(own.begin(), own.end(), id) == own.end()) kept.push_back(d);
  }
  // The field is erased and not left as an empty array, because contacts_dedupe fills only null or
  // absent fields: an empty array would keep a retired record's devices from being carried over.
  if (kept.empty()) {
    card.erase("devices");
  } else {
    card["devices"] = std::move(kept);
  }
}

}  // namespace contacts

namespace {

bool is_string_eq(const Json& record, std::string_view key, std::string_view value) {
  auto t = text_of(record, key);
  return t && *t == value;
}

// A lower rank is the stronger relation. -1, given for "declined", "removed" and unknown states,
// keeps a record out of duplicate handling altogether.
int state_rank(const Json& record) {
  auto s = text_of(record, "state");
  if (!s) return -1;
  if (*s == "active") return 0;
  if (*s == "incoming") return 1;
  if (*s == "pending") return 2;
  return -1;
}

// The device ids a record names (its "devices" and its "endpoint").
std::set<std::string> device_set(const Json& record) {
  std::set<std::string> out;
  if (record.is_object() && record.contains("devices") && record["devices"].is_array()) {
    for (const auto& d : record["devices"]) {
      if (auto id = text_of(d, "id"); id && !id->empty()) out.insert(*id);
    }
  }
  if (auto e = text_of(record, "endpoint"); e && !e->empty()) out.insert(*e);
  return out;
}

// Two records of one id are one person unless both name devices and share none: a card
// that only claims an id is not the person who owns it.
bool same_person(const Json& a, const Json& b) {
  std::set<std::string> da = device_set(a), db = device_set(b);
  // A record that names no device matches whatever it is compared with. So {a} and {b} are two
  // persons, yet each matches a record without devices, and grouping depends on the order of the
  // list.
  if (da.empty() || db.empty()) return true;
  return std::any_of(da.begin(), da.end(), [&](const std::string& id) { return db.contains(id); });
}

}  // namespace

Result<ContactList> contacts_load(LinkNode& node) {
  Json doc = TRY(kv_get(node, contacts::kContactsDoc));
  ContactList list;
  if (doc.is_object() && doc.contains("contacts") && doc["contacts"].is_array()) {
    for (const auto& r : doc["contacts"]) list.push_back(r);
  }
  contacts_dedupe(list);
  return list;
}

Status contacts_save(LinkNode& node, const ContactList& list) {
  return kv_put(node, contacts::kContactsDoc, Json{{"version", 1}, {"contacts", list}});
}

// Works in three passes: collect the live records, pick one keeper per person, then fold the
// others into their keeper. Losers stay in the list as "removed" instead of being erased, so
// indices remain valid throughout and the retirement can reach the other own devices through
// contacts_merge.
bool contacts_dedupe(ContactList& list) {
  struct Candidate {
    size_t index;
    int rank;
    uint64_t stamp;
    std::string key;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& r = list[i];
    int rank = state_rank(r);
    // Family records neither win nor lose here, even when an ordinary record has the same id.
    if (rank < 0 || text_of(r, "family")) continue;
    auto id = text_of(r, "id");
    if (!id || id->empty()) continue;
    uint64_t stamp = stamp_of(r, "paired").value_or(stamp_of(r, "added").value_or(0));
    candidates.push_back({i, rank, stamp, contacts::text_or_empty(r, "key")});
  }
  // State comes first, then the later stamp: an active record from 100 beats a pending one from
  // 900, but of two active ones 900 wins. On a full tie the smaller key decides, so two devices
  // that hold the same pair in different order keep the same record.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.key < b.key;
  };
  // Per id the kept records, each standing for one person (see same_person).
  std::map<std::string, std::vector<size_t>> kept;
  std::vector<size_t> owner(list.size(), SIZE_MAX);
  // Holds pointers into candidates, so that vector must not grow from here on.
  std::map<size_t, const Candidate*> by_index;
  for (const auto& c : candidates) by_index[c.index] = &c;
  for (const auto& c : candidates) {
    auto& groups = kept[*text_of(list[c.index], "id")];
    bool placed = false;
    for (size_t& k : groups) {
      if (!same_person(list[k], list[c.index])) continue;
      // k is a reference into the group, so a better record takes over the keeper's slot, and
      // later records are compared with its devices.
      if (better(c, *by_index[k])) k = c.index;
      placed = true;
      break;
    }
    if (!placed) groups.push_back(c.index);
  }
  std::set<size_t> winners;
  for (const auto& [id, groups] : kept) winners.insert(groups.begin(), groups.end());
  bool retired = false;
  static constexpr std::string_view kMerged[] = {"devices", "blocked", "share", "share_from",
                                                 "via",     "shown",   "shown_ts", "showing"};
  for (const auto& c : candidates) {
    if (winners.contains(c.index)) continue;
    Json& loser = list[c.index];
    const auto& groups = kept[*text_of(loser, "id")];
    size_t keep = SIZE_MAX;
    for (size_t k : groups) {
      if (same_person(list[k], loser)) {
        keep = k;
        break;
      }
    }
    // A keeper may have been replaced since this record was matched. With {a,b} as keeper, {a}
    // joins it; if {b} then takes the slot, {a} shares nothing with the new keeper and stays live.
    if (keep == SIZE_MAX) continue;
    Json& winner = list[keep];
    for (std::string_view f : kMerged) {
      Json lv = field_or_null(loser, f);
      // Only gaps are filled. A "blocked" flag on the loser survives if the winner has no such
      // field, but a value the winner already holds stands.
      if (field_or_null(winner, f).is_null() && !lv.is_null()) winner[std::string(f)] = lv;
    }
    auto ts = stamp_of(loser, "ts");
    loser["state"] = "removed";
    // contacts_merge accepts only a greater "ts", so 500 becomes 501 for the retirement to spread.
    // A missing stamp counts as 0 there, hence 1.
    loser["ts"] = ts ? *ts + 1 : 1;
    retired = true;
  }
  return retired;
}

// Matches by "key", not by id, and replaces a record whole, never field by field. On equal stamps
// the local record stays, and received records without a key are ignored.
bool contacts_merge(ContactList& local, const Json& received) {
  if (!received.is_array()) return false;
  bool changed = false;
  for (const auto& r : received) {
    auto key = text_of(r, "key");
    if (!key || key->empty()) continue;
    auto it = std::find_if(local.begin(), local.end(), [&](const Json& l) { return is_string_eq(l, "key", *key); });
    if (it == local.end()) {
      local.push_back(r);
      changed = true;
    } else if (stamp_of(r, "ts").value_or(0) > stamp_of(*it, "ts").value_or(0)) {
      *it = r;
      changed = true;
    }
  }
  // A received record can bring a new key for a person already in the list, so duplicates are
  // folded after the merge.
  if (contacts_dedupe(local)) changed = true;
  return changed;
}

void contacts_restamp(const ContactList& before, ContactList& after) {
  // Per key the records it had and their highest stamp: a key names one relation, but a
  // list may hold more than one record of it, and a record that stayed as it was is none
  // of the change.
  struct Had {
    std::vector<const Json*> records;
    uint64_t ts = 0;
  };
  std::map<std::string, Had, std::less<>> by_key;
  for (const Json& r : before) {
    auto key = text_of(r, "key");
    if (!key || key->empty()) continue;
    Had& had = by_key[*key];
    // The pointer stays valid because `before` is const and outlives the map.
    had.records.push_back(&r);
    had.ts = std::max(had.ts, stamp_of(r, "ts").value_or(0));
  }
  for (Json& r : after) {
    auto key = text_of(r, "key");
    auto found = key ? by_key.find(*key) : by_key.end();
    if (found == by_key.end()) continue;
    const Had& had = found->second;
    if (std::any_of(had.records.begin(), had.records.end(), [&](const Json* b) { return *b == r; })) continue;
    // If the key's highest stamp was 1000, an altered record at 1000 or 990 becomes 1001, while
    // one the change already set to 1005 keeps it.
    if (stamp_of(r, "ts").value_or(0) <= had.ts) r["ts"] = had.ts + 1;
  }
}

// A failed load returns before the callback runs. A failed save returns its error instead of the
// callback's result, and neither the log line nor the sync follows.
Result<Json> contacts_change(LinkNode& node, const std::function<Json(ContactList&)>& change) {
  ContactsState& st = contacts_state(node);
  Json result;
  bool merged = false;
  {
    std::lock_guard lock(st.mu);
    ContactList list = TRY(contacts_load(node));
    // The callback edits the list in place, so contacts_restamp needs this copy to tell what
    // changed.
    const ContactList before = list;
    result = change(list);
    contacts_restamp(before, list);
    // Reports only this pass, since contacts_load has already folded stored duplicates silently.
    // Coming after the restamp, a retirement adds to the raised stamp: 1000 becomes 1001 by the
    // change and 1002 when retired.
    merged = contacts_dedupe(list);
    TRY(contacts_save(node, list));
  }
  if (merged) node.env->log("contact: найдены две записи одного человека — оставлена одна");
  comm_sync_spawn(node.shared_from_this());
  return result;
}

bool contact_is_active(const Json& record) {
  return is_string_eq(record, "state", "active") && !contacts::flag_true(record, "blocked");
}

bool contact_owns_device(const Json& record, std::string_view device_id) {
  // Without this check an empty id would match a record whose "endpoint" is an empty string.
  if (device_id.empty() || !record.is_object()) return false;
  if (is_string_eq(record, "endpoint", device_id)) return true;
  auto it = record.find("devices");
  if (it == record.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& d) { return is_string_eq(d, "id", device_id); });
}

std::vector<std::string> contact_device_ids(const Json& record) {
  std::vector<std::string> out;
  auto add = [&](const std::string& id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  const Json devices = field_or_null(record, "devices");
  if (devices.is_array()) {
    // One pass per app group gives the order without sorting. For x without an app, y "mirel" and
    // z "veko", with endpoint y, the result is z, y, x: the endpoint keeps its earlier place.
    // Entries with some other non-empty app are left out.
    for (int pass = 0; pass < 3; ++pass) {
      for (const auto& d : devices) {
        auto app = text_of(d, "app");
        bool take = pass == 0 ? app == "veko" : pass == 1 ? app == "mirel" : (!app || app->empty());
        if (!take) continue;
        if (auto id = text_of(d, "id")) add(*id);
      }
    }
  }
  if (auto e = text_of(record, "endpoint"); e && !e->empty()) add(*e);
  return out;
}

std::optional<Json> contact_find_by_device(const ContactList& list, std::string_view device_id) {
  const Json* first = nullptr;
  const Json* by_endpoint = nullptr;
  for (const auto& r : list) {
    // Blocked contacts are passed over too. A family record ends the search at once, even behind
    // other matches, so the two fallbacks are only remembered until the loop is done.
    if (!contact_owns_device(r, device_id) || !contact_is_active(r)) continue;
    if (text_of(r, "family")) return r;
    if (!first) first = &r;
    if (!by_endpoint && is_string_eq(r, "endpoint", device_id)) by_endpoint = &r;
  }
  if (by_endpoint) return *by_endpoint;
  if (first) return *first;
  return std::nullopt;
}

Result<p2p::NodeAddr> contact_device_addr(const Json& record, std::string_view device_id) {
  std::string device_ticket;
  const Json devices = field_or_null(record, "devices");
  if (devices.is_array()) {
    for (const auto& d : devices) {
      if (is_string_eq(d, "id", device_id)) {
        device_ticket = contacts::text_or_empty(d, "ticket");
        break;
      }
    }
  }
  std::string ticket = device_ticket;
  // For the endpoint device the record's own ticket takes precedence over the one in its device
  // entry.
  if (is_string_eq(record, "endpoint", device_id) && text_of(record, "ticket")) ticket = *text_of(record, "ticket");
  // A ticket counts only if it names the requested device. Otherwise the address is built from the
  // id alone, without the ticket's details.
  if (auto addr = p2p::Ticket::parse(ticket); addr && addr->id.to_hex() == device_id) return *addr;
  auto id = p2p::NodeId::parse(device_id);
  if (!id) return fail(ErrorKind::kInvalid, "неверный ключ устройства контакта");
  return p2p::NodeAddr{*id, std::nullopt, {}};
}

Result<Json> contact_get_writable(LinkNode& node, std::string_view id) {
  // The lookup ignores "blocked" so that a blocked contact gets its own refusal below and not the
  // one for a missing contact. The pointer leads into the list passed in, so it must be looked up
  // again after a reload.
  auto find = [&](const ContactList& list) -> const Json* {
    for (const auto& r : list) {
      if (is_string_eq(r, "id", id) && is_string_eq(r, "state", "active")) return &r;
    }
    return nullptr;
  };
  ContactList list = TRY(contacts_load(node));
  const Json* found = find(list);
  // A family member may not be in the list yet. The list is read a second time only if the family
  // sync saved something.
  if (!found && id.starts_with("fam") && contacts_sync_family(node)) {
    list = TRY(contacts_load(node));
    found = find(list);
  }
  if (!found) {
    return fail(Error(ErrorKind::kNotFound, "такого контакта нет").with_code(std::string(kContactCodeMissing)));
  }
  if (contacts::flag_true(*found, "blocked")) {
    return fail(Error(ErrorKind::kDenied, "контакт заблокирован — разблокируйте его в профиле, чтобы написать")
                    .with_code(std::string(kContactCodeBlocked)));
  }
  return *found;
}

}  // namespace korvel
