#include "core/link/facts.h"

namespace korvel {

using jrec::Field;
using jrec::Presence;

Status decode(jrec::In in, Hw& out) {
  static constexpr Field kFields[] = {{"form"}, {"camera"}, {"link"}, {"model", Presence::kOptional}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.form);
      case 1: return decode(v, out.camera);
      case 2: return decode(v, out.link);
      default: return decode(v, out.model);
    }
  };
  return jrec::read_record(in, "Hw", kFields, set);
}

Status decode(jrec::In in, Place& out) {
  static constexpr Field kFields[] = {{"country"}};
  auto set = [&](size_t, jrec::In v) -> Status { return decode(v, out.country); };
  return jrec::read_record(in, "Place", kFields, set);
}

Status decode(jrec::In in, Lan& out) {
  static constexpr Field kFields[] = {{"kind"}, {"net"}};
  auto set = [&](size_t i, jrec::In v) -> Status { return decode(v, i == 0 ? out.kind : out.net); };
  return jrec::read_record(in, "Lan", kFields, set);
}

Status decode(jrec::In in, DevState& out) {
  static constexpr Field kFields[] = {
      {"battery", Presence::kOptional}, {"charging"}, {"free"}, {"total"}, {"ts"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    switch (i) {
      case 0: return decode(v, out.battery);
      case 1: return decode(v, out.charging);
      case 2: return decode(v, out.free);
      case 3: return decode(v, out.total);
      default: return decode(v, out.ts);
    }
  };
  return jrec::read_record(in, "DevState", kFields, set);
}

nlohmann::ordered_json to_json(const Hw& v) {
  nlohmann::ordered_json j = {{"form", v.form}, {"camera", v.camera}, {"link", v.link}};
  if (v.model) j["model"] = *v.model;
  return j;
}

nlohmann::ordered_json to_json(const Place& v) { return {{"country", v.country}}; }

nlohmann::ordered_json to_json(const Lan& v) {
  nlohmann::ordered_json j = {{"kind", v.kind}};
  if (!v.net.empty()) j["net"] = v.net;
  return j;
}

nlohmann::ordered_json to_json(const DevState& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (v.battery) j["battery"] = *v.battery;
  if (v.charging) j["charging"] = true;
  j["free"] = v.free;
  j["total"] = v.total;
  j["ts"] = v.ts;
  return j;
}

Result<Place> place_from_value(const nlohmann::json& v) { return jrec::from_value<Place>(v); }

nlohmann::ordered_json hw_serialize(const Hw& v) { return to_json(v); }

}  // namespace korvel
