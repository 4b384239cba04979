// The secret tree of one epoch: per-leaf hash ratchets for handshake and application
// keys, derived lazily from the epoch's encryption secret. Node secrets are deleted
// once their children are derived, and each key is handed out once: a key skipped
// over for a later one is kept (up to kMaxSkipped per ratchet) until it is used.
//
// Not thread-safe; one group operation owns it at a time.
#pragma once

#include <map>

#include "platform/mls/messages.h"
#include "platform/mls/suite.h"

namespace korvel::mls {

class SecretTree {
 public:
  // How far ahead of the ratchet a received generation may be.
  static constexpr uint32_t kMaxGap = 1024;
  static constexpr size_t kMaxSkipped = 256;

  enum class Kind : uint8_t { kHandshake = 0, kApplication = 1 };
  struct Key {
    Bytes key, nonce;
    uint32_t generation = 0;
    void wipe_all() { wipe(key); wipe(nonce); }
  };

  SecretTree() = default;
  SecretTree(ByteView encryption_secret, uint32_t leaf_count);
  SecretTree(const SecretTree&) = default;
  SecretTree& operator=(const SecretTree&) = default;
  SecretTree(SecretTree&&) = default;
  SecretTree& operator=(SecretTree&&) = default;
  ~SecretTree();

  // The key to send the next message with; advances the ratchet.
  Result<Key> next(uint32_t leaf, Kind kind);
  // The key of `generation` for a received message.
  Result<Key> take(uint32_t leaf, Kind kind, uint32_t generation);

  void encode(Writer& w) const;
  void decode(Reader& r);

 private:
  struct Ratchet {
    Bytes secret;
    uint32_t generation = 0;
    std::map<uint32_t, std::pair<Bytes, Bytes>> skipped;
  };
  struct Leaf {
    Ratchet ratchet[2];
  };
  Result<Ratchet*> ratchet(uint32_t leaf, Kind kind);
  static void advance(Ratchet& r);
  static Key key_at(const Ratchet& r);

  uint32_t leaf_count_ = 0;
  std::map<uint32_t, Bytes> nodes_;
  std::map<uint32_t, Leaf> leaves_;
};

// The key and nonce that protect a private message's sender data.
std::pair<Bytes, Bytes> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace korvel::mls
