// The ratchet tree of a group: its nodes, resolutions, tree hashes, parent hashes,
// the checks a joiner and a receiver make, and the changes that proposals and
// update paths make to it.
//
// The tree always holds a power-of-two number of leaves (padded with blanks); its
// wire form drops trailing blanks. At most kMaxLeaves leaves.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "platform/mls/messages.h"
#include "platform/mls/suite.h"

namespace korvel::mls {

class RatchetTree {
 public:
  RatchetTree() = default;
  // A tree of one leaf.
  explicit RatchetTree(LeafNode first);
  // Refuses a leaf at a parent position and the reverse, an even count of nodes
  // with a blank last node, and trees over the cap.
  static Result<RatchetTree> from_nodes(TreeNodes nodes);
  static Result<RatchetTree> decode(ByteView wire);
  TreeNodes to_nodes() const;
  Bytes encode() const;

  uint32_t leaf_count() const { return (uint32_t(nodes_.size()) + 1) / 2; }
  uint32_t width() const { return uint32_t(nodes_.size()); }
  const std::optional<Node>& node(uint32_t i) const { return nodes_[i]; }
  const LeafNode* leaf(uint32_t leaf_index) const;
  const ParentNode* parent_node(uint32_t node_index) const;
  bool blank(uint32_t node_index) const { return !nodes_[node_index].has_value(); }
  // Non-blank leaves, in leaf order.
  std::vector<uint32_t> members() const;

  std::vector<uint32_t> resolution(uint32_t node_index) const;
  std::vector<uint32_t> direct_path(uint32_t leaf_index) const;
  // The direct path without the parents whose copath child resolves to nothing.
  std::vector<uint32_t> filtered_direct_path(uint32_t leaf_index) const;
  // The child of `ancestor` on the way down to `leaf_index`'s node and its sibling.
  uint32_t child_towards(uint32_t ancestor, uint32_t node_index) const;
  uint32_t other_child(uint32_t ancestor, uint32_t node_index) const;

  Bytes tree_hash() const;
  // The tree hash of every node, by node index.
  std::vector<Bytes> node_hashes() const;
  // The hash of a subtree with the given leaves left out (the sibling's original hash).
  Bytes subtree_hash(uint32_t node_index, const std::vector<uint32_t>& left_out) const;
  // ParentHash(P) seen from its child `child`.
  Bytes parent_hash_of(uint32_t parent_index, uint32_t child) const;

  // Every non-blank parent is chained to a descendant by its parent hash.
  Status verify_parent_hashes() const;
  // Leaf signatures, unique keys and unmerged-leaf sanity, as a joiner checks them.
  Status verify_leaves(ByteView group_id) const;

  // Puts the leaf at the leftmost blank leaf, growing the tree when full; marks it
  // unmerged on its non-blank ancestors. Returns its leaf index.
  Result<uint32_t> add_leaf(LeafNode leaf);
  // Blanks the leaf and its direct path, then drops empty right halves.
  void remove_leaf(uint32_t leaf_index);
  // Replaces the leaf and blanks its direct path.
  void update_leaf(uint32_t leaf_index, LeafNode leaf);
  void set_leaf(uint32_t leaf_index, LeafNode leaf) { nodes_[2 * leaf_index] = std::move(leaf); }
  void set_node(uint32_t node_index, std::optional<Node> n) { nodes_[node_index] = std::move(n); }
  // Sets the path's parents (fresh keys, no unmerged leaves) and blanks the parents of
  // the direct path that the filtered path skips; then fills in the parent hashes
  // top-down and returns the one the leaf must carry.
  Bytes merge_path_keys(uint32_t leaf_index, const std::vector<Bytes>& public_keys);

  bool operator==(const RatchetTree&) const = default;

 private:
  void hash_into(uint32_t node, std::vector<Bytes>& out, const std::vector<uint32_t>* left_out) const;
  void truncate();

  std::vector<std::optional<Node>> nodes_;
};

// The HPKE private keys of this member: its leaf's and those of parents on its direct
// path, each with its public key so stale entries can be dropped.
struct TreeSecrets {
  uint32_t leaf = 0;
  Bytes leaf_priv;
  std::map<uint32_t, KeyPair> parents;

  // Keeps only the parent keys that still match the tree.
  void prune(const RatchetTree& tree);
  // Sets the keys of `path[from..]` from the path secret of path[from]; checks each
  // against the tree. Returns the secret one step past the root (the commit secret).
  Result<Bytes> absorb_path(const RatchetTree& tree, const std::vector<uint32_t>& path, size_t from,
                            Bytes path_secret);
  void wipe_all();
};

// A fresh update path for `leaf_index`: merged into `tree`, the leaf signed for the
// group, the path secrets encrypted to the copath resolutions (without `joiners`)
// under the context that `context` becomes (its tree hash is set here).
struct CreatedPath {
  UpdatePath path;
  Bytes commit_secret;
  // Path secret of each node of the filtered direct path, in order.
  std::vector<std::pair<uint32_t, Bytes>> path_secrets;
};
Result<CreatedPath> create_update_path(RatchetTree& tree, TreeSecrets& secrets, LeafNode leaf_template,
                                       ByteView signature_priv, GroupContext& context,
                                       const std::vector<uint32_t>& joiners, Random& random);

// Merges a received update path of `sender` into `tree` and decrypts it with
// `secrets`; sets `context.tree_hash` to the new tree's hash before decrypting (the
// context the path was encrypted under). Gives the commit secret and the path secret
// it decrypted.
struct AppliedPath {
  Bytes commit_secret;
  Bytes path_secret;
};
Result<AppliedPath> apply_update_path(RatchetTree& tree, TreeSecrets& secrets, uint32_t sender,
                                const UpdatePath& path, GroupContext& context,
                                const std::vector<uint32_t>& joiners);

// Checks a leaf node's own signature and form; `leaf_index` for update and commit sources.
Status verify_leaf_signature(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index);

}  // namespace korvel::mls
