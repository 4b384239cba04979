// The security feature's own-device requests for the request double of the harness.
#pragma once

#include "features/security/pin.h"
#include "features/security/security.h"
#include "tests/support/link_harness.h"

namespace korvel::testing {

// Serves "lock" and "security" on the double's nodes as their request server would.
inline void serve_security_kinds(OwnRequestDouble& requests) {
  requests.serve_kind("lock", [](LinkNode& target, const std::string&, const nlohmann::json& req) {
    return Result<nlohmann::json>(link_lock_serve(target, req));
  });
  requests.serve_kind("security", [](LinkNode& target, const std::string&, const nlohmann::json& req) {
    return link_security_serve(target, req);
  });
}

}  // namespace korvel::testing
