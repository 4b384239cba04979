// The identity of a node: an Ed25519 key pair.
//
// The secret key is the 32-byte Ed25519 seed kept in `link.key`; the same bytes feed other
// derivations (the vault's device key), so they are taken as given and never rewritten.
// The node id is the 32-byte public key; its text form is 64 lowercase hexadecimal
// characters. Both types are plain values, safe to copy between threads.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::p2p {

inline constexpr std::size_t kKeyLen = 32;

class NodeId {
 public:
  NodeId() = default;  // all zero: not a valid id; only a placeholder

  // Exactly 64 hexadecimal characters (either case) of a valid Ed25519 point. The error
  // (kind kParse) is a short Russian text meant to follow "ключ устройства: ".
  static Result<NodeId> parse(std::string_view text);
  // 32 bytes of a valid Ed25519 point. Keys that passed are remembered for the process,
  // so the same ids parse again without the point check.
  static Result<NodeId> from_bytes(std::span<const uint8_t> bytes);

  const std::array<uint8_t, kKeyLen>& bytes() const { return bytes_; }
  std::string to_hex() const;
  // The first 10 hex characters, for log lines.
  std::string short_hex() const;
  bool is_zero() const;

  auto operator<=>(const NodeId&) const = default;

 private:
  std::array<uint8_t, kKeyLen> bytes_{};
};

class SecretKey {
 public:
  // From the 32 raw bytes of the key file; any 32 bytes are a valid seed.
  static Result<SecretKey> from_bytes(std::span<const uint8_t> seed);
  // 32 bytes from the system's secure random source.
  static SecretKey generate();

  const std::array<uint8_t, kKeyLen>& seed() const { return seed_; }
  NodeId public_key() const { return public_; }

  // An Ed25519 signature of `message` (64 bytes).
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;

 private:
  SecretKey() = default;
  std::array<uint8_t, kKeyLen> seed_{};
  NodeId public_;
};

// Checks an Ed25519 signature made by `id`.
bool verify_signature(const NodeId& id, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature);

}  // namespace korvel::p2p

template <>
struct std::hash<korvel::p2p::NodeId> {
  std::size_t operator()(const korvel::p2p::NodeId& id) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= korvel::p2p::kKeyLen);
    __builtin_memcpy(&h, id.bytes().data(), sizeof(h));  // the key is uniformly random
    return h;
  }
};

template <>
struct fmt::formatter<korvel::p2p::NodeId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvel::p2p::NodeId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex(), ctx);
  }
};
