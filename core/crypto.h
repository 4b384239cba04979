// Sealing and key helpers: the symmetric layer every part of the core seals and
// derives keys with. The byte forms below are shared by every device.
//
// Sealed blob (xchacha_seal), no associated data:
//   offset 0       24 bytes  nonce, fresh random bytes for every seal
//   offset 24      n bytes   XChaCha20-Poly1305 ciphertext of the n-byte plaintext
//   offset 24 + n  16 bytes  Poly1305 tag
// The smallest blob is 40 bytes (empty plaintext). Forms that bind context of their
// own use aead_seal_aad / aead_open_aad and describe their layouts themselves.
//
// Box text: the lowercase hexadecimal form of a sealed blob whose plaintext is the
// compact JSON text of one value, under box_key(contact secret).
//
// Key derivation: HKDF-SHA256 without salt, the purpose label (core/crypto_labels.h)
// as the only info piece, 32 bytes of output.
//
// Every function may run on any thread; sealing keeps one cipher context per thread,
// which holds no key between calls. Random bytes come from the
// operating system's source; when it fails, the process stops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/error.h"

namespace korvel {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;  // 40

using ByteView = std::span<const std::uint8_t>;
using KeyView = std::span<const std::uint8_t, kKeyLen>;
using NonceView = std::span<const std::uint8_t, kNonceLen>;

// A 32-byte key that is overwritten with zeros when it is destroyed or replaced.
// Copies are explicit wipes-on-destruction copies too. Compared in constant time.
class SecretKey {
 public:
  SecretKey();  // all zeros
  explicit SecretKey(KeyView bytes);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  // 32 fresh random bytes.
  static SecretKey random();
  // A key from exactly 32 bytes; any other length is refused (kInvalid).
  static Result<SecretKey> from_bytes(ByteView bytes);

  KeyView view() const { return KeyView(bytes_); }
  operator KeyView() const { return view(); }
  operator ByteView() const { return view(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeyLen; }
  static constexpr std::size_t kSize = kKeyLen;
  KeyView span() const { return view(); }

  // Overwrites the key with zeros now.
  void wipe();

  friend bool operator==(const SecretKey& a, const SecretKey& b);

 private:
  std::array<std::uint8_t, kKeyLen> bytes_;
};

// Fills `out` from the operating system's cryptographic random source.
void random_bytes(std::span<std::uint8_t> out);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool equal_ct(ByteView a, ByteView b);
bool equal_ct(std::string_view a, std::string_view b);

// XChaCha20-Poly1305 (IETF) of `plaintext` with `aad` bound: ciphertext followed by
// the 16-byte tag, byte for byte what libsodium's crypto_aead_xchacha20poly1305_ietf_*
// give (computed with OpenSSL's ChaCha20-Poly1305 under the HChaCha20 subkey). Fails
// (kLimit, «xchacha: шифрование») only when the cipher refuses the length.
Result<Bytes> aead_seal_aad(KeyView key, NonceView nonce, ByteView plaintext, ByteView aad);
// aead_seal_aad written into `out`, which must hold exactly the plaintext size + 16
// bytes (kInvalid otherwise): for callers that seal piece after piece into one buffer.
Status aead_seal_aad_into(std::span<std::uint8_t> out, KeyView key, NonceView nonce, ByteView plaintext,
                          ByteView aad);
// aead_seal_aad with empty associated data.
Result<Bytes> aead_seal(KeyView key, NonceView nonce, ByteView plaintext);
// The inverse of aead_seal_aad: the plaintext, or kCrypto «не расшифровать» when the
// ciphertext, tag, nonce, key or associated data do not match (also for input shorter
// than the tag).
Result<Bytes> aead_open_aad(KeyView key, NonceView nonce, ByteView ciphertext, ByteView aad);

// The sealed blob of `plaintext` under `key` (fresh nonce). Never fails.
Bytes xchacha_seal(KeyView key, ByteView plaintext);
// The plaintext of a sealed blob. A blob under 40 bytes fails with
// «слишком короткий шифротекст», one that does not authenticate with «не расшифровать»
// (both kCrypto).
Result<Bytes> xchacha_open(KeyView key, ByteView blob);

// HKDF-SHA256 (RFC 5869) with no salt, `ikm` as input key material, `label` as the
// only info piece, 32 bytes of output. Never fails.
SecretKey hkdf32(ByteView ikm, std::string_view label);

// hkdf32(contact secret, box label).
SecretKey box_key(ByteView contact_secret);
// The box text of `value`: lowercase hex of the sealed blob of its compact JSON.
std::string box_seal(ByteView contact_secret, const nlohmann::json& value);
// The value of a box text. Odd length or a non-hexadecimal character:
// «сообщение повреждено» (kParse); a blob that does not open under the derived key
// (too short included): «не расшифровать: ключ контакта не подошёл» (kCrypto); a
// plaintext that is not JSON: the JSON reader's message (kParse).
Result<nlohmann::json> box_open(ByteView contact_secret, std::string_view text);

}  // namespace korvel
