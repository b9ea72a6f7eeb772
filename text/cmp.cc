// cmp: the first byte at which two inputs differ.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/byte_scan.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/read_input.h"
#include "frame/stat_fields.h"
#include "text/text_applets.h"

namespace kez {

extern const char kCmpHelp[] =
    "Usage: cmp [-s] FILE1 FILE2\n"
    "Report the offset and line number where two files first differ.\n\n"
    "Options:\n"
    "  -s        report nothing; signal the result through the exit status\n"
    "  --help    show this help";

namespace {

// The position of the first difference in the first n bytes, or n.
size_t firstDifference(const char* a, const char* b, size_t n) {
  constexpr size_t kStep = 4096;
  size_t i = 0;
  while (i < n) {
    size_t len = std::min(kStep, n - i);
    if (memcmp(a + i, b + i, len) != 0) break;
    i += len;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// What a comparison found, once both inputs have been read to their ends.
struct Outcome {
  Error err1, err2;  // the first failure of each input
  int64_t size1 = 0, size2 = 0;
  int64_t common = 0;   // equal bytes before the first difference or the shorter end
  long long lines = 0;  // newlines among them
  char last = 0;        // the last of them
  bool differ = false;
};

// One input read in chunks under the whole-input bound.
class Chunks {
 public:
  static constexpr size_t kChunk = 128 * 1024;

  Chunks(std::string name, Input in)
      : name_(std::move(name)), in_(std::move(in)), buf_(new char[kChunk]) {}

  // Refills the buffer: until it is full, the input ends or reading fails.
  // Once the input is done the buffer stays empty.
  void fill() {
    len_ = 0;
    while (len_ < kChunk && !eof_ && !err_) {
      Error e;
      ssize_t n = in_.read(buf_.get() + len_, kChunk - len_, &e);
      if (n < 0) {
        err_ = e;
      } else if (n == 0) {
        eof_ = true;
      } else {
        len_ += static_cast<size_t>(n);
        total_ += n;
        if (total_ > kReadInputLimit) err_ = inputTooLong(name_);
      }
    }
  }
  bool done() const { return eof_ || err_; }
  const char* data() const { return buf_.get(); }
  size_t len() const { return done() && err_ ? 0 : len_; }
  int64_t total() const { return total_; }
  const Error& err() const { return err_; }
  void fail(Error e) { err_ = std::move(e); }

 private:
  std::string name_;
  Input in_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  int64_t total_ = 0;
  bool eof_ = false;
  Error err_;
};

// An input over the bound that says so through its size is refused unread.
Error sizeCheck(const std::string& name, const Input& in) {
  return remainingSize(in) > kReadInputLimit ? inputTooLong(name) : Error{};
}

// Two inputs that draw from one stream (standard input named twice, or one
// pipe reached under two names) cannot be read side by side.
bool sharesStream(const Input& a, const Input& b) {
  if (a.fd() == b.fd()) return true;
  struct stat sa, sb;
  if (fstat(a.fd(), &sa) != 0 || fstat(b.fd(), &sb) != 0) return false;
  return !S_ISREG(sa.st_mode) && sameFile(sa, sb);
}

Outcome compareHeld(const std::string& a, const std::string& b) {
  Outcome o;
  size_t n = std::min(a.size(), b.size());
  size_t d = firstDifference(a.data(), b.data(), n);
  o.size1 = static_cast<int64_t>(a.size());
  o.size2 = static_cast<int64_t>(b.size());
  o.common = static_cast<int64_t>(d);
  o.lines = static_cast<long long>(countNewlines(a.data(), d));
  o.last = d > 0 ? a[d - 1] : 0;
  o.differ = d < n;
  return o;
}

// The first input read whole, then the second, as the outcome is defined.
Outcome compareWhole(Input& in1, const std::string& name1, Input& in2, const std::string& name2) {
  Outcome o;
  Result<std::string> one = readInputFrom(in1, name1);
  if (!one.ok()) {
    o.err1 = one.err;
    return o;
  }
  Result<std::string> two = readInputFrom(in2, name2);
  if (!two.ok()) {
    o.err2 = two.err;
    return o;
  }
  return compareHeld(one.value, two.value);
}

// Compares the inputs a chunk at a time. The outcome is the one of reading
// each input whole first: a failure of the first input wins over everything,
// one of the second over any difference, and both are read to the end even
// after the answer is known, since a later failure still changes it.
Outcome compareInputs(const std::string& name1, const std::string& name2) {
  Outcome o;
  Result<Input> in1 = openInput(name1);
  if (!in1.ok()) {
    o.err1 = in1.err;
    return o;
  }
  if (Error e = sizeCheck(name1, in1.value)) {
    o.err1 = e;
    return o;
  }
  Result<Input> in2 = openInput(name2);
  Error pre2 = in2.ok() ? sizeCheck(name2, in2.value) : in2.err;
  if (!pre2 && sharesStream(in1.value, in2.value))
    return compareWhole(in1.value, name1, in2.value, name2);
  Chunks a(name1, std::move(in1.value));
  Chunks b(name2, std::move(in2.value));
  if (pre2) b.fail(pre2);
  bool decided = false;
  for (;;) {
    a.fill();
    if (a.err()) break;
    b.fill();
    if (!decided) {
      if (b.err()) {
        decided = true;
      } else {
        size_t n = std::min(a.len(), b.len());
        size_t d = firstDifference(a.data(), b.data(), n);
        o.lines += static_cast<long long>(countNewlines(a.data(), d));
        o.common += static_cast<int64_t>(d);
        if (d > 0) o.last = a.data()[d - 1];
        if (d < n) {
          o.differ = true;
          decided = true;
        } else if (a.len() != b.len()) {
          decided = true;  // the shorter chunk is the end of its input
        }
      }
    }
    if (a.done() && b.done()) break;
  }
  o.err1 = a.err();
  o.err2 = b.err();
  o.size1 = a.total();
  o.size2 = b.total();
  return o;
}

}  // namespace

namespace {

struct CmpOptions {
  bool silent = false;
  std::string name1, name2;
};

constexpr int kDash = kArgFirstFreeId;

constexpr LongOption kCmpLongs[] = {
    {"--silent", 's'},
    {"--quiet", 's'},
};

// Options are whole words before the first file; "-" there is refused as an
// option, so standard input as the first file follows "--".
const ArgSyntax kCmpSyntax = {
    .letters = "s",
    .longs = kCmpLongs,
    .clusters = false,
    .permute = false,
    .special = [](std::string_view w) { return w == "-" ? kDash : kArgPass; },
    .invalidWord = "unsupported option %q",
};

Result<CmpOptions> parseCmpOptions(const Args& args) {
  CmpOptions o;
  ArgWalker w(args, kCmpSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 's': o.silent = true; break;
      case kDash: return w.fail("unsupported option %q");
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> operands = w.takeOperands();
  if (operands.size() != 2) return Error::text("expected two files");
  o.name1 = std::move(operands[0]);
  o.name2 = std::move(operands[1]);
  return o;
}

}  // namespace

int cmdCmp(Args args) {
  Result<CmpOptions> parsed = parseCmpOptions(args);
  if (!parsed.ok()) return reportError("cmp", parsed.err, 2);
  const bool silent = parsed.value.silent;
  const std::string& name1 = parsed.value.name1;
  const std::string& name2 = parsed.value.name2;
  Outcome o = compareInputs(name1, name2);
  if (o.err1 || o.err2)
    return reportError("cmp", Error::wrap(o.err1 ? name1 : name2, o.err1 ? o.err1 : o.err2), 2);
  if (o.differ) {
    if (silent) return 1;
    std::string line = strf("%s %s differ: byte %lld, line %lld\n", name1.c_str(), name2.c_str(),
                            static_cast<long long>(o.common) + 1, o.lines + 1);
    if (Error e = writeAll(1, line, "/dev/stdout")) return reportError("cmp", writeError(e), 2);
    return 1;
  }
  if (o.size1 == o.size2) return 0;
  if (silent) return 1;
  const std::string& shorter = o.size1 < o.size2 ? name1 : name2;
  long long n = static_cast<long long>(o.common);
  std::string msg;
  if (n == 0) {
    msg = strf("cmp: EOF on '%s' which is empty\n", shorter.c_str());
  } else if (o.last == '\n') {
    msg = strf("cmp: EOF on '%s' after byte %lld, line %lld\n", shorter.c_str(), n, o.lines);
  } else {
    msg = strf("cmp: EOF on '%s' after byte %lld, in line %lld\n", shorter.c_str(), n, o.lines + 1);
  }
  (void)writeAll(2, msg, "/dev/stderr");
  return 1;
}

}  // namespace kez
