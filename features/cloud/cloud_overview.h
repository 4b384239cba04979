// The category list and the folder summary of a Cloud folder. Neither decodes a picture
// unless asked to: the list reads cached thumbnails only and marks the missing ones, the
// summary makes thumbnails only when asked for. Both run on the blocking pool and never
// fail; whatever cannot be read counts as empty.
//
// Threads: any thread of the blocking pool, several calls at once; no lock is held
// while a file is read or a picture decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace korvel {

struct CloudCaches;

inline constexpr size_t kListRows = 300;
// Thumbnail limits: this device's own list and the answer to another own device.
inline constexpr size_t kListThumbsOwn = 300;
inline constexpr size_t kListThumbsPeer = 150;
inline constexpr uint64_t kTrashPurgeEveryMs = 3'600'000;

// The rows of `category`, newest first, at most kListRows; true when a row waits for its
// thumbnail ("wait": true), which the fill job makes.
std::pair<nlohmann::json, bool> cloud_list_category(CloudCaches& caches, const std::filesystem::path& folder,
                                                    const std::filesystem::path& cache, std::string_view category,
                                                    size_t thumb_limit);

// {"disk_total", "disk_free", "used", "photos", "trash"} of `folder`, which is created when
// missing. Purges the Trash of entries past their time at most once an hour per process.
nlohmann::json cloud_summary(CloudCaches& caches, const std::filesystem::path& folder,
                             const std::filesystem::path& cache, bool with_thumbs);

// For tests: the stamp of the last purge (0 lets the next summary purge).
void test_trash_purge_stamp(CloudCaches& caches, uint64_t stamp);
uint64_t test_trash_purge_stamp_get(const CloudCaches& caches);

}  // namespace korvel
