// The saved browser logins: the local-store document "logins", one Logins record.
//
//   Login  {"guid", "origin", "form_action_origin", "http_realm", "username",
//           "password", "created", "changed", "used", "times_used"}  all ten always written
//   Logins {"items": [Login, ...]}
// Both are written compact. Every member may be missing when read (texts empty, numbers
// 0); unknown members are dropped and not written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace korvel {

struct Login {
  std::string guid;  // the commands address an entry by it
  std::string origin;
  std::string form_action_origin;
  std::string http_realm;
  std::string username;
  std::string password;  // user data: never logged, shown only on reveal
  uint64_t created = 0;
  uint64_t changed = 0;
  uint64_t used = 0;
  uint64_t times_used = 0;

  bool operator==(const Login&) const = default;
};

struct Logins {
  std::vector<Login> items;  // in stored order

  bool operator==(const Logins&) const = default;
};

Status decode(jrec::In in, Login& out);
Status decode(jrec::In in, Logins& out);
nlohmann::ordered_json to_json(const Login& v);
nlohmann::ordered_json to_json(const Logins& v);

// The document's text and its reader (a missing document is the caller's empty list).
std::string logins_to_text(const Logins& v);
Result<Logins> logins_from_text(std::string_view text);

// Removes every entry with this guid, keeping the others in order; true when one went.
bool logins_remove(Logins& v, std::string_view guid);

}  // namespace korvel
