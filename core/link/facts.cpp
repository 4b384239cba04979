/*
 * Reads and writes four small device fact records as JSON. One field table per type drives both
 * decode and to_json, so the two directions cannot drift apart in their member names.
 */
#include "core/link/facts.h"

#include <tuple>

#include "base/record_fields.h"

namespace korvel {

using jrec::field;
using jrec::Presence;
using jrec::Write;

namespace {

// The strings are the JSON names, so renaming one changes the format that other devices and saved
// data rely on, while renaming the C++ member does not. A member missing from its table is neither
// read nor written.
constexpr auto hw_fields() {
  return std::tuple{field("form", &Hw::form), field("camera", &Hw::camera), field("link", &Hw::link),
                    field("model", &Hw::model, Presence::kOptional, Write::kUnlessEmpty)};
}
constexpr auto place_fields() { return std::tuple{field("country", &Place::country)}; }
constexpr auto lan_fields() {
  return std::tuple{field("kind", &Lan::kind), field("net", &Lan::net, Presence::kDefaulted, Write::kUnlessEmpty)};
}
// Battery and charging carry flags for being absent on reading and left out when empty on writing;
// the two sizes and the time stamp use the plain form of field.
constexpr auto dev_state_fields() {
  return std::tuple{field("battery", &DevState::battery, Presence::kOptional, Write::kUnlessEmpty),
                    field("charging", &DevState::charging, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("free", &DevState::free), field("total", &DevState::total), field("ts", &DevState::ts)};
}

}  // namespace

Status decode(jrec::In in, Hw& out) { return jrec::read_fields(in, "Hw", out, hw_fields()); }
Status decode(jrec::In in, Place& out) { return jrec::read_fields(in, "Place", out, place_fields()); }
Status decode(jrec::In in, Lan& out) { return jrec::read_fields(in, "Lan", out, lan_fields()); }
Status decode(jrec::In in, DevState& out) { return jrec::read_fields(in, "DevState", out, dev_state_fields()); }

nlohmann::ordered_json to_json(const Hw& v) { return jrec::write_fields(v, hw_fields()); }
nlohmann::ordered_json to_json(const Place& v) { return jrec::write_fields(v, place_fields()); }
nlohmann::ordered_json to_json(const Lan& v) { return jrec::write_fields(v, lan_fields()); }
nlohmann::ordered_json to_json(const DevState& v) { return jrec::write_fields(v, dev_state_fields()); }

Result<Place> place_from_value(const nlohmann::json& v) { return jrec::from_value<Place>(v); }

nlohmann::ordered_json hw_serialize(const Hw& v) { return to_json(v); }

}  // namespace korvel
