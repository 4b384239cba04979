// The protocol "korvel/chat/1": what a contact's device sends about one-to-one chats.
//
// Wire format: one bi-directional stream per request; the client writes one framed JSON
// request {"t": kind, …}, the server one framed answer ({"ok":true,…} or {"error":text})
// and finishes its side. Kinds: "msg", "del", "edit", "rcpt", "react", "act", "here",
// "devices", "share_ask", "share_answer". The sender is the device that opened the
// connection; no field of a request names it.
//
// Bounds (the request edge, core/link/peer_edge.h): a request must arrive within
// kEdgeReadLimit; at most kEdgeStreams requests of one connection are served
// at once; a device that belongs to no contact may send frames of at most
// kEdgeSmallFrameMax bytes. The router's stealth gate closes every connection while
// stealth mode is on. A failure is answered with its top line.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "features/chat/chat_internal.h"
#include "features/contacts/contacts.h"

namespace korvel {
namespace {

using chat::Json;


constexpr std::string_view kKinds[] = {"msg",  "del",  "edit",    "rcpt",      "react",
                                       "act",  "here", "devices", "share_ask", "share_answer"};
constexpr std::string_view kNotContact = kChatNotContact;

// A short form of a text a peer may have chosen, safe for a log line.
std::string short_peer(std::string_view id) { return utf8_cut(clean_peer_text(id, 64), 10) + "…"; }

auto not_contact() { return fail(Error(ErrorKind::kDenied, std::string(kNotContact)).with_code(std::string(kChatCodeNotContact))); }

void log_line(LinkNode& node, std::string_view line) {
  if (ChatState* chat = chat_of(node)) chat::comm_log(*chat, line);
}

// The active contact that owns the device, after bringing in the family members once.
Result<std::optional<Json>> sender_of(LinkNode& node, std::string_view peer) {
  ContactList list = TRY(contacts_load(node));
  if (auto c = contact_find_by_device(list, peer)) return c;
  if (!contacts_sync_family(node)) return std::nullopt;
  list = TRY(contacts_load(node));
  return contact_find_by_device(list, peer);
}

Status share_step(LinkNode& node, std::string_view kind, const Json& contact, const Json& request) {
  const auto* sharing = node.published<ChatSharingApi>();
  if (!sharing) return fail(ErrorKind::kUnsupported, "обмен контактами ещё не поддерживается в этой сборке");
  if (kind == "share_ask") return sharing->receive_ask(node, contact, request);
  return sharing->receive_answer(node, contact, request);
}

Result<Json> handle_kind(LinkNode& node, std::string_view peer, const std::string& t, const Json& contact,
                         const Json& request) {
  ChatState& chat = *chat_of(node);
  if (t == "msg") {
    ContactList list = TRY(contacts_load(node));
    auto again = contact_find_by_device(list, peer);
    if (!again) return not_contact();
    // Answered once the user was told: the log line, the events, the toast and the
    // notification are handed on before the sender hears of it.
    return contact_store_message(node, *again, peer, chat::value_or_null(request, "msg"), nullptr);
  }
  // A change of a message reaches the window after the message itself.
  chat::announce_run(chat);
  if (t == "del" || t == "edit" || t == "rcpt" || t == "react") return chat_apply_peer_request(chat, peer, request);
  if (t == "act") {
    const std::string what = chat::text_or_empty(request, "what");
    if (what != "none" && what != "voice" && what != "video" && what != "typing") {
      return fail(ErrorKind::kInvalid, "неизвестное действие «{}»", echo_cut(what));
    }
    chat::emit(chat, Json{{"type", "comm_act"}, {"id", chat::text_or_empty(contact, "id")}, {"what", what}, {"ttl", 6}});
    return Json{{"ok", true}};
  }
  if (t == "here") {
    const ChatPresenceApi* presence = chat.links.presence;
    if (presence) presence->on_status(node, contact, peer, chat::value_or_null(request, "st"), true);
    Json answer{{"ok", true}};
    if (presence) {
      if (auto st = presence->status_for(node, contact)) answer["st"] = std::move(*st);
    }
    return answer;
  }
  TRY(share_step(node, t, contact, request));
  return Json{{"ok", true}};
}

void contact_online(ChatState& chat, std::string_view contact, std::string_view peer, std::string_view reason) {
  if (chat.links.postman) {
    chat.links.postman->on_contact_online(chat::node_of(chat), contact, peer, reason);
  } else {
    chat.feature_missing("доставка сообщений");
  }
}

// Why a "devices" list found no contact, for the log only.
std::string devices_refusal_reason(const ContactList& list, std::string_view id, std::string_view key) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Json& c) { return chat::text_or_empty(c, "id") == id; });
  if (it == list.end()) return "контакта с таким id нет";
  const auto stored_key = chat::text_of(*it, "key");
  if (!stored_key || *stored_key != key) return "ключ контакта не совпал";
  if (contact_is_active(*it)) return "запись есть, но не подошла";
  return "контакт удалён или заблокирован";
}

std::optional<Json> contact_of_id_key(const ContactList& list, std::string_view id, std::string_view key) {
  if (id.empty() || key.empty()) return std::nullopt;
  for (const auto& c : list) {
    if (chat::text_or_empty(c, "id") == id && chat::text_or_empty(c, "key") == key && contact_is_active(c)) return c;
  }
  return std::nullopt;
}

Result<Json> handle_devices(LinkNode& node, std::string_view peer, const Json& request) {
  ChatState& chat = *chat_of(node);
  Json list = contact_card_devices(chat::value_or_null(request, "list"));
  const bool lists_itself =
      std::any_of(list.begin(), list.end(), [&](const Json& d) { return chat::text_or_empty(d, "id") == peer; });
  if (!lists_itself) return fail(ErrorKind::kInvalid, "устройства нет в его же списке");
  const std::string id = chat::text_or_empty(request, "id");
  const std::string key = chat::text_or_empty(request, "key");
  ContactList contacts = TRY(contacts_load(node));
  auto contact = contact_of_id_key(contacts, id, key);
  if (!contact && id.size() > 2 && id.starts_with("fam") && contacts_sync_family(node)) {
    contacts = TRY(contacts_load(node));
    contact = contact_of_id_key(contacts, id, key);
  }
  if (!contact) {
    contacts = TRY(contacts_load(node));
    log_line(node, fmt::format("{}: список устройств от {} — отказ «{}»: {}", short_peer(id), short_peer(peer), kNotContact,
                               devices_refusal_reason(contacts, id, key)));
    return not_contact();
  }
  // Only a device already recorded for the contact may change its list: anyone who
  // learnt the id and key would otherwise add a device of their own. The refusal is no
  // "not a contact", so a new device waits until a known one introduces it.
  if (!contact_owns_device(*contact, peer)) {
    log_line(node, fmt::format("{}: список устройств от {} — не принят: устройство ещё не записано за контактом",
                               short_peer(id), short_peer(peer)));
    return fail(ErrorKind::kDenied, "устройство ещё не записано за этим контактом — список примет уже известное устройство");
  }
  const Json* stored = chat::field(*contact, "devices");
  for (auto& entry : list) {
    if (!stored || !stored->is_array()) break;
    for (const auto& old : *stored) {
      if (chat::text_or_empty(old, "id") != chat::text_or_empty(entry, "id")) continue;
      for (const char* k : {"ticket", "wake"}) {
        const Json* mine = chat::field(entry, k);
        const Json* theirs = chat::field(old, k);
        if ((!mine || mine->is_null()) && theirs && !theirs->is_null()) entry[k] = *theirs;
      }
      break;
    }
  }
  if (!stored || !json_same(*stored, list)) {
    const uint64_t now = link_now_ms(node);
    TRY(contacts_change(node, [&](ContactList& all) -> Json {
      for (auto& c : all) {
        if (chat::text_or_empty(c, "id") != id || chat::text_or_empty(c, "key") != key || !contact_is_active(c)) continue;
        c["devices"] = list;
        c["ts"] = now;
      }
      return nullptr;
    }));
    const auto count = [&](std::string_view app) {
      return std::count_if(list.begin(), list.end(), [&](const Json& d) { return chat::text_or_empty(d, "app") == app; });
    };
    log_line(node, fmt::format("{}: устройства собеседника — Veko {}, Mirel {}", short_peer(id), count("veko"),
                               count("mirel")));
  }
  contact_online(chat, id, peer, "список устройств");
  return Json{{"ok", true}};
}

Result<Json> handle_request(LinkNode& node, std::string_view peer, const Json& request);

// Whether the device belongs to a contact, read once per connection for its frame limit.
bool device_is_contact(LinkNode& node, const std::string& peer) {
  auto list = contacts_load(node);
  return list && contact_find_by_device(*list, peer).has_value();
}

}  // namespace

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kFrameMax, kEdgeSmallFrameMax, kEdgeReadLimit,
                                 kEdgeStreams, kEdgeStreams, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> make_chat_handler(const Link& node) {
  PeerEdge edge{"chat", "ChatHandler", kEdgeBounds};
  edge.known = device_is_contact;
  edge.answer = [](LinkNode& n, const EdgeRequest& r) { return handle_request(n, r.peer, r.value); };
  return make_edge_handler(node, std::move(edge));
}

Result<nlohmann::json> chat_handle_request(LinkNode& node, std::string_view peer, const nlohmann::json& request) {
  Result<Json> answer = handle_request(node, peer, request);
  if (ChatState* chat = chat_of(node)) chat::announce_run(*chat);
  return answer;
}

namespace {

Result<Json> handle_request(LinkNode& node, std::string_view peer, const Json& request) {
  ChatState* chat = chat_of(node);
  if (!chat) return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
  const std::string t = request_kind(request);
  if (std::find(std::begin(kKinds), std::end(kKinds), t) == std::end(kKinds)) {
    return fail(unknown_request(t));
  }
  if (t == "devices") return handle_devices(node, peer, request);
  std::optional<Json> contact = TRY(sender_of(node, peer));
  if (!contact) {
    if (t != "here") {
      log_line(node, fmt::format("входящий запрос {} от устройства {} — отказ «{}»: устройство не числится ни за одним "
                                 "контактом",
                                 t, short_id(peer), kNotContact));
    }
    return not_contact();
  }
  const std::string cid = chat::text_or_empty(*contact, "id");
  Result<Json> result = handle_kind(node, peer, t, *contact, request);
  // Also after a failed request: the device was heard from, and its contact's queue waits.
  if (t != "here" && chat->links.presence) chat->links.presence->on_status(node, *contact, peer, nullptr, false);
  contact_online(*chat, cid, peer, t == "here" ? "«я на связи»" : "входящий запрос");
  return result;
}

}  // namespace

}  // namespace korvel
