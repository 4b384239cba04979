// Facts about one device that travel inside its device record ("hw", "lan", "state")
// and, for Place, inside the shared settings ("places").
//
// JSON forms (members in this order, which is also the order of the array form):
//   Hw       {"form", "camera", "link", "model"?}     "model" written only when present
//   Place    {"country"}                              always written, also when empty
//   Lan      {"kind", "net"?}                         "net" written only when not empty
//   DevState {"battery"?, "charging"?, "free", "total", "ts"}
//            "battery" only when present, "charging" only when true
// Every member may be missing when read (texts empty, flags false, numbers 0, optional
// members absent); the optional ones also read null as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace korvel {

// The hardware card of a device.
struct Hw {
  std::string form;                  // the device's kind as it classifies itself
  bool camera = false;
  std::string link;                  // "wired", "wifi", "cellular" or "unknown"
  std::optional<std::string> model;  // absent when unknown

  bool operator==(const Hw&) const = default;
};

// The country of a device: two upper-case Latin letters or empty (the setter checks;
// the reader takes any text).
struct Place {
  std::string country;

  bool operator==(const Place&) const = default;
};

// The network a device is on.
struct Lan {
  std::string kind;  // "ont", "modem", "router" or "unknown"
  std::string net;   // network id; empty when unknown

  bool operator==(const Lan&) const = default;
};

// Battery and disk state of a device at one moment.
struct DevState {
  std::optional<uint8_t> battery;  // percent; not capped by the reader
  bool charging = false;
  uint64_t free = 0;   // bytes free on the storage disk
  uint64_t total = 0;  // size of that disk
  uint64_t ts = 0;     // Unix ms when taken

  bool operator==(const DevState&) const = default;
};

Status decode(jrec::In in, Hw& out);
Status decode(jrec::In in, Place& out);
Status decode(jrec::In in, Lan& out);
Status decode(jrec::In in, DevState& out);

nlohmann::ordered_json to_json(const Hw& v);
nlohmann::ordered_json to_json(const Place& v);
nlohmann::ordered_json to_json(const Lan& v);
nlohmann::ordered_json to_json(const DevState& v);

// `Place` from a received JSON value (the register values of "places").
Result<Place> place_from_value(const nlohmann::json& v);
// The JSON form of a hardware card.
nlohmann::ordered_json hw_serialize(const Hw& v);

}  // namespace korvel
