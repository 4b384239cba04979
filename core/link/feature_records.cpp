/*
 * Drives both readers and the writer of the notification record from one table of keys and member
 * pointers, so a key added or renamed there changes in reading and writing alike.
 */
#include "core/link/feature_records.h"

#include "base/record_fields.h"

namespace korvel {

namespace {

constexpr auto notif_fields() {
  using jrec::field;
  return std::tuple{field("id", &Notif::id), field("title", &Notif::title), field("body", &Notif::body),
                    field("url", &Notif::url), field("ts", &Notif::ts)};
}

}  // namespace

Status decode(jrec::In in, Notif& out) { return jrec::read_fields(in, "Notif", out, notif_fields()); }
Status read_lenient(const nlohmann::json& v, Notif& out) {
  return jrec::read_fields_lenient(v, "Notif", out, notif_fields());
}
nlohmann::ordered_json to_json(const Notif& v) { return jrec::write_fields(v, notif_fields()); }

}  // namespace korvel
