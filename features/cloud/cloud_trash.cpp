/*
 * Moves files of a Cloud folder into a hidden Trash and back, and keeps the JSON index that
 * describes them. Erase, purge, restore and deletion hold the folder's lock from reading the index
 * through load_for_change until the new one is written, with the file operations in between. Moves
 * into the Trash and restores use a rename that refuses to replace, so a name taken meanwhile
 * shows up as EEXIST and is chosen again. A deleted file's label travels inside its record and
 * returns to the label file on restore.
 */
#include "features/cloud/cloud_trash.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_folder.h"
#include "features/cloud/cloud_labels.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTrashDir = ".trash";
constexpr std::string_view kIndexFile = "index.json";
constexpr size_t kTrashIdMax = 40;
// A name that another writer takes between the search and the move is searched again.
constexpr int kRestoreRetries = 3;

fs::path index_path(const fs::path& folder) { return folder / kTrashDir / kIndexFile; }

// The valid id of a record, or nothing.
std::optional<std::string> record_id(const Json& record) {
  auto id = json::member_as<std::string>(record, "id");
  // Callers join the id to the `.trash` path, and an id such as "../x" or an absolute path would
  // lead out of it, so an unsuitable id is treated like a missing one.
  if (!id || !cloud_trash_id_valid(*id)) return std::nullopt;
  return id;
}

// REQUIRES: `id` came from record_id, since it is joined to the path unchecked.
void remove_stored(const fs::path& folder, const std::string& id) {
  std::error_code ec;
  fs::remove(folder / kTrashDir / id, ec);  // a file already gone changes nothing
}

// The index for a change; nothing when a broken index could not be moved aside.
// REQUIRES: the folder's lock is held.
std::optional<Json> load_for_change(const CloudCaches& caches, const fs::path& folder) {
  // Two layers come back: the outer one is empty when the caller must leave the index alone, the
  // inner one when there is no index yet, which becomes an empty array.
  auto value = cloud_bookkeeping_read_for_change(index_path(folder), true, *caches.env);
  if (!value) return std::nullopt;
  return value->value_or(Json::array());
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling symlink still occupies its name. When
  // the status can't be read the name counts as free; the no-replace rename that follows is what
  // finally decides.
  return fs::exists(fs::symlink_status(p, ec));
}

// A bookkeeping write that failed once the files had moved: the Trash then lists entries it
// no longer holds (a restore or erase of them finds nothing), or a label is lost.
template <class T>
void unsaved_logged(const CloudCaches& caches, const Result<T>& r, std::string_view what) {
  // Logging is the whole reaction: the files have already moved, so the operation still reports
  // them as done.
  if (!r) caches.env->log(fmt::format("cloud: {} не сохранено: {:#}", what, r.error()));
}

// A visible plain name that a restore may put back into the folder.
bool restorable_name(std::string_view name) { return cloud_name_plain(name) && name.front() != '.'; }

std::optional<uint64_t> deleted_at(const Json& record) { return json::member_as<uint64_t>(record, "deleted_at"); }

}  // namespace

bool cloud_trash_id_valid(std::string_view id) {
  if (id.empty() || id.size() > kTrashIdMax) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

Json cloud_trash_index_load(const fs::path& folder) {
  // For display only. A broken index reads as empty here, so saving a result built on this would
  // replace records that load_for_change takes care to preserve.
  return cloud_bookkeeping_read(index_path(folder), true).value_or(Json::array());
}

Status trash_index_save(const fs::path& folder, const Json& records) {
  TRY(ensure_private_dir(folder / kTrashDir));
  // Anything but an array is written as an empty array, which keeps the index in the one shape the
  // readers expect.
  return cloud_bookkeeping_write(index_path(folder), records.is_array() ? records : Json::array());
}

size_t cloud_trash_erase(CloudCaches& caches, const fs::path& folder,
                         const std::optional<std::vector<std::string>>& ids) {
  CloudFolderLock lock(caches, folder);
  auto records = load_for_change(caches, folder);
  if (!records) return 0;
  std::optional<std::set<std::string>> wanted;
  // An absent `ids` leaves `wanted` unset and erases everything, while an empty list makes an
  // empty set that matches no id: then just the records without a valid id are dropped.
  if (ids) wanted.emplace(ids->begin(), ids->end());
  Json kept = Json::array();
  size_t dropped = 0;
  for (const Json& r : *records) {
    auto id = record_id(r);
    if (!id) {
      ++dropped;
    } else if (wanted && !wanted->contains(*id)) {
      kept.push_back(r);
    } else {
      // Files go before the index is rewritten. If that write fails, the records left behind point
      // at nothing, and a later restore of them keeps failing at the rename.
      remove_stored(folder, *id);
      ++dropped;
    }
  }
  if (dropped > 0) unsaved_logged(caches, trash_index_save(folder, kept), "список Корзины после стирания");
  return dropped;
}

void cloud_trash_purge_old(CloudCaches& caches, const fs::path& folder, uint64_t now) {
  CloudFolderLock lock(caches, folder);
  auto records = load_for_change(caches, folder);
  if (!records || records->empty()) return;
  Json kept = Json::array();
  std::vector<std::string> expired_ids;
  bool expired = false;
  for (const Json& r : *records) {
    auto d = deleted_at(r);
    // d + keep > now, written so that no sum can overflow.
    if (d && (now < kTrashKeepMs || *d > now - kTrashKeepMs)) {
      kept.push_back(r);
      continue;
    }
    expired = true;
    // An expired record with an invalid id leaves the index without any file being touched.
    if (auto id = record_id(r)) expired_ids.push_back(*id);
  }
  if (!expired) return;
  for (const auto& id : expired_ids) remove_stored(folder, id);
  unsaved_logged(caches, trash_index_save(folder, kept), "список Корзины после срока хранения");
}

std::optional<std::string> cloud_free_name(const fs::path& folder, std::string_view name) {
  if (!entry_exists(folder / fs::path(std::string(name)))) return std::string(name);
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  // A dot in first place marks a hidden name, not an extension: ".profile" becomes ".profile (1)".
  // Only the last dot splits, so "a.tar.gz" becomes "a.tar (1).gz".
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= kFreeNameTries; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (!entry_exists(folder / candidate)) return candidate;
  }
  return std::nullopt;
}

bool cloud_trash_restore_one(const Json& record, const std::vector<std::string>& ids, const fs::path& folder,
                             std::vector<TrashRestored>& restored) {
  auto id = record_id(record);
  // True means "keep the record", so a record that was not asked for passes through unchanged.
  if (!id || std::find(ids.begin(), ids.end(), *id) == ids.end()) return true;
  auto name = json::member_as<std::string>(record, "name");
  if (!name || !restorable_name(*name)) return true;
  const fs::path stored = folder / kTrashDir / *id;
  for (int attempt = 0; attempt < kRestoreRetries; ++attempt) {
    auto target = cloud_free_name(folder, *name);
    if (!target) return true;  // no free name: the entry stays in the Trash
    // Never replaces a file: a name taken since the search is searched again.
    if (::renameat2(AT_FDCWD, stored.c_str(), AT_FDCWD, (folder / *target).c_str(), RENAME_NOREPLACE) == 0) {
      // The name actually used is recorded, not the original one: if "a.pdf" is taken again, the
      // file returns as "a (1).pdf" and its label must go there.
      restored.push_back({*target, json::member_as<std::string>(record, "label_cat").value_or(""),
                          json::member_as<std::string>(record, "label_sub").value_or("")});
      return false;
    }
    // EEXIST means another writer took the name, which a new search can solve. Other errors, such
    // as a stored file that is gone, would repeat, so the record stays.
    if (errno != EEXIST) return true;
  }
  return true;
}

size_t cloud_trash_restore(CloudCaches& caches, const fs::path& folder, const std::vector<std::string>& ids) {
  CloudFolderLock lock(caches, folder);
  auto records = load_for_change(caches, folder);
  if (!records) return 0;
  std::vector<TrashRestored> restored;
  Json kept = Json::array();
  for (const Json& r : *records) {
    if (cloud_trash_restore_one(r, ids, folder, restored)) kept.push_back(r);
  }
  // With nothing restored `kept` equals the old records, so neither the index nor the labels need
  // a write.
  if (restored.empty()) return 0;
  unsaved_logged(caches, trash_index_save(folder, kept), "список Корзины после возврата");
  auto relabelled = cloud_labels_update(caches, folder, [&](CloudLabelMap& labels) {
    bool changed = false;
    for (const auto& r : restored) {
      if (r.label_cat.empty() && r.label_sub.empty()) continue;
      // Replaces a label that was still saved under this name, so the restored file gets its own
      // one back.
      labels[r.name] = CloudLabel{r.label_cat, r.label_sub};
      changed = true;
    }
    return changed;
  });
  unsaved_logged(caches, relabelled, "метки возвращённых файлов");
  return restored.size();
}

bool trash_put(CloudCaches& caches, const fs::path& folder, std::string_view name, std::string_view by,
               uint64_t now_ms) {
  auto path = cloud_file_path(folder, name);
  if (!path) return false;
  CloudFolderLock lock(caches, folder);
  std::error_code ec;
  // Checked under the lock, so that another Trash operation on this folder can't move the file
  // between the check and the rename.
  if (!fs::is_regular_file(*path, ec)) return false;
  const fs::path trash = folder / kTrashDir;
  if (!ensure_private_dir(trash)) return false;
  uint64_t size = fs::file_size(*path, ec);
  if (ec) size = 0;
  // Category and labels are read while the file is still in place and its label still saved; the
  // record needs both after they are gone.
  const std::string cat = cloud_file_category(caches, folder, name);
  auto labels = cloud_labels_load(caches, folder);
  const std::string key(name);
  auto it = labels->find(key);
  const bool labelled = it != labels->end();
  const CloudLabel label = labelled ? it->second : CloudLabel{};
  const std::string sub = cloud_label_lookup(*labels, name, cat);

  auto records = load_for_change(caches, folder);
  if (!records) return false;
  // The id is taken and the file moved in one step, so two deletions never share one.
  std::string id;
  for (uint64_t n = 0;; ++n) {
    // The first deletion in a millisecond gets "1700000000000-0", the next one "1700000000000-1".
    // Digits and a dash are what cloud_trash_id_valid accepts.
    id = fmt::format("{}-{}", now_ms, n);
    if (entry_exists(trash / id)) continue;
    if (::renameat2(AT_FDCWD, path->c_str(), AT_FDCWD, (trash / id).c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST) return false;
  }
  Json entry = {{"by", std::string(by)},   {"cat", cat},           {"deleted_at", now_ms},
                {"id", id},                {"label_cat", label.cat}, {"label_sub", label.sub},
                {"name", key},             {"size", size},         {"sub", sub}};
  records->push_back(std::move(entry));
  // The label is removed after this point, so a failed save has just the file to move back.
  if (!trash_index_save(folder, *records)) {
    fs::rename(trash / id, *path, ec);
    return false;
  }
  if (labelled) {
    // Kept, the label waits for a new file of that name; the Trash entry has its copy.
    unsaved_logged(caches, cloud_labels_update(caches, folder, [&](CloudLabelMap& m) { return m.erase(key) > 0; }),
                   "снятие метки удалённого файла");
  }
  return true;
}

Json cloud_trash_view(CloudCaches& caches, const fs::path& folder, uint64_t now) {
  Json records;
  {
    CloudFolderLock lock(caches, folder);
    // The purge takes the same folder's lock again, so this relies on CloudFolderLock allowing
    // nested use on one thread. The outer lock keeps other writers out between purge and load.
    cloud_trash_purge_old(caches, folder, now);
    records = cloud_trash_index_load(folder);
  }
  std::vector<Json> list(records.begin(), records.end());
  // Dates 300, none, 500 come out as 500, 300, none. Undated records compare equal to one another,
  // which gives the sort the consistent order it requires, and being stable it keeps their index
  // order.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    auto da = deleted_at(a), db = deleted_at(b);
    if (!db) return da.has_value();
    return da && *da > *db;
  });
  Json out = Json::array();
  for (Json& r : list) {
    if (r.is_object()) {
      r.erase("label_cat");
      r.erase("label_sub");
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvel
