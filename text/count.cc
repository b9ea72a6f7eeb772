/*
 * Peels white space, a multiplier letter and a plus sign off the text, then converts what is left
 * and scales it. Syntax is judged before range, so overlong digits followed by junk are a syntax
 * error.
 */
#include "text/count.h"

#include <charconv>

#include "frame/unicode.h"

namespace kez {

Result<int64_t> parseCount(std::string_view text) {
  Result<int64_t> r;
  std::string_view s = trimSpace(text);
  if (s.empty()) {
    r.err = Error::text("invalid syntax");
    return r;
  }
  int64_t factor = 1;
  switch (s.back()) {
    case 'k':
    case 'K': factor = int64_t{1} << 10; break;
    case 'm':
    case 'M': factor = int64_t{1} << 20; break;
    case 'g':
    case 'G': factor = int64_t{1} << 30; break;
    case 'b': factor = 512; break;
    default: break;
  }
  if (factor != 1) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // "+-5" and a lone "+" are not numbers.
    if (s.empty() || s.front() == '-') {
      r.err = Error::text("invalid syntax");
      return r;
    }
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    r.err = Error::text("invalid syntax");
    return r;
  }
  // Dividing the limit avoids overflow in the product: with k, 9007199254740991 passes and
  // 9007199254740992 fails.
  if (ec == std::errc::result_out_of_range || v < 0 || v > INT64_MAX / factor) {
    r.err = Error::text("value out of range");
    return r;
  }
  r.value = v * factor;
  return r;
}

}  // namespace kez
