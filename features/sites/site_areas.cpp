/*
 * Keeps named objects per area as sealed files in the vault, with a sealed index per area that
 * records each object's current version. Each operation enters through with_open or with_key,
 * which hand it the open vault, and nearly all then go through vault_area_index_load, whose cached
 * AreaIndex they read or change in place. A change has to reach three places that must agree: the
 * cached records, index.bin and the vault Index with its per-area sums and list of deleted copies.
 * The version in the record is mixed into the associated data of the content, so a file opens only
 * when it holds exactly the version the index names.
 */
#include "features/sites/site_areas.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/record_fields.h"
#include "core/crypto_labels.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;

// The explicit length is needed because the literal starts with a zero byte: built from a plain C
// string, the view would be empty. With that zero byte the index does not share associated data
// with an object a site calls "index".
constexpr std::string_view kIndexObjectName = std::string_view("\0index", 6);
// Storage nodes keep copies under names with this prefix, and the saved area_gone keys contain it
// too, so a different prefix would match neither.
constexpr std::string_view kNodeFilePrefix = ".korvel-tarni-site-";

// Most significant byte first, always eight bytes: 258 becomes six zero bytes, then 01 02. The
// fixed width lets the field sit between variable-length parts without a separator.
void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string area_hash(KeyView mk, std::string_view area) { return vault_name_hash(mk, "area", {area}); }
// The area is hashed along with the name, so the same object name in two areas gives unrelated
// file names.
std::string object_hash(KeyView mk, std::string_view area, std::string_view name) {
  return vault_name_hash(mk, "obj", {area, name});
}

fs::path object_path(const fs::path& root, KeyView mk, std::string_view area, std::string_view name) {
  return vault_area_dir(root, mk, area) / (object_hash(mk, area, name) + ".bin");
}
// Where a put keeps the new version until the area index names it.
fs::path object_next_path(const fs::path& root, KeyView mk, std::string_view area, std::string_view name) {
  return vault_area_dir(root, mk, area) / (object_hash(mk, area, name) + ".next");
}

// Success is judged by the error code, not by the return value of create_directories, which is
// false when the directory already exists.
Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "папка области сайта не создана"));
  return {};
}

// For clean-up where the file may well be absent; neither absence nor a failed removal reaches the
// caller.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The records' one field lists, in their written order (see site_areas.h).
constexpr auto obj_meta_fields() {
  using jrec::Presence;
  return std::tuple{jrec::field("size", &ObjMeta::size, Presence::kRequired),
                    jrec::field("at", &ObjMeta::at, Presence::kRequired),
                    jrec::field("ver", &ObjMeta::ver, Presence::kRequired),
                    jrec::field("ctype", &ObjMeta::ctype),
                    jrec::field("sent", &ObjMeta::sent, Presence::kOptional)};
}

constexpr auto area_sum_fields() {
  using jrec::Presence;
  return std::tuple{jrec::field("count", &AreaSum::count, Presence::kRequired),
                    jrec::field("bytes", &AreaSum::bytes, Presence::kRequired)};
}

// OrderedJson keeps insertion order and the map is sorted, so equal records give the same text.
std::string area_index_text(const AreaIndex& index) {
  OrderedJson objs = OrderedJson::object();
  for (const auto& [name, meta] : index.objs) objs[name] = obj_meta_to_json(meta);
  OrderedJson j = OrderedJson::object();
  j["objs"] = std::move(objs);
  return json::dump_compact(j);
}

// A document without "objs" gives an empty map, while one bad record fails the whole read, so a
// partly read index never reaches the cache and cannot be saved back with records lost.
Result<std::map<std::string, ObjMeta>> area_index_from_text(std::string_view text) {
  OrderedJson doc = TRY(json::parse_ordered(text));
  auto r = TRY(json::OrderedReader::over(doc));
  std::map<std::string, ObjMeta> objs;
  if (auto o = TRY(r.opt_object("objs"))) {
    for (const auto& [name, meta] : o->value().items()) objs[name] = TRY(obj_meta_from_json(meta, o->path_of(name)));
  }
  return objs;
}

// Zeros stand both for an area the Index does not know and for an entry that cannot be read.
AreaSum sum_of(const Index& index, std::string_view area) {
  auto it = index.areas.find(std::string(area));
  if (it == index.areas.end()) return {};
  return area_sum_from_json(it->second).value_or(AreaSum{});
}

// Times before 1970 count as 0. Cast directly, a negative time would become a huge number, and
// since put derives versions from it, every later version would have to exceed that.
uint64_t clock_ms(const Vault& v) {
  int64_t ms = v.clock().unix_ms();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Runs `op` under the vault lock with a copy of the master key that is wiped when it ends.
template <class F>
auto with_key(Vault& v, F&& op) {
  return v.with_open([&](OpenVault& open) {
    // The view passed to `op` points into this local, so `op` must not let it outlive the call,
    // for example inside its result.
    SecretKey mk = open.master_key;
    return op(open, mk.view());
  });
}

// A failed put whose taking back was not written either: the caller still gets the put's
// own error, and the line says which index on disk may name the version that did not land.
void rollback_logged(Vault& v, const Status& s, std::string_view area, std::string_view what) {
  if (!s) v.env().log(fmt::format("sites: {} области {} не восстановлен: {:#}", what, area, s.error()));
}

// The order matters: saving the area index also updates the area's entry in open.index.areas in
// memory, and only the second save puts that entry on disk.
Status save_all(const Vault& v, OpenVault& open, std::string_view area) {
  TRY(vault_area_index_save(v.root(), open, area));
  return vault_save_index(v, open);
}

}  // namespace

OrderedJson obj_meta_to_json(const ObjMeta& m) { return jrec::write_fields(m, obj_meta_fields()); }

Result<ObjMeta> obj_meta_from_json(const OrderedJson& v, const std::string& path) {
  ObjMeta m;
  TRY(jrec::read_fields_at(v, path, m, obj_meta_fields()));
  return m;
}

OrderedJson area_sum_to_json(const AreaSum& s) { return jrec::write_fields(s, area_sum_fields()); }

Result<AreaSum> area_sum_from_json(const OrderedJson& v) {
  AreaSum s;
  TRY(jrec::read_fields_at(v, std::string(), s, area_sum_fields()));
  return s;
}

bool is_area_full(const Error& e) { return e.is(ErrorKind::kLimit); }
bool is_no_local_copy(const Error& e) { return e.is(ErrorKind::kNotFound); }

// Each part is preceded by its length, so the parts ("ab", "c") and ("a", "bc") hash differently
// although their bytes joined are equal. Half of the 32-byte digest is kept, which gives 32 hex
// characters.
std::string vault_name_hash(KeyView master_key, std::string_view domain, const std::vector<std::string_view>& parts) {
  SecretKey name_key = hkdf32(master_key, labels::kVaultSiteNames);
  Blake3Hasher h = Blake3Hasher::keyed(Blake3Key(name_key.view()));
  h.update(domain);
  for (std::string_view part : parts) {
    std::string len;
    put_be64(len, part.size());
    h.update(len);
    h.update(part);
  }
  Blake3Digest d = h.finalize();
  return hex_encode(std::span<const uint8_t>(d.data(), 16));
}

fs::path vault_area_dir(const fs::path& root, KeyView master_key, std::string_view area) {
  return root / "sites" / area_hash(master_key, area);
}

// Sealing and opening must build exactly the same bytes. For area "a.dht", object "x" and version
// 7 the label is followed by "5/a.dht", a zero byte, seven zero bytes, 07 and "x"; the leading
// length fixes where the area ends. A sealed file moved to another name or area, or left from an
// older version, therefore fails to open.
std::string vault_site_aad(std::string_view area, std::string_view object, uint64_t ver) {
  std::string aad(labels::kVaultSiteData);
  aad += std::to_string(area.size());
  aad += '/';
  aad += area;
  aad.push_back('\0');
  put_be64(aad, ver);
  aad += object;
  return aad;
}

// The version is not part of the name, so every version of an object has the same file name on a
// node, and one area_gone key covers whichever version the node holds.
std::string vault_site_object_name(KeyView master_key, std::string_view area, std::string_view object) {
  return std::string(kNodeFilePrefix) + area_hash(master_key, area) + "-" + object_hash(master_key, area, object) +
         ".bin";
}

// The returned pointer belongs to open.area_cache and is valid until the entry is erased, as
// vault_site_erase does. A failed load caches nothing, so the next call reads the file again; an
// absent file caches an empty index, which the first put fills.
Result<AreaIndex*> vault_area_index_load(const fs::path& root, OpenVault& open, std::string_view area) {
  const std::string key(area);
  if (auto it = open.area_cache.find(key); it != open.area_cache.end()) {
    // The cast is unchecked and relies on the cache holding nothing but AreaIndex entries, as
    // stored at the end of this function.
    return static_cast<AreaIndex*>(it->second.get());
  }
  auto entry = std::make_unique<AreaIndex>();
  const fs::path file = vault_area_dir(root, open.master_key.view(), area) / "index.bin";
  auto bytes = read_file(file);
  if (!bytes) {
    // Only absence is an empty area: an index that is there but cannot be read must fail
    // the operation, or the next save would replace its records with nothing.
    if (bytes.error().sys_errno() != ENOENT) return fail(Error(ErrorKind::kIo, std::string(kAreaIndexText)).with_cause(bytes.error()));
  } else {
    const std::string aad = vault_site_aad(area, kIndexObjectName, 0);
    auto plain = vault_unseal(open.master_key.view(), as_bytes(*bytes), as_bytes(aad));
    if (!plain) return fail(Error(ErrorKind::kCrypto, std::string(kAreaIndexText)).with_cause(plain.error()));
    std::string text(plain->begin(), plain->end());
    // A broken index is a parse failure whatever the reader said (a JSON limit among them):
    // kLimit and kNotFound stay the two failures callers tell apart.
    auto objs = area_index_from_text(text);
    if (!objs) return fail(Error(ErrorKind::kParse, std::string(kAreaIndexText)).with_cause(std::move(objs).error()));
    entry->objs = std::move(*objs);
  }
  // Taken before the move: the unique_ptr gives up ownership, but the object stays at the same
  // address.
  AreaIndex* out = entry.get();
  open.area_cache[key] = std::move(entry);
  return out;
}

// Writes the cached records and recomputes the sums from them, so the "areas" entry cannot drift
// from the index. That entry changes only in memory here; the caller has to save the vault Index
// itself.
Status vault_area_index_save(const fs::path& root, OpenVault& open, std::string_view area) {
  AreaIndex* index = TRY(vault_area_index_load(root, open, area));
  AreaSum sum;
  for (const auto& [name, meta] : index->objs) {
    ++sum.count;
    sum.bytes += meta.size;
  }
  const fs::path dir = vault_area_dir(root, open.master_key.view(), area);
  // An area without objects leaves no index file and no "areas" entry, and a later load treats the
  // absent file as an empty area.
  if (sum.count == 0) {
    remove_quietly(dir / "index.bin");
    std::error_code ec;
    fs::remove(dir, ec);  // only when empty
    open.index.areas.erase(std::string(area));
    return {};
  }
  TRY(make_dirs(dir));
  const std::string aad = vault_site_aad(area, kIndexObjectName, 0);
  const std::string text = area_index_text(*index);
  Bytes sealed = vault_seal(open.master_key.view(), as_bytes(text), as_bytes(aad));
  TRY(fs_write_atomic(dir / "index.bin", std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size())));
  open.index.areas[std::string(area)] = area_sum_to_json(sum);
  return {};
}

// Everything up to writing the side file leaves memory untouched, so those steps may fail with a
// plain return. Once the cached record changes, each failure has to go through roll_back, or the
// cache would name a version that was not stored.
Result<ObjMeta> vault_site_put(Vault& v, std::string_view area, std::string_view name, std::string_view ctype,
                               std::string_view content, uint64_t quota, uint64_t max_objects) {
  const uint64_t now = clock_ms(v);
  return with_key(v, [&](OpenVault& open, KeyView mk) -> Result<ObjMeta> {
    AreaIndex* index = TRY(vault_area_index_load(v.root(), open, area));
    const std::string key(name);
    std::optional<ObjMeta> before;
    if (auto it = index->objs.find(key); it != index->objs.end()) before = it->second;
    uint64_t total = 0;
    for (const auto& [n, m] : index->objs) total += m.size;
    // The old size comes off first, as an overwrite frees it: with 100 bytes in the area,
    // replacing a 30-byte object by 50 bytes gives 120.
    const uint64_t after = total - (before ? before->size : 0) + content.size();
    // The object limit applies to new names only, so a full area still accepts overwrites.
    // Reaching the quota exactly is allowed.
    if ((!before && index->objs.size() >= max_objects) || after > quota) {
      return fail(Error(ErrorKind::kLimit, std::string(kAreaFullText)));
    }
    ObjMeta meta;
    meta.size = content.size();
    meta.at = now;
    // Versions grow even when the clock stands still or goes back: with version 2000 recorded and
    // a clock at 1500 the new one is 2001. A reused version would let the old sealed content open
    // as the new one.
    meta.ver = std::max<uint64_t>(before ? before->ver + 1 : 1, now);
    meta.ctype = std::string(ctype);

    const fs::path dir = vault_area_dir(v.root(), mk, area);
    TRY(make_dirs(dir));
    const fs::path next = object_next_path(v.root(), mk, area, name);
    const std::string aad = vault_site_aad(area, name, meta.ver);
    Bytes sealed = vault_seal(mk, as_bytes(content), as_bytes(aad));
    TRY(fs_write_atomic(next, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size())));

    const std::string node_file = vault_site_object_name(mk, area, name);
    // Copied whole before the first change, because the put touches both area_gone and areas.
    const Index index_before = open.index;
    // Restores memory and drops the side file, but writes nothing. Where an index has already
    // reached the disk, the caller of this lambda must save the restored state as well.
    auto roll_back = [&] {
      remove_quietly(next);
      if (before) {
        index->objs[key] = *before;
      } else {
        index->objs.erase(key);
      }
      open.index = index_before;
    };
    index->objs[key] = meta;
    // The name is in use again and its node file name is the same as before the deletion, so the
    // entry would now point at the copy of a live object.
    open.index.area_gone.erase(node_file);
    // vault_area_index_save computes the same sums, but the Index is saved ahead of it here and
    // needs them already.
    AreaSum sum;
    for (const auto& [n, m] : index->objs) {
      ++sum.count;
      sum.bytes += m.size;
    }
    open.index.areas[std::string(area)] = area_sum_to_json(sum);
    // The Index first: its sums are bookkeeping, while the area index decides which
    // version the object file must hold; the object file is replaced last.
    if (Status s = vault_save_index(v, open); !s) {
      roll_back();
      return fail(std::move(s).error());
    }
    // The vault Index on disk already carries the new sums at this point, so it is written again
    // after the roll-back.
    if (Status s = vault_area_index_save(v.root(), open, area); !s) {
      roll_back();
      rollback_logged(v, vault_save_index(v, open), area, "общий индекс");
      return fail(std::move(s).error());
    }
    std::error_code ec;
    // Until this rename the object file still holds the previous version, which is what makes
    // returning to the old record possible.
    fs::rename(next, object_path(v.root(), mk, area, name), ec);
    if (ec) {
      roll_back();
      // Both indexes name the new version on disk by now, so both are written again from the
      // restored memory. For an area that was empty before the put, this save removes index.bin
      // and the directory.
      rollback_logged(v, vault_area_index_save(v.root(), open, area), area, "индекс");
      rollback_logged(v, vault_save_index(v, open), area, "общий индекс");
      return fail(Error::from_errno(ec.value(), "объект области не записан"));
    }
    return meta;
  });
}

// An unknown name is an empty optional, not an error. Errors are left for a record whose content
// cannot be delivered: kNotFound when the object file cannot be read, kCrypto when it was read but
// does not open.
Result<std::optional<SiteObject>> vault_site_get(Vault& v, std::string_view area, std::string_view name) {
  return with_key(v, [&](OpenVault& open, KeyView mk) -> Result<std::optional<SiteObject>> {
    AreaIndex* index = TRY(vault_area_index_load(v.root(), open, area));
    auto it = index->objs.find(std::string(name));
    if (it == index->objs.end()) return std::optional<SiteObject>();
    const ObjMeta meta = it->second;
    const fs::path file = object_path(v.root(), mk, area, name);
    const std::string aad = vault_site_aad(area, name, meta.ver);
    auto bytes = read_file(file);
    // Set only when the file was read; the condition below tests `bytes` first and so never
    // dereferences an empty optional.
    std::optional<Result<Bytes>> plain;
    if (bytes) plain = vault_unseal(mk, as_bytes(*bytes), as_bytes(aad));
    if (!bytes || !*plain) {
      // A put that stopped between its area index and its rename left the recorded
      // version in the side file: take it over.
      const fs::path next = object_next_path(v.root(), mk, area, name);
      if (auto side = read_file(next)) {
        // Opened with the recorded version, so a side file from a put that stopped before its area
        // index was saved carries another version, fails here and is not taken over.
        auto opened = vault_unseal(mk, as_bytes(*side), as_bytes(aad));
        if (opened) {
          std::error_code ec;
          // The result is not checked because the content is already in memory; after a failed
          // rename the side file stays and the next get finds it again.
          fs::rename(next, file, ec);
          return std::optional<SiteObject>(SiteObject{meta, std::string(opened->begin(), opened->end())});
        }
      }
      if (!bytes) return fail(Error(ErrorKind::kNotFound, std::string(kNoLocalCopyText)).with_cause(bytes.error()));
      return fail(Error(ErrorKind::kCrypto, std::string(kAreaObjectBrokenText)));
    }
    return std::optional<SiteObject>(SiteObject{meta, std::string((*plain)->begin(), (*plain)->end())});
  });
}

// Returns false for an unknown name and then changes nothing.
Result<bool> vault_site_delete(Vault& v, std::string_view area, std::string_view name) {
  return with_key(v, [&](OpenVault& open, KeyView mk) -> Result<bool> {
    AreaIndex* index = TRY(vault_area_index_load(v.root(), open, area));
    auto it = index->objs.find(std::string(name));
    if (it == index->objs.end()) return false;
    // Copied because the erase below destroys the record, while its `sent` list is still needed.
    ObjMeta removed = it->second;
    index->objs.erase(it);
    // Files go before save_all: when the area's last object is deleted, the save removes the
    // directory, and that works only once it is empty.
    remove_quietly(object_path(v.root(), mk, area, name));
    remove_quietly(object_next_path(v.root(), mk, area, name));
    if (!removed.sent.empty()) {
      std::vector<std::string> nodes;
      for (const auto& [node, ver] : removed.sent) nodes.push_back(node);
      // Only the node ids are kept. Without this entry nothing would remember the nodes' copies,
      // since the record that listed them is gone.
      open.index.area_gone[vault_site_object_name(mk, area, name)] = std::move(nodes);
    }
    TRY(save_all(v, open, area));
    return true;
  });
}

Result<std::vector<std::pair<std::string, ObjMeta>>> vault_site_list(Vault& v, std::string_view area,
                                                                     std::string_view prefix, uint64_t limit) {
  return v.with_open([&](OpenVault& open) -> Result<std::vector<std::pair<std::string, ObjMeta>>> {
    AreaIndex* index = TRY(vault_area_index_load(v.root(), open, area));
    std::vector<std::pair<std::string, ObjMeta>> out;
    // The map is ordered bytewise already (std::string compares as unsigned bytes).
    for (auto it = index->objs.lower_bound(std::string(prefix)); it != index->objs.end(); ++it) {
      if (!it->first.starts_with(prefix) || out.size() >= limit) break;
      out.emplace_back(it->first, it->second);
    }
    return out;
  });
}

Result<std::string> vault_site_accept_copy(Vault& v, std::string_view area, std::string_view name,
                                           std::string_view sealed) {
  return with_key(v, [&](OpenVault& open, KeyView mk) -> Result<std::string> {
    AreaIndex* index = TRY(vault_area_index_load(v.root(), open, area));
    auto it = index->objs.find(std::string(name));
    // kInvalid rather than kNotFound, which callers read as "no local copy".
    if (it == index->objs.end()) return fail(Error(ErrorKind::kInvalid, std::string(kNoSuchObjectText)));
    const std::string aad = vault_site_aad(area, name, it->second.ver);
    // Opening is the check that the copy belongs here: one of another object or an older version
    // has different associated data and fails before anything is written.
    auto plain = vault_unseal(mk, as_bytes(sealed), as_bytes(aad));
    if (!plain) return fail(Error(ErrorKind::kCrypto, std::string(kCopyMismatchText)));
    TRY(make_dirs(vault_area_dir(v.root(), mk, area)));
    // The bytes are stored as received, without sealing again, because a node's copy has the same
    // form as the local file.
    TRY(fs_write_atomic(object_path(v.root(), mk, area, name), sealed));
    return std::string(plain->begin(), plain->end());
  });
}

// Answers from the vault Index alone, without reading or opening the area's own index.
Result<AreaSum> vault_area_sum(Vault& v, std::string_view area) {
  return v.with_open([&](OpenVault& open) -> Result<AreaSum> { return sum_of(open.index, area); });
}

// The index is loaded first because only its records tell which nodes hold copies; if it cannot be
// read, the erase fails with the files still in place.
Result<uint64_t> vault_site_erase(Vault& v, std::string_view area) {
  return with_key(v, [&](OpenVault& open, KeyView mk) -> Result<uint64_t> {
    AreaIndex* index = TRY(vault_area_index_load(v.root(), open, area));
    std::map<std::string, ObjMeta> taken = std::move(index->objs);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    index->objs.clear();
    for (const auto& [name, meta] : taken) {
      if (meta.sent.empty()) continue;
      std::vector<std::string> nodes;
      for (const auto& [node, ver] : meta.sent) nodes.push_back(node);
      open.index.area_gone[vault_site_object_name(mk, area, name)] = std::move(nodes);
    }
    std::error_code ec;
    fs::remove_all(vault_area_dir(v.root(), mk, area), ec);
    // This frees the AreaIndex that `index` points to; from here on only `taken` may be used.
    open.area_cache.erase(std::string(area));
    open.index.areas.erase(std::string(area));
    TRY(vault_save_index(v, open));
    return static_cast<uint64_t>(taken.size());
  });
}

std::vector<std::pair<std::string, AreaSum>> vault_areas_list(Vault& v) {
  auto r = v.with_open([&](OpenVault& open) -> Result<std::vector<std::pair<std::string, AreaSum>>> {
    std::vector<std::pair<std::string, AreaSum>> out;
    // An unreadable sum becomes zeros instead of dropping the area, so vault_site_objects_all,
    // which takes its areas from here, still visits it.
    for (const auto& [name, sum] : open.index.areas) out.emplace_back(name, area_sum_from_json(sum).value_or(AreaSum{}));
    return out;
  });
  return r.value_or(std::vector<std::pair<std::string, AreaSum>>{});
}

std::vector<std::pair<std::string, std::vector<std::string>>> vault_gone_areas_list(Vault& v) {
  using List = std::vector<std::pair<std::string, std::vector<std::string>>>;
  auto r = v.with_open([&](OpenVault& open) -> Result<List> {
    return List(open.index.area_gone.begin(), open.index.area_gone.end());
  });
  return r.value_or(List{});
}

std::vector<SiteObjectToSend> vault_site_objects_all(Vault& v, const std::vector<std::string>& node_ids) {
  std::vector<std::string> areas;
  // The areas are collected before with_key is entered, because vault_areas_list takes the vault
  // lock itself. An area erased in between loads as an empty index and adds nothing.
  for (auto& [name, sum] : vault_areas_list(v)) areas.push_back(name);
  auto r = with_key(v, [&](OpenVault& open, KeyView mk) -> Result<std::vector<SiteObjectToSend>> {
    std::vector<SiteObjectToSend> out;
    if (node_ids.empty()) return out;
    for (const std::string& area : areas) {
      auto index = vault_area_index_load(v.root(), open, area);
      if (!index) break;
      for (const auto& [name, meta] : (*index)->objs) {
        // An object is listed when at least one given node has no copy or an older one. With
        // version 7 and sent {n1: 7, n2: 5}, asking for n1 alone skips it, asking for n1 and n2
        // lists it. The whole `sent` map goes along, so the caller can tell which nodes need it.
        bool lacking = std::any_of(node_ids.begin(), node_ids.end(), [&](const std::string& id) {
          auto it = meta.sent.find(id);
          return it == meta.sent.end() || it->second < meta.ver;
        });
        if (lacking) out.push_back({area, name, vault_site_object_name(mk, area, name), meta.sent, meta.ver});
      }
    }
    return out;
  });
  return r.value_or(std::vector<SiteObjectToSend>{});
}

}  // namespace korvel
