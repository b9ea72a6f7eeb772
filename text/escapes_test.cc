#include "text/escapes.h"

#include <gtest/gtest.h>

#include <string>

namespace kez {
namespace {

constexpr EscapeDialect kDialects[] = {
    EscapeDialect::kEcho,      EscapeDialect::kPrintf, EscapeDialect::kPrintfB,
    EscapeDialect::kAwkString, EscapeDialect::kTrSet,  EscapeDialect::kAwkSeparator,
};
const char* const kNames[] = {"echo", "printf", "%b", "awk string", "tr set", "awk separator"};

// Marks in the expected texts: where \c ended the text, where an escape
// was malformed.
const std::string kStop = "<stop>";
const std::string kBad = "<bad>";

// Decodes text escape by escape as a caller with its own loop does.
std::string stepwise(std::string_view text, EscapeDialect d) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    switch (decodeEscape(text, i, d, &out, &i)) {
      case EscapeStep::kDecoded: break;
      case EscapeStep::kStop: return out + kStop;
      case EscapeStep::kMalformed: return out + kBad;
    }
  }
  return out;
}

TEST(Escapes, EveryDialect) {
  struct Row {
    std::string in;
    std::string want[6];  // in the order of kDialects
  };
  const std::string nul(1, '\0');
  const Row rows[] = {
      // The control escapes are the same everywhere.
      {"\\\\|\\a\\b\\f\\n\\r\\t\\v",
       {"\\|\a\b\f\n\r\t\v", "\\|\a\b\f\n\r\t\v", "\\|\a\b\f\n\r\t\v", "\\|\a\b\f\n\r\t\v",
        "\\|\a\b\f\n\r\t\v", "\\|\a\b\f\n\r\t\v"}},
      {"plain", {"plain", "plain", "plain", "plain", "plain", "plain"}},
      {"\\e", {"\\e", "\x1b", "\x1b", kBad, "e", "e"}},
      {"\\\"", {"\\\"", "\\\"", "\\\"", "\"", "\"", "\""}},
      // Octal: \0NNN against \NNN, how many digits, and what is above 255.
      {"\\0101", {"A", "\b1", "\b1", "\b1", "\b1", "0101"}},
      {"\\101", {"\\101", "A", "A", "A", "A", "101"}},
      {"\\12x", {"\\12x", "\nx", "\nx", kBad, "\nx", "12x"}},
      {"\\0", {nul, nul, nul, kBad, nul, "0"}},
      {"\\0x", {nul + "x", nul + "x", nul + "x", kBad, nul + "x", "0x"}},
      {"\\01234", {"S4", "\n34", "\n34", "\n34", "\n34", "01234"}},
      {"\\0400", {nul, " 0", " 0", " 0", " 0", "0400"}},
      {"\\0777", {"\xff", "?7", "?7", "?7", "?7", "0777"}},
      {"\\777", {"\\777", "\xff", "\xff", kBad, "\xff", "777"}},
      {"\\400", {"\\400", "\xff", "\xff", kBad, "\xff", "400"}},
      {"\\8", {"\\8", "\\8", "\\8", kBad, "8", "8"}},
      // Hexadecimal: one or two digits, or exactly two; \u and \U.
      {"\\x41\\x4g", {"A\x04g", "A\x04g", "A\x04g", "A" + kBad, "x41x4g", "x41x4g"}},
      {"\\x414\\xfF", {"A4\xff", "A4\xff", "A4\xff", "A4\xff", "x414xfF", "x414xfF"}},
      {"\\x", {"\\x", "\\x", "\\x", kBad, "x", "x"}},
      {"\\xg", {"\\xg", "\\xg", "\\xg", kBad, "xg", "xg"}},
      {"\\u00e9\\U0001F600",
       {"\\u00e9\\U0001F600", "\\u00e9\\U0001F600", "\\u00e9\\U0001F600", "\u00e9\U0001F600",
        "u00e9U0001F600", "u00e9U0001F600"}},
      {"\\u00e", {"\\u00e", "\\u00e", "\\u00e", kBad, "u00e", "u00e"}},
      {"\\ud800", {"\\ud800", "\\ud800", "\\ud800", kBad, "ud800", "ud800"}},
      {"\\U00110000",
       {"\\U00110000", "\\U00110000", "\\U00110000", kBad, "U00110000", "U00110000"}},
      // \c ends the text, or is one more escape.
      {"a\\cb", {"a" + kStop, "a\\cb", "a" + kStop, "a" + kBad, "acb", "acb"}},
      // Any other escape: kept, the byte itself, or malformed.
      {"\\q\\-", {"\\q\\-", "\\q\\-", "\\q\\-", kBad, "q-", "q-"}},
      {"\\\xc3\xa9", {"\\\xc3\xa9", "\\\xc3\xa9", "\\\xc3\xa9", kBad, "\xc3\xa9", "\xc3\xa9"}},
      {"a\\", {"a\\", "a\\", "a\\", "a" + kBad, "a\\", "a\\"}},
  };
  for (const Row& r : rows) {
    for (size_t d = 0; d < std::size(kDialects); ++d) {
      const std::string& want = r.want[d];
      EXPECT_EQ(stepwise(r.in, kDialects[d]), want) << kNames[d] << ": " << r.in;
      if (want.find(kBad) != std::string::npos) continue;
      // The whole-text decoder gives the same, and says where \c stopped it.
      bool stopped = true;
      std::string got = decodeEscapes(r.in, kDialects[d], &stopped);
      EXPECT_EQ(stopped ? got + kStop : got, want) << kNames[d] << ": " << r.in;
    }
  }
}

TEST(Escapes, WhereEachStepEnds) {
  struct Row {
    std::string text;
    size_t pos;
    EscapeDialect dialect;
    EscapeStep step;
    size_t next;  // 99: left alone
  };
  const Row rows[] = {
      {"ab\\nc", 2, EscapeDialect::kAwkString, EscapeStep::kDecoded, 4},
      {"\\0123", 0, EscapeDialect::kEcho, EscapeStep::kDecoded, 5},
      {"\\0123", 0, EscapeDialect::kPrintf, EscapeStep::kDecoded, 4},
      {"\\xabc", 0, EscapeDialect::kPrintf, EscapeStep::kDecoded, 4},
      {"\\U0010FFFFx", 0, EscapeDialect::kAwkString, EscapeStep::kDecoded, 10},
      {"x\\cyz", 1, EscapeDialect::kPrintfB, EscapeStep::kStop, 3},
      {"x\\cyz", 1, EscapeDialect::kAwkString, EscapeStep::kMalformed, 99},
      {"\\12", 0, EscapeDialect::kAwkString, EscapeStep::kMalformed, 99},
      {"\\", 0, EscapeDialect::kTrSet, EscapeStep::kDecoded, 1},
  };
  for (const Row& r : rows) {
    std::string out = "kept";
    size_t next = 99;
    EXPECT_EQ(decodeEscape(r.text, r.pos, r.dialect, &out, &next), r.step) << r.text;
    EXPECT_EQ(next, r.next) << r.text;
    if (r.step != EscapeStep::kDecoded) {
      EXPECT_EQ(out, "kept") << r.text;
    }
  }
}

TEST(Escapes, MalformedEscapesStayAsWrittenInWholeTexts) {
  EXPECT_EQ(decodeEscapes("a\\qb\\x4g\\101\\", EscapeDialect::kAwkString), "a\\qb\\x4gA\\");
}

}  // namespace
}  // namespace kez
