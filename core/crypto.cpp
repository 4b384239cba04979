#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json.h"
#include "core/crypto_labels.h"

namespace korvel {

namespace {

// A broken invariant or a failed random source: nothing sensible can go on.
[[noreturn]] void die(std::string_view why) {
  std::fprintf(stderr, "korvel: %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) die("libsodium: не запустить источник случайных чисел");
  });
}

// The HKDF implementation, fetched once; the provider keeps it for the process.
EVP_KDF* hkdf_impl() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// libsodium reads no byte of an empty input, but wants a valid pointer for it.
const std::uint8_t* ptr_or_dummy(ByteView v) {
  static const std::uint8_t kDummy = 0;
  return v.empty() ? &kDummy : v.data();
}

// Writes ciphertext and tag (plaintext size + 16 bytes) to `out`.
bool seal_into(std::uint8_t* out, KeyView key, NonceView nonce, ByteView plaintext, ByteView aad) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  unsigned long long out_len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &out_len, ptr_or_dummy(plaintext), plaintext.size(),
                                                    ptr_or_dummy(aad), aad.size(), nullptr, nonce.data(),
                                                    key.data()) == 0;
}

Error not_decrypted() { return Error(ErrorKind::kCrypto, "не расшифровать"); }

}  // namespace

SecretKey::SecretKey() { bytes_.fill(0); }

SecretKey::SecretKey(KeyView bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

SecretKey SecretKey::random() {
  SecretKey k;
  random_bytes(k.bytes_);
  return k;
}

Result<SecretKey> SecretKey::from_bytes(ByteView bytes) {
  if (bytes.size() != kKeyLen)
    return fail(ErrorKind::kInvalid, "ключ должен быть длиной {} байта, а не {}", kKeyLen, bytes.size());
  return SecretKey(KeyView(bytes.data(), kKeyLen));
}

void SecretKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool operator==(const SecretKey& a, const SecretKey& b) {
  return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kKeyLen) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  // libsodium stops the process itself when the system source fails.
  randombytes_buf(out.data(), out.size());
}

bool equal_ct(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equal_ct(std::string_view a, std::string_view b) { return equal_ct(as_bytes(a), as_bytes(b)); }

Result<Bytes> aead_seal_aad(KeyView key, NonceView nonce, ByteView plaintext, ByteView aad) {
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return fail(ErrorKind::kLimit, "xchacha: шифрование");
  Bytes out(plaintext.size() + kTagLen);
  if (!seal_into(out.data(), key, nonce, plaintext, aad)) return fail(ErrorKind::kCrypto, "xchacha: шифрование");
  return out;
}

Result<Bytes> aead_seal(KeyView key, NonceView nonce, ByteView plaintext) {
  return aead_seal_aad(key, nonce, plaintext, {});
}

Result<Bytes> aead_open_aad(KeyView key, NonceView nonce, ByteView ciphertext, ByteView aad) {
  ensure_sodium();
  if (ciphertext.size() < kTagLen) return fail(not_decrypted());
  Bytes out(ciphertext.size() - kTagLen);
  unsigned long long out_len = 0;
  // The output buffer may be empty; libsodium writes nothing then, but wants a pointer.
  std::uint8_t empty_out = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.empty() ? &empty_out : out.data(), &out_len, nullptr,
                                                 ciphertext.data(), ciphertext.size(), ptr_or_dummy(aad),
                                                 aad.size(), nonce.data(), key.data()) != 0)
    return fail(not_decrypted());
  out.resize(out_len);
  return out;
}

Bytes xchacha_seal(KeyView key, ByteView plaintext) {
  // Sealed in place after the nonce: no second copy of a large plaintext.
  Bytes blob(kNonceLen + plaintext.size() + kTagLen);
  random_bytes(std::span(blob).first<kNonceLen>());
  if (!seal_into(blob.data() + kNonceLen, key, NonceView(blob.data(), kNonceLen), plaintext, {}))
    die("xchacha: шифрование");
  return blob;
}

Result<Bytes> xchacha_open(KeyView key, ByteView blob) {
  if (blob.size() < kSealOverhead) return fail(ErrorKind::kCrypto, "слишком короткий шифротекст");
  return aead_open_aad(key, NonceView(blob.data(), kNonceLen), blob.subspan(kNonceLen), {});
}

SecretKey hkdf32(ByteView ikm, std::string_view label) {
  EVP_KDF* impl = hkdf_impl();
  EVP_KDF_CTX* ctx = impl ? EVP_KDF_CTX_new(impl) : nullptr;
  if (!ctx) die("hkdf: длина 32 допустима");
  // No salt parameter: HKDF then extracts with HashLen zero bytes, as RFC 5869 says.
  // OpenSSL refuses a missing key, so an empty one is passed with a valid pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ptr_or_dummy(ikm)),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<std::uint8_t*>(ptr_or_dummy(as_bytes(label))), label.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretKey out;
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);  // wipes its copy of the key material
  if (ok != 1) die("hkdf: длина 32 допустима");
  return out;
}

SecretKey box_key(ByteView contact_secret) { return hkdf32(contact_secret, labels::kBox); }

std::string box_seal(ByteView contact_secret, const nlohmann::json& value) {
  const SecretKey key = box_key(contact_secret);
  return hex_encode(xchacha_seal(key, as_bytes(json::dump_compact(value))));
}

Result<nlohmann::json> box_open(ByteView contact_secret, std::string_view text) {
  auto blob = hex_decode(text);
  if (!blob) return fail(ErrorKind::kParse, "сообщение повреждено");
  const SecretKey key = box_key(contact_secret);
  auto plain = xchacha_open(key, *blob);
  if (!plain) return fail(ErrorKind::kCrypto, "не расшифровать: ключ контакта не подошёл");
  return json::parse(as_text(*plain));
}

}  // namespace korvel
