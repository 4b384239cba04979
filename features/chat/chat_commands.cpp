// The user's changes of stored messages (edit, delete, react) and the reading of a chat
// (show, read mark, receipts). Each changes the conversation under the chat lock first (an
// edit or removal of a one-to-one text with its queued copies and its request, in one
// write), emits after it, and only then tells the other side.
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
// keep a sealed copy of it, or a pass marked it as taken to send or to deposit (it may be
// on its way, or have arrived without an answer, also before a restart). The change then
// follows as a request of its own, queued behind the copy and before anything queued later.
bool old_form_may_arrive(const Json& item) { return is_boxed(item) || outbox_item_leaving(item); }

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

chat::QueuedEdit chat::outbox_apply_edit(std::vector<Json>& items, std::string_view chat_id, std::string_view msg_id,
                                         const Json& patch) {
  QueuedEdit q;
  for (auto& item : items) {
    if (!queued_copy_of(item, chat_id, msg_id)) continue;
    q.copy = true;
    q.may_be_old = old_form_may_arrive(item);
    for (auto& [k, v] : patch.items()) {
      Json& at = item["msg"][k];
      if (at == v) continue;
      at = v;
      q.changed = true;
    }
    break;
  }
  return q;
}

chat::QueuedRemoval chat::outbox_drop_copies(std::vector<Json>& items, std::string_view chat_id,
                                             std::string_view msg_id) {
  QueuedRemoval r;
  std::erase_if(items, [&](const Json& item) {
    if (!queued_copy_of(item, chat_id, msg_id)) return false;
    r.dropped = true;
    r.may_have_left = r.may_have_left || old_form_may_arrive(item);
    if (is_boxed(item)) r.boxed.push_back(item);
    return true;
  });
  return r;
}

void chat::holders_drop(ChatState& chat, const std::vector<Json>& boxed) {
  for (const Json& item : boxed) {
    if (chat.links.boxes) {
      chat.links.boxes->drop_held(chat::node_of(chat), item);
    } else {
      chat.feature_missing("копии у держателей");
    }
  }
}

Json chat::request_item(ChatState& chat, std::string_view contact, Json request) {
  return Json{{"contact", contact}, {"qid", chat::random_hex(chat, 12)}, {"req", std::move(request)}};
}

void chat::requests_queued(ChatState& chat, std::string_view contact, const std::vector<Json>& items) {
  if (!chat.links.postman) return;
  for (const Json& item : items) chat.links.postman->request_queued(chat::node_of(chat), contact, item);
}

Json chat::edit_request(const Json& patch, std::string_view msg_id) {
  Json request = patch.is_object() ? patch : Json::object();
  request["t"] = "edit";
  request["id"] = std::string(msg_id);
  return request;
}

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
  const ChatChange change = [&](Json& messages, uint64_t&, Json&) -> Status {
    if (!messages.is_array()) messages = Json::array();
    auto it = std::find_if(messages.begin(), messages.end(),
                           [&](const Json& m) { return chat::id_equals(m, msg_id) && chat::flag_true(m, "out"); });
    if (it == messages.end()) return fail(ErrorKind::kNotFound, "своего сообщения с этим id нет");
    patch = TRY(chat_check_edit(*it, command));
    for (auto& [k, v] : patch.items()) (*it)[k] = v;
    (*it)["edited"] = edited;
    return {};
  };
  if (group) {
    TRY(chat_update(chat, chat_id, change));
    chat_emit_update(chat, chat_id);
    return chat_group_forward(chat, chat_id, chat::edit_request(patch, msg_id));
  }
  // The copy's change and its request in one write: the new words travel with the copy
  // when that is the only form of it that can reach the contact, else also as an "edit"
  // behind it (each edit its own: delivered in order, the newest words win).
  bool needs_request = false;
  std::optional<Json> item;
  bool entry_moved = false;
  TRY(chat::update_with_outbox(
      chat, chat_id, change,
      [&](std::vector<Json>& items) {
        const chat::QueuedEdit q = chat::outbox_apply_edit(items, chat_id, msg_id, patch);
        needs_request = !q.copy || q.may_be_old;
        if (!needs_request || !chat.links.postman) return q.changed;
        item = chat::request_item(chat, chat_id, chat::edit_request(patch, msg_id));
        items.push_back(*item);
        return true;
      },
      entry_moved));
  chat_emit_update(chat, chat_id);
  if (item) {
    chat::requests_queued(chat, chat_id, {*item});
    return {};
  }
  if (!needs_request) return {};
  return queue_request(chat, chat_id, chat::edit_request(patch, msg_id));
}

Status chat_delete(ChatState& chat, std::string_view chat_id, std::string_view msg_id, bool all) {
  const bool group = chat_is_group_id(chat_id);
  const bool moderator = group && chat.links.groups && chat.links.groups->can_moderate(chat::node_of(chat), chat_id);
  bool own = false;
  const ChatChange change = [&](Json& messages, uint64_t&, Json&) -> Status {
    if (!messages.is_array()) messages = Json::array();
    auto it = std::find_if(messages.begin(), messages.end(), [&](const Json& m) { return chat::id_equals(m, msg_id); });
    if (it == messages.end()) return not_there();
    own = chat::flag_true(*it, "out");
    if (all && !own && !group) return fail(ErrorKind::kDenied, "у собеседника удаляются только свои сообщения");
    if (all && !own && !moderator) return fail(ErrorKind::kDenied, "у всех удаляются только свои сообщения");
    messages.erase(it);
    return {};
  };
  const Json del{{"t", "del"}, {"id", msg_id}};
  if (group) {
    TRY(chat_update(chat, chat_id, change));
    chat_emit_update(chat, chat_id);
    if (!all) return {};
    return chat_group_forward(chat, chat_id, del);
  }
  // The removal, its queued copies' and its "del" in one write. A message that never left
  // this device needs no removal on the other side.
  chat::QueuedRemoval removed;
  bool needs_del = false;
  std::optional<Json> item;
  bool entry_moved = false;
  TRY(chat::update_with_outbox(
      chat, chat_id, change,
      [&](std::vector<Json>& items) {
        if (!own) return false;
        removed = chat::outbox_drop_copies(items, chat_id, msg_id);
        needs_del = all && (!removed.dropped || removed.may_have_left);
        if (!needs_del || !chat.links.postman) return removed.dropped;
        item = chat::request_item(chat, chat_id, del);
        items.push_back(*item);
        return true;
      },
      entry_moved));
  if (own) chat::remove_out_file(chat, msg_id);
  chat_emit_update(chat, chat_id);
  // Holders would otherwise hand the text to the contact, also one removed only here
  // while it waited; the "del" covers one that is on its way already.
  chat::holders_drop(chat, removed.boxed);
  if (item) {
    chat::requests_queued(chat, chat_id, {*item});
    return {};
  }
  if (!needs_del) return {};
  return queue_request(chat, chat_id, del);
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
