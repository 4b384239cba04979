// Branding of a browser installation: the package archives (omni.ja of the browser and
// of the toolkit, and the Russian language pack beside them) rebuilt with the product's
// pictures, colours and texts, the messenger extension optionally built in, and the
// product's window icons written. Idempotent: a package that carries the current
// marker is only read, an icon with the right bytes is not rewritten.
//
// Files beside each package: "<name>.ja.mozilla", the last unbranded package seen
// (written through a temporary file and a rename, so a torn copy never becomes the
// source of later brandings), and "<name>.ja.korvel-tmp", the package being written.
//
// Thread safety: one caller per installation folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "host/branding/zip.h"

namespace korvel {

struct BuiltInAddon {
  std::string id;
  std::string version;
  std::string folder;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
};

inline constexpr std::string_view kBrandingMarkerEntry = "korvel-branding.txt";
inline constexpr std::string_view kBrandingGeneration = "korvel-branding-13";
inline constexpr std::string_view kBuiltinAddonsEntry = "chrome/browser/content/browser/built_in_addons.json";
// The Russian texts of Debian's browser live in this pack, outside omni.ja.
inline constexpr std::string_view kRussianLangpack = "browser/extensions/langpack-ru@firefox-esr.mozilla.org.xpi";

// "korvel-branding-13", with "+<version>" when an add-on is given.
std::string branding_marker(const BuiltInAddon* addon);

// The backup and temporary paths of a package.
std::filesystem::path pristine_backup_path(const std::filesystem::path& archive);
std::filesystem::path branding_temp_path(const std::filesystem::path& archive);

// Brands the packages "browser/omni.ja", "omni.ja" and the Russian language pack of
// `install_dir` (missing ones are skipped) and writes the icons. True when anything
// was written. A package's error comes wrapped as «брендинг <path>».
Result<bool> apply_branding(const std::filesystem::path& install_dir, const BuiltInAddon* addon);

// Brands one package. True when it was rewritten.
Result<bool> patch_omni_ja(const std::filesystem::path& archive, std::string_view marker, const BuiltInAddon* addon);

void remove_entries_with_prefix(std::vector<ArchiveEntry>& entries, std::string_view prefix);
void remove_marker_entries(std::vector<ArchiveEntry>& entries);
void remove_builtin_record(json::Json& builtins, std::string_view addon_id);

}  // namespace korvel
