// Which files of this computer a folder import takes: photos, videos, audio and documents
// (by extension), leaving out hidden entries, links, empty files, files changed in the
// last 10 seconds, project and tool folders, application bundles, folders deeper than 24
// levels below the chosen one, and everything inside the Cloud folder or the data
// directory. Plain synchronous metadata work, no state; run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvel {

class LinkNode;

struct ImportFile {
  std::filesystem::path path;
  uint64_t size = 0;
};

struct ScanDir {
  std::string path;  // invalid UTF-8 replaced by U+FFFD
  std::string name;
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool on = false;  // one of the well-known user folders
};

inline constexpr int kScanMaxDepth = 24;

// The Cloud folder and the data directory in canonical form (as given when that fails).
std::vector<std::filesystem::path> scan_exclusion_roots(const std::filesystem::path& cloud,
                                                        const std::filesystem::path& data_dir);
std::vector<std::filesystem::path> scan_exclusion_roots(LinkNode& node);
// True when `path` equals one of `roots` or lies below it, component by component.
bool scan_within_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

void scan_collect_files(const std::filesystem::path& folder, bool recursive,
                        const std::vector<std::filesystem::path>& roots, int depth, std::vector<ImportFile>& out);

// The folders of the home folder (HOME, else USERPROFILE) that hold files to import.
std::vector<ScanDir> scan_list_folders(const std::vector<std::filesystem::path>& roots);
// The listing job of the "scan" operation, on the blocking pool.
inline std::vector<ScanDir> home_candidates_job(const std::vector<std::filesystem::path>& roots) {
  return scan_list_folders(roots);
}

// The paths that are regular files above 0 bytes (links followed), in the given order.
// Files inside an exclusion root are refused too: the Cloud's own and the system's files
// are never taken again.
std::vector<ImportFile> scan_given_files(const std::vector<std::filesystem::path>& paths,
                                         const std::vector<std::filesystem::path>& roots);

}  // namespace korvel
