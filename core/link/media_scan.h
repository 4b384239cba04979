// The collection of media files from the user's folders for a move into the Cloud: which
// files count (pictures, videos, audio files and documents) and which folders are passed
// over. No state between calls.
//
// Blocking file-system work: run it on the blocking pool only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace korvel {

// One file found by the scan: the folder's path joined with the entry's name.
struct ScanFile {
  std::filesystem::path path;
  uint64_t size = 0;
};

// Folders deeper than this below the scanned one are not examined.
inline constexpr int kScanMaxDepth = 24;

// True when `path` equals one of `skip` or lies below it, component by component.
bool scan_within_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& skip);

// Appends the pictures, videos, audio files and documents (by extension, ASCII case
// ignored) of `folder` to `out`, in the order the system lists them. Left out: hidden
// entries, links, empty files, files last written less than 10 s ago, folders inside the
// skip list, package folders (".app", ".photoslibrary", ...) and, in a recursive scan,
// project and tool folders. Never fails: what cannot be read is skipped. Callers pass
// depth 0.
void media_file_kinds(const std::filesystem::path& folder, bool recursive,
                      const std::vector<std::filesystem::path>& skip, int depth, std::vector<ScanFile>& out);

// The media files of `folder` and everything below it.
std::vector<ScanFile> scan_folder_task(const std::filesystem::path& folder,
                                       const std::vector<std::filesystem::path>& skip);
// The media files of each (folder, recursive) pair in order, with the shared skip list.
std::vector<ScanFile> scan_roots_task(const std::vector<std::pair<std::filesystem::path, bool>>& roots,
                                      const std::vector<std::filesystem::path>& skip);

}  // namespace korvel
