/*
 * Converts device records to JSON and back, singly or as lists, as values or text. One field table
 * drives both directions, so names and order cannot drift apart between reader and writer.
 * pin_wait stands outside it: decode reads it after the fields and to_json appends it, so the list
 * and file writers carry it too.
 */
#include "core/link/records.h"

#include <limits>

#include "base/record_fields.h"

namespace korvel {

using jrec::field;
using jrec::Presence;
using jrec::Write;

namespace {

// The device record's members in their order; the later ones are written only when set.
constexpr auto devrec_fields() {
  // Presence governs reading and Write governs writing. The tuple's order is also that of the
  // array form, so a member inserted before ver shifts the position of those after it.
  return std::tuple{field("id", &DevRec::id, Presence::kRequired),
                    field("name", &DevRec::name, Presence::kRequired),
                    field("platform", &DevRec::platform),
                    field("parent", &DevRec::parent),
                    field("active", &DevRec::active),
                    field("locked", &DevRec::locked),
                    field("locked_by", &DevRec::locked_by),
                    field("pin", &DevRec::pin),
                    field("retention_days", &DevRec::retention_days),
                    field("auto_lock_min", &DevRec::auto_lock_min),
                    field("exit", &DevRec::exit),
                    field("via", &DevRec::via),
                    field("kind", &DevRec::kind),
                    field("kind_fixed", &DevRec::kind_fixed),
                    field("removed", &DevRec::removed),
                    field("wake_id", &DevRec::wake_id, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("wake_key", &DevRec::wake_key, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("sites", &DevRec::sites, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("headless", &DevRec::headless, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("zone", &DevRec::zone, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("lan", &DevRec::lan, Presence::kOptional, Write::kUnlessEmpty),
                    field("bays", &DevRec::bays, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("hw", &DevRec::hw, Presence::kOptional, Write::kUnlessEmpty),
                    field("state", &DevRec::state, Presence::kOptional, Write::kUnlessEmpty),
                    field("sync", &DevRec::sync, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("term", &DevRec::term, Presence::kOptional, Write::kUnlessEmpty),
                    field("stealth", &DevRec::stealth, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("ver", &DevRec::ver, Presence::kRequired)};
}

// "pin_wait" stands beside the record's own keys, in the object form only: readers that do
// not know it skip it, and the array form keeps its length.
constexpr std::string_view kPinWaitKey = "pin_wait";

}  // namespace

Status decode(jrec::In in, DevRec& out) {
  TRY(jrec::read_fields(in, "DevRec", out, devrec_fields()));
  in.visit([&out](const auto& node) {
    // An array-form record leaves pin_wait as the caller passed it; a fresh DevRec starts with
    // false.
    if (!node.is_object()) return;
    auto it = node.find(std::string(kPinWaitKey));
    // The type is checked first because get<bool> throws on other types; an absent key, null or 1
    // gives false without failing the record.
    out.pin_wait = it != node.end() && it->is_boolean() && it->template get<bool>();
  });
  return {};
}

nlohmann::ordered_json to_json(const DevRec& v) {
  nlohmann::ordered_json out = jrec::write_fields(v, devrec_fields());
  // ordered_json keeps insertion order, so adding the key here puts it after ver.
  if (v.pin_wait) out[std::string(kPinWaitKey)] = true;
  return out;
}

nlohmann::ordered_json devrec_to_value(const DevRec& v) { return to_json(v); }

DevRec devrec_clone(const DevRec& v) { return v; }

Result<DevRec> de_dev_rec(std::string_view text) { return jrec::from_text<DevRec>(text); }

Result<std::vector<DevRec>> devrecs_from_value(const nlohmann::json& v) {
  return jrec::from_value<std::vector<DevRec>>(v);
}

nlohmann::ordered_json devrecs_to_value(const std::vector<DevRec>& recs) {
  // An explicit array, since a default-built value is null and an empty list would not come out as
  // [].
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const DevRec& r : recs) arr.push_back(to_json(r));
  return arr;
}

std::string topo_to_text(const std::vector<DevRec>& recs) { return json::dump_pretty(devrecs_to_value(recs)); }

Result<std::vector<DevRec>> topo_from_text(std::string_view text) {
  return jrec::from_text<std::vector<DevRec>>(text);
}

uint64_t next_ver(uint64_t old_ver, uint64_t now_ms) {
  // At the maximum, old_ver + 1 would wrap to 0 and now_ms would win, moving the stamp back. With
  // a clock behind the record, old 1000 and now 900 give 1001; now 5000 gives 5000.
  uint64_t bumped = old_ver == std::numeric_limits<uint64_t>::max() ? old_ver : old_ver + 1;
  return std::max(now_ms, bumped);
}

}  // namespace korvel
