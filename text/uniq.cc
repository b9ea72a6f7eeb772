// uniq: folds runs of adjacent equal lines, holding only the current line and
// the first line and key of the current group.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/stat_fields.h"
#include "frame/unicode.h"
#include "text/sort.h"
#include "text/text_applets.h"

namespace kez {

// The description promises adjacent lines only: a value that comes back after a different line
// starts a new group, so a, a, b, a prints a, b, a.
extern const char kUniqHelp[] =
    "Usage: uniq [OPTION]... [INPUT [OUTPUT]]\n"
    "Collapse adjacent equal lines.\n"
    "\n"
    "Options:\n"
    "  -c        prefix lines with occurrence counts\n"
    "  -d        print only repeated lines\n"
    "  -u        print only unique lines\n"
    "  -i        ignore case\n"
    "  --help    show this help";

namespace {

// The flags are independent. With both repeated and unique set no group passes both filters, and
// nothing is printed.
struct Options {
  bool count = false, repeated = false, unique = false, ignoreCase = false;
  std::vector<std::string> operands;
};

constexpr LongOption kUniqLongs[] = {
    {"--count", 'c'},
    {"--repeated", 'd'},
    {"--ignore-case", 'i'},
    {"--unique", 'u'},
};

// An unknown long option reads as letters, of which the second dash is the
// first unknown one.
const ArgSyntax kUniqSyntax = {
    .letters = "cdiu",
    .longs = kUniqLongs,
    .invalidWord = "invalid option -- '-'",
};

Result<Options> parseUniqOptions(const Args& args) {
  Options o;
  ArgWalker w(args, kUniqSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'c': o.count = true; break;
      case 'd': o.repeated = true; break;
      case 'i': o.ignoreCase = true; break;
      case 'u': o.unique = true; break;
    }
  }
  // The loop does not look at errors itself, so this check has to come before the operands are
  // used.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  if (o.operands.size() > 2) return Error::text("extra operand " + quote(o.operands[2]));
  return o;
}

// Whether the output names the file the input comes from. Standard input
// counts too: truncating the output would destroy the input before it is read.
bool readsItsOutput(const Input& in, const std::string& output) {
  struct stat a, b;
  // An output that cannot be examined, such as one that does not exist yet, counts as different;
  // opening it then creates it or reports the error.
  if (fstat(in.fd(), &a) != 0 || stat(output.c_str(), &b) != 0) return false;
  // A terminal or pipe may serve as both standard input and output, since truncation has no stored
  // contents to lose there. Only "-" gets this exception.
  if (in.name() == "-" && !S_ISREG(a.st_mode)) return false;
  return sameFile(a, b);
}

// "%7d %s\n" without a formatting call per group.
void writeCounted(Writer& out, int64_t n, std::string_view line) {
  // A 64-bit value has at most 20 decimal digits, so 24 bytes are enough.
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  uint64_t v = static_cast<uint64_t>(n);
  // Fills the buffer from its end: 12 stores '2', then '1' before it, leaving p on the first
  // digit.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // Pads to seven columns, so 12 gets five spaces. Longer numbers are written whole.
  for (ptrdiff_t w = end - p; w < 7; ++w) out.put(' ');
  out.write(std::string_view(p, static_cast<size_t>(end - p))).put(' ').write(line).put('\n');
}

}  // namespace

// Options and input are dealt with before the output is opened, so a bad option or missing input
// leaves an existing output file untouched.
int cmdUniq(Args args) {
  Result<Options> parsed = parseUniqOptions(args);
  if (!parsed.ok()) return reportError("uniq", parsed.err);
  const Options& o = parsed.value;
  const std::string inName = o.operands.empty() ? "-" : o.operands[0];
  // An empty name means standard output. A "-" here is an ordinary file name, unlike for the
  // input.
  const std::string outName = o.operands.size() > 1 ? o.operands[1] : "";
  Result<Input> in = openInput(inName);
  if (!in.ok()) return reportError("uniq", Error::wrap(inName, in.err));
  int outFd = 1;
  if (!outName.empty()) {
    // Must precede the open below, whose O_TRUNC would already have emptied a shared file.
    if (readsItsOutput(in.value, outName))
      return reportError("uniq", Error::text(outName + ": input and output files are the same"));
    Result<UniqueFd> opened = openFile(outName, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!opened.ok()) return reportError("uniq", Error::wrap(outName, opened.err));
    // From here this function owns the descriptor and closes it at the end.
    outFd = opened.value.release();
  }

  int status = 0;
  {
    Writer out(outFd, 4096, outName.empty() ? std::string_view() : std::string_view(outName));
    auto emit = [&](std::string_view line, int64_t n) {
      if (o.repeated && n <= 1) return;
      if (o.unique && n != 1) return;
      if (o.count) {
        writeCounted(out, n, line);
      } else {
        out.write(line).put('\n');
      }
    };
    LineScanner sc = newLineScanner(in.value);
    std::string first, key, scratch;
    int64_t n = 0;
    std::string_view line;
    while (sc.next(&line)) {
      std::string_view k = line;
      if (o.ignoreCase) {
        scratch.clear();
        appendLowerRunes(scratch, line);
        k = scratch;
      }
      // Compares with the group's first line, or with its lowered key under -i.
      if (n > 0 && k == (o.ignoreCase ? std::string_view(key) : std::string_view(first))) {
        ++n;
        continue;
      }
      if (n > 0) emit(first, n);
      first.assign(line);
      // k views scratch, which the next line overwrites, so the key needs its own copy. first
      // keeps the original case for printing.
      if (o.ignoreCase) key.assign(k);
      n = 1;
    }
    // The last group has no following line to end it. Empty input leaves n at 0 and prints
    // nothing.
    if (n > 0) emit(first, n);
    if (scanErr("uniq", inName, sc)) status = 1;
    status = finishOutput("uniq", out, status);
  }
  // Runs after the block has destroyed the writer. Close can report a delayed write failure, which
  // must change the exit status.
  if (outFd != 1 && ::close(outFd) != 0) {
    fatalf("uniq", "%s: %s", outName.c_str(), Error::fromErrno("close", outName).str().c_str());
    status = 1;
  }
  if (Error err = in.value.close()) {
    fatalf("uniq", "%s: %s", inName.c_str(), err.str().c_str());
    status = 1;
  }
  return status;
}

}  // namespace kez
