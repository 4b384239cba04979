/*
 * Builds the JSON for two Cloud views: the rows of one category, and a summary of disk space,
 * usage per category, photos and trash. Both start from the folder's rows with categories assigned
 * and sorted, then join them with labels and playback data loaded once per call. The summary is
 * not a pure read: it creates the folder and from time to time purges old trash before counting
 * it.
 */
#include "features/cloud/cloud_overview.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_folder.h"
#include "features/cloud/cloud_labels.h"
#include "features/cloud/cloud_photo_facts.h"
#include "features/cloud/cloud_thumbs.h"
#include "features/cloud/cloud_trash.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 0 is a value and differs from nothing; -1, 5.0 and "5" give nothing. The signed branch is needed
// because a number built in code from a signed integer keeps the signed type even when positive.
std::optional<uint64_t> non_negative(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The order set here decides which rows the list and thumbnail limits cut off.
std::vector<CloudRow> rows_with_categories(CloudCaches& caches, const fs::path& folder) {
  std::vector<CloudRow> rows = cloud_rows(folder);
  for (CloudRow& r : rows) r.category = cloud_file_category(caches, folder, r.name);
  cloud_rows_newest_first(rows);
  return rows;
}

}  // namespace

// The second value is true when a picture within thumb_limit has no cached thumbnail yet. Pictures
// past the limit get an empty "thumb" without "wait", so nobody waits for them.
std::pair<Json, bool> cloud_list_category(CloudCaches& caches, const fs::path& folder, const fs::path& cache,
                                          std::string_view category, size_t thumb_limit) {
  std::vector<CloudRow> rows;
  // Filtering comes first, so the limits below count rows of this category and not of the whole
  // folder.
  for (CloudRow& r : rows_with_categories(caches, folder)) {
    if (r.category == category) rows.push_back(std::move(r));
  }
  const auto labels = cloud_labels_load(caches, folder);
  const Json watch = category == "video" ? cloud_watch_load(folder) : Json::object();
  Json out = Json::array();
  bool waiting = false;
  for (size_t i = 0; i < rows.size() && i < kListRows; ++i) {
    const CloudRow& r = rows[i];
    std::string thumb;
    bool wait = false;
    if (i < thumb_limit && cloud_is_picture_name(r.name)) {
      if (auto cached = cloud_thumb_cached(cache, r.name, r.size, r.at)) {
        thumb = std::move(*cached);
      } else {
        wait = true;
        waiting = true;
      }
    }
    Json row = {{"name", r.name},
                {"size", r.size},
                {"at", r.at},
                {"thumb", thumb},
                {"sub", cloud_file_sub(*labels, watch, r.name, r.size, category)}};
    if (category == "video") {
      const auto it = watch.is_object() ? watch.find(r.name) : watch.end();
      // Playback data recorded for another size belongs to earlier content under this name and is
      // left out.
      if (it != watch.end() && it->is_object() && non_negative(*it, "size") == r.size) {
        const Json& play = *it;
        const uint64_t dur = non_negative(play, "dur").value_or(0);
        const uint64_t w = non_negative(play, "w").value_or(0), h = non_negative(play, "h").value_or(0);
        const uint64_t pos = non_negative(play, "pos").value_or(0);
        // Zero stands for unknown here, so the key is omitted; width and height appear only as a
        // pair.
        if (dur != 0) row["dur"] = dur;
        if (w != 0 && h != 0) {
          // A picture side is a 32-bit number, whatever the entry holds.
          row["w"] = static_cast<uint32_t>(w);
          row["h"] = static_cast<uint32_t>(h);
        }
        if (pos != 0) row["pos"] = pos;
        // Goes out as "seen" because "at" in the row is already the file's own time.
        if (auto seen = non_negative(play, "at")) row["seen"] = *seen;
        if (const auto d = play.find("done"); d != play.end() && d->is_boolean() && d->get<bool>()) row["done"] = true;
      }
    }
    if (category == "photo") {
      const PhotoMeta meta = photo_meta_cached(caches, folder, r.name, r.size, r.at);
      if (!meta.taken.empty()) row["taken"] = meta.taken;
      if (meta.lat && meta.lon) {
        row["lat"] = number_or_null(*meta.lat);
        row["lon"] = number_or_null(*meta.lon);
      }
      if (!meta.camera.empty()) row["cam"] = meta.camera;
    }
    if (wait) row["wait"] = true;
    out.push_back(std::move(row));
  }
  return {std::move(out), waiting};
}

Json cloud_summary(CloudCaches& caches, const fs::path& folder, const fs::path& cache, bool with_thumbs) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  uint64_t total = 0, free = 0;
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) == 0) {
    // Block counts are in units of f_frsize: 1000000 blocks of 4096 give 4096000000 bytes, hence
    // the 64-bit cast before multiplying. f_bavail leaves out blocks reserved for root. If statvfs
    // fails, both figures stay 0.
    total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  const std::vector<CloudRow> rows = rows_with_categories(caches, folder);
  const uint64_t now = cloud_now_ms(caches);
  const uint64_t stamp = caches.trash_purged_ms.load();
  // With the clock set back, say now 4000 and stamp 5000, plain unsigned subtraction would wrap to
  // a huge age and purge at once; this gives 0.
  if ((now > stamp ? now - stamp : 0) >= kTrashPurgeEveryMs) {
    // Stored before the purge, so a call arriving while it runs sees a fresh stamp and does not
    // start another.
    caches.trash_purged_ms.store(now);
    cloud_trash_purge_old(caches, folder, now);
  }
  // Loaded after the purge, so the trash totals reflect it. A record that is not an object adds no
  // bytes but is still counted.
  const Json records = cloud_trash_index_load(folder);
  uint64_t trash_bytes = 0;
  for (const Json& rec : records) {
    if (rec.is_object()) trash_bytes += non_negative(rec, "size").value_or(0);
  }
  const auto labels = cloud_labels_load(caches, folder);
  const Json watch = cloud_watch_load(folder);
  Json used = Json::object();
  for (std::string_view cat : kCloudCategories) {
    uint64_t count = 0, bytes = 0;
    Json subs = Json::object();
    for (const CloudRow& r : rows) {
      if (r.category != cat) continue;
      ++count;
      bytes += r.size;
      const std::string sub = cloud_file_sub(*labels, watch, r.name, r.size, cat);
      // Files without a sub-kind count only in the category: videos of 10, 20 and 30 bytes, the
      // last a film, give 3 files and 60 bytes, with "film" at 1 and 30.
      if (sub.empty()) continue;
      Json& s = subs[sub];
      // The lookup above inserts null for a new sub-kind, so its counters are set up on first use.
      if (s.is_null()) s = {{"count", 0}, {"bytes", 0}};
      s["count"] = s["count"].get<uint64_t>() + 1;
      s["bytes"] = s["bytes"].get<uint64_t>() + r.size;
    }
    used[std::string(cat)] = {{"count", count}, {"bytes", bytes}, {"subs", std::move(subs)}};
  }
  return {{"disk_total", total},
          {"disk_free", free},
          {"used", std::move(used)},
          {"photos", cloud_photo_strip(caches, rows, folder, cache, with_thumbs)},
          {"trash", {{"count", records.size()}, {"bytes", trash_bytes}}}};
}

// Lets tests steer the purge: the current time holds it back, and 0 brings it on once the clock
// has reached kTrashPurgeEveryMs.
void test_trash_purge_stamp(CloudCaches& caches, uint64_t stamp) { caches.trash_purged_ms.store(stamp); }
uint64_t test_trash_purge_stamp_get(const CloudCaches& caches) { return caches.trash_purged_ms.load(); }

}  // namespace korvel
