// Device ids for the sharing tests: one real endpoint key per letter, the same for the
// whole test program.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/p2p/identity.h"

namespace korvel::testing {

inline std::string dev(char c) {
  static std::mutex mu;
  static std::map<char, std::string> ids;
  std::lock_guard lock(mu);
  std::string& id = ids[c];
  if (id.empty()) id = p2p::SecretKey::generate().public_key().to_hex();
  return id;
}

}  // namespace korvel::testing
