/*
 * Converts link-layer addresses between text and bytes: the parser fixes the separator and group
 * width from the first group, then checks every group against them, while the formatter writes
 * lower-case pairs joined by colons.
 */
#include "netconfig/hardware_address.h"

#include "frame/numbers.h"

namespace kez {

namespace {

bool validLength(size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

std::optional<Bytes> parseHardwareAddress(std::string_view text) {
  // The shortest form is 6 bytes in dotted groups, "0011.2233.4455", at 14 characters. The check
  // also keeps the reads of text[2] and text[4] in range.
  if (text.size() < 14) return std::nullopt;
  // Groups of width hex digits, each followed by sep except the last.
  char sep = text[2] == ':' || text[2] == '-' ? text[2] : text[4] == '.' ? '.' : 0;
  if (sep == 0) return std::nullopt;
  size_t width = sep == '.' ? 4 : 2;
  // Counting one separator after the last group makes the length a multiple of width + 1: 17 + 1 =
  // 6 * 3, or 14 + 1 = 3 * 5. The digit reads below rely on every group being complete.
  if ((text.size() + 1) % (width + 1) != 0) return std::nullopt;
  Bytes out;
  for (size_t pos = 0; pos < text.size(); pos += width + 1) {
    if (pos > 0 && text[pos - 1] != sep) return std::nullopt;
    for (size_t i = 0; i < width; i += 2) {
      int hi = hexDigitValue(text[pos + i]), lo = hexDigitValue(text[pos + i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  }
  // Seven pairs (20 characters) pass the shape test but give 7 bytes and are refused here.
  if (!validLength(out.size())) return std::nullopt;
  return out;
}

std::string formatHardwareAddress(ByteView hw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[hw[i] >> 4];
    out += kHex[hw[i] & 15];
  }
  return out;
}

}  // namespace kez
