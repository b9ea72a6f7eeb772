/*
 * Writes ZIP archives as a forward-only stream and reads them by random access. ZipWriter sends a
 * local header, the data and then a descriptor with the checksum and sizes, and keeps a record per
 * entry from which close() builds the central directory. ZipReader works from the other end: it
 * finds the end record, steps through the central directory with next(), and openEntry() checks an
 * entry against its local header before a ZipEntryReader unpacks it. checkZipLayout() is a
 * separate pass over the whole directory that looks for overlapping entries. Errors in ZipWriter
 * and ZipEntryReader stick: after the first one, further calls return it again.
 */
#include "archive/zip_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame/files.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"

namespace kez {

namespace {

// Signatures are written low byte first, so this one appears in the archive as "PK" followed by
// the bytes 3 and 4.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;

// Sizes of the fixed parts alone; names, extra fields and comments come on top.
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kLocator64Size = 20;
constexpr size_t kMaxComment = 0xffff;

constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kFlagEncrypted = 0x0001;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTime = 0x5455;

constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;
// An entry expected at or above this size is written as zip64 from its
// local header on: Deflate may add a little to incompressible data.
constexpr uint64_t kZip64Hint = 0xff000000;

constexpr size_t kZBlock = 256 * 1024;

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12. The wider forms
// build on this one.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v & kMax32));
  put32(s, static_cast<uint32_t>(v >> 32));
}
// The casts to unsigned char matter: where char is signed, a byte such as 0xff would otherwise
// spread its sign over the upper bits.
uint16_t get16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1])
                                                                      << 8);
}
uint32_t get32(const char* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
uint64_t get64(const char* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// All ones means "see the zip64 field", so a value of exactly 0xffffffff cannot be stored plainly
// either and counts as too large.
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

Error invalid() { return Error::text("zip: not a valid zip file"); }

// A name of ASCII alone reads the same in every code page, and one that is
// not valid UTF-8 (bytes of an older code page) must not claim to be it:
// readers that trust the flag refuse the whole archive.
bool needsUtf8Flag(std::string_view name) {
  bool ascii = true;
  for (size_t i = 0; i < name.size();) {
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    size_t length;
    // A replacement rune of length 1 marks a malformed byte; a genuine U+FFFD in the name takes
    // three bytes and passes. So the bytes c3 a9 set the flag, while a lone e9 leaves it clear.
    if (decodeRune(name, i, &length) == kReplacementRune && length == 1) return false;
    i += length;
  }
  return !ascii;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01 y becomes 1969, era
  // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Packs a UTC time with the date in the high half and the time in the low half, in steps of two
// seconds. Times before 1980 become 1980-01-01 00:00:00 and those after 2107 become 2107-12-31
// 23:59:58. 2024-03-15 10:30:45 gives date 44<<9 | 3<<5 | 15 = 22639 and time 10<<11 | 30<<5 | 22
// = 21462, which reads back as 10:30:44.
uint32_t zipDosTime(time_t t) {
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return (1 << 5 | 1) << 16;
  if (tm.tm_year > 207) return (127u << 9 | 12u << 5 | 31u) << 16 | 23u << 11 | 59u << 5 | 29u;
  uint32_t date = static_cast<uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  uint32_t time = static_cast<uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

time_t zipTimeFromDos(uint16_t date, uint16_t time) {
  // An all-zero stamp means no time; next() turns the 0 returned here into hasTime false.
  if (date == 0 && time == 0) return 0;
  // Out-of-range fields are taken as they come, the way a calendar would
  // carry them over; every value gives some time and none fails.
  int64_t days = daysFromCivil(1980 + (date >> 9), std::max(1u, (date >> 5) & 15u), 1) +
                 std::max(1u, date & 31u) - 1;
  // The day is added to the first of its month, with month 0 and day 0 taken as 1, so 31 February
  // 2023 comes out as 3 March. A seconds field of 31 likewise adds 62 seconds.
  int64_t secs = (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
  return static_cast<time_t>(days * 86400 + secs);
}

// ---- writing ----

ZipWriter::ZipWriter(WriteCloser& out, size_t bufferSize) : out_(out, bufferSize) {}

ZipWriter::~ZipWriter() {
  // The compressor is set up by the first deflated entry, so there may be nothing to release.
  if (zReady_) deflateEnd(&z_);
}

// All archive bytes must pass through here: offset_ is a running count, not a position asked of
// the output, so a pipe works too, and the offsets in the central directory depend on it.
Error ZipWriter::put(std::string_view bytes) {
  if (err_) return err_;
  err_ = out_.write(bytes);
  offset_ += bytes.size();
  return err_;
}

// Ends the previous entry, then writes the local header of the next. Callers need no call to end
// an entry; the following create() or close() does it.
Error ZipWriter::create(const ZipFileHeader& h) {
  if (Error e = finishEntry()) return e;
  if (closed_) return err_ = Error::text("zip: write after close");
  // The name length is a 16-bit field in both headers.
  if (h.name.size() > kMax16) return err_ = quotedError("zip: name too long: %s", h.name);
  if (entries_.size() >= SIZE_MAX / 2) return err_ = Error::text("zip: too many entries");
  bool dir = S_ISDIR(h.mode);
  Central c;
  c.name = h.name;
  c.method = dir ? kZipStore : h.method;
  // A directory has no data and so no descriptor; its zero checksum and sizes in the local header
  // are final.
  c.flags =
      static_cast<uint16_t>((dir ? 0 : kFlagDescriptor) | (needsUtf8Flag(h.name) ? kFlagUtf8 : 0));
  c.dosTime = zipDosTime(h.modified);
  // Keeps the low 32 bits. next() reads them back as signed, so a time shortly before 1970
  // survives the round trip.
  c.mtime = static_cast<uint32_t>(h.modified);
  c.crc = 0;
  // The Unix mode takes the high half and the DOS attributes the low one: a regular file with mode
  // 0100644 gives 0x81a40000. Without owner write permission the read-only attribute is set too.
  c.external = static_cast<uint32_t>(h.mode & 0xffff) << 16 | (dir ? kZipDosDirectory : 0) |
               ((h.mode & S_IWUSR) ? 0 : kZipDosReadOnly);
  c.compressed = c.size = 0;
  c.offset = offset_;
  // This has to be settled before any data is seen, since the header cannot be rewritten later and
  // the width of the descriptor's sizes follows from it.
  c.zip64Local = !dir && h.sizeHint >= kZip64Hint;

  std::string s;
  put32(s, kLocalSig);
  put16(s, c.zip64Local ? 45 : 20);
  put16(s, c.flags);
  put16(s, c.method);
  put32(s, c.dosTime);
  put32(s, 0);
  // All ones point to the zip64 extra field below; its zeros are placeholders, as the real sizes
  // follow in the descriptor.
  put32(s, c.zip64Local ? kMax32 : 0);
  put32(s, c.zip64Local ? kMax32 : 0);
  put16(s, static_cast<uint16_t>(h.name.size()));
  // The time field takes 2 + 2 + 1 + 4 = 9 bytes and the zip64 field 2 + 2 + 8 + 8 = 20, so the
  // length is 9 or 29. It must match what is appended after the name.
  put16(s, static_cast<uint16_t>(9 + (c.zip64Local ? 20 : 0)));
  s += h.name;
  if (c.zip64Local) {
    put16(s, kExtraZip64);
    put16(s, 16);
    put64(s, 0);
    put64(s, 0);
  }
  put16(s, kExtraTime);
  put16(s, 5);
  // Bit 0 announces a modification time; next() ignores the field without it.
  s.push_back(1);
  put32(s, c.mtime);
  // c is moved from here, so later code goes through entries_.back(). If writing the header fails,
  // the extra record does no harm: the error sticks and close() writes no directory.
  entries_.push_back(std::move(c));
  if (Error e = put(s)) return e;
  if (dir) return {};
  if (entries_.back().method == kZipDeflate) {
    if (!zReady_) {
      // Negative window bits select raw deflate data without a zlib header or trailer, as ZIP
      // needs. Later entries reuse the same stream through deflateReset.
      if (deflateInit2(&z_, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return err_ = Error::text("zip: cannot start the compressor");
      zReady_ = true;
      zbuf_.reset(new unsigned char[kZBlock]);
    } else if (deflateReset(&z_) != Z_OK) {
      return err_ = Error::text("zip: cannot start the compressor");
    }
  }
  // Stays false for directories, so write() refuses data for them and finishEntry() adds no
  // descriptor.
  open_ = true;
  return {};
}

// Feeds one piece to the compressor and writes out whatever it yields. The compressor may hold
// data back, so the entry's compressed size is final only after the Z_FINISH call in
// finishEntry().
Error ZipWriter::deflateSome(const char* data, size_t n, int flush) {
  Central& c = entries_.back();
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z_.avail_in = static_cast<uInt>(n);
  for (;;) {
    z_.next_out = zbuf_.get();
    z_.avail_out = kZBlock;
    int r = deflate(&z_, flush);
    if (r == Z_STREAM_ERROR) return err_ = Error::text("zip: compressor failed");
    size_t got = kZBlock - z_.avail_out;
    if (got > 0) {
      c.compressed += got;
      if (Error e = put(std::string_view(reinterpret_cast<char*>(zbuf_.get()), got))) return e;
    }
    // Without Z_FINISH, a completely filled output buffer may mean that more is waiting, so
    // used-up input alone does not end the loop. With Z_FINISH only the end of the stream does.
    if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
  }
  return {};
}

Error ZipWriter::write(std::string_view data) {
  if (err_) return err_;
  if (!open_) return err_ = Error::text("zip: no entry to write to");
  Central& c = entries_.back();
  // zlib counts in 32-bit pieces.
  while (!data.empty()) {
    // Pieces of at most 1 GiB fit zlib's counters: 2.5 GiB goes through as 1, 1 and 0.5 GiB. The
    // checksum and size are taken from the uncompressed bytes.
    size_t k = std::min<size_t>(data.size(), 1u << 30);
    c.crc = static_cast<uint32_t>(
        crc32(c.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(k)));
    c.size += k;
    if (c.method == kZipDeflate) {
      if (Error e = deflateSome(data.data(), k, Z_NO_FLUSH)) return e;
    } else {
      c.compressed += k;
      if (Error e = put(data.substr(0, k))) return e;
    }
    data.remove_prefix(k);
  }
  return {};
}

Error ZipWriter::finishEntry() {
  // Does nothing when no entry is open, for instance after a directory, except pass on an earlier
  // error.
  if (!open_ || err_) return err_;
  open_ = false;
  Central& c = entries_.back();
  if (c.method == kZipDeflate) {
    if (Error e = deflateSome(nullptr, 0, Z_FINISH)) return e;
  }
  // A descriptor with 32-bit sizes cannot describe more: the local header
  // would have had to announce zip64.
  if (!c.zip64Local && (c.size >= kMax32 || c.compressed >= kMax32))
    return err_ = quotedError("zip: entry grew beyond 4 GiB while archiving: %s", c.name);
  std::string s;
  put32(s, kDescriptorSig);
  put32(s, c.crc);
  // The width must match what the local header announced, even if a zip64 entry turned out small.
  // The compressed size comes first here, but second in the zip64 extra field.
  if (c.zip64Local) {
    put64(s, c.compressed);
    put64(s, c.size);
  } else {
    put32(s, static_cast<uint32_t>(c.compressed));
    put32(s, static_cast<uint32_t>(c.size));
  }
  return put(s);
}

// A repeated call writes nothing and returns the stored error. The open entry must be finished
// before cdStart is taken, because its last compressed bytes and descriptor still move offset_.
Error ZipWriter::close() {
  if (closed_) return err_;
  Error first = finishEntry();
  closed_ = true;
  if (first) return first;
  uint64_t cdStart = offset_;
  std::string s;
  for (const Central& c : entries_) {
    s.clear();
    std::string extra;
    // Only values too large for their 32-bit field go in, in the order size, compressed size,
    // offset, which is how next() takes them out. A 10-byte entry at offset 5 GiB carries just the
    // offset: 8 bytes of content.
    if (c.size >= kMax32 || c.compressed >= kMax32 || c.offset >= kMax32) {
      std::string z;
      if (c.size >= kMax32) put64(z, c.size);
      if (c.compressed >= kMax32) put64(z, c.compressed);
      if (c.offset >= kMax32) put64(z, c.offset);
      put16(extra, kExtraZip64);
      put16(extra, static_cast<uint16_t>(z.size()));
      extra += z;
    }
    // Must be worked out before the time field is added, since after that extra is not empty for
    // any entry.
    bool zip64 = !extra.empty() || c.zip64Local;
    put16(extra, kExtraTime);
    put16(extra, 5);
    extra.push_back(1);
    put32(extra, c.mtime);
    put32(s, kCentralSig);
    // The high byte names the creating system; with kZipUnix there, next() takes the mode from the
    // high half of the external attributes.
    put16(s, static_cast<uint16_t>(kZipUnix << 8 | (zip64 ? 45 : 30)));
    put16(s, zip64 ? 45 : 20);
    put16(s, c.flags);
    put16(s, c.method);
    put32(s, c.dosTime);
    put32(s, c.crc);
    put32(s, clamp32(c.compressed));
    put32(s, clamp32(c.size));
    put16(s, static_cast<uint16_t>(c.name.size()));
    put16(s, static_cast<uint16_t>(extra.size()));
    put16(s, 0);  // comment
    put16(s, 0);  // disk
    put16(s, 0);  // internal attributes
    put32(s, c.external);
    put32(s, clamp32(c.offset));
    s += c.name;
    s += extra;
    if (Error e = put(s)) return e;
  }
  uint64_t cdEnd = offset_;
  uint64_t count = entries_.size();
  uint64_t cdSize = cdEnd - cdStart;
  s.clear();
  // A count of exactly 65535 needs the zip64 record as well, because that value is the marker.
  if (count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32) {
    put32(s, kEnd64Sig);
    // The record's own size leaves out the signature and this field, 12 bytes together, so 44 is
    // written.
    put64(s, kEnd64Size - 12);
    put16(s, kZipUnix << 8 | 45);
    put16(s, 45);
    put32(s, 0);
    put32(s, 0);
    put64(s, count);
    put64(s, count);
    put64(s, cdSize);
    put64(s, cdStart);
    put32(s, kLocator64Sig);
    put32(s, 0);
    // The zip64 record starts right where the central directory ends, so cdEnd is its offset.
    put64(s, cdEnd);
    put32(s, 1);
  }
  put32(s, kEndSig);
  put16(s, 0);
  put16(s, 0);
  put16(s, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put16(s, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put32(s, clamp32(cdSize));
  put32(s, clamp32(cdStart));
  put16(s, 0);
  if (Error e = put(s)) return e;
  // out_ buffers, so a write error may show up only here. The underlying output stays open for its
  // owner to close.
  return err_ = out_.flush();
}

// ---- sources ----

Error ZipMemorySource::readAt(uint64_t off, char* buf, size_t n) {
  // Comparing n with the remainder avoids the sum off + n, which could wrap around.
  if (off > data_.size() || n > data_.size() - off)
    return Error::text("zip: unexpected end of archive");
  memcpy(buf, data_.data() + off, n);
  return {};
}

Result<std::unique_ptr<ZipFileSource>> ZipFileSource::open(const std::string& path) {
  // O_NONBLOCK: a named pipe must not stall the open before it is refused.
  Result<UniqueFd> opened = openFile(path, O_RDONLY | O_NONBLOCK);
  if (!opened.ok()) return opened.err;
  UniqueFd owned = std::move(opened.value);
  int fd = owned.get();
  struct stat st;
  // Examines the open descriptor rather than the path, so the file checked is the one read. The
  // size found now bounds all later reads.
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat", path);
  if (!S_ISREG(st.st_mode)) return Error::text("a regular archive file is required");
  return std::unique_ptr<ZipFileSource>(
      new ZipFileSource(std::move(owned), path, static_cast<uint64_t>(st.st_size)));
}

// Repeats short reads until n bytes are in; less in *got without an error means that the file
// ended. pread leaves the descriptor's position alone.
Error ZipFileSource::readSome(uint64_t off, char* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t k = ::pread(fd_.get(), buf + *got, n - *got, static_cast<off_t>(off + *got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path_);
    }
    if (k == 0) break;
    *got += static_cast<size_t>(k);
  }
  return {};
}

Error ZipFileSource::readAt(uint64_t off, char* buf, size_t n) {
  const Error cut = Error::text("zip: unexpected end of archive");
  if (off > size_ || n > size_ - off) return cut;
  size_t got;
  // A read at least as long as the window gains nothing from it and goes straight to the caller's
  // buffer, leaving the window as it is.
  if (n >= kZipReadAhead) {
    if (Error e = readSome(off, buf, n, &got)) return e;
    return got == n ? Error() : cut;
  }
  if (off < windowOff_ || off + n > windowOff_ + windowLen_) {
    if (!window_) window_.reset(new char[kZipReadAhead]);
    // Emptied before the read, so that a failure leaves no window claiming bytes that were partly
    // overwritten.
    windowLen_ = 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(kZipReadAhead, size_ - off));
    if (Error e = readSome(off, window_.get(), want, &got)) return e;
    windowOff_ = off;
    windowLen_ = got;
    // The range was within the size found at opening, so too few bytes here means the file has
    // become shorter since.
    if (got < n) return cut;
  }
  memcpy(buf, window_.get() + (off - windowOff_), n);
  return {};
}

Error ZipFileSource::close() {
  if (fd_.close() != 0) return Error::fromErrno("close", path_);
  return {};
}

// ---- reading ----

Result<std::unique_ptr<ZipReader>> ZipReader::open(ZipSource& src) {
  uint64_t size = src.size();
  if (size < kEndSize) return invalid();
  // The end record is followed by a comment of at most 65535 bytes, so it must start within the
  // last 22 + 65535 = 65557 bytes.
  size_t tail = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kMaxComment));
  std::string buf(tail, '\0');
  uint64_t tailStart = size - tail;
  if (Error e = src.readAt(tailStart, buf.data(), tail)) return e;
  // The last end record whose comment reaches exactly to the end wins; one
  // with a shorter comment is taken when none fits exactly.
  size_t found = std::string::npos;
  // Runs from the last position where a whole record fits down to 0: with a tail of 100 bytes,
  // from 78. Counting down inside the condition keeps the unsigned index from wrapping.
  for (size_t i = tail - kEndSize + 1; i-- > 0;) {
    if (get32(buf.data() + i) != kEndSig) continue;
    size_t commentLen = get16(buf.data() + i + 20);
    if (i + kEndSize + commentLen == tail) {
      found = i;
      break;
    }
    // The search runs backwards, so the first loose match kept is the one nearest the end.
    if (found == std::string::npos && i + kEndSize + commentLen <= tail) found = i;
  }
  if (found == std::string::npos) return invalid();
  const char* e = buf.data() + found;
  uint64_t endPos = tailStart + found;
  uint64_t disk = get16(e + 4);
  uint64_t cdDisk = get16(e + 6);
  uint64_t count = get16(e + 10);
  uint64_t cdSize = get32(e + 12);
  uint64_t cdStart = get32(e + 16);
  uint64_t cdLimit = endPos;
  // All ones in any field of the classic record sends the reader to the
  // zip64 record, which then holds the true values; some writers fill every
  // field so, the disk numbers included. A disk number the classic record
  // gives plainly must agree: it is 0 there or all ones.
  bool multiDisk = (disk != 0 && disk != kMax16) || (cdDisk != 0 && cdDisk != kMax16);
  if (disk == kMax16 || cdDisk == kMax16 || get16(e + 8) == kMax16 || count == kMax16 ||
      cdSize == kMax32 || cdStart == kMax32) {
    if (endPos < kLocator64Size) return invalid();
    char loc[kLocator64Size];
    if (Error err = src.readAt(endPos - kLocator64Size, loc, sizeof loc)) return err;
    // Without a locator the classic values stand as they are: an archive may really hold 65535
    // entries.
    if (get32(loc) == kLocator64Sig) {
      uint64_t end64 = get64(loc + 8);
      // The first test keeps the subtraction in the second from wrapping; together they require
      // the whole zip64 record to lie before the locator.
      if (end64 > endPos - kLocator64Size || endPos - kLocator64Size - end64 < kEnd64Size)
        return invalid();
      char r[kEnd64Size];
      if (Error err = src.readAt(end64, r, sizeof r)) return err;
      if (get32(r) != kEnd64Sig) return invalid();
      disk = get32(r + 16);
      cdDisk = get32(r + 20);
      count = get64(r + 32);
      cdSize = get64(r + 40);
      cdStart = get64(r + 48);
      cdLimit = end64;
    }
  }
  if (multiDisk || disk != 0 || cdDisk != 0)
    return Error::text("zip: multi-disk archives are not supported");
  // The directory must end before the end records start. After this check cdStart + cdSize cannot
  // overflow.
  if (cdStart > cdLimit || cdSize > cdLimit - cdStart) return invalid();
  // Every entry takes at least the fixed part of a central record.
  if (count > cdSize / kCentralSize) return invalid();
  return std::unique_ptr<ZipReader>(new ZipReader(src, count, cdStart, cdStart + cdSize));
}

// Makes at least n unread bytes available at bufPos_, reading 64 KiB or more at a time as far as
// the directory reaches. It may move or reallocate buf_, so pointers into it must be taken again
// after each call.
Error ZipReader::fetch(size_t n) {
  size_t have = buf_.size() - bufPos_;
  if (have >= n) return {};
  if (n - have > end_ - pos_) return invalid();
  buf_.erase(0, bufPos_);
  bufPos_ = 0;
  size_t want =
      static_cast<size_t>(std::min<uint64_t>(end_ - pos_, std::max<size_t>(n - have, 64 * 1024)));
  size_t old = buf_.size();
  buf_.resize(old + want);
  if (Error e = src_.readAt(pos_, buf_.data() + old, want)) return e;
  pos_ += want;
  return {};
}

// Decodes the next central record; false means that the announced number of entries has been read.
// The position moves on only once the record has been accepted.
Result<bool> ZipReader::next(ZipEntry* out) {
  if (left_ == 0) return false;
  if (Error e = fetch(kCentralSize)) return e;
  const char* p = buf_.data() + bufPos_;
  if (get32(p) != kCentralSig) return invalid();
  size_t nameLen = get16(p + 28), extraLen = get16(p + 30), commentLen = get16(p + 32);
  size_t total = kCentralSize + nameLen + extraLen + commentLen;
  // The variable lengths are known only from the fixed part, hence a second fetch, after which p
  // is taken anew.
  if (Error e = fetch(total)) return e;
  p = buf_.data() + bufPos_;
  ZipEntry e;
  e.creator = static_cast<uint8_t>(get16(p + 4) >> 8);
  e.flags = get16(p + 8);
  e.method = get16(p + 10);
  uint16_t dosTime = get16(p + 12), dosDate = get16(p + 14);
  e.crc = get32(p + 16);
  e.compressedSize = get32(p + 20);
  e.size = get32(p + 24);
  uint16_t disk = get16(p + 34);
  e.external = get32(p + 38);
  e.localOffset = get32(p + 42);
  e.name.assign(p + kCentralSize, nameLen);
  // Refusing empty names also makes the back() call further down valid.
  if (e.name.empty() || e.name.find('\0') != std::string::npos)
    return Error::text("zip: invalid entry name");
  bool haveTime = false;
  const char* x = p + kCentralSize + nameLen;
  const char* xEnd = x + extraLen;
  while (xEnd - x >= 4) {
    uint16_t id = get16(x), len = get16(x + 2);
    const char* d = x + 4;
    // A field longer than what remains ends the scan without an error; the fields before it still
    // count.
    if (static_cast<size_t>(xEnd - d) < len) break;
    if (id == kExtraZip64) {
      const char* q = d;
      const char* qEnd = d + len;
      // The zip64 field has no labels for its values: each all-ones field of the record takes the
      // next 8 bytes, so the order of the calls below matters.
      auto take = [&](uint64_t* v) {
        if (qEnd - q < 8) return false;
        *v = get64(q);
        q += 8;
        return true;
      };
      if ((e.size == kMax32 && !take(&e.size)) ||
          (e.compressedSize == kMax32 && !take(&e.compressedSize)) ||
          (e.localOffset == kMax32 && !take(&e.localOffset)))
        return invalid();
      // Only whether the disk number is zero matters, so it is reduced to 0 or 1 to fit 16 bits.
      if (disk == kMax16 && qEnd - q >= 4) disk = static_cast<uint16_t>(get32(q) != 0);
    } else if (id == kExtraTime && len >= 5 && (d[0] & 1)) {
      e.modified.tv_sec = static_cast<int32_t>(get32(d + 1));
      haveTime = true;
    }
    x = d + len;
  }
  if (disk != 0) return Error::text("zip: multi-disk archives are not supported");
  if (!haveTime) e.modified.tv_sec = zipTimeFromDos(dosDate, dosTime);
  // A time of 0 counts as present when the extra field gave it, but as absent when it came from
  // the DOS stamp.
  e.hasTime = haveTime || e.modified.tv_sec != 0;

  const bool dirName = e.name.back() == '/';
  switch (e.creator) {
    case kZipUnix:
    case kZipMacOs:
      e.mode = static_cast<mode_t>(e.external >> 16);
      e.unixMode = true;
      break;
    case kZipMsDos:
    case kZipNtfs:
    case kZipVfat:
      // A directory is known by its name as well as by its attribute, and
      // gets a directory's permissions either way: one without search
      // permission would keep its own files out of reach.
      e.mode = (dirName || (e.external & kZipDosDirectory)) ? (S_IFDIR | 0777) : 0666;
      // Clearing the write bits turns 0666 into 0444 and a directory's 0777 into 0555, which keeps
      // search permission.
      if (e.external & kZipDosReadOnly) e.mode &= ~static_cast<mode_t>(0222);
      break;
    default:
      // No mode a reader knows: none for a file, a directory's for a
      // directory, for the same reason.
      e.mode = dirName ? (S_IFDIR | 0777) : 0;
  }
  // A trailing slash overrides the file type in the mode but keeps the permission bits: "a/" with
  // 0100644 becomes a directory with 0644.
  if (dirName) e.mode = S_IFDIR | (e.mode & 07777);
  bufPos_ += total;
  --left_;
  *out = std::move(e);
  return true;
}

// Returns the offset of the entry's data after checking its local header against the central
// record.
Result<uint64_t> ZipReader::localDataStart(const ZipEntry& e) {
  char h[kLocalSize];
  if (Error err = src_.readAt(e.localOffset, h, sizeof h)) return err;
  if (get32(h) != kLocalSig) return quotedError("zip: invalid local header for %s", e.name);
  size_t nameLen = get16(h + 26);
  // The extra field's length comes from the local header because it may differ from the central
  // one. A header at 100 with a 5-byte name and 9 extra bytes puts the data at 100 + 30 + 5 + 9 =
  // 144.
  uint64_t dataStart = e.localOffset + kLocalSize + nameLen + get16(h + 28);
  if (dataStart > src_.size() || e.compressedSize > src_.size() - dataStart)
    return quotedError("zip: entry data out of range for %s", e.name);
  // A local name other than the central one would show one file to a
  // reader that walks local headers and write another here.
  if (nameLen != e.name.size()) return quotedError("zip: invalid local header for %s", e.name);
  std::string name(nameLen, '\0');
  if (Error err = src_.readAt(e.localOffset + kLocalSize, name.data(), nameLen)) return err;
  if (name != e.name) return quotedError("zip: invalid local header for %s", e.name);
  return dataStart;
}

// Reads the whole directory through a reader of its own, so a reader the caller already has keeps
// its place.
Error checkZipLayout(ZipSource& src) {
  Result<std::unique_ptr<ZipReader>> zr = ZipReader::open(src);
  if (!zr.ok()) return zr.err;
  ZipReader& r = *zr.value;
  // Entries that share their data, or whose data covers the central
  // directory, let a small archive stand for any amount of output.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (r.cdEnd_ > r.cdStart_) ranges.emplace_back(r.cdStart_, r.cdEnd_);
  for (;;) {
    ZipEntry e;
    Result<bool> more = r.next(&e);
    if (!more.ok()) return more.err;
    if (!more.value) break;
    Result<uint64_t> dataStart = r.localDataStart(e);
    if (!dataStart.ok()) return dataStart.err;
    // A range runs from the local header to the end of the data; a descriptor after it is not
    // counted.
    ranges.emplace_back(e.localOffset, dataStart.value + e.compressedSize);
  }
  // Once sorted by start, comparing neighbours is enough: a range that overlaps a later one also
  // overlaps the next. 0 to 50 and 40 to 90 collide, while 0 to 50 and 50 to 90 merely touch and
  // pass.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second)
      return Error::text("overlapping entries in zip archive");
  return {};
}

Result<std::unique_ptr<ZipEntryReader>> ZipReader::openEntry(const ZipEntry& e) {
  if (e.flags & kFlagEncrypted)
    return quotedError("zip: encrypted entry %s is not supported", e.name);
  if (e.method != kZipStore && e.method != kZipDeflate)
    return Error::text(
        strf("zip: unsupported compression method %u for %s", e.method, quote(e.name).c_str()));
  // ZipEntryReader counts stored data by the uncompressed size alone, so both sizes must agree.
  if (e.method == kZipStore && e.compressedSize != e.size)
    return quotedError("zip: stored entry %s has inconsistent sizes", e.name);
  Result<uint64_t> dataStart = localDataStart(e);
  if (!dataStart.ok()) return dataStart.err;
  auto r = std::unique_ptr<ZipEntryReader>(new ZipEntryReader(src_, e, dataStart.value));
  if (e.method == kZipDeflate) {
    if (inflateInit2(&r->z_, -15) != Z_OK) return Error::text("zip: cannot start the decompressor");
    r->zReady_ = true;
    r->in_.reset(new unsigned char[kZBlock]);
  }
  // read() returns 0 at once for an empty entry and would not reach its checksum test, so the test
  // is made here.
  if (e.size == 0 && e.crc != 0) return quotedError("checksum mismatch for %s", e.name);
  return r;
}

ZipEntryReader::ZipEntryReader(ZipSource& src, const ZipEntry& e, uint64_t dataStart)
    : src_(src),
      name_(e.name),
      method_(e.method),
      wantCrc_(e.crc),
      size_(e.size),
      inPos_(dataStart),
      inLeft_(e.compressedSize) {}

ZipEntryReader::~ZipEntryReader() {
  if (zReady_) inflateEnd(&z_);
}

// Stores the error for later calls, hands it to the caller and gives read() its failure value.
ssize_t ZipEntryReader::fail(Error* err, Error e) {
  err_ = std::move(e);
  *err = err_;
  return -1;
}

// Returns the number of bytes placed in buf, 0 at the end of the entry, or -1 with *err set. A
// deflated entry may yield fewer than n bytes before its end. The checksum is known only with the
// last byte, so bytes from earlier calls have not yet been verified.
ssize_t ZipEntryReader::read(char* buf, size_t n, Error* err) {
  if (err_) {
    *err = err_;
    return -1;
  }
  if (produced_ == size_ || n == 0) return 0;
  // Output is capped at the size the directory declares, however much the compressed data would
  // yield, and at 1 GiB to fit zlib's counters.
  size_t want = static_cast<size_t>(std::min<uint64_t>({n, size_ - produced_, 1u << 30}));
  size_t got = 0;
  if (method_ == kZipStore) {
    if (Error e = src_.readAt(inPos_, buf, want)) return fail(err, e);
    inPos_ += want;
    inLeft_ -= want;
    got = want;
  } else {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(want);
    // Goes on until at least one byte has come out, because returning 0 would tell the caller that
    // the entry has ended.
    while (z_.avail_out == want) {
      if (z_.avail_in == 0 && inLeft_ > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(inLeft_, kZBlock));
        if (Error e = src_.readAt(inPos_, reinterpret_cast<char*>(in_.get()), k))
          return fail(err, e);
        inPos_ += k;
        inLeft_ -= k;
        z_.next_in = in_.get();
        z_.avail_in = static_cast<uInt>(k);
      }
      // With every compressed byte taken, the decompressor may still hold
      // output: the rest of a match that the last full buffer cut, or bits
      // it read ahead. Only a call that takes no input and gives no output
      // marks the data as ending early.
      const uInt inBefore = z_.avail_in;
      int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        // The stream ended although produced_ is still short of the declared size. If this call
        // did yield bytes they are returned first, and the next call fails here.
        if (z_.avail_out == want) return fail(err, unexpectedEof());
        break;
      }
      if (r != Z_OK && r != Z_BUF_ERROR)
        return fail(err, quotedError("zip: corrupt deflate data for %s", name_));
      if (z_.avail_out == want && z_.avail_in == inBefore) {
        // With no input left after the refill above, the data was cut short; input that inflate
        // would not take means that it is corrupt.
        if (inBefore == 0) return fail(err, unexpectedEof());
        return fail(err, quotedError("zip: corrupt deflate data for %s", name_));
      }
    }
    got = want - z_.avail_out;
  }
  crc_ = static_cast<uint32_t>(
      crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got)));
  produced_ += got;
  // Tested as soon as the last byte is out, so the call that completes the entry fails on a
  // mismatch even though it has filled buf.
  if (produced_ == size_ && crc_ != wantCrc_)
    return fail(err, quotedError("checksum mismatch for %s", name_));
  return static_cast<ssize_t>(got);
}

}  // namespace kez
