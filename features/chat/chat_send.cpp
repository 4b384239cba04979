// The user's ordinary text message ("comm_send").
#include <fmt/format.h>

#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;

constexpr uint64_t kShareAskBlocksMs = 2'592'000'000;  // 30 days
constexpr size_t kQuoteTextMax = 200;
constexpr std::string_view kShareAskFirst = "сначала ответьте на просьбу поделиться вашим контактом — она выше в переписке";

bool share_ask_waits(const Json& messages, uint64_t now) {
  if (!messages.is_array()) return false;
  for (const auto& m : messages) {
    const Json* kind = chat::field(m, "kind");
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "share_ask") continue;
    if (chat::flag_true(m, "out")) continue;
    const Json* answer = chat::field(m, "answer");
    if (answer && !answer->is_null()) continue;
    auto at = chat::unsigned_of(m, "at");
    const uint64_t age = at ? (*at > now ? 0 : now - *at) : now;
    if (age < kShareAskBlocksMs) return true;
  }
  return false;
}

Json quote_of(const Json& m, std::string_view reply_id, bool group) {
  std::string kind;
  const std::string stored_kind = chat::text_or_empty(m, "kind");
  if (stored_kind == "file" && chat::text_of(m, "media")) {
    kind = *chat::text_of(m, "media");
  } else if (auto k = chat::text_of(m, "kind")) {
    kind = *k;
  } else {
    kind = "text";
  }
  std::string text;
  if (kind == "text") text = chat::text_or_empty(m, "text");
  if (kind == "file") text = chat::text_or_empty(m, "name");
  if (kind == "note") text = chat::text_or_empty(m, "title");
  const Json* out = chat::field(m, "out");
  Json quote{{"id", reply_id},
             {"out", out && out->is_boolean() ? out->get<bool>() : false},
             {"kind", kind},
             {"text", chat::first_chars(text, kQuoteTextMax)}};
  if (group) {
    quote["from"] = chat::value_or_null(m, "from");
    quote["nick"] = chat::value_or_null(m, "nick");
  }
  return quote;
}

// The share-request refusal and the quote of a reply, against the stored list; the list
// is searched for a request only when it may hold one.
Status look_over(const Json& messages, bool may_ask, Json& message, std::string_view reply_id, bool group,
                 uint64_t now) {
  if (may_ask && share_ask_waits(messages, now)) {
    return fail(ErrorKind::kDenied, "{}", kShareAskFirst);
  }
  if (reply_id.empty() || !messages.is_array()) return {};
  for (const auto& m : messages) {
    if (chat::id_equals(m, reply_id)) {
      message["reply"] = quote_of(m, reply_id, group);
      break;
    }
  }
  return {};
}

// The share-request refusal when the stored conversation holds a waiting request, else
// `other`. A conversation that cannot be read has no request to wait for.
Status share_ask_first(ChatState& chat, std::string_view chat_id, uint64_t now, Status other) {
  auto doc = chat::doc_get(chat, chat_store_key(chat_id));
  if (doc && *doc) {
    const Json* messages = chat::field(**doc, "messages");
    if (messages && share_ask_waits(*messages, now)) {
      return fail(ErrorKind::kDenied, "{}", kShareAskFirst);
    }
  }
  return other;
}

}  // namespace

Status chat_send_text(ChatState& chat, std::string_view chat_id, std::string_view text, std::string_view reply_id) {
  const std::string trimmed = chat::trim(text);
  if (trimmed.empty()) return fail(ErrorKind::kInvalid, "пустое сообщение");
  if (chat::chars(trimmed) > kChatTextMax) return fail(ErrorKind::kInvalid, "сообщение длиннее {} символов", kChatTextMax);
  const uint64_t now = chat::now_ms(chat);
  const bool group = chat_is_group_id(chat_id);
  Json message{{"kind", "text"}, {"text", trimmed}};
  if (!group) {
    // Looked over inside the post's own write: a read beside it would find the
    // conversation taken by a delivery mark and load it again.
    bool looked = false;
    Status posted = chat::post(chat, chat_id, std::move(message), [&](const ChatListEdit& stored, Json& m) {
      looked = true;
      return look_over(stored.list(), stored.may_hold_share_ask(), m, reply_id, false, now);
    });
    if (posted || looked) return posted;
    // The post stopped before its write (the contact cannot be written to): a share
    // request waiting in the conversation is still the first thing to answer.
    return share_ask_first(chat, chat_id, now, std::move(posted));
  }
  {
    // The stored copy itself, read only: the conversation is not copied for a look. Let go
    // before the group's post, whose write would otherwise copy the whole conversation
    // rather than change it in place.
    auto doc = chat::doc_get(chat, chat_store_key(chat_id));
    if (!doc && !reply_id.empty()) return fail(std::move(doc).error());
    if (doc) {
      static const Json kNoMessages = Json::array();
      const Json* messages = chat::field(**doc, "messages");
      TRY(look_over(messages ? *messages : kNoMessages, true, message, reply_id, true, now));
    }
  }
  if (!chat.links.groups) {
    chat.feature_missing("группы");
    return fail(ErrorKind::kUnsupported, "группы ещё не поддерживаются в этой сборке");
  }
  return chat.links.groups->send_message(chat::node_of(chat), chat_id, std::move(message));
}

}  // namespace korvel
