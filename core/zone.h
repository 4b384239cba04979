// Zone signing bytes, table digest and the free-name rule: the three things about a
// zone's table that must come out the same on every zone node and own device. The zone
// itself (its table, keys, signing and signature checks) is kept elsewhere; these are
// pure functions of their inputs, callable from any thread.
//
// Node-list bytes (what the zone key signs for a node list):
//   "korvel-zone-nodes-1" 0x0A, then the compact JSON of the array [n, [ids…]]: the
//   version as an unsigned integer and the node ids as strings in list order, with no
//   spaces (for version 3 and ids "a", "b": korvel-zone-nodes-1\n[3,["a","b"]]).
//
// Table digest: BLAKE3 over, with no separators or length prefixes,
//   the UTF-8 bytes of key ‖ nodes.n as 8 bytes big-endian ‖ the bytes of nodes.sig ‖
//   for each record in ascending byte order of its name: name ‖ n (8 bytes big-endian) ‖ sig
// written as the first 32 lowercase hexadecimal characters (the hash's first 16 bytes).
// Only key, node-list version and signature, and each record's name, version and
// signature count; the other fields of a record never change the digest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_record.h"

namespace korvel {

namespace zone {

// A domain record of the zone. Times are Unix seconds; `until` 0 means no end of term.
// JSON: {"name", "host", "title", "until", "at", "n", "removed"?, "paid"?, "by", "sig"},
// "removed" written only when true, "paid" only when not empty; name, host, n, by and
// sig required when read; an array of the ten values in this order reads as well.
struct Rec {
  std::string name;
  std::string host;
  std::string title;
  std::uint64_t until = 0;
  std::uint64_t at = 0;
  std::uint64_t n = 0;
  bool removed = false;
  std::string paid;
  std::string by;
  std::string sig;

  bool operator==(const Rec&) const = default;
};

// The zone's node list: device ids, the zone key's signature over their node-list
// bytes (lowercase hex), and the list's version. JSON {"n", "nodes", "sig"}, each
// member optional when read.
struct Nodes {
  std::vector<std::string> nodes;
  std::string sig;
  std::uint64_t n = 0;

  bool operator==(const Nodes&) const = default;
};

// A zone's table: its public key (hex text), its node list and its domain records,
// keyed by each record's name (std::string orders by bytes). JSON {"key", "nodes",
// "names"}, each member optional when read.
struct Table {
  std::string key;
  Nodes nodes;
  std::map<std::string, Rec> names;

  bool operator==(const Table&) const = default;
};

Status decode(jrec::In in, Rec& out);
Status decode(jrec::In in, Nodes& out);
Status decode(jrec::In in, Table& out);
nlohmann::ordered_json to_json(const Rec& v);
nlohmann::ordered_json to_json(const Nodes& v);
nlohmann::ordered_json to_json(const Table& v);
std::string rec_to_text(const Rec& v);
Result<Rec> rec_from_text(std::string_view text);

}  // namespace zone

// How long a name whose term has ended stays reserved for its holder: 30 days.
inline constexpr std::uint64_t kZoneNameGraceSecs = 2'592'000;

// The node-list bytes of `nodes`.
Bytes zone_nodes_signed_bytes(const zone::Nodes& nodes);

// The 32-character digest text of `table`.
std::string zone_table_digest(const zone::Table& table);

// Whether `name` may be taken at `now` (Unix seconds): a name that is absent or whose
// record is removed is free; one without an end of term (`until` 0) is taken; any
// other is free once its term ended more than 30 days before `now`. The sum of `until`
// and the grace stops at the largest value, so a far-off `until` never reads as free.
bool zone_name_free(const zone::Table& table, std::string_view name, std::uint64_t now);

}  // namespace korvel
