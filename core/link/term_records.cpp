/*
 * Maps the terminal records to JSON and back. Each record has one field table, used by both its
 * decode and its to_json, so a key cannot be read under one name and written under another.
 */
#include "core/link/term_records.h"

#include <tuple>

#include "base/record_fields.h"

namespace korvel {

using jrec::field;
using jrec::Presence;

namespace {

// A member added to the struct must be added here too, or it is neither read nor written. The
// return type is deduced, so the tables must stand above the functions that use them.
constexpr auto term_sess_fields() {
  return std::tuple{field("sid", &TermSess::sid, Presence::kRequired), field("proto", &TermSess::proto, Presence::kRequired),
                    field("peer", &TermSess::peer, Presence::kRequired), field("since", &TermSess::since, Presence::kRequired)};
}
constexpr auto term_rec_fields() { return std::tuple{field("sessions", &TermRec::sessions)}; }
// No Presence is given here, unlike in the TermSess table, so field's own default applies.
constexpr auto access_fields() {
  return std::tuple{field("ssh", &Access::ssh), field("rdp", &Access::rdp), field("vnc", &Access::vnc),
                    field("web", &Access::web)};
}

}  // namespace

Status decode(jrec::In in, TermSess& out) { return jrec::read_fields(in, "TermSess", out, term_sess_fields()); }
Status decode(jrec::In in, TermRec& out) { return jrec::read_fields(in, "TermRec", out, term_rec_fields()); }
Status decode(jrec::In in, Access& out) { return jrec::read_fields(in, "Access", out, access_fields()); }

nlohmann::ordered_json to_json(const TermSess& v) { return jrec::write_fields(v, term_sess_fields()); }
nlohmann::ordered_json to_json(const TermRec& v) { return jrec::write_fields(v, term_rec_fields()); }
nlohmann::ordered_json to_json(const Access& v) { return jrec::write_fields(v, access_fields()); }

std::string access_to_text(const Access& v) { return json::dump_pretty(to_json(v)); }

Result<Access> access_from_text(std::string_view text) { return jrec::from_text<Access>(text); }

}  // namespace korvel
