// Index arithmetic of the array form of a left-balanced binary tree: leaves sit at
// even node indices (leaf i at node 2i), parents at odd ones; a tree of n leaves
// (a power of two) has 2n - 1 nodes. Functions that have no answer (the children of
// a leaf, the parent of the root) return std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace korvel::mls::tree_math {

inline uint32_t log2_floor(uint32_t x) {
  uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}

inline uint32_t level(uint32_t x) {
  uint32_t k = 0;
  while ((x >> k) & 1) ++k;
  return k;
}

inline uint32_t node_width(uint32_t leaves) { return leaves == 0 ? 0 : 2 * (leaves - 1) + 1; }

inline uint32_t root(uint32_t leaves) {
  uint32_t w = node_width(leaves);
  return (uint32_t{1} << log2_floor(w)) - 1;
}

inline std::optional<uint32_t> left(uint32_t x) {
  uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  return x ^ (uint32_t{1} << (k - 1));
}

inline std::optional<uint32_t> right(uint32_t x) {
  uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  return x ^ (uint32_t{3} << (k - 1));
}

inline std::optional<uint32_t> parent(uint32_t x, uint32_t leaves) {
  if (x == root(leaves)) return std::nullopt;
  uint32_t k = level(x);
  uint32_t b = (x >> (k + 1)) & 1;
  return (x | (uint32_t{1} << k)) ^ (b << (k + 1));
}

inline std::optional<uint32_t> sibling(uint32_t x, uint32_t leaves) {
  auto p = parent(x, leaves);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}

// True when `a` is `d` or one of its ancestors.
inline bool is_ancestor(uint32_t a, uint32_t d) {
  uint32_t span = (uint32_t{1} << level(a)) - 1;  // a's subtree is a - span .. a + span
  return d + span >= a && d <= a + span;
}

// The parents from the leaf's parent up to the root.
inline std::vector<uint32_t> direct_path(uint32_t node, uint32_t leaves) {
  std::vector<uint32_t> path;
  uint32_t r = root(leaves);
  while (node != r) {
    node = *parent(node, leaves);
    path.push_back(node);
  }
  return path;
}

}  // namespace korvel::mls::tree_math
