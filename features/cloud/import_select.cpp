#include "features/cloud/import_select.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "core/link/node.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 16> kPreselected = {
    "Music",    "Videos",   "Movies",    "Photos",      "Desktop",      "Pictures", "Documents", "Downloads",
    "Видео",    "Загрузки", "Картинки",  "Документы",   "Изображения",  "Рабочий стол", "Музыка", "Фото"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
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

std::vector<ScanDir> scan_list_folders(const std::vector<fs::path>& roots, const Variables& vars) {
  const fs::path home = home_folder(vars);
  if (home.empty()) return {};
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
    media_file_kinds(c.path, c.recursive, roots, 0, files);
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
