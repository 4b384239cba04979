// Membership commands and their background tasks: inviting (with the card posted into
// the contact's chat), admitting a join, the five roster commands, leaving, and the
// removal of a member who left, committed on the home.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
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

namespace {

std::string admin_of(const Json& roster) { return json::text_or_empty(roster, "admin"); }
// The empty check matters because admin_of gives empty text for a roster without an administrator:
// with an empty me both sides would match and a node without an id would count as the
// administrator.
bool is_admin(const Json& roster, const std::string& me) { return !me.empty() && admin_of(roster) == me; }

// A roster task: the change through the home; a failure is logged and shown once.
asio::awaitable<void> roster_task(Link node, std::string gid, RosterChangeFn change, std::string stage) {
  GroupPrepare prepare = group_roster_prepare(std::move(change));
  Status done = co_await group_change_via_home(node, gid, std::move(prepare));
  if (done) co_return;
  comm_log(*node, fmt::format("группа {}: {} — не удалось: {:#}", short_id(gid), stage, done.error()));
  emit_ui_event(*node, Json{{"type", "error"}, {"text", fmt::format("Группа: {} — не удалось: {:#}", stage, done.error())}});
}

// Schedules the change and returns at once, so a command's success means only that its checks
// passed and the task was started; a refusal by the home surfaces later, through roster_task.
void start_roster_task(LinkNode& node, std::string gid, RosterChangeFn change, std::string stage) {
  Link link = node.shared_from_this();
  spawn(link->executor, roster_task(link, std::move(gid), std::move(change), std::move(stage)), "group roster change");
}

size_t open_invites(const Json& roster, uint64_t now) {
  const Json* invites = gfield(roster, "invites");
  if (!invites || !invites->is_array()) return 0;
  return static_cast<size_t>(std::count_if(invites->begin(), invites->end(), [&](const Json& inv) {
    // An invite without a ts gets the whole clock value as its age, so it is open only if the
    // clock itself reads less than kInviteLifeMs. One exactly kInviteLifeMs old is already
    // expired.
    return group_age_ms(inv, "ts", now) < kInviteLifeMs;
  }));
}

}  // namespace

// A ts ahead of this clock gives age 0, since the unsigned subtraction would wrap to a huge
// number. With now_ms 1000, a ts of 400 gives 600, a ts of 1500 gives 0, and a missing ts gives
// 1000, the greatest age there is.
uint64_t group_age_ms(const Json& object, std::string_view key, uint64_t now_ms) {
  const auto ts = guint(object, key);
  if (!ts) return now_ms;
  return *ts > now_ms ? 0 : now_ms - *ts;
}

// ---- inviting ----------------------------------------------------------------------------------

Status cmd_comm_group_invite(LinkNode& node, std::string_view chat_id, std::string_view contact_id) {
  auto [gid, roster] = TRY(group_require_active(node, chat_id));
  const std::string me = group_my_id(node);
  if (!group_can_moderate(roster, me)) return fail(ErrorKind::kDenied, "приглашают администратор и модераторы");
  Json contact = TRY(contact_get_writable(node, contact_id));
  if (const Json* f = gfield(contact, "family"); f && f->is_string()) {
    return fail(ErrorKind::kDenied, "члена Семьи в группу не приглашают — для него есть «Семья»");
  }
  const Json* members = roster_members(roster);
  if (const Json* m = members ? gfield(*members, contact_id) : nullptr; m && m->is_object()) {
    return fail(ErrorKind::kInvalid, "этот контакт уже в группе");
  }
  const uint64_t now = link_now_ms(node);
  // Open invites hold seats just as members do, so accepting them cannot push the group past the
  // limit. Supposing kGroupMaxMembers were 50, 47 members and 2 open invites make 49 and one more
  // may be invited, while 48 and 2 make 50 and the invite is refused.
  const size_t count = (members && members->is_object() ? members->size() : 0) + open_invites(roster, now);
  if (count > kGroupMaxMembers - 1) {
    return fail(ErrorKind::kLimit, "в группе (с приглашёнными) уже {} человек", kGroupMaxMembers);
  }
  const std::string code = group_random_hex(node, 16);
  // The roster entry stores this token under "h" while the card in the chat carries the code it
  // was made from, so both must come from the same gid and code.
  const std::string token = group_invite_token(gid, code);
  Link link = node.shared_from_this();
  spawn(link->executor, group_task_invite(link, gid, std::string(contact_id), token, me, code, now), "group invite");
  return {};
}

asio::awaitable<void> group_task_invite(Link node, std::string gid, std::string contact, std::string token,
                                        std::string by, std::string code, uint64_t now_ms) {
  Json invite{{"by", by}, {"h", token}, {"to", contact}, {"ts", now_ms}};
  GroupPrepare prepare = group_roster_prepare(group_change_invite(std::move(invite)));
  Status done = co_await group_change_via_home(node, gid, std::move(prepare));
  // The card goes out only after the change through the home has succeeded, so a contact is not
  // handed a code whose token was refused. A failure of either step ends in the same message to
  // the user.
  if (done) done = co_await run_blocking_on(node, group_invite_post, gid, contact, code);
  if (!done) {
    emit_ui_event(*node, Json{{"type", "error"}, {"text", fmt::format("Приглашение не отправлено: {:#}", done.error())}});
  }
}

Status group_invite_post(LinkNode& node, const std::string& gid, const std::string& contact, const std::string& code) {
  ChatState* chat = TRY(group_chat(node));
  // The record is read again at posting time, so the card shows the name, photo and member count
  // held now, not those the command looked at. Without a stored state the fields become null and
  // the count 0.
  const Json record = group_get(node, gid);
  const Json* state = gfield(record, "state");
  const Json roster = state && state->is_object() ? *state : Json::object();
  auto value = [&](std::string_view key) {
    const Json* v = gfield(roster, key);
    return v ? *v : Json();
  };
  const Json* members = roster_members(roster);
  Json message{{"kind", "group_invite"},
               {"gid", gid},
               {"name", value("name")},
               {"count", members && members->is_object() ? members->size() : 0},
               {"invite", code},
               {"home", value("home")},
               {"photo", value("photo")}};
  return chat_post(*chat, contact, std::move(message));
}

// ---- admission ---------------------------------------------------------------------------------

asio::awaitable<void> group_task_admit_invited(Link node, Admission a) {
  GroupPrepare prepare =
      group_roster_prepare(group_change_admit(a.member, a.nick, a.token, a.key_package, a.device));
  Status done = co_await group_change_via_home(node, a.gid, std::move(prepare));
  {
    // The key is released whether the change succeeded or failed, ahead of the early return below;
    // otherwise a failed admission would stay in the set. The block drops the lock before the
    // logging, and no co_await happens under it.
    GroupsState& st = groups_state(*node);
    std::lock_guard lock(st.members_mu);
    st.admitting.erase(a.key);
  }
  const std::string nick = clean_peer_text(a.nick, kNameChars);
  const std::string name = clean_peer_text(a.name, kNameChars);
  if (!done) {
    comm_log(*node, fmt::format("группа {}: вступление «{}» не оформлено: {:#}", short_id(a.gid), nick, done.error()));
    co_return;
  }
  comm_log(*node, fmt::format("группа {}: «{}» принят по приглашению", short_id(a.gid), nick));
  emit_toast(*node, fmt::format("«{}» вступил в группу «{}»", nick, name));
  (void)notify_route(node, name, fmt::format("«{}» вступил в группу", nick), "message");
}

// ---- the roster commands -----------------------------------------------------------------------

Status cmd_comm_group_mod(LinkNode& node, std::string_view chat_id, std::string_view member, bool on) {
  auto [gid, roster] = TRY(group_require_active(node, chat_id));
  if (!is_admin(roster, group_my_id(node))) return fail(ErrorKind::kDenied, "модераторов назначает администратор");
  const Json* members = roster_members(roster);
  const Json* entry = members ? gfield(*members, member) : nullptr;
  // Naming the administrator gets the same answer as an unknown id, so the administrator is never
  // switched to or from moderator here.
  if (!entry || !entry->is_object() || member == admin_of(roster)) {
    return fail(ErrorKind::kNotFound, "такого участника нет");
  }
  start_roster_task(node, gid, group_change_set_mod(std::string(member), on), "смена модератора");
  return {};
}

Status cmd_comm_group_photo(LinkNode& node, std::string_view chat_id, std::string_view photo) {
  auto [gid, roster] = TRY(group_require_active(node, chat_id));
  if (!is_admin(roster, group_my_id(node))) return fail(ErrorKind::kDenied, "миниатюру группы меняет администратор");
  std::string checked = TRY(group_photo_check(photo));
  start_roster_task(node, gid, group_change_set_photo(std::move(checked)), "смена миниатюры");
  return {};
}

Status cmd_comm_group_delete(LinkNode& node, std::string_view chat_id) {
  auto [gid, roster] = TRY(group_require_active(node, chat_id));
  if (!is_admin(roster, group_my_id(node))) return fail(ErrorKind::kDenied, "группу удаляет администратор");
  // Deleting is one more roster change and leaves the local record and chat alone;
  // cmd_comm_group_leave clears those once the state is closed.
  start_roster_task(node, gid, group_change_close(), "удаление группы");
  return {};
}

Status cmd_comm_group_remove(LinkNode& node, std::string_view chat_id, std::string_view member) {
  auto [gid, roster] = TRY(group_require_active(node, chat_id));
  const std::string me = group_my_id(node);
  if (!group_can_moderate(roster, me)) return fail(ErrorKind::kDenied, "исключают администратор и модераторы");
  // Moderators may remove ordinary members, the administrator may remove moderators too, and
  // nobody removes the administrator or themselves here. group_check_proposals holds removals in a
  // commit to the same ranks, so the two must change together.
  const bool target_mod = group_can_moderate(roster, member);
  if (member == me || member == admin_of(roster) || (target_mod && !is_admin(roster, me))) {
    return fail(ErrorKind::kDenied, "этого участника исключить нельзя");
  }
  start_roster_task(node, gid, group_change_remove(std::string(member)), "исключение");
  return {};
}

Status cmd_comm_group_rename(LinkNode& node, std::string_view chat_id, std::string_view name_in) {
  auto [gid, roster] = TRY(group_require_active(node, chat_id));
  if (!is_admin(roster, group_my_id(node))) return fail(ErrorKind::kDenied, "название меняет администратор");
  // Trimming comes before cutting, so leading spaces do not use up the kNameChars. The empty check
  // comes last: a name of three spaces trims to nothing and is refused.
  std::string name = utf8_cut(trim_unicode_space(name_in), kNameChars);
  if (name.empty()) return fail(ErrorKind::kInvalid, "у группы должно быть название");
  start_roster_task(node, gid, group_change_rename(std::move(name)), "смена названия");
  return {};
}

// ---- leaving -----------------------------------------------------------------------------------

Status cmd_comm_group_leave(LinkNode& node, std::string_view chat_id) {
  auto written = group_id_from_chat(chat_id);
  if (!written) return fail(ErrorKind::kInvalid, "{}", kNotGroupText);
  // Read in lower case: taken as written, an upper-case gid would find no record, post the
  // leave of the stored group and report success while its record is never marked.
  const std::string gid = group_lower(*written);
  const Json record = group_get(node, gid);
  const Json* state = gfield(record, "state");
  const Json* pending = gfield(record, "pending");
  const bool closed = state && gflag(*state, "closed");
  // A group already left, closed or still pending needs no leave message, so this branch only
  // clears what is held locally: MLS state, record, chat. It stands before the administrator
  // check, which lets the administrator of a closed group drop it as well.
  if (gflag(record, "left") || closed || (pending && pending->is_object())) {
    {
      // The lock covers both the deletion and its persisting, and is released before the record is
      // touched. Without a client, or with a gid that is not hex, the MLS part is skipped and the
      // cleanup goes on.
      std::lock_guard lock(groups_state(node).mls_lock);
      if (auto ctx = group_mls_client(node)) {
        if (auto id = hex_decode(gid)) {
          ctx->store->delete_group(*id);
          group_mls_persist(node);
        }
      }
    }
    // Unlike a removal, the group's queued items and its wake pair are left alone.
    TRY(group_update_record(node, gid, [](Json& r) { r = Json(); }));
    if (ChatState* chat = chat_of(node); chat && !chat_clear(*chat, group_chat_id(gid))) comm_log(node, "группы: переписка удалённой группы не очищена");
    group_emit_lists(node);
    return {};
  }
  if (state && is_admin(*state, group_my_id(node))) {
    return fail(ErrorKind::kDenied, "администратор не выходит из группы — он может только удалить её");
  }
  // The leave is posted before the record is marked: if posting fails, TRY returns here, "leaving"
  // is not set, and the command can be repeated.
  TRY(group_post(node, gid, Json{{"t", "leave"}}, std::nullopt));
  TRY(group_update_record(node, gid, [](Json& r) {
    // Indexing a null Json turns it into an object, so without this check a record erased in the
    // meantime would come back holding nothing but "leaving".
    if (r.is_object()) r["leaving"] = true;
  }));
  group_emit_lists(node);
  return {};
}

void group_task_member_leave_spawn(LinkNode& node, std::string gid, std::string member) {
  Link link = node.shared_from_this();
  // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would die with the lambda object when this
  // function returns.
  auto task = [](Link n, std::string g, std::string m) -> asio::awaitable<void> {
    GroupPrepare prepare = group_roster_prepare(group_change_leave(m));
    Status done = co_await group_change_via_home(n, g, std::move(prepare));
    if (!done) comm_log(*n, fmt::format("группа {}: выход участника не оформлен: {:#}", short_id(g), done.error()));
  };
  spawn(link->executor, task(link, std::move(gid), std::move(member)), "group member leave");
}

}  // namespace korvel
