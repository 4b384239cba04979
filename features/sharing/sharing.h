// Contact sharing: passing one contact's card to another contact only after the person
// passed on consents (once, or by a remembered rule), the introduction of the shared
// contact on the recipient's device, late answers and reminders; and the shared state of
// this user's own devices (device names as last-writer-wins registers, the shared-state
// stamp, the devices that have not caught up and the notice about them).
//
// Roles: the sharer starts a share from the conversation with the recipient ("to"); the
// shared person ("whom") allows or refuses; the recipient then has the shared person as
// an active contact "via" the sharer, with the introduction key both new sides store.
//
// Store document `comm_shares` {"out":{sid:{to,whom,ts}}, "in":{sid:{from,nick,who,ts,told}},
// "late":{sid:{from,req,ts}}}; every read-modify-write runs under the node's shares lock
// (SharingState::shares_mu, one per node), never held across a wait, an event or another
// lock: conversation changes (the chat lock) and contact changes (the contacts lock) come
// before or after it.
//
// The chat reaches this feature through ChatSharingApi, the postman through
// PostmanSharingApi, the kernel through SharedStateVersion and the events
// SharedSettingsRead and SharedStateChanged; features above the chat (the boxes) call the
// functions below.
//
// Threads: any thread. Every function here but the tasks blocks on store work: call it
// off the runtime's workers. shares_update runs its `change` on the caller's thread with
// the shares lock held: it must not wait, emit or take another lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "core/link/settings.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// The feature as the host lists it: "comm_share_contact", "comm_share_answer", "link_rename".
std::shared_ptr<const Feature> sharing_feature();

inline constexpr std::string_view kSharesDoc = "comm_shares";
// Shares, late answers and pending asks older than this are dropped (30 days).
inline constexpr uint64_t kShareLifeMs = 2'592'000'000ULL;
// A pending ask is recalled to the user at most this often (one hour).
inline constexpr uint64_t kShareRemindMs = 3'600'000ULL;
// Late answers kept per answering contact; the oldest goes first.
inline constexpr size_t kShareLatePerContact = 16;

// The feature's state on one node.
struct SharingState {
  std::mutex shares_mu;  // the shares lock (see the file comment)
};

// ---- records and messages (pure; never throw on any JSON value) ---------------------------------

// Exactly 32 hexadecimal digits of either case (a share id or an introduction key).
bool share_hex32(const nlohmann::json& value);
// The accepted forms of the three message kinds, or the refusal text.
Result<nlohmann::json> share_ask_parse(std::string_view id, uint64_t ts, const nlohmann::json& msg);
Result<nlohmann::json> share_answer_parse(std::string_view id, uint64_t ts, const nlohmann::json& msg);
Result<nlohmann::json> share_card_parse(std::string_view id, uint64_t ts, const nlohmann::json& msg);
// Removes "card", "devices" and "key" of an object; anything else stays.
void share_strip_card_fields(nlohmann::json& message);
// {"id","nick","gender","status","photo","age"} of a contact record, the age grown to `now_ms`.
nlohmann::json contact_card_to_json(const nlohmann::json& record, uint64_t now_ms);
// The record's devices, then its endpoint, as {"id","app","kind","ticket"}; each id once.
nlohmann::json share_devices_of(const nlohmann::json& record);
// Takes the first active record of `id` out of `list`.
std::optional<nlohmann::json> contact_find_active_by_id(std::vector<nlohmann::json>& list, std::string_view id);
// The active record of the card's id whose devices overlap `devices`: only then is the
// person of the card the contact already known (an id alone proves nothing).
const nlohmann::json* contacts_have_active(const std::vector<nlohmann::json>& list, const nlohmann::json& card,
                                           const nlohmann::json& devices);

// ---- the shares document ------------------------------------------------------------------------

// The locked read-modify-write of `comm_shares`: `change` gets the document with its
// three sections made objects and must only change it; written once when it differs.
Status shares_update(LinkNode& node, const std::function<void(nlohmann::json& doc)>& change);
// The document as stored now (sections made objects), or the store's error.
Result<nlohmann::json> shares_read(LinkNode& node);
// Records an "in" entry (one time as "ts" and "told").
Status share_in_put(LinkNode& node, std::string_view sid, std::string_view from, std::string_view nick,
                    std::string_view who, uint64_t now_ms);

// ---- the steps of a share -----------------------------------------------------------------------

// The recipient of this user's share `sid`; with `whom`, only when the share concerns it.
std::optional<std::string> share_find_recipient(LinkNode& node, std::string_view sid,
                                                std::optional<std::string_view> whom);
// Marks the "share" line of the share `share_id` in the recipient's conversation "sent"
// (the ask reached the shared person). A share whose recipient cannot be found changes
// nothing and emits nothing.
void share_set_chat_state(LinkNode& node, std::string_view share_id);
// "comm_share_contact": asks `whom` for consent to pass its card on to `to`.
Status share_start(LinkNode& node, std::string_view to, std::string_view whom);
// An ask from `sharer` (the sender's contact record): answered at once or put to the user.
Status share_receive_ask(LinkNode& node, const nlohmann::json& sharer, const nlohmann::json& msg);
// The consent: adds the recipient, then posts the allowing answer with this user's card.
// When this device refuses the recipient (blocked, or that id is an active contact on
// other devices), it posts a refusing answer instead and returns why.
Result<std::optional<std::string>> share_allow_reply(LinkNode& node, const nlohmann::json& sharer, std::string_view sid,
                                                     const nlohmann::json& card, const nlohmann::json& devices,
                                                     std::string_view rule);
// "comm_share_answer".
Status cmd_share_answer(LinkNode& node, std::string_view contact_id, std::string_view sid, bool allow,
                        std::string_view rule);
// The shared person's answer on the sharer's device.
Status share_receive_answer(LinkNode& node, const nlohmann::json& sender, const nlohmann::json& msg);
// A passed-on card: the person becomes an active contact "via" the introducer, in place
// of any other record of that id (declined or removed). True when added; false when it
// already was that active contact, and when this device refuses the person (blocked, or
// that id is an active contact on other devices: one comm.log line says why), so that
// the request that brought the card succeeds.
Result<bool> share_receive_card(LinkNode& node, const nlohmann::json& card, const nlohmann::json& devices,
                                std::string_view key, const nlohmann::json& introducer);
// One pass over the late answers; one housekeeping run (with `upkeep`, the pending asks
// too: answered ones dropped, old ones expired, due ones recalled).
void share_retry_late(LinkNode& node);
void share_housekeeping(LinkNode& node, bool upkeep);
// Every 30 s a housekeeping run, the upkeep on every 10th; never returns.
asio::awaitable<void> share_task(Link node);

// ---- the shared state of own devices ------------------------------------------------------------

// The set rule of a text register: an equal value changes nothing; otherwise "ver" becomes
// the larger of now and the old "ver" plus 1. True when changed.
bool lww_set_string(Lww<std::string>& reg, std::string_view value, std::string_view by, uint64_t now_ms);
// The newest stamp of the shared state: the settings record and, with the local Cloud open
// on a device with a window, the profile, the family profile and the family members.
uint64_t shared_version_of(LinkNode& node);
// The own devices whose reported stamp is behind (headless ones: behind the settings).
std::vector<std::string> shared_lagging_devices(LinkNode& node);
bool own_device_online(LinkNode& node, std::string_view device_id);
std::vector<std::string> device_names_quoted(LinkNode& node, const std::vector<std::string>& ids);
// The shared name of a device, none when unset or empty.
std::optional<std::string> shared_device_name(LinkNode& node, std::string_view device_id);
// Takes a name set for this device on another own device.
void shared_adopt_name(LinkNode& node);
// Wakes the lagging devices after 5 s and reports those still behind after 90 s more.
asio::awaitable<void> shared_notice_task(Link node);
// Starts shared_notice_task on the node's executor.
void shared_notice_spawn(const Link& node);
// "link_rename".
asio::awaitable<void> shared_rename_device(Link node, std::string id, std::string name);

}  // namespace korvel
