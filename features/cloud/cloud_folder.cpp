/*
 * Decides what kind of file a Cloud name stands for, turns names into paths and hands out one
 * re-entrant mutex per folder. A category is settled from the cheapest source to the dearest: the
 * saved label, then the extension table, and for a JPEG the Exif data in the head of the file.
 * That last answer is cached in the node's CloudCaches, keyed by file version, and the file is
 * read with no lock held. Folder mutexes are found through a table of weak pointers under a
 * canonical path, so the holders alone keep them alive.
 */
#include "features/cloud/cloud_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/clock.h"
#include "base/utf8.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_labels.h"

namespace korvel {
namespace fs = std::filesystem;

namespace {

struct ExtRow {
  std::string_view ext;
  std::string_view category;
};

// Extensions must be lower case and two to four bytes long: cloud_category_by_ext lower-cases the
// name's extension and turns away other lengths before it scans, so a five-letter row would never
// match.
constexpr ExtRow kExtTable[] = {
    {"jpg", "photo"},  {"jpeg", "photo"}, {"heic", "photo"}, {"heif", "photo"}, {"dng", "photo"},
    {"png", "image"},  {"gif", "image"},  {"bmp", "image"},  {"svg", "image"},  {"tif", "image"},
    {"tiff", "image"}, {"ico", "image"},  {"webp", "image"}, {"avif", "image"}, {"mp4", "video"},
    {"mkv", "video"},  {"mov", "video"},  {"avi", "video"},  {"3gp", "video"},  {"m4v", "video"},
    {"wmv", "video"},  {"flv", "video"},  {"webm", "video"}, {"mp3", "audio"},  {"m4a", "audio"},
    {"aac", "audio"},  {"ogg", "audio"},  {"oga", "audio"},  {"wav", "audio"},  {"amr", "audio"},
    {"wma", "audio"},  {"opus", "audio"}, {"flac", "audio"}, {"md", "doc"},     {"pdf", "doc"},
    {"doc", "doc"},    {"docx", "doc"},   {"xls", "doc"},    {"xlsx", "doc"},   {"ppt", "doc"},
    {"pptx", "doc"},   {"odt", "doc"},    {"ods", "doc"},    {"odp", "doc"},    {"txt", "doc"},
    {"rtf", "doc"},    {"csv", "doc"},    {"fb2", "doc"},    {"xml", "doc"},    {"htm", "doc"},
    {"html", "doc"},   {"epub", "doc"},   {"djvu", "doc"},   {"json", "doc"},
};

// Searched as substrings of the lower-cased name, so each entry must be lower case itself.
constexpr std::string_view kScreenshotWords[] = {"screenshot",    "screen_shot", "screen shot", "скриншот",
                                                 "снимок экрана", "screenrecord"};

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// ---- camera-photo test -----------------------------------------------------------------

constexpr size_t kCameraReadBytes = 65'536;
// The entry count comes from the file and could be as high as 65535; this caps the work on one
// directory.
constexpr uint32_t kMaxDirEntries = 512;
// The explicit length keeps the two zero bytes; built from the literal alone, the view would end
// after "Exif".
constexpr std::string_view kExifMarker{"Exif\0\0", 6};
constexpr std::string_view kOwnSoftware = "Korvel Veko";

// A view of the bytes after the Exif marker, which must outlive it. Offsets count from the start
// of that view. u16 and u32 check no bounds, so call fits or otherwise prove the range first.
// Whatever does not begin with "II" is read as big-endian, so the caller has to rule out other
// headers.
class TiffData {
 public:
  explicit TiffData(std::string_view bytes) : b_(bytes), le_(bytes.substr(0, 2) == "II") {}

  // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With 100 bytes, offset 98 and length 12 fail because only 2 bytes remain.
  bool fits(uint64_t offset, uint64_t len) const { return offset <= b_.size() && len <= b_.size() - offset; }
  uint16_t u16(uint64_t at) const {
    auto a = static_cast<uint8_t>(b_[at]), c = static_cast<uint8_t>(b_[at + 1]);
    return le_ ? static_cast<uint16_t>(a | c << 8) : static_cast<uint16_t>(a << 8 | c);
  }
  uint32_t u32(uint64_t at) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // Takes the most significant byte first: the last one in little-endian data, the first one
      // otherwise. The bytes 08 00 00 00 give 8 after "II" and 0x08000000 after "MM".
      uint32_t byte = static_cast<uint8_t>(b_[at + (le_ ? 3 - i : i)]);
      v = v << 8 | byte;
    }
    return v;
  }

  // (tag, value) of every entry of the directory at `offset` that lies wholly inside.
  std::vector<std::pair<uint16_t, uint32_t>> directory(uint64_t offset) const {
    std::vector<std::pair<uint16_t, uint32_t>> out;
    if (!fits(offset, 2)) return out;
    uint32_t count = std::min<uint32_t>(u16(offset), kMaxDirEntries);
    for (uint32_t i = 0; i < count; ++i) {
      // A 2-byte count precedes entries of 12 bytes, so in a directory at offset 8 the second
      // entry starts at 8 + 2 + 12 = 22. The 64-bit sum cannot wrap, even for an offset near the
      // 32-bit limit.
      uint64_t at = offset + 2 + 12ull * i;
      if (!fits(at, 12)) continue;
      // Takes the tag and the last four bytes of the entry, skipping its type and count. The value
      // therefore has a meaning only for entries that hold one 32-bit number, such as the Exif
      // directory's offset.
      out.emplace_back(u16(at), u32(at + 8));
    }
    return out;
  }

 private:
  std::string_view b_;
  bool le_;
};

// The mere presence of a tag counts; its value is not looked at.
bool has_exposure_tag(const std::vector<std::pair<uint16_t, uint32_t>>& dir) {
  return std::any_of(dir.begin(), dir.end(), [](const auto& e) {
    return e.first == 0x829A || e.first == 0x829D || e.first == 0x8827 || e.first == 0x920A;
  });
}

// Searches for the marker instead of walking the JPEG segments, and judges only its first
// occurrence. Camera tags may sit in the first directory or in the Exif directory it points to;
// the system's own software name is the last resort.
bool camera_data_in(std::string_view head) {
  size_t at = head.find(kExifMarker);
  if (at == std::string_view::npos) return false;
  std::string_view tiff = head.substr(at + kExifMarker.size());
  // Eight bytes are the whole TIFF header, which makes the unchecked u32(4) below stay in range.
  if (tiff.size() < 8) return false;
  if (tiff.substr(0, 2) != "II" && tiff.substr(0, 2) != "MM") return false;
  TiffData data(tiff);
  auto first = data.directory(data.u32(4));
  if (has_exposure_tag(first)) return true;
  // Tag 0x8769 holds the offset of the Exif directory. An offset outside the data yields an empty
  // directory, and no further pointers are followed, so a file cannot cause a loop.
  auto exif = std::find_if(first.begin(), first.end(), [](const auto& e) { return e.first == 0x8769; });
  if (exif != first.end() && has_exposure_tag(data.directory(exif->second))) return true;
  // The tag only has to exist; the name is then looked for in all bytes after the marker, not in
  // the tag's own text.
  bool software = std::any_of(first.begin(), first.end(), [](const auto& e) { return e.first == 0x0131; });
  return software && tiff.find(kOwnSoftware) != std::string_view::npos;
}

// Up to 64 KiB from the start of the regular file at `path`; nothing when it does not
// open or read. Opened without blocking, so a FIFO put in its place never hangs a listing.
std::optional<std::string> read_head(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string buf;
  // The type is checked on the open descriptor, so it describes the very file that is read. FIFOs
  // and folders end here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    buf.resize(kCameraReadBytes);
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      // A read may be interrupted or return less than asked, hence the loop. End of file leaves ok
      // true, so an empty file gives an empty string, while an error drops what was already read.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return buf;
}

// ---- folder locks ----------------------------------------------------------------------

std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  // Resolves links in the part of the path that exists, so a folder not created yet has a key too.
  // "/data/x/../cloud/" and "/data/cloud" both become "/data/cloud" when no links are involved.
  fs::path p = fs::weakly_canonical(folder, ec);
  if (ec) {
    // The fallback tidies the path by its text alone and does not resolve links.
    p = fs::absolute(folder, ec).lexically_normal();
    if (ec) p = folder.lexically_normal();
  }
  std::string key = p.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Look-up and insertion happen under one hold of the table lock, so two first callers get the same
// mutex. It is returned unlocked; the caller locks it after the table lock is released.
std::shared_ptr<std::recursive_mutex> folder_mutex(CloudCaches& caches, const fs::path& folder) {
  std::string key = folder_key(folder);
  CloudCaches::Folders& all = caches.folders;
  std::lock_guard lock(all.mu);
  if (auto it = all.locks.find(key); it != all.locks.end()) {
    // An entry whose last holder has gone yields null here and is replaced below.
    if (auto mu = it->second.lock()) return mu;
  }
  // Entries of folders nobody holds any more go, so the table stays as small as the set
  // of folders in use.
  std::erase_if(all.locks, [](const auto& e) { return e.second.expired(); });
  auto mu = std::make_shared<std::recursive_mutex>();
  // The table keeps only a weak pointer; the returned shared pointer is what keeps the mutex
  // alive.
  all.locks[key] = mu;
  return mu;
}

}  // namespace

bool cloud_is_category(std::string_view text) {
  return std::find(kCloudCategories.begin(), kCloudCategories.end(), text) != kCloudCategories.end();
}

std::string cloud_lower(std::string_view text) {
  std::string clean = utf8_sanitize(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  // The root locale makes the result independent of the machine's language settings, so "I"
  // becomes "i" even on a Turkish system.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::string> cloud_name_ext(std::string_view name) {
  // Only the last dot counts: "a.tar.GZ" gives "gz", and ".labels" gives "labels".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return cloud_lower(name.substr(dot + 1));
}

bool cloud_is_screenshot(std::string_view name) {
  std::string lower = cloud_lower(name);
  return std::any_of(std::begin(kScreenshotWords), std::end(kScreenshotWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string_view cloud_category_by_ext(std::string_view name) {
  auto ext = cloud_name_ext(name);
  if (!ext || ext->size() < 2 || ext->size() > 4) return "other";
  for (const ExtRow& row : kExtTable) {
    if (row.ext != *ext) continue;
    // Only these four formats give way to a screenshot name: "Screenshot_1.jpg" becomes "image",
    // but "Screenshot_1.dng" stays "photo".
    if (one_of(row.ext, {"jpg", "jpeg", "heic", "heif"}) && cloud_is_screenshot(name)) return "image";
    return row.category;
  }
  return "other";
}

std::optional<std::string_view> cloud_subkind(std::string_view name, std::string_view category) {
  std::string ext = cloud_name_ext(name).value_or("");
  if (category == "image") {
    // Tested before the screenshot words, so "screenshot.svg" is "vector".
    if (ext == "svg") return "vector";
    if (cloud_is_screenshot(name)) return "screenshot";
    return std::nullopt;
  }
  if (category == "doc") {
    if (one_of(ext, {"xlsx", "xls", "ods", "csv"})) return "sheet";
    if (one_of(ext, {"pptx", "ppt", "odp"})) return "slides";
    // The category may come from a saved label, so the extension is asked again: a .zip labelled
    // "doc" gets no sub-kind.
    if (cloud_category_by_ext(name) == "doc") return "text";
  }
  return std::nullopt;
}

bool cloud_is_picture_name(std::string_view name) {
  std::string_view c = cloud_category_by_ext(name);
  return c == "photo" || c == "image";
}

// Folds in all three fields one after the other, so versions of one file tend to land in different
// buckets.
size_t CloudCaches::CameraKeyHash::operator()(const CameraKey& k) const {
  size_t h = std::hash<std::string>()(k.path);
  h ^= std::hash<uint64_t>()(k.size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>()(k.mtime_ms) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

bool cloud_meta_cached(CloudCaches& caches, const fs::path& path) {
  struct stat st {};
  // A failed stat is not cached, so a file that appears later is tested then.
  if (::stat(path.c_str(), &st) != 0) return false;
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // Times before 1970 become 0: -1 s plus 500,000,000 ns is -500 ms, stored as 0.
  CloudCaches::CameraKey key{path.string(), static_cast<uint64_t>(st.st_size), ms < 0 ? 0 : static_cast<uint64_t>(ms)};
  CloudCaches::Camera& cache = caches.camera;
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.map.find(key); it != cache.map.end()) return it->second;
  }
  // Relaxed order is enough for a mere counter. The lock is free during the read, so a slow disk
  // does not hold up look-ups of other files.
  cache.reads.fetch_add(1, std::memory_order_relaxed);
  auto head = read_head(path);
  bool result = head && camera_data_in(*head);
  // Another thread may have stored this key since the look-up. Storing it again adds no entry,
  // which is why a full cache is cleared only for a new key.
  std::lock_guard lock(cache.mu);
  // A listing of a huge folder never grows the cache past its bound: a full cache starts
  // over, and the files are tested again as they are asked for.
  if (cache.map.size() >= cache.bound.load() && !cache.map.contains(key)) cache.map.clear();
  cache.map[std::move(key)] = result;
  return result;
}

std::string cloud_file_category(CloudCaches& caches, const fs::path& folder, std::string_view name) {
  auto labels = cloud_labels_load(caches, folder);
  // A label outside the six categories is ignored, and the name decides as if there were none.
  if (auto it = labels->find(std::string(name)); it != labels->end() && cloud_is_category(it->second.cat)) {
    return it->second.cat;
  }
  std::string_view c = cloud_category_by_ext(name);
  if (c == "photo") {
    std::string ext = cloud_name_ext(name).value_or("");
    // Other photo formats keep the category from their extension without being opened.
    if (ext == "jpg" || ext == "jpeg") {
      if (cloud_is_screenshot(name)) return "image";
      return cloud_meta_cached(caches, folder / fs::path(std::string(name))) ? "photo" : "image";
    }
  }
  return std::string(c);
}

// The explicit length of 3 puts the zero byte into the refused set. ".labels.json" passes,
// "../a.jpg" fails on its slash.
bool cloud_name_plain(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A colon is an ordinary character of a Linux file name (it names no drive or data stream
  // here), and pushes keep such names: refusing it would list files no command can touch.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> cloud_file_path(const fs::path& folder, std::string_view name) {
  if (!cloud_name_plain(name)) return std::nullopt;
  fs::path p = folder / fs::path(std::string(name));
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
  return p;
}

uint64_t cloud_now_ms(const CloudCaches& caches) {
  int64_t ms = caches.clock->unix_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The order of the members matters: mu_ is set before lock_ locks it, and is destroyed after lock_
// has released it, so the mutex outlives its own unlocking.
CloudFolderLock::CloudFolderLock(CloudCaches& caches, const fs::path& folder)
    : mu_(folder_mutex(caches, folder)), lock_(*mu_) {}

uint64_t test_camera_reads(const CloudCaches& caches) { return caches.camera.reads.load(); }

size_t test_camera_cache_size(CloudCaches& caches) {
  std::lock_guard lock(caches.camera.mu);
  return caches.camera.map.size();
}

// Lowering the bound removes nothing at once. With a bound of 2 and two entries stored, the next
// new file clears both and leaves a size of 1.
void test_camera_cache_bound(CloudCaches& caches, size_t bound) {
  caches.camera.bound.store(bound == 0 ? kCameraCacheMax : bound);
}

}  // namespace korvel
