// Sets of a Cloud folder: the favourites, albums of pictures and playlists of videos.
//
// `.sets.json`: one JSON array of set objects, compact JSON with keys in byte order:
//   "kind"  text            "fav", "album" or "playlist"
//   "name"  text            the set's name; empty for the favourites
//   "files" array of texts  file names of the folder, in the order they were added
//   "at"    unsigned        creation time, Unix ms
// A set is identified by kind and name together. Keys beyond these are kept on rewrite;
// sets keep the file's order, new ones are appended. A missing or unreadable file reads as
// no sets. "files" that is missing or not an array made only of texts counts as no files.
//
// Every change runs under the folder's CloudFolderLock from the load to the save, so
// concurrent changes of one folder never overwrite each other. Refused names, unknown
// kinds and sets that do not exist are not errors: the operations answer false, 0 or
// nothing and write nothing.
//
// Threads: any thread; every call blocks on file work (run it on the blocking pool) and
// takes only the folder's CloudFolderLock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

struct CloudCaches;

// The folder's sets (a JSON array; empty when there is no readable file).
nlohmann::json cloud_sets_load(const std::filesystem::path& folder);
// Replaces `.sets.json` with `sets` (an array). True when written.
bool cloud_sets_save(const std::filesystem::path& folder, const nlohmann::json& sets);

// The position of the first set object of (kind, name), or nothing.
std::optional<size_t> cloud_set_find(const nlohmann::json& sets, std::string_view kind, std::string_view name);

// The name a set of `kind` is stored under: empty for "fav"; for "album" and "playlist"
// the name trimmed of Unicode white space, 1 to 80 characters, without line breaks.
// Nothing for any other kind and for a name that breaks the rule.
std::optional<std::string> cloud_set_name_check(std::string_view kind, std::string_view name);

// The files of a set object (see the file comment).
std::vector<std::string> cloud_set_files(const nlohmann::json& set);

struct SetAdded {
  bool written = false;
  size_t added = 0;
};
// Adds the names that resolve to files of the folder and suit the kind (pictures by
// extension for albums, videos for playlists; anything for the favourites), each once,
// creating the set when missing, and saves also when nothing was added.
SetAdded cloud_set_add_files(CloudCaches& caches, const std::filesystem::path& folder, std::string_view kind,
                             std::string_view name, const std::vector<std::string>& names);

// Removes every entry equal to one of `names` from the set (kind, trimmed name). The
// number removed when written; 0 when nothing matched, no such set or the save failed.
size_t cloud_set_remove_files(CloudCaches& caches, const std::filesystem::path& folder, std::string_view kind,
                              std::string_view name, const std::vector<std::string>& names);

// Renames the set (kind, trimmed old name). False for the favourites, a refused new name,
// a new name already taken (also the set's own), no such set or a failed save.
bool cloud_set_rename(CloudCaches& caches, const std::filesystem::path& folder, std::string_view kind,
                      std::string_view old_name, std::string_view new_name);

// Deletes the set (kind, trimmed name); the files it held when written, else nothing. The
// files themselves are not touched.
std::optional<std::vector<std::string>> cloud_set_delete(CloudCaches& caches, const std::filesystem::path& folder,
                                                         std::string_view kind, std::string_view name);

// The sets with every file that is no longer in the folder left out; elements that are not
// objects are left out too. Nothing is written, so a file that comes back shows up again.
nlohmann::json cloud_sets_drop_file(const std::filesystem::path& folder);

}  // namespace korvel
