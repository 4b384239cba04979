// PIN keys and verifiers. The PIN itself is never stored: a device keeps a Kdf record
// and a verifier, the hex of hkdf32(PIN key, PIN-verifier label), which proves a typed
// PIN right without revealing the key. Checking a PIN returns the 32-byte key too,
// because the local Cloud opens its master key with a key derived the same way.
//
// Records of older versions have no Kdf: their check value is an iterated SHA-256 of
// "<pin_salt>:<PIN>". They are still accepted; a right PIN against one yields a fresh
// Argon2id Kdf for the caller to store.
//
// All functions are stateless and thread-safe. They write nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_record.h"
#include "core/crypto.h"

namespace korvel {

// The key-derivation record. JSON form, fields in this order:
//   {"alg":"argon2id","m_kib":19456,"t":2,"p":1,"salt":"<standard Base64, padded>"}
struct Kdf {
  std::string alg;
  std::uint32_t m_kib = 0;  // Argon2 memory in KiB
  std::uint32_t t = 0;      // passes
  std::uint32_t p = 0;      // lanes
  std::string salt;         // standard Base64 with '=' padding

  bool operator==(const Kdf&) const = default;
};

inline constexpr std::string_view kKdfArgon2id = "argon2id";

// Upper bounds on what a stored record may ask for, so that a damaged or hostile
// record cannot make us allocate or compute without end. New records use far less.
inline constexpr std::uint32_t kKdfMaxMemKib = 1024 * 1024;  // 1 GiB
inline constexpr std::uint32_t kKdfMaxPasses = 64;

// The JSON form above (records are read by their own decoders, e.g. core/link/sec.h).
Status decode(jrec::In in, Kdf& out);
nlohmann::ordered_json to_json(const Kdf& kdf);

// alg "argon2id", m_kib 19456, t 2, p 1, salt = Base64 of 16 fresh random bytes.
Kdf kdf_default();

// Argon2id (version 0x13) of the PIN's UTF-8 bytes, used unchanged, with the
// record's salt and parameters; 32 bytes. Errors: «неизвестный KDF «{alg}»»,
// the Base64 decoder's message for a bad salt, «Argon2: {library text}» for refused
// parameters (also above the bounds above) or a failed computation.
Result<SecretKey> pin_key_derive(const Kdf& kdf, std::string_view pin);

// 64 lowercase hexadecimal characters of hkdf32(pin_key, PIN-verifier label).
std::string pin_verifier(KeyView pin_key);

// The PIN fields of the device's security record.
struct PinFields {
  std::string pin_hash;        // verifier, or the old scheme's hex SHA-256
  std::string pin_salt;        // old scheme only
  std::optional<Kdf> pin_kdf;  // absent for an old record
};

struct PinCheck {
  Kdf kdf;         // the record to keep: unchanged, or a new one for an old record
  SecretKey key;   // the PIN key derived with `kdf`
  bool upgraded;   // true when `kdf` is new (old record): the caller may store it
};

// Checks `pin` against the fields; «неверный PIN» (kDenied) when it is wrong,
// pin_key_derive's errors unchanged. Values are compared in constant time.
Result<PinCheck> pin_verify(const PinFields& fields, std::string_view pin);

}  // namespace korvel
