// The disk-space watcher: once a minute it sorts the disks of the Cloud folder, the home
// folder and the data directory into Ok, Low and Crit, and warns (journal entry, desktop
// notification) when a disk gets worse or stays low long enough. The last level and
// warning time of each place are kept in `link_space.json` in the data directory, so a
// restart repeats no warning.
//
// Places on one disk (the same device number) are checked once, under the first place.
// Thresholds from the volume's total T: critical C = min(T/50, 2 GiB), low
// L = min(T/10, 10 GiB); Crit is left at C + C/4 free, Low at L + L/4. A Low warning
// repeats after 24 h, a Crit one after 3 h, both counted from the last warning.
//
// One check runs at a time (the watcher's own loop); nothing here holds a lock.
//
// Threads: the watcher's loop is its only caller, on the blocking pool; the callbacks
// of SpaceWorld are called from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/environment.h"

namespace korvel {

class LinkNode;

enum class SpaceLevel { Ok, Low, Crit };

struct SpaceRec {
  SpaceLevel level = SpaceLevel::Ok;
  uint64_t at = 0;  // Unix ms of the last warning, 0 when none
  bool operator==(const SpaceRec&) const = default;
};

struct SpacePlace {
  std::string id;       // "cloud", "home", "app"
  std::string display;  // shown in the warning
  std::filesystem::path path;
};

struct SpaceVolume {
  uint64_t free = 0;   // bytes the user may still write
  uint64_t total = 0;  // size of the volume
};

// What one check uses of the world; the watcher's loop gives the real ones, tests their own.
struct SpaceWorld {
  std::function<std::optional<SpaceVolume>(const std::filesystem::path&)> volume;
  // The device number of the file system that holds a path; nothing when it cannot be read.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> disk;
  // The node's environment, whose journal takes each warning (kind "device"); never null.
  std::shared_ptr<Environment> env;
  std::function<void(nlohmann::json event)> ui_event;
  // Tells the user's other own devices, unless the user is at this one.
  std::function<void(std::string_view title, std::string_view body)> tell_own_devices;
  bool stealth = false;
};

inline constexpr uint64_t kSpaceLowRepeatMs = 86'400'000;
inline constexpr uint64_t kSpaceCritRepeatMs = 10'800'000;

std::string_view space_level_text(SpaceLevel level);
// "{} МБ" below 1 GiB, else "{:.1} ГБ" with a decimal comma.
std::string space_size_text(uint64_t bytes);
// The level a place goes to with `free` of `total` bytes after `previous`.
SpaceLevel space_target(SpaceLevel previous, uint64_t free, uint64_t total);

std::map<std::string, SpaceRec> space_records_load(const std::filesystem::path& data_dir);

// One check of `places` (in order) at `now`: records in data_dir/link_space.json, which is
// replaced atomically and only when a record changed.
void space_check(const std::filesystem::path& data_dir, const std::vector<SpacePlace>& places,
                 std::string_view device_name, uint64_t now, const SpaceWorld& world);

// The places of this node: the Cloud folder on a stationary device when it exists, the
// home folder when HOME (else USERPROFILE) is set, the data directory.
std::vector<SpacePlace> space_places(LinkNode& node);
// One check of the node's places with the real volumes, journal and user interface.
void space_watch(LinkNode& node);

// The thumbnail cache folder of a node: `cloud-thumbs` in the data directory's cache.
std::filesystem::path cloud_thumb_cache_folder(const LinkNode& node);
// Starts, on a started node, the thumbnail sweep (stationary devices) and the disk-space
// watch: first check 10 s after start, then one a minute.
void cloud_watchers_start(const std::shared_ptr<LinkNode>& node);

}  // namespace korvel
