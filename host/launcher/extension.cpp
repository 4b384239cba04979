#include "host/launcher/extension.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "host/launcher/product.h"

namespace korvel {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kExtFileCap = 256u << 20;

Error fs_error(const std::error_code& ec, std::string what) { return Error::from_errno(ec.value(), std::move(what)); }

}  // namespace

fs::path ext_dir_candidates(const ClientConfig& config, const fs::path& program_dir) {
  if (config.ext_dir) return fs::path(*config.ext_dir);
  const fs::path beside = program_dir / "browser-ext";
  struct stat st {};
  if (::stat((beside / "manifest.json").c_str(), &st) == 0) return beside;
  return fs::path(KORVEL_EXT_SOURCE_DIR);
}

Result<std::vector<ExtFile>> walk_ext_files(const fs::path& dir, const fs::path& root) {
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
  if (ec) return fail(fs_error(ec, fmt::format("не прочитать папку {}", path_to_text(dir))));
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  std::vector<ExtFile> out;
  for (const fs::path& p : names) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto inner = TRY(walk_ext_files(p, root));
      out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
      continue;
    }
    const fs::path rel = p.lexically_relative(root);
    if (rel.empty()) return fail(ErrorKind::kInvalid, "{} вне {}", path_to_text(p), path_to_text(root));
    std::string text = path_to_text(rel);
    std::replace(text.begin(), text.end(), '\\', '/');
    out.push_back({std::move(text), p});
  }
  return out;
}

Result<std::string> read_ext_version(const fs::path& ext_dir) {
  const std::string manifest = TRY(read_file(ext_dir / "manifest.json", kExtFileCap));
  const auto doc = TRY(json::parse(manifest));
  std::string version = "0.1.0";
  if (doc.is_object()) {
    if (auto it = doc.find("version"); it != doc.end() && it->is_string()) version = it->get<std::string>();
  }
  const auto files = TRY(walk_ext_files(ext_dir, ext_dir));
  int64_t newest = 0;
  for (const ExtFile& f : files) {
    struct stat st {};
    if (::stat(f.full.c_str(), &st) != 0) {
      return fail(Error::from_errno(errno, fmt::format("не прочитать {}", path_to_text(f.full))));
    }
    if (st.st_mtime >= 0) newest = std::max<int64_t>(newest, st.st_mtime);
  }
  return fmt::format("{}.{}", version, newest / 60);
}

Result<std::string> replace_manifest_version(std::string_view manifest, const std::string& version) {
  auto doc = TRY(json::parse(manifest));
  if (!doc.is_object()) return fail(ErrorKind::kInvalid, "manifest.json: не объект JSON");
  doc["version"] = version;
  return json::dump_pretty(doc);
}

Result<std::vector<std::pair<std::string, std::string>>> load_extension_files(const fs::path& ext_dir,
                                                                                const std::string& version) {
  const auto files = TRY(walk_ext_files(ext_dir, ext_dir));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(files.size());
  for (const ExtFile& f : files) {
    std::string bytes = TRY(read_file(f.full, kExtFileCap));
    if (f.rel == "manifest.json") bytes = TRY(replace_manifest_version(bytes, version));
    out.emplace_back(f.rel, std::move(bytes));
  }
  return out;
}

Status pack_extension(const fs::path& ext_dir, const fs::path& package, const std::string& version) {
  auto files = TRY(load_extension_files(ext_dir, version));
  std::vector<ArchiveEntry> entries;
  entries.reserve(files.size());
  for (auto& [rel, bytes] : files) entries.push_back({std::move(rel), std::move(bytes)});
  const std::string archive = TRY(write_stored_zip(entries, kZipVersionExtension));
  std::error_code ec;
  fs::create_directories(package.parent_path(), ec);
  if (ec) return fail(fs_error(ec, fmt::format("не создать {}", path_to_text(package.parent_path()))));
  return write_file_atomic(package, archive, 0600);
}

std::string package_file_name(const std::string& version) { return fmt::format("korvel-ext-{}.xpi", version); }

bool is_old_package_name(std::string_view name) {
  return name.ends_with(".xpi") &&
         (name.starts_with("messenger-") || name.starts_with("mirta-") || name.starts_with("korvel-ext-"));
}

Status remove_old_packages(const fs::path& data_dir) {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_old_package_name(path_to_text(it->path().filename()))) old.push_back(it->path());
  }
  if (ec) return fail(fs_error(ec, fmt::format("не прочитать папку {}", path_to_text(data_dir))));
  for (const fs::path& p : old) fs::remove(p, ec);
  return {};
}

}  // namespace korvel
