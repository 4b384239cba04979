/*
 * Turns the grants and each grant's file index into JSON and back, and holds the rules for ids,
 * sizes, quotas and folders that go with them. A record type has one field table that serves both
 * reading and writing, so the names in the file cannot drift apart. An index travels through
 * index_load and index_save, which find its folder with grant_dir, and that refuses any id not of
 * the right form before it becomes part of a path. The functions take no lock of their own on the
 * grants or the index.
 */
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "core/link/loaders.h"
#include "core/link/state_writer.h"
#include "features/famcloud/famcloud_internal.h"

namespace korvel::famcloud {

namespace {

using jrec::Presence;

constexpr auto fc_dev_fields() {
  return std::tuple{jrec::field("id", &FcDev::id, Presence::kRequired), jrec::field("kind", &FcDev::kind),
                    jrec::field("name", &FcDev::name), jrec::field("added", &FcDev::added),
                    jrec::field("last_seen", &FcDev::last_seen)};
}

// The id, quota and key are required, so a grant lacking one of them does not load.
constexpr auto grant_fields() {
  return std::tuple{jrec::field("id", &Grant::id, Presence::kRequired),
                    jrec::field("contact", &Grant::contact),
                    jrec::field("fid", &Grant::fid),
                    jrec::field("name", &Grant::name),
                    jrec::field("quota", &Grant::quota, Presence::kRequired),
                    jrec::field("key", &Grant::key, Presence::kRequired),
                    jrec::field("devices", &Grant::devices),
                    jrec::field("created", &Grant::created),
                    jrec::field("release", &Grant::release)};
}

constexpr auto owner_fields() { return std::tuple{jrec::field("grants", &Owner::grants)}; }

constexpr auto blob_fields() {
  return std::tuple{jrec::field("size", &Blob::size, Presence::kRequired), jrec::field("ts", &Blob::ts),
                    jrec::field("meta", &Blob::meta)};
}

}  // namespace

Status decode(jrec::In in, FcDev& out) { return jrec::read_fields(in, "FcDev", out, fc_dev_fields()); }
nlohmann::ordered_json to_json(const FcDev& v) { return jrec::write_fields(v, fc_dev_fields()); }

Status decode(jrec::In in, Grant& out) {
  TRY(jrec::read_fields(in, "Grant", out, grant_fields()));
  // The id names a folder; the key must be one we made.
  if (!valid_grant_id(out.id)) return fail(ErrorKind::kParse, "неверный номер Облака «{}»", echo_cut(out.id));
  if (out.key.size() != 32 || out.key.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return fail(ErrorKind::kParse, "неверный ключ Облака «{}»", out.id);
  }
  return {};
}
nlohmann::ordered_json to_json(const Grant& v) { return jrec::write_fields(v, grant_fields()); }

Status decode(jrec::In in, Owner& out) { return jrec::read_fields(in, "Owner", out, owner_fields()); }
nlohmann::ordered_json to_json(const Owner& v) { return jrec::write_fields(v, owner_fields()); }

Status decode(jrec::In in, Blob& out) { return jrec::read_fields(in, "Blob", out, blob_fields()); }
nlohmann::ordered_json to_json(const Blob& v) { return jrec::write_fields(v, blob_fields()); }

namespace {

// The shape of index.json. The broken flag of Index is left out because it describes one load and
// is not stored.
struct IndexFile {
  std::map<std::string, Blob> blobs;
};

constexpr auto index_fields() { return std::tuple{jrec::field("blobs", &IndexFile::blobs)}; }

Status decode(jrec::In in, IndexFile& out) { return jrec::read_fields(in, "Index", out, index_fields()); }

// The temporaries this node writes into a grant folder beside the writer's own:
// "<object id>.part<8 hex>", and "index.json.part" of earlier builds.
bool is_leftover(std::string_view name) {
  if (name == "index.json.part") return true;
  const auto at = name.rfind(".part");
  // 5 is the length of ".part" and 8 the hex tail. In "abc.part0f1e2d3c" the mark is at 3 and the
  // length is 16, so it matches; "abc.partial" is too short and is kept.
  if (at == std::string_view::npos || name.size() != at + 5 + 8) return false;
  const std::string_view tail = name.substr(at + 5);
  return valid_object_id(name.substr(0, at)) && tail.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// With a fixed length and hex digits alone, an id cannot hold a slash or a dot, so it stays one
// folder name below the store.
bool valid_grant_id(std::string_view id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// From 1 to 64 characters. Dots are not allowed, so no object can be named like "index.json" or
// like a ".part" temporary.
bool valid_object_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string size_text(std::uint64_t bytes) {
  // Rounds up to whole megabytes, so one byte shows as 1 МБ and only zero shows as 0 МБ. From 1
  // GiB on it gives one decimal, such as 1.5 ГБ.
  if (bytes < kGiB) return fmt::format("{} МБ", (bytes + (1u << 20) - 1) >> 20);
  return fmt::format("{:.1f} ГБ", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

// Builds the path and does not create the folder; index_save does that.
Result<std::filesystem::path> grant_dir(LinkNode& node, std::string_view grant_id) {
  if (!valid_grant_id(grant_id)) return fail(ErrorKind::kInvalid, "неверный номер Облака «{}»", echo_cut(grant_id));
  return node.cloud_dir / kStoreFolder / std::string(grant_id);
}

// A missing file is an empty index, the normal state of a new grant. A file that cannot be read or
// parsed also gives no blobs, but sets broken, which is how a caller tells the two apart.
Index index_load(LinkNode& node, std::string_view grant_id) {
  Index out;
  auto dir = grant_dir(node, grant_id);
  if (!dir) return out;
  const std::filesystem::path path = *dir / "index.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  auto text = read_file(path, kStateFileMaxBytes);
  if (!text) {
    out.broken = true;
    return out;
  }
  auto file = jrec::from_text<IndexFile>(*text);
  if (!file) {
    out.broken = true;
    return out;
  }
  out.blobs = std::move(file->blobs);
  return out;
}

Status index_save(LinkNode& node, std::string_view grant_id, const Index& index) {
  const std::filesystem::path dir = TRY(grant_dir(node, grant_id));
  std::error_code ec;
  // A folder that already exists is no error here, so the first save and later ones take the same
  // path.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), path_to_text(dir)).wrap("не создать папку Облака"));
  const std::string text = json::dump_compact(jrec::write_fields(IndexFile{index.blobs}, index_fields()));
  if (Status saved = state_file_save(dir / "index.json", [&text] { return text; }); !saved) {
    return fail(std::move(saved).error().wrap("не записать список файлов"));
  }
  return {};
}

std::uint64_t index_used(const Index& index) {
  std::uint64_t used = 0;
  for (const auto& [id, b] : index.blobs) used += b.size;
  return used;
}

// Writing over an object frees its old size first. With a quota of 1000, 900 used and 300 of that
// in the old version, 600 remains: a new size of 350 fits, as 600 is within 650, while 450 does
// not. Testing size against quota first keeps the subtraction from wrapping.
bool quota_fits(const Index& index, std::string_view object_id, std::uint64_t size, std::uint64_t quota) {
  const std::uint64_t used = index_used(index);
  auto it = index.blobs.find(std::string(object_id));
  const std::uint64_t old = it == index.blobs.end() ? 0 : it->second.size;
  const std::uint64_t rest = used - old;  // old is part of used
  return size <= quota && rest <= quota - size;
}

// Goes by file name alone, so a temporary that is still being written would be removed as well.
void sweep_leftovers(LinkNode& node) {
  std::error_code ec;
  const std::filesystem::path root = node.cloud_dir / kStoreFolder;
  for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Only folders named like a grant are entered; anything else under the store is left as it is.
    if (!valid_grant_id(it->path().filename().string()) || !it->is_directory(ec)) continue;
    for (const std::string& name : remove_atomic_leftovers(it->path())) {
      node.env->log(fmt::format("famcloud: остаток прерванной записи удалён: {}", path_to_text(it->path() / name)));
    }
    // Has its own error code, so trouble while reading one grant's folder does not end the walk
    // over the others.
    std::error_code inner;
    for (auto f = std::filesystem::directory_iterator(it->path(), inner);
         !inner && f != std::filesystem::directory_iterator(); f.increment(inner)) {
      if (!is_leftover(f->path().filename().string())) continue;
      std::error_code rm;
      // A file that cannot be removed is passed over without a log line, and the loop goes on to
      // the next.
      if (std::filesystem::remove(f->path(), rm)) {
        node.env->log(fmt::format("famcloud: остаток прерванной записи удалён: {}", path_to_text(f->path())));
      }
    }
  }
}

// The fallback is an empty Owner, which means no grants.
Owner owner_read(const std::filesystem::path& path, Environment& env) {
  return json_file_or_default<Owner>(
      path, [](std::string_view text) { return jrec::from_text<Owner>(text); }, Owner{}, nullptr, &env);
}

}  // namespace korvel::famcloud
