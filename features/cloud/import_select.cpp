#include "features/cloud/import_select.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/utf8.h"
#include "core/link/node.h"
#include "features/cloud/cloud_folder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 47> kKinds = {
    "jpg", "jpeg", "heic", "heif", "dng",  "png", "gif",  "webp", "bmp", "svg",  "tif",  "tiff",
    "avif", "mp4", "mkv",  "mov",  "avi",  "webm", "3gp", "m4v",  "wmv", "flv",  "mp3",  "m4a",
    "aac", "ogg",  "oga",  "opus", "flac", "wav", "amr",  "wma",  "pdf", "doc",  "docx", "odt",
    "rtf", "xls",  "xlsx", "ods",  "csv",  "ppt", "pptx", "odp",  "epub", "djvu", "fb2"};
constexpr std::array<std::string_view, 12> kMarkers = {
    "Cargo.toml",       "package.json", "pom.xml",        "build.gradle",    "build.gradle.kts", "pyproject.toml",
    "setup.py",         "requirements.txt", "CMakeLists.txt", "pubspec.yaml", "go.mod",           "pyvenv.cfg"};
constexpr std::array<std::string_view, 3> kToolFolders = {"__pycache__", "site-packages", "node_modules"};
constexpr std::array<std::string_view, 7> kBundles = {".photoslibrary", ".musiclibrary", ".tvlibrary",
                                                      ".imovielibrary", ".fcpbundle",    ".app", ".bundle"};
constexpr std::array<std::string_view, 16> kPreselected = {
    "Music",    "Videos",   "Movies",    "Photos",      "Desktop",      "Pictures", "Documents", "Downloads",
    "Видео",    "Загрузки", "Картинки",  "Документы",   "Изображения",  "Рабочий стол", "Музыка", "Фото"};
constexpr int64_t kRecentMs = 10'000;

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_project(const fs::path& folder) {
  if (exists_following(folder / ".git")) return true;
  if (one_of(kToolFolders, folder.filename().string())) return true;
  for (std::string_view m : kMarkers) {
    if (exists_following(folder / std::string(m))) return true;
  }
  return false;
}

int64_t now_unix_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

bool kind_taken(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!utf8_valid(ext)) return false;
  return one_of(kKinds, cloud_lower(ext));
}

fs::path home_folder(bool& set) {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  set = home && *home;
  return set ? fs::path(home) : fs::path();
}

}  // namespace

std::vector<fs::path> scan_exclusion_roots(const fs::path& cloud, const fs::path& data_dir) {
  std::vector<fs::path> roots;
  for (const fs::path& p : {cloud, data_dir}) {
    std::error_code ec;
    fs::path canon = fs::canonical(p, ec);
    roots.push_back(ec ? p : canon);
  }
  return roots;
}

std::vector<fs::path> scan_exclusion_roots(LinkNode& node) { return scan_exclusion_roots(node.cloud_dir, node.data_dir); }

bool scan_within_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    auto p = path.begin();
    auto r = root.begin();
    for (; p != path.end() && r != root.end(); ++p, ++r) {
      if (*p != *r) break;
    }
    // A trailing separator leaves an empty last component on the root.
    if (r != root.end() && r->empty() && std::next(r) == root.end()) ++r;
    if (r == root.end()) return true;
  }
  return false;
}

void scan_collect_files(const fs::path& folder, bool recursive, const std::vector<fs::path>& roots, int depth,
                        std::vector<ImportFile>& out) {
  if (depth > kScanMaxDepth) return;
  std::error_code ec;
  const fs::path canon = fs::canonical(folder, ec);
  if (scan_within_roots(ec ? folder : canon, roots)) return;
  if ((recursive || depth != 0) && is_project(folder)) return;
  const std::string own = cloud_lower(folder.filename().string());
  for (std::string_view b : kBundles) {
    if (own.ends_with(b)) return;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int64_t now = now_unix_ms();
  std::vector<std::pair<std::string, struct stat>> entries;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(e->d_name, st);
  }
  ::closedir(dir);
  for (const auto& [name, st] : entries) {
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive) scan_collect_files(folder / name, true, roots, depth + 1, out);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || !kind_taken(name)) continue;
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (modified <= now && now - modified < kRecentMs) continue;
    out.push_back({folder / name, static_cast<uint64_t>(st.st_size)});
  }
}

std::vector<ScanDir> scan_list_folders(const std::vector<fs::path>& roots) {
  bool set = false;
  const fs::path home = home_folder(set);
  if (!set) return {};
  struct Candidate {
    fs::path path;
    std::string label;
    bool recursive, on;
  };
  std::vector<Candidate> candidates = {{home, "Файлы прямо в домашней папке", false, false}};
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(home.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) candidates.push_back({home / n, n, true, one_of(kPreselected, n)});
  std::vector<ScanDir> out;
  for (const Candidate& c : candidates) {
    std::vector<ImportFile> files;
    scan_collect_files(c.path, c.recursive, roots, 0, files);
    if (files.empty()) continue;
    ScanDir d{utf8_sanitize(c.path.string()), utf8_sanitize(c.label), files.size(), 0, c.on};
    for (const ImportFile& f : files) d.bytes += f.size;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ImportFile> scan_given_files(const std::vector<fs::path>& paths, const std::vector<fs::path>& roots) {
  std::vector<ImportFile> out;
  for (const fs::path& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    std::error_code ec;
    const fs::path canon = fs::canonical(p, ec);
    if (ec || scan_within_roots(canon, roots)) continue;
    out.push_back({p, static_cast<uint64_t>(st.st_size)});
  }
  return out;
}

}  // namespace korvel
