// Fuzz target for the shell's tokenizer, simple-command parser and word
// expansion: the whole language side of sh, without running anything.
//
// Input: a program text. Properties checked besides memory safety: a text
// either tokenizes or fails with "unterminated quote" and no tokens; every
// operator token is one of the language's; every command parses or fails
// with one of its two messages; no expansion leaves a literal-dollar marker
// behind; and every word, written back with each byte escaped, tokenizes to
// exactly itself; tokens handed out one by one are the same, also when the
// receiver stops early.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/shell_parse_fuzz && ./build-fuzz/shell_parse_fuzz \
//     -max_total_time=300 build-fuzz/corpus/shell_parse_fuzz fuzz/corpus/shell_parse_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "process/shell.h"

namespace {

bool isOperatorText(std::string_view t) {
  for (std::string_view op : {";", "\n", "&", "&&", "|", "||", "<", ">", ">>"})
    if (t == op) return true;
  return false;
}

// The word as unquoted text that gives it back: each byte escaped by a
// backslash, a literal-dollar marker as "\$", a dollar sign that expansion
// reads left bare.
std::string escapeWord(std::string_view word) {
  if (word.empty()) return "''";
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word.substr(i).starts_with(kez::literalDollarMarker)) {
      out += "\\$";
      i += kez::literalDollarMarker.size() - 1;
    } else if (word[i] == '$') {
      out.push_back('$');
    } else {
      out.push_back('\\');
      out.push_back(word[i]);
    }
  }
  return out;
}

bool controlOrPipe(const kez::ShellToken& t) {
  return t.isOperator &&
         (t.text == ";" || t.text == "\n" || t.text == "&&" || t.text == "||" || t.text == "|");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static bool ready = [] {
    kez::resetShellState({"zero", "one"});
    kez::setShellVariable("A", "x$y${z}");
    kez::setShellVariable("", "empty");
    kez::setShellVariable("1", std::string("\0dollar\0", 8));
    return true;
  }();
  (void)ready;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  kez::Result<std::vector<kez::ShellToken>> tokens = kez::shellTokens(text);
  if (!tokens.ok()) {
    KEZ_FUZZ_CHECK(tokens.err.str() == "unterminated quote");
    KEZ_FUZZ_CHECK(tokens.value.empty());
    return 0;
  }
  const std::vector<kez::ShellToken>& t = tokens.value;
  for (const kez::ShellToken& tok : t) {
    if (tok.isOperator) {
      KEZ_FUZZ_CHECK(isOperatorText(tok.text));
      continue;
    }
    kez::Result<std::vector<kez::ShellToken>> again = kez::shellTokens(escapeWord(tok.text));
    KEZ_FUZZ_CHECK(again.ok() && again.value.size() == 1);
    KEZ_FUZZ_CHECK(!again.value[0].isOperator && again.value[0].text == tok.text);
  }

  // Handed out one by one, stopped halfway, the tokens are the same prefix.
  size_t half = t.size() / 2, seen = 0;
  kez::Error stopped = kez::forEachShellToken(text, [&](kez::ShellToken& tok) {
    KEZ_FUZZ_CHECK(seen < t.size() && tok == t[seen]);
    return ++seen < half;
  });
  KEZ_FUZZ_CHECK(!stopped && seen == std::max<size_t>(half, t.empty() ? 0 : 1));

  size_t from = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && !controlOrPipe(t[i])) continue;
    kez::Result<kez::ShellSimpleCommand> cmd =
        kez::shellCommand(std::span<const kez::ShellToken>(t).subspan(from, i - from));
    from = i + 1;
    if (!cmd.ok()) {
      std::string e = cmd.err.str();
      KEZ_FUZZ_CHECK(e == "missing redirection target" || e.starts_with("unexpected \""));
      continue;
    }
    auto clean = [](const std::string& s) {
      return s.find(kez::literalDollarMarker) == std::string::npos;
    };
    for (const std::string& a : cmd.value.args) KEZ_FUZZ_CHECK(clean(a));
    for (const kez::ShellAssignmentPair& a : cmd.value.assignments) KEZ_FUZZ_CHECK(clean(a.value));
    if (cmd.value.input) KEZ_FUZZ_CHECK(clean(*cmd.value.input));
    if (cmd.value.output) KEZ_FUZZ_CHECK(clean(*cmd.value.output));
  }
  return 0;
}
