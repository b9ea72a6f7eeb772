// Fuzz target for the two readers every line- and word-counting applet
// stands on: the line scanner (frame/input.h: cut, sort, uniq, sed, grep,
// awk...) and wc's counting loop. Input handed out in odd-sized pieces must
// never make them crash, hang or read out of bounds, and:
//   - the scanner's lines are the text's lines, one "\r" before each newline
//     (or at the end) dropped, the last line only when not empty; a line as
//     long as its limit stops it with "line too long";
//   - a read error stops the scanner with that error, after lines that are
//     all lines of the text;
//   - wc counts the same lines, words, bytes and characters whatever the
//     piece sizes, and its lines and bytes are the newline and byte counts.
//
// Input: one byte of the scanner's line limit (1 to 255; 0: the default of
// 64 MiB), one byte of flags (bit 0: a read error part-way), the reader's
// piece sizes up to the first NUL byte, then the text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/line_reader_fuzz && ./build-fuzz/line_reader_fuzz \
//     -max_total_time=300 build-fuzz/corpus/line_reader_fuzz fuzz/corpus/line_reader_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/input.h"
#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"
#include "text/wc.h"

namespace {

std::vector<std::string> referenceLines(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = s.substr(pos, last ? std::string_view::npos : nl - pos);
    pos = last ? s.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

// The longest raw line (newline excluded, "\r" included) of the text.
size_t longestRawLine(std::string_view s) {
  size_t best = 0, pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    best = std::max(best, end - pos);
    pos = end + 1;
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  size_t limit = in.byte();
  bool failing = in.byte() & 1;
  std::string_view pieces = in.part();
  std::string_view text = in.rest();
  if (pieces.size() > 16 || text.size() > 16384) return 0;
  std::vector<size_t> sizes = kez::fuzz::pieceSizes(pieces);

  // The scanner.
  size_t failAt = failing ? text.size() / 2 : SIZE_MAX;
  std::string_view readable = failing ? text.substr(0, failAt) : text;
  kez::fuzz::PieceReader reader(text, sizes, failAt);
  kez::LineScanner scanner(reader, limit == 0 ? kez::LineScanner::kMaxLine : limit);
  std::vector<std::string> want = referenceLines(readable);
  std::vector<std::string> got;
  std::string_view line;
  while (scanner.next(&line)) {
    KEZ_FUZZ_CHECK(got.size() <= text.size());
    got.emplace_back(line);
  }
  KEZ_FUZZ_CHECK(!scanner.next(&line));
  bool tooLong = limit != 0 && longestRawLine(text) >= limit;
  if (!scanner.err()) {
    KEZ_FUZZ_CHECK(!failing && !tooLong);
    KEZ_FUZZ_CHECK(got == want);
  } else {
    std::string e = scanner.err().str();
    KEZ_FUZZ_CHECK((failing && e == "injected read error") || (tooLong && e == "line too long"));
    // What came before the error is the text's lines, the last one possibly
    // cut short by the error (read error) or never reached (too long).
    KEZ_FUZZ_CHECK(got.size() <= want.size() + 1);
    std::vector<std::string> all = referenceLines(text);
    for (size_t i = 0; i + 1 < got.size(); ++i) KEZ_FUZZ_CHECK(i < all.size() && got[i] == all[i]);
  }

  // wc: the same counts in one piece and in the fuzzer's pieces.
  kez::fuzz::PieceReader whole(text, {});
  kez::fuzz::PieceReader cut(text, sizes);
  kez::Result<kez::WcCount> a = kez::countWc(whole, true);
  kez::Result<kez::WcCount> b = kez::countWc(cut, true);
  kez::fuzz::PieceReader cutAgain(text, sizes);
  kez::Result<kez::WcCount> c = kez::countWc(cutAgain, false);
  KEZ_FUZZ_CHECK(a.ok() && b.ok() && c.ok());
  KEZ_FUZZ_CHECK(a.value.lines == b.value.lines && a.value.words == b.value.words &&
                 a.value.bytes == b.value.bytes && a.value.chars == b.value.chars);
  int64_t newlines = 0;
  for (char ch : text) newlines += ch == '\n';
  KEZ_FUZZ_CHECK(a.value.lines == newlines && c.value.lines == newlines);
  KEZ_FUZZ_CHECK(a.value.bytes == static_cast<int64_t>(text.size()) &&
                 c.value.bytes == a.value.bytes);
  KEZ_FUZZ_CHECK(a.value.chars == static_cast<int64_t>(kez::runeCount(text)));
  KEZ_FUZZ_CHECK(a.value.words <= (a.value.chars + 1) / 2 + 1);
  return 0;
}
