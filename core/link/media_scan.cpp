/*
 * Walks folders depth first and collects the regular files whose extension is on a fixed list,
 * with their sizes. Both task functions start media_file_kinds at depth 0 and share its output
 * vector across all folders. For each folder it first tests the folder itself, then reads its
 * entries, then descends, takes or passes over each one. The skip list and the optional record of
 * passed-over files travel unchanged through the recursion.
 */
#include "core/link/media_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

#include "base/utf8.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Lower case and without the dot, as kind_taken looks them up. The array size must equal the
// number of entries: a larger one would leave empty strings at the end, and a name ending in a dot
// would match them.
constexpr std::array<std::string_view, 47> kKinds = {
    "jpg", "jpeg", "heic", "heif", "dng",  "png", "gif",  "webp", "bmp", "svg",  "tif",  "tiff",
    "avif", "mp4", "mkv",  "mov",  "avi",  "webm", "3gp", "m4v",  "wmv", "flv",  "mp3",  "m4a",
    "aac", "ogg",  "oga",  "opus", "flac", "wav", "amr",  "wma",  "pdf", "doc",  "docx", "odt",
    "rtf", "xls",  "xlsx", "ods",  "csv",  "ppt", "pptx", "odp",  "epub", "djvu", "fb2"};
constexpr std::array<std::string_view, 12> kMarkers = {
    "Cargo.toml",       "package.json", "pom.xml",        "build.gradle",    "build.gradle.kts", "pyproject.toml",
    "setup.py",         "requirements.txt", "CMakeLists.txt", "pubspec.yaml", "go.mod",           "pyvenv.cfg"};
constexpr std::array<std::string_view, 3> kToolFolders = {"__pycache__", "site-packages", "node_modules"};
// Lower-case endings of folder names; is_package lowers the name before it compares.
constexpr std::array<std::string_view, 7> kPackages = {".photoslibrary", ".musiclibrary", ".tvlibrary",
                                                       ".imovielibrary", ".fcpbundle",    ".app", ".bundle"};
// A file written this recently may still be growing.
constexpr int64_t kRecentMs = 10'000;

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// One hit is enough: a folder of pictures that also holds a package.json counts as a project. The
// markers are tested by existence alone, so ".git" may be a folder or a file.
bool is_project(const fs::path& folder) {
  if (exists_following(folder / ".git")) return true;
  if (one_of(kToolFolders, folder.filename().string())) return true;
  for (std::string_view m : kMarkers) {
    if (exists_following(folder / std::string(m))) return true;
  }
  return false;
}

bool is_package(const fs::path& folder) {
  const std::string own = ascii_lower(folder.filename().string());
  return std::any_of(kPackages.begin(), kPackages.end(), [&](std::string_view p) { return own.ends_with(p); });
}

// Only the text after the last dot counts: "scan.old.PDF" gives "pdf" and is taken, "README" has
// no dot and is not.
bool kind_taken(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return utf8_valid(ext) && one_of(kKinds, ascii_lower(ext));
}

int64_t now_unix_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

bool scan_within_roots(const fs::path& path, const std::vector<fs::path>& skip) {
  for (const fs::path& root : skip) {
    // An empty root has no components, so the loop below would end at once and every path would
    // match.
    if (root.empty()) continue;
    auto p = path.begin();
    auto r = root.begin();
    for (; p != path.end() && r != root.end(); ++p, ++r) {
      // Leaves r before the root's end, so this root does not match. Whole components are
      // compared: "/a/bc" is not inside "/a/b".
      if (*p != *r) break;
    }
    // A trailing separator leaves an empty last component on the root.
    if (r != root.end() && r->empty() && std::next(r) == root.end()) ++r;
    if (r == root.end()) return true;
  }
  return false;
}

void media_file_kinds(const fs::path& folder, bool recursive, const std::vector<fs::path>& skip, int depth,
                      std::vector<ScanFile>& out, ScanLeft* left) {
  if (depth > kScanMaxDepth) return;
  std::error_code ec;
  // Links in the folder's path are resolved before the skip test, so a folder reached through one
  // is still recognised. The skip entries are compared as given and must therefore be resolved
  // paths themselves. If resolving fails, the path is tested as it stands.
  const fs::path canon = fs::canonical(folder, ec);
  if (scan_within_roots(ec ? folder : canon, skip)) return;
  // Also applies to the folder the scan starts from, not only to those below it.
  if (recursive && is_project(folder)) return;
  if (is_package(folder)) return;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int64_t now = now_unix_ms();
  // The listing is copied and the directory closed before any descent, so one directory handle is
  // open at a time, however deep the tree.
  std::vector<std::pair<std::string, struct stat>> entries;
  while (const dirent* e = ::readdir(dir)) {
    // Also drops "." and "..", which would otherwise send the recursion in circles.
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link would show its target's type, and the link test below
    // would never hold.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(e->d_name, st);
  }
  ::closedir(dir);
  for (const auto& [name, st] : entries) {
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive) media_file_kinds(folder / name, true, skip, depth + 1, out, left);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // The first reason that fits is reported. An age of 9,999 ms is "recent", 10,000 ms is taken;
    // a file stamped later than now is taken too.
    const char* why = !kind_taken(name)                                ? "kind"
                      : st.st_size == 0                                ? "empty"
                      : modified <= now && now - modified < kRecentMs ? "recent"
                                                                       : nullptr;
    if (why) {
      if (left) {
        ++left->count;
        if (left->files.size() < kScanLeftKept) left->files.push_back({folder / name, why});
      }
      continue;
    }
    out.push_back({folder / name, static_cast<uint64_t>(st.st_size)});
  }
}

std::vector<ScanFile> scan_folder_task(const fs::path& folder, const std::vector<fs::path>& skip, ScanLeft* left) {
  std::vector<ScanFile> out;
  media_file_kinds(folder, true, skip, 0, out, left);
  return out;
}

// Results are not merged: a file reached through two overlapping pairs appears twice.
std::vector<ScanFile> scan_roots_task(const std::vector<std::pair<fs::path, bool>>& roots,
                                      const std::vector<fs::path>& skip) {
  std::vector<ScanFile> out;
  for (const auto& [folder, recursive] : roots) media_file_kinds(folder, recursive, skip, 0, out);
  return out;
}

}  // namespace korvel
