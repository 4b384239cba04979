/*
 * Maps the zone's records to and from JSON and computes the three results every node must agree
 * on: the signed node-list bytes, the table digest and whether a name is free. One field list per
 * type drives both its decode and its to_json, so reading and writing cannot drift apart. The
 * signed bytes and the digest are built apart from those lists, so a new JSON field alone changes
 * neither. Nothing here keeps state between calls.
 */
#include "core/zone.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "base/json.h"
#include "base/record_fields.h"

namespace korvel {

namespace {

constexpr std::string_view kNodesPrefix = "korvel-zone-nodes-1\n";

// Fills the buffer from its last byte back, so the result does not depend on the host's byte
// order: 258 becomes six zero bytes, then 1 and 2.
void put_u64_be(Blake3Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  h.update(std::span<const std::uint8_t>(b));
}

}  // namespace

namespace zone {

namespace {

using jrec::Presence;
using jrec::Write;

constexpr auto rec_fields() {
  return std::tuple{jrec::field("name", &Rec::name, Presence::kRequired),
                    jrec::field("host", &Rec::host, Presence::kRequired),
                    jrec::field("title", &Rec::title),
                    jrec::field("until", &Rec::until),
                    jrec::field("at", &Rec::at),
                    jrec::field("n", &Rec::n, Presence::kRequired),
                    jrec::field("removed", &Rec::removed, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("paid", &Rec::paid, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("by", &Rec::by, Presence::kRequired),
                    jrec::field("sig", &Rec::sig, Presence::kRequired)};
}

constexpr auto nodes_fields() {
  return std::tuple{jrec::field("n", &Nodes::n), jrec::field("nodes", &Nodes::nodes), jrec::field("sig", &Nodes::sig)};
}

constexpr auto table_fields() {
  return std::tuple{jrec::field("key", &Table::key), jrec::field("nodes", &Table::nodes),
                    jrec::field("names", &Table::names)};
}

}  // namespace

Status decode(jrec::In in, Rec& out) { return jrec::read_fields(in, "Rec", out, rec_fields()); }
Status decode(jrec::In in, Nodes& out) { return jrec::read_fields(in, "Nodes", out, nodes_fields()); }
Status decode(jrec::In in, Table& out) { return jrec::read_fields(in, "Table", out, table_fields()); }
nlohmann::ordered_json to_json(const Rec& v) { return jrec::write_fields(v, rec_fields()); }
nlohmann::ordered_json to_json(const Nodes& v) { return jrec::write_fields(v, nodes_fields()); }
nlohmann::ordered_json to_json(const Table& v) { return jrec::write_fields(v, table_fields()); }
std::string rec_to_text(const Rec& v) { return json::dump_pretty(to_json(v)); }
Result<Rec> rec_from_text(std::string_view text) { return jrec::from_text<Rec>(text); }

}  // namespace zone

Bytes zone_nodes_signed_bytes(const zone::Nodes& nodes) {
  // Starts as an array, not null, so an empty node list still gives [n,[]].
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& id : nodes.nodes) ids.push_back(id);
  // The canonical dump matters: one extra space or another order gives different bytes, and a
  // signature made elsewhere no longer matches.
  const std::string body = json::dump_canonical(nlohmann::json::array({nodes.n, std::move(ids)}));
  const std::string text = std::string(kNodesPrefix) + body;
  return Bytes(text.begin(), text.end());
}

std::string zone_table_digest(const zone::Table& table) {
  Blake3Hasher h;
  h.update(table.key);
  put_u64_be(h, table.nodes.n);
  h.update(table.nodes.sig);
  // The map already iterates in ascending byte order of the names, which the digest relies on; an
  // unordered container here would make equal tables differ.
  for (const auto& [name, rec] : table.names) {
    h.update(name);
    put_u64_be(h, rec.n);
    h.update(rec.sig);
  }
  const Blake3Digest d = h.finalize();
  return hex_encode(std::span<const std::uint8_t>(d).first(16));
}

bool zone_name_free(const zone::Table& table, std::string_view name, std::uint64_t now) {
  const auto it = table.names.find(std::string(name));
  if (it == table.names.end()) return true;
  const zone::Rec& rec = it->second;
  if (rec.removed) return true;
  if (rec.until == 0) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The comparison comes before the addition, so the sum cannot wrap round to a small value. With
  // `until` 1000 the grace ends at 2593000: the name is still taken at that second and free from
  // 2593001.
  const std::uint64_t grace_end = rec.until > kMax - kZoneNameGraceSecs ? kMax : rec.until + kZoneNameGraceSecs;
  return grace_end < now;
}

}  // namespace korvel
