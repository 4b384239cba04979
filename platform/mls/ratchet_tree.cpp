/*
 * Keeps the group's key tree in one array, with leaves at even indices and parents at odd ones, so
 * every relation between nodes is index arithmetic. Trees arrive through a checked decode or grow
 * from one leaf; adds, removes and updates then edit the array and blank parents whose keys are no
 * longer valid. A commit replaces one leaf's path: the sender derives a chain of secrets, merges
 * the public keys, signs the leaf, hashes the tree and encrypts under that hash. The receiver
 * repeats the same merge and hash before it can decrypt. Both sides depend on identical resolution
 * order, and `TreeSecrets` must be pruned whenever the tree replaces its parents.
 */
#include "platform/mls/ratchet_tree.h"

#include <algorithm>

#include "platform/mls/tree_math.h"

namespace korvel::mls {
namespace {

namespace tm = tree_math;

Error tree_error(std::string_view what) { return Error::make(ErrorKind::kInvalid, "дерево группы: {}", what); }

bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Null for a blank node. The pointer aims into the node itself, so it is good only until that node
// is replaced or the array is resized.
const Bytes* node_encryption_key(const std::optional<Node>& n) {
  if (!n) return nullptr;
  if (auto* l = std::get_if<LeafNode>(&*n)) return &l->encryption_key;
  return &std::get<ParentNode>(*n).encryption_key;
}

}  // namespace

RatchetTree::RatchetTree(LeafNode first) { nodes_.emplace_back(std::move(first)); }

Result<RatchetTree> RatchetTree::from_nodes(TreeNodes nodes) {
  // A full wire form ends on a non-blank leaf, so the count is odd: n leaves take 2n - 1 nodes.
  if (nodes.empty() || nodes.size() % 2 == 0 || !nodes.back()) return fail(tree_error("неверная длина"));
  // Checked before padding. The cap is itself a power of two, so rounding up below cannot pass it.
  if (nodes.size() > 2 * size_t(kMaxLeaves) - 1) return fail(tree_error("слишком много участников"));
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    bool is_leaf = std::holds_alternative<LeafNode>(*nodes[i]);
    // The kind must match the parity of the index, since later code calls std::get on the strength
    // of position alone and would throw.
    if (is_leaf != (i % 2 == 0)) return fail(tree_error("узел не на своём месте"));
  }
  // Rounds up to a power of two: 5 nodes mean 3 leaves, which become 4, and the array is padded
  // with blanks to 7.
  uint32_t leaves = 1;
  while (leaves < (nodes.size() + 1) / 2) leaves *= 2;
  nodes.resize(2 * size_t(leaves) - 1);
  RatchetTree t;
  t.nodes_ = std::move(nodes);
  uint32_t w = t.width();
  for (uint32_t i = 1; i < w; i += 2) {
    auto* p = t.parent_node(i);
    if (!p) continue;
    for (uint32_t l : p->unmerged_leaves) {
      // The range test comes first, so `2 * l` cannot overflow or index past the array in the two
      // tests after it. Each listed leaf must be present and lie below this parent.
      if (l >= t.leaf_count() || !tm::is_ancestor(i, 2 * l) || t.blank(2 * l))
        return fail(tree_error("неверный список новых участников"));
    }
  }
  return t;
}

Result<RatchetTree> RatchetTree::decode(ByteView wire) {
  auto nodes = TRY(decode_exact<TreeNodes>(wire, "дерево группы"));
  return from_nodes(std::move(nodes));
}

TreeNodes RatchetTree::to_nodes() const {
  TreeNodes out(nodes_.begin(), nodes_.end());
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

Bytes RatchetTree::encode() const { return mls::encode(to_nodes()); }

const LeafNode* RatchetTree::leaf(uint32_t leaf_index) const {
  // Doubled as size_t, so a huge leaf index gives null instead of wrapping round to a real node.
  size_t i = 2 * size_t(leaf_index);
  if (i >= nodes_.size() || !nodes_[i]) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[i]);
}

const ParentNode* RatchetTree::parent_node(uint32_t node_index) const {
  if (node_index >= nodes_.size() || !nodes_[node_index]) return nullptr;
  return std::get_if<ParentNode>(&*nodes_[node_index]);
}

std::vector<uint32_t> RatchetTree::members() const {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < leaf_count(); ++i)
    if (leaf(i)) out.push_back(i);
  return out;
}

// The nodes that together cover every member below `node_index`. A filled node stands for its
// subtree, followed by its unmerged leaves; a blank parent is replaced by its children's
// resolutions, and a blank leaf gives nothing. With node 3 blank, node 1 filled with unmerged leaf
// 1, node 5 blank and only leaf 2 under it, the result for 3 is {1, 2, 4}. Path ciphertexts are
// matched by position in this list, so its order is part of the protocol.
std::vector<uint32_t> RatchetTree::resolution(uint32_t node_index) const {
  std::vector<uint32_t> out;
  std::vector<uint32_t> stack = {node_index};
  // Depth-first, left before right.
  while (!stack.empty()) {
    uint32_t n = stack.back();
    stack.pop_back();
    if (nodes_[n]) {
      out.push_back(n);
      if (auto* p = std::get_if<ParentNode>(&*nodes_[n]))
        for (uint32_t l : p->unmerged_leaves) out.push_back(2 * l);
    } else if (tm::level(n) > 0) {
      // The right child is pushed first so that the left one is popped first.
      stack.push_back(*tm::right(n));
      stack.push_back(*tm::left(n));
    }
  }
  return out;
}

std::vector<uint32_t> RatchetTree::direct_path(uint32_t leaf_index) const {
  return tm::direct_path(2 * leaf_index, leaf_count());
}

// Nodes are numbered in order, so everything in the left subtree has a smaller index than
// `ancestor`. `node_index` may be any node strictly below it, not just a direct child.
uint32_t RatchetTree::child_towards(uint32_t ancestor, uint32_t node_index) const {
  return node_index < ancestor ? *tm::left(ancestor) : *tm::right(ancestor);
}

uint32_t RatchetTree::other_child(uint32_t ancestor, uint32_t node_index) const {
  return node_index < ancestor ? *tm::right(ancestor) : *tm::left(ancestor);
}

// If leaf 1 is blank, leaf 0's path skips node 1: nobody on the other side needs a secret for it.
std::vector<uint32_t> RatchetTree::filtered_direct_path(uint32_t leaf_index) const {
  std::vector<uint32_t> out;
  for (uint32_t p : direct_path(leaf_index))
    if (!resolution(other_child(p, 2 * leaf_index)).empty()) out.push_back(p);
  return out;
}

// Hashes the subtree under `node` bottom-up, storing each result in `out`, which must already have
// one slot per tree node. Leaves in `left_out` are hashed as if blank and are also struck from the
// unmerged lists, giving the hash the subtree had before they were added.
void RatchetTree::hash_into(uint32_t node, std::vector<Bytes>& out, const std::vector<uint32_t>* left_out) const {
  Writer w;
  if (tm::level(node) == 0) {
    uint32_t index = node / 2;
    w.u8(1);
    w.u32(index);
    bool present = nodes_[node].has_value() && !(left_out && contains(*left_out, index));
    w.u8(present ? 1 : 0);
    if (present) mls::encode(w, std::get<LeafNode>(*nodes_[node]));
  } else {
    uint32_t l = *tm::left(node), r = *tm::right(node);
    // Both children must be done first, as their hashes are read back from `out` below.
    hash_into(l, out, left_out);
    hash_into(r, out, left_out);
    w.u8(2);
    w.u8(nodes_[node] ? 1 : 0);
    if (nodes_[node]) {
      const auto& p = std::get<ParentNode>(*nodes_[node]);
      if (left_out) {
        ParentNode copy = p;
        std::erase_if(copy.unmerged_leaves, [&](uint32_t x) { return contains(*left_out, x); });
        mls::encode(w, copy);
      } else {
        mls::encode(w, p);
      }
    }
    w.vec(out[l]);
    w.vec(out[r]);
  }
  out[node] = hash(w.bytes());
}

std::vector<Bytes> RatchetTree::node_hashes() const {
  std::vector<Bytes> out(nodes_.size());
  if (!nodes_.empty()) hash_into(tm::root(leaf_count()), out, nullptr);
  return out;
}

// Rehashes the whole tree on each call; nothing is cached. An empty tree gives empty bytes.
Bytes RatchetTree::tree_hash() const {
  if (nodes_.empty()) return {};
  return node_hashes()[tm::root(leaf_count())];
}

Bytes RatchetTree::subtree_hash(uint32_t node_index, const std::vector<uint32_t>& left_out) const {
  std::vector<Bytes> out(nodes_.size());
  hash_into(node_index, out, left_out.empty() ? nullptr : &left_out);
  return out[node_index];
}

// Covers the parent's key, its own parent hash and the sibling subtree, but nothing from the side
// of `child`. It can therefore be computed before the new leaf is in place. Leaves added since the
// parent was set are left out of the sibling's hash, so later adds do not break the chain. A blank
// parent gives empty bytes.
Bytes RatchetTree::parent_hash_of(uint32_t parent_index, uint32_t child) const {
  const ParentNode* p = parent_node(parent_index);
  if (!p) return {};
  uint32_t sibling = other_child(parent_index, child);
  Writer w;
  w.vec(p->encryption_key);
  w.vec(p->parent_hash);
  w.vec(subtree_hash(sibling, p->unmerged_leaves));
  return hash(w.bytes());
}

Status RatchetTree::verify_parent_hashes() const {
  for (uint32_t i = 1; i < width(); i += 2) {
    const ParentNode* p = parent_node(i);
    if (!p) continue;
    bool chained = false;
    for (uint32_t child : {*tm::left(i), *tm::right(i)}) {
      Bytes expected = parent_hash_of(i, child);
      for (uint32_t d : resolution(child)) {
        // An unmerged leaf joined after this parent was set, so it cannot be the link to it.
        if (tm::level(d) == 0 && contains(p->unmerged_leaves, d / 2)) continue;
        const Bytes* have = nullptr;
        if (auto* l = std::get_if<LeafNode>(&*nodes_[d])) {
          // Only a leaf from a commit carries a parent hash; other leaves cannot vouch for a
          // parent.
          if (l->source == LeafNodeSource::kCommit) have = &l->parent_hash;
        } else {
          have = &std::get<ParentNode>(*nodes_[d]).parent_hash;
        }
        if (have && *have == expected) chained = true;
      }
      if (chained) break;
    }
    if (!chained) return fail(tree_error("хэш родителя не сходится"));
  }
  return {};
}

// A bad signature is reported as kCrypto, while faults in the tree's structure are kInvalid.
Status verify_leaf_signature(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index) {
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, leaf_index),
                         leaf.signature))
    return fail(ErrorKind::kCrypto, "неверная подпись участника");
  return {};
}

Status RatchetTree::verify_leaves(ByteView group_id) const {
  // Encryption keys must be unique over leaves and parents together, signature keys over leaves.
  // The comparison is pairwise, so its cost grows with the square of the tree size.
  std::vector<const Bytes*> enc_keys, sig_keys;
  for (uint32_t i = 0; i < width(); ++i) {
    if (const Bytes* k = node_encryption_key(nodes_[i])) {
      for (const Bytes* other : enc_keys)
        if (*other == *k) return fail(tree_error("повторный ключ шифрования"));
      enc_keys.push_back(k);
    }
  }
  for (uint32_t l = 0; l < leaf_count(); ++l) {
    const LeafNode* leaf_node = leaf(l);
    if (!leaf_node) continue;
    TRY(verify_leaf_signature(*leaf_node, group_id, l));
    for (const Bytes* other : sig_keys)
      if (*other == leaf_node->signature_key) return fail(tree_error("повторный ключ подписи"));
    sig_keys.push_back(&leaf_node->signature_key);
  }
  return {};
}

Result<uint32_t> RatchetTree::add_leaf(LeafNode leaf_node) {
  uint32_t index = 0;
  while (index < leaf_count() && !blank(2 * index)) ++index;
  if (index == leaf_count()) {
    if (nodes_.empty()) {
      nodes_.resize(1);
    } else {
      // Tested before the resize, so a refused add leaves the tree as it was.
      if (leaf_count() * 2 > kMaxLeaves) return fail(ErrorKind::kLimit, "в группе слишком много участников");
      // The old tree becomes the left half under a new blank root and keeps its indices: 7 nodes
      // become 15, the root moves from 3 to 7, and the new leaf 4 lands at node 8.
      nodes_.resize(nodes_.size() * 2 + 1);
    }
  }
  nodes_[2 * index] = std::move(leaf_node);
  // The newcomer does not hold these parents' private keys, so resolutions must list it separately
  // until a commit replaces them.
  for (uint32_t p : direct_path(index))
    if (nodes_[p]) std::get<ParentNode>(*nodes_[p]).unmerged_leaves.push_back(index);
  return index;
}

// The leaf index must be in range. The ancestors are blanked because the removed member may know
// their private keys. Truncation comes last, since `direct_path` depends on the current leaf
// count.
void RatchetTree::remove_leaf(uint32_t leaf_index) {
  nodes_[2 * leaf_index].reset();
  for (uint32_t p : direct_path(leaf_index)) nodes_[p].reset();
  truncate();
}

void RatchetTree::truncate() {
  while (leaf_count() > 1) {
    uint32_t r = tm::root(leaf_count());
    bool right_blank = true;
    for (uint32_t i = r + 1; i < width() && right_blank; ++i) right_blank = !nodes_[i];
    if (!right_blank) break;
    // The root's index equals the width of the left half, so this drops the root and the right
    // half together: 7 nodes with root 3 become 3.
    nodes_.resize(r);
  }
}

void RatchetTree::update_leaf(uint32_t leaf_index, LeafNode leaf_node) {
  nodes_[2 * leaf_index] = std::move(leaf_node);
  for (uint32_t p : direct_path(leaf_index)) nodes_[p].reset();
}

// `public_keys` must hold one key per entry of the leaf's filtered direct path, lowest first. The
// leaf itself is not touched; the caller stores it afterwards with the returned hash.
Bytes RatchetTree::merge_path_keys(uint32_t leaf_index, const std::vector<Bytes>& public_keys) {
  std::vector<uint32_t> fdp = filtered_direct_path(leaf_index);
  size_t k = 0;
  for (uint32_t p : direct_path(leaf_index)) {
    if (k < fdp.size() && fdp[k] == p) {
      nodes_[p] = ParentNode{public_keys[k], {}, {}};
      ++k;
    } else {
      nodes_[p].reset();
    }
  }
  uint32_t leaf_node = 2 * leaf_index;
  // Goes from the top down because each hash includes the parent's own parent hash. For a path {1,
  // 3, 7}, node 3 gets the hash of 7, then node 1 that of 3, and the leaf that of 1. The topmost
  // keeps an empty one.
  for (size_t i = fdp.size(); i-- > 1;) {
    Bytes ph = parent_hash_of(fdp[i], leaf_node);
    std::get<ParentNode>(*nodes_[fdp[i - 1]]).parent_hash = std::move(ph);
  }
  return fdp.empty() ? Bytes{} : parent_hash_of(fdp[0], leaf_node);
}

void TreeSecrets::prune(const RatchetTree& tree) {
  std::erase_if(parents, [&](const auto& e) {
    const ParentNode* p = tree.parent_node(e.first);
    return !p || p->encryption_key != e.second.pub;
  });
}

// The new public keys must already be merged into `tree`. With path {1, 3, 7} and `from` 1, it
// sets the keys of 3 and 7 and returns the secret derived after 7.
Result<Bytes> TreeSecrets::absorb_path(const RatchetTree& tree, const std::vector<uint32_t>& path, size_t from,
                                       Bytes path_secret) {
  for (size_t j = from; j < path.size(); ++j) {
    Bytes node_secret = derive_secret(path_secret, "node");
    KeyPair kp = hpke_derive_key_pair(node_secret);
    wipe(node_secret);
    const ParentNode* p = tree.parent_node(path[j]);
    if (!p || p->encryption_key != kp.pub) {
      wipe(path_secret);
      return fail(tree_error("ключ пути не сходится"));
    }
    parents[path[j]] = std::move(kp);
    Bytes next = derive_secret(path_secret, "path");
    wipe(path_secret);
    path_secret = std::move(next);
  }
  return path_secret;
}

void TreeSecrets::wipe_all() {
  wipe(leaf_priv);
  for (auto& [n, kp] : parents) wipe(kp.priv);
  parents.clear();
}

// The whole context goes into the encryption, so its fields other than the tree hash must already
// be those the receivers will use. A failure after the merge leaves `tree` changed.
Result<CreatedPath> create_update_path(RatchetTree& tree, TreeSecrets& secrets, LeafNode leaf_template,
                                       ByteView signature_priv, GroupContext& context,
                                       const std::vector<uint32_t>& joiners, Random& random) {
  uint32_t leaf_index = secrets.leaf;
  std::vector<uint32_t> fdp = tree.filtered_direct_path(leaf_index);
  CreatedPath out;
  Bytes leaf_secret = random.bytes(kHashSize);
  Bytes leaf_node_secret = derive_secret(leaf_secret, "node");
  KeyPair leaf_kp = hpke_derive_key_pair(leaf_node_secret);
  wipe(leaf_node_secret);
  std::vector<KeyPair> kps;
  std::vector<Bytes> pubs;
  // Each path secret yields a key pair through "node" and the next secret through "path". The leaf
  // secret starts the chain, so an empty path still gives a commit secret.
  Bytes ps = std::move(leaf_secret);
  for (uint32_t p : fdp) {
    Bytes next = derive_secret(ps, "path");
    wipe(ps);
    ps = std::move(next);
    Bytes ns = derive_secret(ps, "node");
    kps.push_back(hpke_derive_key_pair(ns));
    wipe(ns);
    pubs.push_back(kps.back().pub);
    out.path_secrets.emplace_back(p, ps);
  }
  out.commit_secret = derive_secret(ps, "path");
  wipe(ps);

  Bytes parent_hash = tree.merge_path_keys(leaf_index, pubs);
  LeafNode& leaf = leaf_template;
  leaf.encryption_key = leaf_kp.pub;
  leaf.source = LeafNodeSource::kCommit;
  // A lifetime belongs to key package leaves; a leftover one would also show up in whole-struct
  // comparisons.
  leaf.lifetime = {};
  leaf.parent_hash = std::move(parent_hash);
  // Signed only now because the signature must cover the final key and parent hash; the tree hash
  // in turn needs the signed leaf.
  leaf.signature = TRY(sign_with_label(signature_priv, "LeafNodeTBS",
                                       leaf_node_tbs(leaf, context.group_id, leaf_index)));
  tree.set_leaf(leaf_index, leaf);
  context.tree_hash = tree.tree_hash();
  Bytes ctx = encode(context);

  out.path.leaf_node = leaf;
  for (size_t i = 0; i < fdp.size(); ++i) {
    UpdatePathNode upn;
    upn.encryption_key = pubs[i];
    for (uint32_t r : tree.resolution(tree.other_child(fdp[i], 2 * leaf_index))) {
      // Joiners get their path secret in the Welcome. The receiver drops the same leaves, which
      // keeps the ciphertext positions aligned; a node left with no ciphertexts is still sent.
      if (r % 2 == 0 && contains(joiners, r / 2)) continue;
      const Bytes* pub = node_encryption_key(tree.node(r));
      upn.encrypted_path_secret.push_back(
          TRY(encrypt_with_label(*pub, "UpdatePathNode", ctx, out.path_secrets[i].second, random)));
    }
    out.path.nodes.push_back(std::move(upn));
  }
  // The old private keys are replaced only once every encryption has succeeded. Pruning then drops
  // keys of parents that the merge blanked.
  wipe(secrets.leaf_priv);
  secrets.leaf_priv = std::move(leaf_kp.priv);
  for (size_t i = 0; i < fdp.size(); ++i) secrets.parents[fdp[i]] = std::move(kps[i]);
  secrets.prune(tree);
  return out;
}

// Length, source and signature are checked before anything changes. Once the path is merged, a
// failure leaves `tree` and possibly `context` modified, so a caller that needs the old state must
// keep a copy.
Result<AppliedPath> apply_update_path(RatchetTree& tree, TreeSecrets& secrets, uint32_t sender,
                                      const UpdatePath& path, GroupContext& context,
                                      const std::vector<uint32_t>& joiners) {
  if (sender >= tree.leaf_count() || sender == secrets.leaf) return fail(tree_error("неверный отправитель пути"));
  std::vector<uint32_t> fdp = tree.filtered_direct_path(sender);
  if (path.nodes.size() != fdp.size()) return fail(tree_error("неверная длина пути"));
  const LeafNode& leaf = path.leaf_node;
  if (leaf.source != LeafNodeSource::kCommit) return fail(tree_error("неверный источник листа"));
  TRY(verify_leaf_signature(leaf, context.group_id, sender));

  uint32_t mine = 2 * secrets.leaf;
  // Finds the lowest path node above this member, the first whose secret was encrypted to its
  // side.
  size_t at = fdp.size();
  for (size_t i = 0; i < fdp.size(); ++i) {
    if (tree_math::is_ancestor(fdp[i], mine)) {
      at = i;
      break;
    }
  }
  if (at == fdp.size()) return fail(tree_error("путь не для этого участника"));
  // Seen from here, this is the sender's copath child, so the list equals the one it encrypted to.
  // With four members, node 5 blank, sender leaf 0 and this member at leaf 3, the path is {1, 3},
  // `at` is 1, the list is {4, 6} and the slot is 1.
  std::vector<uint32_t> res;
  for (uint32_t r : tree.resolution(tree.child_towards(fdp[at], mine)))
    if (!(r % 2 == 0 && contains(joiners, r / 2))) res.push_back(r);
  if (path.nodes[at].encrypted_path_secret.size() != res.size()) return fail(tree_error("неверная длина пути"));
  const Bytes* priv = nullptr;
  size_t slot = 0;
  for (size_t k = 0; k < res.size() && !priv; ++k) {
    if (res[k] == mine) {
      priv = &secrets.leaf_priv;
      slot = k;
    } else if (auto it = secrets.parents.find(res[k]); it != secrets.parents.end()) {
      priv = &it->second.priv;
      slot = k;
    }
  }
  if (!priv) return fail(tree_error("нет ключа для пути"));
  Bytes priv_copy = *priv;

  std::vector<Bytes> pubs;
  for (const auto& n : path.nodes) pubs.push_back(n.encryption_key);
  Bytes parent_hash = tree.merge_path_keys(sender, pubs);
  // The hash computed from the merged tree must equal the one the sender signed into its leaf.
  if (parent_hash != leaf.parent_hash) {
    wipe(priv_copy);
    return fail(tree_error("хэш родителя не сходится"));
  }
  tree.set_leaf(sender, leaf);
  context.tree_hash = tree.tree_hash();
  Bytes ctx = encode(context);
  auto ps = decrypt_with_label(priv_copy, "UpdatePathNode", ctx, path.nodes[at].encrypted_path_secret[slot]);
  wipe(priv_copy);
  if (!ps) return fail(ps.error());
  // Drops keys the path has made stale before the new ones from the common ancestor upwards are
  // added.
  secrets.prune(tree);
  AppliedPath out;
  // Copied first, because the next line moves the secret away and it is wiped there.
  out.path_secret = *ps;
  out.commit_secret = TRY(secrets.absorb_path(tree, fdp, at, std::move(*ps)));
  return out;
}

}  // namespace korvel::mls
