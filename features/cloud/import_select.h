// Which files of this computer a folder import takes: the media scan of
// core/link/media_scan.h, with the Cloud folder and the data directory as its skip
// list, over the folders of the home folder or the files the user picked. Plain
// synchronous metadata work, no state; run it on the blocking pool.
//
// Threads: any thread; no shared state, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/link/media_scan.h"

namespace korvel {

class LinkNode;

using ImportFile = ScanFile;

struct ScanDir {
  std::string path;  // invalid UTF-8 replaced by U+FFFD
  std::string name;
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool on = false;  // one of the well-known user folders
};

// The Cloud folder and the data directory in canonical form (as given when that fails).
std::vector<std::filesystem::path> scan_exclusion_roots(const std::filesystem::path& cloud,
                                                        const std::filesystem::path& data_dir);
std::vector<std::filesystem::path> scan_exclusion_roots(LinkNode& node);
// The folders of the home folder (home_folder of `vars`) that hold files to import.
std::vector<ScanDir> scan_list_folders(const std::vector<std::filesystem::path>& roots,
                                       const Variables& vars = process_variables());

// The paths that are regular files above 0 bytes (links followed), in the given order.
// Files inside an exclusion root are refused too: the Cloud's own and the system's files
// are never taken again.
std::vector<ImportFile> scan_given_files(const std::vector<std::filesystem::path>& paths,
                                         const std::vector<std::filesystem::path>& roots);

}  // namespace korvel
