// Helpers shared by the vault's tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "core/crypto.h"
#include "core/vault.h"

namespace korvel::testing {

// A key made of one repeated byte: a device secret that is the same in every run.
inline SecretKey fixed_secret(uint8_t fill) {
  std::array<uint8_t, kKeyLen> b;
  b.fill(fill);
  return SecretKey(KeyView(b));
}

// Makes every commit of `v` fail until unblock_commits: the vault is opened again through
// its device copy (a new open state opens docs.log at its first commit) and a folder takes
// the log's place. False when the vault does not open. REQUIRES: a device copy.
inline bool block_commits(Vault& v) {
  vault_lock(v);
  if (!vault_unlock_device(v)) return false;
  std::filesystem::remove(v.root() / "docs.log");
  std::filesystem::create_directories(v.root() / "docs.log" / "block");
  return true;
}

inline void unblock_commits(Vault& v) { std::filesystem::remove_all(v.root() / "docs.log"); }

}  // namespace korvel::testing
