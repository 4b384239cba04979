/*
 * Converts the saved logins to compact JSON text and back, and removes entries by guid. One field
 * list per record serves both decode and to_json, so reading and writing cannot drift apart. The
 * "items" list of Logins leads to the Login functions for its elements.
 */
#include "core/link/logins.h"

#include <algorithm>
#include <tuple>

#include "base/record_fields.h"

namespace korvel {

using jrec::field;

namespace {

// The written text has its keys in this order. A member added to Login needs a line here, or it is
// neither read nor written.
constexpr auto login_fields() {
  return std::tuple{field("guid", &Login::guid),
                    field("origin", &Login::origin),
                    field("form_action_origin", &Login::form_action_origin),
                    field("http_realm", &Login::http_realm),
                    field("username", &Login::username),
                    field("password", &Login::password),
                    field("created", &Login::created),
                    field("changed", &Login::changed),
                    field("used", &Login::used),
                    field("times_used", &Login::times_used)};
}
constexpr auto logins_fields() { return std::tuple{field("items", &Logins::items)}; }

}  // namespace

Status decode(jrec::In in, Login& out) { return jrec::read_fields(in, "Login", out, login_fields()); }
Status decode(jrec::In in, Logins& out) { return jrec::read_fields(in, "Logins", out, logins_fields()); }

nlohmann::ordered_json to_json(const Login& v) { return jrec::write_fields(v, login_fields()); }
nlohmann::ordered_json to_json(const Logins& v) { return jrec::write_fields(v, logins_fields()); }

std::string logins_to_text(const Logins& v) { return json::dump_compact(to_json(v)); }

Result<Logins> logins_from_text(std::string_view text) { return jrec::from_text<Logins>(text); }

// Every match goes, not just the first: with guids a, b, a, removing a leaves b.
bool logins_remove(Logins& v, std::string_view guid) {
  auto n = std::erase_if(v.items, [&](const Login& l) { return l.guid == guid; });
  return n > 0;
}

}  // namespace korvel
