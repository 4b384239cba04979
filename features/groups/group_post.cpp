// Posting into a group: the command "comm_send_msg", the group's own message, the one
// entry every payload leaves through (group_post) and the sent and failed marks.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/codec.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "features/chat/chat.h"
#include "features/groups/groups_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// Kinds that cmd_comm_send_msg refuses, for group and other chats alike, because each is sent by a
// command of its own.
constexpr std::string_view kOwnCommandKinds[] = {
    "text",         "file",         "share", "intro", "avatar", "contact", "share_ask", "family_show", "group_invite",
    "share_answer", "gateway_offer", "famcloud_offer"};

// Changes the first own pending message of `msg_id`; emits when it changed.
void mark_pending(LinkNode& node, const std::string& gid, const std::string& msg_id,
                  const std::function<void(Json&)>& mark) {
  ChatState* chat = chat_of(node);
  // Without a chat state there is nothing to mark, and the callers are not told.
  if (!chat) return;
  const std::string chat_id = group_chat_id(gid);
  bool changed = false;
  // Tracked: a mark touches one message, not the whole conversation.
  Status done = chat_update(*chat, chat_id, chat_tracked_change([&](ChatListEdit& edit, uint64_t&) -> Status {
    // "out" keeps a received message with the same id from being marked. Requiring "pending" makes
    // the first mark final: a message already sent cannot turn failed later, nor the reverse.
    const auto own_pending = [&](const Json& m) {
      const Json* id = gfield(m, "id");
      return id && id->is_string() && *id == msg_id && gflag(m, "out") && json::text_or_empty(m, "state") == "pending";
    };
    std::optional<size_t> at = edit.find(msg_id);
    if (!at) return {};
    if (!own_pending(edit.list()[*at])) {
      // Another message of the id may follow (ids are seldom repeated).
      const Json& list = edit.list();
      size_t i = *at + 1;
      while (i < list.size() && !own_pending(list[i])) ++i;
      // No own pending message has this id, so the list stays as it is and no update is emitted.
      if (i == list.size()) return {};
      at = i;
    }
    mark(edit.at(*at));
    changed = true;
    return {};
  }));
  // Both conditions matter: the mark may have been made in memory while storing it failed, and
  // then the interface must not be told of it.
  if (done && changed) chat_emit_update(*chat, chat_id);
}

}  // namespace

void group_chat_set_sent(LinkNode& node, const std::string& gid, const std::string& msg_id) {
  mark_pending(node, gid, msg_id, [](Json& m) { m["state"] = "sent"; });
}

void group_chat_set_failed(LinkNode& node, const std::string& gid, const std::string& msg_id, std::string_view text) {
  mark_pending(node, gid, msg_id, [&](Json& m) {
    m["state"] = "failed";
    m["error"] = std::string(text);
  });
}

// Encrypts the payload for the group, saves the MLS state, then queues the ciphertext. The group's
// home device queues it for every other device itself; any other device queues a single "relay"
// item for the home. With `msg_id` the stored message is marked along the way.
Status group_post(LinkNode& node, const std::string& gid, const Json& payload, const std::optional<std::string>& msg_id) {
  GroupsState& st = groups_state(node);
  mls::Bytes sealed;
  Json roster;
  {
    // Encrypting advances the group's sending keys, so load, encrypt and persist must not
    // interleave with another MLS operation. The lock ends with this block, before the queue is
    // written.
    std::lock_guard lock(st.mls_lock);
    MlsContext ctx = TRY(group_mls_client(node));
    mls::Bytes group_id = TRY(hex_decode(gid));
    // Invalid UTF-8 is replaced instead of making dump throw.
    const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    sealed = TRY(group_mls_encrypt(ctx, group_id, as_bytes(text)));
    // The advanced state is persisted before the ciphertext can leave. Otherwise a restart could
    // go back to the old state and use the same message key for different content.
    group_mls_persist(node);
    // Read under the same lock, so group_on_mls cannot apply a received commit between the
    // encryption and this look at the roster.
    const Json record = group_get(node, gid);
    if (const Json* state = gfield(record, "state")) roster = *state;
  }
  const Json* home = gfield(roster, "home");
  const bool is_home = home && json::text_or_empty(*home, "id") == own_id(node);
  Status queued;
  if (is_home) {
    queued = group_outbox_add(node, gid, "mls", sealed, group_all_devices(roster_members(roster)), msg_id);
    // On the home, "sent" means queued for the members, not delivered. On other devices the
    // message stays pending here.
    if (queued && msg_id) group_chat_set_sent(node, gid, *msg_id);
  } else {
    std::vector<Json> targets;
    if (home) targets.push_back(*home);
    queued = group_outbox_add(node, gid, "relay", sealed, targets, msg_id);
  }
  if (!queued) {
    // The message never left this device: the user sees it failed, not waiting forever.
    if (msg_id) group_chat_set_failed(node, gid, *msg_id, fmt::format("{}", queued.error()));
    return queued;
  }
  // shared_from_this requires the node to be owned by a shared_ptr.
  group_kick_outbox(node.shared_from_this());
  return {};
}

// Stores the message as pending and shows it, then posts it. That order is needed because
// group_post marks the stored copy by id and would find nothing to mark if it ran first.
Status group_send_message(LinkNode& node, std::string_view chat_id, Json message) {
  auto [gid, roster] = TRY(group_require_active(node, chat_id));
  ChatState* chat = TRY(group_chat(node));
  const std::string me = group_my_id(node);
  const std::string id = group_random_hex(node, 12);
  const uint64_t now = link_now_ms(node);
  message["id"] = id;
  message["ts"] = now;
  // Copied once "id" and "ts" are set, so the stored and the sent message share them. The fields
  // added below stay on this device; receivers fill in their own, taking the author from the MLS
  // sender.
  Json stored = message;
  stored["out"] = true;
  stored["at"] = now;
  stored["state"] = "pending";
  stored["from"] = me;
  // Stays null when the roster has no entry or nick for this member.
  Json nick;
  if (const Json* members = roster_members(roster)) {
    if (const Json* entry = gfield(*members, me)) {
      if (const Json* n = gfield(*entry, "nick")) nick = *n;
    }
  }
  stored["nick"] = nick;
  const std::string conv = group_chat_id(gid);
  TRY(chat_update(*chat, conv, chat_tracked_change([&](ChatListEdit& edit, uint64_t&) -> Status {
    edit.append(stored);
    chat_events_resolve_group(edit);
    return {};
  })));
  chat_emit_update(*chat, conv);
  return group_post(node, gid, Json{{"t", "msg"}, {"msg", std::move(message)}}, id);
}

Status cmd_comm_send_msg(LinkNode& node, std::string_view chat_id, const Json& msg) {
  ChatState* chat = TRY(group_chat(node));
  Json copy = msg;
  if (copy.is_object()) copy["id"] = "new";
  Json message = TRY(chat_clean_message(chat->links, copy));
  const std::string kind = json::text_or_empty(message, "kind");
  if (std::find(std::begin(kOwnCommandKinds), std::end(kOwnCommandKinds), kind) != std::end(kOwnCommandKinds)) {
    return fail(ErrorKind::kInvalid, "этот вид отправляется своей командой");
  }
  // Whatever id and time the caller supplied end here; for a group, group_send_message sets fresh
  // ones.
  message["id"] = "";
  message.erase("ts");
  if (kind == "event") {
    const Json* eid = gfield(message, "eid");
    // An event without an "eid" is a new one and starts at revision 1. One that already has an
    // "eid" keeps it, along with its "rev".
    if (!eid || eid->is_null()) {
      message["eid"] = group_random_hex(node, 16);
      message["rev"] = 1;
    }
  }
  if (group_id_from_chat(chat_id)) {
    if (kind == "event_vote") {
      return fail(ErrorKind::kDenied, "в группе изменение события не согласуется: его вносят администратор и модераторы");
    }
    if (kind == "event" || kind == "event_edit") {
      // Drops the four-character prefix of the chat id to get the bare group id.
      const std::string gid = group_lower(chat_id.substr(4));
      const Json record = group_get(node, gid);
      const Json* state = gfield(record, "state");
      // Receivers apply the same rule in check_message, so refusing here avoids storing an event
      // that the others would reject. A group without a recorded state is refused too.
      if (!state || !group_can_moderate(*state, group_my_id(node))) {
        return fail(ErrorKind::kDenied, "события в группе создают и изменяют только администратор и модераторы");
      }
    }
    return group_send_message(node, chat_id, std::move(message));
  }
  // Chats that are not groups take the ordinary posting path, event votes included.
  return chat_post(*chat, chat_id, std::move(message));
}

}  // namespace korvel
