// The rules of chat sync between one user's own devices, as pure functions over JSON
// values: the change stamps every conversation write sets, the merge of a copy from
// another own device, the selection and batching of what one device sends another,
// and the clock that issues every stamp. None of them throws on any JSON value.
//
// Stamps. A message carries "mts" (when it last changed on whichever device changed it;
// travels between devices and decides which copy wins) and "lts" (when this device last
// wrote it; local only, compared with the marks). A conversation carries "gone"
// {id: {"mts","lts"}} for removed messages (at most 3000, each kept 90 days after its
// "mts") and "cleared" {"mts","lts"}. A stamp reads as a number only when it is a
// non-negative integer; anything else reads as 0, "absent".
//
// Request "chat_sync" of "korvel/link/1": {"t":"chat_sync","chats":[ChatSyncEntry…]},
// answered {"ok":true} or {"error":text}. ChatSyncEntry: {"contact": id, "msgs": [messages
// without "lts"], "gone": {id: mts}, "cleared": mts|null}; "gone" and "cleared" ride only
// on a conversation's first entry of a synchronisation.
//
// Thread safety: the functions touch only their arguments; SyncClock is safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "features/chat/chat.h"

namespace korvel {

inline constexpr size_t kSyncBatchBytes = 2'097'152;  // message text per request

// A stamp value: the non-negative integer, else 0.
uint64_t sync_stamp_of(const nlohmann::json& value);
// The stamp under `key` of an object, 0 when absent or not an object.
uint64_t sync_stamp_at(const nlohmann::json& object, std::string_view key);

// The one time source of a node's stamps, marks and change times: Unix ms that never
// repeat and never go back, max(wall, last issued + 1). Seeded at start from the largest
// stored mark, so that a wall clock set back cannot stamp a change below a mark.
class SyncClock {
 public:
  uint64_t issue(int64_t wall_ms);
  void seed(uint64_t at_least);
  uint64_t last() const { return last_.load(); }

 private:
  std::atomic<uint64_t> last_{0};
};

// Stamps one write of a conversation: `old_messages` as stored before, `new_messages`
// after the change (stamps written into it), `doc` for "gone" (written) and "cleared"
// (read). Runs after the change and before the 5000-message cap.
void chatsync_stamp(const nlohmann::json& old_messages, nlohmann::json& new_messages, nlohmann::json& doc,
                    uint64_t now_ms);

// chatsync_stamp for a write that touched only `touched` (positions in `new_messages`,
// ascending, with their earlier forms) of a list whose messages are objects with distinct
// ids, kept every other message as it was and removed none: the same stamps, without a
// look at the messages it left alone.
void chatsync_stamp_touched(std::span<const ChatTouched> touched, nlohmann::json& new_messages, uint64_t now_ms);

// The two steps as a node runs them, with its clock. A wall clock set back lags behind
// stamps this device already holds, and an edit, removal or clear stamped below the copy
// it replaces would lose on the other devices while it won here: so the clock first
// learns every stamp a merge takes, and a write is stamped after every stamp it touches.
void chatsync_stamp_clocked(SyncClock& clock, const nlohmann::json& old_messages, nlohmann::json& new_messages,
                            nlohmann::json& doc, uint64_t now_ms);
// `latest_before`: the greatest "mts" of the list before the change (kept by the chat, so
// a write need not look at every message for it).
void chatsync_stamp_touched_clocked(SyncClock& clock, std::span<const ChatTouched> touched, nlohmann::json& new_messages,
                                    const nlohmann::json& doc, uint64_t now_ms, uint64_t latest_before);
bool chatsync_merge_clocked(SyncClock& clock, nlohmann::json& local_messages, uint64_t& unread, nlohmann::json& doc,
                            const nlohmann::json& entry, uint64_t now_ms);

// Folds one ChatSyncEntry into the local messages, unread counter and document
// ("cleared", "gone"); true when anything changed. Messages whose id breaks the chat's
// id rule are not taken: ids name files on this device.
bool chatsync_merge(nlohmann::json& local_messages, uint64_t& unread, nlohmann::json& doc,
                    const nlohmann::json& entry, uint64_t now_ms);

// What one conversation has to send since `mark`: its messages (without "lts"), removal
// records and clear mark with "lts" at or after the mark; nullopt when nothing.
struct SyncSelection {
  std::string contact;
  nlohmann::json msgs = nlohmann::json::array();
  nlohmann::json gone = nlohmann::json::object();
  nlohmann::json cleared;  // number or null
};
std::optional<SyncSelection> chatsync_select(std::string contact, const nlohmann::json& doc, uint64_t mark);

// Cuts selections into batches of ChatSyncEntry whose message texts add up to at most
// `limit` bytes; a message is never split and a batch holding nothing takes any one.
class SyncBatcher {
 public:
  explicit SyncBatcher(size_t limit = kSyncBatchBytes) : limit_(limit) {}
  void add(SyncSelection selection);
  // The batches in order; the batcher is spent.
  std::vector<nlohmann::json> finish();

 private:
  void close_part(const SyncSelection& s, nlohmann::json& part, bool& first);
  size_t limit_;
  size_t total_ = 0;
  nlohmann::json batch_ = nlohmann::json::array();
  std::vector<nlohmann::json> done_;
};

// Reads the contact list and, one at a time, each contact's conversation, and batches
// what changed since `mark`. The first failure of either reader fails it all.
using ContactsReader = std::function<Result<nlohmann::json>()>;                  // the list (array)
using ChatReader = std::function<Result<nlohmann::json>(std::string_view id)>;  // the document
Result<std::vector<nlohmann::json>> chatsync_collect(const ContactsReader& contacts, const ChatReader& chat,
                                                     uint64_t mark);

// The number of messages in all "msgs" of the batches.
size_t chatsync_count_msgs(const std::vector<nlohmann::json>& batches);

// Reads the "marks" of the stored sync document: device id → mark; a missing or
// malformed document or "marks" reads as none.
std::vector<std::pair<std::string, uint64_t>> chatsync_marks_read(const nlohmann::json& doc);

}  // namespace korvel
