// The test build's update signer: signs manifests and modules the way the release
// tooling does, with the secret in tests/data/update, which only a test build trusts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <stdlib.h>

#include <sodium.h>

#include "base/codec.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// 128 lower-case hexadecimal digits: the signature of `label` followed by `bytes`.
inline std::string test_signer_sign(std::string_view label, std::string_view bytes) {
  auto seed = hex_decode(read_file(testdata_dir() / "update" / "test_update_signer.seed").substr(0, 64));
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  if (sodium_init() < 0 || !seed || seed->size() != 32) return {};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
  std::string message(label);
  message.append(bytes);
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk.data());
  return hex_encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

// Makes this process (and the programs it starts) trust the test signer: a test build
// reads the update key from the file KORVEL_TEST_UPDATE_KEY names.
inline void trust_test_signer() {
  ::setenv("KORVEL_TEST_UPDATE_KEY", (testdata_dir() / "update" / "test_update_key.pub").c_str(), 1);
}

}  // namespace korvel::testing
