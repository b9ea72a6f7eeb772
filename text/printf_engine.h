// kez's printf engine: formats a format text and a list of text arguments.
//
// The conversions are kez's own, not the C library's printf: integers,
// floating values and strings are laid out here, and only the decimal digits
// of a double come from std::to_chars (exact, correctly rounded). The engine
// serves the printf applet, awk's printf statement and the shell's printf
// builtin, so its three warnings are printed by the engine itself ("printf: "
// on standard error) and read the same for every caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/error.h"
#include "frame/output.h"

namespace kez {

// The largest field width or precision a conversion may ask for; a larger one
// is a format error before anything is allocated.
constexpr size_t kPrintfMaxField = 1000000;

struct PrintfResult {
  size_t conversions = 0;  // specifications processed, missing arguments included
  bool warned = false;     // some argument did not convert completely
  Error err;               // a format error or the writer's error
};

// Formats once through format onto w. Output goes to the writer as it is
// produced, so everything before an error stays written; the writer is
// flushed before a warning goes to standard error, so the two keep their
// order. The writer is not flushed at the end: a buffered writer's late
// failure shows in its own err().
PrintfResult writePrintf(Writer& w, std::string_view format, std::span<const std::string> args);

template <class T>
struct Converted {
  T value{};
  bool warned = false;
};

// Argument conversions; arg is null when the argument is missing (value 0,
// no warning).
Converted<int64_t> printfSigned(const std::string* arg);
Converted<uint64_t> printfUnsigned(const std::string* arg);
Converted<double> printfFloat(const std::string* arg);

// A character constant ('A or "A): its code point, and whether arg is one.
// Bytes after the character draw a warning that does not count as warned.
struct CharConstant {
  char32_t rune = 0;
  bool isConstant = false;
};
CharConstant charConstant(std::string_view arg);

enum class NumberKind { kSigned, kUnsigned, kFloat };

// Whether text, as a whole, is a number of that kind; the value when it is.
// kUnsigned also takes a signed number as its two's complement.
bool parseSignedText(std::string_view text, int64_t* value);
bool parseUnsignedText(std::string_view text, uint64_t* value);
// (Floats: parseFloatText in frame/numbers.h.)

// The length of the longest leading part of text that the parser of that
// kind accepts (0 when there is none). Linear in the text: the syntax is
// scanned once and the range checks are searched within runs of digits,
// where a longer prefix never fits better than a shorter one.
size_t numericPrefix(std::string_view text, NumberKind kind);

// Prints the warning for an argument that did not convert completely and
// returns true.
bool reportOperand(std::string_view arg, std::string_view prefix);

}  // namespace kez
