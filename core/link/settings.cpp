/*
 * Merges a peer's settings record into ours and converts the record to and from JSON. A merge
 * works out one bound from the caller's clock, runs each received register through merge_received,
 * and collects what was clamped in one Clamps, from which the log line is built at the end. The
 * readers and writers share one field list per type, so both directions agree on names and order.
 */
#include "core/link/settings.h"

#include <fmt/format.h>

#include "base/record_fields.h"
#include "base/utf8.h"

namespace korvel {

namespace {

// Stamps of one received record that were beyond the bound: how many, and the first.
struct Clamps {
  size_t count = 0;
  uint64_t first_ver = 0;
  std::string first_by;
};

// Merges one received register, clamping a stamp that is too far ahead.
template <typename T>
bool merge_received(Lww<T>& ours, Lww<T> theirs, uint64_t bound, Clamps& clamps) {
  if (theirs.ver > bound) {
    if (clamps.count++ == 0) {
      clamps.first_ver = theirs.ver;
      clamps.first_by = theirs.by;
    }
    theirs.ver = bound;
    // Without this test a repeat would count as a change: a stamp clamped to B is stored as B, and
    // a second later the bound is B + 1000, which beats it though value and author are the same.
    if (theirs.value == ours.value && theirs.by == ours.by) return false;
  }
  return lww_merge(ours, theirs);
}

template <typename T>
bool merge_map(std::map<std::string, Lww<T>>& ours, const std::map<std::string, Lww<T>>& theirs, uint64_t bound,
               Clamps& clamps) {
  bool changed = false;
  // The |= does not short-circuit, so later entries are still merged once one has changed.
  for (const auto& [k, r] : theirs) changed |= merge_received(ours[k], r, bound, clamps);
  return changed;
}

template <typename T>
void max_of_map(uint64_t& m, const std::map<std::string, Lww<T>>& map) {
  for (const auto& [k, r] : map) m = std::max(m, r.ver);
}

}  // namespace

// Of two registers that differ in stamp or author exactly one wins, whichever side compares them.
// When both are equal neither wins, so merging the same register again changes nothing.
bool lww_wins(uint64_t their_ver, std::string_view their_by, uint64_t our_ver, std::string_view our_by) {
  if (their_ver != our_ver) return their_ver > our_ver;
  return their_by > our_by;  // string_view compares as unsigned bytes
}

bool tarni_settings_merge_record(TarniSettings& ours, const TarniSettings& theirs, uint64_t now_ms,
                                 std::string& clamp_line) {
  // Testing by subtraction avoids a wrap near the top of the range. A clock at 1,000 gives the
  // bound 3,155,760,001,000; when the bound is UINT64_MAX no stamp can exceed it and nothing is
  // clamped.
  uint64_t bound = now_ms > UINT64_MAX - kMaxStampAheadMs ? UINT64_MAX : now_ms + kMaxStampAheadMs;
  Clamps clamps;
  bool changed = false;
  changed |= merge_received(ours.storage, theirs.storage, bound, clamps);
  changed |= merge_map(ours.sites, theirs.sites, bound, clamps);
  changed |= merge_received(ours.notify_files, theirs.notify_files, bound, clamps);
  changed |= merge_received(ours.lan_salt, theirs.lan_salt, bound, clamps);
  changed |= merge_map(ours.lans, theirs.lans, bound, clamps);
  changed |= merge_map(ours.places, theirs.places, bound, clamps);
  changed |= merge_map(ours.names, theirs.names, bound, clamps);
  clamp_line.clear();
  if (clamps.count > 0) {
    // One line per received record, however many registers it clamped; the author is
    // peer text, so it is cleaned before it reaches the log.
    clamp_line = fmt::format("tarni: отметка времени {} от {}… позже часов этого устройства более чем на 100 лет — взята {}",
                             clamps.first_ver, clean_peer_text(clamps.first_by, 10), bound);
    if (clamps.count > 1) clamp_line += fmt::format(" (всего таких регистров: {})", clamps.count);
  }
  return changed;
}

// A register added to TarniSettings has to be added here and in tarni_settings_merge_record, or
// its changes neither raise this stamp nor get merged.
uint64_t settings_max_ts(const TarniSettings& s) {
  uint64_t m = std::max({s.storage.ver, s.notify_files.ver, s.lan_salt.ver});
  max_of_map(m, s.sites);
  max_of_map(m, s.lans);
  max_of_map(m, s.places);
  max_of_map(m, s.names);
  return m;
}

TarniSettings tarni_settings_default(const Sec& sec, std::string_view own_id) {
  TarniSettings s;
  if (sec.storage_mode) {
    s.storage.value = StorageSetting{*sec.storage_mode, sec.storage_node};
    // ver stays 0, so a register with any later stamp beats this one, while the non-empty author
    // still beats an untouched register, whose by is empty.
    s.storage.by = std::string(own_id);
  }
  return s;
}

namespace {

constexpr auto lan_info_fields() {
  return std::tuple{jrec::field("kind", &LanInfo::kind), jrec::field("name", &LanInfo::name)};
}

// "storage" is always written; the others only once they hold something.
constexpr auto tarni_settings_fields() {
  using jrec::Presence;
  using jrec::Write;
  using S = TarniSettings;
  // A record read from an array is matched by position, so moving a field changes what such an
  // array means as well as the written order.
  return std::tuple{jrec::field("storage", &S::storage),
                    jrec::field("sites", &S::sites, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("notify_files", &S::notify_files, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("lan_salt", &S::lan_salt, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("lans", &S::lans, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("places", &S::places, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("names", &S::names, Presence::kDefaulted, Write::kUnlessEmpty)};
}

}  // namespace

Status decode(jrec::In in, LanInfo& out) { return jrec::read_fields(in, "LanInfo", out, lan_info_fields()); }

Status decode(jrec::In in, TarniSettings& out) {
  return jrec::read_fields(in, "TarniSettings", out, tarni_settings_fields());
}

nlohmann::ordered_json to_json(const LanInfo& v) { return jrec::write_fields(v, lan_info_fields()); }

nlohmann::ordered_json to_json(const TarniSettings& v) { return jrec::write_fields(v, tarni_settings_fields()); }

Result<TarniSettings> tarni_settings_read(std::string_view text) { return jrec::from_text<TarniSettings>(text); }

Result<TarniSettings> tarni_settings_read_value(const nlohmann::json& value) {
  return jrec::from_value<TarniSettings>(value);
}

std::string tarni_settings_to_text(const TarniSettings& s) { return json::dump_pretty(to_json(s)); }

// Converting ordered_json to json is the step that gives up the declaration order for sorted keys.
nlohmann::json storage_settings_to_json(const TarniSettings& s) { return nlohmann::json(to_json(s)); }

}  // namespace korvel
