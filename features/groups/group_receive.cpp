// Receiving: every MLS message of a group goes through group_on_mls (duplicates, groups
// this device is not in, later epochs, decryption, the record, the commit or the
// content), and the decrypted payloads are applied to the group's conversation.
#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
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
    if (json::text_or_empty(d, "id") == device) return true;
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
      return fail(ErrorKind::kInvalid, "{}", kBehindCode);
    }
    return fail(ErrorKind::kDenied, "{}", kNotMemberText);
  }
  const uint64_t local = TRY(group_mls_epoch(ctx, *group_id));
  const uint64_t epoch = mls_message_epoch(message);
  if (epoch > local) {
    group_catch_up_spawn(node, gid, sender);
    return fail(ErrorKind::kInvalid, "{}", kBehindCode);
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

// A decrypted payload with what every kind's handler reads of its group and sender.
struct Incoming {
  LinkNode& node;
  const std::string& gid;
  const Json& payload;
  ChatState& chat;
  std::string conv;
  Json roster;
  std::string from;
  std::string me;
  bool mine = false;
  std::string nick;
  std::string target;  // the message a request about a message names
  uint64_t now = 0;
  // What users see of peers' texts carries no control characters.
  std::string shown_name;
  std::string shown_nick;
};

Incoming incoming_of(LinkNode& node, const std::string& gid, ChatState& chat, const Json& record, const Json& sender,
                     const Json& payload) {
  Incoming c{.node = node, .gid = gid, .payload = payload, .chat = chat};
  c.conv = group_chat_id(gid);
  c.roster = gfield(record, "state") ? *gfield(record, "state") : Json();
  c.from = json::text_or_empty(sender, "id");
  c.me = group_my_id(node);
  c.mine = !c.from.empty() && c.from == c.me;
  if (const Json* members = roster_members(c.roster))
    if (const Json* entry = gfield(*members, c.from)) c.nick = json::text_or_empty(*entry, "nick");
  c.target = json::text_or_empty(payload, "id");
  c.now = link_now_ms(node);
  c.shown_name = clean_peer_text(json::text_or_empty(c.roster, "name"), kNameChars);
  c.shown_nick = clean_peer_text(c.nick, kNameChars);
  return c;
}

// The stored form of a message sent into the group, or its refusal: a kind groups carry,
// and events only from those who may moderate.
Result<Json> check_message(const Incoming& c) {
  const Json* raw = gfield(c.payload, "msg");
  Json message = TRY(chat_clean_message(c.chat.links, raw ? *raw : Json()));
  const std::string mkind = json::text_or_empty(message, "kind");
  if (!message.is_object() || message.empty() ||
      std::find(std::begin(kGroupKinds), std::end(kGroupKinds), mkind) == std::end(kGroupKinds)) {
    return fail(ErrorKind::kInvalid, "этот вид сообщения в группах ещё не поддерживается");
  }
  if ((mkind == "event" || mkind == "event_edit") && !group_can_moderate(c.roster, c.from)) {
    return fail(ErrorKind::kDenied, "событие в группе прислал не администратор и не модератор");
  }
  return message;
}

// Adds the message unless one of its id is stored; whether it was added.
Result<bool> store_message(const Incoming& c, const Json& message) {
  bool added = false;
  // Tracked: the new message is looked up and added without a copy of the conversation.
  TRY(chat_update(c.chat, c.conv, chat_tracked_change([&](ChatListEdit& edit, uint64_t& unread) -> Status {
    const Json* mid = gfield(message, "id");
    if (mid && mid->is_string()) {
      const std::string& id = mid->get_ref<const std::string&>();
      if (edit.may_hold(id) && edit.find(id)) return {};
    } else if (mid) {
      for (const Json& m : edit.list())
        if (gfield(m, "id") && *gfield(m, "id") == *mid) return {};
    }
    Json stored = message;
    stored["out"] = c.mine;
    stored["at"] = c.now;
    stored["from"] = c.from;
    stored["nick"] = c.nick;
    if (c.mine) stored["state"] = "sent";
    if (Json* reply = stored.contains("reply") ? &stored["reply"] : nullptr; reply && reply->is_object()) {
      (*reply)["out"] = !c.me.empty() && json::text_or_empty(*reply, "from") == c.me;
    }
    edit.append(std::move(stored));
    if (!c.mine) ++unread;
    chat_events_resolve_group(edit);
    added = true;
    return {};
  })));
  return added;
}

// Tells the user of another member's new message: the event, a toast, the notification.
void announce_message(const Incoming& c, const Json& message) {
  const std::string preview = clean_peer_text(chat_preview_text(message, kPreviewChars), kPreviewChars);
  emit_ui_event(c.node, Json{{"type", "comm_msg"},
                             {"id", c.conv},
                             {"msg", gfield(message, "id") ? *gfield(message, "id") : Json()},
                             {"nick", fmt::format("{}: {}", c.shown_name, c.shown_nick)},
                             {"kind", json::text_or_empty(message, "kind")},
                             {"text", preview}});
  emit_toast(c.node, fmt::format("Новое сообщение в группе «{}»", c.shown_name));
  const std::string how = notify_route(c.node.shared_from_this(), c.shown_name,
                                       fmt::format("{}: {}", c.shown_nick, preview), "message");
  comm_log(c.node, fmt::format("группа {}: сообщение {} — получено, уведомление — {}", short_id(c.gid),
                               short_id(json::text_or_empty(message, "id")), how));
}

Status apply_message(const Incoming& c) {
  const Json message = TRY(check_message(c));
  if (!TRY(store_message(c, message))) return {};
  chat_emit_update(c.chat, c.conv);
  if (!c.mine) announce_message(c, message);
  return {};
}

// A change of the conversation's message list (none when the stored list is no array),
// shown at once.
Status change_messages(const Incoming& c, const std::function<Status(Json& messages)>& change) {
  TRY(chat_update(c.chat, c.conv, [&](Json& messages, uint64_t&, Json&) -> Status {
    if (!messages.is_array()) return {};
    return change(messages);
  }));
  chat_emit_update(c.chat, c.conv);
  return {};
}

// Members delete their own messages; those who may moderate, anyone's.
Status apply_delete(const Incoming& c) {
  const bool moderate = group_can_moderate(c.roster, c.from);
  return change_messages(c, [&](Json& messages) -> Status {
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [&](const Json& m) {
                                    return id_matches(m, c.target) && (moderate || json::text_or_empty(m, "from") == c.from);
                                  }),
                   messages.end());
    return {};
  });
}

// Only the author edits a message.
Status apply_edit(const Incoming& c) {
  return change_messages(c, [&](Json& messages) -> Status {
    for (auto& m : messages) {
      if (!id_matches(m, c.target) || json::text_or_empty(m, "from") != c.from || !gfield(m, "from")) continue;
      Json patch = TRY(chat_check_edit(m, c.payload));
      for (auto& [k, v] : patch.items()) m[k] = v;
      m["edited"] = c.now;
      break;
    }
    return {};
  });
}

Status apply_reaction(const Incoming& c) {
  const std::string emoji = json::text_or_empty(c.payload, "emoji");
  TRY(chat_check_reaction(emoji));
  return change_messages(c, [&](Json& messages) -> Status {
    for (auto& m : messages) {
      if (!id_matches(m, c.target)) continue;
      chat_reactions_update(m, c.mine ? "me" : c.from, emoji);
      break;
    }
    return {};
  });
}

// A report is marked only where this device may moderate, and never for its own report.
Status apply_report(const Incoming& c) {
  if (!group_can_moderate(c.roster, c.me) || c.mine) return {};
  TRY(change_messages(c, [&](Json& messages) -> Status {
    for (auto& m : messages) {
      if (!id_matches(m, c.target)) continue;
      m["reported"] = true;
      break;
    }
    return {};
  }));
  emit_toast(c.node, fmt::format("Жалоба на сообщение в группе «{}»", c.shown_name));
  (void)notify_route(c.node.shared_from_this(), c.shown_name, "Жалоба на сообщение", "message");
  return {};
}

// On the group's home, another member's leave starts that member's removal.
Status apply_leave(const Incoming& c) {
  const Json* home = gfield(c.roster, "home");
  if (home && json::text_or_empty(*home, "id") == own_id(c.node) && !c.mine && !c.from.empty()) {
    group_task_member_leave_spawn(c.node, c.gid, c.from);
  }
  return {};
}

struct ContentHandler {
  std::string_view kind;  // the payload's "t"
  Status (*apply)(const Incoming& c);
};
constexpr ContentHandler kContentHandlers[] = {
    {"msg", apply_message},     {"del", apply_delete},      {"edit", apply_edit},
    {"react", apply_reaction},  {"report", apply_report},   {"leave", apply_leave},
};

Status apply_content(LinkNode& node, const std::string& gid, const Json& record, const Json& sender,
                     const Json& payload) {
  ChatState* chat = TRY(group_chat(node));
  const Incoming c = incoming_of(node, gid, *chat, record, sender, payload);
  const std::string kind = json::text_or_empty(payload, "t");
  for (const ContentHandler& h : kContentHandlers)
    if (h.kind == kind) return h.apply(c);
  return fail(ErrorKind::kInvalid, "неизвестный вид «{}»", clean_peer_text(kind, 64));
}

}  // namespace

}  // namespace korvel
