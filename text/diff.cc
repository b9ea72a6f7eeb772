// diff: one unified-style hunk over both inputs.
//
// The longest common subsequence of the lines comes from a full table of
// suffix lengths, which is only built while lines1 * lines2 stays within
// kTableBound; beyond that every line of the first input is shown as removed
// and every line of the second as added. Lines are interned to numbers first
// so the table is filled with integer comparisons, and a common leading run is
// passed over before the table is built, which changes nothing in the result
// since equal lines are always taken first.
#include "text/diff.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/lines.h"
#include "frame/output.h"
#include "frame/read_input.h"
#include "text/text_applets.h"

namespace kez {

extern const char kDiffHelp[] = "Usage: diff [-u] FILE1 FILE2\nShow a line-oriented difference.";

namespace {

constexpr int64_t kTableBound = 4000000;
constexpr std::string_view kHunk = "@@ -1 +1 @@";

// The text of an input without one final newline; its lines are the pieces
// between newlines (an empty text is one empty line).
std::string_view lineText(const std::string& bytes) {
  std::string_view s = bytes;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Calls f on every line of an input, as lineText counts them: an empty
// input is one empty line.
template <class F>
void eachLine(std::string_view bytes, F&& f) {
  if (bytes.empty()) {
    f(std::string_view());
    return;
  }
  forEachLine(bytes, f);
}

std::vector<std::string_view> splitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  eachLine(bytes, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// Every line of an input, each after mark.
void emitAll(std::string_view bytes, char mark, Writer& w) {
  eachLine(bytes, [&](std::string_view line) { w.put(mark).write(line).put('\n'); });
}

}  // namespace

void lineDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
              const DiffEmit& emit) {
  const size_t n = a.size(), m = b.size();
  emit(0, kHunk);
  if (n > 0 && kTableBound / static_cast<int64_t>(n) < static_cast<int64_t>(m)) {
    for (std::string_view l : a) emit('-', l);
    for (std::string_view l : b) emit('+', l);
    return;
  }
  size_t p = 0;
  while (p < n && p < m && a[p] == b[p]) emit(' ', a[p++]);
  const size_t rn = n - p, rm = m - p;
  if (rn == 0 || rm == 0) {
    for (size_t i = p; i < n; ++i) emit('-', a[i]);
    for (size_t j = p; j < m; ++j) emit('+', b[j]);
    return;
  }
  // Lines are only ever compared across the two inputs, so the shorter
  // side's lines are numbered and the longer side's lines are looked up;
  // one not found there gets a number that matches nothing.
  constexpr uint32_t kNowhere = UINT32_MAX;
  std::vector<uint32_t> ia(rn), ib(rm);
  const bool aShorter = rn <= rm;
  const std::string_view* shortLines = aShorter ? a.data() + p : b.data() + p;
  const std::string_view* longLines = aShorter ? b.data() + p : a.data() + p;
  std::vector<uint32_t>& shortIds = aShorter ? ia : ib;
  std::vector<uint32_t>& longIds = aShorter ? ib : ia;
  std::unordered_map<std::string_view, uint32_t> ids;
  for (size_t k = 0; k < shortIds.size(); ++k)
    shortIds[k] = ids.emplace(shortLines[k], static_cast<uint32_t>(ids.size())).first->second;
  for (size_t k = 0; k < longIds.size(); ++k) {
    auto it = ids.find(longLines[k]);
    longIds[k] = it == ids.end() ? kNowhere : it->second;
  }
  // With rn * rm within the bound the shorter side has at most 2000 lines,
  // so every length fits in 16 bits.
  const size_t w = rm + 1;
  std::vector<uint16_t> t((rn + 1) * w, 0);
  auto at = [&](size_t i, size_t j) -> uint16_t& { return t[i * w + j]; };
  for (size_t i = rn; i-- > 0;) {
    for (size_t j = rm; j-- > 0;) {
      if (ia[i] == ib[j]) {
        at(i, j) = static_cast<uint16_t>(at(i + 1, j + 1) + 1);
      } else {
        at(i, j) = std::max(at(i + 1, j), at(i, j + 1));
      }
    }
  }
  size_t i = 0, j = 0;
  while (i < rn || j < rm) {
    if (i < rn && j < rm && ia[i] == ib[j]) {
      emit(' ', a[p + i]);
      ++i;
      ++j;
    } else if (j == rm) {
      emit('-', a[p + i++]);
    } else if (i == rn) {
      emit('+', b[p + j++]);
    } else if (at(i + 1, j) > at(i, j + 1)) {
      emit('-', a[p + i++]);
    } else {
      emit('+', b[p + j++]);
    }
  }
}

namespace {

struct DiffOptions {
  std::string name1, name2;
};

// Only the first word may be an option, -u, which changes nothing: the output
// is always unified.
const ArgSyntax kDiffSyntax = {
    .letters = "u",
    .clusters = false,
    .permute = false,
    .doubleDash = false,
    .special = [](std::string_view w) { return w == "-u" ? kArgPass : kArgOperand; },
};

Result<DiffOptions> parseDiffOptions(const Args& args) {
  ArgWalker w(args, kDiffSyntax);
  (void)w.next();
  std::vector<std::string> operands = w.takeOperands();
  if (operands.size() != 2) return Error::text("expected two files");
  return DiffOptions{std::move(operands[0]), std::move(operands[1])};
}

}  // namespace

int cmdDiff(Args args) {
  Result<DiffOptions> parsed = parseDiffOptions(args);
  if (!parsed.ok()) return reportError("diff", parsed.err, 2);
  const std::string& name1 = parsed.value.name1;
  const std::string& name2 = parsed.value.name2;
  Result<std::string> one = readInputBytes(name1);
  if (!one.ok()) return reportError("diff", one.err, 2);
  Result<std::string> two = readInputBytes(name2);
  if (!two.ok()) return reportError("diff", two.err, 2);
  std::string_view s1 = lineText(one.value), s2 = lineText(two.value);
  if (s1 == s2) return 0;

  // Buffered, since a system call per line would dominate on large inputs.
  Writer w(1, 64 * 1024);
  w.write(strf("--- %s\n+++ %s\n", name1.c_str(), name2.c_str()));
  const int64_t n = std::count(s1.begin(), s1.end(), '\n') + 1;
  const int64_t m = std::count(s2.begin(), s2.end(), '\n') + 1;
  if (kTableBound / n < m) {
    // Too large for the table: no line lists are needed either.
    w.write(kHunk).put('\n');
    emitAll(one.value, '-', w);
    emitAll(two.value, '+', w);
  } else {
    lineDiff(splitLines(one.value), splitLines(two.value), [&w](char mark, std::string_view line) {
      if (mark != 0) w.put(mark);
      w.write(line).put('\n');
    });
  }
  return finishOutput("diff", w, 1, 2);
}

}  // namespace kez
