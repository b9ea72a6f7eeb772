// dd: block copy with separate input and output block sizes.
//
// One input buffer and one output buffer are allocated for the whole copy.
// The output buffer holds at most one output block; a piece that does not fit
// tops the buffer up and writes it, and a piece larger than the free space
// that arrives while the buffer is empty is written whole. With equal block
// sizes a full input block is handed over by swapping the two buffers, which
// is the same as copying it into the empty output buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

extern const char kDdHelp[] =
    "Usage: dd [if=FILE] [of=FILE] [bs=N] [count=N] [skip=N] [seek=N]\n"
    "Copy data in blocks. ibs= and obs= set separate block sizes. Supported\n"
    "conversions are notrunc, sync, and noerror; status=none suppresses statistics.\n"
    "Size suffixes include c, w, b, K, kB, M, MB, G, and GB.";

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMaxBlock = 64 * 1024 * 1024;

struct DdOptions {
  std::string in = "-", out = "-";
  int64_t ibs = 512, obs = 512;
  int64_t count = 0;
  bool countSet = false;
  int64_t skip = 0, seek = 0;
  bool notrunc = false, sync = false, noerror = false;
  std::string status;
};

// dd's operands are KEY=VALUE words of its own; there are no dash options.
Result<DdOptions> parseDdOptions(const Args& args) {
  DdOptions o;
  for (const std::string& word : args) {
    size_t eq = word.find('=');
    if (eq == std::string::npos)
      return Error::text(strf("unrecognized operand %s", quote(word).c_str()));
    std::string key = word.substr(0, eq);
    std::string val = word.substr(eq + 1);
    auto number = [&](int64_t* dst, bool block) -> Error {
      Result<int64_t> n = parseDDNumber(val);
      if (!n.ok() || (block && (n.value < 1 || n.value > kMaxBlock)))
        return Error::text(strf("invalid %s %s", key.c_str(), quote(val).c_str()));
      *dst = n.value;
      return {};
    };
    Error e;
    if (key == "if") {
      o.in = val;
    } else if (key == "of") {
      o.out = val;
    } else if (key == "bs") {
      int64_t v = 0;
      e = number(&v, true);
      if (!e) o.ibs = o.obs = v;
    } else if (key == "ibs") {
      e = number(&o.ibs, true);
    } else if (key == "obs") {
      e = number(&o.obs, true);
    } else if (key == "count") {
      e = number(&o.count, false);
      if (!e) o.countSet = true;
    } else if (key == "skip") {
      e = number(&o.skip, false);
    } else if (key == "seek") {
      e = number(&o.seek, false);
    } else if (key == "conv") {
      size_t start = 0;
      for (;;) {
        size_t comma = val.find(',', start);
        std::string item =
            val.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == "notrunc") {
          o.notrunc = true;
        } else if (item == "sync") {
          o.sync = true;
        } else if (item == "noerror") {
          o.noerror = true;
        } else {
          return Error::text(strf("unsupported conversion %s", quote(item).c_str()));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (key == "status") {
      if (val != "none" && val != "noxfer")
        return Error::text(strf("unsupported status %s", quote(val).c_str()));
      o.status = val;
    } else {
      return Error::text(strf("unrecognized operand %s", quote(word).c_str()));
    }
    if (e) return e;
  }
  return o;
}

// What no single operand shows: the offsets in bytes must fit.
Error validateDdOptions(const DdOptions& o) {
  if (o.skip > kMaxInt64 / o.ibs || o.seek > kMaxInt64 / o.obs)
    return Error::text("skip or seek offset is out of range");
  return {};
}

// The output side: a buffer of one output block in front of the descriptor.
// It keeps the first failure; written() counts only the bytes the kernel
// took, so a block still buffered, or lost with a failed write, is not among
// them.
class BlockOut {
 public:
  BlockOut(int fd, std::string name, size_t cap)
      : fd_(fd), name_(std::move(name)), cap_(cap), buf_(new char[cap]) {}

  void write(const char* p, size_t len) {
    while (len > cap_ - used_ && !err_) {
      size_t n;
      if (used_ == 0) {
        n = writeDirect(p, len);
      } else {
        n = cap_ - used_;
        memcpy(buf_.get() + used_, p, n);
        used_ += n;
        flush();
      }
      p += n;
      len -= n;
    }
    if (err_) return;
    memcpy(buf_.get() + used_, p, len);
    used_ += len;
  }

  // Same as write() for a block held in its own buffer of the same size:
  // when the block fits the empty buffer exactly, the buffers are exchanged
  // instead of copied. A full buffer is written first, as write() would.
  void writeBlock(std::unique_ptr<char[]>& block, size_t blockCap, size_t len) {
    if (blockCap != cap_ || len != cap_ || err_) return write(block.get(), len);
    if (used_ == cap_ && flush()) return;
    if (used_ != 0) return write(block.get(), len);
    std::swap(block, buf_);
    used_ = len;
  }

  const Error& flush() {
    if (err_ || used_ == 0) return err_;
    size_t n = writeDirect(buf_.get(), used_);
    if (n < used_) memmove(buf_.get(), buf_.get() + n, used_ - n);
    used_ -= n;
    return err_;
  }

  const Error& err() const { return err_; }
  int64_t written() const { return written_; }

 private:
  size_t writeDirect(const char* p, size_t len) {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd_, p + done, len - done);
      if (n < 0) {
        int code = errno;
        if (code == EINTR) continue;
        // A vanished reader of standard output ends the process the usual way.
        if (code == EPIPE && fd_ == 1)
          (void)writeAll(fd_, std::string_view(p + done, len - done), name_);
        err_ = Error::sys(code, "write", name_);
        return done;
      }
      done += static_cast<size_t>(n);
      written_ += n;
    }
    return done;
  }

  int fd_;
  std::string name_;
  size_t cap_;
  size_t used_ = 0;
  int64_t written_ = 0;
  std::unique_ptr<char[]> buf_;
  Error err_;
};

struct BlockRead {
  size_t n = 0;      // bytes in the buffer
  bool eof = false;  // the input ended
};

// Reads until the buffer is full, the input ends or a read fails; a failed
// read still reports the bytes read before it.
Result<BlockRead> readBlock(int fd, char* buf, size_t len, const std::string& name) {
  BlockRead b;
  while (b.n < len) {
    ssize_t n = ::read(fd, buf + b.n, len - b.n);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {b, Error::fromErrno("read", name)};
    }
    if (n == 0) {
      b.eof = true;
      break;
    }
    b.n += static_cast<size_t>(n);
  }
  return b;
}

// Sets the output's offset to bytes and makes a shorter regular file that
// long, so that a seek alone sizes an image; it never shortens one.
Error seekOutput(int fd, int64_t bytes, const std::string& name) {
  if (::lseek(fd, bytes, SEEK_SET) < 0) return Error::fromErrno("seek", name);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat", name);
  if (S_ISREG(st.st_mode) && st.st_size < bytes && ::ftruncate(fd, bytes) != 0)
    return Error::fromErrno("truncate", name);
  return {};
}

// Moves the input bytes ahead: by seeking, or on a pipe by reading them
// into buf; an input that ends early ends the skip.
Error skipInput(int fd, int64_t bytes, char* buf, size_t bufSize, const std::string& name) {
  if (::lseek(fd, bytes, SEEK_CUR) >= 0) return {};
  if (errno != ESPIPE) return Error::fromErrno("seek", name);
  while (bytes > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(bytes, static_cast<int64_t>(bufSize)));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", name);
    }
    if (n == 0) break;
    bytes -= n;
  }
  return {};
}

// The two ends of the copy: standard input and output, or the files the
// operands name, owned here and closed when the ends go.
struct DdEnds {
  UniqueFd inFile, outFile;
  int in = 0, out = 1;
  std::string inName = "/dev/stdin", outName = "/dev/stdout";
};

// Opens the input, then the output (created, truncated unless notrunc or
// seek say otherwise, and moved to seek's offset). Standard output cannot
// seek; that is found only once the input opened, so that a missing input
// is what a run with both faults reports.
Result<DdEnds> openDdEnds(const DdOptions& o) {
  DdEnds ends;
  if (o.in != "-") {
    Result<UniqueFd> in = openFile(o.in, O_RDONLY);
    if (!in.ok()) return Error::wrap(o.in, in.err);
    ends.inFile = std::move(in.value);
    ends.in = ends.inFile.get();
    ends.inName = o.in;
  }
  if (o.out == "-") {
    if (o.seek > 0) return Error::text("cannot seek standard output");
    return ends;
  }
  int flags = O_WRONLY | O_CREAT;
  if (!o.notrunc && o.seek == 0) flags |= O_TRUNC;
  Result<UniqueFd> out = openFile(o.out, flags, 0666);
  if (!out.ok()) return Error::wrap(o.out, out.err);
  if (o.seek > 0) {
    if (Error e = seekOutput(out.value.get(), o.seek * o.obs, o.out)) return e;
  }
  ends.outFile = std::move(out.value);
  ends.out = ends.outFile.get();
  ends.outName = o.out;
  return ends;
}

// What the copy did, for the statistics and the status.
struct DdTally {
  int64_t fullIn = 0, partialIn = 0, written = 0;
  bool readFailed = false;  // a read error was reported
};

// Whether the input has its data at offsets (a file or a disk), so that a
// block that cannot be read can be passed over by moving the offset. A pipe
// or a terminal has no such place to move to.
bool inputHasOffsets(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// Copies block by block. Each read error is reported where it happens (with
// noerror the copy goes on, so there may be several); the first write error,
// which ends the copy, is given back.
//
// With noerror an unreadable block of a file or disk is passed over: the
// input moves on to where the next block starts, so that every later block
// keeps its place (and, with sync, its offset in the output: the lost block
// is written as zeros). Where the input cannot move, a failed read that gave
// nothing ends the copy, since reading again would fail again.
Error copyBlocks(const DdOptions& o, const DdEnds& ends, std::unique_ptr<char[]>& inBuf,
                 DdTally& t) {
  const size_t ibs = static_cast<size_t>(o.ibs);
  const bool canPassOver = o.noerror && inputHasOffsets(ends.in);
  BlockOut w(ends.out, ends.outName, static_cast<size_t>(o.obs));
  for (int64_t blocks = 0; !o.countSet || blocks < o.count; ++blocks) {
    Result<BlockRead> got = readBlock(ends.in, inBuf.get(), ibs, ends.inName);
    size_t n = got.value.n;
    const bool eof = got.value.eof;
    if (n == 0 && eof) break;
    if (got.err) {
      reportError("dd", Error::wrap("read error", got.err));
      t.readFailed = true;
      if (!o.noerror) {
        if (n > 0) ++t.partialIn;
        break;
      }
      const bool passed =
          canPassOver && ::lseek(ends.in, static_cast<off_t>(ibs - n), SEEK_CUR) >= 0;
      if (!passed && n == 0) break;
      // A lost block adds nothing to the output without sync; otherwise
      // it is a partial record: what was read before the failure, padded
      // with zeros under sync.
      if (passed && n == 0 && !o.sync) continue;
      ++t.partialIn;
    } else if (n == ibs) {
      ++t.fullIn;
    } else if (n > 0) {
      ++t.partialIn;
    }
    if (o.sync && n < ibs) {
      memset(inBuf.get() + n, 0, ibs - n);
      n = ibs;
    }
    if (n > 0) {
      w.writeBlock(inBuf, ibs, n);
      if (w.err()) break;
    }
    if (eof) break;
  }
  Error err = w.flush();
  t.written = w.written();
  return err;
}

// The records in and out and, unless noxfer, the bytes, on standard error.
void printDdStats(const DdOptions& o, const DdTally& t) {
  if (o.status == "none") return;
  std::string stats =
      strf("%lld+%lld records in\n%lld+%lld records out\n", static_cast<long long>(t.fullIn),
           static_cast<long long>(t.partialIn), static_cast<long long>(t.written / o.obs),
           static_cast<long long>(t.written % o.obs != 0 ? 1 : 0));
  if (o.status != "noxfer") stats += strf("%lld bytes copied\n", static_cast<long long>(t.written));
  (void)writeAll(2, stats, "/dev/stderr");
}

int runDd(const DdOptions& o) {
  Result<DdEnds> ends = openDdEnds(o);
  if (!ends.ok()) return reportError("dd", ends.err);
  auto inBuf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(o.ibs));
  if (o.skip > 0) {
    if (Error e = skipInput(ends.value.in, o.skip * o.ibs, inBuf.get(), static_cast<size_t>(o.ibs),
                            ends.value.inName))
      return reportError("dd", Error::wrap("skip", e));
  }
  DdTally t;
  Error werr = copyBlocks(o, ends.value, inBuf, t);
  int status = t.readFailed ? 1 : 0;
  if (werr) status = reportError("dd", writeError(werr));
  printDdStats(o, t);
  // A failed close can be the first sign that the data never arrived.
  if (Error e = closeFile(ends.value.outFile, o.out)) status = reportError("dd", writeError(e));
  return status;
}

}  // namespace

int cmdDd(Args args) {
  Result<DdOptions> parsed = parseDdOptions(args);
  if (!parsed.ok()) return reportError("dd", parsed.err);
  if (Error e = validateDdOptions(parsed.value)) return reportError("dd", e);
  return runDd(parsed.value);
}

}  // namespace kez
