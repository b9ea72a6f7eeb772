// Many patterns matched line by line, as grep selects with several -e.
//
// One regular expression of all the patterns stops scaling at a few thousand:
// its automaton outgrows the engine's memory and the engine falls back to a
// slow simulation. So the set is split by kind:
//   - fixed strings (a pattern whose RE2 text is an escaped literal) go to one
//     multi-string automaton (MultiLiteral), or with -x to a hash set of
//     whole lines; with -w (and no -x) to another automaton, each occurrence
//     then checked for its neighbours (the automaton reports every
//     occurrence, so one that fails the check never hides another);
//   - a handful of other patterns is one joined expression, as grep uses for
//     a single pattern;
//   - many other patterns go through a prefilter: a scan of each pattern's
//     top level finds runs of fixed text that every match must hold
//     (requiredRuns), one MultiLiteral finds those runs in a block, and a
//     pattern is run on a line (compiled when first needed) only when the
//     line holds all of its runs. Each pattern is listed under its run that
//     the fewest other patterns share, so a line wakes few patterns. Patterns
//     without such runs are joined in groups and searched block-wide.
// A line is selected when any part matches it, exactly as the one joined
// expression would select it: lines are the bytes before a newline without
// one carriage return at their end.
//
// Case folding follows the engine, as fold_partners.h states it: an ASCII
// letter also matches its other case, and a few letters also match their
// partners outside ASCII; fixed strings holding other bytes are left to the
// engine.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text/multi_literal.h"

namespace kez {

// The runs of fixed text (at least minLength bytes, ASCII letters in lower
// case with fold) that every match of an RE2 text holds, as far as a scan of
// its top level can tell; empty when it cannot tell (an alternation at the
// top, an escape it does not know). With fold, characters outside ASCII end
// runs.
struct RequiredRun {
  std::string text;
  // Runs of one segment stand at fixed distances in every match: offset is
  // the run's byte offset from the start of its segment.
  uint32_t segment = 0, offset = 0;
};
// With items, a text that is nothing but fixed text and classes of single
// bytes also gives its items in order: the text of one character each, or a
// class as written ("[0-9]"); otherwise items is left empty.
std::vector<RequiredRun> requiredRuns(std::string_view re2Text, bool fold, size_t minLength,
                                      std::vector<std::string>* items = nullptr);

// Whether RE2 takes s as UTF-8 in a pattern (it refuses overlong forms and
// values above U+10FFFF, and accepts encoded surrogates).
bool re2AcceptsUTF8(std::string_view s);

struct LinePatternOptions {
  bool ignoreCase = false;
  bool words = false;  // -w: bounded by non-word characters
  bool lines = false;  // -x: the whole line
};

class LinePatterns {
 public:
  // Builds the matcher from the patterns' RE2 texts (as grep's assembly
  // gives them before -w and -x wrap them). Null when a pattern is refused by
  // the engine or too large for it: the caller then compiles the joined
  // expression the usual way, which reports the error.
  static std::unique_ptr<LinePatterns> build(const std::vector<std::string>& texts,
                                             const LinePatternOptions& options);

  // Whether line (no newline, carriage return already removed) is selected.
  bool matches(std::string_view line);

  // The start offsets, ascending, of the selected lines of [base, base+n):
  // every line ends with a newline except possibly the last.
  void matchBlock(const char* base, size_t n, std::vector<size_t>* starts);

 private:
  struct Group {
    std::unique_ptr<RE2> line;   // per line
    std::unique_ptr<RE2> block;  // multi-line form for whole blocks; null when it did not compile
  };

  // A pattern behind the prefilter.
  struct Filtered {
    std::string perl;  // the text to compile
    std::unique_ptr<RE2> re;
    uint32_t tried = 0;  // the epoch of the line it last ran on
    // A pattern of fixed text and classes of single bytes is matched here,
    // byte by byte from where its listed run puts it: exactFirst_[exact,
    // exact + width) in exactBytes_, starting `lead` bytes before that run.
    uint32_t exact = UINT32_MAX, width = 0, lead = 0;
  };
  // Another run of a pattern: at a fixed distance from the run it is listed
  // under, or anywhere in the line.
  struct Other {
    static constexpr int64_t kAnywhere = INT64_MIN;
    uint32_t atom = 0;
    int64_t delta = kAnywhere;
  };
  // A pattern as listed under a run, with what a line must hold besides
  // that run: kept together so that a look at a run's list reads memory in
  // order.
  struct Listed {
    uint32_t pattern = 0;
    uint32_t moreCount = 0;  // more runs from others_[more]
    Other first;             // its first other run; atom UINT32_MAX for none
    uint32_t more = 0;
  };
  struct Hit {
    uint32_t atom;
    size_t end;  // just after it, from the line's start
  };

  // A block being matched, and whether it holds a character that folds
  // with an ASCII letter (which hides runs from folded automata).
  struct Block {
    const char* base;
    size_t n;
    bool partners;
    // Line [ls, le) without the carriage return it loses.
    std::string_view line(size_t ls, size_t le) const;
  };

  LinePatterns() = default;
  // The phases of matchBlock: each adds the starts of the lines its kind of
  // pattern selects, in any order and perhaps more than once.
  template <class F>
  static void eachLine(const Block& b, F&& f);
  void blockLiterals(const Block& b, std::vector<size_t>* starts) const;
  void blockWords(const Block& b, std::vector<size_t>* starts) const;
  void blockWholeLines(const Block& b, std::vector<size_t>* starts) const;
  void blockGroups(const Block& b, std::vector<size_t>* starts) const;
  void blockFiltered(const Block& b, std::vector<size_t>* starts);
  bool addGroup(const std::vector<const std::string*>& wrapped, size_t from, size_t to);
  bool addFiltered(const std::vector<std::string>& expressions,
                   std::vector<const std::string*>& joined);
  bool literalLineMatches(std::string_view line) const;
  // Whether the fixed words hold a word of line (carriage return removed).
  bool wordLineMatches(std::string_view line) const;
  // Whether line[s, e) stands between a non-word character or the line's
  // start and a non-word character or the line's end.
  bool boundedAt(std::string_view line, size_t s, size_t e) const;
  bool nonWordSpan(std::string_view span) const;
  // The patterns behind the prefilter, for a line whose runs were found at
  // hits in scanned (the line itself, or folded).
  bool filteredLineMatches(std::string_view scanned, std::string_view line,
                           const std::vector<Hit>& hits);
  bool filteredMatches(std::string_view line);
  bool sameText(std::string_view text, std::string_view atom) const;
  bool holds(const Other& o, std::string_view scanned, int64_t start) const;
  bool exactAt(const Filtered& f, std::string_view scanned, int64_t start) const;
  bool setExact(Filtered& f, const std::vector<std::string>& items,
                std::unordered_map<std::string, int16_t>& classIds);

  LinePatternOptions o_;
  bool anyLine_ = false;  // the empty fixed string without -x or -w: every line
  std::unique_ptr<MultiLiteral> literals_;
  // -w fixed strings; the characters that bound a word, as the engine's
  // class of them (with -i folded) sees them: ASCII by table, others by the
  // class itself.
  std::unique_ptr<MultiLiteral> words_;
  std::unique_ptr<RE2> nonWord_;
  std::array<bool, 128> asciiNonWord_{};
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // -x fixed strings, folded with -i.
  std::unordered_set<std::string, KeyHash, std::equal_to<>> wholeLines_;
  std::vector<Group> groups_;
  std::vector<Filtered> filtered_;
  std::vector<Other> others_;
  std::vector<std::string> atomText_;  // the runs, each once
  std::unique_ptr<MultiLiteral> atoms_;
  std::vector<uint32_t> listedFirst_;  // by atom: its first entry in listed_
  std::vector<Listed> listed_;
  std::vector<uint32_t> seen_;  // by atom: the epoch of the line that last held it
  uint32_t epoch_ = 0;
  std::vector<Hit> lineHits_;
  // By position of the fixed patterns: a byte, or -1 - the index of a class.
  std::vector<int16_t> exactBytes_;
  std::vector<std::array<bool, 256>> classes_;
};

}  // namespace kez
