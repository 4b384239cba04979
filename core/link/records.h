// The device record DevRec: one device of the owner's device tree.
//
// One JSON form in three places: the state file "link_topo.json" (a pretty array of
// records), the "recs" arrays of the "topo" and "hello" requests, and the record's JSON
// value. Members are written in the declaration order below; the ones marked "when ..."
// are left out otherwise, never written as null. "id", "name" and "ver" are required
// when read; every other member defaults, and "lan", "hw", "state" and "term" read null
// as absent. The array form carries all 28 values in declaration order.
//
// Integer widths: retention_days and auto_lock_min 32 bits, bays 8 bits, sync and ver
// 64 bits. "ver" is the record's version stamp (Unix ms of its last change); the copy
// with the higher "ver" wins when trees are merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "core/link/facts.h"
#include "core/link/term_records.h"

namespace korvel {

struct DevRec {
  std::string id;        // 64 lower-case hex: the device's endpoint public key
  std::string name;
  std::string platform;  // this build writes "Linux" for its own record
  std::string parent;    // id of the device whose pairing code this one used
  bool active = false;
  bool locked = false;
  std::string locked_by;
  bool pin = false;
  uint32_t retention_days = 0;
  uint32_t auto_lock_min = 0;
  bool exit = false;
  std::string via;
  std::string kind;
  bool kind_fixed = false;
  bool removed = false;               // a tombstone
  std::string wake_id;                // when not empty
  std::string wake_key;               // when not empty
  std::vector<std::string> sites;     // when not empty
  bool headless = false;              // when true
  bool zone = false;                  // when true
  std::optional<Lan> lan;             // when present
  uint8_t bays = 0;                   // when not 0
  std::optional<Hw> hw;               // when present
  std::optional<DevState> state;      // when present
  uint64_t sync = 0;                  // when not 0
  std::optional<TermRec> term;        // when present
  bool stealth = false;               // when true
  uint64_t ver = 0;
  // The browser waits for its PIN with no lock flag set (the idle lock, or a Cloud that
  // needs the PIN): the other devices show it locked. Not one of the record's fields: in
  // the object form only, after "ver", and only when true; the array form leaves it out.
  bool pin_wait = false;

  bool operator==(const DevRec&) const = default;
};

Status decode(jrec::In in, DevRec& out);
nlohmann::ordered_json to_json(const DevRec& v);

// The record as a JSON value (the same members and order as the file form).
nlohmann::ordered_json devrec_to_value(const DevRec& v);
// An independent copy (records hold no shared parts; kept for callers that name it).
DevRec devrec_clone(const DevRec& v);

// One record from JSON text.
Result<DevRec> de_dev_rec(std::string_view text);
// A list of records from a received value ("recs"): an array, one bad record fails all.
Result<std::vector<DevRec>> devrecs_from_value(const nlohmann::json& v);
// The records as a JSON array value.
nlohmann::ordered_json devrecs_to_value(const std::vector<DevRec>& recs);

// "link_topo.json": the pretty array ("[]" when empty), and its reader.
std::string topo_to_text(const std::vector<DevRec>& recs);
Result<std::vector<DevRec>> topo_from_text(std::string_view text);

// The next version stamp of a record or register changed now: the larger of `now_ms`
// and `old_ver` + 1, saturating at the top of the range instead of wrapping.
uint64_t next_ver(uint64_t old_ver, uint64_t now_ms);

}  // namespace korvel
