/*
 * Finds free file names and keeps the queue of files waiting to be sent. The queue has two halves
 * joined by file name: the files in the outbox folder, and the records in CloudNodesState, which
 * are stored as JSON beside that folder. Readers list the folder without a lock, copy the map
 * under outbox_mu and work on the copy, so no disk access or formatting here happens under the
 * mutex. The halves can differ for a moment, and a file without a record is still counted.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/file_names.h"
#include "core/link/loaders.h"
#include "core/link/node.h"
#include "core/link/state_writer.h"
#include "core/vault_files.h"
#include "features/cloud_nodes/cloud_nodes.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// Longest extension that is kept whole when a name is cut.
constexpr std::size_t kKeptExtBytes = 32;
// A numbered name may grow past kNameMaxBytes by its " (n)", never past the file system's.
constexpr std::size_t kNumberedMaxBytes = 255;

// Stem and extension split at the last "." that is not the first character.
std::pair<std::string, std::string> split_ext(std::string_view name) {
  // "a.tar.gz" gives "a.tar" and ".gz"; ".profile" has no extension, and "name." gives "name" and
  // ".". The two parts joined are the input again in each case.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// For example, "photo", 2 and ".jpg" give "photo (2).jpg". The number and extension are passed as
// the suffix, apart from the stem, so that a cut for length falls on the stem.
std::string numbered_name(const std::string& stem, uint64_t n, const std::string& ext) {
  return fit_name_bytes(stem, fmt::format(" ({}){}", n, ext), kNumberedMaxBytes);
}

// Looks at the link itself, so a symbolic link whose target is gone still counts as a taken name.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

CloudNodesState& cloud_nodes_state(LinkNode& node) { return node.feature<CloudNodesState>(); }

// ---- names ------------------------------------------------------------------------------

std::string cloud_clean_name(std::string_view name) {
  std::string clean = clean_file_name(name);
  if (clean.size() <= kNameMaxBytes) return clean;
  auto [stem, ext] = split_ext(clean);
  // An "extension" over 32 bytes, as in a sentence with a dot in it, is treated as part of the
  // name and the whole is cut at the end.
  if (ext.empty() || ext.size() > kKeptExtBytes) return fit_name_bytes(clean, "", kNameMaxBytes);
  return fit_name_bytes(stem, ext, kNameMaxBytes);
}

// The name is free only at the moment of the check and nothing reserves it. Callers must create
// the file in a way that fails on an existing name, as place_new_file does with link(), and ask
// again.
fs::path unique_path_in_dir(const fs::path& dir, std::string_view name) {
  fs::path first = dir / fs::path(std::string(name));
  if (!exists_no_follow(first)) return first;
  auto [stem, ext] = split_ext(name);
  // With "a.jpg" and "a (1).jpg" present the result is "a (2).jpg". Gaps are filled, because the
  // count starts at 1 each time.
  for (uint64_t n = 1;; ++n) {
    fs::path p = dir / fs::path(numbered_name(stem, n, ext));
    if (!exists_no_follow(p)) return p;
  }
}

// ---- the outbox ---------------------------------------------------------------------------

fs::path cloud_outbox_folder(const LinkNode& node) { return node.data_dir / "cloud_outbox"; }

std::vector<OutboxEntry> cloud_outbox_files(const LinkNode& node) {
  std::vector<OutboxEntry> out;
  std::error_code ec;
  fs::directory_iterator it(cloud_outbox_folder(node), ec);
  // A folder that can't be opened, such as one not created yet, gives an empty list and not an
  // error. An error part way keeps what was listed so far.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    struct stat st {};
    // lstat keeps symbolic links out, along with folders and files that vanished since the
    // listing.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name = utf8_sanitize(p.filename().string());
    if (name.starts_with(".") || name.ends_with(".part")) continue;
    // Milliseconds since 1970: 12 s and 345,678,901 ns give 12,345.
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (st.st_mtim.tv_sec < 0) continue;
    out.push_back({std::move(name), static_cast<uint64_t>(st.st_size), mtime});
  }
  return out;
}

std::string outbox_to_text(const OutboxMap& map) {
  OJson doc = OJson::object();
  for (const auto& [name, q] : map) doc[name] = queued_to_json(q);
  return json::dump_pretty(doc);
}

Result<OutboxMap> outbox_from_text(std::string_view text) {
  OJson doc = TRY(json::parse_ordered(text));
  if (!doc.is_object()) return fail(ErrorKind::kParse, "{}", json::invalid_type_text(doc, "a map"));
  OutboxMap out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // One bad record fails the whole text; no partly filled map is returned.
    out.emplace(it.key(), TRY(queued_from_json(it.value(), it.key())));
  }
  return out;
}

OutboxMap cloud_outbox_load(const fs::path& data_dir, Environment* env) {
  return json_file_or_default<OutboxMap>(data_dir / "cloud_outbox.json", outbox_from_text, OutboxMap{}, nullptr, env);
}

// The caller must not hold outbox_mu. A failed write is logged and not returned, and the map in
// memory stays as it is.
void cloud_outbox_save(LinkNode& node) {
  CloudNodesState& st = cloud_nodes_state(node);
  // Saves are serialised and the last one writes a fresh snapshot, so an older map never
  // lands after a newer one; a crash while writing leaves the old map or the new one.
  Status written = state_file_save(node.data_dir / "cloud_outbox.json", [&st] {
    OutboxMap copy;
    {
      std::lock_guard lock(st.outbox_mu);
      copy = st.outbox;
    }
    return outbox_to_text(copy);
  });
  if (!written) node.env->log(fmt::format("link: очередь Облака не сохранена: {:#}", written.error()));
}

Json cloud_outbox_rows(const std::vector<OutboxEntry>& listing, const OutboxMap& map) {
  Json rows = Json::array();
  for (const auto& e : listing) {
    auto it = map.find(e.name);
    // Rows are for files meant for two or more copies: a record with copies = 3 and one finished
    // gives done 1 of 3, while copies = 1 gives no row.
    if (it == map.end() || it->second.copies < 2) continue;
    rows.push_back(Json{{"name", e.name}, {"done", it->second.done.size()}, {"copies", it->second.copies}});
  }
  return rows;
}

// The count and bytes cover the listed files, with or without a record, so they can exceed what
// the rows under "copies" show.
Json cloud_outbox_counts(LinkNode& node) {
  auto listing = cloud_outbox_files(node);
  OutboxMap copy;
  {
    CloudNodesState& st = cloud_nodes_state(node);
    std::lock_guard lock(st.outbox_mu);
    copy = st.outbox;
  }
  uint64_t bytes = 0;
  for (const auto& e : listing) bytes += e.size;
  return Json{{"count", listing.size()}, {"bytes", bytes}, {"copies", cloud_outbox_rows(listing, copy)}};
}

}  // namespace korvel
