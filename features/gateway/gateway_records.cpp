// The gateway's records and their JSON forms: one field table per record for reading
// and writing (base/record_fields.h).
#include "base/json.h"
#include "base/record_fields.h"
#include "features/gateway/gateway_internal.h"

namespace korvel::gw {
namespace {

using jrec::field;
using jrec::Presence;
using jrec::Write;
using OJson = nlohmann::ordered_json;

constexpr auto devices_fields() {
  return std::tuple{field("max", &Devices::max), field("kinds", &Devices::kinds), field("confirm", &Devices::confirm)};
}
constexpr auto traffic_fields() {
  return std::tuple{field("limit_bytes", &Traffic::limit_bytes, Presence::kOptional, Write::kUnlessEmpty),
                    field("period", &Traffic::period)};
}
constexpr auto speed_fields() {
  return std::tuple{field("down_kbps", &Speed::down_kbps, Presence::kOptional, Write::kUnlessEmpty),
                    field("up_kbps", &Speed::up_kbps, Presence::kOptional, Write::kUnlessEmpty)};
}
constexpr auto valid_fields() {
  return std::tuple{field("from", &Valid::from, Presence::kOptional, Write::kUnlessEmpty),
                    field("to", &Valid::to, Presence::kOptional, Write::kUnlessEmpty)};
}
constexpr auto slot_fields() {
  return std::tuple{field("days", &Slot::days), field("from", &Slot::from), field("to", &Slot::to)};
}
constexpr auto guest_fields() {
  return std::tuple{field("id", &GuestDev::id, Presence::kRequired), field("kind", &GuestDev::kind),
                    field("name", &GuestDev::name),                  field("state", &GuestDev::state),
                    field("added", &GuestDev::added),                field("last_seen", &GuestDev::last_seen),
                    field("down", &GuestDev::down),                  field("up", &GuestDev::up)};
}
constexpr auto pass_fields() {
  return std::tuple{field("id", &Pass::id, Presence::kRequired),
                    field("name", &Pass::name),
                    field("key", &Pass::key),
                    field("devices", &Pass::devices),
                    field("traffic", &Pass::traffic),
                    field("speed", &Pass::speed),
                    field("valid", &Pass::valid),
                    field("schedule", &Pass::schedule),
                    field("tz", &Pass::tz),
                    field("contact", &Pass::contact, Presence::kDefaulted, Write::kUnlessEmpty),
                    field("paused", &Pass::paused),
                    field("created", &Pass::created),
                    field("used_down", &Pass::used_down),
                    field("used_up", &Pass::used_up),
                    field("period_start", &Pass::period_start),
                    field("guests", &Pass::guests)};
}
constexpr auto owner_fields() {
  return std::tuple{field("enabled", &Owner::enabled),
                    field("cap_down_kbps", &Owner::cap_down_kbps, Presence::kOptional, Write::kUnlessEmpty),
                    field("cap_up_kbps", &Owner::cap_up_kbps, Presence::kOptional, Write::kUnlessEmpty),
                    field("passes", &Owner::passes), field("mains_only", &Owner::mains_only)};
}
constexpr auto joined_fields() {
  return std::tuple{field("id", &Joined::id, Presence::kRequired),
                    field("host", &Joined::host, Presence::kRequired),
                    field("ticket", &Joined::ticket),
                    field("key", &Joined::key),
                    field("state", &Joined::state),
                    field("pass", &Joined::pass),
                    field("used_down", &Joined::used_down),
                    field("used_up", &Joined::used_up),
                    field("period_ends", &Joined::period_ends),
                    field("allowed_now", &Joined::allowed_now),
                    field("reason", &Joined::reason),
                    field("updated", &Joined::updated)};
}

}  // namespace

Status decode(jrec::In in, Devices& out) { return jrec::read_fields(in, "Devices", out, devices_fields()); }
Status decode(jrec::In in, Traffic& out) { return jrec::read_fields(in, "Traffic", out, traffic_fields()); }
Status decode(jrec::In in, Speed& out) { return jrec::read_fields(in, "Speed", out, speed_fields()); }
Status decode(jrec::In in, Valid& out) { return jrec::read_fields(in, "Valid", out, valid_fields()); }
Status decode(jrec::In in, Slot& out) { return jrec::read_fields(in, "Slot", out, slot_fields()); }
Status decode(jrec::In in, GuestDev& out) { return jrec::read_fields(in, "GuestDev", out, guest_fields()); }
Status decode(jrec::In in, Pass& out) { return jrec::read_fields(in, "Pass", out, pass_fields()); }
Status decode(jrec::In in, Owner& out) { return jrec::read_fields(in, "Owner", out, owner_fields()); }
Status decode(jrec::In in, Joined& out) { return jrec::read_fields(in, "Joined", out, joined_fields()); }
Status decode(jrec::In in, JoinedList& out) { return jrec::decode(in, out.items); }

OJson to_json(const Devices& v) { return jrec::write_fields(v, devices_fields()); }
OJson to_json(const Traffic& v) { return jrec::write_fields(v, traffic_fields()); }
OJson to_json(const Speed& v) { return jrec::write_fields(v, speed_fields()); }
OJson to_json(const Valid& v) { return jrec::write_fields(v, valid_fields()); }
OJson to_json(const Slot& v) { return jrec::write_fields(v, slot_fields()); }
OJson to_json(const GuestDev& v) { return jrec::write_fields(v, guest_fields()); }
OJson to_json(const Pass& v) { return jrec::write_fields(v, pass_fields()); }
OJson to_json(const Joined& v) { return jrec::write_fields(v, joined_fields()); }

// "mains_only" is written only when false, so a file keeps its value across a read
// (where a missing key is true) and a write.
OJson to_json(const Owner& v) {
  OJson j = jrec::write_fields(v, owner_fields());
  if (v.mains_only) j.erase("mains_only");
  return j;
}

std::string owner_text(const Owner& owner) { return json::dump_pretty(to_json(owner)); }

std::string joined_text(const std::vector<Joined>& joined) {
  OJson list = OJson::array();
  for (const Joined& j : joined) list.push_back(to_json(j));
  return json::dump_pretty(list);
}

}  // namespace korvel::gw
