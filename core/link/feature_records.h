// JSON forms of records that belong to other features but pass through the link layer:
// the zone name record (zone::Rec) and the notification record (Notif).
//
//   zone::Rec {"name", "host", "title", "until", "at", "n", "removed"?, "paid"?, "by", "sig"}
//             "removed" written only when true, "paid" only when not empty; pretty as text
//   Notif     {"id", "title", "body", "url", "ts"}  compact
// Every member may be missing when read (texts empty, numbers 0, flags false).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace korvel {

namespace zone {

// One domain of a zone's name table. Checking and signing are the zone feature's.
struct Rec {
  std::string name;   // the domain
  std::string host;   // the device that serves it
  std::string title;
  uint64_t until = 0; // end of validity
  uint64_t at = 0;    // when the record was written
  uint64_t n = 0;     // version
  bool removed = false;
  std::string paid;
  std::string by;     // signer's key
  std::string sig;

  bool operator==(const Rec&) const = default;
};

Status decode(jrec::In in, Rec& out);
nlohmann::ordered_json to_json(const Rec& v);
std::string rec_to_text(const Rec& v);
Result<Rec> rec_from_text(std::string_view text);

}  // namespace zone

// A notification: id 24 lower-case hex, texts already cleaned, ts Unix ms.
struct Notif {
  std::string id;
  std::string title;
  std::string body;
  std::string url;
  uint64_t ts = 0;

  bool operator==(const Notif&) const = default;
};

Status decode(jrec::In in, Notif& out);
nlohmann::ordered_json to_json(const Notif& v);

}  // namespace korvel
