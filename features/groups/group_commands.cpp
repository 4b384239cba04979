// The group commands create, join and decline, the check every command on a group
// starts with, this device's roster entry, and the change through the group's home.
#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/groups/groups_internal.h"
#include "features/notify/notify.h"

namespace korvel {

using Json = nlohmann::json;

// Builds this device's entry for the roster. The ticket is formatted from the endpoint's address
// at the moment of the call, and "wake" is present only when a wake pair exists for this chat, so
// readers such as group_task_refresh_my_entry must allow for its absence.
Json group_my_device_entry(LinkNode& node, std::string_view gid) {
  Json entry{{"id", own_id(node)}, {"app", "veko"}, {"ticket", p2p::Ticket::format(node.endpoint.node_addr())}};
  if (auto pair = wake_pair_for(node.shared_from_this(), group_chat_id(gid))) {
    entry["wake"] = Json{{"id", pair->first}, {"key", pair->second}};
  }
  return entry;
}

// Yields the lower-level gid and a copy of the state, or the first check that fails: a chat id
// that names no group, a record without a state object, a join still pending, then a group left or
// closed.
Result<std::pair<std::string, Json>> group_require_active(LinkNode& node, std::string_view chat_id) {
  auto written = group_id_from_chat(chat_id);
  if (!written) return fail(ErrorKind::kInvalid, "{}", kNotGroupText);
  // Taken as written: an upper-case gid of a group stored in lower case names no record.
  const std::string gid = *written;
  const Json record = group_get(node, gid);
  const Json* state = gfield(record, "state");
  if (!record.is_object() || !state || !state->is_object()) return fail(ErrorKind::kInvalid, "{}", kNotJoinedText);
  // A pending join counts as not joined even when a state object is present, so this test has to
  // come before the state is handed out.
  if (const Json* p = gfield(record, "pending"); p && p->is_object()) {
    return fail(ErrorKind::kInvalid, "{}", kNotJoinedText);
  }
  if (gflag(record, "left") || gflag(*state, "closed")) return fail(ErrorKind::kNotFound, "{}", kGroupGoneText);
  return std::pair<std::string, Json>{gid, *state};
}

Result<std::string> cmd_comm_group_create(LinkNode& node, std::string_view name_in) {
  // Trimming comes before the cut, so leading spaces do not use up the kNameChars allowance, and a
  // name made of spaces alone ends up empty and is refused below.
  const std::string name = utf8_cut(trim_unicode_space(name_in), kNameChars);
  if (name.empty()) return fail(ErrorKind::kInvalid, "у группы должно быть название");
  if (node.env->headless()) {
    return fail(ErrorKind::kDenied,
                "группу создаёт Veko: он становится её «домом» — хранит историю и раздаёт сообщения");
  }
  const std::string me = group_my_id(node);
  Json profile = kv_get(node, "communicator").value_or(Json());
  const Json* nick = gfield(profile, "nick");
  // The nick goes into the roster as the creator's member entry, so a missing id, a missing nick
  // or an empty one stops the creation before any group state is made.
  if (me.empty() || !nick || !nick->is_string() || nick->get<std::string>().empty()) {
    return fail(ErrorKind::kInvalid, "{}", kNoProfileText);
  }
  const std::string gid = group_new_id(node);
  Json entry = group_my_device_entry(node, gid);
  // The first roster: the creator is admin and sole member, with this one device, and the same
  // device is the home. The home repeats the entry's id because group_change_via_home compares it
  // with own_id to decide who hands out a change.
  Json roster{{"name", name},
              {"admin", me},
              {"mods", Json::array()},
              {"home", {{"id", entry["id"]}, {"ticket", entry["ticket"]}}},
              {"members", {{me, {{"nick", *nick}, {"devs", Json::array({entry})}}}}},
              {"invites", Json::array()},
              {"banned", Json::array()}};
  {
    // The lock covers loading the client, creating the group and persisting, so that no other
    // holder of mls_lock works on the MLS state between these steps.
    std::lock_guard lock(groups_state(node).mls_lock);
    MlsContext ctx = TRY(group_mls_client(node));
    TRY(group_mls_create(ctx, TRY(hex_decode(gid)), roster));
    group_mls_persist(node);
  }
  const uint64_t now = link_now_ms(node);
  // The record starts with "created" alone. It has no "state" yet, and group_require_active would
  // turn the group away until one is there.
  TRY(group_update_record(node, gid, [&](Json& r) { r = Json{{"created", now}}; }));
  group_update_epoch(node, gid);
  comm_log(node, fmt::format("группа {}: создана («{}»), это устройство — «дом»", short_id(gid), name));
  group_kick_worker(node);
  return group_chat_id(gid);
}

Status cmd_comm_group_join(LinkNode& node, std::string_view contact_id, std::string_view msg_id) {
  // Accepting an invitation only starts the join: the request is saved as pending and sent by a
  // background task, and membership comes later, when group_serve_welcome takes the Welcome.
  Json contact = TRY(contact_get_writable(node, contact_id));
  if (const Json* f = gfield(contact, "family"); f && f->is_string()) {
    return fail(ErrorKind::kDenied, "приглашение в группу от члена Семьи не принимается");
  }
  ChatState* chat = TRY(group_chat(node));
  Json doc = TRY(chat_load(*chat, contact_id));
  const Json* messages = gfield(doc, "messages");
  std::optional<Json> invite;
  if (messages && messages->is_array()) {
    for (const Json& m : *messages) {
      const Json* id = gfield(m, "id");
      // The message must be an incoming group invitation. The "out" test keeps a card this user
      // sent to the contact from being accepted by its own sender.
      if (id && id->is_string() && *id == msg_id && json::text_or_empty(m, "kind") == "group_invite" && !gflag(m, "out")) {
        invite = m;
        break;
      }
    }
  }
  if (!invite) return fail(ErrorKind::kNotFound, "приглашения уже нет");
  // The pending record is kept under the lower-case gid, where the group server (which
  // reads every gid in lower case) finds it when the Welcome comes.
  const std::string gid = group_lower(json::text_or_empty(*invite, "gid"));
  mls::Bytes key_package;
  {
    std::lock_guard lock(groups_state(node).mls_lock);
    MlsContext ctx = TRY(group_mls_client(node));
    mls::Bytes id = TRY(hex_decode(gid));
    // Checked under the same lock that makes the key package, so a group already joined gets no
    // new key package and no pending record.
    if (group_mls_has_state(ctx, id)) return fail(ErrorKind::kInvalid, "вы уже в этой группе");
    key_package = TRY(group_make_key_package(ctx));
    // The Welcome is encrypted to this key package, and its private part stays here. It is
    // persisted before the request leaves, or a restart in between would make the Welcome
    // unreadable.
    group_mls_persist(node);
  }
  Json profile = kv_get(node, "communicator").value_or(Json());
  const Json* invite_code = gfield(*invite, "invite");
  // The task resends this request as it was saved, with the same key package, and give_up_join
  // compares the whole of it to tell this join from a later one.
  Json request{{"t", "join"},
               {"gid", gid},
               {"invite", invite_code ? *invite_code : Json()},
               {"id", group_my_id(node)},
               {"nick", json::text_or_empty(profile, "nick")},
               {"kp", hex_encode(key_package)},
               {"dev", group_my_device_entry(node, gid)}};
  // Saved before the task is spawned below, because group_task_join_request reads the pending
  // record and ends when it finds none.
  TRY(group_save_joining(node, gid, *invite, contact_id, request));
  TRY(chat_update(*chat, contact_id, chat_update_mark_invite_wait(std::string(msg_id))));
  chat_emit_update(*chat, contact_id);
  group_emit_lists(node);
  group_kick_outbox(node.shared_from_this());
  // If a join task for this gid already runs, this wakes it instead of adding a second one.
  group_join_request_spawn(node, gid);
  return {};
}

Status cmd_comm_group_decline(LinkNode& node, std::string_view contact_id, std::string_view msg_id) {
  ChatState* chat = TRY(group_chat(node));
  // Declining only marks the card by its message id. No group request is sent and no group record
  // is touched here.
  TRY(chat_update(*chat, contact_id, chat_update_mark_invite({.id = std::string(msg_id)}, "declined")));
  chat_emit_update(*chat, contact_id);
  return {};
}

// ---- the change through the home -------------------------------------------------------------

namespace {

// Runs the prepare step as a plain function for run_blocking_on, which keeps its work off the
// coroutine's thread.
Result<PreparedChange> run_prepare(LinkNode& node, std::string gid, GroupPrepare prepare) { return prepare(node, gid); }

}  // namespace

asio::awaitable<Status> group_change_via_home(Link node, std::string gid, GroupPrepare prepare) {
  // One change of a group at a time here: the group holds one pending commit.
  std::shared_ptr<AsyncMutex> lock = groups_state(*node).change_lock(gid);
  // Waiting here suspends the coroutine rather than blocking a thread. The guard lives across
  // every await below, so the next change of this group starts only after this one is applied,
  // dropped or failed.
  AsyncMutex::Guard guard = co_await lock->lock();
  // Only a "stale" answer leads to another round. The change is prepared anew each time, since a
  // commit built on an old epoch cannot be reused; after four stale answers the caller gets
  // kLimit.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Result<PreparedChange> made = co_await run_blocking_on(node, run_prepare, gid, prepare);
    if (!made) co_return fail(std::move(made).error());
    const Json* home = gfield(made->roster, "home");
    // When this device is the home there is nobody to ask: the commit is applied at once and
    // handed out from here.
    bool distribute = home && json::text_or_empty(*home, "id") == own_id(*node);
    if (!distribute) {
      Json request{{"t", "commit"}, {"gid", gid}, {"epoch", made->epoch}, {"data", hex_encode(made->commit)}};
      Json target = home ? *home : Json();
      Result<Json> answer = co_await group_request(node, std::move(target), std::move(request));
      // Refused and busy both mean the home did answer and did not take the commit, so it must not
      // be applied here either. Any other error counts as the home being out of reach and is
      // handled below.
      if (!answer && (answer.error().is(ErrorKind::kRefused) || answer.error().is(ErrorKind::kBusy))) {
        // A commit that could not be dropped stays pending: that is what the caller must hear.
        if (Status dropped = co_await group_drop_commit_job(node, gid); !dropped) co_return dropped;
        co_return fail(ErrorKind::kRefused, "«дом» группы отказал: {}", answer.error().message());
      }
      if (!answer) {
        comm_log(*node, fmt::format("группа {}: «дом» не на связи ({}) — изменение применяю и раздаю сам",
                                    short_id(gid), answer.error().long_text()));
        distribute = true;
      } else if (const Json* stale = gfield(*answer, "stale"); stale && stale->is_boolean() && stale->get<bool>()) {
        // The pending commit is dropped before catching up, so that the next attempt can prepare a
        // fresh one on the newer epoch.
        if (Status dropped = co_await group_drop_commit_job(node, gid); !dropped) co_return dropped;
        std::string home_id = home ? json::text_or_empty(*home, "id") : std::string();
        co_await group_catch_up(node, gid, std::move(home_id));
        continue;
      }
    }
    ApplyCommit apply;
    apply.gid = gid;
    apply.commit = std::move(made->commit);
    apply.welcome = std::move(made->welcome);
    apply.welcome_recipients = std::move(made->new_devices);
    // home points into made->roster, which is moved away here, so nothing below may use it.
    apply.previous_roster = std::move(made->roster);
    apply.epoch = made->epoch;
    apply.distribute = distribute;
    Status applied = co_await group_apply_commit_job(node, std::move(apply));
    // With distribute false the home has accepted the commit and delivery is left to it, so the
    // outbox is woken only when this device hands the change out.
    if (applied && distribute) group_kick_outbox(node);
    co_return applied;
  }
  co_return fail(ErrorKind::kLimit, "{}", kBusyText);
}

}  // namespace korvel
