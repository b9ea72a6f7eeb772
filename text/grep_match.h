// How grep finds the lines its patterns select.
//
// Selection is defined line by line: a line (without its newline and one
// carriage return before it) is selected when the joined expression matches
// somewhere in it. The plain path does exactly that, one engine call per
// line; it is the reference every other path must agree with. Those others
// exist for speed, and GrepMatcher::build is the one place that chooses
// among them:
//   - a set of patterns, or one plain word under -w: LinePatterns (an
//     automaton of the fixed strings and words, a prefilter for the rest);
//   - one fixed string, case kept: a vector scan for it;
//   - one character of a set of ASCII bytes: a table look-up per byte;
//   - one fixed string of ASCII under -i: a folded vector scan alone;
//   - an expression every match of which holds one of a few strings: a
//     folded vector scan finds the lines that hold one, and the expression
//     runs on those lines alone;
//   - any other expression: a multi-line form ("^"/"$" at line boundaries,
//     never matching a newline) over the whole block, looking only at the
//     line around each match.
// The block-wide paths give the per-line answer as long as no line carries a
// carriage return that the per-line view strips: a block that holds one is
// searched line by line (still behind the required strings, when any).
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/byte_scan.h"
#include "frame/error.h"
#include "text/fold_partners.h"
#include "text/line_patterns.h"

namespace kez {

struct GrepMatchOptions {
  bool ignoreCase = false;  // -i
  bool words = false;       // -w
  bool lines = false;       // -x
  bool fixed = false;       // -F
  bool extended = false;    // -E
};

// The paths; kPlain is the reference.
enum class GrepPath {
  kPlain,
  kPatternSet,
  kLiteral,
  kByteSet,
  kFoldedLiteral,
  kRequired,
  kBlock,
};

// How one block is searched: line by line (the plain path's way, and that of
// a block with a carriage return), or by a road over the whole block.
enum class GrepRoad { kLines, kSet, kByteSet, kLiteral, kCandidates, kBlockSearch };
inline constexpr size_t kGrepRoads = 6;

// How many blocks took each road, so that a test can tell which roads its
// inputs reached.
struct GrepRoadCounts {
  std::array<uint64_t, kGrepRoads> blocks{};
  uint64_t operator[](GrepRoad r) const { return blocks[static_cast<size_t>(r)]; }
  void add(GrepRoad r) { ++blocks[static_cast<size_t>(r)]; }
};

// While set, every GrepMatcher built takes the plain path, so that a test
// can run the same search both ways and compare.
void forceGrepPlainPath(bool plain);
bool grepPlainPathForced();

// A pattern that is one character of a set of ASCII bytes, perhaps anchored
// at the line's start or end.
struct ByteSetPattern {
  bool in[256] = {};
  bool atStart = false, atEnd = false;
};

// Strings of which every match holds one (ASCII letters folded): only lines
// that hold one are given to the expression.
struct RequiredFilter {
  std::unique_ptr<FoldedNeedles> any;  // for any text
  // Strings whose letters have partners outside ASCII are cut for `any`;
  // whole, they serve the blocks that hold none of those partners.
  std::unique_ptr<FoldedNeedles> plain;
  std::unique_ptr<FoldPartnerFinder> partners;
  // The pattern is one folded fixed string, the one of `plain` (or of `any`
  // when there is no `plain`): a line that holds it is selected.
  bool literal = false;
};

class GrepMatcher {
 public:
  // Translates and joins the patterns (with -w and -x) and chooses the
  // path. The error is the first pattern's that fails to translate or the
  // joined expression's.
  static Result<std::unique_ptr<GrepMatcher>> build(const std::vector<std::string>& patterns,
                                                    const GrepMatchOptions& o);

  GrepPath path() const { return path_; }

  // A new input starts: what the search learnt of the last one's text goes.
  void startInput() { probes_ = 0; }
  // The block [base, base+n) of whole lines (the last one perhaps without
  // its newline) is searched next.
  void startBlock(const char* base, size_t n);
  // The first selected line at or after pos (a line start) of the block:
  // its start and the position of its newline (n for an unterminated last
  // line). False when none is left.
  bool findLine(size_t pos, size_t* ls, size_t* le);
  // The block is done with (perhaps before its end).
  void endBlock();
  // Whether the block at hand holds a carriage return.
  bool blockHasCR() const { return hasCR_; }
  // The roads the blocks so far took.
  const GrepRoadCounts& roads() const { return roads_; }

 private:
  using Road = GrepRoad;

  GrepMatcher() = default;
  // The one place that decides: fills the structure of the chosen path.
  Error choosePath(const std::vector<std::string>& texts, const std::string& joined,
                   const GrepMatchOptions& o);
  Error compile(const std::string& joined, const GrepMatchOptions& o);
  void chooseFilter();

  // The roads.
  bool findInSet(size_t pos, size_t* ls, size_t* le);
  bool findByLines(size_t pos, size_t* ls, size_t* le);
  bool findByByteSet(size_t pos, size_t* ls, size_t* le);
  bool findLiteral(size_t pos, size_t* ls, size_t* le);
  bool findCandidate(size_t pos, size_t* ls, size_t* le);
  bool findByProbes(size_t* pos, size_t* ls, size_t* le);
  bool findByBlockSearch(size_t pos, size_t* ls, size_t* le);

  // Lines of the block at hand.
  size_t lineEnd(size_t at) const;
  size_t lineStart(size_t from, size_t at) const;
  size_t strippedEnd(size_t s, size_t e) const;
  bool lineMatches(size_t s, size_t e) const;
  // The next line at or after pos that holds one of strings, or n.
  size_t candidate(const FoldedNeedles& strings, size_t pos) const;

  static constexpr int kProbes = 4;
  static constexpr int kFilterRetry = 16;

  GrepPath path_ = GrepPath::kPlain;
  std::unique_ptr<RE2> lineRe_, blockRe_;
  std::unique_ptr<LinePatterns> set_;
  std::unique_ptr<LiteralFinder> literal_;
  bool literalSeesCR_ = false;
  bool wholeLineLiteral_ = false;  // with -x: the literal must fill the line
  std::unique_ptr<ByteSetPattern> byteSet_;
  RequiredFilter required_;

  // The block at hand.
  const char* base_ = nullptr;
  size_t n_ = 0;
  bool hasCR_ = false;
  Road road_ = Road::kLines;
  GrepRoadCounts roads_;
  std::vector<size_t> setHits_;  // the selected lines, from the pattern set
  size_t setNext_ = 0;
  // The filter of required strings: the strings this block is filtered
  // for, whether a line that holds one is selected without the expression,
  // the bytes of the lines it passed to the expression, and whether the
  // last block that did so passed most of it.
  const FoldedNeedles* blockNeedles_ = nullptr;
  bool blockHitIsMatch_ = false, dense_ = false;
  int blocksUnfiltered_ = 0;
  size_t candidateBytes_ = 0;
  // Lines tried alone after a match before a block search takes over again:
  // reset by each match.
  int probes_ = 0;
};

// The grep applet with its output on descriptor out rather than standard
// output, so that a test can run whole searches in-process; *roads, when
// given, gets the roads its blocks took.
int grepTo(std::vector<std::string> args, int out, GrepRoadCounts* roads = nullptr);

}  // namespace kez
