#include "core/zone.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "base/json.h"

namespace korvel {

namespace {

constexpr std::string_view kNodesPrefix = "korvel-zone-nodes-1\n";

void put_u64_be(Blake3Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  h.update(std::span<const std::uint8_t>(b));
}

}  // namespace

Bytes zone_nodes_signed_bytes(const zone::Nodes& nodes) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& id : nodes.nodes) ids.push_back(id);
  const std::string body = json::dump_canonical(nlohmann::json::array({nodes.n, std::move(ids)}));
  const std::string text = std::string(kNodesPrefix) + body;
  return Bytes(text.begin(), text.end());
}

std::string zone_table_digest(const zone::Table& table) {
  Blake3Hasher h;
  h.update(table.key);
  put_u64_be(h, table.nodes.n);
  h.update(table.nodes.sig);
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
  const std::uint64_t grace_end = rec.until > kMax - kZoneNameGraceSecs ? kMax : rec.until + kZoneNameGraceSecs;
  return grace_end < now;
}

}  // namespace korvel
