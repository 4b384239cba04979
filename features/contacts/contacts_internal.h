// Helpers shared by the files of the contacts feature, and the steps that other features
// carry out (contact_seams.cpp: without the feature that publishes a step, it does nothing
// and says so in one log line, or gives the neutral answer).
//
// Threads: as features/contacts/contacts.h says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "features/contacts/contacts.h"
#include "platform/p2p/endpoint.h"

namespace korvel::contacts {

using Json = nlohmann::json;

// Tolerant field reads: a field of another type reads as absent.
std::optional<std::string> text_of(const Json& record, std::string_view key);
using json::text_or_empty;
// A non-negative integer, else nothing.
std::optional<uint64_t> stamp_of(const Json& record, std::string_view key);
bool flag_true(const Json& record, std::string_view key);
// The record's field or null.
Json field_or_null(const Json& record, std::string_view key);
bool is_group_id(std::string_view id);

// The code of the refusal of an answer whose request the asked device does not hold.
inline constexpr std::string_view kCodeNoRequest = "no_request";
// The two refusals of the sex rule (kCodeSexRule), the second for two confirmed profiles.
inline constexpr std::string_view kSexRuleAnonymous = "анонимные пользователи добавляют только пользователей своего пола";
inline constexpr std::string_view kSexRuleVerified =
    "пользователя другого пола можно добавить только махраму — подтверждение через Семью появится позже";

// Store documents of this feature.
inline constexpr std::string_view kContactsDoc = "comm_contacts";
inline constexpr std::string_view kProfileDoc = "communicator";
inline constexpr std::string_view kOutboxDoc = "comm_outbox";
inline constexpr std::string_view kChoiceDoc = "comm_choice";

// The outbox items (an empty list when missing); REQUIRES: the contacts lock.
Result<std::vector<Json>> outbox_items_locked(LinkNode& node);
Status outbox_write_locked(LinkNode& node, const std::vector<Json>& items);

// The ids of this device and of every paired own device.
std::vector<std::string> own_ids_all(LinkNode& node);
// The card's devices without this user's own ones.
void drop_own_devices(LinkNode& node, Json& card);

// The handler of "korvel/contact/1" (it keeps a weak handle of the node).
std::shared_ptr<p2p::ProtocolHandler> make_contact_handler(const Link& node);

// ---- steps of other features ------------------------------------------------------------------

// The chat: the automatic "added" line, clearing a conversation, failing its queue,
// posting one message, and the conversation's summary (last, unread); through ContactsChatApi
// when the node carries the chat feature.
void chat_add_share_event(LinkNode& node, std::string_view contact_id, std::string_view key,
                          std::string_view first_nick, std::string_view second_nick);
Status chat_clear(LinkNode& node, std::string_view contact_id);
void chat_fail_queued(LinkNode& node, std::string_view contact_id, std::string_view error);
Status chat_post(LinkNode& node, std::string_view contact_id, const Json& message);
std::pair<Json, uint64_t> chat_summary(LinkNode& node, std::string_view contact_id);
// The family: the confirmed own profile (an error while there is none), the members,
// the family merge of a sync message, a member's removal and a member's contact record;
// through ContactsState::family when the node carries the family feature.
Result<Json> family_profile_confirmed(LinkNode& node);
std::vector<Json> family_members_load(LinkNode& node);
// {"family": profile or null, "members": [...]}.
Json family_profile_load(LinkNode& node);
Result<bool> family_sync_merge(LinkNode& node, const Json& message);
Status family_remove_member(LinkNode& node, std::string_view key);
std::optional<Json> family_member_contact(LinkNode& node, const Json& member, uint64_t now_ms);
Result<Json> family_profile_age(LinkNode& node, const Json& profile);
// Withdraws the wake pair handed out to the contact (a no-op when it holds none).
void wake_revoke_contact(LinkNode& node, std::string_view contact_id);
// The badges.
void badges_write(LinkNode& node);
// Groups: the group entries of the list event.
Json group_list_entries(LinkNode& node);

}  // namespace korvel::contacts
