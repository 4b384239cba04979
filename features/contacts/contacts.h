// The contacts feature: the contact list of this user, contact cards and the contact QR,
// the protocol "korvel/contact/1" with its requests and answers, the contact outbox, the
// communicator profile and the sync of both between this user's own devices.
//
// Store documents (in the local Cloud, through kv_get/kv_put of features/cloud):
//   comm_contacts  {"version": 1, "contacts": [Contact, ...]} in the order of appending;
//                  retired records stay with "state" "removed".
//   communicator   the own profile {"id","nick","gender","age","age_at","status"?,
//                  "photo"?,"avatar"?,"folds"?,"ts"}; null until the first "comm_put".
//   comm_outbox    {"items": [{"key","accept","ticket","after"?,"miss"?}, ...]}: answers
//                  to contact requests that still have to reach the requesting device.
//   comm_choice    the pending profile choice after pairing, or null.
//
// A Contact record is a JSON object (fields of the wrong type read as absent): "id",
// "key" (the relation's key, the same on both sides), "nick", "gender", "age", "age_at",
// "status", "photo", "devices" (card device entries), "endpoint" and "ticket" (the device
// through which the contact was made), "state" ("incoming", "pending", "active",
// "declined", "removed"), "added", "paired", "ts" (the newer "ts" wins between own
// devices), "blocked", "archived", and fields that other features keep ("family",
// "relation", "via", "share", "share_from", "shown", "shown_ts", "showing", "card_ts").
//
// The contacts lock (ContactsState::mu, one per node) guards every read-modify-write of
// comm_contacts, communicator, comm_outbox and the clearing of comm_choice; it is never
// held across a wait on another device, a timer, an event or a log line, and it is not
// re-entrant. Readers take no lock.
//
// Who may change what: a request or answer is tied to the device it comes from. A card
// that claims the id of a contact from a device that contact does not own never refreshes
// or rebinds that contact and is never accepted by itself; an answer counts only from a
// device of the pending record; device ids of this user's own devices never enter a
// contact's device list.
//
// Threads: every call may come from any thread; network work runs as tasks on the node's
// executor.
#pragma once

#include <chrono>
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

#include "base/clock.h"
#include "base/error.h"
#include "base/runtime.h"
#include "core/link/feature.h"
#include "features/notify/notify_ports.h"
#include "platform/p2p/ticket.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// The feature as the host lists it: its command rows, the protocol "korvel/contact/1",
// the own-device request "comm_sync", the pairing's profile check and the outbox worker.
std::shared_ptr<const Feature> contacts_feature();

// The codes of the refusals of a contact to write to: no active contact of that id, or one
// that is blocked.
inline constexpr std::string_view kContactCodeMissing = "no_contact";
inline constexpr std::string_view kContactCodeBlocked = "blocked";

// What this feature offers the other features of its node (LinkNode::published), among
// them those it builds on, which cannot link it. Callable from any worker thread.
// The contact-list event (contacts_event) comes from the badges' source.
class ContactsApi : public NotifyContactsSource {
 public:
  // contact_get_writable: the active, unblocked contact, or its refusal («такого контакта
  // нет», …; code kContactCodeMissing or kContactCodeBlocked).
  virtual Result<nlohmann::json> writable(LinkNode& node, std::string_view id) const = 0;
  // The active contact that owns a device (contact_find_by_device), none, or the error
  // of reading the list.
  virtual Result<std::optional<nlohmann::json>> owner_of_device(LinkNode& node, std::string_view device_id) const = 0;
};

// Published by the groups feature: the group entries of the communicator list.
class ContactsGroupsApi {
 public:
  virtual ~ContactsGroupsApi() = default;
  virtual nlohmann::json list_items(LinkNode& node) const = 0;
};

inline constexpr std::string_view kContactAlpn = "korvel/contact/1";
// How long a contact code is accepted, and how long a request is retried.
inline constexpr std::chrono::seconds kContactCodeLife{300};

// The feature's state on one node.
struct ContactsState {
  // The contacts lock (see the file comment).
  std::mutex mu;
  // The one-time code of the contact QR shown last.
  struct Code {
    std::string code;
    MonoTime made{};
  };
  std::mutex code_mu;
  std::optional<Code> code;
  // The last request this device recorded, so that a repeat gets the card again.
  struct Answered {
    std::string key;
    std::string device;
    MonoTime at{};
  };
  std::mutex answered_mu;
  std::optional<Answered> answered;
  // The code of the contact request in progress on this device.
  std::mutex adding_mu;
  std::optional<std::string> adding;
  // One outbox pass at a time: a second one (the worker's beside one started by an
  // answer) sees what the first did, so an item is never delivered or given up twice.
  AsyncMutex deliver_mu;
};
ContactsState& contacts_state(LinkNode& node);

// ---- the contact list ---------------------------------------------------------------------

using ContactList = std::vector<nlohmann::json>;

// The list (already through contacts_dedupe, not saved), or the store's error.
Result<ContactList> contacts_load(LinkNode& node);
Status contacts_save(LinkNode& node, const ContactList& list);
// Merges the records of one person in place; true when a record was retired. Records of
// one id whose device lists are both known and share no device are not taken as one
// person.
bool contacts_dedupe(ContactList& list);
// Merges a list received from an own device (per "key", the larger "ts" wins); true when
// the local list changed.
bool contacts_merge(ContactList& local, const nlohmann::json& received);
// After a local change of the list: every record that the change altered gets a "ts"
// above those its key had (`before` is the list as loaded); a new key keeps its own. The
// merge takes a record only when its "ts" is greater, so two changes in one millisecond,
// or one stamped by a clock behind the record's, would otherwise never reach the other
// own devices.
void contacts_restamp(const ContactList& before, ContactList& after);

// The locked read-modify-write of the list: load, change, merge duplicates, save, then
// the sync push to the own devices. `change` must not take the contacts lock.
// The change's own result is a JSON value (null when it has none).
Result<nlohmann::json> contacts_change(LinkNode& node, const std::function<nlohmann::json(ContactList&)>& change);

bool contact_is_active(const nlohmann::json& record);
bool contact_owns_device(const nlohmann::json& record, std::string_view device_id);
// The contact's device ids in delivery order: computers, phones, devices without an app,
// then the endpoint.
std::vector<std::string> contact_device_ids(const nlohmann::json& record);
// The active contact a device belongs to: a family record first, then the record whose
// endpoint the device is, then the first that lists it.
std::optional<nlohmann::json> contact_find_by_device(const ContactList& list, std::string_view device_id);
// Where that device of the contact is reached; «неверный ключ устройства контакта».
Result<p2p::NodeAddr> contact_device_addr(const nlohmann::json& record, std::string_view device_id);
// The active, unblocked contact with this id, for sending to it.
Result<nlohmann::json> contact_get_writable(LinkNode& node, std::string_view id);

// ---- cards and the QR -----------------------------------------------------------------------

// A card from outside in its clean form, or «карточка: …».
Result<nlohmann::json> contact_card_clean(const nlohmann::json& card);
// The card device entries of a value (at most 16 looked at); never fails.
nlohmann::json contact_card_devices(const nlohmann::json& devices);
// A nick by the card rule: trimmed, control characters removed, at most 40 characters.
std::string contact_nick_clean(const nlohmann::json& nick);
// A contact's nick as toasts, notifications and log lines show it: each run of spaces and
// control characters one space, at most kShownNickMax characters. Reading a chat
// withdraws the notifications titled with the contact's nick, so every such title and
// that withdrawal take the nick through here.
inline constexpr size_t kShownNickMax = 64;
std::string contact_shown_nick(std::string_view nick);
// This user's own devices as card entries, and this user's card.
nlohmann::json comm_own_devices(LinkNode& node);
Result<nlohmann::json> comm_my_card(LinkNode& node);
struct ContactQr {
  p2p::NodeAddr addr;
  std::string code;
};
// «это не QR контакта», «QR контакта повреждён».
Result<ContactQr> contact_qr_parse(std::string_view text);
// A man and a woman do not become contacts in this version, whatever their profiles; the
// refusal carries the code kCodeSexRule beside its text, so a page can say so.
inline constexpr std::string_view kCodeSexRule = "sex_rule";
Status contact_check_gender_rule(const nlohmann::json& own, const nlohmann::json& other);
bool comm_profile_complete(const nlohmann::json& profile);
bool comm_profiles_match(const nlohmann::json& a, const nlohmann::json& b, uint64_t now_ms);
// The current age of a stored age: grows by whole years of 365.2425 days since "age_at".
uint64_t age_now(const nlohmann::json& age, const nlohmann::json& age_at, uint64_t now_ms);
// The QR picture: a new code in the slot, then {"type":"comm_qr","code","svg","ttl":300}.
asio::awaitable<void> comm_qr_task(Link node);

// ---- the list view ----------------------------------------------------------------------------

// {"type":"comm_contacts","items":[…],"groups":[…]} or the error form.
nlohmann::json comm_contacts_event(LinkNode& node);
// Sends comm_contacts_event and rewrites the badges.
void contacts_refresh(LinkNode& node);
// Brings the family members into the list as family contacts; true when saved.
bool contacts_sync_family(LinkNode& node);
bool contacts_merge_family(ContactList& list, const std::vector<nlohmann::json>& family, uint64_t now_ms);

// ---- requests and answers -------------------------------------------------------------------

// How a new request's record met the list.
enum class RecordOutcome {
  kNew,      // a new record (older ones of that id retired as the rule says)
  kRenewed,  // an active contact of that device, refreshed
  kClaimed,  // the id of an active contact from a device it does not own: kept apart
  kBlocked,  // a blocked contact of that device: nothing changed
};
Result<RecordOutcome> contacts_record_incoming(LinkNode& node, nlohmann::json record);
Result<RecordOutcome> contacts_record_pending(LinkNode& node, nlohmann::json record);
bool contact_is_family_device(LinkNode& node, std::string_view device_id);

// The server's two requests, with the id of the device that sent them.
Result<nlohmann::json> contact_serve_request(LinkNode& node, std::string_view device, const nlohmann::json& request);
Result<nlohmann::json> contact_serve_answer(LinkNode& node, std::string_view device, const nlohmann::json& request);

// One exchange with a device over "korvel/contact/1" (20 s); a refusal {"error": text}
// comes back as a value of `refusal`, with the code it carries or its text stands for.
struct ContactReply {
  nlohmann::json answer;
  std::optional<std::string> refusal;
  std::string refusal_code;  // empty: none
};
asio::awaitable<Result<ContactReply>> contact_connect(Link node, p2p::NodeAddr addr, nlohmann::json message);

// Event: two people just became contacts, and `device` of the contact (whose active
// record is `contact`) was heard over "korvel/contact/1" doing it; emitted after the
// record was saved, with no lock held.
struct ContactBecameActive {
  nlohmann::json contact;
  std::string device;
};

// "comm_add": the request task; "comm_add_cancel".
asio::awaitable<void> contact_send_request(Link node, std::string text);
void contact_adding_status(LinkNode& node);

// "comm_answer"; the outbox and its delivery.
Status contact_answer_request(Link node, std::string_view key, bool accept);
Status outbox_queue_accept(LinkNode& node, std::string_view key, std::string_view ticket);
Status contact_outbox_remove(LinkNode& node, std::string_view key);
Status contact_outbox_miss(LinkNode& node, std::string_view key);
Result<std::string> contacts_retire_key(LinkNode& node, std::string_view key);
asio::awaitable<void> contact_outbox_deliver(Link node);
asio::awaitable<void> contact_outbox_worker(Link node);

// ---- block, archive, remove ------------------------------------------------------------------

Status contact_block_archive(LinkNode& node, std::string_view id, const nlohmann::json& command);
Status contact_remove(LinkNode& node, std::string_view id);
Status contact_show_family_profile(LinkNode& node, std::string_view id, const nlohmann::json& command);
// What a removed family member's contact loses: its queued messages fail, its
// conversation is cleared and its wake pair withdrawn.
void contact_family_removed(LinkNode& node, std::string_view contact_id);
// "verified" or "anonymous".
std::string comm_my_status(LinkNode& node, const nlohmann::json& profile);
// Tells the contacts this user's status, with the picture they have, as an "avatar"
// message marked "refresh" (no new miniature: it changes their record of this user, and
// neither side keeps a line of it); nothing while the stored profile says "verified" (the
// status cannot change then) or there is no profile.
void comm_status_announce(LinkNode& node);

// ---- the communicator profile -----------------------------------------------------------------

// «нет данных профиля» when `data` is not an object; the profile then stays.
Status comm_profile_put(LinkNode& node, const nlohmann::json& data);
Status comm_folds_save(LinkNode& node, const nlohmann::json& command);
void comm_emit_profile(LinkNode& node);
// The "comm" event of "comm_get".
nlohmann::json comm_get_event(LinkNode& node);
std::string comm_my_id_for(LinkNode& node, const nlohmann::json& contact);
// What the postman and the contact diagnosis need before they address one contact: the
// record (the writable one for the postman, any state for the diagnosis), the id this user
// has for it, and this user's own devices. Run on the blocking pool.
struct ContactContext {
  nlohmann::json contact;
  std::string my_id;
  nlohmann::json own_devices;
};
Result<ContactContext> postman_contact_context(LinkNode& node, std::string_view id);
Result<ContactContext> comm_diag_context(LinkNode& node, std::string_view id);

// ---- sync between own devices and the choice after pairing ------------------------------------

void comm_sync_spawn(const Link& node, std::optional<std::string> left_out = std::nullopt);
asio::awaitable<void> comm_sync_push_all(Link node, std::optional<std::string> left_out);
asio::awaitable<Status> comm_sync_push(Link node, std::string device_id, bool adopt);
nlohmann::json comm_sync_serve(LinkNode& node, std::string_view device_id, const nlohmann::json& request);
Result<bool> comm_sync_apply(LinkNode& node, const nlohmann::json& message, bool adopt);

// The pairing's three steps (the kernel's pairing reaches them through the published
// PairingPeerSummary, and names its own entry points the same, hence the namespace).
namespace contacts {
nlohmann::json communicator_summary(LinkNode& node);
Result<bool> communicator_pair_check(LinkNode& node, const nlohmann::json& theirs);
void communicator_ask_choice(LinkNode& node, std::string_view peer, std::string_view name,
                             const nlohmann::json& theirs);
}  // namespace contacts
nlohmann::json communicator_choice_get(LinkNode& node);
asio::awaitable<void> comm_profile_pick_task(Link node, std::string which);

}  // namespace korvel
