// cat: plain mode hands each input to the stream copy, so large files move in
// the kernel where it can; the line options stream every input through one
// reader and one output buffer, with the line counter and the empty-line
// state running on across the files. The output is cut as 4 KiB blocks
// would cut it: on a terminal each block goes out when full, elsewhere many
// blocks go out together, and before a message the whole blocks made so far,
// so that output and messages keep their order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileutils/fileutils_applets.h"
#include "fileutils/stream_copy.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/byte_scan.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/stat_fields.h"
#include "frame/unicode.h"

namespace kez {

extern const char kCatHelp[] =
    "Usage: cat [OPTION]... [FILE]...\n"
    "Concatenate FILEs to standard output. FILE '-' means standard input.\n\n"
    "Options:\n"
    "  -n        number all output lines\n"
    "  -b        number nonempty lines (overrides -n)\n"
    "  -E        display '$' at newline boundaries\n"
    "  -s        squeeze repeated empty lines\n"
    "  -T        show tab characters as ^I\n"
    "  -A        equivalent to -ET\n"
    "  --help    show this help";

namespace {

struct CatOptions {
  bool number = false, nonblank = false, ends = false, squeeze = false, tabs = false;
  std::vector<std::string> files;
  bool plain() const { return !number && !nonblank && !ends && !squeeze && !tabs; }
};

// Letters are checked here rather than by the walker, so that a stray byte
// is named as the replacement character. Any "--" word is read as letters,
// so its first letter, '-', is the one reported.
const ArgSyntax kCatSyntax{.invalidWord = "invalid option -- '-'"};

Result<CatOptions> parseCatOptions(const Args& args) {
  ArgWalker w(args, kCatSyntax);
  CatOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 'n': o.number = true; break;
      case 'b': o.nonblank = true; break;
      case 'E': o.ends = true; break;
      case 's': o.squeeze = true; break;
      case 'T': o.tabs = true; break;
      case 'A': o.ends = o.tabs = true; break;
      default: {
        std::string c;
        appendRune(c, static_cast<char32_t>(w.id()));
        return Error::text(strf("invalid option -- '%s'", c.c_str()));
      }
    }
  }
  if (w.failed()) return w.error();
  o.files = w.takeOperands();
  if (o.files.empty()) o.files.push_back("-");
  return o;
}

// The line filter; its state runs on from one input to the next. It owns the
// output buffer: the first failed write sticks, and everything after it is
// dropped.
class LineFilter {
 public:
  LineFilter(const CatOptions& o, bool batched)
      : o_(o), cap_(batched ? kBatch : kBlock), buf_(new char[cap_]) {
    memset(number_, ' ', sizeof number_);
    number_[kDigitsEnd - 1] = '1';
    number_[kDigitsEnd] = '\t';
    numberStart_ = kDigitsEnd - 1;
  }

  void startInput() { atLineStart_ = true; }
  size_t pending() const { return used_; }

  void feed(const char* p, size_t n) {
    if (!o_.number && !o_.nonblank && !o_.squeeze) {
      feedMarked(p, n);
      return;
    }
    while (n > 0) {
      if (atLineStart_) {
        if (*p == '\n') {
          ++p, --n;
          if (o_.squeeze && lastEmpty_) continue;
          if (o_.number && !o_.nonblank) writeNumber();
          endLine();
          lastEmpty_ = true;
          continue;
        }
        if (o_.number || o_.nonblank) writeNumber();
        lastEmpty_ = false;
        atLineStart_ = false;
      }
      const char* nl = static_cast<const char*>(memchr(p, '\n', n));
      size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : n;
      writeText(p, len);
      p += len, n -= len;
      if (nl != nullptr) {
        endLine();
        ++p, --n;
        atLineStart_ = true;
      }
    }
  }

  // Writes what is buffered; the first write error of the run.
  Error flush() {
    write(used_);
    return err_;
  }

  // Writes the whole blocks made so far, before a message.
  void flushBlocks() { write(used_ - (written_ + used_) % kBlock); }

 private:
  static constexpr size_t kBlock = 4096;
  static constexpr size_t kBatch = 16 * kBlock;

  // Writes the first n buffered bytes and keeps the rest.
  void write(size_t n) {
    if (!err_ && n > 0) err_ = writeAll(1, std::string_view(buf_.get(), n), "");
    std::memmove(buf_.get(), buf_.get() + n, used_ - n);
    used_ -= n;
    written_ += n;
  }
  static constexpr size_t kDigitsEnd = 24;  // the tab's place in number_
  static constexpr size_t kWidth = 6;

  void append(const char* p, size_t n) {
    if (err_) return;
    while (used_ + n > cap_) {
      size_t room = cap_ - used_;
      memcpy(buf_.get() + used_, p, room);
      used_ = cap_;
      p += room, n -= room;
      if (flush()) return;
    }
    memcpy(buf_.get() + used_, p, n);
    used_ += n;
  }

  void endLine() {
    if (o_.ends) {
      append("$\n", 2);
    } else {
      append("\n", 1);
    }
  }

  // With only -E and -T lines need no state: the marks are put in one pass
  // over the bytes, through a staging area, so that the output buffer cuts
  // the text exactly as it would cut it piece by piece.
  void feedMarked(const char* p, size_t n) {
    // The bytes to mark; a flag that is off repeats the other's byte.
    const char first = o_.tabs ? '\t' : '\n';
    const char second = o_.ends ? '\n' : '\t';
    char stage[8192];
    while (n > 0) {
      // Room for every byte marked (two bytes each).
      size_t take = std::min(n, sizeof stage / 2);
      char* o = stage;
      size_t i = 0;
      while (i < take) {
        size_t run = copyUntilEitherByte(o, p + i, take - i, first, second);
        i += run, o += run;
        if (i == take) break;
        char c = p[i++];
        if (c == '\t' && o_.tabs) {
          *o++ = '^';
          *o++ = 'I';
        } else if (c == '\n' && o_.ends) {
          *o++ = '$';
          *o++ = '\n';
        } else {
          *o++ = c;
        }
      }
      append(stage, static_cast<size_t>(o - stage));
      p += take, n -= take;
    }
  }

  // The counter is kept as right-aligned decimal text and counted up in
  // place; written "%6d\t".
  void writeNumber() {
    size_t from = numberStart_ < kDigitsEnd - kWidth ? numberStart_ : kDigitsEnd - kWidth;
    append(number_ + from, kDigitsEnd + 1 - from);
    size_t i = kDigitsEnd - 1;
    while (number_[i] == '9') number_[i--] = '0';
    number_[i] = number_[i] == ' ' ? '1' : static_cast<char>(number_[i] + 1);
    if (i < numberStart_) numberStart_ = i;
  }

  void writeText(const char* p, size_t n) {
    if (!o_.tabs) {
      append(p, n);
      return;
    }
    while (n > 0) {
      const char* tab = static_cast<const char*>(memchr(p, '\t', n));
      size_t len = tab != nullptr ? static_cast<size_t>(tab - p) : n;
      append(p, len);
      if (tab == nullptr) return;
      append("^I", 2);
      p += len + 1, n -= len + 1;
    }
  }

  const CatOptions& o_;
  char number_[kDigitsEnd + 1];  // 20 digits hold every 64-bit count
  size_t numberStart_;
  bool lastEmpty_ = false;
  bool atLineStart_ = true;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;  // bytes handed to the output so far
  Error err_;
};

// True when the input is the very file standard output writes to, placed so
// that the copy would read back what it writes and never reach the end.
// pending is what is buffered for standard output but not yet written.
bool readsItsOwnOutput(int inFd, size_t pending) {
  struct stat in, out;
  if (fstat(inFd, &in) != 0 || fstat(1, &out) != 0) return false;
  if (!S_ISREG(in.st_mode) || !sameFile(in, out)) return false;
  off_t inOff = lseek(inFd, 0, SEEK_CUR);
  off_t outOff = lseek(1, 0, SEEK_CUR);
  if (outOff >= 0) outOff += static_cast<off_t>(pending);
  if (inOff < 0 || outOff < 0 || in.st_size <= inOff) return false;
  int flags = fcntl(1, F_GETFL);
  return (flags >= 0 && (flags & O_APPEND) != 0) || outOff > inOff;
}

}  // namespace

int cmdCat(Args args) {
  bool failed = false;
  Result<CatOptions> parsed = parseCatOptions(args);
  if (!parsed.ok()) return reportError("cat", parsed.err);
  const CatOptions& o = parsed.value;

  const bool plain = o.plain();
  LineFilter filter(o, isatty(1) != 1);
  // Messages come after the output made before them.
  auto message = [&](const std::string& name, const std::string& text) {
    if (!plain) filter.flushBlocks();
    fatalf("cat", "%s: %s", name.c_str(), text.c_str());
    failed = true;
  };
  Error plainWriteErr;  // a failed write of standard output in plain mode sticks
  std::unique_ptr<char[]> buf;
  constexpr size_t kReadSize = 64 * 1024;

  for (const std::string& name : o.files) {
    Result<Input> opened = openInput(name);
    if (!opened.ok()) {
      message(name, errText(opened.err));
      continue;
    }
    Input& in = opened.value;
    // Once standard output is lost, nothing more is copied; the loss is said
    // once, at the end, and never as a fault of an input.
    if (!plainWriteErr) {
      if (readsItsOwnOutput(in.fd(), filter.pending())) {
        message(name, "input file is output file");
      } else if (plain) {
        CopyResult r = streamCopy(in.fd(), 1, name == "-" ? "/dev/stdin" : name, "");
        if (r.writeFailed) {
          plainWriteErr = r.err;
        } else if (r.err) {
          message(name, errText(r.err));
        }
      } else {
        if (!buf) buf.reset(new char[kReadSize]);
        filter.startInput();
        for (;;) {
          Error err;
          ssize_t n = in.read(buf.get(), kReadSize, &err);
          if (n == 0) break;
          if (n < 0) {
            message(name, errText(err));
            break;
          }
          filter.feed(buf.get(), static_cast<size_t>(n));
        }
      }
    }
    if (Error e = in.close()) message(name, errText(e));
  }

  Error werr = plainWriteErr ? plainWriteErr : filter.flush();
  if (werr) return reportError("cat", writeErrorText(werr));
  return failed ? 1 : 0;
}

}  // namespace kez
