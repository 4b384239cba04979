/*
 * Hands out one key and nonce per message from an epoch's encryption secret. Both next and take go
 * through ratchet, which on a leaf's first use derives the path from the lowest stored ancestor
 * down to that leaf and leaves the leaf's two ratchets in place of the path's secrets. From there
 * key_at reads the key of the current generation and advance moves the ratchet on, in that order,
 * since advance wipes the secret the key comes from. encode and decode carry the whole state,
 * skipped keys included.
 */
#include "platform/mls/secret_tree.h"

#include "platform/mls/tree_math.h"

namespace korvel::mls {
namespace {

Error key_error() { return Error(ErrorKind::kCrypto, "нет ключа для этого сообщения"); }

}  // namespace

SecretTree::SecretTree(ByteView encryption_secret, uint32_t leaf_count) : leaf_count_(leaf_count) {
  nodes_[tree_math::root(leaf_count)] = Bytes(encryption_secret.begin(), encryption_secret.end());
}

SecretTree::~SecretTree() {
  for (auto& [i, s] : nodes_) wipe(s);
  for (auto& [i, leaf] : leaves_) {
    for (auto& r : leaf.ratchet) {
      wipe(r.secret);
      for (auto& [g, kn] : r.skipped) {
        wipe(kn.first);
        wipe(kn.second);
      }
    }
  }
}

Result<SecretTree::Ratchet*> SecretTree::ratchet(uint32_t leaf, Kind kind) {
  if (leaf >= leaf_count_) return fail(key_error());
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) {
    uint32_t target = 2 * leaf;
    // The lowest stored ancestor; everything between it and the leaf is derived now.
    uint32_t at = target;
    while (!nodes_.contains(at)) {
      auto p = tree_math::parent(at, leaf_count_);
      if (!p) return fail(key_error());
      at = *p;
    }
    // With 4 leaves and leaf 1 the target is node 2, and the climb above goes 2, 1, 3. On the way
    // down node 3 is replaced by 1 and 5, then node 1 by 0 and 2, which leaves 0 and 5 stored for
    // the other leaves.
    while (at != target) {
      Bytes s = std::move(nodes_[at]);
      nodes_.erase(at);
      uint32_t l = *tree_math::left(at), r = *tree_math::right(at);
      nodes_[l] = expand_with_label(s, "tree", as_bytes("left"), kHashSize);
      nodes_[r] = expand_with_label(s, "tree", as_bytes("right"), kHashSize);
      wipe(s);
      at = target < at ? l : r;
    }
    Bytes leaf_secret = std::move(nodes_[target]);
    nodes_.erase(target);
    Leaf state;
    state.ratchet[0].secret = expand_with_label(leaf_secret, "handshake", {}, kHashSize);
    state.ratchet[1].secret = expand_with_label(leaf_secret, "application", {}, kHashSize);
    wipe(leaf_secret);
    it = leaves_.emplace(leaf, std::move(state)).first;
  }
  // std::map does not move its elements, so the pointer survives later insertions. The index
  // relies on the values of Kind matching the order filled above.
  return &it->second.ratchet[size_t(kind)];
}

SecretTree::Key SecretTree::key_at(const Ratchet& r) {
  return Key{derive_tree_secret(r.secret, "key", r.generation, kAeadKeySize),
             derive_tree_secret(r.secret, "nonce", r.generation, kAeadNonceSize), r.generation};
}

void SecretTree::advance(Ratchet& r) {
  Bytes next = derive_tree_secret(r.secret, "secret", r.generation, kHashSize);
  wipe(r.secret);
  r.secret = std::move(next);
  ++r.generation;
}

Result<SecretTree::Key> SecretTree::next(uint32_t leaf, Kind kind) {
  Ratchet* r = TRY(ratchet(leaf, kind));
  // Refusing the last generation keeps advance from wrapping the counter to 0.
  if (r->generation == UINT32_MAX) return fail(key_error());
  Key k = key_at(*r);
  advance(*r);
  return k;
}

// Generations behind the ratchet come from skipped and are erased there, so asking twice fails.
// With the ratchet at 3, a take of 5 stores 3 and 4, returns 5 and leaves the ratchet at 6.
Result<SecretTree::Key> SecretTree::take(uint32_t leaf, Kind kind, uint32_t generation) {
  Ratchet* r = TRY(ratchet(leaf, kind));
  if (generation < r->generation) {
    auto it = r->skipped.find(generation);
    if (it == r->skipped.end()) return fail(key_error());
    Key k{std::move(it->second.first), std::move(it->second.second), generation};
    r->skipped.erase(it);
    return k;
  }
  if (generation - r->generation > kMaxGap) return fail(key_error());
  while (r->generation < generation) {
    Key k = key_at(*r);
    r->skipped[r->generation] = {std::move(k.key), std::move(k.nonce)};
    // The map is ordered by generation, so its first entry is the lowest. A jump of 300 from an
    // empty store keeps the newest 256.
    if (r->skipped.size() > kMaxSkipped) {
      auto oldest = r->skipped.begin();
      wipe(oldest->second.first);
      wipe(oldest->second.second);
      r->skipped.erase(oldest);
    }
    advance(*r);
  }
  Key k = key_at(*r);
  advance(*r);
  return k;
}

void SecretTree::encode(Writer& w) const {
  w.u32(leaf_count_);
  w.u32(uint32_t(nodes_.size()));
  for (const auto& [i, s] : nodes_) {
    w.u32(i);
    w.vec(s);
  }
  w.u32(uint32_t(leaves_.size()));
  for (const auto& [i, leaf] : leaves_) {
    w.u32(i);
    for (const auto& r : leaf.ratchet) {
      w.vec(r.secret);
      w.u32(r.generation);
      w.u32(uint32_t(r.skipped.size()));
      for (const auto& [g, kn] : r.skipped) {
        w.u32(g);
        w.vec(kn.first);
        w.vec(kn.second);
      }
    }
  }
}

void SecretTree::decode(Reader& r) {
  leaf_count_ = r.u32();
  // fail does not leave the function: later reads return zero, the loops stop on ok, and the
  // caller has to test the reader before using the tree.
  if (leaf_count_ == 0 || leaf_count_ > kMaxLeaves) r.fail();
  uint32_t width = tree_math::node_width(leaf_count_);
  uint32_t n = r.u32();
  for (uint32_t k = 0; k < n && r.ok(); ++k) {
    uint32_t i = r.u32();
    if (i >= width) r.fail();
    nodes_[i] = r.vec_bytes();
  }
  n = r.u32();
  for (uint32_t k = 0; k < n && r.ok(); ++k) {
    uint32_t i = r.u32();
    if (i >= leaf_count_) r.fail();
    Leaf leaf;
    for (auto& rt : leaf.ratchet) {
      rt.secret = r.vec_bytes();
      rt.generation = r.u32();
      uint32_t m = r.u32();
      if (m > kMaxSkipped) r.fail();
      for (uint32_t j = 0; j < m && r.ok(); ++j) {
        uint32_t g = r.u32();
        Bytes key = r.vec_bytes();
        Bytes nonce = r.vec_bytes();
        rt.skipped[g] = {std::move(key), std::move(nonce)};
      }
    }
    leaves_[i] = std::move(leaf);
  }
}

std::pair<Bytes, Bytes> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  // A ciphertext shorter than 32 bytes is sampled whole.
  ByteView sample = ciphertext.subspan(0, std::min(ciphertext.size(), kHashSize));
  return {expand_with_label(sender_data_secret, "key", sample, kAeadKeySize),
          expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceSize)};
}

}  // namespace korvel::mls
