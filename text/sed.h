// sed: a small stream editor (s, d, p, q and = under line, "$" and
// expression addresses and ranges), shared between the applet and its tests.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/byte_scan.h"
#include "frame/error.h"
#include "frame/input.h"
#include "frame/output.h"

namespace kez {

// A compiled expression of a script. A pattern without any operator is
// searched as a byte string, which gives the same matches as the engine
// (leftmost, and longest since there is only one length) far more cheaply.
class SedPattern {
 public:
  // literal, when given, is the byte string the expression stands for.
  SedPattern(std::unique_ptr<RE2> re, std::unique_ptr<LiteralFinder> literal);

  // Whether the expression matches anywhere in text.
  bool search(std::string_view text) const;
  // The leftmost-longest match starting at or after pos; groups[0] is the
  // whole match, groups[1..n-1] the groups asked for (empty data for a group
  // that did not take part). n is at least 1.
  bool find(std::string_view text, size_t pos, re2::StringPiece* groups, int n) const;
  int groupCount() const { return re_->NumberOfCapturingGroups(); }

 private:
  std::unique_ptr<RE2> re_;
  std::unique_ptr<LiteralFinder> literal_;
};

// Compiles a script expression with compilePOSIXRegexp.
Result<std::shared_ptr<SedPattern>> compileSedPattern(std::string_view pattern, bool extended,
                                                      bool ignoreCase);

// One address: exactly one of line (> 0), last or regex is set.
struct SedAddress {
  int64_t line = 0;
  bool last = false;
  std::shared_ptr<SedPattern> regex;

  bool matches(std::string_view text, int64_t lineNumber, bool isLast) const;
};

// A piece of an expanded replacement: literal text, or a group (0 is the
// whole match).
struct SedTemplatePiece {
  std::string text;
  int group = -1;
};

struct SedCommand {
  bool hasFirst = false, hasSecond = false;
  SedAddress first, second;
  bool inRange = false;  // changes while running
  bool negated = false;
  char kind = 0;  // 's', '=', 'd', 'p' or 'q'
  std::shared_ptr<SedPattern> regex;
  std::string replacement;  // template: "${0}".."${9}" for groups, "$$" for "$"
  bool global = false;
  bool printOnChange = false;
  // The replacement split into pieces, and the group count a match needs.
  std::vector<SedTemplatePiece> pieces;
  int submatches = 1;

  bool inAddress(std::string_view text, int64_t lineNumber, bool isLast);
  bool selected(std::string_view text, int64_t lineNumber, bool isLast) {
    return inAddress(text, lineNumber, isLast) != negated;
  }
};

Result<std::vector<SedCommand>> parseSedScript(std::string_view script, bool extended);

struct SedAddressParse {
  SedAddress address;
  size_t next = 0;
  bool found = false;
};
Result<SedAddressParse> parseSedAddress(std::string_view script, size_t pos, bool extended);

// The text from pos up to the next unescaped delimiter; *next is the position
// after the delimiter.
Result<std::string> readSedDelimited(std::string_view script, size_t pos, char delimiter,
                                     size_t* next);

// The replacement text of an s command in template form.
std::string sedReplacement(std::string_view replacement);
// Splits a template into pieces.
std::vector<SedTemplatePiece> parseSedTemplate(std::string_view tmpl);

bool sedNeedsLastAddress(const std::vector<SedCommand>& commands);

// Replaces the first match of cmd's expression in text (every non-overlapping
// one with global) by the expanded template. Returns false, leaving text
// alone, when nothing matched. scratch is reused between calls.
bool sedSubstitute(const SedCommand& cmd, std::string& text, std::string& scratch);

// The lines of a list of inputs read as one stream; lines keep a carriage
// return and have no length limit.
class SedStream {
 public:
  explicit SedStream(std::vector<std::string> names);
  ~SedStream();
  // The next line into *line (without "\n"); false with err() empty at the
  // end of the last input, false with err() set when an input failed.
  bool next(std::string* line, bool* hadNewline);
  const Error& err() const { return err_; }
  Error close();

 private:
  static constexpr size_t kBlock = 64 * 1024;
  bool fill();
  std::vector<std::string> names_;
  size_t nextName_ = 0;
  std::string current_;
  Input in_;
  bool open_ = false;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0;
  bool eof_ = false;
  Error err_;
};

Error writeSedLine(Writer& out, std::string_view text, bool hadNewline);

int cmdSed(std::vector<std::string> args);

}  // namespace kez
