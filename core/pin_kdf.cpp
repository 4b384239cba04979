#include "core/pin_kdf.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/codec.h"
#include "base/record_fields.h"
#include "core/crypto_labels.h"

namespace korvel {

namespace {

constexpr std::uint32_t kDefaultMemKib = 19456;
constexpr std::uint32_t kDefaultPasses = 2;
constexpr std::uint32_t kDefaultLanes = 1;
constexpr std::size_t kDefaultSaltLen = 16;
// Threads only speed the computation up; the output depends on the lanes alone.
constexpr std::uint32_t kMaxThreads = 4;
// The old scheme: one SHA-256 of "<salt>:<PIN>", then this many of the raw digest.
constexpr int kOldSchemeRounds = 100'000;

Error argon2_error(int code) { return Error::make(ErrorKind::kInvalid, "Argon2: {}", argon2_error_message(code)); }

Error wrong_pin() { return Error(ErrorKind::kDenied, "неверный PIN"); }

// The checks RFC 9106 asks for, plus our bounds, before any memory is taken. The
// library checks the same ranges, but only after the salt; the parameters come first.
Status check_params(const Kdf& kdf) {
  if (kdf.m_kib < ARGON2_MIN_MEMORY || kdf.m_kib / 8 < kdf.p) return fail(argon2_error(ARGON2_MEMORY_TOO_LITTLE));
  if (kdf.m_kib > kKdfMaxMemKib) return fail(argon2_error(ARGON2_MEMORY_TOO_MUCH));
  if (kdf.t < ARGON2_MIN_TIME) return fail(argon2_error(ARGON2_TIME_TOO_SMALL));
  if (kdf.t > kKdfMaxPasses) return fail(argon2_error(ARGON2_TIME_TOO_LARGE));
  if (kdf.p < ARGON2_MIN_LANES) return fail(argon2_error(ARGON2_LANES_TOO_FEW));
  if (kdf.p > ARGON2_MAX_LANES) return fail(argon2_error(ARGON2_LANES_TOO_MANY));
  return {};
}

// Lowercase hex of the old scheme's check value for `salt` and `pin`. One digest
// context serves all rounds: the one-shot SHA256() looks the algorithm up and
// allocates on every call, which made a check several times slower.
Result<std::string> old_scheme_hash(std::string_view salt, std::string_view pin) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> h;
  const auto digest = [&](const void* data, std::size_t len) {
    unsigned int out_len = 0;
    return EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), data, len) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), h.data(), &out_len) == 1 && out_len == h.size();
  };
  if (!sha256 || !ctx) return fail(ErrorKind::kCrypto, "SHA-256 недоступен");

  std::string text;
  text.reserve(salt.size() + 1 + pin.size());
  text.append(salt).append(":").append(pin);
  bool ok = digest(text.data(), text.size());
  sodium_memzero(text.data(), text.size());
  for (int i = 0; ok && i < kOldSchemeRounds; ++i) ok = digest(h.data(), h.size());
  std::string hex = hex_encode(std::span<const std::uint8_t>(h));
  sodium_memzero(h.data(), h.size());
  if (!ok) return fail(ErrorKind::kCrypto, "SHA-256 недоступен");
  return hex;
}

}  // namespace

namespace {

constexpr auto kdf_fields() {
  using jrec::field;
  using jrec::Presence;
  return std::tuple{field("alg", &Kdf::alg, Presence::kRequired), field("m_kib", &Kdf::m_kib, Presence::kRequired),
                    field("t", &Kdf::t, Presence::kRequired), field("p", &Kdf::p, Presence::kRequired),
                    field("salt", &Kdf::salt, Presence::kRequired)};
}

}  // namespace

Status decode(jrec::In in, Kdf& out) { return jrec::read_fields(in, "Kdf", out, kdf_fields()); }
nlohmann::ordered_json to_json(const Kdf& kdf) { return jrec::write_fields(kdf, kdf_fields()); }

Kdf kdf_default() {
  std::array<std::uint8_t, kDefaultSaltLen> salt;
  random_bytes(salt);
  return Kdf{std::string(kKdfArgon2id), kDefaultMemKib, kDefaultPasses, kDefaultLanes, base64_encode(salt)};
}

Result<SecretKey> pin_key_derive(const Kdf& kdf, std::string_view pin) {
  if (kdf.alg != kKdfArgon2id) return fail(ErrorKind::kInvalid, "неизвестный KDF «{}»", kdf.alg);
  Bytes salt = TRY(base64_decode(kdf.salt));
  TRY(check_params(kdf));
  if (pin.size() > ARGON2_MAX_PWD_LENGTH) return fail(argon2_error(ARGON2_PWD_TOO_LONG));
  if (salt.size() > ARGON2_MAX_SALT_LENGTH) return fail(argon2_error(ARGON2_SALT_TOO_LONG));

  SecretKey key;
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  // The library only reads the password (no ARGON2_FLAG_CLEAR_PASSWORD).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(pin.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(pin.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = kdf.t;
  ctx.m_cost = kdf.m_kib;
  ctx.lanes = kdf.p;
  ctx.threads = std::min(kdf.p, kMaxThreads);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    key.wipe();
    return fail(argon2_error(rc));
  }
  return key;
}

std::string pin_verifier(KeyView pin_key) { return hex_encode(hkdf32(pin_key, labels::kPinVerifier).view()); }

Result<PinCheck> pin_verify(const PinFields& fields, std::string_view pin) {
  if (fields.pin_kdf) {
    SecretKey key = TRY(pin_key_derive(*fields.pin_kdf, pin));
    if (!equal_ct(pin_verifier(key), fields.pin_hash)) {
      key.wipe();
      return fail(wrong_pin());
    }
    return PinCheck{*fields.pin_kdf, std::move(key), false};
  }
  const std::string old_hash = TRY(old_scheme_hash(fields.pin_salt, pin));
  if (!equal_ct(old_hash, fields.pin_hash)) return fail(wrong_pin());
  Kdf kdf = kdf_default();
  SecretKey key = TRY(pin_key_derive(kdf, pin));
  return PinCheck{std::move(kdf), std::move(key), true};
}

}  // namespace korvel
