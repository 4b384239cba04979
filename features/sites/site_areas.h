// Site areas: one private, flat store of named objects per .dht site inside the vault,
// sealed under the vault's master key.
//
// Names never appear in clear on disk. Name key = hkdf32(master key, site-names label);
// a name hash is BLAKE3 keyed with it over a domain word ("area" or "obj") followed, per
// part, by its length as a 64-bit big-endian number and its bytes; the first 16 bytes as
// 32 lower-case hex.
//   <vault root>/sites/<area hash>/index.bin       sealed AreaIndex {"objs":{name: ObjMeta}}
//   <vault root>/sites/<area hash>/<obj hash>.bin  sealed content of the object's latest version
// Associated data: site-data label ‖ decimal length of the area name ‖ "/" ‖ area name ‖
// 0x00 ‖ ver as 64-bit big-endian ‖ object name; the index uses the object name
// 0x00 "index" and ver 0. ObjMeta: {"size","at","ver","ctype","sent"} in that order;
// size, at and ver required, unknown keys ignored, a repeated key refused. The vault
// Index keeps per area {"count","bytes"} under "areas" and, under "area_gone", node file
// name → the storage nodes that may still hold a deleted object's copy. Storage nodes keep
// an object's sealed copy as ".korvel-tarni-site-<area hash>-<obj hash>.bin".
//
// Write order of a put, so that a failure at any step leaves a readable pair on disk: the
// new content goes to "<obj hash>.next" first, then the vault Index, then the area index,
// and only then is the side file renamed over the object file. A failure before the rename
// removes the side file and rolls the cached record and the Index back; a crash between
// the area index and the rename leaves the side file, which a get of that version takes
// over. An area index that exists but does not open fails every operation on the area and
// is never saved over.
//
// Every operation holds the vault lock for its whole run (file I/O and sealing included)
// and works on a copy of the master key wiped at its end. Blocking: run on the blocking pool.
//
// Threads: any thread of the blocking pool; the vault lock serialises the operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/crypto.h"
#include "core/vault.h"

namespace korvel {

inline constexpr uint64_t kSiteAreaQuota = 536'870'912;
inline constexpr uint64_t kSiteAreaMaxObjects = 50'000;

inline constexpr std::string_view kAreaFullText = "область сайта в Облаке заполнена";
inline constexpr std::string_view kNoLocalCopyText = "содержимого объекта на этом устройстве нет";
inline constexpr std::string_view kAreaObjectBrokenText = "объект области повреждён";
inline constexpr std::string_view kAreaIndexText = "индекс области сайта";
inline constexpr std::string_view kNoSuchObjectText = "объекта нет";
inline constexpr std::string_view kCopyMismatchText = "копия с узла не подходит (другой объект или старая версия)";

// The kinds callers tell apart: AreaFull is kLimit, NoLocalCopy is kNotFound; no other
// failure of these operations has either kind.
bool is_area_full(const Error& e);
bool is_no_local_copy(const Error& e);

struct ObjMeta {
  uint64_t size = 0;
  uint64_t at = 0;
  uint64_t ver = 0;
  std::string ctype;
  std::map<std::string, uint64_t> sent;  // storage node id → ver of its copy

  bool operator==(const ObjMeta&) const = default;
};

struct AreaSum {
  uint64_t count = 0;
  uint64_t bytes = 0;

  bool operator==(const AreaSum&) const = default;
};

// The JSON forms of the two records above, as index.bin and the vault Index keep them.
// Reading fails with the typed accessors' texts of base/json.h, naming the field by its
// path below `path`.
json::OrderedJson obj_meta_to_json(const ObjMeta& m);
Result<ObjMeta> obj_meta_from_json(const json::OrderedJson& v, const std::string& path = {});
json::OrderedJson area_sum_to_json(const AreaSum& s);
Result<AreaSum> area_sum_from_json(const json::OrderedJson& v);

struct SiteObject {
  ObjMeta meta;
  std::string content;
};

// The objects of one area, as its index.bin holds them; the form the area cache keeps.
struct AreaIndex final : AreaCacheEntry {
  std::map<std::string, ObjMeta> objs;
};

// One object a storage node still lacks.
struct SiteObjectToSend {
  std::string area;
  std::string name;
  std::string node_file;
  std::map<std::string, uint64_t> sent;
  uint64_t ver = 0;
};

// Names and associated data of the layout above.
std::string vault_name_hash(KeyView master_key, std::string_view domain, const std::vector<std::string_view>& parts);
std::filesystem::path vault_area_dir(const std::filesystem::path& root, KeyView master_key, std::string_view area);
std::string vault_site_aad(std::string_view area, std::string_view object, uint64_t ver);
std::string vault_site_object_name(KeyView master_key, std::string_view area, std::string_view object);

Result<ObjMeta> vault_site_put(Vault& v, std::string_view area, std::string_view name, std::string_view ctype,
                               std::string_view content, uint64_t quota, uint64_t max_objects);
Result<std::optional<SiteObject>> vault_site_get(Vault& v, std::string_view area, std::string_view name);
Result<bool> vault_site_delete(Vault& v, std::string_view area, std::string_view name);
// Names beginning with `prefix` (bytes), sorted bytewise, at most `limit`.
Result<std::vector<std::pair<std::string, ObjMeta>>> vault_site_list(Vault& v, std::string_view area,
                                                                     std::string_view prefix, uint64_t limit);
// Takes a storage node's sealed copy back when it opens for the current version; the
// content. The record is left as it was.
Result<std::string> vault_site_accept_copy(Vault& v, std::string_view area, std::string_view name,
                                           std::string_view sealed);
Result<AreaSum> vault_area_sum(Vault& v, std::string_view area);
// Number of objects the area held.
Result<uint64_t> vault_site_erase(Vault& v, std::string_view area);
// Sorted by name; empty while locked.
std::vector<std::pair<std::string, AreaSum>> vault_areas_list(Vault& v);
std::vector<std::pair<std::string, std::vector<std::string>>> vault_gone_areas_list(Vault& v);
std::vector<SiteObjectToSend> vault_site_objects_all(Vault& v, const std::vector<std::string>& node_ids);

// The cached index of an area (loaded on first use) and its save after a change, with the
// Index's "areas" entry set. REQUIRES: the vault lock is held (inside Vault::with_open).
Result<AreaIndex*> vault_area_index_load(const std::filesystem::path& root, OpenVault& open, std::string_view area);
Status vault_area_index_save(const std::filesystem::path& root, OpenVault& open, std::string_view area);

}  // namespace korvel
