// The plain Cloud folder of a storage device: the rules every Cloud folder operation
// shares.
//
// A Cloud folder is flat: every Cloud file is a regular file directly in it. Beside the
// files it holds hidden bookkeeping entries whose names begin with ".": `.labels.json`
// and `.sets.json` (cloud_labels.h, cloud_sets.h), the folder `.trash` with its
// `index.json` (cloud_trash.h), `.watch.json` (playback positions) and `.turns.json`
// (picture turns). Files being written carry names ending in ".part". Names inside a
// folder are compared byte for byte; a name that comes from outside (a peer, the user
// interface) reaches a file only through cloud_file_path.
//
// Categories, always in this order: "photo", "image", "video", "audio", "doc", "other".
// The category shown for a file (cloud_file_category) is its saved label when that names
// one of the six; otherwise the extension decides, and a JPEG among the photos stays a
// photo only when it carries camera data (cloud_meta_cached).
//
// Bookkeeping files are replaced whole, so every read-modify-write of one folder's
// bookkeeping (labels, sets, Trash index, turns, watch positions) runs under that
// folder's lock (CloudFolderLock), keyed by the folder's canonical path. The lock is
// re-entrant, so an operation that takes it may call others that take it too. Lock
// order: a folder lock before the labels cache lock; never two folder locks at once.
//
// Thread safety: every function may be called from any thread. The camera-photo cache and
// the folder locks belong to the node (CloudCaches, cloud_caches.h); the cache is bounded,
// and its lock is held only for one look-up or one store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

struct CloudCaches;

inline constexpr std::array<std::string_view, 6> kCloudCategories = {"photo", "image", "video",
                                                                      "audio", "doc",   "other"};

// True for one of the six category texts.
bool cloud_is_category(std::string_view text);

// The text after the last "." of `name`, with full Unicode lower-casing; nothing when the
// name holds no ".". A name ending in "." has the empty extension.
std::optional<std::string> cloud_name_ext(std::string_view name);

// `text` with full Unicode lower-casing (root locale); invalid UTF-8 becomes U+FFFD.
std::string cloud_lower(std::string_view text);

// The category by the name's extension alone (jpg, jpeg, heic, heif of a screenshot name
// give "image"); reads nothing from disk.
std::string_view cloud_category_by_ext(std::string_view name);

// True when the lower-cased name holds one of the screenshot words.
bool cloud_is_screenshot(std::string_view name);

// The sub-kind that the name decides within `category` ("vector", "screenshot", "sheet",
// "slides", "text"), or nothing.
std::optional<std::string_view> cloud_subkind(std::string_view name, std::string_view category);

// True when cloud_category_by_ext gives "photo" or "image".
bool cloud_is_picture_name(std::string_view name);

// True when the JPEG at `path` carries camera data in its first 64 KiB: exposure time,
// f-number, ISO speed or focal length in its first directory or its Exif directory, or a
// software tag with this system's own name in the data. Missing or unreadable files give
// false. Cached per (path, size, modification time); the cache is bounded and starts
// over when full.
bool cloud_meta_cached(CloudCaches& caches, const std::filesystem::path& path);

// The category a Cloud view shows for `name` in `folder` (see the file comment).
std::string cloud_file_category(CloudCaches& caches, const std::filesystem::path& folder, std::string_view name);

// The path of the regular file `name` directly in `folder` (links followed), or nothing.
// Refused without touching a file: the empty name, "." and "..", and names holding "/",
// "\" or a zero byte. Names beginning with "." are not refused here.
std::optional<std::filesystem::path> cloud_file_path(const std::filesystem::path& folder, std::string_view name);

// True when `name` is one plain component that cloud_file_path would look up.
bool cloud_name_plain(std::string_view name);

// The node's wall clock (CloudCaches::clock) in Unix milliseconds; 0 before 1970.
uint64_t cloud_now_ms(const CloudCaches& caches);

// Holds the bookkeeping lock of one Cloud folder while it lives. Two paths naming the same
// folder (through links, "..", a trailing slash) share one lock.
class CloudFolderLock {
 public:
  CloudFolderLock(CloudCaches& caches, const std::filesystem::path& folder);
  CloudFolderLock(const CloudFolderLock&) = delete;
  CloudFolderLock& operator=(const CloudFolderLock&) = delete;

 private:
  std::shared_ptr<std::recursive_mutex> mu_;
  std::unique_lock<std::recursive_mutex> lock_;
};

// For tests: how many camera tests read a file; the cache's size; a lower bound in place
// of kCameraCacheMax (0 restores it).
uint64_t test_camera_reads(const CloudCaches& caches);
size_t test_camera_cache_size(CloudCaches& caches);
void test_camera_cache_bound(CloudCaches& caches, size_t bound);

}  // namespace korvel
