/*
 * Cleans and checks short texts that are shown to the user, and collects media files from folders.
 * Both scan tasks start media_file_kinds at depth 0; it calls itself for subfolders and appends to
 * the one vector the task returns. A folder is tested against the depth limit, the skip list and
 * the project and package rules before it is opened, and its entries are then filtered by type,
 * size, extension and age.
 */
#include "core/link/shared_checks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/local_http.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Entries must be lower case, because kind_taken lowers the extension before it compares. The
// array size must equal the number of entries: a spare slot would be an empty string, which
// matches a name that ends in a dot.
constexpr std::array<std::string_view, 47> kKinds = {
    "jpg", "jpeg", "heic", "heif", "dng",  "png", "gif",  "webp", "bmp", "svg",  "tif",  "tiff",
    "avif", "mp4", "mkv",  "mov",  "avi",  "webm", "3gp", "m4v",  "wmv", "flv",  "mp3",  "m4a",
    "aac", "ogg",  "oga",  "opus", "flac", "wav", "amr",  "wma",  "pdf", "doc",  "docx", "odt",
    "rtf", "xls",  "xlsx", "ods",  "csv",  "ppt", "pptx", "odp",  "epub", "djvu", "fb2"};
constexpr std::array<std::string_view, 12> kMarkers = {
    "Cargo.toml",       "package.json", "pom.xml",        "build.gradle",    "build.gradle.kts", "pyproject.toml",
    "setup.py",         "requirements.txt", "CMakeLists.txt", "pubspec.yaml", "go.mod",           "pyvenv.cfg"};
constexpr std::array<std::string_view, 3> kToolFolders = {"__pycache__", "site-packages", "node_modules"};
// Matched as lower-case endings of the folder name, so "Photos.APP" is a package too. An empty
// slot here would match every folder.
constexpr std::array<std::string_view, 7> kPackages = {".photoslibrary", ".musiclibrary", ".tvlibrary",
                                                       ".imovielibrary", ".fcpbundle",    ".app", ".bundle"};
// A file written this recently may still be growing.
constexpr int64_t kRecentMs = 10'000;

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// stat follows links, so a link to an existing target counts and a dangling one does not. The type
// is not looked at: ".git" may be a folder or a file.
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

bool is_package(const fs::path& folder) {
  const std::string own = ascii_lower(folder.filename().string());
  return std::any_of(kPackages.begin(), kPackages.end(), [&](std::string_view p) { return own.ends_with(p); });
}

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

bool url_tail_ok(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '/' || c == '_';
  });
}

// A link is shown and opened: nothing in it may hide, break or fake its text.
bool url_chars_ok(std::string_view url) {
  for (size_t i = 0; i < url.size();) {
    size_t len = 1;
    const auto c = utf8_decode(url, i, len);
    if (!c || *c <= 0x20 || *c == '\\' || (*c >= 0x7f && *c <= 0x9f) || is_unicode_space(*c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

// ---- texts --------------------------------------------------------------------------------

std::string sanitize_text(std::string_view raw, std::size_t max_chars) {
  // Controls go before the trim so that white space behind them is trimmed too: a control, a space
  // and "hi" become "hi". The cut comes last, so neither dropped nor trimmed characters use up
  // max_chars.
  std::string clean = utf8_sanitize(raw);
  std::string out;
  std::size_t i = 0;
  while (i < clean.size()) {
    std::size_t len = 1;
    auto cp = utf8_decode(clean, i, len);
    char32_t c = cp.value_or(0xFFFD);
    bool control = (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f);
    if (!control) out.append(clean, i, len);
    i += len;
  }
  // Trim white space at both ends, then cut by characters.
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t b = 0, e = out.size();
  while (b < e && is_space(out[b])) ++b;
  while (e > b && is_space(out[e - 1])) --e;
  return utf8_cut(std::string_view(out).substr(b, e - b), max_chars);
}

bool notif_url_valid(std::string_view url) {
  if (url.empty() || url.size() > kNotifUrlMax || !url_chars_ok(url)) return false;
  if (url == "my_devices" || url == "communicator") return true;
  if (url.starts_with("my_devices#")) return url_tail_ok(url.substr(11));
  if (url.starts_with("http://")) {
    // A page of a .dht site: its host, up to the first "#", "/" or "?", must name one.
    std::string_view rest = url.substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("#/?"));
    return parse_dht_site_url(fmt::format("http://{}", host)).has_value();
  }
  return false;
}

Result<std::string> device_name_validate(std::string_view name) {
  std::string_view t = trim_unicode_space(name);
  // utf8_valid stands before utf8_count, so only valid text is counted. The comparison with
  // clean_peer_text below makes a check out of a cleaner: a name that cleaning would alter is
  // refused, not repaired.
  const bool fits = !t.empty() && utf8_valid(t) && utf8_count(t) <= kDeviceNameMax;
  // A name is shown everywhere: no control characters inside it.
  if (!fits || clean_peer_text(t, kDeviceNameMax) != t) return fail(ErrorKind::kInvalid, "{}", kDeviceNameText);
  // t points into the caller's text, so the result takes its own copy.
  return std::string(t);
}

// ---- the media scan -----------------------------------------------------------------------

bool scan_within_roots(const fs::path& path, const std::vector<fs::path>& skip) {
  for (const fs::path& root : skip) {
    // An empty root has no components to differ in and would match every path.
    if (root.empty()) continue;
    auto p = path.begin();
    auto r = root.begin();
    // Whole components are compared, so "/a/bc" is not inside "/a/b", while "/a/b/c" is. The
    // comparison is purely textual: links and ".." are not resolved here.
    for (; p != path.end() && r != root.end(); ++p, ++r) {
      if (*p != *r) break;
    }
    // A trailing separator leaves an empty last component on the root.
    if (r != root.end() && r->empty() && std::next(r) == root.end()) ++r;
    if (r == root.end()) return true;
  }
  return false;
}

void media_file_kinds(const fs::path& folder, bool recursive, const std::vector<fs::path>& skip, int depth,
                      std::vector<ScanFile>& out) {
  // Depth 24 is still listed; its subfolders arrive with 25 and return here.
  if (depth > kScanMaxDepth) return;
  std::error_code ec;
  const fs::path canon = fs::canonical(folder, ec);
  // The canonical path keeps a folder reached through a link from slipping past the list; if it
  // cannot be resolved, the path as given is tested. The skip entries are not resolved, so they
  // should be canonical already.
  if (scan_within_roots(ec ? folder : canon, skip)) return;
  if (recursive && is_project(folder)) return;
  if (is_package(folder)) return;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int64_t now = now_unix_ms();
  // The listing is read completely and the directory closed before any recursion, so a deep tree
  // holds one open directory at a time, not one per level.
  std::vector<std::pair<std::string, struct stat>> entries;
  while (const dirent* e = ::readdir(dir)) {
    // This also drops "." and "..", which would send the recursion back into the same folder or up
    // out of it.
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Without following links the link itself is reported, so the loop below can leave it out;
    // otherwise a link could lead out of the tree or round in a circle.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(e->d_name, st);
  }
  ::closedir(dir);
  for (const auto& [name, st] : entries) {
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive) media_file_kinds(folder / name, true, skip, depth + 1, out);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || !kind_taken(name)) continue;
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // A file written 4,000 ms ago is left out, one written exactly 10,000 ms ago is taken. A time
    // in the future is taken as well, instead of being held back until the clock catches up.
    if (modified <= now && now - modified < kRecentMs) continue;
    out.push_back({folder / name, static_cast<uint64_t>(st.st_size)});
  }
}

std::vector<ScanFile> scan_folder_task(const fs::path& folder, const std::vector<fs::path>& skip) {
  std::vector<ScanFile> out;
  media_file_kinds(folder, true, skip, 0, out);
  return out;
}

std::vector<ScanFile> scan_roots_task(const std::vector<std::pair<fs::path, bool>>& roots,
                                      const std::vector<fs::path>& skip) {
  std::vector<ScanFile> out;
  // Results are not compared between roots: a file below two overlapping roots is listed twice.
  for (const auto& [folder, recursive] : roots) media_file_kinds(folder, recursive, skip, 0, out);
  return out;
}

}  // namespace korvel
