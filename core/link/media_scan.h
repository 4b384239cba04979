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

// Files of a scanned folder that the scan passed over, and why, so that the person can be
// told: "kind" (not a picture, video, audio file or document: texts and programs stay),
// "empty", "recent" (written less than 10 s ago). Hidden entries, links and whole folders
// passed over are not listed. At most kScanLeftKept files are kept; `count` counts all.
struct ScanLeft {
  struct File {
    std::filesystem::path path;
    const char* why = "";
  };
  std::vector<File> files;
  uint64_t count = 0;
};
inline constexpr size_t kScanLeftKept = 20;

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
// Files passed over go to `left` when it is given.
void media_file_kinds(const std::filesystem::path& folder, bool recursive,
                      const std::vector<std::filesystem::path>& skip, int depth, std::vector<ScanFile>& out,
                      ScanLeft* left = nullptr);

// The media files of `folder` and everything below it.
std::vector<ScanFile> scan_folder_task(const std::filesystem::path& folder,
                                       const std::vector<std::filesystem::path>& skip, ScanLeft* left = nullptr);
// The media files of each (folder, recursive) pair in order, with the shared skip list.
std::vector<ScanFile> scan_roots_task(const std::vector<std::pair<std::filesystem::path, bool>>& roots,
                                      const std::vector<std::filesystem::path>& skip);

}  // namespace korvel
