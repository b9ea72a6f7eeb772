// head and tail. Both copy bytes as they are (no line-length limit, no
// carriage-return handling): lines are found with memchr over blocks and
// whole block pieces go to the writer, so a line is never held on its own.
//
// tail keeps the last part of a stream as a queue of full blocks and drops a
// block from the front once the blocks after it already hold enough; at the
// end the start is found by walking back from the last block. For a large
// regular file it does the same walk with pread from the end of the file and
// never reads the rest.
#include "text/head_tail.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/byte_scan.h"
#include "frame/clock.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "text/count.h"
#include "text/text_applets.h"

namespace kez {

extern const char kHeadHelp[] =
    "Usage: head [OPTION]... [FILE]...\n"
    "Print the beginning of each FILE.\n"
    "\n"
    "Options:\n"
    "  -n NUM    output NUM leading lines (default 10)\n"
    "  -c NUM    output NUM leading bytes\n"
    "  -q/-v     suppress/force headers\n"
    "  --help    show this help";

extern const char kTailHelp[] =
    "Usage: tail [OPTION]... [FILE]\n"
    "Print the last part of FILE.\n"
    "\n"
    "Options:\n"
    "  -n NUM    print the last NUM lines; +NUM starts at line NUM\n"
    "  -c NUM    print the last NUM bytes; +NUM starts at byte NUM\n"
    "  -f        follow one file by descriptor\n"
    "  -q/-v     suppress/force headers\n"
    "  --help    show this help";

namespace {

// Standard input is read in small blocks so that head leaves as much of a
// shared pipe as it can to whoever reads after it; files opened here can
// take big blocks.
constexpr size_t kSmallBlock = 4096;
constexpr size_t kBigBlock = 64 * 1024;
constexpr size_t kFollowBlock = 32768;
// Below this a regular file is read from the front: files of the kernel's
// pseudo filesystems report sizes that do not match their contents.
constexpr off_t kSeekThreshold = 256 * 1024;

using Buffer = std::unique_ptr<char[]>;

Error copyRest(Writer& out, Reader& in, size_t blockSize) {
  Buffer buf(new char[blockSize]);
  for (;;) {
    Error err;
    ssize_t n = in.read(buf.get(), blockSize, &err);
    if (n < 0) return err;
    if (n == 0) return out.err();
    out.write(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (out.err()) return out.err();
  }
}

Error discardRest(Reader& in) {
  Buffer buf(new char[kBigBlock]);
  for (;;) {
    Error err;
    ssize_t n = in.read(buf.get(), kBigBlock, &err);
    if (n < 0) return err;
    if (n == 0) return {};
  }
}

// The current offset and size of a regular file worth seeking in, or false.
bool seekable(int fd, off_t* offset, off_t* size) {
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kSeekThreshold) return false;
  off_t cur = lseek(fd, 0, SEEK_CUR);
  if (cur < 0 || cur > st.st_size) return false;
  *offset = cur;
  *size = st.st_size;
  return true;
}

Error seekTo(int fd, off_t pos) {
  if (lseek(fd, pos, SEEK_SET) < 0) return Error::fromErrno("seek");
  return {};
}

constexpr size_t kNotFound = ~size_t{0};

// Passes newlines forward from p towards end, one from *count (> 0) each:
// the position after the newline that brings it to zero, or nullptr when end
// comes first.
const char* passNewlines(const char* p, const char* end, int64_t* count) {
  for (;;) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) return nullptr;
    p = nl + 1;
    if (--*count == 0) return p;
  }
}

// Passes newlines backwards from p[end], one from *count (> 0) each: the
// offset of the newline that brings it to zero, or kNotFound when p comes
// first.
size_t passNewlinesBack(const char* p, size_t end, int64_t* count) {
  while (end > 0) {
    const void* nl = memrchr(p, '\n', end);
    if (nl == nullptr) break;
    end = static_cast<size_t>(static_cast<const char*>(nl) - p);
    if (--*count == 0) return end;
  }
  return kNotFound;
}

// A buffer of size bytes: one given back to spare earlier, or a new one.
Buffer reuseOrNew(std::vector<Buffer>& spare, size_t size) {
  if (spare.empty()) return Buffer(new char[size]);
  Buffer b = std::move(spare.back());
  spare.pop_back();
  return b;
}

// Skips count lines; *rest receives the bytes after them in the block that
// held the last skipped newline. Returns false at the end of the input.
struct Skipped {
  Buffer buf;
  size_t start = 0, end = 0;
};

Error skipLines(Reader& in, int64_t count, size_t blockSize, Skipped* s, bool* ended) {
  s->buf.reset(new char[blockSize]);
  *ended = false;
  while (count > 0) {
    Error err;
    ssize_t n = in.read(s->buf.get(), blockSize, &err);
    if (n < 0) return err;
    if (n == 0) {
      *ended = true;
      return {};
    }
    const char* b = s->buf.get();
    if (const char* p = passNewlines(b, b + n, &count)) {
      s->start = static_cast<size_t>(p - b);
      s->end = static_cast<size_t>(n);
    }
  }
  return {};
}

// A block of the tail queue.
struct Block {
  Buffer data;
  size_t len = 0;
  int64_t newlines = 0;
};

// Fills a block from in until it is full or the input ends.
Error fillBlock(Reader& in, Block& b, size_t cap, bool* ended) {
  b.len = 0;
  *ended = false;
  while (b.len < cap) {
    Error err;
    ssize_t n = in.read(b.data.get() + b.len, cap - b.len, &err);
    if (n < 0) return err;
    if (n == 0) {
      *ended = true;
      return {};
    }
    b.len += static_cast<size_t>(n);
  }
  return {};
}

// Finds where the last count lines start in the bytes of blocks[0..],
// walking back from the end: the position after the count-th newline from
// the end, not counting a newline that is the very last byte.
void lastLinesStart(const std::deque<Block>& blocks, int64_t count, size_t* block, size_t* off) {
  *block = 0;
  *off = 0;
  bool skipLast = false;
  for (size_t i = blocks.size(); i-- > 0;) {
    if (blocks[i].len > 0) {
      skipLast = blocks[i].data[blocks[i].len - 1] == '\n';
      break;
    }
  }
  for (size_t i = blocks.size(); i-- > 0;) {
    size_t end = blocks[i].len;
    if (skipLast && end > 0) {
      --end;
      skipLast = false;
    }
    size_t at = passNewlinesBack(blocks[i].data.get(), end, &count);
    if (at != kNotFound) {
      *block = i;
      *off = at + 1;
      return;
    }
  }
}

Error lastLinesOfStream(Writer& out, Reader& in, int64_t count) {
  std::deque<Block> blocks;
  std::vector<Buffer> spare;
  int64_t newlines = 0;
  for (;;) {
    Block b;
    b.data = reuseOrNew(spare, kBigBlock);
    bool ended;
    Error err = fillBlock(in, b, kBigBlock, &ended);
    if (err) return err;
    b.newlines = static_cast<int64_t>(countNewlines(b.data.get(), b.len));
    newlines += b.newlines;
    blocks.push_back(std::move(b));
    // The front block can go once the blocks after it hold count whole lines
    // (count + 1 newlines: the first of them may end a line begun earlier).
    while (blocks.size() > 1 && newlines - blocks.front().newlines > count) {
      newlines -= blocks.front().newlines;
      spare.push_back(std::move(blocks.front().data));
      blocks.pop_front();
    }
    if (ended) break;
  }
  size_t first, off;
  lastLinesStart(blocks, count, &first, &off);
  for (size_t i = first; i < blocks.size(); ++i) {
    size_t from = i == first ? off : 0;
    out.write(std::string_view(blocks[i].data.get() + from, blocks[i].len - from));
  }
  return out.err();
}

// The same walk over a file read backwards with pread. Sets *fallback when
// the file turned out shorter than its size said.
Error lastLinesOfFile(int fd, off_t start, off_t size, int64_t count, bool* fallback) {
  *fallback = false;
  Buffer buf(new char[kBigBlock]);
  off_t pos = size;  // bytes before pos are still to be searched
  off_t from = start;
  bool first = true;
  while (pos > start) {
    size_t want = static_cast<size_t>(std::min<off_t>(pos - start, static_cast<off_t>(kBigBlock)));
    off_t at = pos - static_cast<off_t>(want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = pread(fd, buf.get() + got, want - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno("read");
      if (n == 0) {
        *fallback = true;
        return {};
      }
      got += static_cast<size_t>(n);
    }
    size_t end = want;
    if (first) {
      first = false;
      if (buf[end - 1] == '\n') --end;
    }
    size_t hit = passNewlinesBack(buf.get(), end, &count);
    if (hit != kNotFound) {
      from = at + static_cast<off_t>(hit) + 1;
      break;
    }
    pos = at;
  }
  return seekTo(fd, from);
}

// Reads go into the free end of the last block, and a new block starts only
// when it is full, so input that arrives in small pieces takes no more room
// than the count and one block.
Error lastBytesOfStream(Writer& out, Reader& in, int64_t count) {
  std::deque<Block> blocks;
  std::vector<Buffer> spare;
  int64_t total = 0;
  for (;;) {
    if (blocks.empty() || blocks.back().len == kFollowBlock) {
      Block b;
      b.data = reuseOrNew(spare, kFollowBlock);
      blocks.push_back(std::move(b));
    }
    Block& b = blocks.back();
    Error err;
    ssize_t n = in.read(b.data.get() + b.len, kFollowBlock - b.len, &err);
    if (n < 0) return err;
    if (n == 0) break;
    b.len += static_cast<size_t>(n);
    total += n;
    while (total - static_cast<int64_t>(blocks.front().len) >= count) {
      total -= static_cast<int64_t>(blocks.front().len);
      spare.push_back(std::move(blocks.front().data));
      blocks.pop_front();
    }
  }
  size_t skip = total > count ? static_cast<size_t>(total - count) : 0;
  for (const Block& b : blocks) {
    out.write(std::string_view(b.data.get() + skip, b.len - skip));
    skip = 0;
  }
  return out.err();
}

}  // namespace

Error emitFirstLines(Writer& out, Reader& in, int64_t count, size_t blockSize) {
  if (count <= 0) return {};
  Buffer buf(new char[blockSize]);
  for (;;) {
    Error err;
    ssize_t n = in.read(buf.get(), blockSize, &err);
    if (n < 0) return err;
    if (n == 0) return out.err();
    const char* b = buf.get();
    if (const char* p = passNewlines(b, b + n, &count)) {
      out.write(std::string_view(b, static_cast<size_t>(p - b)));
      return out.err();
    }
    out.write(std::string_view(b, static_cast<size_t>(n)));
    if (out.err()) return out.err();
  }
}

Error emitFirstBytes(Writer& out, Reader& in, int64_t count, size_t blockSize) {
  if (count <= 0) return {};
  Buffer buf(new char[blockSize]);
  while (count > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(blockSize)));
    Error err;
    ssize_t n = in.read(buf.get(), want, &err);
    if (n < 0) return err;
    if (n == 0) break;
    out.write(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (out.err()) return out.err();
    count -= n;
  }
  return out.err();
}

Error emitLastLines(Writer& out, Reader& in, int64_t count, bool fromStart, int fd) {
  off_t start, size;
  bool seek = seekable(fd, &start, &size);
  if (fromStart) {
    if (count <= 1) return copyRest(out, in, kBigBlock);
    Skipped s;
    bool ended;
    Error err = skipLines(in, count - 1, kBigBlock, &s, &ended);
    if (err || ended) return err;
    out.write(std::string_view(s.buf.get() + s.start, s.end - s.start));
    if (out.err()) return out.err();
    return copyRest(out, in, kBigBlock);
  }
  if (count == 0) {
    if (seek && lseek(fd, 0, SEEK_END) >= 0) return {};
    return discardRest(in);
  }
  if (seek) {
    bool fallback;
    Error err = lastLinesOfFile(fd, start, size, count, &fallback);
    if (err) return err;
    if (!fallback) return copyRest(out, in, kBigBlock);
    if ((err = seekTo(fd, start))) return err;
  }
  return lastLinesOfStream(out, in, count);
}

Error emitLastBytes(Writer& out, Reader& in, int64_t count, bool fromStart, int fd) {
  off_t start, size;
  bool seek = seekable(fd, &start, &size);
  if (fromStart) {
    if (count >= 2) {
      int64_t skip = count - 1;
      if (seek) {
        off_t to = skip > size - start ? size : start + static_cast<off_t>(skip);
        if (Error err = seekTo(fd, to)) return err;
      } else {
        Buffer buf(new char[kFollowBlock]);
        while (skip > 0) {
          size_t want = static_cast<size_t>(std::min<int64_t>(skip, kFollowBlock));
          Error err;
          ssize_t n = in.read(buf.get(), want, &err);
          if (n < 0) return err;
          if (n == 0) return out.err();
          skip -= n;
        }
      }
    }
    return copyRest(out, in, kFollowBlock);
  }
  if (count == 0) {
    if (seek && lseek(fd, 0, SEEK_END) >= 0) return {};
    return discardRest(in);
  }
  if (seek) {
    off_t to = count >= size - start ? start : size - static_cast<off_t>(count);
    if (Error err = seekTo(fd, to)) return err;
    return copyRest(out, in, kFollowBlock);
  }
  return lastBytesOfStream(out, in, count);
}

Error followFile(Writer& out, Reader& in) {
  Buffer buf(new char[kFollowBlock]);
  for (;;) {
    Error err;
    ssize_t n = in.read(buf.get(), kFollowBlock, &err);
    if (n < 0) return err;
    if (n == 0) {
      sleepFor(std::chrono::milliseconds(200));
      continue;
    }
    out.write(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (Error e = out.flush()) return e;
  }
}

Result<TailCount> parseTailCount(std::string_view text) {
  Result<TailCount> r;
  while (!text.empty()) {
    size_t len = 0;
    if (!isSpaceRune(decodeRune(text, 0, &len))) break;
    text.remove_prefix(len);
  }
  if (!text.empty() && text[0] == '+') {
    r.value.fromStart = true;
    text.remove_prefix(1);
  } else if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
  }
  Result<int64_t> c = parseCount(text);
  r.value.count = c.value;
  r.err = c.err;
  return r;
}

namespace {

struct Options {
  bool bytes = false;
  int64_t count = 10;
  bool fromStart = false;
  bool quiet = false, verbose = false, follow = false;
  std::vector<std::string> operands;
};

constexpr LongOption kHeadLongs[] = {
    {"--quiet", 'q'},
    {"--silent", 'q'},
    {"--verbose", 'v'},
};
constexpr LongOption kTailLongs[] = {
    {"--quiet", 'q'},
    {"--silent", 'q'},
    {"--verbose", 'v'},
    {"--follow", 'f'},
};

const ArgSyntax kHeadSyntax = {
    .letters = "",
    .valueLetters = "nc",
    .longs = kHeadLongs,
    .invalidWord = "invalid option -- %q",
};
const ArgSyntax kTailSyntax = {
    .letters = "",
    .valueLetters = "nc",
    .longs = kTailLongs,
    .invalidWord = "invalid option -- %q",
};

// head's count is a plain count; tail's may count from the start ("+5").
Result<TailCount> parseLength(std::string_view text, bool tail) {
  if (tail) return parseTailCount(text);
  Result<int64_t> n = parseCount(text);
  if (!n.ok()) return n.err;
  return TailCount{n.value, false};
}

// head's or tail's options.
Result<Options> parseHeadTailOptions(const Args& args, bool tail) {
  Options o;
  ArgWalker w(args, tail ? kTailSyntax : kHeadSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'n':
      case 'c': {
        Result<TailCount> c = parseLength(w.value(), tail);
        if (!c.ok()) return Error::text("invalid number: " + quote(w.value()));
        o.count = c.value.count;
        o.fromStart = c.value.fromStart;
        o.bytes = w.id() == 'c';
        break;
      }
      case 'q': o.quiet = true; break;
      case 'v': o.verbose = true; break;
      case 'f':
        if (tail) {
          o.follow = true;
          break;
        }
        [[fallthrough]];
      // An unknown letter is named as the word "-x" it makes alone.
      default: return Error::text("invalid option -- " + quote(std::string{'-', w.text()[0]}));
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

void writeHeader(Writer& out, size_t index, const std::string& name) {
  if (index > 0) out.put('\n');
  out << "==> " << (name == "-" ? std::string_view("standard input") : std::string_view(name))
      << " <==\n";
}

void readFailed(const char* applet, const std::string& name, const Error& e) {
  fatalf(applet, "error reading '%s': %s", name.c_str(), errText(e).c_str());
}

// The loop both applets share: each operand ("-" when there are none) is
// opened, headed when there are several or -v asks, and handed to body,
// which reports failures through failed(). body returns false when the
// output failed (it has said so): the run ends there with status 1. A
// failure while the writer holds an error is that lost output, not a fault
// of the input: the run ends there too, and the loss is said once.
template <class Body>
int eachOperand(const char* applet, Options& o, Body body) {
  bool headers = (o.operands.size() > 1 || o.verbose) && !o.quiet;
  if (o.operands.empty()) o.operands.push_back("-");
  Writer out(1);
  int status = 0;
  for (size_t i = 0; i < o.operands.size(); ++i) {
    const std::string& name = o.operands[i];
    Result<Input> in = openInput(name);
    if (!in.ok()) {
      fatalf(applet, "cannot open '%s' for reading: %s", name.c_str(), errText(in.err).c_str());
      status = 1;
      continue;
    }
    if (headers) writeHeader(out, i, name);
    auto failed = [&](const Error& e) {
      if (out.err()) return;
      readFailed(applet, name, e);
      status = 1;
    };
    if (!body(out, in.value, name, failed)) {
      (void)in.value.close();
      return 1;
    }
    if (out.err()) {
      (void)in.value.close();
      return finishOutputText(applet, out, 1);
    }
    if (Error ce = in.value.close()) failed(ce);
  }
  return finishOutputText(applet, out, status);
}

}  // namespace

int cmdHead(Args args) {
  Result<Options> parsed = parseHeadTailOptions(args, false);
  if (!parsed.ok()) return reportError("head", parsed.err);
  const Options& o = parsed.value;
  return eachOperand("head", parsed.value,
                     [&](Writer& out, Input& in, const std::string& name, auto& failed) {
                       size_t block = name == "-" ? kSmallBlock : kBigBlock;
                       Error err = o.bytes ? emitFirstBytes(out, in, o.count, block)
                                           : emitFirstLines(out, in, o.count, block);
                       if (err) failed(err);
                       return true;
                     });
}

int cmdTail(Args args) {
  Result<Options> parsed = parseHeadTailOptions(args, true);
  if (!parsed.ok()) return reportError("tail", parsed.err);
  const Options& o = parsed.value;
  if (o.follow && o.operands.size() > 1)
    return reportError("tail", Error::text("following multiple files is not supported"));
  return eachOperand("tail", parsed.value,
                     [&](Writer& out, Input& in, const std::string& name, auto& failed) {
                       Error err = o.bytes ? emitLastBytes(out, in, o.count, o.fromStart, in.fd())
                                           : emitLastLines(out, in, o.count, o.fromStart, in.fd());
                       if (err) failed(err);
                       if (Error fe = out.flush()) {
                         reportError("tail", writeErrorText(fe));
                         return false;
                       }
                       if (o.follow && name != "-") failed(followFile(out, in));
                       return true;
                     });
}

}  // namespace kez
