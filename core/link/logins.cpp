#include "core/link/logins.h"

#include <algorithm>

namespace korvel {

using jrec::Field;

Status decode(jrec::In in, Login& out) {
  static constexpr Field kFields[] = {{"guid"},     {"origin"},  {"form_action_origin"}, {"http_realm"},
                                      {"username"}, {"password"}, {"created"},           {"changed"},
                                      {"used"},     {"times_used"}};
  auto set = [&](size_t i, jrec::In v) -> Status {
    std::string* texts[] = {&out.guid,     &out.origin,  &out.form_action_origin,
                            &out.http_realm, &out.username, &out.password};
    uint64_t* counters[] = {&out.created, &out.changed, &out.used, &out.times_used};
    if (i < 6) return decode(v, *texts[i]);
    return decode(v, *counters[i - 6]);
  };
  return jrec::read_record(in, "Login", kFields, set);
}

Status decode(jrec::In in, Logins& out) {
  static constexpr Field kFields[] = {{"items"}};
  auto set = [&](size_t, jrec::In v) -> Status { return decode(v, out.items); };
  return jrec::read_record(in, "Logins", kFields, set);
}

nlohmann::ordered_json to_json(const Login& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["guid"] = v.guid;
  j["origin"] = v.origin;
  j["form_action_origin"] = v.form_action_origin;
  j["http_realm"] = v.http_realm;
  j["username"] = v.username;
  j["password"] = v.password;
  j["created"] = v.created;
  j["changed"] = v.changed;
  j["used"] = v.used;
  j["times_used"] = v.times_used;
  return j;
}

nlohmann::ordered_json to_json(const Logins& v) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Login& l : v.items) items.push_back(to_json(l));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["items"] = std::move(items);
  return j;
}

std::string logins_to_text(const Logins& v) { return json::dump_compact(to_json(v)); }

Result<Logins> logins_from_text(std::string_view text) { return jrec::from_text<Logins>(text); }

bool logins_remove(Logins& v, std::string_view guid) {
  auto n = std::erase_if(v.items, [&](const Login& l) { return l.guid == guid; });
  return n > 0;
}

}  // namespace korvel
