// The chat feature: one conversation document per contact, group or family member, the
// one update procedure every change goes through, the single message validator, posting
// of own messages into the chat outbox, the delivery outcomes, clearing, the calendar
// events of chats and the automatic lines other features write.
//
// Store documents (in the local Cloud):
//   comm_chat_<16 hex>  ChatDoc {"version":1,"messages":[…],"unread":n,"gone"?,"cleared"?};
//                       the key is the first 16 hex digits of BLAKE3 of the chat id.
//   comm_chat_out       the chat outbox {"items":[OutboxItem, …]}: message items
//                       {"contact","msg"(,"box")} and request items {"contact","qid","req"}.
//
// Locks. `ChatState::store_mu` is the chat lock: one per node (never process-wide, so
// several nodes in one process do not serialise each other), not re-entrant; it guards
// every read-modify-write of every conversation and of the outbox. A change given to
// chat_update or chat_outbox_update runs under it and must never call either again. The
// list-cache and pending locks are taken only briefly, one at a time, and never before
// the chat lock. No event, call of another feature (but chat sync's stamps and its note
// of a change) or contact lookup runs under the chat lock.
//
// Every operation here is synchronous and blocks its thread on store work: callers on
// runtime workers run them on the blocking pool (the *_job forms of the outcomes do).
//
// The chat reaches its node and the features around it only through ChatLinks: the
// node's clock, its environment's random source and headless flag, its event sink and
// communication log, and the interfaces the other features publish: the local
// Cloud's store (CloudStoreApi), the contacts, the notifications, and those of the
// features built on the chat (ChatPostmanApi, ChatSyncApi, ChatFilesApi, ChatBoxesApi,
// ChatGroupsApi, ChatPresenceApi, ChatSharingApi: the chat's ports, declared with the
// gateway's in chat_ports.h). They are looked up once while the node is built and only
// read afterwards, from any thread; an absent one is a feature not in the build, and the
// chat then does what such a build does and says so once per node in the log. Features
// below the chat (contacts) call it through the ContactsChatApi it publishes; every change of a
// message list is told to the node as the event ChatChanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/runtime.h"
#include "core/link/feature.h"
#include "core/link/peer_answer.h"

namespace korvel {

class LinkNode;
class CloudStoreApi;
class ContactsApi;
class NotifyChatApi;
class ChatPostmanApi;
class ChatSyncApi;
class ChatFilesApi;
class ChatBoxesApi;
class ChatGroupsApi;
class ChatPresenceApi;
class ChatSharingApi;

// The feature as the host lists it: its command rows ("comm_send", "comm_chat_clear",
// "comm_events"), its state, and what it lends the contacts feature and the Cloud.
std::shared_ptr<const Feature> chat_feature();

inline constexpr std::string_view kChatOutboxDoc = "comm_chat_out";
inline constexpr size_t kChatMaxMessages = 5000;
inline constexpr size_t kChatTextMax = 4000;

// One message a change touched: its position in the list after the change and its form
// before (null for a message the change added).
struct ChatTouched {
  size_t pos = 0;
  const nlohmann::json* before = nullptr;
};

// What the update procedure asks of a whole conversation, kept with its cached copy so
// that a change touching a few messages looks at those only: how many messages carry each
// string "id", how many carry none (or are no objects), how many are event edits, and
// chat sync's stamp of each message.
struct ChatListFacts {
  std::unordered_map<std::string, uint32_t> ids;
  size_t no_id = 0;
  size_t event_edits = 0;
  size_t share_asks = 0;
  std::multiset<uint64_t> stamps;
};

// The summary of a chat for the lists: `last` (ChatLast or null) and the unread count.
struct ChatListEntry {
  nlohmann::json last;
  uint64_t unread = 0;
};

// ---- on a node: what the chat publishes ------------------------------------------------------

// Event: the message list, "gone" or "cleared" of `chat_id` changed (the chat sync of own
// devices follows it); emitted after the write, outside the chat lock.
struct ChatChanged {
  std::string chat_id;
};

// What the chat calls on its node (see the file comment). The node pointer is plain: the
// state lives inside the node's registry and so never outlives it.
struct ChatLinks {
  LinkNode* node = nullptr;
  const CloudStoreApi* store = nullptr;
  const ContactsApi* contacts = nullptr;
  const NotifyChatApi* notify = nullptr;
  const ChatPostmanApi* postman = nullptr;
  const ChatSyncApi* sync = nullptr;
  const ChatFilesApi* files = nullptr;
  const ChatBoxesApi* boxes = nullptr;
  const ChatGroupsApi* groups = nullptr;
  const ChatPresenceApi* presence = nullptr;
  const ChatSharingApi* sharing = nullptr;
};

// Changes of one chat not yet sent to the user interface.
struct ChatPending {
  std::vector<nlohmann::json> msgs;   // each id at most once, latest form, latest order
  std::vector<std::string> removed;   // each at most once, in recording order
};

// The chat's state on one node.
struct ChatState {
  ChatLinks links;  // filled while the node is built, read-only afterwards

  std::mutex store_mu;  // the chat lock (see the file comment)
  std::mutex list_mu;
  std::map<std::string, ChatListEntry, std::less<>> list_cache;
  std::mutex pending_mu;
  std::map<std::string, ChatPending, std::less<>> pending;
  std::atomic<uint64_t> last_order{0};  // order_now's floor while no chat sync gives times
  // What only tells the user about a received message (its events, toast, notification,
  // log line) waits here, in the order the messages were stored, so the sender has its
  // answer once the message is stored; one thread at a time runs them (announce_run_mu).
  std::mutex announce_mu;
  std::deque<std::function<void()>> announcements;
  std::mutex announce_run_mu;
  // The thread running them: an announcement that stores a message queues it behind
  // itself instead of waiting for the queue it is part of.
  std::atomic<std::thread::id> announce_thread{};
  // The chat's own documents (conversations, the outbox) as last read or written, so a
  // change neither reads nor parses the stored file again: every write of them goes
  // through the chat. At most kDocsCached of them, the least recently used go first.
  // A conversation's copy also keeps the compact text of each of its messages, in order
  // (null when not known): a write dumps only the messages it changed.
  using MessageTexts = std::vector<std::string>;
  struct CachedDoc {
    std::string key;
    std::shared_ptr<const nlohmann::json> doc;
    uint64_t used = 0;
    std::shared_ptr<MessageTexts> texts;
    std::shared_ptr<ChatListFacts> facts;  // of `doc`'s messages, null when not known
  };
  static constexpr size_t kDocsCached = 4;
  std::mutex docs_mu;
  std::vector<CachedDoc> docs;
  uint64_t docs_used = 0;
  uint64_t docs_written = 0;  // bumped by each write, drop and forget of the cache
  // The outbox was written or an outgoing file removed since the interface's count of what
  // waits was last made again: the next events of a conversation make it (a change of the
  // outbox is always followed by them, also when nothing will deliver for a while).
  std::atomic<bool> outbox_touched{false};
  // Empties the caches (closing the local Cloud).
  void forget_caches();
  // One log line per feature not in the build and node.
  void feature_missing(std::string_view what);

 private:
  std::mutex missing_mu_;
  std::set<std::string, std::less<>> missing_;
};

// ---- ids and JSON reading -----------------------------------------------------------------------

// "grp-" and 32 hex digits of either case, 36 bytes in all.
bool chat_is_group_id(std::string_view id);
// 1 to 64 ASCII letters and digits.
bool chat_valid_id(std::string_view id);
std::string chat_store_key(std::string_view chat_id);
// The limits of a conversation's "gone" records: their age after their "mts", and their
// number.
inline constexpr uint64_t kGoneKeepMs = 7'776'000'000;  // 90 days
inline constexpr size_t kGoneMax = 3000;
// Drops the records of `gone` (an object) past their age, then the oldest beyond the number.
void chat_gone_bound(nlohmann::json& gone, uint64_t now_ms);
// Equality of JSON values in which an integer never equals a fraction (1 is not 1.0).
bool json_same(const nlohmann::json& a, const nlohmann::json& b);

// ---- messages (pure; never throw on any JSON value) -----------------------------------------

// The stored form of a message from outside, or the refusal text. The kinds of other
// features ("file", "group_invite", "contact", "share_ask", "share_answer") go to their
// interfaces; an absent one refuses its kind.
Result<nlohmann::json> chat_clean_message(const ChatLinks& links, const nlohmann::json& message);
struct ChatNote {
  std::string title;
  std::string body;
};
Result<ChatNote> chat_check_note(const nlohmann::json& message);
// Reduces an avatar to its stored form: no photo or status, "set" true when a photo came.
void chat_status_fields(nlohmann::json& message);
std::optional<std::string> json_str_trimmed(const nlohmann::json& object, std::string_view key);
std::vector<std::string> json_collect_ids(const nlohmann::json& items, size_t limit);
// The one-line preview of a message, `limit` characters of its text.
std::string chat_preview_text(const nlohmann::json& message, size_t limit);
// {"out","text"(120),"at","nick"} of a message.
nlohmann::json chat_last_of(const nlohmann::json& message);

// ---- the store ------------------------------------------------------------------------------------

// The stored document, the default {"version":1,"messages":[],"unread":0} when none, or
// the store's error. Takes no lock.
Result<nlohmann::json> chat_load(ChatState& chat, std::string_view chat_id);
// The caller's change of one conversation: the message list, the unread count and the
// document (for "gone" and "cleared"). A failed change writes nothing.
using ChatChange = std::function<Status(nlohmann::json& messages, uint64_t& unread, nlohmann::json& doc)>;

// The message list as a change that names what it touches sees it: it reads the whole
// list but changes it only through at() and insert_in_order(), so a write of a long
// conversation neither copies nor compares the messages it left alone. A change that
// cannot name them takes whole(); the update then compares every message, as for a
// plain ChatChange. Not thread-safe; lives for one change.
class ChatListEdit {
 public:
  explicit ChatListEdit(nlohmann::json& messages);
  const nlohmann::json& list() const { return list_; }
  // The first message whose "id" is the string `id`.
  std::optional<size_t> find(std::string_view id) const;
  // The message at `i` (< size) to change in place; the first call keeps its earlier form.
  // REQUIRES: its "id" stays as it is (else the update compares the whole list).
  nlohmann::json& at(size_t i);
  // chat_insert_in_order; the message's position.
  size_t insert_in_order(nlohmann::json message);
  // Adds the message after the last one; its position.
  size_t append(nlohmann::json message);
  // A time for a message that comes now: `now`, or past the newest message already held
  // when that one's time is later (stamps issued ahead of the wall clock before a restart),
  // so that a message that comes later never stands before one that came earlier.
  uint64_t after_latest(uint64_t now) const;
  nlohmann::json& whole();
  // Whether a message whose "id" is `id` may be in the list (false: surely none), and an
  // "event_edit" message: answered from the facts without a look at every message.
  bool may_hold(std::string_view id) const;
  bool may_hold_event_edit() const;
  bool may_hold_share_ask() const;
  // Whether the conversation recorded `id` as removed ("gone"): a copy of a message it
  // removed (on its sender's word, or here) is not stored again.
  bool removed_before(std::string_view id) const;
  // For the update procedure: the document the list belongs to (for "gone").
  void use_doc(const nlohmann::json* doc) { doc_ = doc; }

  // For the update procedure: the facts of the list as it was before the change (null:
  // not known), then what was touched (ascending positions), whether whole() was taken,
  // and the list as it was before the change.
  void use_facts(const ChatListFacts* facts) { facts_ = facts; }
  std::vector<ChatTouched> touched() const;
  bool is_whole() const { return before_whole_.has_value(); }
  nlohmann::json before() const;

 private:
  struct Kept {
    size_t pos;
    std::optional<nlohmann::json> before;  // none: added
  };
  nlohmann::json& list_;
  std::vector<Kept> kept_;  // ascending positions
  std::optional<nlohmann::json> before_whole_;
  const ChatListFacts* facts_ = nullptr;
  const nlohmann::json* doc_ = nullptr;
  // Messages carrying `id` that the facts count, and whether a touched one carries it
  // (null facts: unknown).
  std::optional<uint32_t> counted(std::string_view id, bool& touched) const;
};
using ChatTrackedFn = std::function<Status(ChatListEdit& edit, uint64_t& unread)>;
// The ChatChange form of a change that names what it touches (it sees no document
// members). chat_update recognises it; called as a plain ChatChange it changes the list it
// is given.
struct ChatTrackedChange {
  ChatTrackedFn fn;
  Status operator()(nlohmann::json& messages, uint64_t& unread, nlohmann::json& doc) const;
};
ChatChange chat_tracked_change(ChatTrackedFn fn);
// Loads, changes, stamps, caps, writes when changed, wakes chat sync and records the
// change for the lists and the interface. A stored value that is not an object is
// refused with «переписка повреждена» and left as it is. Emits nothing.
Status chat_update(ChatState& chat, std::string_view chat_id, const ChatChange& change);

ChatListEntry chat_summary(ChatState& chat, std::string_view chat_id);
Result<nlohmann::json> chat_view_event(ChatState& chat, std::string_view chat_id);
// "comm_chat_upd" (or "comm_chat" when nothing is pending), then "comm_contact_upd".
void chat_emit_update(ChatState& chat, std::string_view chat_id);
void chat_emit_contact_update(ChatState& chat, std::string_view chat_id);

// Mark changes on the first message with the id.
ChatChange chat_update_mark_sent(std::string id);
ChatChange chat_update_mark_old_peer(std::string id);
ChatChange chat_update_set_file_cloud(std::string id, std::string cloud);
ChatChange chat_update_mark_file_delivered(std::string id);
ChatChange chat_update_mark_invite_wait(std::string id);
// Which "group_invite" cards to mark: the first invitation of the message `id` (incoming or
// own), or with no id every incoming card of the invitation `code` (an empty code names none).
struct InviteCardKey {
  std::string id;
  std::string code;
};
// Sets the cards' "joined" to `state`.
ChatChange chat_update_mark_invite(InviteCardKey key, std::string state);
// Appends an incoming message unless an incoming one of that id is stored; `added` says.
ChatChange chat_update_add_incoming(nlohmann::json message, uint64_t now_ms, bool& added);

// Puts a message where its time puts it: by "at" (else "ts", else 0), then by "id". Every
// write that adds a message goes through here, so own devices holding the same messages
// hold them in one order whichever arrived first. Searched from the end: a new message
// is nearly always the latest.
void chat_insert_in_order(nlohmann::json& messages, nlohmann::json message);
// The time that orders a message: "at", else "ts", else 0 (a negative or non-integer
// value counts as none).
uint64_t chat_message_time(const nlohmann::json& message);

// ---- sending and the outbox -------------------------------------------------------------------

// "comm_send": checks and trims the text, refuses while a share request waits, quotes
// `reply_id`, posts it (or hands it to the group).
Status chat_send_text(ChatState& chat, std::string_view chat_id, std::string_view text, std::string_view reply_id);
// Posts an own message to a contact: conversation copy "pending", outbox item, log line,
// event and postman kick, the copy and the item in one write. A failed write is returned;
// when the copy was stored without its item (a store that writes one document at a
// time), the copy is marked "failed".
Status chat_post(ChatState& chat, std::string_view contact_id, nlohmann::json message);

using OutboxChange = std::function<void(std::vector<nlohmann::json>& items)>;
Status chat_outbox_update(ChatState& chat, const OutboxChange& change);
// chat_update of `chat_id` and chat_outbox_update in one write, the conversation first:
// both documents change or neither does (a store that cannot write them together writes
// them in that order).
Status chat_update_with_outbox(ChatState& chat, std::string_view chat_id, const ChatChange& change,
                               const OutboxChange& outbox);
// A copy of the items; an unreadable outbox reads as empty.
std::vector<nlohmann::json> chat_outbox_items(ChatState& chat);
// Calls `visit` with each item as stored, in queue order, without copying the outbox: the
// stored document is shared and never changes in place. An unreadable outbox has no items.
void chat_outbox_each(ChatState& chat, const std::function<void(const nlohmann::json& item)>& visit);
std::string outbox_item_qid(const nlohmann::json& item);
// The stored mark of an item that may have reached the contact: set in one write right
// before a delivery pass sends the item or a deposit seals it for holders, kept until the
// item leaves the outbox (a deposit that no holder can have taken takes its own mark off).
// A change of a marked text follows as a request of its own; an unmarked one changes the
// copy only.
inline constexpr std::string_view kOutboxLeaving = "leaving";
bool outbox_item_leaving(const nlohmann::json& item);
// The item `qid` as it stands in the outbox, marked as leaving in the same write; nullopt
// when it is gone (delivered, removed or dropped meanwhile). A failed read or write is
// returned, and nothing is marked.
Result<std::optional<nlohmann::json>> chat_outbox_take_leaving(ChatState& chat, std::string_view qid);
// Takes the mark off the items `qid`: back in the queue, as no holder can have them.
OutboxChange chat_outbox_clear_leaving(std::string qid);
OutboxChange chat_outbox_remove_delivered(std::string qid, bool whole, nlohmann::json request);
OutboxChange chat_outbox_remove_qid(std::string qid);
OutboxChange chat_outbox_remove_contact(std::string contact);
OutboxChange chat_outbox_remove_handed(std::vector<nlohmann::json> handed);
OutboxChange chat_outbox_attach_box(std::string msg_id, std::string tag, nlohmann::json holders, uint64_t now_ms);
std::optional<nlohmann::json> chat_outbox_find_boxed(const std::vector<nlohmann::json>& items, std::string_view msg_id,
                                                     std::string_view tag);
bool chat_msg_is_pending_out(const std::vector<std::string>& ids, const nlohmann::json& message);
std::optional<nlohmann::json> find_item_by_id(const nlohmann::json& list, std::string_view id);

// ---- delivery outcomes (the postman's and the boxes' blocking jobs) ------------------------

std::vector<std::string> outbox_queued_contacts(ChatState& chat);
void delivery_outcome_delivered(ChatState& chat, std::string qid, std::string contact, nlohmann::json request,
                                bool whole, bool share_ask);
// delivery_outcome_delivered, and in the same outbox write the item `next_qid` taken as
// chat_outbox_take_leaving takes it (none when `next_qid` is empty): nullopt when that item
// is gone. A failed write is returned (it is logged as the delivered outcome's): then
// nothing is marked, and the delivered item stays queued.
Result<std::optional<nlohmann::json>> delivery_outcome_delivered_take_next(ChatState& chat, std::string qid,
                                                                           std::string contact, nlohmann::json request,
                                                                           bool whole, bool share_ask,
                                                                           std::string next_qid);
Status delivery_outcome_old_request(ChatState& chat, std::string qid);
void delivery_outcome_old_share(ChatState& chat, std::string qid, std::string contact, nlohmann::json message);
void delivery_outcome_old_kind(ChatState& chat, std::string qid, std::string contact);
// The contact lookup failed with `lookup_error`: the contact's queue fails with
// "не доставлено: " and that text.
Status delivery_outcome_contact_gone(ChatState& chat, std::string contact, std::string lookup_error);
void delivery_outcome_handed_over(ChatState& chat, std::vector<nlohmann::json> handed, std::string contact);
struct BoxHeld {
  std::string msg_id;
  std::string tag;
  nlohmann::json holders;  // array
  uint64_t extra = 0;
};
void delivery_outcome_box_held(ChatState& chat, BoxHeld box, std::string contact);
void share_msg_to_old_request(ChatState& chat, std::string contact, nlohmann::json message);

// The same on the blocking pool, for the postman's tasks (the state is kept alive).
asio::awaitable<Status> delivery_contact_gone_job(std::shared_ptr<ChatState> chat, std::string contact,
                                                  std::string lookup_error);
asio::awaitable<void> chat_fail_queued_job(std::shared_ptr<ChatState> chat, std::string contact, std::string text);

// ---- clearing and failing the queue -------------------------------------------------------

// The folder of outgoing chat files: the chat files feature's, else <data dir>/chat_files/out.
std::filesystem::path chat_files_out_dir(ChatState& chat);

// Empties the conversation, stamps "cleared", deletes own outgoing files of valid ids,
// withdraws its outbox items, emits.
Status chat_clear(ChatState& chat, std::string_view chat_id);
// chat_clear, then the log line "<id>…: переписка очищена".
Status chat_clear_logged(ChatState& chat, std::string_view chat_id);
// Takes the contact's items out of the outbox and, once that write succeeded, marks the
// queued messages "failed" with `text` (a copy already "sent" stays so). Marks that cannot
// be written put the items back, so the next delivery round fails them again.
void chat_fail_queued(ChatState& chat, std::string_view contact_id, std::string_view text);

// ---- calendar events and automatic lines ---------------------------------------------------

std::string chat_event_key(const nlohmann::json& message);
void chat_events_resolve(nlohmann::json& messages);
void chat_events_resolve_group(nlohmann::json& messages);
// The same for a tracked change: the whole list is taken only when an edit waits.
void chat_events_resolve_group(ChatListEdit& edit);
// Emits {"type":"comm_events","items":[…]} for at most 2000 chats.
void chat_list_events(ChatState& chat, const std::vector<std::string>& chat_ids);

// Writes the automatic line of `kind` ("share_out", "share_in", "share_by", "added") once
// per kind and key; failures are dropped.
void chat_add_share_event(ChatState& chat, std::string_view chat_id, std::string_view key, std::string_view kind,
                          std::string_view a, std::string_view b);
ChatChange chat_update_add_share_ask(std::string sid, uint64_t now_ms, nlohmann::json card, nlohmann::json devices,
                                     bool& added);
ChatChange chat_update_add_share(std::string sid, uint64_t now_ms, nlohmann::json card);

// ---- edits, reactions, deletions and receipts -------------------------------------------------

// The patch an edit applies ({"text"} or {"title","body"}), or the refusal.
Result<nlohmann::json> chat_check_edit(const nlohmann::json& stored, const nlohmann::json& content);
// «реакция — одно эмодзи» unless `emoji` is empty or one emoji of at most 16 bytes.
Status chat_check_reaction(std::string_view emoji);
// Sets (or, for the empty emoji, removes) one reactor's emoji; "reactions" is made an object.
void chat_reactions_update(nlohmann::json& message, std::string_view reactor, std::string_view emoji);
// A contact's "del", "edit", "rcpt" or "react" applied to the chat with the contact that
// owns `peer`: {"ok":true}, «вы не в контактах» or the check's refusal.
Result<nlohmann::json> chat_apply_peer_request(ChatState& chat, std::string_view peer, const nlohmann::json& request);

// The user's commands. A one-to-one request about a message is queued for the contact;
// a group's goes through chat_group_forward. An edit or removal of a one-to-one text
// changes the conversation, the text's queued copies and writes its request (when one is
// needed) in one write; holders of a text removed for everyone are told to drop it.
Status chat_edit(ChatState& chat, std::string_view chat_id, std::string_view msg_id, const nlohmann::json& command);
Status chat_delete(ChatState& chat, std::string_view chat_id, std::string_view msg_id, bool all);
Status chat_react(ChatState& chat, std::string_view chat_id, std::string_view msg_id, std::string_view emoji);
Status chat_group_forward(ChatState& chat, std::string_view chat_id, nlohmann::json payload);
// The "comm_chat" event (after the read mark when `read`).
Result<nlohmann::json> chat_show(ChatState& chat, std::string_view chat_id, bool read);
Status chat_mark_read(ChatState& chat, std::string_view chat_id);
// Marks the incoming messages of `ids` and queues one "rcpt" of the newly marked ones.
Status chat_send_receipts(ChatState& chat, std::string_view chat_id, const std::vector<std::string>& ids,
                          std::string_view what);

// ---- copies from own devices -------------------------------------------------------------------

// "chat_sync" and "chat_hand" of the own device `device`; every failure is an answer. A
// copy's edit or removal of a text still queued here reaches its queued copy in the write
// that merges it (with an "edit" behind a copy that may have left).
nlohmann::json chat_sync_serve(ChatState& chat, std::string_view device, const nlohmann::json& request);
nlohmann::json chat_hand_serve(ChatState& chat, std::string_view device, const nlohmann::json& request);
std::vector<nlohmann::json> chat_collect_qids(std::vector<nlohmann::json> items);
// Records a message's file state (failures dropped) and emits the chat in any case.
void chat_update_file_state(ChatState& chat, std::string_view chat_id, std::string_view msg_id, nlohmann::json file);

// ---- offers -----------------------------------------------------------------------------------------

// The gateway offer message from a home node's answer to "gw_offer_parts", or
// «дом не прислал пропуск».
Result<nlohmann::json> chat_gw_offer_from_home(const nlohmann::json& answer);
// "gw_offer": the pass of this device (`home` empty) or of the home node `home` posted to
// `contact`; reports only by a toast or an error event.
asio::awaitable<void> gw_offer_task(std::shared_ptr<LinkNode> node, std::string pass_id, std::string contact,
                                    std::string home);
// The family-cloud offer of "fc_offer" to a family member.
Status chat_send_famcloud_offer(ChatState& chat, LinkNode& node, std::string_view contact_id, std::string_view link,
                                const nlohmann::json& terms);

// ---- on a node: the protocol "korvel/chat/1" and incoming messages -----------------------------

inline constexpr std::string_view kChatAlpn = "korvel/chat/1";
// Answer texts of the server for people: the sender is no active contact; the message's
// kind is unknown here (followed by « the kind »). Senders act on the codes beside them
// (core/link/peer_answer.h), an unknown request kind on kCodeUnknownRequest.
inline constexpr std::string_view kChatNotContact = "вы не в контактах";
inline constexpr std::string_view kChatUnknownKind = "неизвестный вид сообщения";
inline constexpr std::string_view kChatCodeNotContact = "not_contact";
inline constexpr std::string_view kChatCodeUnknownKind = "unknown_message_kind";
inline constexpr FixedText kChatFixedTexts[] = {{kChatNotContact, kChatCodeNotContact},
                                                {kChatUnknownKind, kChatCodeUnknownKind}};

// One request of a contact's device `peer`: the answer, or the error sent back.
Result<nlohmann::json> chat_handle_request(LinkNode& node, std::string_view peer, const nlohmann::json& request);
// A message a contact's device `src` sent (itself, or through a box holder, then with
// `via`): validated, taken by its kind, stored once and announced. {"ok":true} or the
// refusal sent back.
Result<nlohmann::json> contact_store_message(LinkNode& node, const nlohmann::json& contact, std::string_view src,
                                             const nlohmann::json& message, const nlohmann::json* via = nullptr);

// The chat state of a node, or null when the node carries no chat.
ChatState* chat_of(LinkNode& node);

}  // namespace korvel
