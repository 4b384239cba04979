/*
 * Rewrites an installed browser's packages and default icons with the product's branding, and can
 * embed an add-on as a built-in one. Each package is unpacked in memory, run through the branding
 * rules, given a marker entry, and swapped in by rename. The marker makes a repeated run cheap: a
 * package that already carries the expected one is left alone. A backup of the unbranded package
 * is kept beside it, so that a later marker change starts from the original content rather than
 * from branded output.
 */
#include "host/branding/branding.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "host/branding/assets.h"
#include "host/branding/rules.h"

namespace korvel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLangpackPrefix = "browser/";

// Follows symbolic links, and any stat failure, not just a missing file, counts as absent.
bool exists_stat(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

fs::path with_extension(const fs::path& p, std::string_view ext) {
  fs::path out = p;
  out.replace_extension(fs::path(std::string(ext)));
  return out;
}

// A language pack holds the browser's files under "browser/" and the toolkit's at the
// top, where the packages hold them at their own top: the rules see the package names.
std::string rule_name(std::string_view name, bool langpack) {
  if (langpack && name.starts_with(kLangpackPrefix)) return std::string(name.substr(kLangpackPrefix.size()));
  return std::string(name);
}

Status write_bytes(const fs::path& path, std::string_view bytes) {
  // A plain create-or-truncate: the package name itself is only ever replaced by rename.
  return write_file_atomic(path, bytes, 0644);
}

// Replaces both the add-on's files and its record, so entries that already hold this add-on gain
// no duplicates. On an error the entries may be half changed; the caller then drops them without
// writing the package.
Status install_builtin(std::vector<ArchiveEntry>& entries, const BuiltInAddon& addon) {
  auto it = std::find_if(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return e.name == kBuiltinAddonsEntry; });
  if (it == entries.end()) return {};
  const std::size_t index = static_cast<std::size_t>(it - entries.begin());
  const std::string prefix = fmt::format("chrome/browser/builtin-addons/{}/", addon.folder);
  auto doc = TRY(json::parse(entries[index].data));
  remove_entries_with_prefix(entries, prefix);
  for (const auto& [rel, bytes] : addon.files) entries.push_back({prefix + rel, bytes});
  auto builtins = doc.is_object() ? doc.find("builtins") : doc.end();
  if (!doc.is_object() || builtins == doc.end() || !builtins->is_array()) {
    return fail(ErrorKind::kInvalid, "built_in_addons.json без builtins");
  }
  remove_builtin_record(*builtins, addon.id);
  builtins->push_back(json::Json{{"addon_id", addon.id},
                                 {"addon_version", addon.version},
                                 {"res_url", fmt::format("resource://builtin-addons/{}/", addon.folder)}});
  // Erasing and appending entries invalidated the iterator and may have shifted the index, so the
  // entry is looked up again.
  auto pos = std::find_if(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return e.name == kBuiltinAddonsEntry; });
  pos->data = json::dump_compact(doc);
  return {};
}

Result<bool> write_icon(const fs::path& path, std::string_view bytes) {
  // A missing or unreadable icon counts as different and is written.
  if (auto old = read_file(path); old && *old == bytes) return false;
  TRY(write_bytes(path, bytes));
  return true;
}

Result<bool> patch_archive(const fs::path& archive, std::string_view marker, const BuiltInAddon* addon, bool langpack) {
  const std::string bytes = TRY(read_file(archive));
  auto entries = TRY(read_zip_directory(bytes));
  auto marker_it = std::find_if(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return e.name == kBrandingMarkerEntry; });
  if (marker_it != entries.end() && marker_it->data == marker) return false;
  if (marker_it == entries.end()) {
    // No marker means the package is unbranded, for example freshly replaced by a browser update,
    // so the backup is refreshed before anything is changed.
    TRY(write_bytes(pristine_backup_path(archive), bytes));
  } else if (const fs::path backup = pristine_backup_path(archive); exists_stat(backup)) {
    // The package was branded under another marker: restart from the backup, or the rules would
    // run over their own output.
    const std::string pristine = TRY(read_file(backup));
    entries = TRY(read_zip_directory(pristine));
  }
  for (auto& e : entries) {
    if (auto data = brand_entry(rule_name(e.name, langpack), e.data)) e.data = std::move(*data);
  }
  // Comes after the rules loop, so the add-on's own files are not passed through the rules.
  if (addon) TRY(install_builtin(entries, *addon));
  remove_marker_entries(entries);
  entries.push_back({std::string(kBrandingMarkerEntry), std::string(marker)});
  const std::string out = TRY(write_stored_zip(entries));
  // The temporary file has its own name beside the package, so a failed attempt leaves
  // the package untouched and the next attempt starts over.
  const fs::path tmp = branding_temp_path(archive);
  TRY(write_bytes(tmp, out));
  if (::rename(tmp.c_str(), archive.c_str()) != 0) {
    // Saved first, because building the message could overwrite errno.
    const int err = errno;
    return fail(Error::from_errno(err, fmt::format("не переименовать {} в {}", path_to_text(tmp), path_to_text(archive))));
  }
  TRY(fsync_folder(archive.parent_path()));
  return true;
}

}  // namespace

// Patching is skipped while this text matches, so changed rules or add-on files take effect only
// with a new generation or add-on version. Version 1.2 gives the generation followed by "+1.2".
std::string branding_marker(const BuiltInAddon* addon) {
  if (!addon) return std::string(kBrandingGeneration);
  return fmt::format("{}+{}", kBrandingGeneration, addon->version);
}

// The last extension is replaced: omni.ja becomes omni.ja.mozilla in the same folder.
fs::path pristine_backup_path(const fs::path& archive) { return with_extension(archive, ".ja.mozilla"); }
fs::path branding_temp_path(const fs::path& archive) { return with_extension(archive, ".ja.korvel-tmp"); }

void remove_entries_with_prefix(std::vector<ArchiveEntry>& entries, std::string_view prefix) {
  std::erase_if(entries, [&](const ArchiveEntry& e) { return e.name.starts_with(prefix); });
}

void remove_marker_entries(std::vector<ArchiveEntry>& entries) {
  std::erase_if(entries, [](const ArchiveEntry& e) { return e.name == kBrandingMarkerEntry; });
}

void remove_builtin_record(json::Json& builtins, std::string_view addon_id) {
  if (!builtins.is_array()) return;
  json::Json kept = json::Json::array();
  for (auto& el : builtins) {
    const bool same = el.is_object() && el.contains("addon_id") && el["addon_id"].is_string() &&
                      el["addon_id"].get_ref<const std::string&>() == addon_id;
    // Elements of an unexpected shape are kept; every record with the id is dropped, duplicates
    // included.
    if (!same) kept.push_back(std::move(el));
  }
  builtins = std::move(kept);
}

Result<bool> patch_omni_ja(const fs::path& archive, std::string_view marker, const BuiltInAddon* addon) {
  return patch_archive(archive, marker, addon, false);
}

// Returns true when any package or icon was rewritten. An error stops the run but leaves finished
// packages branded; the next run skips them by their marker.
Result<bool> apply_branding(const fs::path& install_dir, const BuiltInAddon* addon) {
  const std::string marker = branding_marker(addon);
  bool changed = false;
  struct Package {
    std::string_view rel;
    bool langpack;
  };
  for (const Package& p : {Package{"browser/omni.ja", false}, Package{"omni.ja", false}, Package{kRussianLangpack, true}}) {
    const fs::path archive = install_dir / p.rel;
    if (!exists_stat(archive)) continue;
    // Only a package with built_in_addons.json takes the add-on; every one carries its marker.
    auto r = patch_archive(archive, marker, addon, p.langpack);
    if (!r) return fail(std::move(r.error()).wrap(fmt::format("брендинг {}", path_to_text(archive))));
    changed = changed || *r;
  }
  const fs::path icons = install_dir / "browser" / "chrome" / "icons" / "default";
  std::error_code ec;
  fs::create_directories(icons, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не создать {}", path_to_text(icons))));
  const std::string_view ico = branding_asset("product.ico").value_or("");
  // The write stands left of ||, so it still runs once changed is true.
  for (std::string_view name : {"main-window.ico", "default.ico"}) changed = TRY(write_icon(icons / name, ico)) || changed;
  // symlink_status does not follow links: the PNG icons are written only when the folder itself is
  // a real directory, not a link to one.
  if (fs::is_directory(fs::symlink_status(icons))) {
    for (int size : {16, 32, 48, 64, 128}) {
      const std::string_view png = branding_asset(fmt::format("icon{}.png", size)).value_or("");
      changed = TRY(write_icon(icons / fmt::format("default{}.png", size), png)) || changed;
    }
  }
  return changed;
}

}  // namespace korvel
