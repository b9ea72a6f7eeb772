// base64: the standard alphabet with "=" padding, encoding and strict decoding.

#include <algorithm>
#include <cstring>
#include <memory>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/input.h"
#include "frame/memory.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/read_input.h"
#include "frame/unicode.h"

#include "text/text_applets.h"

namespace kez {

extern const char kBase64Help[] =
    "Usage: base64 [-d] [-w COLS] [FILE]\nEncode or decode base64 data.";

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two alphabet characters for every 12 bits, so that three bytes take two
// look-ups.
struct PairTable {
  char v[4096][2];
  constexpr PairTable() : v() {
    for (int i = 0; i < 4096; ++i) {
      v[i][0] = kAlphabet[i >> 6];
      v[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

// Encodes in into out (which must have room for (size + 2) / 3 * 4 bytes);
// returns the count written.
size_t encodeBase64(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    std::memcpy(out + o, kPairs.v[v >> 12], 2);
    std::memcpy(out + o + 2, kPairs.v[v & 0xFFF], 2);
    o += 4;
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
  return o;
}

// Encodes an input as it is read, in lines of width characters (one unbroken
// piece when width is 0 or less): memory stays at two blocks whatever the
// input's size. The input is bounded as whole-input reads bound it; a regular
// file beyond the bound is refused before anything is written.
class StreamEncoder {
 public:
  explicit StreamEncoder(int64_t width)
      : width_(width > 0 ? static_cast<size_t>(std::min<int64_t>(width, int64_t{1} << 40)) : 0),
        in_(new char[kBlock]),
        text_(new char[kBlock / 3 * 4]) {}

  // Messages are printed here; the status is returned.
  int run(const std::string& name) {
    Result<Input> opened = openInput(name);
    if (!opened.ok()) return fail(name, opened.err);
    Input& in = opened.value;
    if (remainingSize(in) > kReadInputLimit) return fail(name, inputTooLong(name));
    int64_t total = 0;
    size_t have = 0;  // bytes read and not yet encoded: less than a quantum between reads
    for (;;) {
      size_t want = std::min<int64_t>(kBlock - have, kReadInputLimit + 1 - total);
      Error err;
      ssize_t n = in.read(in_.get() + have, want, &err);
      if (n < 0) return fail(name, err);
      total += n;
      if (total > kReadInputLimit) return fail(name, inputTooLong(name));
      have += static_cast<size_t>(n);
      bool end = n == 0;
      size_t whole = end ? have : have / 3 * 3;
      if (Error e = emit(std::string_view(in_.get(), whole), end))
        return reportError("base64", writeError(e));
      if (end) return 0;
      std::memmove(in_.get(), in_.get() + whole, have - whole);
      have -= whole;
    }
  }

 private:
  static constexpr size_t kBlock = 3 * 64 * 1024;  // a multiple of 3: blocks join without padding

  static int fail(const std::string& name, const Error& e) {
    return reportError("base64", Error::wrap(name, e));
  }

  Error emit(std::string_view data, bool end) {
    size_t len = encodeBase64(data, text_.get());
    if (width_ == 0) return writeAll(1, std::string_view(text_.get(), len), "/dev/stdout");
    out_.clear();
    for (size_t t = 0; t < len;) {
      size_t take = std::min(width_ - col_, len - t);
      out_.append(text_.get() + t, take);
      t += take;
      col_ += take;
      if (col_ == width_) {
        out_.push_back('\n');
        col_ = 0;
      }
    }
    if (end && col_ > 0) out_.push_back('\n');
    return writeAll(1, out_, "/dev/stdout");
  }

  size_t width_, col_ = 0;
  std::unique_ptr<char[]> in_, text_;
  std::string out_;
};

struct DecodeTable {
  signed char v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr DecodeTable kDecode;

Error corrupt(size_t offset) {
  return Error::text(strf("illegal base64 data at input byte %zu", offset));
}

// Decodes base64 text, skipping white space (the input read as UTF-8; bytes
// that are not valid UTF-8 are never base64). Every quantum of four
// characters must be complete, "=" only as padding at the end. Error offsets
// count the characters that are not white space.
class Base64Decoder {
 public:
  explicit Base64Decoder(std::string_view in)
      : in_(in), p_(reinterpret_cast<const unsigned char*>(in.data())) {}

  Error decode(std::string* out) {
    size_t n = in_.size();
    size_t most = n / 4 * 3 + 3;
    out->reserve(most);
    prefaultForWrite(out->data(), most);
    out->resize(most);
    char* o = out->data();
    for (;;) {
      // Fast path: four alphabet characters in a row.
      while (i_ + 4 <= n) {
        int a = kDecode.v[p_[i_]], b = kDecode.v[p_[i_ + 1]], c = kDecode.v[p_[i_ + 2]],
            d = kDecode.v[p_[i_ + 3]];
        if ((a | b | c | d) < 0) break;
        uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        o += 3;
        i_ += 4;
      }
      // Slow path: one quantum, character by character, white space skipped.
      uint32_t v = 0;
      int chars = 0;
      bool padded = false;
      for (int k = 0; k < 4; ++k) {
        int c = peek();
        if (c == kEnd) {
          if (k == 0) {
            out->resize(static_cast<size_t>(o - out->data()));
            return {};
          }
          return corrupt(offset());
        }
        if (c == '=' && k >= 2) {
          if (k == 2) {
            take();
            int c2 = peek();
            if (c2 != '=') return corrupt(offset());
          }
          take();
          padded = true;
          break;
        }
        int d = c < 256 ? kDecode.v[c] : -1;
        if (d < 0) return corrupt(offset());
        v |= uint32_t(d) << (18 - 6 * k);
        ++chars;
        take();
      }
      *o++ = static_cast<char>(v >> 16);
      if (chars >= 3) *o++ = static_cast<char>((v >> 8) & 0xFF);
      if (chars == 4) *o++ = static_cast<char>(v & 0xFF);
      if (padded) {
        if (peek() != kEnd) return corrupt(offset());
        out->resize(static_cast<size_t>(o - out->data()));
        return {};
      }
    }
  }

 private:
  static constexpr int kEnd = -1;
  static constexpr int kInvalid = 256;

  // The next character that is not white space, without taking it: a byte
  // value, kInvalid for a non-ASCII character, or kEnd.
  int peek() {
    while (i_ < in_.size()) {
      unsigned char c = p_[i_];
      if (c < 0x80) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
          ++i_;
          ++skipped_;
          continue;
        }
        len_ = 1;
        return c;
      }
      char32_t r = decodeRune(in_, i_, &len_);
      if (len_ > 1 && isSpaceRune(r)) {
        i_ += len_;
        skipped_ += len_;
        continue;
      }
      return kInvalid;
    }
    return kEnd;
  }
  void take() { i_ += len_; }
  size_t offset() const { return i_ - skipped_; }

  std::string_view in_;
  const unsigned char* p_;
  size_t i_ = 0, skipped_ = 0, len_ = 1;
};

}  // namespace

namespace {

struct Base64Options {
  bool decode = false;
  int64_t width = 76;
  std::string name = "-";
};

constexpr LongOption kBase64Longs[] = {
    {"--decode", 'd'},
    {"--wrap", 'w', ArgValue::kSeparate},
};

const ArgSyntax kBase64Syntax = {
    .letters = "",
    .valueLetters = "w",
    .longs = kBase64Longs,
    .invalidWord = "unsupported option %q",
    .missingValue = "-%s requires a number",
};

Result<Base64Options> parseBase64Options(const Args& args) {
  Base64Options o;
  ArgWalker w(args, kBase64Syntax);
  while (w.next()) {
    switch (w.id()) {
      case 'd': o.decode = true; break;
      case 'w':
        // A width that is no number means no wrapping.
        if (!parseInt64(w.value(), &o.width)) o.width = 0;
        break;
      // An unknown letter is named as the word "-x" it makes alone.
      default: return Error::text("unsupported option " + quote(std::string{'-', w.text()[0]}));
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> operands = w.takeOperands();
  if (operands.size() > 1) return Error::text("extra operand " + quote(operands[1]));
  if (!operands.empty()) o.name = operands[0];
  return o;
}

}  // namespace

int cmdBase64(Args args) {
  Result<Base64Options> parsed = parseBase64Options(args);
  if (!parsed.ok()) return reportError("base64", parsed.err);
  const Base64Options& o = parsed.value;
  const std::string& name = o.name;
  if (!o.decode) return StreamEncoder(o.width).run(name);
  Result<std::string> data = readInputBytes(name);
  if (data.err) return reportError("base64", Error::wrap(name, data.err));
  std::string out;
  if (Error e = Base64Decoder(data.value).decode(&out))
    return reportError("base64", Error::wrap("invalid input", e));
  // A lost output is said as the encoder says it: a status alone would
  // look like a decoding that succeeded for whoever reads only messages.
  if (Error e = writeAll(1, out, "/dev/stdout")) return reportError("base64", writeError(e));
  return 0;
}

}  // namespace kez
