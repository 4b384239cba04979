// The Trash of a Cloud folder.
//
// Layout: the folder `.trash` inside the Cloud folder holds one file per entry, named by
// the entry's id (the deleted file's content, moved unchanged), and `index.json`: one JSON
// array of records, compact JSON with keys in byte order. A record (keys beyond these
// survive every rewrite):
//   "id"          text      "<deleted_at>-<n>", also the name of the stored file
//   "name"        text      the file's name in the Cloud folder at deletion
//   "size"        unsigned  bytes
//   "cat", "sub"  text      the category and sub-kind the views showed
//   "label_cat", "label_sub"  text  the file's saved label, empty when none
//   "deleted_at"  unsigned  Unix ms
//   "by"          text      who asked for the deletion
// Only a valid id (1 to 40 characters, each a decimal digit or "-") is ever joined to the
// `.trash` path; a record with any other id never leads to a file operation. Entries are
// kept for 5 days from "deleted_at".
//
// Every read-modify-write of the index runs under the folder's CloudFolderLock, so a purge,
// an erase, a restore and a move into the Trash on one folder never overwrite each other.
// All operations run on the caller's thread (the blocking pool or a Cloud task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel {

struct CloudCaches;

inline constexpr uint64_t kTrashKeepMs = 432'000'000;
// How many numbered names the free-name search tries before it gives up.
inline constexpr int kFreeNameTries = 10'000;

// True for 1 to 40 characters, each a decimal digit or "-".
bool cloud_trash_id_valid(std::string_view id);

// The records of folder/.trash/index.json; empty when missing, unreadable or not an array.
nlohmann::json cloud_trash_index_load(const std::filesystem::path& folder);

// Writes `records` (an array) as the index, creating `.trash` when missing.
Status trash_index_save(const std::filesystem::path& folder, const nlohmann::json& records);

// Erases the entries whose id is in `ids` (every entry when nothing is given) with their
// stored files; records without a valid id are dropped as well. The number dropped.
size_t cloud_trash_erase(CloudCaches& caches, const std::filesystem::path& folder,
                         const std::optional<std::vector<std::string>>& ids);

// Erases the entries whose retention ran out by `now` (Unix ms): kept are those whose
// "deleted_at" is an integer d >= 0 with d + 5 days > now. Writes nothing when none ran out.
void cloud_trash_purge_old(CloudCaches& caches, const std::filesystem::path& folder, uint64_t now);

// A restored file: its name in the folder and the label it had.
struct TrashRestored {
  std::string name;
  std::string label_cat;
  std::string label_sub;
};

// One record of a restore: moves its stored file back under a free name when the record's
// id is in `ids` and its name is a plain visible name; true keeps the record (nothing
// restored), false drops it (appended to `restored`). REQUIRES: the folder's lock is held.
bool cloud_trash_restore_one(const nlohmann::json& record, const std::vector<std::string>& ids,
                             const std::filesystem::path& folder, std::vector<TrashRestored>& restored);

// Restores the entries whose id is in `ids`, rewrites the index when any was restored and
// puts their labels back under the restored names. The number restored.
size_t cloud_trash_restore(CloudCaches& caches, const std::filesystem::path& folder,
                           const std::vector<std::string>& ids);

// `name` when nothing of that name is in the folder, else "stem (n).ext" with the smallest
// free n; nothing when the first kFreeNameTries numbers are all taken.
std::optional<std::string> cloud_free_name(const std::filesystem::path& folder, std::string_view name);

// Moves the file `name` of the folder into the Trash and appends its entry (the label it
// had goes with it and leaves the label file). False, with the folder as it was, for a
// name that is not a regular file of the folder, a Trash folder that cannot be made, a
// failed move or an index that cannot be saved (the file is moved back then).
bool trash_put(CloudCaches& caches, const std::filesystem::path& folder, std::string_view name, std::string_view by,
               uint64_t now_ms);

// The Trash as its listing shows it: expired entries purged first, then the records newest
// first (records without a numeric "deleted_at" last), without their label keys.
nlohmann::json cloud_trash_view(CloudCaches& caches, const std::filesystem::path& folder, uint64_t now);

}  // namespace korvel
