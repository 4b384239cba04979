// Helpers shared by the vault's tests.
#pragma once

#include <array>
#include <cstdint>

#include "core/crypto.h"

namespace korvel::testing {

// A key made of one repeated byte: a device secret that is the same in every run.
inline SecretKey fixed_secret(uint8_t fill) {
  std::array<uint8_t, kKeyLen> b;
  b.fill(fill);
  return SecretKey(KeyView(b));
}

}  // namespace korvel::testing
