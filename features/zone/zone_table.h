// A zone's table as every device checks it: the signed bytes of records and node lists,
// signing and checking, the domain-name rules, the host-to-domain rule, the acceptance
// rules a record or node list passes before it enters a table, and the operations on a
// whole table (new zone, put, withdraw, nodes, merge, lookup, preset).
//
// Record signed bytes: kZoneNameLabel, then the canonical compact JSON of the array
// [name, host, title, until, at, n, removed, paid, by] (json::dump_canonical: no spaces,
// only '"', '\\' and control characters escaped, other characters as their UTF-8 bytes).
// Node-list signed bytes: zone_nodes_signed_bytes of core/zone.h.
//
// Keys and signatures travel as lower-case hex. Times here are Unix seconds.
//
// Every function is pure (the table passed in is the only thing changed) and may run on
// any thread; the caller holds the zone table's lock while it changes a table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/crypto.h"
#include "core/zone.h"

namespace korvel {

// The purpose line in front of a record's signed bytes (19 bytes); never changed.
inline constexpr std::string_view kZoneNameLabel = "korvel-zone-name-1\n";
inline constexpr std::string_view kZoneSuffix = ".dht";
// The most nodes a zone lists.
inline constexpr std::size_t kZoneMaxNodes = 64;
// How far ahead of now a node may date a grant, and the longest term it may grant.
inline constexpr std::uint64_t kZoneNodeAheadSecs = 600;
inline constexpr std::uint64_t kZoneNodeTermSecs = 34'560'000;

// 64 hexadecimal digits, either case.
bool is_hex_id(std::string_view s);

// The lower-case hex of the Ed25519 public key of a 32-byte zone secret key (seed).
std::string zone_key_hex(KeyView secret);

std::string zone_name_signed_bytes(const zone::Rec& rec);
// `rec` with `by` = zone_key_hex(secret) and `sig` over the signed bytes with that `by`.
zone::Rec zone_record_sign(zone::Rec rec, KeyView secret);
bool zone_record_sig_ok(const zone::Rec& rec);
zone::Nodes zone_nodes_sign(zone::Nodes nodes, KeyView secret);
// At most 64 ids of 64 hex digits each, signed by `key_hex`.
bool zone_nodes_verify(const zone::Nodes& nodes, std::string_view key_hex);

// Nothing for a valid zone domain (taken byte for byte), else the rule's text (kInvalid).
Status zone_check_name(std::string_view name);
// The zone domain a browser host lies in (blog.shop.dht → shop.dht), or none.
std::optional<std::string> zone_host_name(std::string_view host);

// Adopts `nodes` into `table` when newer: true adopted, false valid but not newer.
Result<bool> zone_check_nodes_sig(zone::Table& table, const zone::Nodes& nodes);
// Stores `rec` in `table` when the acceptance rules allow: true stored, false nothing
// changed, an error with the rule's text otherwise.
Result<bool> zone_check_record(zone::Table& table, const zone::Rec& rec, std::uint64_t now);
// The light test of a record fetched together with a node list (no time rules).
bool zone_record_valid(const zone::Rec& rec, std::string_view key_hex, const zone::Nodes& nodes);

// A new zone's table: the key, an empty signed node list, the two built-in domains on
// `builtin_host` (dropped when they do not pass, e.g. without a default server).
zone::Table zone_add_builtin(KeyView secret, std::string_view builtin_host, std::uint64_t now);
Status zone_name_put(KeyView secret, zone::Table& table, std::string_view name, std::string_view host,
                     std::string_view title, std::uint64_t until, std::uint64_t now);
Status zone_name_remove(KeyView secret, zone::Table& table, std::string_view name, std::uint64_t now);
Status zone_nodes_update(KeyView secret, zone::Table& table, std::string_view device_id, bool add);
// The number of node lists and records of `received` taken over into `local`.
std::size_t zone_table_merge(zone::Table& local, const zone::Table& received, std::uint64_t now);
std::optional<zone::Rec> zone_table_lookup(const zone::Table& table, std::string_view host, std::uint64_t now);

// The zone fixed into the build: none in this one.
std::string zone_preset_key();
std::vector<std::string> zone_preset_nodes();

}  // namespace korvel
