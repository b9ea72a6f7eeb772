// Finds any of a set of byte strings in one pass over a text (an Aho-Corasick
// automaton), for searches with thousands of fixed strings where a regular
// expression of all of them would outgrow its engine's memory.
//
// The keywords form a trie; each node knows the longest proper suffix of its
// text that is also a trie node (its fallback) and the nearest node on that
// chain that ends a keyword. The root's transitions are a full table, so
// text that starts no keyword costs one table look-up per byte; deeper nodes
// keep their sorted edges and fall back when a byte has none. Memory is a few
// dozen bytes per trie node. When it fits a budget, every node also gets a
// full row of next nodes over the classes of bytes the keywords use (bytes
// no keyword holds are one class), so a byte costs one look-up wherever the
// scan stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kez {

class MultiLiteral {
 public:
  // The table entries (four bytes each) the rows may take at most.
  static constexpr size_t kRowsMost = size_t{1} << 21;

  // keywords[i] gets the id i; duplicates keep every id. With foldAscii, an
  // ASCII letter of the text matches either case of the keyword's letter.
  // rowsMost bounds the full rows (0: none).
  MultiLiteral(const std::vector<std::string>& keywords, bool foldAscii,
               size_t rowsMost = kRowsMost);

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

  // The phases of construction. foldKeywords sets fold_, lengths_ and
  // hasEmpty_ and gives the keywords as the trie holds them; buildTrie makes
  // the nodes and their sorted edges; linkFallbacks fills rootNext_ and each
  // node's fallback and output, and gives the nodes below the root in
  // breadth-first order; buildRows makes the full rows when they fit.
  std::vector<std::string> foldKeywords(const std::vector<std::string>& keywords, bool foldAscii);
  void buildTrie(const std::vector<std::string>& folded);
  std::vector<uint32_t> linkFallbacks();
  void buildRows(const std::vector<uint32_t>& order, size_t rowsMost);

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
  // The full rows: rows_[r + class_[byte]] for the node whose row starts at
  // r holds the next node's row start times two, plus one when that node
  // or a node on its fallback chain ends a keyword.
  uint32_t classes_ = 0;
  unsigned char class_[256] = {};
  std::unique_ptr<uint32_t[]> rows_;  // every entry is written before use

  template <class Hit>
  bool report(uint32_t node, size_t end, Hit& hit) const {
    for (uint32_t o = nodes_[node].output; o != 0; o = nodes_[nodes_[o].fallback].output) {
      const Node& n = nodes_[o];
      for (uint32_t k = 0; k < n.idCount; ++k)
        if (!hit(end, ids_[n.ids + k])) return false;
    }
    return true;
  }
};

template <class Hit>
void MultiLiteral::scan(const char* p, size_t n, Hit&& hit) const {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  if (rows_) {
    uint32_t e = 0;
    for (size_t i = 0; i < n; ++i) {
      if (e == 0) {
        while (rootNext_[s[i]] == 0) {
          if (++i == n) return;
        }
      }
      e = rows_[(e >> 1) + class_[s[i]]];
      if ((e & 1) != 0 && !report((e >> 1) / classes_, i + 1, hit)) return;
    }
    return;
  }
  uint32_t state = 0;
  for (size_t i = 0; i < n; ++i) {
    if (state == 0) {
      // Skip text that starts no keyword.
      while (rootNext_[fold_[s[i]]] == 0) {
        if (++i == n) return;
      }
    }
    state = step(state, fold_[s[i]]);
    if (!report(state, i + 1, hit)) return;
  }
}

}  // namespace kez
