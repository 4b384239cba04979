// JSON forms of records that belong to other features but pass through the link layer:
// the zone name record (zone::Rec, core/zone.h) and the notification record (Notif).
//
//   Notif     {"id", "title", "body", "url", "ts"}  compact
// Every member may be missing when read (texts empty, numbers 0, flags false). A record
// from another device is read leniently (read_lenient): a member of the wrong type keeps
// the value the record held, as a missing one does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "core/zone.h"

namespace korvel {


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
Status read_lenient(const nlohmann::json& v, Notif& out);
nlohmann::ordered_json to_json(const Notif& v);

}  // namespace korvel
