#include "core/link/records.h"

#include <limits>

namespace korvel {

using jrec::Field;
using jrec::Presence;

Status decode(jrec::In in, DevRec& out) {
  static constexpr Field kFields[] = {
      {"id", Presence::kRequired}, {"name", Presence::kRequired},
      {"platform"}, {"parent"}, {"active"}, {"locked"}, {"locked_by"}, {"pin"},
      {"retention_days"}, {"auto_lock_min"}, {"exit"}, {"via"}, {"kind"}, {"kind_fixed"},
      {"removed"}, {"wake_id"}, {"wake_key"}, {"sites"}, {"headless"}, {"zone"},
      {"lan", Presence::kOptional}, {"bays"}, {"hw", Presence::kOptional},
      {"state", Presence::kOptional}, {"sync"}, {"term", Presence::kOptional},
      {"stealth"}, {"ver", Presence::kRequired}};
  static_assert(std::size(kFields) == 28);
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.id);
      case 1: return decode(v, out.name);
      case 2: return decode(v, out.platform);
      case 3: return decode(v, out.parent);
      case 4: return decode(v, out.active);
      case 5: return decode(v, out.locked);
      case 6: return decode(v, out.locked_by);
      case 7: return decode(v, out.pin);
      case 8: return decode(v, out.retention_days);
      case 9: return decode(v, out.auto_lock_min);
      case 10: return decode(v, out.exit);
      case 11: return decode(v, out.via);
      case 12: return decode(v, out.kind);
      case 13: return decode(v, out.kind_fixed);
      case 14: return decode(v, out.removed);
      case 15: return decode(v, out.wake_id);
      case 16: return decode(v, out.wake_key);
      case 17: return decode(v, out.sites);
      case 18: return decode(v, out.headless);
      case 19: return decode(v, out.zone);
      case 20: return decode(v, out.lan);
      case 21: return decode(v, out.bays);
      case 22: return decode(v, out.hw);
      case 23: return decode(v, out.state);
      case 24: return decode(v, out.sync);
      case 25: return decode(v, out.term);
      case 26: return decode(v, out.stealth);
      default: return decode(v, out.ver);
    }
  };
  return jrec::read_record(in, "DevRec", kFields, set);
}

nlohmann::ordered_json to_json(const DevRec& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["platform"] = v.platform;
  j["parent"] = v.parent;
  j["active"] = v.active;
  j["locked"] = v.locked;
  j["locked_by"] = v.locked_by;
  j["pin"] = v.pin;
  j["retention_days"] = v.retention_days;
  j["auto_lock_min"] = v.auto_lock_min;
  j["exit"] = v.exit;
  j["via"] = v.via;
  j["kind"] = v.kind;
  j["kind_fixed"] = v.kind_fixed;
  j["removed"] = v.removed;
  if (!v.wake_id.empty()) j["wake_id"] = v.wake_id;
  if (!v.wake_key.empty()) j["wake_key"] = v.wake_key;
  if (!v.sites.empty()) j["sites"] = v.sites;
  if (v.headless) j["headless"] = true;
  if (v.zone) j["zone"] = true;
  if (v.lan) j["lan"] = to_json(*v.lan);
  if (v.bays != 0) j["bays"] = v.bays;
  if (v.hw) j["hw"] = to_json(*v.hw);
  if (v.state) j["state"] = to_json(*v.state);
  if (v.sync != 0) j["sync"] = v.sync;
  if (v.term) j["term"] = to_json(*v.term);
  if (v.stealth) j["stealth"] = true;
  j["ver"] = v.ver;
  return j;
}

nlohmann::ordered_json devrec_to_value(const DevRec& v) { return to_json(v); }

DevRec devrec_clone(const DevRec& v) { return v; }

Result<DevRec> de_dev_rec(std::string_view text) { return jrec::from_text<DevRec>(text); }

Result<std::vector<DevRec>> devrecs_from_value(const nlohmann::json& v) {
  return jrec::from_value<std::vector<DevRec>>(v);
}

nlohmann::ordered_json devrecs_to_value(const std::vector<DevRec>& recs) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const DevRec& r : recs) arr.push_back(to_json(r));
  return arr;
}

std::string topo_to_text(const std::vector<DevRec>& recs) { return json::dump_pretty(devrecs_to_value(recs)); }

Result<std::vector<DevRec>> topo_from_text(std::string_view text) {
  return jrec::from_text<std::vector<DevRec>>(text);
}

uint64_t next_ver(uint64_t old_ver, uint64_t now_ms) {
  uint64_t bumped = old_ver == std::numeric_limits<uint64_t>::max() ? old_ver : old_ver + 1;
  return std::max(now_ms, bumped);
}

}  // namespace korvel
