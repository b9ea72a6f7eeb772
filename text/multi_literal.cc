/*
 * Builds the automaton that scan() walks. Keywords are folded, laid into a trie, linked by
 * fallbacks and, if the budget allows, expanded into full rows; each step reads what the one
 * before it left, so their order is fixed. Node 0 is the root and also stands for "no node" in
 * child links and outputs. That double use holds because no edge leads to the root and the empty
 * keyword is never recorded there.
 */
#include "text/multi_literal.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace kez {

MultiLiteral::MultiLiteral(const std::vector<std::string>& keywords, bool foldAscii,
                           size_t rowsMost) {
  std::vector<std::string> folded = foldKeywords(keywords, foldAscii);
  buildTrie(folded);
  std::vector<uint32_t> order = linkFallbacks();
  buildRows(order, rowsMost);
}

// Folding maps one byte to one byte, so a keyword's length is the same before and after. An empty
// keyword keeps its id and a length of 0, but it only sets the flag and gets no node.
std::vector<std::string> MultiLiteral::foldKeywords(const std::vector<std::string>& keywords,
                                                    bool foldAscii) {
  for (int c = 0; c < 256; ++c)
    fold_[c] = static_cast<unsigned char>(foldAscii && c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::vector<std::string> folded(keywords.size());
  lengths_.resize(keywords.size());
  for (size_t i = 0; i < keywords.size(); ++i) {
    folded[i].reserve(keywords[i].size());
    for (char c : keywords[i])
      folded[i].push_back(static_cast<char>(fold_[static_cast<unsigned char>(c)]));
    lengths_[i] = static_cast<uint32_t>(keywords[i].size());
    if (keywords[i].empty()) hasEmpty_ = true;
  }
  return folded;
}

void MultiLiteral::buildTrie(const std::vector<std::string>& folded) {
  // Inserted in sorted order, a keyword shares its trie path with the one
  // before it up to their common prefix, and every node's children are made
  // in ascending label order.
  std::vector<uint32_t> order(folded.size());
  std::iota(order.begin(), order.end(), 0);
  // Strings compare as unsigned bytes, which gives the label order that the binary search in
  // child() needs. Stability keeps equal keywords in id order.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return folded[a] < folded[b]; });
  struct Edge {
    uint32_t parent, child;
    unsigned char label;
  };
  std::vector<Edge> edges;
  std::vector<uint32_t> path{0};  // path[d]: the node of the previous keyword's prefix of length d
  std::vector<std::vector<uint32_t>> idsAt(1);
  std::string_view prev;
  for (uint32_t id : order) {
    std::string_view k = folded[id];
    size_t common = 0;
    while (common < k.size() && common < prev.size() && k[common] == prev[common]) ++common;
    // Drops the nodes below the common prefix. After "abc" the path is {0,1,2,3}; for "abd" the
    // common length is 2, the path shrinks to {0,1,2}, and d becomes new node 4 under node 2. A
    // duplicate adds no node and joins the ids of the existing one.
    path.resize(common + 1);
    for (size_t d = common; d < k.size(); ++d) {
      auto node = static_cast<uint32_t>(idsAt.size());
      idsAt.emplace_back();
      edges.push_back({path.back(), node, static_cast<unsigned char>(k[d])});
      path.push_back(node);
    }
    if (!k.empty()) idsAt[path[k.size()]].push_back(id);
    prev = k;
  }

  nodes_.resize(idsAt.size());
  // Puts the edges of one parent side by side, so a node needs only a start and a count. Stability
  // keeps the ascending labels within each parent.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& a, const Edge& b) { return a.parent < b.parent; });
  labels_.reserve(edges.size());
  targets_.reserve(edges.size());
  for (const Edge& e : edges) {
    Node& p = nodes_[e.parent];
    if (p.edgeCount == 0) p.edges = static_cast<uint32_t>(labels_.size());
    ++p.edgeCount;
    labels_.push_back(e.label);
    targets_.push_back(e.child);
  }
  for (size_t i = 0; i < idsAt.size(); ++i) {
    nodes_[i].ids = static_cast<uint32_t>(ids_.size());
    nodes_[i].idCount = static_cast<uint32_t>(idsAt[i].size());
    ids_.insert(ids_.end(), idsAt[i].begin(), idsAt[i].end());
  }
}

std::vector<uint32_t> MultiLiteral::linkFallbacks() {
  std::fill(std::begin(rootNext_), std::end(rootNext_), 0);
  for (uint32_t k = 0; k < nodes_[0].edgeCount; ++k)
    rootNext_[labels_[nodes_[0].edges + k]] = targets_[nodes_[0].edges + k];
  // The root's table answers for the folded byte; an unfolded letter must
  // lead to the same node.
  for (int c = 0; c < 256; ++c) rootNext_[c] = rootNext_[fold_[c]];

  // Breadth first, so that every fallback is known before it is used.
  std::vector<uint32_t> queue;
  queue.reserve(nodes_.size());
  // Nodes at depth one are set apart: step() from the root on their own label would return the
  // node itself, and its fallback would loop forever.
  for (uint32_t k = 0; k < nodes_[0].edgeCount; ++k) {
    uint32_t c = targets_[nodes_[0].edges + k];
    nodes_[c].fallback = 0;
    nodes_[c].output = nodes_[c].idCount > 0 ? c : 0;
    queue.push_back(c);
  }
  // The queue grows inside the loop, so it is walked by index.
  for (size_t q = 0; q < queue.size(); ++q) {
    uint32_t u = queue[q];
    for (uint32_t k = 0; k < nodes_[u].edgeCount; ++k) {
      unsigned char label = labels_[nodes_[u].edges + k];
      uint32_t c = targets_[nodes_[u].edges + k];
      // Extends the parent's fallback by the same byte. With "abc" and "bc", the node for "ab"
      // falls back to "b", and stepping from there on c gives "bc" as the fallback of "abc".
      uint32_t f = step(nodes_[u].fallback, label);
      nodes_[c].fallback = f;
      // A node that ends no keyword inherits the output of its fallback, so with "abc" and "b" the
      // node for "ab" still reports b.
      nodes_[c].output = nodes_[c].idCount > 0 ? c : nodes_[f].output;
      queue.push_back(c);
    }
  }
  return queue;
}

void MultiLiteral::buildRows(const std::vector<uint32_t>& order, size_t rowsMost) {
  // Class 0 is every byte no keyword holds.
  bool used[256] = {};
  for (unsigned char l : labels_) used[l] = true;
  unsigned char classOf[256] = {};
  uint32_t classes = 1;
  for (int c = 0; c < 256; ++c)
    if (used[c]) classOf[c] = static_cast<unsigned char>(classes++);
  // Class numbers must fit a byte and doubled row starts must fit 32 bits. Returning here leaves
  // rows_ null, and scan() then walks the edges. A rowsMost of 0 ends here for any set, as there
  // is at least one node and one class.
  if (classes > 255 || nodes_.size() * classes > rowsMost ||
      nodes_.size() * classes * 2 > UINT32_MAX)
    return;
  unsigned char rep[256] = {};  // a byte of each class
  for (int c = 0; c < 256; ++c) rep[classOf[c]] = static_cast<unsigned char>(c);
  classes_ = classes;
  // Goes through fold_, so scan() can look up the raw byte of the text.
  for (int c = 0; c < 256; ++c) class_[c] = classOf[fold_[c]];
  rows_.reset(new uint32_t[nodes_.size() * classes]);
  // A node's row is its fallback's row, which breadth-first order has made,
  // with its own edges put in.
  auto entry = [&](uint32_t node) { return node * classes * 2 + (nodes_[node].output != 0); };
  for (uint32_t c = 0; c < classes; ++c) rows_[c] = c == 0 ? 0 : entry(rootNext_[rep[c]]);
  for (uint32_t u : order) {
    // On a byte without an edge of its own, a node moves where its fallback would, so the copied
    // row is already right for those bytes. The root's row has to be written first for this.
    std::copy_n(rows_.get() + nodes_[u].fallback * classes, classes, rows_.get() + u * classes);
    for (uint32_t k = 0; k < nodes_[u].edgeCount; ++k)
      rows_[u * classes + classOf[labels_[nodes_[u].edges + k]]] =
          entry(targets_[nodes_[u].edges + k]);
  }
}

uint32_t MultiLiteral::child(uint32_t node, unsigned char c) const {
  const Node& n = nodes_[node];
  const unsigned char* first = labels_.data() + n.edges;
  const unsigned char* last = first + n.edgeCount;
  // A short list is searched in line; a longer one by halves, which relies on the ascending
  // labels. Either way 0 means that there is no such edge.
  if (n.edgeCount <= 8) {
    for (const unsigned char* l = first; l != last; ++l)
      if (*l == c) return targets_[n.edges + static_cast<uint32_t>(l - first)];
    return 0;
  }
  const unsigned char* l = std::lower_bound(first, last, c);
  return l != last && *l == c ? targets_[n.edges + static_cast<uint32_t>(l - first)] : 0;
}

}  // namespace kez
