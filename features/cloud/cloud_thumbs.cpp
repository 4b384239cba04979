/*
 * Makes small JPEG texts of a folder's pictures and videos and caches them under a key of name,
 * size and modification time. A request looks for the cache file first; on a miss the source is
 * decoded, or ffmpeg supplies a frame, then the stored turn is applied and the encoded text is
 * written to the cache. The key does not cover the turn, so changing a turn must save it, delete
 * the cached texts and only then make them again. Bulk work lists the folder newest first and
 * spreads the making over a few threads, while upkeep deletes cache files that match no current
 * file. Turns are changed under the folder lock; the slow decoding runs outside it.
 */
#include "features/cloud/cloud_thumbs.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/fs.h"
#include "core/crypto.h"
#include "core/picture.h"
#include "core/picture_jobs.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_folder.h"
#include "features/cloud/cloud_labels.h"
#include "platform/os/ffmpeg.h"
#include "platform/os/spawn.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The leading dot keeps this file out of cloud_rows, so it is never listed as a member of the
// folder.
constexpr std::string_view kTurnsFile = ".turns.json";

// An empty file gives an empty text, not nullopt. cloud_thumb_make depends on the difference: an
// empty cache file is a remembered failure, a missing one means the thumbnail has not been made.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Size and modification time (Unix ms, 0 before 1970) of the file at `path`, links followed.
std::optional<std::pair<uint64_t, uint64_t>> size_and_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // A negative time would wrap to a huge number in the unsigned cast, hence the clamp to 0.
  return std::make_pair(static_cast<uint64_t>(st.st_size), ms < 0 ? 0 : static_cast<uint64_t>(ms));
}

// A cache file is derived: rebuilt when missing, so nothing waits for the disk.
void write_cache(const fs::path& cache, const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(cache, ec);
  (void)write_file_unsynced(file, text);  // a cache that is not written is made again next time
}

// Removes a private scratch folder with everything in it when it goes out of scope.
struct ScratchDir {
  fs::path path;
  // Uses the error_code form so that a failed removal does not throw out of the destructor.
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// One frame of the video at `path` as PNG bytes, or nothing.
std::optional<std::string> video_frame(CloudCaches& caches, const fs::path& path, uint32_t side,
                                       const fs::path& scratch_root) {
  std::error_code ec;
  fs::create_directories(scratch_root, ec);
  // mkdtemp replaces the six X in place, so the template must be a writable string; afterwards it
  // holds the real path.
  std::string tmpl = (scratch_root / "korvel-frame-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;  // made with mode 0700
  // Declared straight after the folder exists, so each return below removes it.
  ScratchDir scratch{tmpl};
  const fs::path out = scratch.path / "frame.png";
  const fs::path input = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // The "file:" prefix and the absolute path keep ffmpeg from taking a file name for an option or
  // another protocol. The scale filter fits the frame into a square box and keeps its proportions:
  // 1920x1080 with side 320 becomes 320x180.
  const std::vector<std::string> argv = {
      ffmpeg_path().string(),
      "-v",
      "error",
      "-nostdin",
      "-y",
      "-i",
      "file:" + input.string(),
      "-frames:v",
      "1",
      "-vf",
      fmt::format("scale={0}:{0}:force_original_aspect_ratio=decrease:force_divisible_by=1", side),
      "-f",
      "image2",
      "-c:v",
      "png",
      "file:" + out.string(),
  };
  // Counted before the start, so runs that fail or time out are in the number too.
  caches.frames.runs.fetch_add(1);
  const int64_t limit = caches.frames.limit_ms.load();
  SystemProcesses processes;
  auto run = processes.run_capture(argv, limit > 0 ? std::chrono::milliseconds(limit) : kFfmpegLimit, 0);
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  auto bytes = read_text(out);
  // ffmpeg can exit with 0 and still have written no frame, so a missing or empty output counts as
  // failure.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

Json turns_load(const fs::path& folder) {
  auto text = read_text(folder / kTurnsFile);
  if (!text) return Json::object();
  // With exceptions off, broken text parses to a discarded value, which is not an object. A
  // missing, broken or wrongly shaped file therefore all read as no turns.
  Json v = Json::parse(*text, nullptr, false);
  return v.is_object() ? v : Json::object();
}

std::optional<uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Parsed non-negative numbers are unsigned and were handled above. This covers values set in
  // memory from a signed int, such as "deg" when a name occurs twice in one cloud_turn_apply call
  // and reads back its own entry. Negative numbers give nothing.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The stored turn of a member, when it was recorded at `size`.
int stored_turn(const Json& turns, std::string_view name, uint64_t size) {
  const auto it = turns.find(std::string(name));
  if (it == turns.end() || !it->is_object()) return 0;
  const auto s = it->contains("size") ? non_negative((*it)["size"]) : std::nullopt;
  const auto d = it->contains("deg") ? non_negative((*it)["deg"]) : std::nullopt;
  // Another size means the content was replaced since the turn was recorded, so the turn no longer
  // applies.
  if (!s || !d || *s != size) return 0;
  // Brings odd values down to a quarter turn: 450 gives 90, 100 gives 90, 360 gives 0.
  return static_cast<int>((*d % 360) / 90 * 90);
}

std::string encode_b64_jpeg(const Picture& p, int quality, bool& ok) {
  auto jpeg = encode_jpeg(p, quality);
  ok = jpeg.has_value();
  return ok ? base64_encode(std::string_view(*jpeg)) : std::string();
}

// Thumbnails made at once by a fill or a strip: each decode holds one core, and a listing
// of photos waits on all of them.
constexpr unsigned kThumbThreads = 4;

// Runs make(i) for every i below n on up to kThumbThreads threads of its own and hands
// the results to take(i, text) on the calling thread in order of i, each as soon as it
// and those before it are made.
template <typename Make, typename Take>
void thumbs_in_order(size_t n, const Make& make, const Take& take) {
  // hardware_concurrency may answer 0 when it does not know, hence at least 1. With 8 cores, 300
  // items get 4 threads and 2 items get 2.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>(n, std::min(kThumbThreads, cores));
  // With one thread or no items the work stays on the calling thread and no thread is started.
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) take(i, make(i));
    return;
  }
  std::vector<std::optional<std::string>> done(n);
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<size_t> next{0};
  // Declared last, so destroyed first: the jthreads join before the mutex, the condition and
  // `done` go away, also when `take` throws.
  std::vector<std::jthread> workers;
  for (size_t t = 0; t < threads; ++t) {
    // `make` runs on several threads at once, so it must tolerate that, and an exception leaving
    // it here would end the program.
    workers.emplace_back([&] {
      // The atomic counter hands out each index once; a worker stops at its first index past the
      // end.
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        std::string text = make(i);
        {
          // Only the store is locked. `make` ran before it, so the slow part stays parallel.
          std::lock_guard lock(mutex);
          done[i] = std::move(text);
        }
        ready.notify_all();
      }
    });
  }
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    {
      std::unique_lock lock(mutex);
      // Waits for this very index. If item 2 is ready before item 0, it stays in `done` until its
      // turn.
      ready.wait(lock, [&] { return done[i].has_value(); });
      text = std::move(*done[i]);
    }
    // Called with the mutex released, so workers can store results while the caller handles this
    // one.
    take(i, text);
  }
}

}  // namespace

std::vector<CloudRow> cloud_rows(const fs::path& folder) {
  std::vector<CloudRow> rows;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return rows;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.front() == '.' || name.ends_with(".part")) continue;
    struct stat st {};
    // Looks at the entry itself, not at a link's target. An entry removed since readdir fails here
    // and is skipped.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    rows.push_back({std::string(name), static_cast<uint64_t>(st.st_size),
                    static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000,
                    {}});
  }
  ::closedir(dir);
  return rows;
}

void cloud_rows_newest_first(std::vector<CloudRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const CloudRow& a, const CloudRow& b) { return a.at > b.at; });
}

// The zero bytes part the fields, and a file name cannot contain one. Without them, size 12 with
// time 3 and size 1 with time 23 would both end in "123" and share a key. The result is 24 hex
// digits, or 96 bits of the hash.
std::string cloud_key_of(std::string_view name, uint64_t size, uint64_t at) {
  std::string text(name);
  text += '\0';
  text += std::to_string(size);
  text += '\0';
  text += std::to_string(at);
  return blake3_hex(text).substr(0, 24);
}

std::optional<std::string> cloud_file_key(const fs::path& folder, std::string_view name) {
  struct stat st {};
  if (::stat((folder / std::string(name)).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Must stay the same arithmetic as in cloud_rows: 1 s and 500,000,000 ns give 1500. If the two
  // differed, cloud_cache_upkeep_job would not recognise the previews of current files.
  const uint64_t at = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return cloud_key_of(name, static_cast<uint64_t>(st.st_size), at);
}

fs::path cloud_thumb_cache_path(const fs::path& cache, std::string_view name, uint64_t size, uint64_t at) {
  const std::string key = cloud_key_of(name, size, at);
  // Making, lookup, removal and upkeep all take the thumbnail's name from here, so a changed
  // pattern orphans the older files and upkeep then deletes them.
  return cache / (cloud_category_by_ext(name) == "video" ? fmt::format("{}.b64", key) : fmt::format("{}.t{}.b64", key, 2));
}

std::optional<std::string> cloud_thumb_cached(const fs::path& cache, std::string_view name, uint64_t size,
                                              uint64_t at) {
  return read_text(cloud_thumb_cache_path(cache, name, size, at));
}

std::string cloud_thumb_make(CloudCaches& caches, const fs::path& folder, const fs::path& cache, std::string_view name,
                             uint64_t size, uint64_t at) {
  const fs::path file = cloud_thumb_cache_path(cache, name, size, at);
  // An empty cached text is a hit as well: a file that gave no thumbnail is not tried again until
  // its key changes.
  if (auto cached = read_text(file)) return *cached;
  const auto path = cloud_file_path(folder, name);
  if (!path) return {};  // a refused name is neither made nor cached
  std::string text;
  if (size <= kThumbMaxBytes) {
    auto picture = cloud_source_picture(caches, *path, kThumbSide, cache.parent_path());
    if (picture) {
      bool ok = false;
      // Turned after scaling, which handles fewer pixels. The box is square, so 320x180 turned to
      // 180x320 still fits.
      text = encode_b64_jpeg(picture_turn(*picture, cloud_turn_degrees(folder, name, size)), kThumbQuality, ok);
    }
  }
  // Runs for an empty text too; that is how a failure or an oversized file is remembered.
  write_cache(cache, file, text);
  return text;
}

Result<Picture> cloud_source_picture(CloudCaches& caches, const fs::path& path, uint32_t side,
                                     const fs::path& scratch_root) {
  // A file too large to hold in memory can still be a video: ffmpeg reads it by its path.
  const auto meta = size_and_time(path);
  // Exactly 40 MiB (41,943,040 bytes) is still read into memory; one byte more goes to ffmpeg.
  // When the size cannot be read, control falls through and read_file reports the error.
  if (meta && meta->first > kThumbMaxBytes) {
    auto frame = video_frame(caches, path, side, scratch_root);
    if (!frame) return fail(ErrorKind::kLimit, "файл слишком большой для просмотра");
    return decode_picture(*frame, side);
  }
  auto bytes = read_file(path, kThumbMaxBytes);
  if (!bytes) return fail(std::move(bytes).error());
  auto picture = decode_picture(*bytes, side);
  // A drawing that fails to decode returns its error here and is not handed to ffmpeg.
  if (picture || is_svg(*bytes)) return picture;
  // With no frame either, the decoder says why there is no picture.
  auto frame = video_frame(caches, path, side, scratch_root);
  if (!frame) return picture;
  return decode_picture(*frame, side);
}

Result<std::string> cloud_preview_make(CloudCaches& caches, const fs::path& folder, const fs::path& cache,
                                       std::string_view name) {
  const auto path = cloud_file_path(folder, name);
  if (!path) return fail(ErrorKind::kNotFound, "файла нет в Облаке");
  const auto key = cloud_file_key(folder, name);
  // The preview's name pattern is repeated in cloud_turn_apply and cloud_cache_upkeep_job and must
  // match there, or turned previews stay old and current ones are swept away. Without a key the
  // preview is made but not cached.
  const fs::path file = key ? cache / fmt::format("{}.v{}.b64", *key, 2) : fs::path();
  if (key) {
    // A cached text above the budget is ignored, and the preview is made again.
    if (auto cached = read_text(file); cached && cached->size() <= kLadderBudget) return *cached;
  }
  const auto meta = size_and_time(*path);
  const uint64_t size = meta ? meta->first : 0;
  auto picture = cloud_source_picture(caches, *path, kPreviewSide, cache.parent_path());
  if (!picture) return fail(picture.error());
  auto text = picture_jpeg_fit(picture_turn(*picture, cloud_turn_degrees(folder, name, size)), kViewLadder,
                               kLadderBudget);
  // Failures go back to the caller and are not cached, so the next call tries again, unlike
  // thumbnails.
  if (!text) return fail(text.error());
  if (key) write_cache(cache, file, *text);
  return text;
}

Picture picture_turn(const Picture& p, int degrees) {
  // Any other value, -90 included, gives an unchanged copy; cloud_turn_apply brings -90 to 270
  // before storing it.
  if (degrees != 90 && degrees != 180 && degrees != 270) return p;
  Picture out;
  const bool swap = degrees != 180;
  out.width = swap ? p.height : p.width;
  out.height = swap ? p.width : p.height;
  out.rgb.resize(p.rgb.size());
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      // Maps each source pixel to its target. In a picture 3 wide and 2 high, pixel (0,0) goes to
      // (1,0) at 90 degrees, the top right of the 2 by 3 result, and to (0,2) at 270, the bottom
      // left.
      uint32_t nx = x, ny = y;
      if (degrees == 90) {
        nx = p.height - 1 - y;
        ny = x;
      } else if (degrees == 180) {
        nx = p.width - 1 - x;
        ny = p.height - 1 - y;
      } else {
        nx = y;
        ny = p.width - 1 - x;
      }
      // Rows of three bytes per pixel: (2,1) at width 3 starts at byte 15. The cast comes before
      // the multiplication so that large pictures do not overflow 32 bits.
      const size_t from = (static_cast<size_t>(y) * p.width + x) * 3;
      const size_t to = (static_cast<size_t>(ny) * out.width + nx) * 3;
      std::copy_n(p.rgb.begin() + static_cast<std::ptrdiff_t>(from), 3, out.rgb.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

int cloud_turn_degrees(const fs::path& folder, std::string_view name, uint64_t size) {
  std::error_code ec;
  // Saves the read and parse for folders without turns; the answer would be 0 either way.
  if (!fs::exists(folder / kTurnsFile, ec)) return 0;
  return stored_turn(turns_load(folder), name, size);
}

std::vector<std::pair<std::string, std::string>> cloud_turn_apply(CloudCaches& caches, const fs::path& folder,
                                                                  const fs::path& cache,
                                                                  const std::vector<std::string>& names, int degrees) {
  std::vector<std::pair<std::string, std::string>> result;
  if (degrees != 90 && degrees != 180 && degrees != 270 && degrees != -90) return result;
  struct Turned {
    std::string name;
    uint64_t size, at;
  };
  std::vector<Turned> turned;
  {
    // Two turns of one folder at once must not lose each other's change.
    CloudFolderLock lock(caches, folder);
    // Loaded after the lock is taken, so it includes what an earlier holder wrote.
    Json turns = turns_load(folder);
    for (const std::string& name : names) {
      const auto path = cloud_file_path(folder, name);
      if (!path) continue;
      const std::string_view cat = cloud_category_by_ext(name);
      if (cat != "photo" && cat != "image") continue;
      const auto meta = size_and_time(*path);
      if (!meta) continue;
      const int previous = stored_turn(turns, name, meta->first);
      // The new turn adds to the stored one: 270 and 90 make 360, so 0. In C++ the remainder keeps
      // the sign, so -90 on an unturned picture stays -90 and the next line makes it 270.
      int next = (degrees + previous) % 360;
      if (next < 0) next += 360;
      if (next != 0) {
        turns[name] = Json{{"deg", next}, {"size", meta->first}};
      } else {
        // No entry means no turn, so a picture back at 0 leaves nothing in the file.
        turns.erase(name);
      }
      turned.push_back({name, meta->first, meta->second});
    }
    if (turned.empty()) return result;
    // If the turns cannot be saved, the cached texts are left alone and still agree with the old
    // turns.
    if (!cloud_bookkeeping_write(folder / kTurnsFile, turns)) return result;
  }
  // Runs after the lock is released and the turns are on disk: cloud_thumb_make reads the turn
  // from the file, so making thumbnails before the write would use the old one.
  for (const Turned& t : turned) {
    std::error_code ec;
    // The turn is not part of the key, so without this removal cloud_thumb_make would return the
    // picture in its old position.
    fs::remove(cloud_thumb_cache_path(cache, t.name, t.size, t.at), ec);
    if (auto key = cloud_file_key(folder, t.name)) fs::remove(cache / fmt::format("{}.v{}.b64", *key, 2), ec);
    std::string thumb = cloud_thumb_make(caches, folder, cache, t.name, t.size, t.at);
    (void)cloud_preview_make(caches, folder, cache, t.name);  // a cache: made again when asked for
    result.emplace_back(t.name, std::move(thumb));
  }
  return result;
}

void cloud_thumb_warm(CloudCaches& caches, const fs::path& folder, const fs::path& cache, std::string_view name) {
  const auto path = cloud_file_path(folder, name);
  if (!path) return;
  const std::string cat = cloud_file_category(caches, folder, name);
  if (cat != "photo" && cat != "image") return;
  const auto meta = size_and_time(*path);
  if (!meta) return;
  (void)cloud_thumb_make(caches, folder, cache, name, meta->first, meta->second);
  (void)cloud_preview_make(caches, folder, cache, name);  // a cache: made again when asked for
}

void cloud_thumbs_fill(CloudCaches& caches, const fs::path& folder, const fs::path& cache, std::string_view category,
                       const ThumbMade& made) {
  if (category == "video") return;
  std::vector<CloudRow> rows;
  for (CloudRow& r : cloud_rows(folder)) {
    // The row's own category field is left empty, so `made` receives rows without it.
    if (cloud_file_category(caches, folder, r.name) == category) rows.push_back(std::move(r));
  }
  cloud_rows_newest_first(rows);
  // The cut comes before cached rows are dropped. The limit therefore counts the newest files, not
  // the missing thumbnails: if the newest 300 are cached, nothing is made for file 301.
  if (rows.size() > kFillRows) rows.resize(kFillRows);
  std::erase_if(rows, [&](const CloudRow& r) {
    const std::string_view cat = cloud_category_by_ext(r.name);
    return (cat != "photo" && cat != "image" && cat != "video") || cloud_thumb_cached(cache, r.name, r.size, r.at);
  });
  thumbs_in_order(
      rows.size(),
      [&](size_t i) {
        const CloudRow& r = rows[i];
        return cloud_thumb_make(caches, folder, cache, r.name, r.size, r.at);
      },
      [&](size_t i, const std::string& thumb) {
        if (made) made(rows[i], thumb);
      });
}

void cloud_cache_upkeep_job(CloudCaches& caches, const fs::path& folder, const fs::path& cache) {
  // The cache file names that current files would have. They must be built exactly as the makers
  // build them, since any "b64" or "vmeta" file outside this set is deleted below.
  std::set<std::string> live;
  for (const CloudRow& r : cloud_rows(folder)) {
    live.insert(cloud_thumb_cache_path(cache, r.name, r.size, r.at).filename().string());
    if (cloud_category_by_ext(r.name) != "video") {
      if (auto key = cloud_file_key(folder, r.name)) live.insert(fmt::format("{}.v{}.b64", *key, 2));
    } else {
      live.insert(cloud_key_of(r.name, r.size, r.at) + ".vmeta");
    }
  }
  if (DIR* dir = ::opendir(cache.c_str())) {
    // Names are gathered first and unlinked after closedir, so the folder does not change under
    // readdir.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      const size_t dot = name.rfind('.');
      // ".." needs its own test because its last dot is at position 1; "." and names such as
      // ".b64" fall under dot == 0.
      if (name == ".." || dot == std::string::npos || dot == 0) continue;
      const std::string_view ext = std::string_view(name).substr(dot + 1);
      if (ext != "b64" && ext != "vmeta") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!live.contains(name)) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) ::unlink((cache / name).c_str());
  }
  // Listed again, so files that arrived during the sweep are warmed too. Warming goes one file at
  // a time on the calling thread.
  std::vector<CloudRow> rows = cloud_rows(folder);
  cloud_rows_newest_first(rows);
  for (const CloudRow& r : rows) cloud_thumb_warm(caches, folder, cache, r.name);
}

Json cloud_photo_strip(CloudCaches& caches, const std::vector<CloudRow>& rows, const fs::path& folder,
                       const fs::path& cache, bool with_thumbs) {
  // Pointers into `rows`, which must stay unchanged until the strip is built.
  std::vector<const CloudRow*> photos;
  for (const CloudRow& r : rows) {
    // Relies on categories filled in by the caller; rows straight from cloud_rows have none and
    // give an empty strip.
    if (r.category != "photo") continue;
    if (photos.size() >= kStripPhotos) break;
    photos.push_back(&r);
  }
  Json out = Json::array();
  // thumbs_in_order calls this on the calling thread, so `out` needs no lock and keeps the order
  // of `rows`.
  auto add = [&](size_t i, const std::string& thumb) {
    const CloudRow& r = *photos[i];
    out.push_back({{"name", r.name}, {"size", r.size}, {"at", r.at}, {"thumb", thumb}});
  };
  // The objects keep the same shape, with "thumb" as an empty text.
  if (!with_thumbs) {
    for (size_t i = 0; i < photos.size(); ++i) add(i, {});
    return out;
  }
  thumbs_in_order(
      photos.size(),
      [&](size_t i) {
        const CloudRow& r = *photos[i];
        return cloud_thumb_make(caches, folder, cache, r.name, r.size, r.at);
      },
      add);
  return out;
}

// Read at the start of each frame run, so a new limit does not touch a run already going.
void test_ffmpeg_limit(CloudCaches& caches, std::chrono::milliseconds limit) {
  caches.frames.limit_ms.store(limit.count());
}
uint64_t test_frame_runs(const CloudCaches& caches) { return caches.frames.runs.load(); }

}  // namespace korvel
