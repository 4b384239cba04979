/*
 * Turns raw bytes and hex text into checked Ed25519 ids, and derives keys, signs and verifies with
 * libsodium. Text parsing decodes the hex and goes through the same byte check as raw ids, which
 * first asks a process-wide, mutex-guarded set of keys that passed. A secret key holds its seed
 * and public id; the expanded signing key is rebuilt when needed and wiped afterwards.
 */
#include "platform/p2p/identity.h"

#include <cstring>
#include <mutex>
#include <set>

#include <sodium.h>

#include "base/codec.h"

namespace korvel::p2p {

namespace {

bool sodium_ready() {
  // sodium_init gives 0 the first time and 1 when already initialised, so both count as ready; the
  // static makes concurrent first callers wait for one run.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The keys that passed the point check, for the whole process: the check costs about
// 100 µs, and the same few ids (contacts, own devices, their tickets) are parsed on every
// message. Ordered, so that keys a peer picks cannot crowd one bucket; bounded, it starts
// over when full.
class PassedKeys {
 public:
  bool contains(const std::array<uint8_t, kKeyLen>& key) {
    std::lock_guard lock(mu_);
    return keys_.contains(key);
  }
  void add(const std::array<uint8_t, kKeyLen>& key) {
    std::lock_guard lock(mu_);
    // With 4096 keys held, the next add empties the set and leaves one; forgotten keys only pay
    // for the point check again.
    if (keys_.size() >= kCapacity) keys_.clear();
    keys_.insert(key);
  }

 private:
  static constexpr std::size_t kCapacity = 4096;
  std::mutex mu_;
  std::set<std::array<uint8_t, kKeyLen>> keys_;
};

PassedKeys& passed_keys() {
  static PassedKeys keys;
  return keys;
}

}  // namespace

Result<NodeId> NodeId::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kKeyLen) {
    return fail(ErrorKind::kParse, "нужно {} байта, а не {}", kKeyLen, bytes.size());
  }
  NodeId id;
  std::memcpy(id.bytes_.data(), bytes.data(), kKeyLen);
  // Only keys that passed are ever added, so a hit can skip the curve check. Two threads may both
  // miss and add the same key, which the set absorbs.
  if (passed_keys().contains(id.bytes_)) return id;
  sodium_ready();
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return fail(ErrorKind::kParse, "это не открытый ключ Ed25519");
  }
  passed_keys().add(id.bytes_);
  return id;
}

Result<NodeId> NodeId::parse(std::string_view text) {
  if (text.size() != 2 * kKeyLen) {
    return fail(ErrorKind::kParse, "нужно 64 шестнадцатеричных знака, а не {}", text.size());
  }
  auto bytes = hex_decode(text);
  if (!bytes) return fail(ErrorKind::kParse, "не шестнадцатеричная запись");
  return from_bytes(*bytes);
}

std::string NodeId::to_hex() const { return hex_encode(bytes_); }

std::string NodeId::short_hex() const { return to_hex().substr(0, 10); }

bool NodeId::is_zero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

Result<SecretKey> SecretKey::from_bytes(std::span<const uint8_t> seed) {
  if (seed.size() != kKeyLen) {
    return fail(ErrorKind::kInvalid, "секретный ключ: нужно {} байта, а не {}", kKeyLen,
                seed.size());
  }
  sodium_ready();
  SecretKey key;
  std::memcpy(key.seed_.data(), seed.data(), kKeyLen);
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed_.data());
  // libsodium's expanded secret key contains the seed, so the stack copy is wiped before
  // returning.
  sodium_memzero(sk.data(), sk.size());
  key.public_ = *NodeId::from_bytes(pk);
  return key;
}

SecretKey SecretKey::generate() {
  sodium_ready();
  std::array<uint8_t, kKeyLen> seed;
  randombytes_buf(seed.data(), seed.size());
  auto key = from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return std::move(*key);
}

std::array<uint8_t, 64> SecretKey::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  // Needs no sodium_ready() here: both ways to make a key have already called it.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  std::array<uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

bool verify_signature(const NodeId& id, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature) {
  // The libsodium call takes no signature length and reads 64 bytes, so a shorter span must stop
  // here.
  if (signature.size() != crypto_sign_BYTES) return false;
  sodium_ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     id.bytes().data()) == 0;
}

}  // namespace korvel::p2p
