#include "core/link/sec.h"

namespace korvel {

using jrec::Field;
using jrec::Presence;

namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

Status decode(jrec::In in, Kdf& out) {
  static constexpr Field kFields[] = {{"alg", Presence::kRequired},
                                      {"m_kib", Presence::kRequired},
                                      {"t", Presence::kRequired},
                                      {"p", Presence::kRequired},
                                      {"salt", Presence::kRequired}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.alg);
      case 1: return decode(v, out.m_kib);
      case 2: return decode(v, out.t);
      case 3: return decode(v, out.p);
      default: return decode(v, out.salt);
    }
  };
  return jrec::read_record(in, "Kdf", kFields, set);
}

Status decode(jrec::In in, Stealth& out) {
  static constexpr Field kFields[] = {
      {"since", Presence::kRequired}, {"share_loc"}, {"fam"}, {"fails"}, {"wait_until"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.since);
      case 1: return decode(v, out.share_loc);
      case 2: return decode(v, out.fam);
      case 3: return decode(v, out.fails);
      default: return decode(v, out.wait_until);
    }
  };
  return jrec::read_record(in, "Stealth", kFields, set);
}

Status decode(jrec::In in, Sec& out) {
  static constexpr Field kFields[] = {
      {"pin_hash"}, {"pin_salt"}, {"pin_kdf", Presence::kOptional}, {"pin_len", Presence::kOptional},
      {"pin_required"}, {"retention_days"}, {"auto_lock_min"}, {"locked"}, {"locked_by"},
      {"exit", Presence::kOptional}, {"via"}, {"gw"}, {"kind", Presence::kOptional},
      {"platform_kind", Presence::kOptional}, {"storage_mode", Presence::kOptional},
      {"storage_node"}, {"stealth", Presence::kOptional}};
  static_assert(std::size(kFields) == 17);
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.pin_hash);
      case 1: return decode(v, out.pin_salt);
      case 2: return decode(v, out.pin_kdf);
      case 3: return decode(v, out.pin_len);
      case 4: return decode(v, out.pin_required);
      case 5: return decode(v, out.retention_days);
      case 6: return decode(v, out.auto_lock_min);
      case 7: return decode(v, out.locked);
      case 8: return decode(v, out.locked_by);
      case 9: return decode(v, out.exit);
      case 10: return decode(v, out.via);
      case 11: return decode(v, out.gw);
      case 12: return decode(v, out.kind);
      case 13: return decode(v, out.platform_kind);
      case 14: return decode(v, out.storage_mode);
      case 15: return decode(v, out.storage_node);
      default: return decode(v, out.stealth);
    }
  };
  return jrec::read_record(in, "Sec", kFields, set);
}

Status decode(jrec::In in, Peer& out) {
  static constexpr Field kFields[] = {
      {"id", Presence::kRequired}, {"name", Presence::kRequired}, {"platform"}, {"ticket"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    std::string* texts[] = {&out.id, &out.name, &out.platform, &out.ticket};
    return decode(v, *texts[i]);
  };
  return jrec::read_record(in, "Peer", kFields, set);
}

Status decode(jrec::In in, StorageSetting& out) {
  static constexpr Field kFields[] = {{"mode"}, {"node"}};
  auto set = [&](size_t i, jrec::In v) -> Status { return decode(v, i == 0 ? out.mode : out.node); };
  return jrec::read_record(in, "StorageSetting", kFields, set);
}

nlohmann::ordered_json to_json(const Stealth& v) {
  nlohmann::ordered_json j = {{"since", v.since}, {"share_loc", v.share_loc}};
  if (!v.fam.empty()) j["fam"] = v.fam;
  if (v.fails != 0) j["fails"] = v.fails;
  if (v.wait_until != 0) j["wait_until"] = v.wait_until;
  return j;
}

nlohmann::ordered_json to_json(const Sec& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pin_hash"] = v.pin_hash;
  j["pin_salt"] = v.pin_salt;
  j["pin_kdf"] = v.pin_kdf ? to_json(*v.pin_kdf) : nlohmann::ordered_json(nullptr);
  if (v.pin_len) j["pin_len"] = *v.pin_len;
  j["pin_required"] = v.pin_required;
  j["retention_days"] = v.retention_days;
  j["auto_lock_min"] = v.auto_lock_min;
  j["locked"] = v.locked;
  j["locked_by"] = v.locked_by;
  j["exit"] = or_null(v.exit);
  j["via"] = v.via;
  if (!v.gw.empty()) j["gw"] = v.gw;
  j["kind"] = or_null(v.kind);
  j["platform_kind"] = or_null(v.platform_kind);
  j["storage_mode"] = or_null(v.storage_mode);
  j["storage_node"] = v.storage_node;
  if (v.stealth) j["stealth"] = to_json(*v.stealth);
  return j;
}

nlohmann::ordered_json to_json(const Peer& v) {
  return {{"id", v.id}, {"name", v.name}, {"platform", v.platform}, {"ticket", v.ticket}};
}

nlohmann::ordered_json to_json(const StorageSetting& v) { return {{"mode", v.mode}, {"node", v.node}}; }

std::string sec_to_text(const Sec& v) { return json::dump_pretty(to_json(v)); }

Result<Sec> de_sec(std::string_view text) { return jrec::from_text<Sec>(text); }

Sec sec_clone(const Sec& v) { return v; }

std::string peers_to_text(const std::vector<Peer>& peers) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Peer& p : peers) arr.push_back(to_json(p));
  return json::dump_pretty(arr);
}

Result<std::vector<Peer>> peers_from_text(std::string_view text) {
  return jrec::from_text<std::vector<Peer>>(text);
}

}  // namespace korvel
