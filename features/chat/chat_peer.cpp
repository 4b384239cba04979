// The edit and reaction checks shared by the user's commands, a contact's requests and
// group content, and the application of a contact's "del", "edit", "rcpt" and "react".
#include <algorithm>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/utf8.h"
#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;

// Counted in UTF-8 bytes, not characters: a thumbs-up with a skin tone takes 4 + 4 = 8 and fits.
constexpr size_t kEmojiMaxBytes = 16;
constexpr size_t kReceiptIdsMax = 500;

// Letters and digits are refused so that a reaction cannot carry words. Spaces and both control
// ranges (up to 0x1F, and 0x7F to 0x9F) are refused as well.
bool emoji_char_refused(char32_t c) {
  const bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  return ascii_alnum || control || is_unicode_space(c);
}

// The accepted name becomes a key under the message's "rcpt", so this fixed list keeps a contact
// from writing keys of its own choice.
bool is_receipt_kind(std::string_view what) { return what == "shown" || what == "seen" || what == "played"; }

// The message of `id` that a "del" or "edit" may touch: the contact's own.
Json* incoming_of(Json& messages, std::string_view id) {
  for (auto& m : messages) {
    if (chat::text_or_empty(m, "id") == id && !chat::flag_true(m, "out")) return &m;
  }
  return nullptr;
}

// Receipt time of one kind: kept once set; "state" turns "sent" on every receipt.
bool mark_receipt(Json& m, std::string_view what, uint64_t now) {
  bool changed = false;
  if (!m["rcpt"].is_object()) m["rcpt"] = Json::object();
  // Indexing creates a null entry for a kind not seen yet, so null here means that no time was
  // recorded. A repeated receipt keeps the first time and returns false.
  Json& at = m["rcpt"][std::string(what)];
  if (at.is_null()) {
    at = now;
    changed = true;
  }
  m["state"] = "sent";
  return changed;
}

// Builds the change that chat_update runs on the stored conversation. The returned function holds
// references to `request`, `id` and `changed`, so it must run while the caller's variables are
// alive; only `t` is copied. `changed` tells the caller whether to emit an update. An edit or
// receipt that matches no message succeeds and leaves it false.
ChatChange peer_change(std::string_view t, const Json& request, const std::string& id, uint64_t now, bool& changed) {
  return [&request, &id, &changed, now, t = std::string(t)](Json& messages, uint64_t& unread, Json& doc) -> Status {
    if (!messages.is_array()) messages = Json::array();
    if (t == "del") {
      bool named = false;
      for (size_t i = 0; i < messages.size(); ++i) {
        Json& m = messages[i];
        if (chat::text_or_empty(m, "id") != id) continue;
        // Set before the direction is checked: an id that belongs to the user's own message is
        // neither removed nor recorded as gone.
        named = true;
        if (chat::flag_true(m, "out")) continue;
        // The unread messages are taken to be the last ones of the list. With 5 messages and
        // unread 2, removing index 3 gives from_end 2 and lowers unread to 1; removing index 2
        // gives 3 and leaves it alone.
        const size_t from_end = messages.size() - i;
        if (unread >= from_end && unread > 0) --unread;
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
        // The erase invalidated `m` and shifted the later indexes, so the loop must not go on.
        break;
      }
      // Removed before it came (its copy may still come from a box holder): the id is
      // recorded as removed, so that the copy is not stored; within the records' limits,
      // as the contact can name any number of ids.
      if (!named && chat_valid_id(id)) {
        if (!doc["gone"].is_object()) doc["gone"] = Json::object();
        // A repeated "del" keeps the times of the first one.
        if (!doc["gone"].contains(id)) doc["gone"][id] = Json{{"mts", now}, {"lts", now}};
        chat_gone_bound(doc["gone"], now);
      }
    } else if (t == "edit") {
      Json* m = incoming_of(messages, id);
      if (!m) return {};
      // The check runs before anything is written, so a refused edit leaves the message as it was.
      // Only the fields of the returned patch are copied, never other fields of the request.
      Json patch = TRY(chat_check_edit(*m, request));
      for (auto& [k, v] : patch.items()) (*m)[k] = v;
      (*m)["edited"] = now;
      changed = true;
    } else if (t == "rcpt") {
      const std::string what = chat::text_or_empty(request, "what");
      if (!is_receipt_kind(what)) return fail(ErrorKind::kInvalid, "неизвестная отметка «{}»", echo_cut(what));
      const std::vector<std::string> ids = chat::strings_of(chat::value_or_null(request, "ids"), kReceiptIdsMax);
      for (auto& m : messages) {
        // A receipt speaks of what this user sent, so incoming messages are passed over even when
        // their id is listed.
        if (!chat::flag_true(m, "out")) continue;
        const std::string mid = chat::text_or_empty(m, "id");
        if (std::find(ids.begin(), ids.end(), mid) == ids.end()) continue;
        changed |= mark_receipt(m, what, now);
      }
    } else if (t == "react") {
      const std::string emoji = chat::text_or_empty(request, "emoji");
      // An empty emoji passes the check and takes the contact's reaction away.
      TRY(chat_check_reaction(emoji));
      for (auto& m : messages) {
        // Unlike "del" and "edit", a reaction may land on a message of either side.
        if (chat::text_or_empty(m, "id") != id) continue;
        chat_reactions_update(m, "them", emoji);
        changed = true;
        break;
      }
    }
    return {};
  };
}

// A "shown" or "seen" receipt of a share request line reaches the sharing line in the
// chat of the person who is to receive the card.
void receipt_to_sharing_lines(ChatState& chat, std::string_view cid, std::string_view what,
                              const std::vector<std::string>& ids) {
  if (what != "seen" && what != "shown") return;
  for (const auto& sid : ids) {
    if (!chat::is_hex(sid, 32)) continue;
    std::optional<std::string> to;
    if (chat.links.sharing) to = chat.links.sharing->out_messages(chat::node_of(chat), sid, cid);
    if (!to) continue;
    // A second write, to another conversation than the one the receipt came in. It starts after
    // the caller's own chat_update has returned, so the two are not nested.
    Status marked = chat_update(chat, *to, [&](Json& messages, uint64_t&, Json&) -> Status {
      for (auto& m : messages) {
        if (chat::text_or_empty(m, "id") == sid && chat::text_or_empty(m, "kind") == "share") {
          mark_receipt(m, what, chat::now_ms(chat));
          break;
        }
      }
      return {};
    });
    // A failure here is only logged: the receipt itself is already stored, and the contact still
    // gets its "ok".
    drop_failure([&chat](std::string_view line) { chat::comm_log(chat, line); }, marked,
                 "строка о передаче контакта сохраняет прежнюю отметку до следующей");
    chat_emit_update(chat, *to);
  }
}

}  // namespace

// Returns only the fields to overwrite and leaves `stored` untouched; the caller merges them and
// sets "edited". The stored kind decides what may change, whatever kind the request claims.
Result<nlohmann::json> chat_check_edit(const nlohmann::json& stored, const nlohmann::json& content) {
  const std::string kind = chat::text_or_empty(stored, "kind");
  if (kind == "text") {
    const std::string text = chat::trim(chat::text_or_empty(content, "text"));
    if (text.empty()) return fail(ErrorKind::kInvalid, "пустое сообщение — удалите его");
    if (chat::chars(text) > kChatTextMax) return fail(ErrorKind::kInvalid, "сообщение длиннее {} символов", kChatTextMax);
    return Json{{"text", text}};
  }
  if (kind == "file") {
    // The text beside a file may be emptied, and one that is too long is cut rather than refused,
    // unlike a text message.
    return Json{{"text", chat::first_chars(chat::trim(chat::text_or_empty(content, "text")), kChatTextMax)}};
  }
  if (kind == "note") {
    ChatNote note = TRY(chat_check_note(content));
    return Json{{"title", note.title}, {"body", note.body}};
  }
  return fail(ErrorKind::kInvalid, "это сообщение не изменить");
}

Status chat_check_reaction(std::string_view emoji) {
  const auto refused = [] { return fail(ErrorKind::kInvalid, "реакция — одно эмодзи"); };
  if (emoji.size() > kEmojiMaxBytes) return refused();
  for (size_t i = 0; i < emoji.size();) {
    size_t len = 0;
    // Each step advances by the decoded length: two 4-byte characters are read at 0 and 4, and the
    // loop ends at 8. Malformed UTF-8 refuses the whole reaction.
    auto c = utf8_decode(emoji, i, len);
    if (!c || emoji_char_refused(*c)) return refused();
    i += len;
  }
  return {};
}

// Keeps at most one reaction per reactor: a new emoji replaces the old one, and an empty one
// erases the entry. The emoji is not checked here, so callers run chat_check_reaction first.
void chat_reactions_update(nlohmann::json& message, std::string_view reactor, std::string_view emoji) {
  if (!message.is_object()) return;
  Json& r = message["reactions"];
  if (!r.is_object()) r = Json::object();
  if (emoji.empty()) {
    r.erase(std::string(reactor));
  } else {
    r[std::string(reactor)] = std::string(emoji);
  }
}

Result<nlohmann::json> chat_apply_peer_request(ChatState& chat, std::string_view peer, const nlohmann::json& request) {
  if (!chat.links.contacts) return fail(ErrorKind::kUnsupported, "контакты ещё не поддерживаются в этой сборке");
  // The conversation is chosen by the connected device's owner, so a request cannot reach another
  // contact's chat by naming it.
  std::optional<Json> contact = TRY(chat.links.contacts->owner_of_device(chat::node_of(chat), peer));
  if (!contact) return fail(ErrorKind::kDenied, "вы не в контактах");
  const std::string cid = chat::text_or_empty(*contact, "id");
  const std::string id = chat::text_or_empty(request, "id");
  const std::string t = chat::text_or_empty(request, "t");
  // Chat sync's clock: a removal recorded here is stamped as its own removals are.
  const uint64_t now = t == "del" ? chat::stamp_now(chat) : chat::now_ms(chat);
  bool changed = false;
  TRY(chat_update(chat, cid, peer_change(t, request, id, now, changed)));
  // Emitted after the write has succeeded; a failed one has already returned above.
  if (changed) chat_emit_update(chat, cid);
  if (t == "rcpt") {
    // Does not depend on `changed`: the ids may name share lines kept in another chat, with
    // nothing to mark in this one.
    receipt_to_sharing_lines(chat, cid, chat::text_or_empty(request, "what"),
                             chat::strings_of(chat::value_or_null(request, "ids"), kReceiptIdsMax));
  }
  return Json{{"ok", true}};
}

}  // namespace korvel
