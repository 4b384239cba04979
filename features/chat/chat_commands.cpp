// The user's changes of stored messages (edit, delete, react) and the reading of a chat
// (show, read mark, receipts). Each changes the conversation under the chat lock first,
// emits after it, and only then tells the other side.
#include <algorithm>

#include "base/utf8.h"
#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;

constexpr size_t kReceiptIdsMax = 500;

Status queue_request(ChatState& chat, std::string_view contact, const Json& request) {
  if (!chat.links.postman) {
    chat.feature_missing("доставка сообщений");
    return fail(ErrorKind::kUnsupported, "доставка сообщений ещё не поддерживается в этой сборке");
  }
  return chat.links.postman->queue_request(chat::node_of(chat), contact, request);
}

// To the contact's devices, or into the group.
Status tell_other_side(ChatState& chat, std::string_view chat_id, Json request) {
  if (chat_is_group_id(chat_id)) return chat_group_forward(chat, chat_id, std::move(request));
  return queue_request(chat, chat_id, request);
}

// The queued copy of a message of this chat: an item of another contact that carries
// the same id (a hand-over can bring any id) is never touched.
bool queued_copy_of(const Json& item, std::string_view chat_id, std::string_view msg_id) {
  const Json* msg = chat::field(item, "msg");
  return msg && chat::id_equals(*msg, msg_id) && chat::text_or_empty(item, "contact") == chat_id;
}

bool is_boxed(const Json& item) {
  const Json* box = chat::field(item, "box");
  return box && box->is_object();
}

// Whether the contact may get a queued copy in the form it had before a change: holders
// keep a sealed copy of it, or a delivery pass marked it as leaving (it may be on its way,
// or have arrived without an answer, also before a restart). The change then follows as a
// request of its own, queued behind the copy and before anything queued later.
bool old_form_may_arrive(const Json& item) { return is_boxed(item) || outbox_item_leaving(item); }

// A queued "edit" of this message that no pass has taken yet: a later edit takes its place,
// so the contact gets the last words once.
bool waiting_edit_of(const Json& item, std::string_view chat_id, std::string_view msg_id) {
  const Json* req = chat::field(item, "req");
  return req && req->is_object() && chat::text_or_empty(*req, "t") == "edit" && chat::id_equals(*req, msg_id) &&
         chat::text_or_empty(item, "contact") == chat_id && !outbox_item_leaving(item);
}

auto not_there() { return fail(ErrorKind::kNotFound, "сообщения уже нет"); }

// Sets the unread count to 0; the count before and (when asked) the messages.
Status read_mark(ChatState& chat, std::string_view chat_id, uint64_t& before, Json* messages_out) {
  return chat_update(chat, chat_id, [&](Json& messages, uint64_t& unread, Json&) -> Status {
    before = unread;
    unread = 0;
    if (messages_out) *messages_out = messages;
    return {};
  });
}

}  // namespace

Status chat_group_forward(ChatState& chat, std::string_view chat_id, nlohmann::json payload) {
  if (!chat.links.groups) {
    chat.feature_missing("группы");
    return fail(ErrorKind::kUnsupported, "группы ещё не поддерживаются в этой сборке");
  }
  return chat.links.groups->forward(chat::node_of(chat), chat_id, std::move(payload));
}

Status chat_edit(ChatState& chat, std::string_view chat_id, std::string_view msg_id, const nlohmann::json& command) {
  const bool group = chat_is_group_id(chat_id);
  if (!group) TRY(chat::contact_writable(chat, chat_id));
  const uint64_t edited = chat::now_ms(chat);
  Json patch;
  TRY(chat_update(chat, chat_id, [&](Json& messages, uint64_t&, Json&) -> Status {
    if (!messages.is_array()) messages = Json::array();
    auto it = std::find_if(messages.begin(), messages.end(),
                           [&](const Json& m) { return chat::id_equals(m, msg_id) && chat::flag_true(m, "out"); });
    if (it == messages.end()) return fail(ErrorKind::kNotFound, "своего сообщения с этим id нет");
    patch = TRY(chat_check_edit(*it, command));
    for (auto& [k, v] : patch.items()) (*it)[k] = v;
    (*it)["edited"] = edited;
    return {};
  }));
  Json request = patch;
  request["t"] = "edit";
  request["id"] = std::string(msg_id);
  bool queued_copy = false;
  bool copy_may_be_old = false;
  bool request_replaced = false;
  if (!group) {
    TRY(chat_outbox_update(chat, [&](std::vector<Json>& items) {
      for (auto& item : items) {
        if (!queued_copy_of(item, chat_id, msg_id)) continue;
        for (auto& [k, v] : patch.items()) item["msg"][k] = v;
        queued_copy = true;
        copy_may_be_old = old_form_may_arrive(item);
        break;
      }
      if (queued_copy && !copy_may_be_old) return;
      for (auto& item : items) {
        if (!waiting_edit_of(item, chat_id, msg_id)) continue;
        item["req"] = request;
        request_replaced = true;
        break;
      }
    }));
  }
  chat_emit_update(chat, chat_id);
  // The new content travels with the message still waiting to go, when that is the only
  // form of it that can reach the contact, or with the edit still waiting to go.
  if (queued_copy && !copy_may_be_old) return {};
  if (request_replaced) return {};
  return tell_other_side(chat, chat_id, std::move(request));
}

Status chat_delete(ChatState& chat, std::string_view chat_id, std::string_view msg_id, bool all) {
  const bool group = chat_is_group_id(chat_id);
  const bool moderator = group && chat.links.groups && chat.links.groups->can_moderate(chat::node_of(chat), chat_id);
  bool own = false;
  TRY(chat_update(chat, chat_id, [&](Json& messages, uint64_t&, Json&) -> Status {
    if (!messages.is_array()) messages = Json::array();
    auto it = std::find_if(messages.begin(), messages.end(), [&](const Json& m) { return chat::id_equals(m, msg_id); });
    if (it == messages.end()) return not_there();
    own = chat::flag_true(*it, "out");
    if (all && !own && !group) return fail(ErrorKind::kDenied, "у собеседника удаляются только свои сообщения");
    if (all && !own && !moderator) return fail(ErrorKind::kDenied, "у всех удаляются только свои сообщения");
    messages.erase(it);
    return {};
  }));
  bool dropped = false;
  bool may_have_left = false;
  if (!group && own) {
    chat::remove_out_file(chat, msg_id);
    TRY(chat_outbox_update(chat, [&](std::vector<Json>& items) {
      dropped = std::erase_if(items, [&](const Json& item) {
                  if (!queued_copy_of(item, chat_id, msg_id)) return false;
                  may_have_left = may_have_left || old_form_may_arrive(item);
                  return true;
                }) > 0;
    }));
  }
  chat_emit_update(chat, chat_id);
  if (!all) return {};
  // A message that never left this device needs no removal on the other side.
  if (dropped && !may_have_left) return {};
  return tell_other_side(chat, chat_id, Json{{"t", "del"}, {"id", msg_id}});
}

Status chat_react(ChatState& chat, std::string_view chat_id, std::string_view msg_id, std::string_view emoji) {
  TRY(chat_check_reaction(emoji));
  if (!chat_is_group_id(chat_id)) TRY(chat::contact_writable(chat, chat_id));
  TRY(chat_update(chat, chat_id, [&](Json& messages, uint64_t&, Json&) -> Status {
    if (!chat::with_message(messages, msg_id, [&](Json& m) { chat_reactions_update(m, "me", emoji); })) return not_there();
    return {};
  }));
  chat_emit_update(chat, chat_id);
  return tell_other_side(chat, chat_id, Json{{"t", "react"}, {"id", msg_id}, {"emoji", emoji}});
}

Result<nlohmann::json> chat_show(ChatState& chat, std::string_view chat_id, bool read) {
  if (!read) return chat_view_event(chat, chat_id);
  uint64_t before = 0;
  Json messages = Json::array();
  TRY(read_mark(chat, chat_id, before, &messages));
  if (before > 0) chat_emit_contact_update(chat, chat_id);
  {
    // The whole list about to go out supersedes the changes recorded so far.
    std::lock_guard lock(chat.pending_mu);
    if (auto it = chat.pending.find(chat_id); it != chat.pending.end()) chat.pending.erase(it);
  }
  return Json{{"type", "comm_chat"}, {"id", chat_id}, {"messages", std::move(messages)}};
}

Status chat_mark_read(ChatState& chat, std::string_view chat_id) {
  uint64_t before = 0;
  TRY(read_mark(chat, chat_id, before, nullptr));
  if (before > 0) chat_emit_contact_update(chat, chat_id);
  auto contact = chat::contact_writable(chat, chat_id);
  if (!contact) return {};
  // The title its notifications were given, not the nick as stored.
  const std::string nick = contact_shown_nick(chat::text_or_empty(*contact, "nick"));
  if (!nick.empty() && chat.links.notify) chat.links.notify->drop_chat(chat::node_of(chat), nick);
  return {};
}

Status chat_send_receipts(ChatState& chat, std::string_view chat_id, const std::vector<std::string>& ids,
                          std::string_view what) {
  if (what != "shown" && what != "seen" && what != "played") {
    return fail(ErrorKind::kInvalid, "неизвестная отметка «{}»", echo_cut(what));
  }
  if (chat_is_group_id(chat_id)) return {};
  const std::vector<std::string> asked(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), kReceiptIdsMax)));
  std::vector<std::string> marked;
  TRY(chat_update(chat, chat_id, [&](Json& messages, uint64_t&, Json&) -> Status {
    if (!messages.is_array()) return {};
    for (auto& m : messages) {
      if (!m.is_object() || chat::flag_true(m, "out")) continue;
      const auto id = chat::text_of(m, "id");
      if (!id || std::find(asked.begin(), asked.end(), *id) == asked.end()) continue;
      Json& sent = m["rcpt_sent"];
      if (sent.is_object() && chat::flag_true(sent, what)) continue;
      if (!sent.is_object()) sent = Json::object();
      sent[std::string(what)] = true;
      if (what != "shown") sent["shown"] = true;
      marked.push_back(*id);
    }
    return {};
  }));
  if (marked.empty()) return {};
  return queue_request(chat, chat_id, Json{{"t", "rcpt"}, {"ids", marked}, {"what", what}});
}

}  // namespace korvel
