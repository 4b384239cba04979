// The messenger extension: its folder, its package version, its files and the packed
// unsigned package "korvel-ext-<version>.xpi" of the data directory.
//
// The package is a zip of stored entries with zeroed times in a fixed order, so the
// same files always give the same bytes. It is written through a temporary file and a
// rename: any file of the package's name counts as the package of that version at the
// next start, so a torn one must never appear under it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "host/branding/branding.h"

namespace korvel {

struct ExtFile {
  std::string rel;                  // "/" separated, relative to the extension folder
  std::filesystem::path full;
};

// ext_dir of the configuration; else "browser-ext" beside the program when it holds a
// manifest.json; else the extension's folder in the source tree.
std::filesystem::path ext_dir_candidates(const ClientConfig& config, const std::filesystem::path& program_dir);

Result<std::string> read_ext_version(const std::filesystem::path& ext_dir);
Result<std::vector<ExtFile>> walk_ext_files(const std::filesystem::path& dir, const std::filesystem::path& root);
Result<std::vector<std::pair<std::string, std::string>>> load_extension_files(const std::filesystem::path& ext_dir,
                                                                                const std::string& version);
Status pack_extension(const std::filesystem::path& ext_dir, const std::filesystem::path& package,
                      const std::string& version);

// The manifest with "version" set, pretty-printed with sorted keys and no final line feed.
Result<std::string> replace_manifest_version(std::string_view manifest, const std::string& version);

// "korvel-ext-<version>.xpi".
std::string package_file_name(const std::string& version);
// True for names of old packages ("messenger-", "mirta-" or "korvel-ext-" … ".xpi").
bool is_old_package_name(std::string_view name);
// Removes every old package of the data directory; a failed removal is ignored.
Status remove_old_packages(const std::filesystem::path& data_dir);

}  // namespace korvel
