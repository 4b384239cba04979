// The group views: the "comm_group" event of one group with its members in order, and
// the group entries of the communicator list.
#include <algorithm>

#include <unicode/unistr.h>

#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/groups/groups_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// A smaller rank sorts first. Whatever is neither "admin" nor "mod", an unknown role included,
// ranks 2 as an ordinary member.
int rank(const Json& entry) {
  const std::string role = json::text_or_empty(entry, "role");
  return role == "admin" ? 0 : role == "mod" ? 1 : 2;
}

// The case mapping is ICU's, not a byte-wise one, because nicks are UTF-8 and may hold Cyrillic
// letters that an ASCII lowering would leave as they are.
std::string lower_nick(const Json& entry) {
  const std::string nick = json::text_or_empty(entry, "nick");
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(nick.data(), static_cast<int32_t>(nick.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// The result refers either into `record` or to the static empty object, so `record` must outlive
// it: never pass a temporary.
const Json& roster_of(const Json& record) {
  static const Json kEmpty = Json::object();
  const Json* state = gfield(record, "state");
  return state && state->is_object() ? *state : kEmpty;
}

// The roster's name wins, even when it is an empty string. The record's own name is used only
// while the roster has none, as before any state has arrived.
std::string name_of(const Json& record) {
  const Json& roster = roster_of(record);
  if (const Json* n = gfield(roster, "name"); n && n->is_string()) return n->get<std::string>();
  if (const Json* n = gfield(record, "name"); n && n->is_string()) return n->get<std::string>();
  return "";
}

// Null instead of an absent value, so the views carry the same keys for every group and member.
Json copy_or_null(const Json& object, std::string_view key) {
  const Json* v = gfield(object, key);
  return v ? *v : Json();
}

// Only an object under "pending" counts; a null left there means no join is under way.
bool joining(const Json& record) {
  const Json* p = gfield(record, "pending");
  return p && p->is_object();
}

// Two separate causes: this device left the group, or the roster itself marks the group closed.
bool closed(const Json& record) { return gflag(record, "left") || gflag(roster_of(record), "closed"); }

}  // namespace

// The role decides before the nick: a moderator "bob" (1) precedes a member "Alice" (2). Equal
// roles with nicks that differ only in case compare as equal, hence the stable sort in group_view.
bool group_member_order(const Json& a, const Json& b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  return lower_nick(a) < lower_nick(b);
}

// The roster supplies nick and role, but photos come from this device: its own profile for `me`,
// its contacts for the others, null when neither has one. Rows follow the key order of the members
// and are not sorted here.
Json group_view_members(const Json& roster, std::string_view me, std::string_view my_photo,
                        const std::vector<Json>& contacts) {
  Json out = Json::array();
  const Json* members = roster_members(roster);
  if (!members || !members->is_object()) return out;
  for (const auto& [id, member] : members->items()) {
    Json photo;
    if (id == me) {
      if (!my_photo.empty()) photo = std::string(my_photo);
    } else {
      // The first contact with this id ends the search even if it has no photo; a later duplicate
      // is not looked at.
      for (const Json& c : contacts) {
        if (!c.is_object()) continue;
        const Json* cid = gfield(c, "id");
        if (!cid || !cid->is_string() || cid->get<std::string>() != id) continue;
        const std::string p = json::text_or_empty(c, "photo");
        if (!p.empty()) photo = p;
        break;
      }
    }
    out.push_back(Json{{"id", id},
                       {"nick", copy_or_null(member, "nick")},
                       {"role", group_role(roster, id)},
                       {"me", id == me},
                       {"photo", std::move(photo)}});
  }
  return out;
}

// Only a chat id that is not a group's is an error. An unreadable profile or contact list costs
// the photos and nothing else.
Result<Json> group_view(LinkNode& node, std::string_view chat_id) {
  auto gid = group_id_from_chat(chat_id);
  if (!gid) return fail(ErrorKind::kInvalid, "{}", kNotGroupText);
  // Taken as written: an upper-case gid of a group stored in lower case views no record.
  const Json record = group_get(node, *gid);
  const Json& roster = roster_of(record);
  const std::string me = group_my_id(node);
  std::string my_photo;
  if (auto profile = kv_get(node, "communicator"); profile && profile->is_object()) {
    // The type alone decides: an empty "photo" string still hides "avatar", and the member's photo
    // then stays null.
    if (const Json* p = gfield(*profile, "photo"); p && p->is_string()) {
      my_photo = p->get<std::string>();
    } else if (const Json* a = gfield(*profile, "avatar"); a && a->is_string()) {
      my_photo = a->get<std::string>();
    }
  }
  std::vector<Json> contacts = contacts_load(node).value_or(std::vector<Json>{});
  Json members = group_view_members(roster, me, my_photo, contacts);
  // Sorted only now, since the order reads "role" from the finished rows, where group_role has put
  // it.
  std::stable_sort(members.begin(), members.end(), group_member_order);
  const Json* invites = gfield(roster, "invites");
  return Json{{"type", "comm_group"},
              {"id", std::string(chat_id)},
              {"name", name_of(record)},
              {"role", group_role(roster, me)},
              {"members", std::move(members)},
              {"photo", copy_or_null(roster, "photo")},
              {"max", kGroupMaxMembers},
              {"invited", invites && invites->is_array() ? invites->size() : 0},
              {"joining", joining(record)},
              {"closed", closed(record)}};
}

// A group being left is hidden at once, while a closed one stays in the list with its flag set.
Json group_list_items(LinkNode& node) {
  Json out = Json::array();
  const Json all = group_load_all(node);
  const std::string me = group_my_id(node);
  ChatState* chat = chat_of(node);
  for (const auto& [gid, record] : all.items()) {
    if (gflag(record, "leaving")) continue;
    const Json& roster = roster_of(record);
    // Asked of the record itself, because roster_of returns an empty object both for a missing
    // state and for an empty one.
    const bool has_roster = gfield(record, "state") && gfield(record, "state")->is_object();
    Json last;
    uint64_t unread = 0;
    // Without a roster or a chat section there is no history to summarise, so "last" stays null
    // and "unread" 0.
    if (has_roster && chat) {
      ChatListEntry e = chat_summary(*chat, group_chat_id(gid));
      last = std::move(e.last);
      unread = e.unread;
    }
    const Json* members = roster_members(roster);
    out.push_back(Json{{"id", group_chat_id(gid)},
                       {"group", true},
                       {"state", "active"},
                       {"last", std::move(last)},
                       {"unread", unread},
                       {"nick", name_of(record)},
                       {"photo", copy_or_null(roster, "photo")},
                       {"count", members && members->is_object() ? members->size() : 0},
                       {"role", group_role(roster, me)},
                       {"joining", joining(record)},
                       {"closed", closed(record)}});
  }
  return out;
}

}  // namespace korvel
