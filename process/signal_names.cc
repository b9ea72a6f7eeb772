/*
 * Translates signals between text and number in both directions by scanning one shared table, so
 * parsing and printing agree on the names.
 */
#include "process/signal_names.h"

#include <cstdint>

#include "frame/numbers.h"
#include "frame/quote.h"
#include "frame/unicode.h"

namespace kez {

extern constexpr SignalNumber signalNumbers[19] = {
    {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},
    {"FPE", 8},   {"KILL", 9},  {"SEGV", 11}, {"PIPE", 13}, {"ALRM", 14},
    {"TERM", 15}, {"USR1", 10}, {"USR2", 12}, {"CHLD", 17}, {"CONT", 18},
    {"STOP", 19}, {"TSTP", 20}, {"TTIN", 21}, {"TTOU", 22},
};

Result<int> parseSignal(std::string_view text) {
  std::string upper = toUpperString(text);
  std::string_view rest = upper;
  // The prefix goes before the number test too, so "sig9" becomes "SIG9", then "9", and gives 9.
  if (rest.starts_with("SIG")) rest.remove_prefix(3);
  int64_t n;
  // A number outside the range, such as 128, falls through to the name search, matches nothing and
  // ends as the error.
  if (parseInt64(rest, &n) && n >= 0 && n <= 127) return static_cast<int>(n);
  for (const SignalNumber& s : signalNumbers)
    if (s.name == rest) return s.number;
  return Error::text("unknown signal " + quote(rest));
}

std::string signalName(int number) {
  for (const SignalNumber& s : signalNumbers)
    if (s.number == number) return std::string(s.name);
  return std::to_string(number);
}

}  // namespace kez
