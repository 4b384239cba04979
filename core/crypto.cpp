#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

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

// XChaCha20-Poly1305 as libsodium defines it, run by OpenSSL's ChaCha20-Poly1305:
// HChaCha20 of the key and the first 16 nonce bytes gives a subkey, and four zero
// bytes before the last 8 nonce bytes give the 12-byte IETF nonce. The bytes are
// libsodium's; the speed is that of OpenSSL's vector code.

// The cipher is fed in pieces of this size: OpenSSL takes int lengths, and a growing
// output is zeroed one piece at a time just before the cipher overwrites it, while it
// is in cache, rather than in a pass of its own over the whole output.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// Where a cipher writes: a caller's buffer of the right size, or the end of a Bytes
// whose capacity the caller has reserved.
struct FixedOut {
  std::uint8_t* at;
  std::uint8_t* take(std::size_t n) { return std::exchange(at, at + n); }
};
struct GrowingOut {
  Bytes& bytes;
  std::uint8_t* take(std::size_t n) {
    const std::size_t at = bytes.size();
    bytes.resize(at + n);
    return bytes.data() + at;
  }
};

const EVP_CIPHER* chacha_poly() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) die("openssl: нет ChaCha20-Poly1305");
  return cipher;
}

// One cipher context per thread, set up once and keyed afresh for every call, so a
// seal allocates nothing. Between calls it holds an all-zero key.
class ThreadCipher {
 public:
  ThreadCipher() : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_CipherInit_ex2(ctx_, chacha_poly(), nullptr, nullptr, 1, nullptr) != 1)
      die("openssl: не подготовить ChaCha20-Poly1305");
  }
  ~ThreadCipher() { EVP_CIPHER_CTX_free(ctx_); }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;

  // Keys the context for one message: subkey and IETF nonce from key and nonce.
  bool begin(KeyView key, NonceView nonce, bool encrypt) {
    std::uint8_t subkey[kKeyLen];
    crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
    std::uint8_t iv[12] = {};
    std::copy(nonce.begin() + 16, nonce.end(), iv + 4);
    const bool ok = EVP_CipherInit_ex2(ctx_, nullptr, subkey, iv, encrypt ? 1 : 0, nullptr) == 1;
    sodium_memzero(subkey, sizeof subkey);
    return ok;
  }

  bool add_aad(ByteView aad) {
    int len = 0;
    for (std::size_t at = 0; at < aad.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, aad.size() - at);
      if (EVP_CipherUpdate(ctx_, nullptr, &len, aad.data() + at, static_cast<int>(n)) != 1) return false;
    }
    return true;
  }

  template <typename Out>
  bool run(Out& out, ByteView in) {
    int len = 0;
    for (std::size_t at = 0; at < in.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, in.size() - at);
      if (EVP_CipherUpdate(ctx_, out.take(n), &len, in.data() + at, static_cast<int>(n)) != 1) return false;
    }
    return true;
  }

  bool finish_seal(std::uint8_t* tag) {
    int len = 0;
    std::uint8_t none[1];
    return EVP_CipherFinal_ex(ctx_, none, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag) == 1;
  }

  // True only when the tag authenticates everything fed since begin.
  bool finish_open(const std::uint8_t* tag) {
    int len = 0;
    std::uint8_t none[1];
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen),
                               const_cast<std::uint8_t*>(tag)) == 1 &&
           EVP_CipherFinal_ex(ctx_, none, &len) == 1;
  }

  // Overwrites the subkey the context holds, so no key outlives the call.
  void end() {
    static const std::uint8_t kZeros[kKeyLen] = {};
    if (EVP_CipherInit_ex2(ctx_, nullptr, kZeros, kZeros, -1, nullptr) != 1) die("openssl: не стереть ключ");
  }

  static ThreadCipher& mine() {
    thread_local ThreadCipher cipher;
    return cipher;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Writes ciphertext and tag (plaintext size + 16 bytes) to `out`.
template <typename Out>
bool seal_to(Out out, KeyView key, NonceView nonce, ByteView plaintext, ByteView aad) {
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  ThreadCipher& c = ThreadCipher::mine();
  const bool ok = c.begin(key, nonce, true) && c.add_aad(aad) && c.run(out, plaintext) &&
                  c.finish_seal(out.take(kTagLen));
  c.end();
  return ok;
}

// Writes the plaintext (ciphertext size - 16 bytes) to `out`; true only when the tag
// authenticates. The caller wipes what was written when it is false.
template <typename Out>
bool open_to(Out out, KeyView key, NonceView nonce, ByteView ciphertext, ByteView aad) {
  if (ciphertext.size() < kTagLen ||
      ciphertext.size() - kTagLen > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return false;
  const std::size_t n = ciphertext.size() - kTagLen;
  ThreadCipher& c = ThreadCipher::mine();
  const bool ok = c.begin(key, nonce, false) && c.add_aad(aad) && c.run(out, ciphertext.first(n)) &&
                  c.finish_open(ciphertext.data() + n);
  c.end();
  return ok;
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
  if (out.empty()) return;  // an empty span may carry no pointer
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

Status aead_seal_aad_into(std::span<std::uint8_t> out, KeyView key, NonceView nonce, ByteView plaintext,
                          ByteView aad) {
  if (out.size() != plaintext.size() + kTagLen)
    return fail(ErrorKind::kInvalid, "xchacha: место для шифротекста — {} байт, а нужно {}", out.size(),
                plaintext.size() + kTagLen);
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return fail(ErrorKind::kLimit, "xchacha: шифрование");
  if (!seal_to(FixedOut{out.data()}, key, nonce, plaintext, aad))
    return fail(ErrorKind::kCrypto, "xchacha: шифрование");
  return {};
}

Result<Bytes> aead_seal_aad(KeyView key, NonceView nonce, ByteView plaintext, ByteView aad) {
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return fail(ErrorKind::kLimit, "xchacha: шифрование");
  Bytes out;
  out.reserve(plaintext.size() + kTagLen);
  if (!seal_to(GrowingOut{out}, key, nonce, plaintext, aad)) return fail(ErrorKind::kCrypto, "xchacha: шифрование");
  return out;
}

Result<Bytes> aead_seal(KeyView key, NonceView nonce, ByteView plaintext) {
  return aead_seal_aad(key, nonce, plaintext, {});
}

Result<Bytes> aead_open_aad(KeyView key, NonceView nonce, ByteView ciphertext, ByteView aad) {
  if (ciphertext.size() < kTagLen) return fail(not_decrypted());
  Bytes out;
  out.reserve(ciphertext.size() - kTagLen);
  if (!open_to(GrowingOut{out}, key, nonce, ciphertext, aad)) {
    // Plaintext that did not authenticate is not left behind in freed memory.
    if (!out.empty()) sodium_memzero(out.data(), out.size());
    return fail(not_decrypted());
  }
  return out;
}

Bytes xchacha_seal(KeyView key, ByteView plaintext) {
  // Sealed straight after the nonce: no second copy of a large plaintext.
  Bytes blob;
  blob.reserve(kNonceLen + plaintext.size() + kTagLen);
  blob.resize(kNonceLen);
  random_bytes(blob);
  std::array<std::uint8_t, kNonceLen> nonce;
  std::copy(blob.begin(), blob.end(), nonce.begin());
  if (!seal_to(GrowingOut{blob}, key, NonceView(nonce), plaintext, {})) die("xchacha: шифрование");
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
  if (!blob) return fail(ErrorKind::kInvalid, "сообщение повреждено");
  const SecretKey key = box_key(contact_secret);
  auto plain = xchacha_open(key, *blob);
  if (!plain) return fail(ErrorKind::kCrypto, "не расшифровать: ключ контакта не подошёл");
  return json::parse(as_text(*plain));
}

}  // namespace korvel
