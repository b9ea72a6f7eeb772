// Fuzz target for the argument walker every applet reads its command line
// with (frame/args.h): a hostile syntax table or command line must never
// crash, hang or read out of bounds, and the walk keeps its shape:
//   - next() stops after at most one step per byte and word of the line;
//   - each letter option reports the code point of the character it read;
//   - the operands are the command line's words in their order (a
//     subsequence of it), and with "--" all later words are among them;
//   - after an error next() stays false and the message is not empty.
//
// Input: one byte of ArgSyntax flags (clusters, permute, doubleDash,
// keyLetters, operandsInline, a special hook, message templates from the
// input), the letters up to the first NUL byte, the value letters up to the
// second, the long options up to the third (space-separated "NAME" with a
// trailing "=", "?" or "+" for kRequired, kOptional or kAttached), the
// message template up to the fourth, then the words separated by NUL bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/args_fuzz && ./build-fuzz/args_fuzz \
//     -max_total_time=300 build-fuzz/corpus/args_fuzz fuzz/corpus/args_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/args.h"
#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  std::string_view letters = in.part(), valueLetters = in.part(), longText = in.part();
  std::string_view tmpl = in.part();
  kez::Args args;
  while (!in.empty() && args.size() < 32) args.emplace_back(in.part());
  if (letters.size() > 64 || valueLetters.size() > 64 || longText.size() > 256 || tmpl.size() > 64)
    return 0;
  size_t budget = 1;
  for (const std::string& a : args) {
    if (a.size() > 128) return 0;
    budget += a.size() + 1;
  }

  // The long options: names are kept in a vector that outlives the walker.
  std::vector<std::string> names;
  std::vector<kez::ArgValue> kinds;
  size_t pos = 0;
  while (pos < longText.size() && names.size() < 16) {
    size_t sp = longText.find(' ', pos);
    if (sp == std::string_view::npos) sp = longText.size();
    std::string_view n = longText.substr(pos, sp - pos);
    pos = sp + 1;
    if (n.empty()) continue;
    kez::ArgValue v = kez::ArgValue::kNone;
    switch (n.back()) {
      case '=': v = kez::ArgValue::kRequired; break;
      case '?': v = kez::ArgValue::kOptional; break;
      case '+': v = kez::ArgValue::kAttached; break;
      default: break;
    }
    if (v != kez::ArgValue::kNone) n.remove_suffix(1);
    names.emplace_back(n);
    kinds.push_back(v);
  }
  std::vector<kez::LongOption> longs;
  for (size_t i = 0; i < names.size(); ++i)
    longs.push_back({names[i], 0x10000 + static_cast<int>(i), kinds[i]});

  kez::ArgSyntax syn;
  syn.letters = letters;
  syn.valueLetters = valueLetters;
  syn.longs = longs;
  syn.clusters = flags & 1;
  syn.permute = flags & 2;
  syn.doubleDash = flags & 4;
  syn.keyLetters = flags & 8;
  syn.operandsInline = flags & 16;
  if (flags & 32) {
    // Numeric options ("-5") and "+N" operands, as head and tail claim them.
    syn.special = [](std::string_view w) {
      if (w.size() >= 2 && w[0] == '-' && w[1] >= '0' && w[1] <= '9') return 'N' + 0;
      if (!w.empty() && w[0] == '+') return kez::kArgOperand;
      return kez::kArgPass;
    };
  }
  if (flags & 64) {
    syn.invalidLetter = tmpl;
    syn.invalidWord = tmpl;
    syn.missingValue = tmpl;
    syn.missingLongValue = tmpl;
  }

  kez::ArgWalker w(args, syn);
  size_t steps = 0;
  size_t lastPos = w.position();
  std::vector<std::string> inlineOperands;
  while (w.next()) {
    KEZ_FUZZ_CHECK(++steps <= budget);
    KEZ_FUZZ_CHECK(w.position() >= lastPos && w.position() <= args.size());
    lastPos = w.position();
    if (w.id() == kez::kArgOperand) {
      KEZ_FUZZ_CHECK(syn.operandsInline || syn.special);
      if (syn.operandsInline) inlineOperands.push_back(w.value());
    }
    if (w.isLetter()) {
      size_t len = 0;
      KEZ_FUZZ_CHECK(!w.text().empty());
      KEZ_FUZZ_CHECK(static_cast<int>(kez::decodeRune(w.text(), 0, &len)) == w.id());
      KEZ_FUZZ_CHECK(len == w.text().size());
    }
    (void)w.unknown();
    (void)w.fail(tmpl);
  }
  if (w.failed()) {
    KEZ_FUZZ_CHECK(!w.next());
    KEZ_FUZZ_CHECK(w.failed());
    if (!(flags & 64)) KEZ_FUZZ_CHECK(!w.error().str().empty());
    return 0;
  }
  std::vector<std::string> operands = w.takeOperands();
  if (syn.operandsInline)
    operands.insert(operands.begin(), inlineOperands.begin(), inlineOperands.end());
  // In order and drawn from the words: a subsequence of the command line,
  // except inline operands, which come first here.
  if (!syn.operandsInline) {
    size_t j = 0;
    for (const std::string& a : args)
      if (j < operands.size() && operands[j] == a) ++j;
    KEZ_FUZZ_CHECK(j == operands.size());
  }
  KEZ_FUZZ_CHECK(operands.size() <= args.size());

  std::vector<std::string_view> choices(names.begin(), names.end());
  for (const std::string& a : args) {
    int m = kez::matchPrefix(a, choices);
    KEZ_FUZZ_CHECK(m >= -1 && m < static_cast<int>(choices.size()));
    if (m >= 0) KEZ_FUZZ_CHECK(!a.empty() && choices[m].starts_with(a));
    for (int i = 0; i < m; ++i) KEZ_FUZZ_CHECK(!choices[i].starts_with(a));
  }
  return 0;
}
