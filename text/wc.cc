// wc: counts lines, words, bytes and characters. Lines and bytes never need
// decoding (a newline byte is always a newline character, since it cannot be
// part of a multi-byte sequence), so they are counted over whole blocks with
// vector compares; words and characters walk the block, with ASCII taking a
// table look-up and only other bytes going through the UTF-8 decoder. A
// sequence cut by the end of a block is carried over to the next read.
#include "text/wc.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/byte_scan.h"
#include "frame/unicode.h"
#include "text/text_applets.h"

namespace kez {

extern const char kWcHelp[] =
    "Usage: wc [OPTION]... [FILE]...\n"
    "Print newline, word, byte, and character counts.\n"
    "\n"
    "Options:\n"
    "  -l        print newline counts\n"
    "  -w        print word counts\n"
    "  -c        print byte counts\n"
    "  -m        print character counts\n"
    "  --help    show this help";

namespace {

constexpr size_t kBlock = 64 * 1024;

constexpr bool asciiSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Walks p[0..n) for words and characters and returns how many bytes it used;
// it stops early only before a possibly cut sequence when more input follows.
size_t scanWords(const uint8_t* p, size_t n, bool final, WcCount& c, bool& inSpace) {
  size_t i = 0;
  int64_t words = 0, chars = 0;
  bool sp = inSpace;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      bool now = asciiSpace(b);
      words += sp & !now;
      sp = now;
      ++chars;
      ++i;
      continue;
    }
    if (n - i < 4 && !final) break;
    size_t len;
    char32_t r = decodeRune(std::string_view(reinterpret_cast<const char*>(p + i), n - i), 0, &len);
    // Only these few code points can be white space beyond ASCII; the
    // table search is kept for them.
    bool now =
        (r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x3000)) && isSpaceRune(r);
    words += sp & !now;
    sp = now;
    ++chars;
    i += len;
  }
  inSpace = sp;
  c.words += words;
  c.chars += chars;
  return i;
}

int digits(uint64_t v) {
  int d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

}  // namespace

Result<WcCount> countWc(Reader& in, bool decode) {
  Result<WcCount> r;
  WcCount& c = r.value;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kBlock]);
  size_t have = 0;
  bool inSpace = true;
  for (;;) {
    bool final = false;
    Error err;
    ssize_t n = in.read(reinterpret_cast<char*>(buf.get() + have), kBlock - have, &err);
    if (n < 0) {
      r.err = err;
      final = true;
    } else if (n == 0) {
      final = true;
    } else {
      c.bytes += n;
      c.lines += static_cast<int64_t>(
          countNewlines(reinterpret_cast<const char*>(buf.get() + have), static_cast<size_t>(n)));
      have += static_cast<size_t>(n);
    }
    if (decode) {
      size_t used = scanWords(buf.get(), have, final, c, inSpace);
      memmove(buf.get(), buf.get() + used, have - used);
      have -= used;
    } else {
      have = 0;
    }
    if (final) return r;
  }
}

int wcWidth(const std::vector<std::string>& operands, int selected) {
  if (selected == 1 && operands.size() <= 1) return 1;
  uint64_t sum = 0;
  for (const std::string& name : operands) {
    struct stat st;
    int rc = name == "-" ? fstat(0, &st) : stat(name.c_str(), &st);
    if (rc != 0 || !S_ISREG(st.st_mode)) return 7;
    sum += static_cast<uint64_t>(st.st_size);
  }
  return digits(sum);
}

void writeWcLine(Writer& out, const WcCount& c, const WcSel& sel, const std::string* name,
                 int width) {
  const bool on[4] = {sel.lines, sel.words, sel.bytes, sel.chars};
  const int64_t v[4] = {c.lines, c.words, c.bytes, c.chars};
  bool first = true;
  for (int k = 0; k < 4; ++k) {
    if (!on[k]) continue;
    out.printf(first ? "%*lld" : " %*lld", width, static_cast<long long>(v[k]));
    first = false;
  }
  if (name) out.write(" ").write(*name);
  out.put('\n');
}

namespace {

struct WcOptions {
  WcSel sel;
  std::vector<std::string> operands;
};

constexpr LongOption kWcLongs[] = {
    {"--lines", 'l'},
    {"--words", 'w'},
    {"--bytes", 'c'},
    {"--chars", 'm'},
};

// An unknown long option reads as letters, of which the second dash is the
// first unknown one.
const ArgSyntax kWcSyntax = {
    .letters = "lwcm",
    .longs = kWcLongs,
    .invalidWord = "invalid option -- '-'",
};

Result<WcOptions> parseWcOptions(const Args& args) {
  WcOptions o;
  ArgWalker w(args, kWcSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'l': o.sel.lines = true; break;
      case 'w': o.sel.words = true; break;
      case 'c': o.sel.bytes = true; break;
      case 'm': o.sel.chars = true; break;
    }
  }
  if (w.failed()) return w.error();
  if (o.sel.count() == 0) o.sel.lines = o.sel.words = o.sel.bytes = true;
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdWc(Args args) {
  Result<WcOptions> parsed = parseWcOptions(args);
  if (!parsed.ok()) return reportError("wc", parsed.err);
  const WcSel& sel = parsed.value.sel;
  std::vector<std::string>& ops = parsed.value.operands;

  bool named = !ops.empty();
  if (!named) ops.push_back("-");
  int width = wcWidth(ops, sel.count());
  bool decode = sel.words || sel.chars;

  Writer out(1);
  WcCount total;
  int status = 0;
  for (const std::string& name : ops) {
    Result<Input> in = openInput(name);
    if (!in.ok()) {
      fatalf("wc", "%s: %s", name.c_str(), errText(in.err).c_str());
      status = 1;
      continue;
    }
    Result<WcCount> c = countWc(in.value, decode);
    if (!c.ok()) {
      fatalf("wc", "%s: %s", name.c_str(), errText(c.err).c_str());
      status = 1;
    }
    if (Error e = in.value.close()) {
      fatalf("wc", "%s: %s", name.c_str(), errText(e).c_str());
      status = 1;
    }
    writeWcLine(out, c.value, sel, named ? &name : nullptr, width);
    total.add(c.value);
  }
  if (ops.size() > 1) {
    static const std::string kTotal = "total";
    writeWcLine(out, total, sel, &kTotal, width);
  }
  return finishOutputText("wc", out, status);
}

}  // namespace kez
