#include "core/link/term_records.h"

namespace korvel {

using jrec::Field;
using jrec::Presence;

Status decode(jrec::In in, TermSess& out) {
  static constexpr Field kFields[] = {{"sid", Presence::kRequired},
                                      {"proto", Presence::kRequired},
                                      {"peer", Presence::kRequired},
                                      {"since", Presence::kRequired}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.sid);
      case 1: return decode(v, out.proto);
      case 2: return decode(v, out.peer);
      default: return decode(v, out.since);
    }
  };
  return jrec::read_record(in, "TermSess", kFields, set);
}

Status decode(jrec::In in, TermRec& out) {
  static constexpr Field kFields[] = {{"sessions"}};
  auto set = [&](size_t, jrec::In v) -> Status { return decode(v, out.sessions); };
  return jrec::read_record(in, "TermRec", kFields, set);
}

Status decode(jrec::In in, Access& out) {
  static constexpr Field kFields[] = {{"ssh"}, {"rdp"}, {"vnc"}, {"web"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    bool* flags[] = {&out.ssh, &out.rdp, &out.vnc, &out.web};
    return decode(v, *flags[i]);
  };
  return jrec::read_record(in, "Access", kFields, set);
}

nlohmann::ordered_json to_json(const TermSess& v) {
  return {{"sid", v.sid}, {"proto", v.proto}, {"peer", v.peer}, {"since", v.since}};
}

nlohmann::ordered_json to_json(const TermRec& v) {
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (const TermSess& s : v.sessions) sessions.push_back(to_json(s));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sessions"] = std::move(sessions);
  return j;
}

nlohmann::ordered_json to_json(const Access& v) {
  return {{"ssh", v.ssh}, {"rdp", v.rdp}, {"vnc", v.vnc}, {"web", v.web}};
}

std::string access_to_text(const Access& v) { return json::dump_pretty(to_json(v)); }

Result<Access> access_from_text(std::string_view text) { return jrec::from_text<Access>(text); }

}  // namespace korvel
