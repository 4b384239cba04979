// The link's traffic counters: bytes relayed per category and direction since a start
// time kept in "link_stats.json", and the own devices that use this device as their
// internet exit.
//
// One NetStats per running link, loaded at link start and owned by the node. Relaying
// tasks add to the counters with atomic additions (no lock); snapshots and saves read
// them without a lock. The exit-client map stands behind its own mutex, held only to
// insert, or to prune and copy. Ages of exit clients are counted on the monotonic
// clock the caller passes (the node's clock), so a wall-clock jump never drops one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace korvel {

class Environment;

// The traffic categories by index; the keys below name them in files and answers.
enum NetCategory : std::size_t {
  kNetInternet = 0,  // browser connections the proxy sends straight out
  kNetDht = 1,
  kNetVia = 2,
  kNetExit = 3,  // relayed to the internet for another own device
  kNetSync = 4,
};
inline constexpr std::size_t kNetCategories = 5;
inline constexpr std::array<std::string_view, kNetCategories> kNetCategoryKeys = {"internet", "dht", "via", "exit",
                                                                                  "sync"};

// An exit client not active for this long is no longer listed.
inline constexpr std::chrono::seconds kExitClientWindow{30};

struct NetStats {
  std::filesystem::path path;  // "link_stats.json"; empty: never saved
  std::array<std::atomic<uint64_t>, kNetCategories> up{};
  std::array<std::atomic<uint64_t>, kNetCategories> down{};
  std::atomic<uint64_t> since{0};  // Unix ms from which the totals count
  std::mutex exit_clients_mu;
  std::map<std::string, MonoTime> exit_clients;  // device id -> last activity
  std::atomic<int64_t> exit_relays{0};           // exit relays in progress
};

// Reads "link_stats.json" in `data_dir`; never fails. A missing or broken file gives
// zero totals (a broken one is moved aside first, see core/link/loaders.h); at most five
// pairs are taken, missing ones are zero; a "since" of 0 or none becomes `now_ms`.
std::shared_ptr<NetStats> netstats_load(const std::filesystem::path& data_dir, uint64_t now_ms,
                                        Environment* env = nullptr);
// {"totals":[[u0,d0],...,[u4,d4]],"since":n}: always five pairs, one line.
std::string netstats_file_text(const NetStats& stats);
// Writes the file atomically (a save cut short leaves the previous one); the next save
// writes the totals again after a failure.
Status netstats_save(const NetStats& stats);

// {"up": n, "down": n}.
nlohmann::json link_stat_row(uint64_t up, uint64_t down);
// One row per category key and "since"; members in ascending key order.
nlohmann::json netstats_snapshot(const NetStats& stats);

// Records `now` as the last activity of exit client `id`.
void netstats_touch(NetStats& stats, std::string_view id, MonoTime now);
// The ids active less than 30 whole seconds before `now` (in no order); the others are
// dropped from the map. An activity stamped after `now` counts as active.
std::vector<std::string> netstats_exit_clients(NetStats& stats, MonoTime now);

}  // namespace korvel
