// The settings record that all own devices share, TarniSettings, and its
// last-writer-wins registers Lww.
//
// JSON form of a register: {"value", "ver", "by"} (always all three when written; each
// may be missing when read). The record: {"storage", "sites", "notify_files",
// "lan_salt", "lans", "places", "names"} in that order; "storage" is always written, a
// map only when not empty, "notify_files" and "lan_salt" only when not in their initial
// state (false/empty, ver 0, by empty). Map entries are kept and written in byte order
// of their keys; in JSON text a map key given twice keeps the later entry. The record
// and each register may also be read from an array of their values in order.
//
// Stamps never wrap: a change takes max(now, ver + 1) saturating at 2^64-1. A received
// stamp more than kMaxStampAheadMs ahead of this device's clock is clamped to that bound
// and logged, so that a device with an absurd clock cannot drive our stamps to the top
// of the range, where only the greatest author could still change a setting. The bound
// is far: a clamped stamp is clamped again, later, on every exchange, and would then beat
// a change made here since; a clock that is merely days or years wrong must not do that,
// and the plain rule already lets a change here win over it.
// A register whose stamp was clamped and whose value and author equal ours changes
// nothing, so repeated exchanges with such a device stay quiet.
//
// Everything here is pure data: the link node holds the record under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/record_fields.h"
#include "core/link/facts.h"
#include "core/link/records.h"
#include "core/link/sec.h"

namespace korvel {

// How far ahead of our clock a received stamp may be before it is clamped: 100 years.
inline constexpr uint64_t kMaxStampAheadMs = 100ull * 36525 * 24 * 60 * 60 * 10;

template <typename T>
struct Lww {
  T value{};
  uint64_t ver = 0;  // Unix ms of the last change; 0 when never set
  std::string by;    // id of the device that made the change

  bool initial() const { return ver == 0 && by.empty() && value == T{}; }
  bool operator==(const Lww&) const = default;
};

// A named network of the owner.
struct LanInfo {
  std::string kind;  // "ont", "modem", "router" or "unknown"
  std::string name;

  bool operator==(const LanInfo&) const = default;
};

struct TarniSettings {
  Lww<StorageSetting> storage;
  std::map<std::string, Lww<bool>> sites;      // .dht site -> may use the local Cloud
  Lww<bool> notify_files;
  Lww<std::string> lan_salt;                   // 32 lower-case hex, stamp 1
  std::map<std::string, Lww<LanInfo>> lans;    // network id -> kind and name
  std::map<std::string, Lww<Place>> places;    // device id -> country
  std::map<std::string, Lww<std::string>> names;  // device id -> display name

  bool operator==(const TarniSettings&) const = default;
};

// Set rule: a new value different from the current one takes next_ver(ver, now_ms) and
// `by`; an equal value changes nothing. True when the register changed.
template <typename T>
bool lww_set(Lww<T>& reg, T value, std::string_view by, uint64_t now_ms) {
  if (reg.value == value) return false;
  reg.value = std::move(value);
  reg.ver = next_ver(reg.ver, now_ms);
  reg.by = std::string(by);
  return true;
}

// The set rule on a map entry, created in its initial state when missing.
template <typename T>
bool lww_set_in(std::map<std::string, Lww<T>>& map, const std::string& key, T value, std::string_view by,
                uint64_t now_ms) {
  return lww_set(map[key], std::move(value), by, now_ms);
}

// True when `theirs` wins over `ours`: a greater ver, or an equal ver and a greater by
// (bytewise; a prefix is the smaller).
bool lww_wins(uint64_t their_ver, std::string_view their_by, uint64_t our_ver, std::string_view our_by);

// Merge rule: when theirs wins, ours takes its value, ver and by together. True when
// ours changed.
template <typename T>
bool lww_merge(Lww<T>& ours, const Lww<T>& theirs) {
  if (!lww_wins(theirs.ver, theirs.by, ours.ver, ours.by)) return false;
  ours = theirs;
  return true;
}

// Merges a received record into ours field by field in declaration order (map entries
// missing here are first created in their initial state), clamping received stamps
// beyond now_ms + kMaxStampAheadMs. True when anything changed. `clamp_line` becomes
// the diagnostic line that reports the clamps (empty when there were none): the caller
// merges under the record's lock and writes the line after releasing it.
bool tarni_settings_merge_record(TarniSettings& ours, const TarniSettings& theirs, uint64_t now_ms,
                                 std::string& clamp_line);

// The largest ver in the record; 0 when none was ever set.
uint64_t settings_max_ts(const TarniSettings& s);

// The record link start uses without a readable file: the older storage choice of the
// security settings as "storage" (ver 0, by own id) when it has one, else all initial.
TarniSettings tarni_settings_default(const Sec& sec, std::string_view own_id);

Status decode(jrec::In in, LanInfo& out);
Status decode(jrec::In in, TarniSettings& out);

// The register's one field list, for both directions.
template <typename T>
constexpr auto lww_fields() {
  return std::tuple{jrec::field("value", &Lww<T>::value), jrec::field("ver", &Lww<T>::ver),
                    jrec::field("by", &Lww<T>::by)};
}

template <typename T>
Status decode(jrec::In in, Lww<T>& out) {
  return jrec::read_fields(in, "Lww", out, lww_fields<T>());
}

template <typename T>
nlohmann::ordered_json to_json(const Lww<T>& v) {
  return jrec::write_fields(v, lww_fields<T>());
}

nlohmann::ordered_json to_json(const LanInfo& v);
nlohmann::ordered_json to_json(const TarniSettings& v);

// Reads the record from "link_tarni.json" text (only white space may follow) or from a
// received value.
Result<TarniSettings> tarni_settings_read(std::string_view text);
Result<TarniSettings> tarni_settings_read_value(const nlohmann::json& value);
// The file form: pretty, members in declaration order.
std::string tarni_settings_to_text(const TarniSettings& s);
// The value for requests and answers: the same members, object keys in byte order.
nlohmann::json storage_settings_to_json(const TarniSettings& s);

}  // namespace korvel
