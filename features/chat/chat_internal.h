// Tolerant readers of message fields and the text rules shared by the chat's files. A
// field of the wrong type reads as absent; nothing here throws on any JSON value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/link/node.h"
#include "platform/p2p/endpoint.h"

#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/notify/notify.h"

namespace korvel {
// The router's handler of "korvel/chat/1" ("ChatHandler").
std::shared_ptr<p2p::ProtocolHandler> make_chat_handler(const Link& node);
}  // namespace korvel

namespace korvel::chat {

using Json = nlohmann::json;

// The member of an object, or null when `v` is no object or lacks it.
const Json* field(const Json& v, std::string_view key);
// A member that is a string.
std::optional<std::string> text_of(const Json& v, std::string_view key);
using json::text_or_empty;
bool is_unsigned(const Json& v);
std::optional<uint64_t> unsigned_of(const Json& v, std::string_view key);
uint64_t unsigned_or(const Json& v, std::string_view key, uint64_t def);
// True only for the JSON value true.
bool flag_true(const Json& v, std::string_view key);
// The member, or null.
Json value_or_null(const Json& v, std::string_view key);
// A member that is a number, as a double.
std::optional<double> number_of(const Json& v, std::string_view key);
bool id_equals(const Json& message, std::string_view id);
// An "avatar" marked "refresh": the sender's status told again with the picture its
// contacts have. It changes the contact's record only; neither side keeps a line of it.
bool is_status_refresh(const Json& message);

bool is_hex(std::string_view s, size_t digits);
std::string trim(std::string_view s);
std::string trim_end(std::string_view s);
size_t chars(std::string_view s);
std::string first_chars(std::string_view s, size_t n);

// The node of a chat state. REQUIRES: the state was built on a node (ChatLinks::node).
LinkNode& node_of(ChatState& chat);
// contact_get_writable through the contacts' interface, or «контакты ещё не
// поддерживаются в этой сборке» without it.
Result<Json> contact_writable(ChatState& chat, std::string_view contact_id);

// The compact text of a value, never throwing on text that is not UTF-8.
std::string dump_safe(const Json& v);
// 12 (or 16) random bytes as lower-case hex.
std::string random_hex(ChatState& chat, size_t bytes);
uint64_t now_ms(ChatState& chat);
// The time of a stamp: chat sync's clock when the node carries it, else now_ms.
uint64_t stamp_now(ChatState& chat);
// The time a new message is stored at: strictly rising on this device, so two messages
// never share one and the conversation's order is the order they came in.
uint64_t order_now(ChatState& chat);
void comm_log(ChatState& chat, std::string_view line);
void emit(ChatState& chat, Json event);
// Whether the local Cloud is open now (false without the Cloud in the build).
bool cloud_open(ChatState& chat);
// One of the chat's own documents through its cache: null when none is stored. A put
// keeps the written value once the store took it and forgets the key when it failed.
Result<std::shared_ptr<const Json>> doc_get(ChatState& chat, std::string_view key);
// One document of a write: its key, its new content and, for a conversation, the compact
// text of each message of its "messages" in order (else null: the whole is dumped).
struct DocWrite {
  std::string key;
  std::shared_ptr<const Json> doc;
  std::shared_ptr<ChatState::MessageTexts> texts;
  std::shared_ptr<ChatListFacts> facts;  // kept with the written copy
};
Status doc_put(ChatState& chat, DocWrite write);
// The compact text of `doc` (an object) whose "messages" are the given texts, the same
// text as json::dump_compact gives.
std::string dump_with_texts(const Json& doc, const ChatState::MessageTexts& texts);
// The documents in one store write (CloudStoreApi::put_many: all or none), else (a store
// that cannot) doc_put of each in turn, stopping at the first failure; `done` counts
// those the store took.
Status doc_put_many(ChatState& chat, const std::vector<DocWrite>& writes, size_t& done);
// What an update showed the interface: the changed messages (in new-list order) and the
// removed ids (ascending).
struct ListDelta {
  std::vector<Json> changed;
  std::vector<std::string> removed;
};
// A conversation change worked out under the chat lock and not yet written: `written` is
// the new document, null when nothing changed; `delta`, `entry` and `count` describe the
// list after it.
struct PreparedUpdate {
  std::string key;
  std::shared_ptr<const Json> written;
  std::shared_ptr<ChatState::MessageTexts> texts;  // of `written`'s messages
  std::shared_ptr<ChatListFacts> facts;             // of `written`'s messages, or null
  ListDelta delta;
  ChatListEntry entry;
  size_t count = 0;
  bool lists_same = true;
  uint64_t now = 0;
  uint64_t unread = 0;
  MonoTime started{};
};
Result<PreparedUpdate> prepare_update_locked(ChatState& chat, std::string_view chat_id, const ChatChange& change);
// The rest of update_locked once `p.written` (if any) is stored: the slow-write line, the
// chat sync's note, the list entry and the pending interface change. `entry_moved`, when
// given, tells whether the list entry differs from the one cached before (or none was).
void finish_update_locked(ChatState& chat, std::string_view chat_id, const PreparedUpdate& p, bool& changed,
                          bool* entry_moved = nullptr);
// A stored document for a change in place under the chat lock: the cached one itself,
// taken out of the cache, when no reader holds it; else a copy. One the change left as it
// was goes back with doc_keep_unchanged.
Result<std::shared_ptr<Json>> doc_take_plain(ChatState& chat, std::string_view key);
void doc_keep_unchanged(ChatState& chat, std::string_view key, std::shared_ptr<Json> doc);
// An outbox change that tells whether it changed the items, so that the stored ones need
// not be copied to find out.
using OutboxEdit = std::function<bool(std::vector<Json>& items)>;
// An OutboxChange as an edit: it compares the items with a copy made before.
OutboxEdit outbox_edit_of(const OutboxChange& change);
// chat_update_with_outbox by an edit that also tells whether the chat's list entry moved
// (false when nothing was stored).
Status update_with_outbox(ChatState& chat, std::string_view chat_id, const ChatChange& change, const OutboxEdit& outbox,
                          bool& entry_moved);
// chat_outbox_update by an edit.
Status outbox_update(ChatState& chat, const OutboxEdit& edit);
// The outbox document after `edit`, null when nothing changed. Under the chat lock.
Result<std::shared_ptr<const Json>> outbox_prepare_locked(ChatState& chat, const OutboxEdit& edit);

// A change of an own text of a one-to-one chat, carried into its queued copies inside the
// outbox write that carries the conversation's change (a kill never leaves one without the
// other). A copy whose old form may reach the contact anyway (holders keep a sealed copy,
// or a pass took it to send or to deposit) needs a request of its own behind it.
struct QueuedEdit {
  bool copy = false;        // a queued copy was found (and took the patch)
  bool may_be_old = false;  // its old form may reach the contact
  bool changed = false;     // the items changed
};
// Sets the patch's keys in the first queued copy of `msg_id` of chat `chat_id`.
QueuedEdit outbox_apply_edit(std::vector<Json>& items, std::string_view chat_id, std::string_view msg_id,
                             const Json& patch);
struct QueuedRemoval {
  bool dropped = false;
  bool may_have_left = false;
  std::vector<Json> boxed;  // the dropped items whose copies holders keep
};
// Drops every queued copy of `msg_id` of chat `chat_id`.
QueuedRemoval outbox_drop_copies(std::vector<Json>& items, std::string_view chat_id, std::string_view msg_id);
// Tells the holders of the dropped items `boxed` to drop their copies. Outside the chat lock.
void holders_drop(ChatState& chat, const std::vector<Json>& boxed);
// A request item for the contact, with a fresh queue id, as the postman queues one.
Json request_item(ChatState& chat, std::string_view contact, Json request);
// The postman's log line and kick for request items the chat wrote itself.
void requests_queued(ChatState& chat, std::string_view contact, const std::vector<Json>& items);
// {"t": "edit", "id": msg_id} with the patch's keys.
Json edit_request(const Json& patch, std::string_view msg_id);
// chat_emit_update in two steps: the interface events, then the badges and title bar,
// whose files are written to disk (a caller with more to do first writes them last).
void emit_update_events(ChatState& chat, std::string_view chat_id);
void write_badges(ChatState& chat);
// emit_update_events for an announcement that may run after later changes of the chat
// were shown: the recorded changes if any (none left means the window has them already),
// then "comm_contact_upd".
void emit_pending_events(ChatState& chat, std::string_view chat_id);
// Queues what tells the user about a stored message; with kAnnouncementsMax waiting the
// caller runs the queue itself, so a flood slows its senders instead of growing it.
inline constexpr size_t kAnnouncementsMax = 64;
void announce_later(ChatState& chat, std::function<void()> announce);
// Runs the queued announcements in order, then writes the badges once for each batch
// (they are recomputed from the store, so the last write shows every message). A call
// from inside an announcement returns at once.
void announce_run(ChatState& chat);
// chat_update under the chat lock; `changed` when the lists, "gone" or "cleared" changed.
Status update_locked(ChatState& chat, std::string_view chat_id, const ChatChange& change, bool& changed);
// chat_fail_queued with its outcome: an error when the outbox or the marks were not written.
Status fail_queued(ChatState& chat, std::string_view contact_id, std::string_view text);
// The string elements of an array, at most `limit` of them (others skipped, not counted).
std::vector<std::string> strings_of(const Json& list, size_t limit);
// The removal of one message's file in chat_files_out_dir (only a plain id names a file;
// a missing file is no error).
void remove_out_file(ChatState& chat, std::string_view id);
// chat_insert_in_order, giving the message's position.
size_t insert_in_order(Json& messages, Json message);
// Whether an event edit waits to be settled (chat_events_resolve would change something).
bool events_pending(const Json& messages);
// chat_events_resolve for a tracked change: the whole list only when an edit waits.
void events_resolve(ChatListEdit& edit);
// Runs `fn` on the first message whose "id" is `id` (a string); false when none.
bool with_message(Json& messages, std::string_view id, const std::function<void(Json&)>& fn);
// The message text of an error with its causes.
std::string error_text(const Error& e);
// chat_post whose message is first looked over against the stored list, inside the same
// write: `look` may refuse (nothing is written) or fill in the message. Looking under the
// chat lock also spares a second read of a conversation that a delivery mark holds.
using PostLook = std::function<Status(const ChatListEdit& stored, Json& message)>;
Status post(ChatState& chat, std::string_view contact_id, Json message, const PostLook& look);

}  // namespace korvel::chat
