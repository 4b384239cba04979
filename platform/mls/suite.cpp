/*
 * Implements the suite's hashing, key derivation, encryption and signing on OpenSSL and libsodium.
 * HKDF runs through run_hkdf on OpenSSL; X25519, the AEAD, HMAC, SHA-256 and Ed25519 come from
 * libsodium. Two label schemes sit on top: expand_with_label and labeled_content frame their input
 * with kLabelPrefix, while labeled_extract and labeled_expand use the HPKE framing. hpke_seal and
 * hpke_open run the same chain from shared secret to key and nonce, so both sides must feed it the
 * same public keys and info in the same order.
 */
#include "platform/mls/suite.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

namespace korvel::mls {
namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";
constexpr uint16_t kKemId = 0x0020;   // DHKEM(X25519, HKDF-SHA256)
constexpr uint16_t kKdfId = 0x0001;   // HKDF-SHA256
constexpr uint16_t kAeadId = 0x0003;  // ChaCha20-Poly1305

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
  });
}

EVP_KDF* hkdf() {
  // Fetched once and kept for the life of the process. If the fetch fails, the context creation in
  // run_hkdf gets null and aborts there.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// Extract uses salt and key, expand uses key and info, and the argument that does not belong to
// the mode is ignored. Extract must ask for exactly the 32 bytes of a SHA-256 output; expand can
// give at most 255 * 32 = 8160. In the extract fallback the salt is the HMAC key and the input key
// the message, as HKDF defines it.
Bytes run_hkdf(int mode, ByteView salt, ByteView key, ByteView info, size_t length) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
  Bytes out(length);
  if (!ctx) std::abort();
  OSSL_PARAM params[6];
  size_t n = 0;
  // A writable array, because the parameter constructor takes a non-const char pointer; size 0
  // tells it to measure the string.
  char digest[] = "SHA256";
  // OpenSSL refuses a missing key; a one-byte view of a zero-length key is never read.
  static const uint8_t empty = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.empty() ? &empty : key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.empty() ? &empty : salt.data()), salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.empty() ? &empty : info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) {
    // Only a zero-length key can get here (OpenSSL wants one); HMAC gives the same.
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) return mac(salt, key);
    std::abort();
  }
  return out;
}

// Gives "KEM" followed by 00 20. The KEM steps use this id and the key schedule uses the longer
// one below, which keeps their derivations apart even under equal labels.
Bytes suite_id_kem() {
  Bytes s = {'K', 'E', 'M', uint8_t(kKemId >> 8), uint8_t(kKemId)};
  return s;
}

Bytes suite_id_hpke() {
  Bytes s = {'H', 'P', 'K', 'E', uint8_t(kKemId >> 8), uint8_t(kKemId), uint8_t(kKdfId >> 8),
             uint8_t(kKdfId), uint8_t(kAeadId >> 8), uint8_t(kAeadId)};
  return s;
}

Bytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes labeled;
  // Reserving the full size (7 is the length of "HPKE-v1") avoids a reallocation that would leave
  // a copy of ikm in freed memory, out of reach of the wipe below.
  labeled.reserve(7 + suite_id.size() + label.size() + ikm.size());
  for (char c : std::string_view("HPKE-v1")) labeled.push_back(uint8_t(c));
  labeled.insert(labeled.end(), suite_id.begin(), suite_id.end());
  labeled.insert(labeled.end(), label.begin(), label.end());
  labeled.insert(labeled.end(), ikm.begin(), ikm.end());
  Bytes out = kdf_extract(salt, labeled);
  wipe(labeled);
  return out;
}

Bytes labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, size_t length) {
  // The output length goes into the input as two big-endian bytes, 00 20 for 32, so asking for
  // another length gives unrelated output and not a prefix of the same one.
  Bytes labeled = {uint8_t(length >> 8), uint8_t(length)};
  for (char c : std::string_view("HPKE-v1")) labeled.push_back(uint8_t(c));
  labeled.insert(labeled.end(), suite_id.begin(), suite_id.end());
  labeled.insert(labeled.end(), label.begin(), label.end());
  labeled.insert(labeled.end(), info.begin(), info.end());
  return kdf_expand(prk, labeled, length);
}

Result<Bytes> x25519(ByteView priv, ByteView pub) {
  if (priv.size() != 32 || pub.size() != 32) return fail(ErrorKind::kCrypto, "неверный ключ X25519");
  Bytes out(32);
  // libsodium reports failure when the shared point is all zeros, which happens for public keys of
  // small order.
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0)
    return fail(ErrorKind::kCrypto, "неверный ключ X25519");
  return out;
}

// The context binds the ephemeral key and then the recipient's key. The sender passes its own enc
// and the recipient's key; the receiver passes the enc it got and the key computed from its
// private one, so both reach the same secret.
Bytes kem_shared_secret(ByteView dh, ByteView enc, ByteView pk_r) {
  Bytes context(enc.begin(), enc.end());
  context.insert(context.end(), pk_r.begin(), pk_r.end());
  Bytes sid = suite_id_kem();
  Bytes prk = labeled_extract(sid, {}, "eae_prk", dh);
  Bytes shared = labeled_expand(sid, prk, "shared_secret", context, 32);
  wipe(prk);
  return shared;
}

// The key and nonce of the base-mode context for one message.
std::pair<Bytes, Bytes> hpke_key_schedule(ByteView shared_secret, ByteView info) {
  Bytes sid = suite_id_hpke();
  Bytes psk_id_hash = labeled_extract(sid, {}, "psk_id_hash", {});
  Bytes info_hash = labeled_extract(sid, {}, "info_hash", info);
  // The leading 0 is the base mode. With the two 32-byte hashes the context is 65 bytes long.
  Bytes context = {0};
  context.insert(context.end(), psk_id_hash.begin(), psk_id_hash.end());
  context.insert(context.end(), info_hash.begin(), info_hash.end());
  // The shared secret takes the salt position here; the input key position belongs to the
  // pre-shared key, which is empty in base mode.
  Bytes secret = labeled_extract(sid, shared_secret, "secret", {});
  Bytes key = labeled_expand(sid, secret, "key", context, kAeadKeySize);
  Bytes nonce = labeled_expand(sid, secret, "base_nonce", context, kAeadNonceSize);
  wipe(secret);
  return {std::move(key), std::move(nonce)};
}

// Encodes the prefixed label and then one of the two views, each as a vector. Signing passes
// with_context as false and uses content; encryption passes true and uses context as the HPKE
// info. The view not chosen is ignored.
Bytes labeled_content(std::string_view label, ByteView content, ByteView context, bool with_context) {
  Writer w;
  size_t mark = w.open();
  w.raw(as_bytes(kLabelPrefix));
  w.raw(as_bytes(label));
  w.close(mark);
  w.vec(with_context ? context : content);
  return w.take();
}

}  // namespace

Random& system_random() {
  init_sodium();
  static korvel::SystemRandom r;
  return r;
}

Bytes hash(ByteView data) {
  Bytes out(kHashSize);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Bytes mac(ByteView key, ByteView data) {
  Bytes out(kHashSize);
  // The streaming form accepts a key of any length, while libsodium's one-shot call has a fixed
  // 32-byte key. The state depends on the key, so it is wiped too.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// Only the contents are compared in constant time; a difference in length returns at once.
bool equal_const_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(Bytes& b) {
  // sodium_memzero is not optimised away as a plain memset may be. It has to run before clear,
  // which only drops the size and leaves the bytes in the buffer.
  if (!b.empty()) sodium_memzero(b.data(), b.size());
  b.clear();
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

Bytes kdf_extract(ByteView salt, ByteView ikm) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, kHashSize);
}

Bytes kdf_expand(ByteView prk, ByteView info, size_t length) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

// The info is the 16-bit length, the prefixed label as a vector and the context as a vector. For
// label "key", a 4-byte context and length 32 that is 00 20, 0b, "MLS 1.0 key", 04 and the
// context, 19 bytes in all.
Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t length) {
  Writer w;
  w.u16(uint16_t(length));
  size_t mark = w.open();
  w.raw(as_bytes(kLabelPrefix));
  w.raw(as_bytes(label));
  w.close(mark);
  w.vec(context);
  return kdf_expand(secret, w.bytes(), length);
}

Bytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashSize);
}

// The generation becomes a 4-byte big-endian context, so 258 is 00 00 01 02.
Bytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, size_t length) {
  uint8_t g[4] = {uint8_t(generation >> 24), uint8_t(generation >> 16), uint8_t(generation >> 8),
                  uint8_t(generation)};
  return expand_with_label(secret, label, g, length);
}

// The label goes in as given, without kLabelPrefix. Both parts carry their size, so "ab" with "c"
// and "a" with "bc" hash differently.
Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  w.vec(label);
  w.vec(value);
  return hash(w.bytes());
}

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize)
    return fail(ErrorKind::kCrypto, "неверный ключ шифра");
  // The tag follows the ciphertext, so 100 bytes of plaintext give 116. A key must not be used
  // twice with the same nonce, which is up to the caller.
  Bytes out(plaintext.size() + kAeadTagSize);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, plaintext.data(), plaintext.size(),
                                            aad.data(), aad.size(), nullptr, nonce.data(), key.data());
  out.resize(size_t(n));
  return out;
}

Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  // The minimum size has to be checked before the subtraction below, which would wrap for an input
  // shorter than the tag.
  if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize || ciphertext.size() < kAeadTagSize)
    return fail(ErrorKind::kCrypto, "сообщение не расшифровано");
  Bytes out(ciphertext.size() - kAeadTagSize);
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ciphertext.data(),
                                                ciphertext.size(), aad.data(), aad.size(),
                                                nonce.data(), key.data()) != 0)
    return fail(ErrorKind::kCrypto, "сообщение не расшифровано");
  out.resize(size_t(n));
  return out;
}

// Deterministic: the same ikm gives the same pair. The private scalar is kept as derived, because
// X25519 clamps it on each use.
KeyPair hpke_derive_key_pair(ByteView ikm) {
  init_sodium();
  Bytes sid = suite_id_kem();
  Bytes prk = labeled_extract(sid, {}, "dkp_prk", ikm);
  KeyPair kp;
  kp.priv = labeled_expand(sid, prk, "sk", {}, 32);
  wipe(prk);
  kp.pub.resize(32);
  crypto_scalarmult_base(kp.pub.data(), kp.priv.data());
  return kp;
}

Result<Bytes> hpke_public_key(ByteView priv) {
  init_sodium();
  if (priv.size() != 32) return fail(ErrorKind::kCrypto, "неверный ключ X25519");
  Bytes pub(32);
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

Result<HpkeCiphertext> hpke_seal(ByteView pub, ByteView info, ByteView aad, ByteView plaintext,
                                 Random& random) {
  init_sodium();
  Bytes eph = random.bytes(32);
  Bytes enc = TRY(hpke_public_key(eph));
  auto dh = x25519(eph, pub);
  // The ephemeral key is wiped before the result is tested, so the error path drops it as well.
  wipe(eph);
  if (!dh) return fail(dh.error());
  Bytes shared = kem_shared_secret(*dh, enc, pub);
  wipe(*dh);
  // Each call makes a fresh ephemeral key and seals one message, so the base nonce is used
  // directly, without mixing in a sequence number.
  auto [key, nonce] = hpke_key_schedule(shared, info);
  wipe(shared);
  auto ct = aead_seal(key, nonce, aad, plaintext);
  wipe(key);
  if (!ct) return fail(ct.error());
  return HpkeCiphertext{std::move(enc), std::move(*ct)};
}

Result<Bytes> hpke_open(ByteView priv, ByteView info, ByteView aad, const HpkeCiphertext& ct) {
  init_sodium();
  Bytes pub = TRY(hpke_public_key(priv));
  auto dh = x25519(priv, ct.kem_output);
  // A bad kem_output and a failed tag give the same error, so the caller cannot tell the two
  // apart.
  if (!dh) return fail(ErrorKind::kCrypto, "секрет не расшифрован");
  Bytes shared = kem_shared_secret(*dh, ct.kem_output, pub);
  wipe(*dh);
  auto [key, nonce] = hpke_key_schedule(shared, info);
  wipe(shared);
  auto pt = aead_open(key, nonce, aad, ct.ciphertext);
  wipe(key);
  if (!pt) return fail(ErrorKind::kCrypto, "секрет не расшифрован");
  return pt;
}

Result<HpkeCiphertext> encrypt_with_label(ByteView pub, std::string_view label, ByteView context,
                                          ByteView plaintext, Random& random) {
  // Label and context travel in the info and the additional data stays empty. Opening with another
  // label or context derives another key and fails on the tag.
  Bytes info = labeled_content(label, {}, context, true);
  return hpke_seal(pub, info, {}, plaintext, random);
}

Result<Bytes> decrypt_with_label(ByteView priv, std::string_view label, ByteView context,
                                 const HpkeCiphertext& ct) {
  Bytes info = labeled_content(label, {}, context, true);
  return hpke_open(priv, info, {}, ct);
}

KeyPair signature_key_pair(Random& random) {
  init_sodium();
  KeyPair kp;
  kp.priv = random.bytes(32);
  kp.pub = *signature_public_key(kp.priv);
  return kp;
}

Result<Bytes> signature_public_key(ByteView priv) {
  init_sodium();
  if (priv.size() != crypto_sign_SEEDBYTES) return fail(ErrorKind::kCrypto, "неверный ключ подписи");
  Bytes pub(crypto_sign_PUBLICKEYBYTES);
  // libsodium signs with a 64-byte form expanded from the 32-byte seed. Only the seed is kept as
  // the private key, so the long form is rebuilt for each use and wiped.
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pub.data(), sk, priv.data());
  sodium_memzero(sk, sizeof sk);
  return pub;
}

Result<Bytes> sign_with_label(ByteView priv, std::string_view label, ByteView content) {
  init_sodium();
  if (priv.size() != crypto_sign_SEEDBYTES) return fail(ErrorKind::kCrypto, "неверный ключ подписи");
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, priv.data());
  Bytes msg = labeled_content(label, content, {}, false);
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool verify_with_label(ByteView pub, std::string_view label, ByteView content, ByteView signature) {
  init_sodium();
  // libsodium reads fixed sizes from bare pointers, so both lengths must be checked first.
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  Bytes msg = labeled_content(label, content, {}, false);
  return crypto_sign_verify_detached(signature.data(), msg.data(), msg.size(), pub.data()) == 0;
}

}  // namespace korvel::mls
