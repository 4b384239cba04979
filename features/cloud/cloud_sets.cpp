/*
 * Keeps a folder's sets of file names as one JSON array and edits that array as a whole. A change
 * takes the folder lock, loads the array, finds the set by kind and name, edits its list and saves
 * everything back, so the lock has to be taken before the load. Plain reads go without the lock.
 * The list itself passes through a vector of strings and is written back as a fresh JSON array.
 */
#include "features/cloud/cloud_sets.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/utf8.h"
#include "core/service/service_helpers.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_folder.h"
#include "features/cloud/cloud_labels.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kSetsFile = ".sets.json";
constexpr size_t kSetNameMaxChars = 80;

// The sets for a change. REQUIRES: the folder's lock is held. Nothing when the file is
// broken and could not be moved aside: the change is then not made.
std::optional<Json> load_for_change(const CloudCaches& caches, const fs::path& folder) {
  // Two levels of absence meet here. An empty outer value refuses the change; an empty inner one
  // means there are no sets yet and starts from an empty array. Treating both alike would let a
  // change write over a file that could not be read.
  auto value = cloud_bookkeeping_read_for_change(folder / kSetsFile, true, *caches.env);
  if (!value) return std::nullopt;
  return value->value_or(Json::array());
}

std::string trimmed(std::string_view name) { return std::string(trim_unicode_space(name)); }

// Goes by the file name alone and never opens the file. Any kind other than the two tested, so
// "fav" too, accepts everything.
bool suits(std::string_view kind, std::string_view name) {
  if (kind == "playlist") return cloud_category_by_ext(name) == "video";
  if (kind == "album") return cloud_is_picture_name(name);
  return true;
}

Json files_json(const std::vector<std::string>& files) {
  Json out = Json::array();
  for (const auto& f : files) out.push_back(f);
  return out;
}

}  // namespace

Json cloud_sets_load(const fs::path& folder) {
  return cloud_bookkeeping_read(folder / kSetsFile, true).value_or(Json::array());
}

// A value that is not an array is saved as an empty array, so the file keeps the shape the loader
// expects.
bool cloud_sets_save(const fs::path& folder, const Json& sets) {
  return cloud_bookkeeping_write(folder / kSetsFile, sets.is_array() ? sets : Json::array()).has_value();
}

std::optional<size_t> cloud_set_find(const Json& sets, std::string_view kind, std::string_view name) {
  if (!sets.is_array()) return std::nullopt;
  for (size_t i = 0; i < sets.size(); ++i) {
    auto k = json::member_as<std::string>(sets[i], "kind");
    auto n = json::member_as<std::string>(sets[i], "name");
    if (k && n && *k == kind && *n == name) return i;
  }
  return std::nullopt;
}

std::optional<std::string> cloud_set_name_check(std::string_view kind, std::string_view name) {
  // The given name is ignored, which leaves one favourites set per folder. The empty text is a
  // valid answer here; refusal is nullopt.
  if (kind == "fav") return std::string();
  if (kind != "album" && kind != "playlist") return std::nullopt;
  std::string n = trimmed(name);
  // Validity is tested before counting. The limit is in characters, not bytes: 80 Cyrillic letters
  // pass although they take 160 bytes.
  if (n.empty() || !utf8_valid(n) || utf8_count(n) > kSetNameMaxChars) return std::nullopt;
  // Trimming has already taken breaks off the ends, so "a\n" is stored as "a" while "a\nb" is
  // refused.
  if (n.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return n;
}

std::vector<std::string> cloud_set_files(const Json& set) {
  if (!set.is_object()) return {};
  auto it = set.find("files");
  if (it == set.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const Json& f : *it) {
    // One element that is not text voids the whole list: ["a.jpg", 5] gives no files, not "a.jpg".
    if (!f.is_string()) return {};
    out.push_back(f.get<std::string>());
  }
  return out;
}

SetAdded cloud_set_add_files(CloudCaches& caches, const fs::path& folder, std::string_view kind, std::string_view name,
                             const std::vector<std::string>& names) {
  auto checked = cloud_set_name_check(kind, name);
  if (!checked) return {};
  CloudFolderLock lock(caches, folder);
  auto sets = load_for_change(caches, folder);
  if (!sets) return {};
  auto at = cloud_set_find(*sets, kind, *checked);
  if (!at) {
    sets->push_back(Json{{"kind", kind}, {"name", *checked}, {"files", Json::array()}, {"at", cloud_now_ms(caches)}});
    at = sets->size() - 1;
  }
  std::vector<std::string> files = cloud_set_files((*sets)[*at]);
  // Holds copies, not views: push_back on `files` may move its strings and would leave views
  // dangling.
  std::set<std::string> present(files.begin(), files.end());
  size_t added = 0;
  for (const std::string& n : names) {
    if (!cloud_file_path(folder, n) || !suits(kind, n) || present.contains(n)) continue;
    files.push_back(n);
    // Also catches repeats inside `names`: "a.jpg" given twice counts as one added.
    present.insert(n);
    ++added;
  }
  (*sets)[*at]["files"] = files_json(files);
  // The count is filled in even when the save failed, so callers must look at `written` first.
  return {cloud_sets_save(folder, *sets), added};
}

size_t cloud_set_remove_files(CloudCaches& caches, const fs::path& folder, std::string_view kind, std::string_view name,
                              const std::vector<std::string>& names) {
  CloudFolderLock lock(caches, folder);
  auto sets = load_for_change(caches, folder);
  if (!sets) return 0;
  // The name is trimmed but not checked, so the favourites are found here by an empty or blank
  // name.
  auto at = cloud_set_find(*sets, kind, trimmed(name));
  if (!at) return 0;
  std::vector<std::string> files = cloud_set_files((*sets)[*at]);
  const size_t before = files.size();
  std::set<std::string_view> gone(names.begin(), names.end());
  std::erase_if(files, [&](const std::string& f) { return gone.contains(f); });
  if (files.size() == before) return 0;
  (*sets)[*at]["files"] = files_json(files);
  return cloud_sets_save(folder, *sets) ? before - files.size() : 0;
}

bool cloud_set_rename(CloudCaches& caches, const fs::path& folder, std::string_view kind, std::string_view old_name,
                      std::string_view new_name) {
  if (kind == "fav") return false;
  auto checked = cloud_set_name_check(kind, new_name);
  if (!checked) return false;
  CloudFolderLock lock(caches, folder);
  auto sets = load_for_change(caches, folder);
  // Renaming "Trip" to " Trip " ends here as well, because the trimmed name finds the set itself.
  if (!sets || cloud_set_find(*sets, kind, *checked)) return false;
  auto at = cloud_set_find(*sets, kind, trimmed(old_name));
  if (!at) return false;
  (*sets)[*at]["name"] = *checked;
  return cloud_sets_save(folder, *sets);
}

std::optional<std::vector<std::string>> cloud_set_delete(CloudCaches& caches, const fs::path& folder,
                                                         std::string_view kind, std::string_view name) {
  CloudFolderLock lock(caches, folder);
  auto sets = load_for_change(caches, folder);
  if (!sets) return std::nullopt;
  auto at = cloud_set_find(*sets, kind, trimmed(name));
  if (!at) return std::nullopt;
  // Copied out before the erase, which destroys the element.
  std::vector<std::string> files = cloud_set_files((*sets)[*at]);
  sets->erase(sets->begin() + static_cast<std::ptrdiff_t>(*at));
  if (!cloud_sets_save(folder, *sets)) return std::nullopt;
  return files;
}

Json cloud_sets_drop_file(const fs::path& folder) {
  Json sets = cloud_sets_load(folder);
  Json out = Json::array();
  // Works on a private copy, so its elements can be moved out. A set that loses all its files
  // stays in the result with an empty list.
  for (Json& s : sets) {
    if (!s.is_object()) continue;
    std::vector<std::string> files = cloud_set_files(s);
    std::erase_if(files, [&](const std::string& f) { return !cloud_file_path(folder, f); });
    s["files"] = files_json(files);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace korvel
