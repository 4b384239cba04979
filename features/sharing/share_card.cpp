// The introduction: a passed-on card becomes an active contact "via" the introducer, on
// the shared person's device (its consent) and on the recipient's (the sharer's card
// message).
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/link/common.h"
#include "core/link/node.h"
#include "features/contacts/contacts.h"
#include "features/sharing/sharing_internal.h"

namespace korvel {

using namespace sharing;

namespace {

// Why a card of `id` is not taken, or nothing: the user blocked or declined that person,
// or an active contact of that id sits on other devices (the card claims an id it does
// not prove). `active` is set when the card is that active contact.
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
  if (any([](const Json& c) { return text_or_empty(c, "state") == "declined"; })) {
    return "вы отклонили этого человека — знакомство не принято";
  }
  if (any([](const Json& c) { return text_or_empty(c, "state") == "active"; })) {
    return "у вас уже есть контакт с этим ID на других устройствах — знакомство не принято";
  }
  return std::nullopt;
}

}  // namespace

Result<bool> share_receive_card(LinkNode& node, const Json& card_in, const Json& devices_in, std::string_view key,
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

  std::optional<std::string> refused;
  bool added = false;
  TRY(contacts_change(node, [&](ContactList& list) -> Json {
    bool active = false;
    refused = card_refusal(list, id, devices, active);
    if (refused || active) return nullptr;
    // Older records of that person are retired, never deleted: their history stays.
    for (auto& c : list) {
      if (json_same(value_or_null(c, "id"), id) && text_or_empty(c, "state") != "removed") {
        c["state"] = "removed";
        c["ts"] = now;
      }
    }
    list.push_back(record);
    added = true;
    return nullptr;
  }));
  if (refused) return fail(ErrorKind::kDenied, "{}", *refused);

  if (added) {
    if (ChatState* chat = chat_of(node)) {
      Json line{{"id", random_hex(node, 12)}, {"ts", now}, {"at", now},
                {"kind", "intro"},            {"by", value_or_null(introducer, "nick")}, {"out", false}};
      (void)chat_update(*chat, text_or_empty(card, "id"), [&line](Json& messages, uint64_t&, Json&) -> Status {
        chat_insert_in_order(messages, line);
        return {};
      });
    }
  }
  contacts_refresh(node);
  return added;
}

Status share_allow_reply(LinkNode& node, const Json& sharer, std::string_view sid, const Json& card,
                         const Json& devices, std::string_view rule) {
  ChatState* chat = TRY(chat_on(node));
  const std::string sharer_id = text_or_empty(sharer, "id");
  std::string key = random_hex(node, 16);
  const bool added = TRY(share_receive_card(node, card, devices, key, sharer));
  if (!added) {
    ContactList list = TRY(contacts_load(node));
    if (const Json* known = contacts_have_active(list, card, devices); known && share_hex32(value_or_null(*known, "key"))) {
      key = (*known)["key"].get<std::string>();
    }
  }
  chat_add_share_event(*chat, sharer_id, sid, "share_by", text_or_empty(sharer, "nick"), text_or_empty(card, "nick"));
  Json own = TRY(comm_my_card(node));
  own.erase("devices");
  return chat_post(*chat, sharer_id,
                   Json{{"kind", "share_answer"},
                        {"sid", sid},
                        {"allow", true},
                        {"rule", rule},
                        {"card", std::move(own)},
                        {"devices", comm_own_devices(node)},
                        {"key", key}});
}

}  // namespace korvel
