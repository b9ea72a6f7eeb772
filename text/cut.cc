// cut: writes selected characters or delimited fields of each line.
//
// The list is merged into sorted disjoint ranges once, so each line is walked
// left to right a single time and the walk stops after the last range that
// can still select something. Each output line is assembled in a reused
// string and written with one call.
#include "text/cut.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/byte_scan.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "text/text_applets.h"

namespace kez {

extern const char kCutHelp[] =
    "Usage: cut OPTION... [FILE]...\n"
    "Select fields or character positions from each line.\n"
    "\n"
    "Options:\n"
    "  -f LIST   select fields\n"
    "  -c LIST   select character positions\n"
    "  -d CHAR   use CHAR as the field delimiter\n"
    "  -s        suppress lines without delimiters\n"
    "  --output-delimiter=STRING\n"
    "            join selected fields with STRING\n"
    "  --help    show this help";

namespace {

constexpr const char* kApplet = "cut";
// Stands for an open end once ranges are merged, so the walks can compare hi directly without a
// special case for 0.
constexpr int64_t kToEnd = std::numeric_limits<int64_t>::max();

// A decimal number of at least 1, digits only.
bool positiveNumber(std::string_view s, int64_t* n) {
  if (s.empty()) return false;
  // from_chars accepts a minus sign, so the test for at least 1 is what rejects the "-5" left over
  // from "1--5".
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *n);
  return ec == std::errc() && ptr == s.data() + s.size() && *n >= 1;
}

}  // namespace

// Turns "2,4-6,9-" into 2-2, 4-6 and 9 with hi left at 0, meaning no upper end. A written 0 is
// refused, so the two cannot be confused. Order and overlaps are kept as given; mergeRanges deals
// with them.
Result<std::vector<CutRange>> parseRanges(std::string_view list) {
  Result<std::vector<CutRange>> r;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = list.substr(pos, comma - pos);
    pos = comma + 1;
    // Empty pieces are skipped, so "1,,3" is valid, but a list made only of commas ends as "empty
    // list".
    if (piece.empty()) continue;
    CutRange cr;
    size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      if (!positiveNumber(piece, &cr.lo)) {
        r.err = Error::text("invalid field value " + quote(piece));
        return r;
      }
      cr.hi = cr.lo;
    } else {
      std::string_view a = piece.substr(0, dash), b = piece.substr(dash + 1);
      cr.lo = 1;
      if ((!a.empty() && !positiveNumber(a, &cr.lo)) ||
          (!b.empty() && !positiveNumber(b, &cr.hi))) {
        r.err = Error::text("invalid range " + quote(piece));
        return r;
      }
      if (cr.hi != 0 && cr.hi < cr.lo) {
        r.err = Error::text("invalid decreasing range " + quote(piece));
        return r;
      }
    }
    r.value.push_back(cr);
  }
  if (r.value.empty()) r.err = Error::text("empty list");
  return r;
}

// Takes ranges as parsed, in any order and with hi 0 for an open end, and tests them one by one.
bool inRanges(const std::vector<CutRange>& ranges, int64_t p) {
  for (const CutRange& r : ranges)
    if (r.lo <= p && (r.hi == 0 || r.hi >= p)) return true;
  return false;
}

// Sorting by start lets one pass join ranges that overlap or touch: 5-7, 1-3 and 4-4 become 1-7.
// cutChars and cutFields rely on this order, because they never step back to an earlier range.
std::vector<CutRange> mergeRanges(std::vector<CutRange> ranges) {
  for (CutRange& r : ranges)
    if (r.hi == 0) r.hi = kToEnd;
  std::sort(ranges.begin(), ranges.end(),
            [](const CutRange& a, const CutRange& b) { return a.lo < b.lo; });
  std::vector<CutRange> merged;
  for (const CutRange& r : ranges) {
    // The open end is tested first because adding 1 to kToEnd would overflow.
    if (!merged.empty() && (merged.back().hi == kToEnd || r.lo <= merged.back().hi + 1)) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Positions count characters, not bytes, and merged must come from mergeRanges. For "héllo" and
// 2-3, the run starts at byte 1 and the walk stops at byte 4, so the three bytes of "él" are
// copied in one append.
void cutChars(std::string_view line, const std::vector<CutRange>& merged, std::string* out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  size_t idx = 0, i = 0;
  int64_t p = 1;
  size_t runStart = std::string_view::npos;  // a run of selected, valid bytes
  while (i < line.size() && idx < merged.size()) {
    if (merged[idx].hi < p) {
      ++idx;
      continue;
    }
    bool sel = merged[idx].lo <= p;
    size_t len = 1;
    bool valid = static_cast<unsigned char>(line[i]) < 0x80;
    // A non-ASCII byte that does not decode to a longer sequence counts as one character and, if
    // selected, is written as the replacement character.
    if (!valid) {
      decodeRune(line, i, &len);
      valid = len > 1;
    }
    if (sel && valid) {
      if (runStart == std::string_view::npos) runStart = i;
    } else {
      // The pending run has to be written before a replacement, or the output would be out of
      // order.
      if (runStart != std::string_view::npos) {
        out->append(line.data() + runStart, i - runStart);
        runStart = std::string_view::npos;
      }
      if (sel) out->append(kReplacement, 3);
    }
    i += len;
    ++p;
  }
  // The loop can end with a run still open, either at the end of the line or after the last range;
  // i is then just past its final byte.
  if (runStart != std::string_view::npos) out->append(line.data() + runStart, i - runStart);
}

// Returns false only for a line without a delimiter when suppress is set, telling the caller to
// write nothing, not even a newline. Without suppress such a line is copied whole, whatever fields
// were asked for.
bool cutFields(std::string_view line, std::string_view delim, std::string_view outDelim,
               const std::vector<CutRange>& merged, bool suppress, std::string* out) {
  const char* base = line.data();
  const size_t n = line.size();
  auto findDelim = [&](size_t from) -> size_t {
    if (from > n) return std::string_view::npos;
    const char* at = findBytes(base + from, n - from, delim);
    return at == nullptr ? std::string_view::npos : static_cast<size_t>(at - base);
  };
  size_t end = findDelim(0);
  if (end == std::string_view::npos) {
    if (suppress) return false;
    out->append(line);
    return true;
  }
  // With the output delimiter equal to the input one, adjacent selected
  // fields are copied as one span of the line.
  const bool sameDelim = outDelim == delim;
  size_t idx = 0, start = 0;
  int64_t f = 1, lastSelected = 0;
  size_t spanStart = 0, spanEnd = 0;
  bool haveSpan = false, first = true;
  for (;;) {
    size_t fieldEnd = end == std::string_view::npos ? n : end;
    while (idx < merged.size() && merged[idx].hi < f) ++idx;
    if (idx == merged.size()) break;
    if (merged[idx].lo <= f) {
      // For "a:b:c:d" and 2-3 with ":" on both sides, field 2 opens the span at bytes 2 to 3 and
      // field 3 stretches it to 5, so "b:c" is copied with its delimiter. With "+" as output
      // delimiter, "b" is appended first, then "+", and "c" becomes the new span.
      if (sameDelim && haveSpan && lastSelected == f - 1) {
        spanEnd = fieldEnd;
      } else {
        if (haveSpan) out->append(base + spanStart, spanEnd - spanStart);
        if (!first) out->append(outDelim);
        spanStart = start;
        spanEnd = fieldEnd;
        haveSpan = true;
      }
      first = false;
      lastSelected = f;
    }
    if (end == std::string_view::npos) break;
    // Steps by the delimiter's byte length, since one character may take several bytes. A
    // delimiter at the very end of the line leaves an empty last field.
    start = end + delim.size();
    end = findDelim(start);
    ++f;
  }
  if (haveSpan) out->append(base + spanStart, spanEnd - spanStart);
  return true;
}

namespace {

struct CutOptions {
  bool fields = false;  // else characters
  std::vector<CutRange> merged;
  std::string delim = "\t", outDelim;
  bool suppress = false;
  std::vector<std::string> files;
};

constexpr int kOutputDelimiter = kArgFirstFreeId;

constexpr LongOption kCutLongs[] = {
    {"--fields", 'f', ArgValue::kSeparate},
    {"--characters", 'c', ArgValue::kSeparate},
    {"--delimiter", 'd', ArgValue::kSeparate},
    {"--only-delimited", 's'},
    {"--output-delimiter", kOutputDelimiter, ArgValue::kAttached},
};

const ArgSyntax kCutSyntax = {
    .letters = "",
    .valueLetters = "cdf",
    .longs = kCutLongs,
    .invalidWord = "invalid option %q",
};

// A repeated option replaces its earlier value. The checks run after all words are read, so
// options may come in any order.
Result<CutOptions> parseCutOptions(const Args& args) {
  CutOptions o;
  std::string fieldList, charList;
  // Tells an explicitly empty output delimiter, which joins fields with nothing, from an absent
  // one, which falls back to the input delimiter.
  bool haveOutDelim = false;
  ArgWalker w(args, kCutSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'f': fieldList = w.value(); break;
      case 'c': charList = w.value(); break;
      case 'd': o.delim = w.value(); break;
      case 's': o.suppress = true; break;
      case kOutputDelimiter:
        o.outDelim = w.value();
        haveOutDelim = true;
        break;
      // An unknown letter is named as the word "-x" it makes alone.
      default: return Error::text("invalid option " + quote(std::string{'-', w.text()[0]}));
    }
  }
  if (w.failed()) return w.error();
  o.files = w.takeOperands();

  // An empty list value counts as no list at all, so it gets this message rather than "empty
  // list".
  if (fieldList.empty() && charList.empty())
    return Error::text("you must specify a list of bytes, characters, or fields");
  if (!fieldList.empty() && !charList.empty())
    return Error::text("only one type of list may be specified");
  o.fields = !fieldList.empty();
  // The delimiter is checked in field mode only; character mode does not use it.
  if (o.fields && runeCount(o.delim) != 1)
    return Error::text("the delimiter must be a single character");
  if (!o.fields && o.suppress)
    return Error::text("suppressing non-delimited lines is only meaningful in field mode");
  Result<std::vector<CutRange>> ranges = parseRanges(o.fields ? fieldList : charList);
  if (ranges.err) return ranges.err;
  o.merged = mergeRanges(std::move(ranges.value));
  if (!haveOutDelim) o.outDelim = o.delim;
  if (o.files.empty()) o.files.push_back("-");
  return o;
}

}  // namespace

// One writer serves all files. An input that fails sets the status to 1 and the next file is still
// tried, whereas an output error ends the whole run.
int cmdCut(Args args) {
  Result<CutOptions> parsed = parseCutOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  const CutOptions& o = parsed.value;

  Writer out(1, 4096);
  int status = 0;
  std::string line;
  for (const std::string& name : o.files) {
    Result<Input> in = openInput(name);
    if (in.err) {
      fatalf(kApplet, "%s: %s", name.c_str(), in.err.str().c_str());
      status = 1;
      continue;
    }
    LineScanner sc = newLineScanner(in.value);
    std::string_view text;
    while (!out.err() && sc.next(&text)) {
      line.clear();
      if (o.fields) {
        // Skipping here bypasses the newline below, so a suppressed line leaves no blank line
        // behind.
        if (!cutFields(text, o.delim, o.outDelim, o.merged, o.suppress, &line)) continue;
      } else {
        cutChars(text, o.merged, &line);
      }
      line += '\n';
      out.write(line);
    }
    if (scanErr(kApplet, name, sc)) status = 1;
    if (Error e = in.value.close()) {
      fatalf(kApplet, "%s: %s", name.c_str(), e.str().c_str());
      status = 1;
    }
    if (out.err()) break;
  }
  return finishOutput(kApplet, out, status);
}

}  // namespace kez
