// The group records: small readers, ids and roles, the store document `comm_groups`
// with its updater pattern, and the updaters the other group steps share.
#include <algorithm>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/groups/groups_internal.h"
#include "features/notify/notify.h"

namespace korvel {

using Json = nlohmann::json;

// ---- readers -----------------------------------------------------------------------------

const Json* gfield(const Json& object, std::string_view key) {
  // The pointer borrows from `object`, so it must not outlive it or be used after that key
  // changes. A key that holds JSON null still gives a non-null pointer; only a missing key or a
  // non-object gives nullptr.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool gflag(const Json& object, std::string_view key) {
  const Json* v = gfield(object, key);
  // Strict on type: 1 or "true" read as false, and get<bool>() is not reached for a value on which
  // it would throw.
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<uint64_t> guint(const Json& object, std::string_view key) {
  const Json* v = gfield(object, key);
  if (!v) return std::nullopt;
  // nlohmann keeps two integer kinds: a parsed 5 is unsigned, while a value built from a C++ int
  // is signed. Both are accepted when not negative; -1, 3.0 and "5" give nullopt.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::string group_lower(std::string_view text) { return ascii_lower(text); }

std::string group_random_hex(LinkNode& node, size_t bytes) { return hex_encode(node.env->random()->bytes(bytes)); }

Result<ChatState*> group_chat(LinkNode& node) {
  if (ChatState* chat = chat_of(node)) return chat;
  return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
}

// ---- ids and roles ---------------------------------------------------------------------------

namespace {
// True for an empty string as well, so the callers test the length too.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}
}  // namespace

// 16 random bytes make 32 hex digits, the length group_id_check and group_id_from_chat expect.
std::string group_new_id(LinkNode& node) { return group_random_hex(node, 16); }
std::string group_chat_id(std::string_view gid) { return "grp-" + std::string(gid); }

std::optional<std::string> group_id_from_chat(std::string_view chat_id) {
  // 36 is the 4 characters of "grp-" plus 32 hex digits. This undoes group_chat_id, and the letter
  // case of the id comes back as it was given.
  if (chat_id.size() != 36 || !chat_id.starts_with("grp-")) return std::nullopt;
  std::string_view gid = chat_id.substr(4);
  if (!all_hex(gid)) return std::nullopt;
  return std::string(gid);
}

bool group_id_check(std::string_view text) { return text.size() == 32 && all_hex(text); }

bool group_can_moderate(const Json& roster, std::string_view id) {
  // group_my_id returns an empty string when the own id cannot be read. Without this test such an
  // id would match an empty "admin" or "mods" entry.
  if (id.empty()) return false;
  const Json* admin = gfield(roster, "admin");
  if (admin && admin->is_string() && *admin == id) return true;
  const Json* mods = gfield(roster, "mods");
  if (!mods || !mods->is_array()) return false;
  return std::any_of(mods->begin(), mods->end(), [&](const Json& m) { return m.is_string() && m == id; });
}

std::string group_role(const Json& roster, std::string_view id) {
  const Json* admin = gfield(roster, "admin");
  // The admin is tested first because group_can_moderate is true for the admin too; in the other
  // order the admin would be reported as "mod".
  if (admin && admin->is_string() && *admin == id) return "admin";
  return group_can_moderate(roster, id) ? "mod" : "member";
}

// ---- records ---------------------------------------------------------------------------------

namespace {

// The "groups" object, or the read error.
Result<Json> load_groups(LinkNode& node) {
  Json doc = TRY(kv_get(node, kGroupsDoc));
  const Json* groups = gfield(doc, "groups");
  // A document that was read but has no object under "groups" counts as holding no groups. A
  // failed read has already returned through TRY, so writers can tell it from an empty store.
  return groups && groups->is_object() ? *groups : Json::object();
}

// Replaces a missing or mistyped member so that the caller can push at once. operator[] turns null
// into an object but throws on other non-objects, so the updaters first reset a broken record to
// an object.
Json& array_member(Json& object, std::string_view key) {
  Json& v = object[std::string(key)];
  if (!v.is_array()) v = Json::array();
  return v;
}

void keep_last(Json& list, size_t n) {
  // New entries are appended at the back, so the front holds the oldest: with 5 entries and n = 3
  // the first 2 are erased. The size test also keeps the unsigned subtraction from wrapping.
  if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
}

}  // namespace

Json group_load_all(LinkNode& node) {
  // A read error becomes an empty object, which the caller cannot tell from having no groups. That
  // suits lookups; a write built on it would drop the stored groups, so the updaters start from
  // load_groups instead.
  auto groups = load_groups(node);
  return groups ? std::move(*groups) : Json::object();
}

Json group_get(LinkNode& node, std::string_view gid) {
  Json all = group_load_all(node);
  auto it = all.find(gid);
  // The result is a copy, or null for an unknown gid. gfield and gflag accept null, so callers can
  // read fields from it without a test of their own.
  return it == all.end() ? Json() : *it;
}

std::string group_my_id(LinkNode& node) {
  auto id = communicator_my_id(node);
  return id ? *id : std::string();
}

// Load, edit and write happen under one lock, so two updates made through here cannot lose each
// other's changes. `edit` sees null for an unknown group, and a record it leaves null is erased.
// It runs with records_mu held, so keep it to editing the JSON it is given.
Status group_update_record(LinkNode& node, const std::string& gid, const std::function<void(Json&)>& edit) {
  GroupsState& st = groups_state(node);
  std::lock_guard lock(st.records_mu);
  // A document that cannot be read is never overwritten by one record.
  Json all = TRY(load_groups(node));
  auto it = all.find(gid);
  const Json before = it == all.end() ? Json() : *it;
  Json record = before;
  edit(record);
  // Saves a write when nothing changed, which includes an unknown group whose record `edit` left
  // null.
  if (record == before) return {};
  if (record.is_null()) {
    all.erase(gid);
  } else {
    all[gid] = std::move(record);
  }
  return kv_put(node, kGroupsDoc, Json{{"groups", std::move(all)}});
}

Status group_log_commit(LinkNode& node, const std::string& gid, const mls::Bytes& commit, uint64_t epoch,
                        const std::string& commit_id) {
  // The commit and its id go into the record in one write. The log keeps the newest kLogKept
  // entries, each with its epoch under "e" and the bytes as hex.
  return group_update_record(node, gid, [&](Json& r) {
    if (!r.is_object()) r = Json::object();
    Json& log = array_member(r, "log");
    log.push_back(Json{{"e", epoch}, {"data", hex_encode(commit)}});
    keep_last(log, kLogKept);
    array_member(r, "seen").push_back(commit_id);
  });
}

Status group_record_seen(LinkNode& node, const std::string& gid, const std::string& id, const mls::Bytes& message,
                         bool commit, uint64_t epoch) {
  return group_update_record(node, gid, [&](Json& r) {
    if (!r.is_object()) r = Json::object();
    Json& seen = array_member(r, "seen");
    seen.push_back(id);
    keep_last(seen, kSeenKept);
    // Each message leaves its id in "seen"; only a commit also leaves its bytes, in the same log
    // that group_log_commit fills.
    if (commit) {
      Json& log = array_member(r, "log");
      log.push_back(Json{{"e", epoch}, {"data", hex_encode(message)}});
      keep_last(log, kLogKept);
    }
  });
}

Status group_record_seen_persist(LinkNode& node, const std::string& gid, const std::string& id) {
  GroupsState& st = groups_state(node);
  std::lock_guard lock(st.records_mu);
  Json all = TRY(load_groups(node));
  Json& r = all[gid];
  if (!r.is_object()) r = Json::object();
  Json& seen = array_member(r, "seen");
  seen.push_back(id);
  keep_last(seen, kSeenKept);
  // The edited document goes to group_mls_persist_along instead of kv_put, so this function does
  // its own locking and loading rather than calling group_update_record. records_mu stays held
  // through the call.
  return group_mls_persist_along(node, kGroupsDoc, Json{{"groups", std::move(all)}});
}

Status group_save_joining(LinkNode& node, const std::string& gid, const Json& invite, std::string_view contact,
                          const Json& request) {
  const uint64_t now = link_now_ms(node);
  return group_update_record(node, gid, [&](Json& r) {
    const Json* name = gfield(invite, "name");
    const Json* home = gfield(invite, "home");
    // The whole record is replaced, so an earlier "state", "log", "seen" or "left" does not
    // survive a new join. A name or home missing from the invite is stored as null. "pending"
    // stays until group_update_epoch has a roster to store.
    r = Json{{"name", name ? *name : Json()},
             {"pending", {{"contact", contact}, {"home", home ? *home : Json()}, {"req", request}, {"ts", now}}}};
  });
}

void group_emit_lists(LinkNode& node) {
  if (const ContactsApi* c = node.published<ContactsApi>()) emit_ui_event(node, c->contacts_event(node));
}

void group_update_epoch(LinkNode& node, const std::string& gid) {
  // Filled only when both the roster and the epoch could be read, so the two are stored as a pair.
  // Otherwise the record stays as it was, but the UI events below still go out.
  std::optional<std::pair<Json, uint64_t>> got;
  if (auto ctx = group_mls_client(node)) {
    mls::Bytes id = hex_decode(gid).value_or(mls::Bytes{});
    auto roster = group_mls_roster(*ctx, id);
    auto epoch = group_mls_epoch(*ctx, id);
    if (roster && epoch) got.emplace(std::move(*roster), *epoch);
  }
  if (got) {
    if (Status s = group_update_record(node, gid, [&](Json& r) {
      if (!r.is_object()) r = Json::object();
      r["state"] = got->first;
      r["epoch"] = got->second;
      r.erase("pending");
    }); !s) comm_log(node, fmt::format("группы: состав группы не сохранён: {:#}", s.error()));
  }
  group_emit_lists(node);
  if (auto view = group_view(node, group_chat_id(gid))) emit_ui_event(node, std::move(*view));
}

void group_forget(LinkNode& node, const std::string& gid, std::string_view reason) {
  // The MLS state goes before the record is touched, so a failed record write leaves a record
  // whose keys are gone, which is what the log line below reports.
  if (auto ctx = group_mls_client(node)) {
    if (auto id = hex_decode(gid)) {
      ctx->store->delete_group(*id);
      group_mls_persist(node);
    }
  }
  // Read before the update: when leaving, the update erases the record, and the name and the flag
  // would go with it.
  const Json record = group_get(node, gid);
  const std::string name = gfield(record, "state") ? json::text_or_empty(*gfield(record, "state"), "name") : std::string();
  const bool leaving = gflag(record, "leaving");
  // A group being left has its record set to null, which group_update_record turns into an erase.
  // Otherwise the record stays, marked "left". A failure is only logged, and the cleanup below
  // still runs.
  if (Status s = group_update_record(node, gid, [&](Json& r) {
    if (leaving) {
      r = Json();
    } else {
      if (!r.is_object()) r = Json::object();
      r["left"] = true;
    }
  }); !s) comm_log(node, fmt::format("группы: выход из группы не сохранён (её ключей здесь уже нет): {:#}", s.error()));
  group_outbox_drop_group(node, gid);
  Link link = node.shared_from_this();
  wake_revoke_contact(link, group_chat_id(gid));
  if (leaving) {
    if (ChatState* chat = chat_of(node); chat && !chat_clear(*chat, group_chat_id(gid))) comm_log(node, "группы: переписка покинутой группы не очищена");
  } else {
    emit_toast(node, fmt::format("{}: «{}»", reason, clean_peer_text(name, kNameChars)));
  }
  group_emit_lists(node);
}

void group_check_closed(LinkNode& node, const std::string& gid) {
  // Works from the stored roster, so a new "closed" flag is seen here only after
  // group_update_epoch has saved it.
  const Json record = group_get(node, gid);
  const Json* state = gfield(record, "state");
  if (!state || !gflag(*state, "closed")) return;
  const Json* admin = gfield(*state, "admin");
  const std::string me = group_my_id(node);
  // The admin keeps the record of a closed group; the other members go on to forget it.
  if (admin && admin->is_string() && !me.empty() && *admin == me) return;
  group_forget(node, gid, "Группа удалена администратором");
}

const Json* roster_members(const Json& roster) { return gfield(roster, "members"); }

Json group_invites_fresh(const Json& invites, std::string_view id, uint64_t now_ms) {
  Json out = Json::array();
  if (!invites.is_array()) return out;
  for (const Json& inv : invites) {
    // The is_string test matters when `id` is empty: an invite without "to" also reads as empty
    // text and would otherwise be taken for a match.
    if (json::text_or_empty(inv, "to") == id && gfield(inv, "to") && gfield(inv, "to")->is_string()) continue;
    const auto ts = guint(inv, "ts");
    // A timestamp ahead of the clock counts as age 0, since now 1000 minus ts 1500 would wrap to a
    // huge unsigned number. An invite without a usable "ts" gets the age now_ms, as if issued at
    // time zero.
    const uint64_t age = !ts ? now_ms : *ts > now_ms ? 0 : now_ms - *ts;
    if (age < kInviteLifeMs) out.push_back(inv);
  }
  return out;
}

}  // namespace korvel
