/*
 * Keeps the user's labels in a JSON file beside a Cloud folder's files and works out the sub-kind
 * a view shows from them, the file name and playback data. Views read through a one-folder cache
 * that is trusted only while the file's stat stamp is unchanged. Changes skip that cache: under
 * the folder lock they read the file afresh, edit a map, write it whole and then empty the cache.
 * Looking treats a damaged file as empty, while changing first moves it aside.
 */
#include "features/cloud/cloud_labels.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/state_writer.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_folder.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kLabelsFile = ".labels.json";
constexpr std::string_view kWatchFile = ".watch.json";
// Bookkeeping files are small; anything larger is not ours and reads as empty.
constexpr size_t kBookkeepingMaxBytes = 64u << 20;

using Stamp = CloudCaches::LabelsStamp;

// Inode and device are part of the stamp, so a file replaced by rename is noticed even when size
// and time agree. A failed stat gives nullopt, which is itself comparable: two missing files
// match.
std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino, st.st_dev};
}

// One spelling per folder for the cache key: "/a/./b/" and "/a/b" both give "/a/b". The size check
// keeps the root "/" from becoming empty.
std::string folder_text(const fs::path& folder) {
  std::string s = folder.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

CloudLabelMap labels_from(const Json& object) {
  CloudLabelMap map;
  for (auto it = object.begin(); it != object.end(); ++it) {
    CloudLabel label;
    label.cat = json::member_as<std::string>(*it, "cat").value_or("");
    label.sub = json::member_as<std::string>(*it, "sub").value_or("");
    map.emplace(it.key(), std::move(label));
  }
  return map;
}

// Only "cat" and "sub" are written, so a load followed by a save drops other members of an entry.
Json labels_json(const CloudLabelMap& labels) {
  Json out = Json::object();
  for (const auto& [name, label] : labels) out[name] = Json{{"cat", label.cat}, {"sub", label.sub}};
  return out;
}

std::optional<uint64_t> non_negative(const Json& object, std::string_view key) {
  return json::member_as<uint64_t>(object, key);
}

}  // namespace

std::optional<Json> cloud_bookkeeping_read(const fs::path& path, bool want_array) {
  auto bytes = read_file(path, kBookkeepingMaxBytes);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || (want_array ? !value->is_array() : !value->is_object())) return std::nullopt;
  return std::move(*value);
}

Result<std::optional<Json>> cloud_bookkeeping_read_for_change(const fs::path& path, bool want_array, Environment& env) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is moved aside
  // instead of passing for a missing file.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<Json>();
  if (auto value = cloud_bookkeeping_read(path, want_array)) return value;
  const std::string name = path.filename().string();
  auto aside = move_aside(path, "broken", env.clock()->unix_ms());
  if (!aside) {
    return fail(aside.error().wrap(fmt::format("«{}» не читается и не отложен в сторону", utf8_sanitize(name))));
  }
  env.log(fmt::format("cloud: «{}» не читается — отложен как «{}»", path_to_text(path),
                      path_to_text(aside->filename())));
  env.journal("cloud", fmt::format("Файл учёта Облака «{}» не читается", utf8_sanitize(name)),
              fmt::format("отложен как «{}»", path_to_text(aside->filename())));
  // The name is free now, so the caller goes on as with a missing file and starts from an empty
  // value.
  return std::optional<Json>();
}

Status cloud_bookkeeping_write(const fs::path& path, const Json& value) {
  return state_file_save(path, [&value] { return json::dump_compact(value); });
}

std::shared_ptr<const CloudLabelMap> cloud_labels_load(CloudCaches& caches, const fs::path& folder) {
  const fs::path path = folder / kLabelsFile;
  // The stamp is taken before the read. If the file changes in between, new content sits under an
  // old stamp and the next load reads again; the other order could keep old content under the new
  // stamp.
  std::optional<Stamp> stamp = stamp_of(path);
  const std::string key = folder_text(folder);
  CloudCaches::Labels& cache = caches.labels;
  std::lock_guard lock(cache.mu);
  // A missing file is cached too: both stamps are then nullopt and the empty map is returned
  // without another read.
  if (cache.filled && cache.folder == key && cache.stamp == stamp) return cache.labels;
  auto value = cloud_bookkeeping_read(path, false);
  auto labels = std::make_shared<const CloudLabelMap>(value ? labels_from(*value) : CloudLabelMap());
  cache.filled = true;
  cache.folder = key;
  cache.stamp = stamp;
  cache.labels = labels;
  return labels;
}

Status cloud_labels_save(CloudCaches& caches, const fs::path& folder, const CloudLabelMap& labels) {
  // A failed write returns here with the cache untouched, since it still describes the old file.
  TRY(cloud_bookkeeping_write(folder / kLabelsFile, labels_json(labels)));
  CloudCaches::Labels& cache = caches.labels;
  std::lock_guard lock(cache.mu);
  cache.filled = false;
  cache.labels.reset();
  return {};
}

Result<bool> cloud_labels_update(CloudCaches& caches, const fs::path& folder,
                                 const std::function<bool(CloudLabelMap& labels)>& change) {
  CloudFolderLock lock(caches, folder);
  // Reads the disk and not the cache, because only this read moves a damaged file aside before the
  // save replaces it.
  auto value = TRY(cloud_bookkeeping_read_for_change(folder / kLabelsFile, false, *caches.env));
  CloudLabelMap labels = value ? labels_from(*value) : CloudLabelMap();
  // No save follows a false, though a damaged file has already been moved aside by then.
  if (!change(labels)) return false;
  TRY(cloud_labels_save(caches, folder, labels));
  return true;
}

std::string cloud_label_lookup(const CloudLabelMap& labels, std::string_view name, std::string_view category) {
  if (auto it = labels.find(std::string(name)); it != labels.end() && !it->second.sub.empty()) return it->second.sub;
  return std::string(cloud_subkind(name, category).value_or(""));
}

Json cloud_watch_load(const fs::path& folder) {
  return cloud_bookkeeping_read(folder / kWatchFile, false).value_or(Json::object());
}

std::string cloud_file_sub(const CloudLabelMap& labels, const Json& watch, std::string_view name, uint64_t size,
                           std::string_view category) {
  std::string sub = cloud_label_lookup(labels, name, category);
  if (category != "video" || !sub.empty()) return sub;
  if (!watch.is_object()) return "";
  auto it = watch.find(std::string(name));
  if (it == watch.end() || !it->is_object()) return "";
  // An absent "size" equals no number, not even 0, so data without it, or recorded for an earlier
  // file of the same name, is ignored.
  if (non_negative(*it, "size") != size) return "";
  uint64_t dur = non_negative(*it, "dur").value_or(0);
  auto w = static_cast<uint32_t>(non_negative(*it, "w").value_or(0));
  auto h_raw = non_negative(*it, "h");
  auto h = static_cast<uint32_t>(h_raw.value_or(0));
  // 720x1280 at 30000 ms is a clip; at 60000 ms, or turned to 1280x720, it gets no sub-kind. A
  // duration of 0 counts as unknown. Film looks at duration alone, from 2400000 ms.
  if (w != 0 && h_raw && w < h && dur >= 1 && dur <= 59'999) return "clip";
  if (dur >= 2'400'000) return "film";
  return "";
}

namespace {

// Checks a move against the extension's category. "photo" and "image" are interchangeable and
// either may become "doc", but a document cannot become a picture, and the other sections accept
// only their own files. "photo" and "other" allow no sub-kind at all.
bool relabel_fits(std::string_view effective, std::string_view by_ext, std::string_view sub) {
  const bool picture = by_ext == "photo" || by_ext == "image";
  bool fits = false;
  if (effective == "photo" || effective == "image") {
    fits = picture;
  } else if (effective == "doc") {
    fits = by_ext == "doc" || picture;
  } else if (effective == "video" || effective == "audio" || effective == "other") {
    fits = effective == by_ext;
  }
  if (!fits) return false;
  if (sub.empty()) return true;
  if (effective == "image") return sub == "drawing";
  if (effective == "video") return sub == "stream" || sub == "film" || sub == "clip";
  if (effective == "audio") return sub == "lecture" || sub == "nasheed" || sub == "voice" || sub == "quran";
  if (effective == "doc") return sub == "photodoc" && picture;
  return false;
}

}  // namespace

uint64_t cloud_relabel_files(CloudCaches& caches, const std::filesystem::path& folder,
                             const std::vector<std::string>& names, const std::optional<std::string>& cat,
                             const std::optional<std::string>& sub) {
  uint64_t count = 0;
  auto saved = cloud_labels_update(caches, folder, [&](CloudLabelMap& labels) {
    for (const std::string& name : names) {
      if (!cloud_file_path(folder, name)) continue;
      auto it = labels.find(name);
      // A file without an entry compares as a label with two empty texts, so clearing it again is
      // not counted as a change.
      const CloudLabel old = it != labels.end() ? it->second : CloudLabel{};
      CloudLabel next;
      if (cat) {
        next.cat = *cat;
        next.sub = sub.value_or("");
      } else {
        next.cat = old.cat;
        next.sub = sub ? *sub : old.sub;
      }
      const std::string by_ext(cloud_category_by_ext(name));
      const std::string effective = next.cat.empty() ? by_ext : next.cat;
      // Runs before the fit check and overrides the requested sub-kind: a photo sent to "doc" with
      // "film" is stored as "photodoc" and not refused.
      if (effective == "doc" && (by_ext == "photo" || by_ext == "image")) next.sub = "photodoc";
      if (!cloud_is_category(effective) || !relabel_fits(effective, by_ext, next.sub)) continue;
      // This also makes a name listed twice count once, as the second pass finds the label already
      // set.
      if (next == old) continue;
      // Two empty texts mean the same as no label, so the entry is removed.
      if (next.cat.empty() && next.sub.empty()) {
        labels.erase(name);
      } else {
        labels[name] = next;
      }
      ++count;
    }
    return count > 0;
  });
  // The callback has already raised count when a save fails, so it must not be returned here.
  if (!saved) return 0;
  return count;
}

}  // namespace korvel
