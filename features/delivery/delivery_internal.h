// The delivery feature's per-node state, shared by the files of the feature.
//
// Lock order: the queue lock before the pending lock (only transfer_save holds both) and
// the queue lock before the notice lock (only the status summary holds both); every
// other lock is taken alone.
//
// Threads: any thread may call the feature's operations; tasks run on the node's executor.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "features/delivery/delivery.h"

namespace korvel {

class Environment;

// The transfers of one direction in progress (id -> size, done), and the sizes of those
// finished since the totals were last reset.
struct TransferTotals {
  std::map<std::string, std::pair<uint64_t, uint64_t>> active;
  uint64_t finished_bytes = 0;
};

struct DeliveryState {
  std::filesystem::path data_dir;

  std::mutex items_mu;
  std::vector<TrItem> items;
  std::mutex pending_mu;
  std::vector<Pending> pending;

  // Batch -> the count of received files last journaled for it.
  std::mutex reported_mu;
  std::vector<std::pair<std::string, uint64_t>> reported;
  std::mutex publish_mu;
  std::optional<MonoTime> last_progress;
  std::mutex notice_mu;
  std::optional<nlohmann::json> notice;
  std::mutex badge_mu;
  std::optional<MonoTime> last_badge;

  std::mutex totals_mu;
  TransferTotals up;
  TransferTotals down;
  std::mutex emit_mu;
  std::optional<MonoTime> last_emit;
  bool last_active = false;
  bool last_paused = false;
  std::atomic<bool> worker_running{false};
  // The Cloud upload pause flag and the cancel generation (raised by each cancel-all),
  // which every Cloud push and fetch reads without a lock.
  std::atomic<bool> paused{false};
  std::atomic<uint64_t> cancels{0};
  // Test hook: called by a cancel-all between its listing of the outbox and its removal
  // of the records.
  std::function<void()> test_cancel_listed;

  std::mutex recent_mu;
  std::optional<MonoTime> recent_at;
  nlohmann::json recent = nlohmann::json::array();
};

// A JSON integer that is not negative, whether it was read from text (unsigned) or built
// in code (signed); nothing for any other value.
std::optional<uint64_t> json_unsigned(const nlohmann::json& v);

// The state of a node that carries the feature, else null.
DeliveryState* delivery_state(const LinkNode& node);
// The storage devices as the Cloud side lists them, without it the kernel's.
std::vector<StorageCandidate> delivery_storage_nodes(LinkNode& node);
std::filesystem::path transfer_file(const DeliveryState& st);
std::filesystem::path cloud_outbox_dir(const LinkNode& node);

// Reads `transit.json` of `data_dir` by the rules of the feature header; its log lines go
// to `env`.
std::shared_ptr<DeliveryState> delivery_state_load(const std::filesystem::path& data_dir, Environment& env);

// The files of a Cloud folder listing (the outbox for the totals and the cancel-all).
struct ListedFile {
  std::filesystem::path path;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
};
struct OutboxFiles {
  std::vector<ListedFile> files;
  uint64_t bytes = 0;
};
// Regular files only; hidden names, ".part" names and files dated before 1970 left out;
// an unreadable folder gives none.
OutboxFiles list_cloud_files(const std::filesystem::path& folder);

// The node's monotonic now and Unix ms.
MonoTime delivery_mono_now(const LinkNode& node);
uint64_t delivery_now_ms(const LinkNode& node);

}  // namespace korvel
