// Finds any of a set of byte strings in one pass over a text (an Aho-Corasick
// automaton), for searches with thousands of fixed strings where a regular
// expression of all of them would outgrow its engine's memory.
//
// The keywords form a trie; each node knows the longest proper suffix of its
// text that is also a trie node (its fallback) and the nearest node on that
// chain that ends a keyword. The root's transitions are a full table, so
// text that starts no keyword costs one table look-up per byte; deeper nodes
// keep their sorted edges and fall back when a byte has none. Memory is a few
// dozen bytes per trie node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kez {

class MultiLiteral {
 public:
  // keywords[i] gets the id i; duplicates keep every id. With foldAscii, an
  // ASCII letter of the text matches either case of the keyword's letter.
  MultiLiteral(const std::vector<std::string>& keywords, bool foldAscii);

  // Whether the set holds the empty keyword, which matches everywhere and is
  // never reported by scan().
  bool hasEmpty() const { return hasEmpty_; }
  bool empty() const { return nodes_.size() == 1 && !hasEmpty_; }

  // Calls hit(end, id) for each occurrence of a non-empty keyword in
  // [p, p+n), end being the offset just after it, in ascending order of
  // end; a hit that returns false stops the scan.
  template <class Hit>
  void scan(const char* p, size_t n, Hit&& hit) const;

  // The text of keyword id as matched (folded when foldAscii).
  size_t keywordLength(uint32_t id) const { return lengths_[id]; }

 private:
  struct Node {
    uint32_t edges = 0;      // first edge in labels_/targets_
    uint32_t edgeCount = 0;  // edges leave in ascending label order
    uint32_t fallback = 0;
    uint32_t output = 0;  // nearest node (this one included) ending a keyword, 0 for none
    uint32_t ids = 0;     // first id in ids_ when this node ends keywords
    uint32_t idCount = 0;
  };

  uint32_t child(uint32_t node, unsigned char c) const;
  uint32_t step(uint32_t state, unsigned char c) const {
    for (;;) {
      if (state == 0) return rootNext_[c];
      uint32_t next = child(state, c);
      if (next != 0) return next;
      state = nodes_[state].fallback;
    }
  }

  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::vector<unsigned char> labels_;
  std::vector<uint32_t> targets_;
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> lengths_;
  uint32_t rootNext_[256];
  unsigned char fold_[256];
  bool hasEmpty_ = false;
};

template <class Hit>
void MultiLiteral::scan(const char* p, size_t n, Hit&& hit) const {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  uint32_t state = 0;
  for (size_t i = 0; i < n; ++i) {
    if (state == 0) {
      // Skip text that starts no keyword.
      while (rootNext_[fold_[s[i]]] == 0) {
        if (++i == n) return;
      }
    }
    state = step(state, fold_[s[i]]);
    for (uint32_t o = nodes_[state].output; o != 0; o = nodes_[nodes_[o].fallback].output) {
      const Node& node = nodes_[o];
      for (uint32_t k = 0; k < node.idCount; ++k)
        if (!hit(i + 1, ids_[node.ids + k])) return;
    }
  }
}

}  // namespace kez
