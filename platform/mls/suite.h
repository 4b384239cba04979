// The cryptography of cipher suite 3 (X25519, ChaCha20-Poly1305, SHA-256, Ed25519)
// and the labelled functions built on it: hash, MAC, HKDF, the labelled expand and
// derive, reference hashes, HPKE in base mode (single shot) and labelled signing.
//
// All functions are thread-safe and keep no state. Private keys are raw: 32-byte
// X25519 scalars and 32-byte Ed25519 seeds. Randomness comes from the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "platform/mls/messages.h"

namespace korvel::mls {

inline constexpr uint16_t kSuite = 3;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// Randomness comes from the base layer's source (tests hand in a seeded one).
using korvel::Random;
Random& system_random();

struct KeyPair {
  Bytes priv, pub;
};

Bytes hash(ByteView data);
Bytes mac(ByteView key, ByteView data);
bool equal_const_time(ByteView a, ByteView b);
void wipe(Bytes& b);

Bytes kdf_extract(ByteView salt, ByteView ikm);
Bytes kdf_expand(ByteView prk, ByteView info, size_t length);
Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t length);
Bytes derive_secret(ByteView secret, std::string_view label);
Bytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, size_t length);
Bytes ref_hash(std::string_view label, ByteView value);
Bytes zeros(size_t n = kHashSize);

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// HPKE key pairs for the suite's KEM.
KeyPair hpke_derive_key_pair(ByteView ikm);
Result<Bytes> hpke_public_key(ByteView priv);
Result<HpkeCiphertext> hpke_seal(ByteView pub, ByteView info, ByteView aad, ByteView plaintext, Random& random);
Result<Bytes> hpke_open(ByteView priv, ByteView info, ByteView aad, const HpkeCiphertext& ct);

Result<HpkeCiphertext> encrypt_with_label(ByteView pub, std::string_view label, ByteView context,
                                          ByteView plaintext, Random& random);
Result<Bytes> decrypt_with_label(ByteView priv, std::string_view label, ByteView context,
                                 const HpkeCiphertext& ct);

// Ed25519.
KeyPair signature_key_pair(Random& random);
Result<Bytes> signature_public_key(ByteView priv);
Result<Bytes> sign_with_label(ByteView priv, std::string_view label, ByteView content);
bool verify_with_label(ByteView pub, std::string_view label, ByteView content, ByteView signature);

}  // namespace korvel::mls
