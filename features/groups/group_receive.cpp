// Receiving: every MLS message of a group goes through group_on_mls (duplicates, groups
// this device is not in, later epochs, decryption, the record, the commit or the
// content), and the decrypted payloads are applied to the group's conversation.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/common.h"
#include "core/link/node.h"
#include "features/chat/chat.h"
#include "features/groups/groups_internal.h"
#include "features/notify/notify.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kGroupKinds[] = {"text", "note", "event", "sticker", "location", "event_edit"};
constexpr size_t kPreviewChars = 200;

bool seen_has(const Json& record, const std::string& id) {
  const Json* seen = gfield(record, "seen");
  if (!seen || !seen->is_array()) return false;
  return std::any_of(seen->begin(), seen->end(), [&](const Json& s) { return s.is_string() && s == id; });
}

bool roster_has_device(const Json& record, const std::string& device) {
  const Json* state = gfield(record, "state");
  if (!state) return false;
  for (const Json& d : group_all_devices(roster_members(*state)))
    if (gtext(d, "id") == device) return true;
  return false;
}

// The record of a received message; a failed write is logged and tried once more.
void record_seen(LinkNode& node, const std::string& gid, const std::string& id, const mls::Bytes& message, bool commit,
                 uint64_t epoch) {
  Status first = group_record_seen(node, gid, id, message, commit, epoch);
  if (first) return;
  Status second = group_record_seen(node, gid, id, message, commit, epoch);
  if (!second) {
    comm_log(node, fmt::format("группа {}: сообщение {} не записано: {:#}", short_id(gid), short_id(id),
                               second.error()));
  }
}

bool id_matches(const Json& m, const std::string& id) {
  const Json* v = gfield(m, "id");
  return v && v->is_string() && *v == id;
}

// group_apply_content with the record the caller read already.
Status apply_content(LinkNode& node, const std::string& gid, const Json& record, const Json& sender,
                     const Json& payload);

}  // namespace

Result<GroupApplied> group_on_mls(LinkNode& node, const std::string& gid, const mls::Bytes& message,
                                  const std::string& sender) {
  GroupsState& st = groups_state(node);
  std::lock_guard lock(st.mls_lock);
  const std::string id = blake3_hex(as_text(message)).substr(0, 20);
  const Json record = group_get(node, gid);
  if (seen_has(record, id)) return GroupApplied::kNothing;
  MlsContext ctx = TRY(group_mls_client(node));
  auto group_id = hex_decode(gid);
  if (!group_id || group_id->size() != 16) return fail(ErrorKind::kInvalid, "неверный id группы");
  if (!group_mls_has_state(ctx, *group_id)) {
    if (const Json* p = gfield(record, "pending"); p && p->is_object()) {
      return fail(ErrorKind::kInvalid, "{}", kBehindText);
    }
    return fail(ErrorKind::kDenied, "{}", kNotMemberText);
  }
  const uint64_t local = TRY(group_mls_epoch(ctx, *group_id));
  const uint64_t epoch = mls_message_epoch(message);
  if (epoch > local) {
    group_catch_up_spawn(node, gid, sender);
    return fail(ErrorKind::kInvalid, "{}", kBehindText);
  }
  auto got = group_mls_decrypt(ctx, *group_id, message);
  // Content is stored before the MLS state that read it: after a crash in between the
  // message is read again from the state before it, and its content applies once.
  if (!got || got->kind != MlsIncoming::Kind::kApplication) group_mls_persist(node);
  if (!got) {
    // Anyone may send bytes; only a member device's failures are worth a trace.
    if (!roster_has_device(record, sender)) return GroupApplied::kNothing;
    record_seen(node, gid, id, message, false, 0);
    comm_log(node, fmt::format("группа {}: сообщение от устройства {} не применено: {:#}", short_id(gid),
                               short_id(sender), got.error()));
    return GroupApplied::kNothing;
  }
  switch (got->kind) {
    case MlsIncoming::Kind::kCommit:
      record_seen(node, gid, id, message, true, epoch);
      if (got->removed) {
        group_forget(node, gid, "Вы больше не в группе");
      } else {
        group_update_epoch(node, gid);
        group_check_closed(node, gid);
      }
      return GroupApplied::kCommit;
    case MlsIncoming::Kind::kApplication: {
      Json payload = Json::parse(as_text(got->payload), nullptr, false);
      mls::wipe(got->payload);
      if (payload.is_discarded()) payload = Json();
      Status applied = apply_content(node, gid, record, got->sender, payload);
      // The record and the state that read the message in one write; when that fails,
      // each on its own as before.
      if (!group_record_seen_persist(node, gid, id)) {
        record_seen(node, gid, id, message, false, 0);
        group_mls_persist(node);
      }
      if (!applied) {
        const Json* from = gfield(got->sender, "id");
        comm_log(node, fmt::format("группа {}: сообщение от {} не принято: {:#}", short_id(gid),
                                   short_id(from && from->is_string() ? from->get<std::string>() : ""),
                                   applied.error()));
        return GroupApplied::kNothing;
      }
      return GroupApplied::kContent;
    }
    case MlsIncoming::Kind::kOther:
      record_seen(node, gid, id, message, false, 0);
      return GroupApplied::kNothing;
  }
  return GroupApplied::kNothing;
}

Status group_apply_content(LinkNode& node, const std::string& gid, const Json& sender, const Json& payload) {
  return apply_content(node, gid, group_get(node, gid), sender, payload);
}

namespace {

Status apply_content(LinkNode& node, const std::string& gid, const Json& record, const Json& sender,
                     const Json& payload) {
  ChatState* chat = TRY(group_chat(node));
  const std::string conv = group_chat_id(gid);
  const Json roster = gfield(record, "state") ? *gfield(record, "state") : Json();
  const std::string from = gtext(sender, "id");
  const std::string me = group_my_id(node);
  const bool mine = !from.empty() && from == me;
  std::string nick;
  if (const Json* members = roster_members(roster))
    if (const Json* entry = gfield(*members, from)) nick = gtext(*entry, "nick");
  const std::string group_name = gtext(roster, "name");
  const std::string kind = gtext(payload, "t");
  const std::string target = gtext(payload, "id");
  const uint64_t now = link_now_ms(node);
  // What users see of peers' texts carries no control characters.
  const std::string shown_name = clean_peer_text(group_name, kNameChars);
  const std::string shown_nick = clean_peer_text(nick, kNameChars);

  if (kind == "msg") {
    const Json* raw = gfield(payload, "msg");
    Json message = TRY(chat_clean_message(chat->links, raw ? *raw : Json()));
    const std::string mkind = gtext(message, "kind");
    if (!message.is_object() || message.empty() ||
        std::find(std::begin(kGroupKinds), std::end(kGroupKinds), mkind) == std::end(kGroupKinds)) {
      return fail(ErrorKind::kInvalid, "этот вид сообщения в группах ещё не поддерживается");
    }
    if ((mkind == "event" || mkind == "event_edit") && !group_can_moderate(roster, from)) {
      return fail(ErrorKind::kDenied, "событие в группе прислал не администратор и не модератор");
    }
    bool added = false;
    // Tracked: the new message is looked up and added without a copy of the conversation.
    TRY(chat_update(*chat, conv, chat_tracked_change([&](ChatListEdit& edit, uint64_t& unread) -> Status {
      const Json* mid = gfield(message, "id");
      if (mid && mid->is_string()) {
        const std::string& id = mid->get_ref<const std::string&>();
        if (edit.may_hold(id) && edit.find(id)) return {};
      } else if (mid) {
        for (const Json& m : edit.list())
          if (gfield(m, "id") && *gfield(m, "id") == *mid) return {};
      }
      Json stored = message;
      stored["out"] = mine;
      stored["at"] = now;
      stored["from"] = from;
      stored["nick"] = nick;
      if (mine) stored["state"] = "sent";
      if (Json* reply = stored.contains("reply") ? &stored["reply"] : nullptr; reply && reply->is_object()) {
        (*reply)["out"] = !me.empty() && gtext(*reply, "from") == me;
      }
      edit.append(std::move(stored));
      if (!mine) ++unread;
      chat_events_resolve_group(edit);
      added = true;
      return {};
    })));
    if (!added) return {};
    chat_emit_update(*chat, conv);
    if (!mine) {
      const std::string preview = clean_peer_text(chat_preview_text(message, kPreviewChars), kPreviewChars);
      emit_ui_event(node, Json{{"type", "comm_msg"},
                               {"id", conv},
                               {"msg", gfield(message, "id") ? *gfield(message, "id") : Json()},
                               {"nick", fmt::format("{}: {}", shown_name, shown_nick)},
                               {"kind", mkind},
                               {"text", preview}});
      emit_toast(node, fmt::format("Новое сообщение в группе «{}»", shown_name));
      const std::string how =
          notify_route(node.shared_from_this(), shown_name, fmt::format("{}: {}", shown_nick, preview), "message");
      comm_log(node, fmt::format("группа {}: сообщение {} — получено, уведомление — {}", short_id(gid),
                                 short_id(gtext(message, "id")), how));
    }
    return {};
  }
  if (kind == "del") {
    const bool moderate = group_can_moderate(roster, from);
    TRY(chat_update(*chat, conv, [&](Json& messages, uint64_t&, Json&) -> Status {
      if (!messages.is_array()) return {};
      messages.erase(std::remove_if(messages.begin(), messages.end(),
                                    [&](const Json& m) {
                                      return id_matches(m, target) && (moderate || gtext(m, "from") == from);
                                    }),
                     messages.end());
      return {};
    }));
    chat_emit_update(*chat, conv);
    return {};
  }
  if (kind == "edit") {
    TRY(chat_update(*chat, conv, [&](Json& messages, uint64_t&, Json&) -> Status {
      if (!messages.is_array()) return {};
      for (auto& m : messages) {
        if (!id_matches(m, target) || gtext(m, "from") != from || !gfield(m, "from")) continue;
        Json patch = TRY(chat_check_edit(m, payload));
        for (auto& [k, v] : patch.items()) m[k] = v;
        m["edited"] = now;
        break;
      }
      return {};
    }));
    chat_emit_update(*chat, conv);
    return {};
  }
  if (kind == "react") {
    const std::string emoji = gtext(payload, "emoji");
    TRY(chat_check_reaction(emoji));
    TRY(chat_update(*chat, conv, [&](Json& messages, uint64_t&, Json&) -> Status {
      if (!messages.is_array()) return {};
      for (auto& m : messages) {
        if (!id_matches(m, target)) continue;
        chat_reactions_update(m, mine ? "me" : from, emoji);
        break;
      }
      return {};
    }));
    chat_emit_update(*chat, conv);
    return {};
  }
  if (kind == "report") {
    if (!group_can_moderate(roster, me) || mine) return {};
    TRY(chat_update(*chat, conv, [&](Json& messages, uint64_t&, Json&) -> Status {
      if (!messages.is_array()) return {};
      for (auto& m : messages) {
        if (!id_matches(m, target)) continue;
        m["reported"] = true;
        break;
      }
      return {};
    }));
    chat_emit_update(*chat, conv);
    emit_toast(node, fmt::format("Жалоба на сообщение в группе «{}»", shown_name));
    (void)notify_route(node.shared_from_this(), shown_name, "Жалоба на сообщение", "message");
    return {};
  }
  if (kind == "leave") {
    const Json* home = gfield(roster, "home");
    if (home && gtext(*home, "id") == own_id(node) && !mine && !from.empty()) {
      group_task_member_leave_spawn(node, gid, from);
    }
    return {};
  }
  return fail(ErrorKind::kInvalid, "неизвестный вид «{}»", clean_peer_text(kind, 64));
}

}  // namespace

}  // namespace korvel
