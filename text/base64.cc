// base64: the standard alphabet with "=" padding, encoding and strict decoding.
#include <charconv>

#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "frame/util.h"
#include "text/read_input.h"

namespace kez {

extern const char kBase64Help[] = "Usage: base64 [-d] [-w COLS] [FILE]\nEncode or decode base64 data.";

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view in) {
  std::string out;
  out.resize((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  return out;
}

struct DecodeTable {
  signed char v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr DecodeTable kDecode;

Error corrupt(size_t offset) { return Error::text(strf("illegal base64 data at input byte %zu", offset)); }

// Decodes text without white space; every quantum of four characters must be
// complete, "=" only as padding at the end.
Error decodeBase64(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size() / 4 * 3);
  size_t n = in.size();
  size_t i = 0;
  for (; i < n; i += 4) {
    uint32_t v = 0;
    int chars = 0;
    for (int k = 0; k < 4; ++k) {
      size_t at = i + k;
      if (at >= n) return corrupt(n);
      unsigned char c = static_cast<unsigned char>(in[at]);
      if (c == '=' && k >= 2) {
        // Padding: "xx==" or "xxx=", and nothing after it.
        if (k == 2) {
          if (at + 1 >= n) return corrupt(n);
          if (in[at + 1] != '=') return corrupt(at + 1);
        }
        if (i + 4 < n) return corrupt(i + 4);
        break;
      }
      int d = kDecode.v[c];
      if (d < 0) return corrupt(at);
      v |= uint32_t(d) << (18 - 6 * k);
      ++chars;
    }
    out->push_back(static_cast<char>(v >> 16));
    if (chars >= 3) out->push_back(static_cast<char>((v >> 8) & 0xFF));
    if (chars == 4) out->push_back(static_cast<char>(v & 0xFF));
  }
  return {};
}

// Drops white space (input read as UTF-8). Bytes that are not valid UTF-8
// stay, and the decoder then rejects them.
std::string stripSpace(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (!(c == ' ' || (c >= '\t' && c <= '\r'))) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(in, i, &len);
    if (!(len > 1 && isSpaceRune(r))) out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

bool parseWidth(const std::string& s, long long* w) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, *w);
  return ec == std::errc() && p == e && b != e;
}

}  // namespace

int cmdBase64(Args raw) {
  Args args = expandShortOptions(raw, "w");
  bool decode = false, operandsOnly = false;
  long long width = 76;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (operandsOnly) {
      operands.push_back(a);
    } else if (a == "--") {
      operandsOnly = true;
    } else if (a == "-d" || a == "--decode") {
      decode = true;
    } else if (a == "-w" || a == "--wrap") {
      if (i + 1 >= args.size()) {
        fatalf("base64", "-w requires a number");
        return 1;
      }
      if (!parseWidth(args[++i], &width)) width = 0;
    } else if (a.size() > 1 && a[0] == '-') {
      fatalf("base64", "unsupported option %s", quote(a).c_str());
      return 1;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() > 1) {
    fatalf("base64", "extra operand %s", quote(operands[1]).c_str());
    return 1;
  }
  std::string name = operands.empty() ? "-" : operands[0];
  Result<std::string> data = readInputBytes(name);
  if (data.err) {
    fatalf("base64", "%s: %s", name.c_str(), data.err.str().c_str());
    return 1;
  }
  Error werr;
  if (decode) {
    std::string out;
    if (Error e = decodeBase64(stripSpace(data.value), &out)) {
      fatalf("base64", "invalid input: %s", e.str().c_str());
      return 1;
    }
    return writeAll(1, out, "/dev/stdout") ? 1 : 0;
  }
  std::string text = encodeBase64(data.value);
  if (width <= 0) {
    werr = writeAll(1, text, "/dev/stdout");
  } else if (!text.empty()) {
    // Lines of exactly `width` characters, assembled in large pieces.
    size_t w = static_cast<size_t>(std::min<long long>(width, static_cast<long long>(text.size())));
    std::string chunk;
    constexpr size_t kChunk = 1 << 20;
    for (size_t pos = 0; pos < text.size() && !werr; pos += w) {
      chunk.append(text, pos, w);
      chunk.push_back('\n');
      if (chunk.size() >= kChunk) {
        werr = writeAll(1, chunk, "/dev/stdout");
        chunk.clear();
      }
    }
    if (!werr && !chunk.empty()) werr = writeAll(1, chunk, "/dev/stdout");
  }
  if (werr) {
    fatalf("base64", "write error: %s", werr.str().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kez
