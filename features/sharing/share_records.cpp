// The share id, the three message kinds and their accepted forms, the card and device list
// an ask carries, the shares document under its lock, and the small lookups every step of
// a share uses.
#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/sharing/sharing_internal.h"

namespace korvel {

namespace sharing {

// Incoming share messages are rebuilt here field by field into new objects, so a field the parser
// does not name is dropped, and a bad sid rejects the whole message. Shares in progress sit in one
// key-value document, changed through a read, change and write under one lock. Later steps find a
// share by its sid, first in that document and then in the chats of active contacts. The small
// readers turn missing fields into null, empty or fallback values, so the parsers need no separate
// presence checks.
const Json* field(const Json& v, std::string_view key) { return json::member_ptr(v, key); }
std::optional<std::string> text_of(const Json& v, std::string_view key) { return json::member_as<std::string>(v, key); }
Json value_or_null(const Json& v, std::string_view key) {
  const Json* f = field(v, key);
  return f ? *f : Json();
}
bool flag_true(const Json& v, std::string_view key) { return json::member_as<bool>(v, key).value_or(false); }
std::optional<uint64_t> unsigned_of(const Json& v, std::string_view key) { return json::member_as<uint64_t>(v, key); }
uint64_t unsigned_or(const Json& v, std::string_view key, uint64_t fallback) {
  return unsigned_of(v, key).value_or(fallback);
}
// An empty optional never equals a value, so a message without an id does not match, even when the
// id sought is empty.
bool id_equals(const Json& message, std::string_view id) { return text_of(message, "id") == id; }
bool is_hex(std::string_view s, size_t digits) {
  return s.size() == digits && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Turns a missing chat into an error that TRY can pass up. Code for which no chat means nothing to
// do calls chat_of directly.
Result<ChatState*> chat_on(LinkNode& node) {
  if (ChatState* chat = chat_of(node)) return chat;
  return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
}

uint64_t now_ms(LinkNode& node) { return link_now_ms(node); }

// The length is in bytes and the text is twice as long: 16 bytes give the 32 digits that
// share_hex32 accepts.
std::string random_hex(LinkNode& node, size_t bytes) {
  std::vector<uint8_t> raw = node.env->random()->bytes(bytes);
  return hex_encode(std::span<const uint8_t>(raw));
}

std::string peer_nick(const Json& record) { return contact_shown_nick(text_or_empty(record, "nick")); }

Json without_own_devices(LinkNode& node, const Json& devices) {
  std::vector<std::string> own = own_device_ids(node);
  // This device is added explicitly, so it is filtered out whether or not own_device_ids lists it.
  own.push_back(own_id(node));
  Json out = Json::array();
  if (!devices.is_array()) return out;
  for (const auto& d : devices) {
    if (std::find(own.begin(), own.end(), text_or_empty(d, "id")) == own.end()) out.push_back(d);
  }
  return out;
}

Status chat_change(LinkNode& node, std::string_view chat_id, const ChatChange& change) {
  ChatState* chat = TRY(chat_on(node));
  // A failed update returns here, so the interface is not told of a change that was not stored.
  TRY(chat_update(*chat, chat_id, change));
  chat_emit_update(*chat, chat_id);
  return {};
}

}  // namespace sharing

using namespace sharing;

namespace {

// The accepted card: cleaned, without its devices.
Result<Json> clean_card(const Json& msg) {
  Json card = TRY(contact_card_clean(value_or_null(msg, "card")));
  // The parsers take devices from the message's own top-level field. A second list inside the card
  // would bypass that path.
  if (card.is_object()) card.erase("devices");
  return card;
}

}  // namespace

// The type test comes first so that get_ref is reached for strings alone. Null, as given for a
// missing field, is refused too.
bool share_hex32(const Json& value) { return value.is_string() && is_hex(value.get_ref<const std::string&>(), 32); }

// A card that fails cleaning rejects the ask, but an empty device list does not. The sid check
// also guarantees that the key exists for the later msg["sid"] lookup.
Result<Json> share_ask_parse(std::string_view id, uint64_t ts, const Json& msg) {
  if (!share_hex32(value_or_null(msg, "sid"))) return fail(ErrorKind::kInvalid, "просьба повреждена");
  Json card = TRY(clean_card(msg));
  return Json{{"id", id},
              {"ts", ts},
              {"kind", "share_ask"},
              {"sid", msg["sid"]},
              {"card", std::move(card)},
              {"devices", contact_card_devices(value_or_null(msg, "devices"))}};
}

// Only a bad sid makes this fail. Allow must be a real boolean true, so 1 or "true" reads as a
// refusal, and a rule other than "always" or "never" becomes empty.
Result<Json> share_answer_parse(std::string_view id, uint64_t ts, const Json& msg) {
  if (!share_hex32(value_or_null(msg, "sid"))) return fail(ErrorKind::kInvalid, "ответ на просьбу повреждён");
  const std::string rule = text_or_empty(msg, "rule");
  const Json allow = value_or_null(msg, "allow");
  Json out{{"id", id},
           {"ts", ts},
           {"kind", "share_answer"},
           {"sid", msg["sid"]},
           {"allow", allow.is_boolean() && allow.get<bool>()},
           {"rule", rule == "always" || rule == "never" ? rule : ""}};
  // A refusal ends here: it keeps its rule but carries no key, devices or card, even if the sender
  // put them in.
  if (!out["allow"].get<bool>()) return out;
  // A malformed key is left out without an error, so users of an allowed answer must check that it
  // is there. The same goes for the card below.
  if (share_hex32(value_or_null(msg, "key"))) out["key"] = msg["key"];
  out["devices"] = contact_card_devices(value_or_null(msg, "devices"));
  if (auto card = clean_card(msg)) out["card"] = std::move(*card);
  return out;
}

// The strictest of the three parsers: sid, key, a clean card and at least one device are all
// required. The result's kind is "contact".
Result<Json> share_card_parse(std::string_view id, uint64_t ts, const Json& msg) {
  if (!share_hex32(value_or_null(msg, "sid")) || !share_hex32(value_or_null(msg, "key"))) {
    return fail(ErrorKind::kInvalid, "карточка контакта повреждена");
  }
  Json card = TRY(clean_card(msg));
  Json devices = contact_card_devices(value_or_null(msg, "devices"));
  if (devices.empty()) return fail(ErrorKind::kInvalid, "карточка контакта без устройств");
  return Json{{"id", id},       {"ts", ts},         {"kind", "contact"},           {"sid", msg["sid"]},
              {"key", msg["key"]}, {"card", std::move(card)}, {"devices", std::move(devices)}};
}

void share_strip_card_fields(Json& message) {
  if (!message.is_object()) return;
  for (const char* k : {"card", "devices", "key"}) message.erase(k);
}

// Absent fields are written as null, so the card has the same keys for every record. Age is worked
// out for the given time, and age_at itself is not copied.
Json contact_card_to_json(const Json& record, uint64_t now) {
  Json card = Json::object();
  for (const char* k : {"id", "nick", "gender", "status", "photo"}) card[k] = value_or_null(record, k);
  card["age"] = age_now(Json(unsigned_or(record, "age", 0)), value_or_null(record, "age_at"), now);
  return card;
}

// Keeps the record's order, and the first entry wins for a repeated id. Devices A, B, A with
// endpoint C give A, B, C; with endpoint B they give A, B. Entries without an id are skipped.
Json share_devices_of(const Json& record) {
  Json out = Json::array();
  auto listed = [&out](const std::string& id) {
    return std::any_of(out.begin(), out.end(), [&](const Json& e) { return e["id"] == id; });
  };
  const Json* devices = field(record, "devices");
  if (devices && devices->is_array()) {
    for (const auto& d : *devices) {
      const std::string id = text_or_empty(d, "id");
      if (id.empty() || listed(id)) continue;
      out.push_back(Json{{"id", id}, {"app", value_or_null(d, "app")}, {"kind", value_or_null(d, "kind")},
                         {"ticket", value_or_null(d, "ticket")}});
    }
  }
  const std::string endpoint = text_or_empty(record, "endpoint");
  if (!endpoint.empty() && !listed(endpoint)) {
    // An endpoint that no device entry describes goes as the phone app's: the delivery
    // pass still tries it, after the computers.
    out.push_back(
        Json{{"id", endpoint}, {"app", "mirel"}, {"kind", nullptr}, {"ticket", value_or_null(record, "ticket")}});
  }
  return out;
}

// Takes the contact out of the list and hands it to the caller, who must put it back before saving
// the list or the contact is lost. An entry with this id in another state stays.
std::optional<Json> contact_find_active_by_id(std::vector<Json>& list, std::string_view id) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (text_or_empty(*it, "id") == id && text_or_empty(*it, "state") == "active") {
      Json out = std::move(*it);
      list.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

// An equal id is not enough: the contact must also own one of the given devices, so an empty
// device list finds nothing. The pointer leads into the list and dies when the list is changed.
const Json* contacts_have_active(const std::vector<Json>& list, const Json& card, const Json& devices) {
  const Json id = value_or_null(card, "id");
  for (const auto& c : list) {
    if (!json_same(value_or_null(c, "id"), id) || text_or_empty(c, "state") != "active") continue;
    if (!devices.is_array()) continue;
    for (const auto& d : devices) {
      if (contact_owns_device(c, text_or_empty(d, "id"))) return &c;
    }
  }
  return nullptr;
}

// ---- the shares document ------------------------------------------------------------------------

namespace {

SharingState& shares_state(LinkNode& node) { return node.feature<SharingState>(); }

// Guarantees that out, in and late are objects, so callers can index them directly. A document
// {"out": 5} comes back with three empty objects; other top-level keys are kept.
Json shares_shape(Json doc) {
  if (!doc.is_object()) doc = Json::object();
  for (const char* k : {"out", "in", "late"}) {
    if (!doc.contains(k) || !doc[k].is_object()) doc[k] = Json::object();
  }
  return doc;
}

}  // namespace

// Reads without the lock, so the result is a snapshot. Writing it back could undo a change made
// meanwhile; use shares_update for changes.
Result<Json> shares_read(LinkNode& node) { return shares_shape(TRY(kv_get(node, kSharesDoc))); }

// The change runs with the lock held and must not call shares_update or share_in_put itself: even
// if the lock allowed it, the outer write would overwrite the inner one.
Status shares_update(LinkNode& node, const std::function<void(Json& doc)>& change) {
  std::lock_guard lock(shares_state(node).shares_mu);
  const Json read = TRY(kv_get(node, kSharesDoc));
  Json doc = shares_shape(read);
  change(doc);
  // Compared with the document as read, before shaping, so adding a missing section also causes a
  // write.
  if (doc != read) TRY(kv_put(node, kSharesDoc, doc));
  return {};
}

Status share_in_put(LinkNode& node, std::string_view sid, std::string_view from, std::string_view nick,
                    std::string_view who, uint64_t now) {
  return shares_update(node, [&](Json& doc) {
    // A repeated sid replaces the whole entry, which resets both times to now.
    doc["in"][std::string(sid)] = Json{{"from", from}, {"nick", nick}, {"who", who}, {"ts", now}, {"told", now}};
  });
}

// ---- lookups --------------------------------------------------------------------------------------

std::optional<std::string> share_find_recipient(LinkNode& node, std::string_view sid,
                                                std::optional<std::string_view> whom) {
  if (auto doc = shares_read(node)) {
    const Json& out = (*doc)["out"];
    auto it = out.find(std::string(sid));
    // A stored entry settles the matter: if whom differs or there is no recipient, the chats are
    // not searched.
    if (it != out.end() && it->is_object()) {
      if (whom && text_or_empty(*it, "whom") != *whom) return std::nullopt;
      if (auto to = text_of(*it, "to")) return to;
      return std::nullopt;
    }
  }
  ChatState* chat = chat_of(node);
  auto list = contacts_load(node);
  if (!chat || !list) return std::nullopt;
  for (const auto& c : *list) {
    const std::string id = text_or_empty(c, "id");
    // The fallback returns a contact's id as the recipient, so group chats and entries with a
    // family text are passed over.
    if (text_or_empty(c, "state") != "active" || text_of(c, "family") || chat_is_group_id(id)) continue;
    auto doc = chat_load(*chat, id);
    // One chat that cannot be loaded does not end the search through the others.
    if (!doc) continue;
    const Json* messages = field(*doc, "messages");
    if (!messages || !messages->is_array()) continue;
    for (const auto& m : *messages) {
      // The share's line in the chat has the sid as its message id. The out flag keeps a received
      // message with the same id from matching.
      if (!id_equals(m, sid) || text_or_empty(m, "kind") != "share" || !flag_true(m, "out")) continue;
      if (whom && text_or_empty(value_or_null(m, "card"), "id") != *whom) continue;
      return id;
    }
  }
  return std::nullopt;
}

void share_set_chat_state(LinkNode& node, std::string_view sid) {
  auto to = share_find_recipient(node, sid, std::nullopt);
  ChatState* chat = chat_of(node);
  // With no recipient or no chat there is no line to mark, and this is not an error.
  if (!to || !chat) return;
  Status marked = chat_update(*chat, *to, [sid = std::string(sid)](Json& messages, uint64_t&, Json&) -> Status {
    for (auto& m : messages) {
      // Marks the first matching line. If none matches, the update still succeeds with nothing
      // changed.
      if (id_equals(m, sid) && text_or_empty(m, "kind") == "share") {
        m["state"] = "sent";
        break;
      }
    }
    return {};
  });
  // The card went; only its line keeps showing the earlier state.
  if (!marked) comm_log(node, fmt::format("поделиться контактом: отметка «отправлено» не сохранена: {:#}", marked.error()));
  chat_emit_update(*chat, *to);
}

}  // namespace korvel
