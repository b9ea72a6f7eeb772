/*
 * Puts gzip framing around zlib's raw Deflate coder. When writing, create() prepares the header,
 * write() compresses into buf_ through deflateSome(), which empties the buffer with emit(), and
 * close() adds the trailer; bytes still in buf_ are not sent by the destructor, so close() has to
 * be called. When reading, open() parses the first header and read() inflates from buf_. At a
 * member's end, trailer() must run before header(), because header() resets the crc_ and size_
 * that trailer() compares. A failure during write() or read() stays in err_ and is returned again
 * by later calls.
 */
#include "archive/gzip_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "frame/output.h"
#include "frame/unicode.h"

namespace kez {

namespace {

constexpr unsigned char kId1 = 0x1f, kId2 = 0x8b, kDeflate = 8;
constexpr unsigned char kFlagHcrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16,
                        kFlagReserved = 0xe0;

Error invalidHeader() { return Error::text("gzip: invalid header"); }

// Shifting works on the value, so the low byte comes first on any host: 0x01020304 is stored as 04
// 03 02 01.
void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// The floor of 64 bytes means an emptied buffer has room for the 8 trailer bytes that close()
// adds.
GzipWriter::GzipWriter(WriteCloser& out, size_t bufferSize)
    : out_(out), cap_(std::max<size_t>(bufferSize, 64)), buf_(new unsigned char[cap_]) {}

GzipWriter::~GzipWriter() {
  if (ready_) deflateEnd(&z_);
}

Result<std::unique_ptr<GzipWriter>> GzipWriter::create(WriteCloser& out, std::string_view name,
                                                       uint32_t mtime, size_t bufferSize) {
  std::string latin1;
  // Each character up to U+00FF becomes one byte of the same value: c3 a9 decodes to U+00E9 and is
  // stored as e9.
  for (size_t i = 0; i < name.size();) {
    size_t len;
    char32_t r = decodeRune(name, i, &len);
    // Invalid UTF-8 decodes to U+FFFD, beyond ISO 8859-1 like any other
    // character that has no place there.
    if (r > 0xff) return Error::text("gzip: file name cannot be stored in ISO 8859-1");
    latin1.push_back(static_cast<char>(r));
    i += len;
  }
  std::unique_ptr<GzipWriter> w(new GzipWriter(out, bufferSize));
  // Negative window bits ask zlib for bare Deflate data without a wrapper. Until ready_ is set,
  // the destructor leaves z_ alone.
  if (deflateInit2(&w->z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return Error::text("gzip: cannot start the compressor");
  w->ready_ = true;
  w->crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  std::string h(10, '\0');
  h[0] = static_cast<char>(kId1);
  h[1] = static_cast<char>(kId2);
  h[2] = static_cast<char>(kDeflate);
  h[3] = static_cast<char>(name.empty() ? 0 : kFlagName);
  putLe32(reinterpret_cast<unsigned char*>(h.data()) + 4, mtime);
  h[8] = 0;                       // extra flags
  h[9] = static_cast<char>(255);  // operating system: unknown
  if (!name.empty()) {
    h += latin1;
    h.push_back('\0');
  }
  // A header that fits waits in buf_ to leave with the first compressed bytes. At capacity 64 a
  // 53-character name just fits (10 + 53 + 1); one character more and the header goes straight to
  // out.
  if (h.size() > w->cap_) {
    if (Error e = out.write(h)) return e;
  } else {
    memcpy(w->buf_.get(), h.data(), h.size());
    w->len_ = h.size();
  }
  return w;
}

Error GzipWriter::emit() {
  if (err_ || len_ == 0) return err_;
  err_ = out_.write(std::string_view(reinterpret_cast<const char*>(buf_.get()), len_));
  len_ = 0;
  return err_;
}

// Runs until the input is used up or, with Z_FINISH, until the stream has ended. A full buffer may
// mean that zlib holds more output, so it is emitted and deflate is called again. Success
// therefore leaves len_ below cap_.
Error GzipWriter::deflateSome(int flush) {
  for (;;) {
    z_.next_out = buf_.get() + len_;
    z_.avail_out = static_cast<uInt>(cap_ - len_);
    int r = deflate(&z_, flush);
    len_ = cap_ - z_.avail_out;
    // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the header
    // had already filled the buffer.
    if (r == Z_STREAM_ERROR) return err_ = Error::text("gzip: compressor failed");
    if (len_ == cap_) {
      if (Error e = emit()) return e;
      continue;
    }
    if (flush == Z_FINISH ? r == Z_STREAM_END : z_.avail_in == 0) return {};
  }
}

Error GzipWriter::write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return Error::text("gzip: write after close");
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    uInt n = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    crc_ = static_cast<uint32_t>(crc32(crc_, p, n));
    // Wraps modulo 2^32, as gzip's length field does: 2^32 + 5 bytes are recorded as 5.
    size_ += n;
    z_.next_in = const_cast<unsigned char*>(p);
    z_.avail_in = n;
    if (Error e = deflateSome(Z_NO_FLUSH)) return e;
    p += n;
    left -= n;
  }
  return {};
}

Error GzipWriter::close() {
  if (err_) return err_;
  if (closed_) return {};
  // Set before finishing, so a second close() cannot add another trailer.
  closed_ = true;
  z_.next_in = nullptr;
  z_.avail_in = 0;
  if (Error e = deflateSome(Z_FINISH)) return e;
  // With cap_ 64 and len_ 60 only 4 bytes are free, so the buffer is emitted first and the trailer
  // starts at 0.
  if (cap_ - len_ < 8 && emit()) return err_;
  putLe32(buf_.get() + len_, crc_);
  putLe32(buf_.get() + len_ + 4, size_);
  len_ += 8;
  return emit();
}

GzipReader::GzipReader(Reader& in, size_t bufferSize)
    : in_(in), cap_(std::max<size_t>(bufferSize, 1)), buf_(new unsigned char[cap_]) {}

GzipReader::~GzipReader() {
  if (ready_) inflateEnd(&z_);
}

Result<std::unique_ptr<GzipReader>> GzipReader::open(Reader& in, size_t bufferSize) {
  std::unique_ptr<GzipReader> r(new GzipReader(in, bufferSize));
  if (inflateInit2(&r->z_, -MAX_WBITS) != Z_OK)
    return Error::text("gzip: cannot start the decompressor");
  r->ready_ = true;
  bool none;
  if (Error e = r->header(true, &none)) return e;
  return r;
}

Error GzipReader::close() { return {}; }

// False means the end of the input or a failed read. Callers tell them apart by *err, so it must
// be clear on entry.
bool GzipReader::fill(Error* err) {
  if (pos_ < len_) return true;
  if (eof_) return false;
  ssize_t k = in_.read(reinterpret_cast<char*>(buf_.get()), cap_, err);
  if (k < 0) return false;
  // len_ is still the size of the previous fill here, so this has to come before len_ is replaced.
  consumed_ += len_;
  pos_ = 0;
  len_ = static_cast<size_t>(k);
  if (k == 0) eof_ = true;
  return k > 0;
}

int GzipReader::byte(unsigned char* c, Error* err) {
  if (pos_ == len_ && !fill(err)) return *err ? -1 : 0;
  *c = buf_[pos_++];
  return 1;
}

Error GzipReader::header(bool first, bool* none) {
  *none = false;
  Error err;
  uLong crc = crc32(0, nullptr, 0);
  // One header byte, counted into the header's CRC.
  auto next = [&](unsigned char* c) -> Error {
    int r = byte(c, &err);
    if (r < 0) return err;
    if (r == 0) return unexpectedEof();
    crc = crc32(crc, c, 1);
    return {};
  };
  unsigned char c;
  // Read apart from next(), because the input may properly end before this byte, while an end at
  // any later header byte is a cut header.
  int r = byte(&c, &err);
  if (r < 0) return err;
  if (r == 0) {
    if (first) return eofError();
    *none = true;
    return {};
  }
  if (!first && c == 0) {
    if (Error e = zeroPadding()) return e;
    *none = true;
    return {};
  }
  crc = crc32(crc, &c, 1);
  if (c != kId1) return invalidHeader();
  unsigned char h[10];
  h[0] = c;
  for (int i = 1; i < 10; ++i)
    if (Error e = next(&h[i])) return e;
  if (h[1] != kId2 || h[2] != kDeflate || (h[3] & kFlagReserved)) return invalidHeader();
  unsigned char flags = h[3];
  if (flags & kFlagExtra) {
    unsigned char lo, hi;
    if (Error e = next(&lo)) return e;
    if (Error e = next(&hi)) return e;
    // The length is stored low byte first: 02 01 means 258 bytes, skipped but still counted in the
    // CRC.
    for (unsigned n = lo | (hi << 8); n > 0; --n)
      if (Error e = next(&c)) return e;
  }
  for (unsigned char flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    do {
      if (Error e = next(&c)) return e;
    } while (c != 0);
  }
  if (flags & kFlagHcrc) {
    // Taken before the two stored bytes are read, since next() would add them to crc.
    uLong want = crc & 0xffff;
    unsigned char lo, hi;
    if (Error e = next(&lo)) return e;
    if (Error e = next(&hi)) return e;
    if (static_cast<uLong>(lo | (hi << 8)) != want) return invalidHeader();
  }
  if (!first && inflateReset(&z_) != Z_OK)
    return Error::text("gzip: cannot reset the decompressor");
  crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  size_ = 0;
  return {};
}

Error GzipReader::zeroPadding() {
  for (;;) {
    const unsigned char* p = buf_.get() + pos_;
    const unsigned char* end = buf_.get() + len_;
    if (std::find_if(p, end, [](unsigned char b) { return b != 0; }) != end) return invalidHeader();
    pos_ = len_;
    Error err;
    // At the end of the input err is still empty, so returning it reports success.
    if (!fill(&err)) return err;
  }
}

Error GzipReader::trailer() {
  unsigned char t[8];
  Error err;
  for (unsigned char& c : t) {
    int r = byte(&c, &err);
    if (r < 0) return err;
    if (r == 0) return unexpectedEof();
  }
  uint32_t crc = 0, size = 0;
  for (int i = 3; i >= 0; --i) {
    crc = (crc << 8) | t[i];
    size = (size << 8) | t[4 + i];
  }
  if (crc != crc_ || size != size_) return Error::text("gzip: invalid checksum");
  return {};
}

ssize_t GzipReader::read(char* buf, size_t n, Error* err) {
  if (err_) {
    *err = err_;
    return -1;
  }
  if (n > UINT_MAX) n = UINT_MAX;
  auto fail = [&](Error e) -> ssize_t {
    *err = err_ = e;
    return -1;
  };
  // Goes round again when inflate took input without giving output, or a member was empty, since
  // returning 0 would tell the caller that the stream is over.
  while (!done_ && n > 0) {
    // A whole member has 8 trailer bytes after its data, so running out of input here means the
    // stream was cut.
    if (pos_ == len_ && !fill(err)) return fail(*err ? *err : unexpectedEof());
    z_.next_in = buf_.get() + pos_;
    z_.avail_in = static_cast<uInt>(len_ - pos_);
    z_.next_out = reinterpret_cast<unsigned char*>(buf);
    z_.avail_out = static_cast<uInt>(n);
    int r = inflate(&z_, Z_NO_FLUSH);
    // inflate leaves the bytes after the Deflate data unread, so trailer() and header() continue
    // from pos_ in the same buffer.
    pos_ = len_ - z_.avail_in;
    size_t produced = n - z_.avail_out;
    if (produced > 0) {
      crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<unsigned char*>(buf), produced));
      size_ += static_cast<uint32_t>(produced);
    }
    if (r == Z_STREAM_END) {
      if (Error e = trailer()) return fail(e);
      bool none;
      if (Error e = header(false, &none)) {
        // The member was whole and sound: its last bytes go out before
        // what follows it is refused.
        if (produced == 0) return fail(e);
        err_ = e;
        return static_cast<ssize_t>(produced);
      }
      if (none) done_ = true;
    } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
      // If 10 bytes came in earlier fills and pos_ is 2, the offset is 12.
      return fail(Error::text(strf("corrupt deflate data at offset %llu",
                                   static_cast<unsigned long long>(consumed_ + pos_))));
    } else if (r == Z_MEM_ERROR) {
      return fail(Error::text("gzip: out of memory"));
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return fail(Error::text("gzip: decompressor failed"));
    }
    if (produced > 0) return static_cast<ssize_t>(produced);
  }
  return 0;
}

}  // namespace kez
