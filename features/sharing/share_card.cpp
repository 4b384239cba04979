// The introduction: a passed-on card becomes an active contact "via" the introducer, on
// the shared person's device (its consent) and on the recipient's (the sharer's card
// message).
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/dropped.h"
#include "core/link/comm_log.h"
#include "core/link/node.h"
#include "features/contacts/contacts.h"
#include "features/sharing/sharing_internal.h"

namespace korvel {

using namespace sharing;

namespace {

// Why a card of `id` is not taken, or nothing: the user blocked that person (an
// introduction must not lift the user's own block), or an active contact of that id sits
// on other devices (the card claims an id it does not prove). `active` is set when the
// card is that active contact. A declined or removed record is no refusal: the new
// active one replaces it.
std::optional<std::string> card_refusal(const ContactList& list, const Json& id, const Json& devices, bool& active) {
  auto any = [&](const std::function<bool(const Json&)>& test) {
    return std::any_of(list.begin(), list.end(), [&](const Json& c) { return json_same(value_or_null(c, "id"), id) && test(c); });
  };
  active = false;
  if (any([](const Json& c) { return flag_true(c, "blocked"); })) {
    return "этот человек у вас заблокирован — знакомство не принято";
  }
  if (contacts_have_active(list, Json{{"id", id}}, devices)) {
    active = true;
    return std::nullopt;
  }
  if (any([](const Json& c) { return text_or_empty(c, "state") == "active"; })) {
    return "у вас уже есть контакт с этим ID на других устройствах — знакомство не принято";
  }
  return std::nullopt;
}

// What became of a passed-on card: added, or not (already that active contact, or
// `refused` with why).
struct CardTaken {
  bool added = false;
  std::optional<std::string> refused;
};

Result<CardTaken> take_card(LinkNode& node, const Json& card_in, const Json& devices_in, std::string_view key,
                            const Json& introducer) {
  const Json card = card_in.is_object() ? card_in : Json::object();
  const Json own = TRY(comm_my_card(node));
  if (json_same(value_or_null(card, "id"), value_or_null(own, "id"))) {
    return fail(ErrorKind::kInvalid, "это ваш собственный профиль");
  }
  TRY(contact_check_gender_rule(own, card));

  const uint64_t now = now_ms(node);
  // This user's own devices never enter a contact's device list.
  const Json devices = without_own_devices(node, devices_in);
  Json record = card;
  record["age_at"] = now;
  record["state"] = "active";
  record["key"] = key;
  const Json first = devices.empty() ? Json() : devices[0];
  record["endpoint"] = value_or_null(first, "id");
  record["ticket"] = text_or_empty(first, "ticket");
  record["devices"] = devices;
  record["added"] = now;
  record["ts"] = now;
  record["via"] = Json{{"id", value_or_null(introducer, "id")}, {"nick", value_or_null(introducer, "nick")}};
  const Json id = value_or_null(card, "id");

  CardTaken taken;
  TRY(contacts_change(node, [&](ContactList& list) -> Json {
    bool active = false;
    taken.refused = card_refusal(list, id, devices, active);
    if (taken.refused || active) return nullptr;
    // The new record takes the place of every other one of that person; the
    // conversation, kept by the id, stays.
    std::erase_if(list, [&](const Json& c) { return json_same(value_or_null(c, "id"), id); });
    list.push_back(record);
    taken.added = true;
    return nullptr;
  }));
  if (taken.refused) {
    comm_log(node, fmt::format("поделиться контактом: «{}» от «{}» не добавлен — {}", peer_nick(card),
                               peer_nick(introducer), *taken.refused));
  }

  if (taken.added) {
    if (ChatState* chat = chat_of(node)) {
      Json line{{"id", random_hex(node, 12)}, {"ts", now}, {"at", now},
                {"kind", "intro"},            {"by", value_or_null(introducer, "nick")}, {"out", false}};
      Status noted = chat_update(*chat, text_or_empty(card, "id"), [&line](Json& messages, uint64_t&, Json&) -> Status {
        chat_insert_in_order(messages, line);
        return {};
      });
      drop_failure(*node.env, noted, "контакт добавлен, в чате лишь нет строки о знакомстве");
    }
  }
  contacts_refresh(node);
  return taken;
}

}  // namespace

// A refused card is not added, as a card of a contact already there: the request that
// brought it succeeds, so the sender's queue moves on.
Result<bool> share_receive_card(LinkNode& node, const Json& card, const Json& devices, std::string_view key,
                                const Json& introducer) {
  const CardTaken taken = TRY(take_card(node, card, devices, key, introducer));
  return taken.added;
}

Result<std::optional<std::string>> share_allow_reply(LinkNode& node, const Json& sharer, std::string_view sid,
                                                     const Json& card, const Json& devices, std::string_view rule) {
  ChatState* chat = TRY(chat_on(node));
  const std::string sharer_id = text_or_empty(sharer, "id");
  std::string key = random_hex(node, 16);
  const CardTaken taken = TRY(take_card(node, card, devices, key, sharer));
  if (taken.refused) {
    // The recipient is not taken here, so this user's card does not go to them either:
    // the share is answered as refused and leaves the sharer's queue.
    TRY(chat_post(*chat, sharer_id, Json{{"kind", "share_answer"}, {"sid", sid}, {"allow", false}, {"rule", ""}}));
    return taken.refused;
  }
  if (!taken.added) {
    ContactList list = TRY(contacts_load(node));
    if (const Json* known = contacts_have_active(list, card, devices); known && share_hex32(value_or_null(*known, "key"))) {
      key = (*known)["key"].get<std::string>();
    }
  }
  chat_add_share_event(*chat, sharer_id, sid, "share_by", text_or_empty(sharer, "nick"), text_or_empty(card, "nick"));
  Json own = TRY(comm_my_card(node));
  own.erase("devices");
  TRY(chat_post(*chat, sharer_id,
                Json{{"kind", "share_answer"},
                     {"sid", sid},
                     {"allow", true},
                     {"rule", rule},
                     {"card", std::move(own)},
                     {"devices", comm_own_devices(node)},
                     {"key", key}}));
  return std::optional<std::string>();
}

}  // namespace korvel
