// The state of the notify feature on one node and the record forms it keeps, shared by
// its source files.
//
// Files of the link data directory, each written whole through the one state writer
// (core/link/state_writer.h: atomic, 0600, serialised per file); a file that exists but
// does not read is moved aside with a diagnostic line and a journal entry, never read
// as empty:
//   link_wake.json      WakeReg, compact JSON, keys in declared order
//   link_notify.json    the pending store: "KVN1" and the XChaCha20-Poly1305 blob of the
//                       compact JSON object {device id: [Notif, ...]}, under a key derived
//                       from the device key; a plain JSON object of an older build is
//                       read once and sealed at the next save
//   link_badges.json    the badges record, compact JSON
//   link_titlebar.json  the title-bar summary, compact JSON
// The last two are derived views for the window: never read back, rewritten from the
// stored state by the first pass after a start, and handed to the process's writer of
// derived files (derived_file_post: no flush, off the caller's thread), so after a power
// cut or a kill either may be old or empty until then.
//
// Locks: each member group has its own std::mutex, held only to copy or change it. The
// wake record lock comes before the device-tree lock; no other two are held together.
//
// Threads: any thread, under the lock rules above.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/crypto.h"
#include "core/link/feature_records.h"

namespace korvel {

class LinkNode;

// ---- wake registration ------------------------------------------------------------------

using WakePairText = std::pair<std::string, std::string>;  // id (32 hex), key (64 hex)

struct ContactWake {
  std::string id;
  std::string key;
  bool registered = false;
  bool operator==(const ContactWake&) const = default;
};

struct WakeReg {
  std::string token;
  std::string id;
  std::string key;
  bool registered = false;
  std::optional<WakePairText> old;
  std::vector<std::string> tree;
  std::map<std::string, ContactWake> contacts;
  std::vector<WakePairText> contacts_old;
  bool operator==(const WakeReg&) const = default;
};

std::string wake_reg_to_text(const WakeReg& reg);
Result<WakeReg> wake_reg_from_text(std::string_view text);

// ---- notifications (the record is the kernel's Notif) -------------------------------------

using PendingTable = std::map<std::string, std::vector<Notif>>;

inline constexpr std::size_t kPendingPerDevice = 200;
inline constexpr uint64_t kPendingMaxAgeMs = 604'800'000;
inline constexpr std::size_t kSeenMax = 1000;

// ---- the feature state ------------------------------------------------------------------

struct NotifyFeatureState {
  std::filesystem::path data_dir;
  SecretKey file_key;  // seals link_notify.json

  std::mutex wake_mu;  // the record lock
  WakeReg wake;
  std::mutex own_wake_times_mu;
  std::map<std::string, MonoTime> own_wake_times;
  std::atomic<bool> wake_register_running{false};
  // Set once the feature's start step ran: from then on it follows tree saves and pings.
  std::atomic<bool> started{false};
  std::mutex wake_push_times_mu;
  std::map<std::string, MonoTime> wake_push_times;

  std::mutex pending_mu;
  PendingTable pending;
  std::mutex delivering_mu;
  std::set<std::string> delivering;
  std::mutex seen_mu;
  std::deque<std::string> seen;
  std::mutex site_times_mu;
  std::map<std::string, std::deque<MonoTime>> site_times;
  std::mutex awaiting_mu;
  std::set<std::string> awaiting;

  std::mutex badges_mu;
  nlohmann::json badges;  // null until the first computation
  std::mutex titlebar_mu;
  nlohmann::json titlebar;  // null until the first computation
};

NotifyFeatureState& notify_state(LinkNode& node);

// The pending store's file text (sealed) and its reader; a plain object is accepted too.
std::string pending_to_text(const PendingTable& table, const SecretKey& key);
Result<PendingTable> pending_from_text(std::string_view text, const SecretKey& key);
// The table without the records older than 7 days and without empty lists.
PendingTable pending_prune(PendingTable table, uint64_t now_ms);

}  // namespace korvel
