// The sync task of one node and its synchronisation towards one own device.
//
// The task runs until its runtime stops: a pass right after it starts, then one after
// each wake-up (1.5 s later, so a burst of writes gives one pass) or each minute. A pass
// serves the sync targets one after another, skipping a device whose last link check
// failed; it sends nothing while the local Cloud is closed, in stealth mode or on a
// headless server. A synchronisation sends its batches in order, each bounded by 30 s;
// the first failure ends it and leaves the mark, which moves to the time the
// synchronisation began only when every batch was accepted.
//
// Log lines (comm.log), word for word:
//   "синхронизация: «{device}» — {n} сообщений за {ms} мс"
//   "синхронизация: переписка не прочитана: {error}"
//   "синхронизация: у своего устройства «{device}» старая версия — переписка туда не уходит" (once
//   per device and process)
//   "синхронизация: «{device}» ({entries} переписок): {error}"
//   "синхронизация: «{device}» не ответило за 30 с"
//   "синхронизация: {failure}" (the blocking step itself failed)
//
// Locks: the kick time, the old-version set and the marks cache each have their own
// mutex, held only for a map operation, never across a wait, the store or a log call.
// The time a synchronisation begins is read under the chat lock, so that a write
// stamped before it is stored before the conversations are read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/runtime.h"
#include "features/chat_sync/chatsync_rules.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

inline constexpr std::string_view kChatSyncDoc = "comm_chat_sync";
inline constexpr std::chrono::seconds kSyncRequestLimit{30};
inline constexpr std::chrono::seconds kSyncPeriod{60};
inline constexpr std::chrono::milliseconds kSyncDebounce{1500};
inline constexpr std::chrono::seconds kKickThrottle{20};

struct ChatSyncState {
  SyncClock clock;
  // The last conversation change or sync request, from `clock`.
  std::atomic<uint64_t> changed_ms{0};
  Notify wake;  // one permit kept
  std::atomic<bool> task_started{false};
  std::atomic<uint64_t> test_passes{0};  // passes the task began
  std::atomic<bool> test_idle{false};    // the task waits for a wake-up, no pass running
  // The runtime the task runs on (the postman's), where the asks and the synchronisations
  // back run too; unset before the task started: the node's.
  std::mutex exec_mu;
  std::optional<Executor> executor;

  std::mutex kick_mu;
  std::optional<MonoTime> kick_at;
  std::mutex old_mu;
  std::set<std::string, std::less<>> old_devices;
  std::mutex marks_mu;
  std::optional<std::map<std::string, uint64_t, std::less<>>> marks;  // nullopt: not loaded
  std::atomic<bool> marks_loaded{false};  // read from the store once (the clock is seeded)
};

ChatSyncState* chatsync_of(LinkNode& node);

// The node's stamp clock read now.
uint64_t chatsync_now(LinkNode& node);
// A conversation changed (or a sync was asked for): the task's next pass sends it.
void chatsync_note_change(LinkNode& node, uint64_t at_ms);

// Paired own devices in peer-list order, without headless ones.
std::vector<std::string> chatsync_targets(LinkNode& node);
// False only when the device's last link check found no connection.
bool chatsync_device_ok(LinkNode& node, std::string_view device_id);
// Whether this device takes part at all now (Cloud open, no stealth mode, not headless).
bool chatsync_may_send(LinkNode& node);

// The device's mark (0 when none), or the store's failure.
Result<uint64_t> chatsync_mark_get(LinkNode& node, std::string_view device_id);
// Sets the mark and writes the document; a write failure is dropped.
void chatsync_mark_set(LinkNode& node, std::string_view device_id, uint64_t mark);

struct SyncPlan {
  uint64_t t0 = 0;
  std::vector<nlohmann::json> batches;
};
// The prepare step (blocking): nothing to do, what to send, or the reading failure.
Result<std::optional<SyncPlan>> chatsync_prepare(Link node, std::string device_id, uint64_t changed_ms);

// Holds the node only during a pass; ends once the node is gone.
asio::awaitable<void> chatsync_task(std::weak_ptr<LinkNode> node, std::shared_ptr<ChatSyncState> state);
asio::awaitable<void> chatsync_with_device(Link node, std::string device_id);
void chatsync_kick(const Link& node);
void chatsync_reset_kick(LinkNode& node);
// Spawns chatsync_with_device towards `device_id` (the copy server's sync back).
void chatsync_device_task(const Link& node, std::string device_id);

}  // namespace korvel
