// Thumbnails, previews and quarter turns of the pictures and videos of a Cloud folder,
// and the picture check of browser-tab icons and snapshots.
//
// Thumbnails and previews are Base64 JPEG texts (standard alphabet, padded, no prefix)
// kept in a thumbnail cache folder (`cloud-thumbs` under the data directory's cache),
// named by the file key: "<key>.t2.b64" for a picture's thumbnail, "<key>.b64" for a
// video's, "<key>.v2.b64" for a preview. An empty thumbnail file records that no
// thumbnail can be made for that key. The file key changes with the name, size and
// modification time, so a changed file is simply made anew.
//
// A video's picture is one frame taken by the ffmpeg program: KORVEL_FFMPEG when set,
// else "ffmpeg" beside the running program, else "ffmpeg" on PATH. Its frame is written
// into a private folder made fresh under the cache folder's parent and removed afterwards;
// a run longer than the limit is killed with its process group.
//
// Turns are kept in the folder's `.turns.json`: {name: {"deg": 90|180|270, "size": bytes}},
// valid while the file keeps that size. Every operation blocks (file reads, decoding,
// ffmpeg) and belongs on the blocking pool; any of them may run at the same time.
//
// Threads: as said above, any thread of the blocking pool, several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/picture.h"

namespace korvel {

struct CloudCaches;

inline constexpr uint32_t kThumbSide = 320;
inline constexpr int kThumbQuality = 70;
inline constexpr uint64_t kThumbMaxBytes = 40ull << 20;
inline constexpr uint32_t kPreviewSide = 1600;
inline constexpr std::chrono::milliseconds kFfmpegLimit{20'000};
inline constexpr size_t kFillRows = 300;
inline constexpr size_t kStripPhotos = 60;

// One regular file of a Cloud folder as listings see it.
struct CloudRow {
  std::string name;
  uint64_t size = 0;
  uint64_t at = 0;  // modification time, Unix ms
  std::string category;  // filled by the callers that need it
};

// The regular files directly in `folder` (links not followed), leaving out names that
// begin with "." or end with ".part" and files modified before 1970, in listing order.
// Nothing when the folder cannot be read.
std::vector<CloudRow> cloud_rows(const std::filesystem::path& folder);
// `rows` sorted newest first; equal times keep their order.
void cloud_rows_newest_first(std::vector<CloudRow>& rows);

std::string cloud_key_of(std::string_view name, uint64_t size, uint64_t at);
std::optional<std::string> cloud_file_key(const std::filesystem::path& folder, std::string_view name);
std::filesystem::path cloud_thumb_cache_path(const std::filesystem::path& cache, std::string_view name, uint64_t size,
                                             uint64_t at);
std::optional<std::string> cloud_thumb_cached(const std::filesystem::path& cache, std::string_view name,
                                              uint64_t size, uint64_t at);

// The thumbnail of `name` (cached, or made and cached); the empty text for a name that
// cloud_file_path refuses, a file above kThumbMaxBytes, and every failure.
std::string cloud_thumb_make(CloudCaches& caches, const std::filesystem::path& folder,
                             const std::filesystem::path& cache, std::string_view name, uint64_t size, uint64_t at);

// The picture of `path` fitted to `side`: decoded as a picture, else (not for drawings)
// one video frame. `scratch_root` receives the frame's private folder. A file that cannot
// be read gives the read error, one that is neither a picture nor a video the decoder's
// error; a file above kThumbMaxBytes is not read into memory: only a video frame of it
// is tried («файл слишком большой для просмотра» without one).
Result<Picture> cloud_source_picture(CloudCaches& caches, const std::filesystem::path& path, uint32_t side,
                                     const std::filesystem::path& scratch_root);

// The preview of `name`; «файла нет в Облаке» for a name cloud_file_path refuses.
Result<std::string> cloud_preview_make(CloudCaches& caches, const std::filesystem::path& folder,
                                       const std::filesystem::path& cache, std::string_view name);

int cloud_turn_degrees(const std::filesystem::path& folder, std::string_view name, uint64_t size);
// Turns the pictures among `names` by `degrees` (90, 180, 270 or -90) and makes their
// thumbnails and previews anew: (name, new thumbnail) per turned file.
std::vector<std::pair<std::string, std::string>> cloud_turn_apply(CloudCaches& caches,
                                                                  const std::filesystem::path& folder,
                                                                  const std::filesystem::path& cache,
                                                                  const std::vector<std::string>& names, int degrees);
// `picture` turned clockwise by 0, 90, 180 or 270 degrees.
Picture picture_turn(const Picture& picture, int degrees);

void cloud_thumb_warm(CloudCaches& caches, const std::filesystem::path& folder, const std::filesystem::path& cache,
                      std::string_view name);
// Makes the missing thumbnails of the newest kFillRows files of `category` (none for
// "video"), several at once on threads of its own; `made` sees each one made here, with
// its text, on the calling thread, newest first.
using ThumbMade = std::function<void(const CloudRow& row, const std::string& thumb)>;
void cloud_thumbs_fill(CloudCaches& caches, const std::filesystem::path& folder, const std::filesystem::path& cache,
                       std::string_view category, const ThumbMade& made = {});
// Once per link start on stationary devices: removes the cache files ("b64", "vmeta")
// of no current file, then makes the missing thumbnails and previews of the pictures,
// newest first.
void cloud_cache_upkeep_job(CloudCaches& caches, const std::filesystem::path& folder,
                            const std::filesystem::path& cache);
inline void cloud_thumbs_sweep(CloudCaches& caches, const std::filesystem::path& folder,
                               const std::filesystem::path& cache) {
  cloud_cache_upkeep_job(caches, folder, cache);
}

// The "photos" strip of a folder summary from rows sorted newest first (with categories);
// its thumbnails are made as cloud_thumbs_fill makes them, several at once.
nlohmann::json cloud_photo_strip(CloudCaches& caches, const std::vector<CloudRow>& rows,
                                 const std::filesystem::path& folder, const std::filesystem::path& cache,
                                 bool with_thumbs);

// For tests: the ffmpeg time limit (0 restores kFfmpegLimit) and how many frame runs
// were started since start.
void test_ffmpeg_limit(CloudCaches& caches, std::chrono::milliseconds limit);
uint64_t test_frame_runs(const CloudCaches& caches);

}  // namespace korvel
