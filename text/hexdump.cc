// hexdump and od: one dump layout, 16 bytes a line, with or without the
// ASCII column.
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/read_input.h"

#include "text/text_applets.h"

namespace kez {

// A const at namespace scope is local to its file unless declared extern, so the keyword is what
// lets other files link to the help texts.
extern const char kHexdumpHelp[] =
    "Usage: hexdump [-C] [FILE]\nDisplay input in hexadecimal and ASCII.";
extern const char kOdHelp[] = "Usage: od [-c] [FILE]\nDisplay input in hexadecimal and ASCII.";

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Pads to eight digits but does not cut: 16 gives "00000010", and offsets past 0xffffffff just
// grow wider. The buffer has room for all 16 digits of a 64-bit value.
void appendOffset(std::string& s, uint64_t off) {
  char buf[24];
  int n = snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(off));
  s.append(buf, static_cast<size_t>(n));
}

struct DumpOptions {
  bool ascii = false;  // -C or -c
  std::string name = "-";
};

// Only the first word may be an option, and it is one only as a whole.
const ArgSyntax kDumpSyntax = {
    .letters = "Cc",
    .clusters = false,
    .permute = false,
    .doubleDash = false,
    .special = [](std::string_view w) { return w == "-C" || w == "-c" ? kArgPass : kArgOperand; },
};

Result<DumpOptions> parseDumpOptions(const Args& args) {
  DumpOptions o;
  ArgWalker w(args, kDumpSyntax);
  // Either accepted option turns the column on, so its letter is not looked at. This must run
  // before takeOperands, which collects what is left.
  o.ascii = w.next();
  std::vector<std::string> operands = w.takeOperands();
  if (operands.size() > 1) return Error::text("too many operands");
  if (!operands.empty()) o.name = operands[0];
  return o;
}

}  // namespace

int dumpBytes(const char* applet, const Args& args, bool ascii) {
  Result<DumpOptions> parsed = parseDumpOptions(args);
  if (!parsed.ok()) return reportError(applet, parsed.err);
  const std::string& name = parsed.value.name;
  ascii = ascii || parsed.value.ascii;
  Result<std::string> data = readInputBytes(name);
  if (data.err) return reportError(applet, Error::wrap(name, data.err));
  const std::string& d = data.value;
  Writer out(1, 64 * 1024);
  std::string line;
  for (size_t off = 0; off < d.size(); off += 16) {
    line.clear();
    appendOffset(line, off);
    line += "  ";
    // A short last line: 20 bytes of input give 4 here at offset 16.
    size_t n = std::min<size_t>(16, d.size() - off);
    for (size_t c = 0; c < 16; ++c) {
      if (c == 8) line.push_back(' ');
      if (c < n) {
        // Unsigned, because a negative char would shift to a negative index; 0xc3 gives "c3".
        unsigned char b = static_cast<unsigned char>(d[off + c]);
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 15]);
        line.push_back(' ');
      } else {
        // Blanks as wide as one byte's cell keep the ASCII column aligned on a short line.
        line += "   ";
      }
    }
    if (ascii) {
      line += " |";
      for (size_t c = 0; c < n; ++c) {
        unsigned char b = static_cast<unsigned char>(d[off + c]);
        line.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
      }
      line.push_back('|');
    }
    line.push_back('\n');
    out.write(line);
  }
  // The closing line holds the total size, so empty input prints just "00000000".
  line.clear();
  appendOffset(line, d.size());
  line.push_back('\n');
  out.write(line);
  return finishOutput(applet, out, 0);
}

int cmdHexdump(Args args) { return dumpBytes("hexdump", args, true); }
int cmdOd(Args args) { return dumpBytes("od", args, false); }

}  // namespace kez
