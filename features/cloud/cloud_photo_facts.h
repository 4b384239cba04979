// Photo facts: the camera, lens, time, place and shooting settings of a picture, read
// from its EXIF block and rendered as the JSON object a Cloud view shows.
//
// The summary keys, all optional: "camera", "lens", "taken", "exposure", "fnumber",
// "iso", "focal", "pixels" (texts) and "lat", "lon" (numbers, both or neither). Only the
// primary image is read (its first directory and the Exif and GPS directories reached
// from it), never the thumbnail's. {} stands for nothing found and for every failure.
//
// Accepted containers: a bare TIFF structure (TIFF, DNG), JPEG, PNG, HEIF (brand "mif1"
// or "msf1") and WebP. Every function may run on any thread; file reads block, so callers
// run them on the blocking pool. The facts cache is process-wide and bounded; its lock is
// never held while a file is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/picture_jobs.h"
#include "core/vault.h"

namespace korvel {

struct CloudCaches;

// The summary of picture bytes held whole in memory.
nlohmann::json cloud_image_info(std::string_view bytes);
// The summary of the picture file at `path`; {} when it cannot be opened.
nlohmann::json cloud_image_info_file(const std::filesystem::path& path);

// The summary of the file `name` in the Cloud folder `folder`; {} for a name that
// cloud_file_path refuses or a file that cannot be opened.
nlohmann::json cloud_probe_file(const std::filesystem::path& folder, std::string_view name);

struct PhotoMeta {
  std::optional<double> lat;
  std::optional<double> lon;
  std::string taken;   // empty when absent
  std::string camera;  // empty when absent
};

// The facts that file lists show, cached by (folder joined with name, size, modified).
// `size` and `modified` (Unix ms) are the listing's values, used unchanged. When the cache
// holds more than kPhotoMetaCacheMax entries an insertion empties it first. The cache is
// the node's (CloudCaches).
PhotoMeta photo_meta_cached(CloudCaches& caches, const std::filesystem::path& folder, std::string_view name,
                            uint64_t size, uint64_t modified);
inline constexpr size_t kPhotoMetaCacheMax = 20'000;

// A JPEG preview (Base64 text, no prefix) of the picture `name` kept in this device's
// vault, fitted for the user interface, with the summary of the stored picture itself.
// «файла нет в Облаке» when the vault is closed or holds no local content of that name;
// otherwise the failing step's own error. Blocks: run it on the blocking pool.
Result<CloudView> vault_photo_preview_job(std::shared_ptr<Vault> vault, std::string name);

// For tests: how many files the facts cache read.
uint64_t test_photo_meta_reads(const CloudCaches& caches);

}  // namespace korvel
