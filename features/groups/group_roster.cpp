// Roster changes: the ten change functions (pure edits of a copy of the roster), the one
// procedure that turns a change into a pending MLS commit, the invitation token, the
// invitation card check and the group picture check.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/utf8.h"
#include "core/crypto_labels.h"
#include "core/link/node.h"
#include "features/groups/groups_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// Counts the whole data URL, prefix included, not the decoded picture.
constexpr size_t kPhotoMax = 24000;
constexpr size_t kHomeIdMax = 128;
constexpr size_t kTicketMax = 4096;
constexpr std::string_view kPhotoPrefixes[] = {"data:image/jpeg;base64,", "data:image/png;base64,",
                                               "data:image/webp;base64,"};

// A value of another type is simply unequal. The type test has to come first, because get_ref
// throws on a non-string.
bool is_text(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// Returns a copy, with a missing or mistyped list read as empty, so the change functions can
// filter and append without touching `before`.
Json list_of(const Json& roster, std::string_view key) {
  const Json* v = gfield(roster, key);
  return v && v->is_array() ? *v : Json::array();
}

Json start_from(const Json& before) { return before.is_object() ? before : Json::object(); }

// The member's entry, made an object with a "devs" array when it is missing or not one.
Json& member_devs(Json& roster, const std::string& member) {
  // Calling this is itself an edit, since it creates whatever is missing on the way. The reference
  // it returns points into `roster` and is lost if "members" or the entry is replaced.
  Json& members = roster["members"];
  if (!members.is_object()) members = Json::object();
  Json& entry = members[member];
  if (!entry.is_object()) entry = Json::object();
  Json& devs = entry["devs"];
  if (!devs.is_array()) devs = Json::array();
  return devs;
}

Json device_id_of(const Json& device) {
  const Json* id = gfield(device, "id");
  // A device without an "id" gives null, and null equals null, so two such devices compare as the
  // same one.
  return id ? *id : Json();
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool base64_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

}  // namespace

// ---- roster operations ------------------------------------------------------------------

Json group_list_filtered(const Json& value, const std::function<bool(const Json&)>& keep) {
  // The order of the kept entries is preserved, and a value that is not an array gives an empty
  // one.
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (const Json& e : value)
    if (keep(e)) out.push_back(e);
  return out;
}

Json group_roster_drop_member(const Json& roster, const std::string& id, bool ban) {
  Json out = start_from(roster);
  // operator[] would add a null "members" to a roster that has none, so contains() is asked first.
  if (Json* members = out.contains("members") ? &out["members"] : nullptr; members && members->is_object()) {
    members->erase(id);
  }
  // "mods" and "invites" are written even when `roster` lacked them, so the result has both as
  // arrays. Taking the member out of all three places keeps a later return from bringing back the
  // moderator role or an old invite.
  out["mods"] = group_list_filtered(list_of(roster, "mods"), [&](const Json& m) { return !is_text(m, id); });
  out["invites"] = group_list_filtered(list_of(roster, "invites"), [&](const Json& inv) {
    // An invite without a text "to" belongs to nobody in particular and is kept.
    const Json* to = gfield(inv, "to");
    return !(to && is_text(*to, id));
  });
  if (ban) {
    Json banned = list_of(roster, "banned");
    // The id is added once, so removing an already banned member again does not lengthen the list.
    if (std::none_of(banned.begin(), banned.end(), [&](const Json& b) { return is_text(b, id); })) banned.push_back(id);
    out["banned"] = std::move(banned);
  }
  return out;
}

Json group_invites_kept(const Json& invites, std::string_view to, uint64_t now_ms) {
  return group_invites_fresh(invites, to, now_ms);
}

// ---- the ten changes ------------------------------------------------------------------------

RosterChangeFn group_change_leave(std::string member) {
  // The change functions capture their arguments by value and run later, against the roster
  // current at that time. The slots of RosterChange are, in order, key packages to add, members to
  // remove, devices to welcome, and the new roster.
  return [member](const Json& before) -> Result<RosterChange> {
    return RosterChange{{}, {member}, {}, group_roster_drop_member(before, member, false)};
  };
}

RosterChangeFn group_change_remove(std::string member) {
  return [member](const Json& before) -> Result<RosterChange> {
    // Differs from leaving only in the ban: the id goes into "banned", where group_change_admit
    // refuses it until a new invite lifts the ban.
    return RosterChange{{}, {member}, {}, group_roster_drop_member(before, member, true)};
  };
}

RosterChangeFn group_change_admit(std::string member, std::string nick, std::string token, mls::Bytes key_package,
                                  Json device) {
  return [=](const Json& before) -> Result<RosterChange> {
    const Json banned = list_of(before, "banned");
    // Tested before anything else, so a banned member is refused even with a token that is still
    // listed.
    if (std::any_of(banned.begin(), banned.end(), [&](const Json& b) { return is_text(b, member); })) {
      return fail(ErrorKind::kDenied, "участник исключён из группы");
    }
    Json roster = start_from(before);
    const Json* members = gfield(roster, "members");
    const Json* entry = members ? gfield(*members, member) : nullptr;
    // Only a new member is counted against the limit; a known one goes on to gain a device. The
    // size is taken before the insert: with a limit of 100, 99 members let one more in and 100 do
    // not.
    if (!entry || !entry->is_object()) {
      if (members && members->is_object() && members->size() > kGroupMaxMembers - 1) {
        return fail(ErrorKind::kLimit, "в группе уже {} участников", kGroupMaxMembers);
      }
      // A "members" that is no object holds nobody; it becomes one with the new member.
      Json& all = roster["members"];
      if (!all.is_object()) all = Json::object();
      all[member] = Json{{"nick", nick}, {"devs", Json::array()}};
    }
    member_devs(roster, member).push_back(device);
    // The invite whose "h" equals the token is used up by this admission. Since this is part of
    // the same roster edit, the member appears and the invite vanishes in one commit.
    roster["invites"] = group_list_filtered(list_of(before, "invites"), [&](const Json& inv) {
      const Json* h = gfield(inv, "h");
      return !(h && is_text(*h, token));
    });
    return RosterChange{{key_package}, {}, {device}, std::move(roster)};
  };
}

RosterChangeFn group_change_add_device(std::string member, mls::Bytes key_package, Json device) {
  return [=](const Json& before) -> Result<RosterChange> {
    Json roster = start_from(before);
    Json& devs = member_devs(roster, member);
    const Json id = device_id_of(device);
    // Refused before the key package is handed on, so a device that is already listed is not added
    // to the group a second time.
    if (std::any_of(devs.begin(), devs.end(), [&](const Json& d) { return device_id_of(d) == id; })) {
      return fail(ErrorKind::kInvalid, "устройство уже в группе");
    }
    devs.push_back(device);
    return RosterChange{{key_package}, {}, {device}, std::move(roster)};
  };
}

RosterChangeFn group_change_update_device(std::string member, Json device) {
  return [=](const Json& before) -> Result<RosterChange> {
    Json roster = start_from(before);
    const Json id = device_id_of(device);
    // Replaces the entry in place, keeping its position. No key package or member goes with it, so
    // the commit carries a roster edit only.
    for (Json& d : member_devs(roster, member))
      if (device_id_of(d) == id) d = device;
    return RosterChange{{}, {}, {}, std::move(roster)};
  };
}

RosterChangeFn group_change_invite(Json invite) {
  return [invite](const Json& before) -> Result<RosterChange> {
    Json roster = start_from(before);
    const std::string to = json::text_or_empty(invite, "to");
    // The age of older invites is measured against the new invite's own "ts", not the local clock,
    // so the result depends on the inputs alone. Earlier invites to the same person are dropped,
    // leaving one for each addressee invited this way.
    Json invites = group_invites_kept(list_of(before, "invites"), to, guint(invite, "ts").value_or(0));
    invites.push_back(invite);
    roster["invites"] = std::move(invites);
    // Inviting someone lifts their ban; otherwise group_change_admit would turn them away despite
    // the invite.
    roster["banned"] = group_list_filtered(list_of(before, "banned"), [&](const Json& b) { return !is_text(b, to); });
    return RosterChange{{}, {}, {}, std::move(roster)};
  };
}

RosterChangeFn group_change_set_mod(std::string member, bool on) {
  return [=](const Json& before) -> Result<RosterChange> {
    Json roster = start_from(before);
    // The member is taken out first in both cases, so switching the role on twice still leaves one
    // entry, and switching it off for a non-moderator changes nothing.
    Json mods = group_list_filtered(list_of(before, "mods"), [&](const Json& m) { return !is_text(m, member); });
    if (on) mods.push_back(member);
    roster["mods"] = std::move(mods);
    return RosterChange{{}, {}, {}, std::move(roster)};
  };
}

RosterChangeFn group_change_set_photo(std::string photo) {
  return [photo](const Json& before) -> Result<RosterChange> {
    Json roster = start_from(before);
    // An empty picture removes the key instead of storing an empty string, matching
    // group_photo_check, which passes empty text as valid.
    if (photo.empty()) {
      roster.erase("photo");
    } else {
      roster["photo"] = photo;
    }
    return RosterChange{{}, {}, {}, std::move(roster)};
  };
}

RosterChangeFn group_change_close() {
  return [](const Json& before) -> Result<RosterChange> {
    Json roster = start_from(before);
    // Members stay listed; each client acts on the flag in group_check_closed. The invites are
    // emptied in the same edit.
    roster["closed"] = true;
    roster["invites"] = Json::array();
    return RosterChange{{}, {}, {}, std::move(roster)};
  };
}

RosterChangeFn group_change_rename(std::string name) {
  return [name](const Json& before) -> Result<RosterChange> {
    Json roster = start_from(before);
    roster["name"] = name;
    return RosterChange{{}, {}, {}, std::move(roster)};
  };
}

// ---- the commit ---------------------------------------------------------------------------

Result<RosterCommit> group_roster_commit(LinkNode& node, const std::string& gid, const RosterChangeFn& change) {
  // Held from reading the roster to persisting, so the change is computed on the same state the
  // commit is built from, as long as other MLS steps take this lock too.
  std::lock_guard lock(groups_state(node).mls_lock);
  MlsContext ctx = TRY(group_mls_client(node));
  mls::Bytes id = TRY(hex_decode(gid));
  if (!group_mls_has_state(ctx, id)) return fail(ErrorKind::kNotFound, "{}", kNoGroupText);
  Json before = TRY(group_mls_roster(ctx, id));
  // A change may refuse, for example because of a ban or the member limit. TRY then returns before
  // any commit is made, and the MLS state is left as it was.
  RosterChange made = TRY(change(before));
  GroupCommit c = TRY(group_mls_commit(ctx, id, made.add, made.remove, {}, made.roster));
  // Persisted before the commit is returned, so the caller does not get a commit to send before
  // this step has run.
  group_mls_persist(node);
  return RosterCommit{std::move(c.commit), std::move(c.welcome), c.epoch, std::move(before), std::move(made)};
}

GroupPrepare group_roster_prepare(RosterChangeFn change) {
  // The change is kept inside the returned function, and each call reads the roster afresh, so a
  // repeated call applies the same change to whatever the roster has become.
  return [change = std::move(change)](LinkNode& node, const std::string& gid) -> Result<PreparedChange> {
    RosterCommit c = TRY(group_roster_commit(node, gid, change));
    return PreparedChange{std::move(c.commit), std::move(c.welcome), c.epoch, std::move(c.before),
                          std::move(c.change.welcome_to)};
  };
}

// ---- invitations and pictures --------------------------------------------------------------

std::string group_invite_token(std::string_view gid, std::string_view code) {
  const std::string text = fmt::format("{} {} {}", labels::kGroupInvite, gid, code);
  // The same gid and code give the same token, so it can be computed again and compared. The first
  // 32 hex digits are 128 bits, and 32 is the length group_invite_clean demands of "invite".
  return blake3_hex(text).substr(0, 32);
}

Result<std::string> group_photo_check(std::string_view photo) {
  if (photo.empty()) return std::string();
  for (std::string_view prefix : kPhotoPrefixes) {
    if (!photo.starts_with(prefix)) continue;
    const std::string_view data = photo.substr(prefix.size());
    if (!data.empty() && base64_chars(data) && photo.size() <= kPhotoMax) return std::string(photo);
    // The prefixes exclude one another, so once one has matched, a failed check is final and the
    // others need no try.
    break;
  }
  return fail(ErrorKind::kInvalid, "миниатюра группы: нужна картинка, ужатая до 128×128");
}

// `id` and `ts` come from the caller, not from the card. The result is rebuilt from the checked
// fields, so unknown keys in the card do not pass through.
Result<Json> group_invite_clean(std::string_view id, uint64_t ts, const Json& card) {
  auto broken = [] { return fail(ErrorKind::kInvalid, "приглашение в группу повреждено"); };
  const std::string gid = json::text_or_empty(card, "gid");
  const std::string invite = json::text_or_empty(card, "invite");
  // The length test is needed beside all_hex, which is true for empty text.
  if (!gfield(card, "gid") || !gfield(card, "gid")->is_string() || gid.size() != 32 || !all_hex(gid)) return broken();
  if (!gfield(card, "invite") || !gfield(card, "invite")->is_string() || invite.size() != 32 || !all_hex(invite)) {
    return broken();
  }
  const std::string name = utf8_cut(json::text_or_empty(card, "name"), kNameChars);
  // Tested after the cut, so a card without a name is refused rather than shown with a blank one.
  if (name.empty()) return broken();
  const Json* home = gfield(card, "home");
  if (!home || !home->is_object()) return broken();
  const Json* home_id = gfield(*home, "id");
  // The home id must have 1 to kHomeIdMax bytes, while the ticket below may be empty and has only
  // an upper limit.
  if (!home_id || !home_id->is_string() || home_id->get_ref<const std::string&>().empty() ||
      home_id->get_ref<const std::string&>().size() > kHomeIdMax) {
    return broken();
  }
  // Kept as sent: whoever dials the home checks that the ticket names it.
  std::string ticket = json::text_or_empty(*home, "ticket");
  if (ticket.size() > kTicketMax) return broken();
  const Json* count = gfield(card, "count");
  uint64_t members = 0;
  // The count is optional and does not break the card: missing, negative, fractional or text
  // values all leave 0. The two tests cover nlohmann's unsigned and signed integers.
  if (count && count->is_number_unsigned()) members = count->get<uint64_t>();
  if (count && count->is_number_integer() && !count->is_number_unsigned() && count->get<int64_t>() >= 0) {
    members = static_cast<uint64_t>(count->get<int64_t>());
  }
  Json out{{"id", std::string(id)},
           {"ts", ts},
           {"kind", "group_invite"},
           {"gid", gid},
           {"name", name},
           {"count", members},
           {"invite", invite},
           {"home", {{"id", *home_id}, {"ticket", std::move(ticket)}}}};
  // A picture that fails its check is left out and the invitation still stands, unlike a bad id,
  // name or home.
  if (auto photo = group_photo_check(json::text_or_empty(card, "photo")); photo && !photo->empty()) out["photo"] = *photo;
  return out;
}

}  // namespace korvel
