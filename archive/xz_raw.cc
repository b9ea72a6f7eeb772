/*
 * Encodes and decodes .xz streams without compressing: the data travels as raw LZMA2 chunks
 * between checked headers and an index. The writer emits the headers on creation, frames each
 * write() as chunks while counting bytes, and turns those counts into the index and footer in
 * close(). The reader is driven by read(), which hands out chunk data and, at a block's end byte,
 * goes through endBlock() to the next block, or to the index, footer and next stream. Its
 * per-block counters feed per-stream tallies, which must be reset at each header and match the
 * index.
 */
#include "archive/xz_raw.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace kez {

namespace {

constexpr unsigned char kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// One LZMA2 filter with dictionary byte 0, no size fields, then padding.
constexpr unsigned char kBlockHeader[8] = {0x02, 0x00, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00};

uint32_t crc32Of(const void* p, size_t n) {
  return static_cast<uint32_t>(::crc32(0, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

void putLE32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t getLE32(const unsigned char* p) {
  // Widening each byte before the shift keeps a high top byte from being shifted into the sign bit
  // of an int.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

Error xzError(const char* message) { return Error::text(message); }

}  // namespace

// For example, 300 gives 0xAC 0x02: the low seven bits, 44, with the top bit set, then 300 >> 7 =
// 2. Zero still gives one byte.
std::string xzVLI(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

Error writeXZPadding(BufferedSink& out, uint64_t length) {
  static const char zeros[4] = {};
  // The outer % 4 turns a full group of 4 into no padding: length 16 writes nothing, length 17
  // writes three bytes.
  return out.write(std::string_view(zeros, (4 - length % 4) % 4));
}

Error readXZPadding(BufferedSource& in, uint64_t length) {
  char pad[3];
  size_t n = (4 - length % 4) % 4;
  if (Error e = in.readExact(pad, n)) return e;
  for (size_t i = 0; i < n; ++i)
    if (pad[i] != 0) return xzError("invalid XZ block padding");
  return {};
}

// The headers go out before the caller gets the writer, so a failing output can already show up
// here.
Result<std::unique_ptr<XzWriter>> XzWriter::create(WriteCloser& out) {
  std::unique_ptr<XzWriter> w(new XzWriter(out));
  if (Error e = w->writeHeaders()) return e;
  return w;
}

Error XzWriter::writeHeaders() {
  std::string h(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  h.append(2, '\0');
  // This CRC covers only the two flag bytes after the magic, not the magic itself.
  putLE32(&h, crc32Of(h.data() + 6, 2));
  h.append(reinterpret_cast<const char*>(kBlockHeader), sizeof kBlockHeader);
  putLE32(&h, crc32Of(kBlockHeader, sizeof kBlockHeader));
  return out_.write(h);
}

Error XzWriter::write(std::string_view data) {
  if (closed_) return Error::text("write after close");
  while (!data.empty()) {
    size_t n = data.size() < kXzChunkMax ? data.size() : kXzChunkMax;
    // The first chunk carries control 1, which resets the dictionary, and later ones 2. The size
    // is stored less one, high byte first: 300 bytes give 0x01 0x2B, and 65,536 just fits as 0xFF
    // 0xFF. The loop condition keeps n above zero, so n - 1 cannot wrap.
    const char head[3] = {compressed_ == 0 ? '\x01' : '\x02', static_cast<char>((n - 1) >> 8),
                          static_cast<char>(n - 1)};
    if (Error e = out_.write(std::string_view(head, 3))) return e;
    if (Error e = out_.write(data.substr(0, n))) return e;
    // An empty write never gets here, so compressed_ stays 0 and the next real chunk still carries
    // the reset.
    compressed_ += n + 3;
    uncompressed_ += n;
    data.remove_prefix(n);
  }
  return {};
}

Error XzWriter::close() {
  if (closed_) return {};
  // Set before anything is written, so a close that failed midway is not run again and cannot
  // append a second ending.
  closed_ = true;
  // The explicit length is needed: a string_view made from the literal alone would stop at the
  // zero byte and be empty.
  if (Error e = out_.write(std::string_view("\0", 1))) return e;
  compressed_ += 1;
  // The 12 is the block header with its CRC. The block padding is left out: "abc" gives 12 + 3 + 3
  // + 1 = 19, and one padding byte follows.
  uint64_t unpadded = 12 + compressed_;
  if (Error e = writeXZPadding(out_, unpadded)) return e;

  // A zero byte marks the index where a block's size byte would stand; the 1 is the record count.
  std::string index("\x00\x01", 2);
  index += xzVLI(unpadded);
  index += xzVLI(uncompressed_);
  // The padding must be in place before the CRC is taken, because the CRC covers it.
  index.append((4 - index.size() % 4) % 4, '\0');
  uint32_t indexCrc = crc32Of(index.data(), index.size());
  putLE32(&index, indexCrc);

  std::string footer;
  // The index size, CRC included, in units of four less one: an empty stream's 8 bytes are stored
  // as 1.
  putLE32(&footer, static_cast<uint32_t>(index.size() / 4 - 1));
  footer.append(2, '\0');
  std::string tail;
  // The footer's CRC precedes the six bytes it covers, so those are built first in a string of
  // their own.
  putLE32(&tail, crc32Of(footer.data(), footer.size()));
  tail += footer;
  tail += "YZ";
  if (Error e = out_.write(index)) return e;
  if (Error e = out_.write(tail)) return e;
  return out_.flush();
}

Result<std::unique_ptr<XzReader>> XzReader::open(Reader& in, size_t bufferSize) {
  std::unique_ptr<XzReader> r(new XzReader(in, bufferSize));
  if (Error e = r->readStreamHeader(nullptr)) return e;
  return r;
}

Error XzReader::readStreamHeader(const unsigned char* first4) {
  unsigned char h[12];
  size_t have = 0;
  if (first4 != nullptr) {
    memcpy(h, first4, 4);
    have = 4;
  }
  if (Error e = in_.readExact(reinterpret_cast<char*>(h) + have, sizeof h - have, have == 0))
    return e;
  if (memcmp(h, kMagic, sizeof kMagic) != 0 || h[6] != 0 || h[7] != 0)
    return xzError("unsupported XZ stream");
  if (getLE32(h + 8) != crc32Of(h + 6, 2)) return xzError("invalid XZ stream header");
  // Each index describes its own stream only, so the tallies start again with every stream header.
  blocks_ = 0;
  recordsCrc_ = 0;
  unpaddedSum_ = uncompressedSum_ = 0;

  unsigned char b;
  // Only the first stream's headers may meet the end of the input as "EOF".
  bool first = first4 == nullptr;
  if (Error e = in_.readExact(reinterpret_cast<char*>(&b), 1, first)) return e;
  // A zero here is the index marker, so the stream holds no block at all.
  if (b == 0) return xzError("empty XZ streams are unsupported");
  return readBlockHeader(b, first);
}

Error XzReader::readBlockHeader(unsigned char sizeByte, bool emptyIsEof) {
  unsigned char b[1024];
  b[0] = sizeByte;
  // The size byte counts groups of four less one: 2 means 12 bytes, the smallest accepted, and
  // 0xFF means 1,024, which exactly fills the buffer.
  size_t size = (size_t{b[0]} + 1) * 4;
  if (size < 12 || size > sizeof b) return xzError("invalid XZ block header");
  blockHeader_ = size;
  dataBytes_ = 0;
  blockData_ = 0;
  // Every block must open with its own dictionary reset, so a reset seen in an earlier block does
  // not count.
  initialChunk_ = false;
  if (Error e = in_.readExact(reinterpret_cast<char*>(b) + 1, size - 1, emptyIsEof)) return e;
  if (getLE32(b + size - 4) != crc32Of(b, size - 4)) return xzError("invalid XZ block header");
  if (b[1] != 0x00 || b[2] != 0x21 || b[3] != 0x01) return xzError("unsupported XZ filter chain");
  // Starts at 5 because b[4], the dictionary size, is accepted as it is: raw chunks never refer
  // back to earlier data.
  for (size_t i = 5; i < size - 4; ++i)
    if (b[i] != 0) return xzError("invalid XZ block header padding");
  return {};
}

// The index is not kept record by record (a stream may hold any number of
// blocks): the blocks read and the index's records each feed a count, size
// sums and a CRC-32 of their encoded records, and the two sets must agree.
Error XzReader::endBlock() {
  // read() has already counted the end byte in dataBytes_, so this equals the writer's unpadded
  // size.
  uint64_t unpadded = blockHeader_ + dataBytes_;
  if (Error e = readXZPadding(in_, unpadded)) return e;
  // Encoded just as the index stores it, so the CRC over these records can be compared with the
  // index's.
  std::string record = xzVLI(unpadded) + xzVLI(blockData_);
  recordsCrc_ =
      static_cast<uint32_t>(::crc32(recordsCrc_, reinterpret_cast<const Bytef*>(record.data()),
                                    static_cast<uInt>(record.size())));
  ++blocks_;
  unpaddedSum_ += unpadded;
  uncompressedSum_ += blockData_;
  unsigned char b;
  if (Error e = in_.readExact(reinterpret_cast<char*>(&b), 1)) return e;
  // A nonzero byte is the size byte of another block header; zero starts the index.
  if (b != 0) return readBlockHeader(b, false);
  if (Error e = readIndexAndFooter()) return e;
  return nextStream();
}

Error XzReader::readVLI(uint64_t* v, uint32_t* crc, uint64_t* length) {
  *v = 0;
  // Nine groups of seven bits make 63, so the shift stays within the 64-bit value. A ninth byte
  // that still asks for more is refused.
  for (int i = 0; i < 9; ++i) {
    unsigned char b;
    if (Error e = in_.readExact(reinterpret_cast<char*>(&b), 1)) return e;
    *crc = static_cast<uint32_t>(::crc32(*crc, &b, 1));
    ++*length;
    *v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // 0x80 0x00 would be zero in two bytes. Refusing such forms lets readIndexAndFooter()
      // rebuild a record's exact bytes from its values.
      if (b == 0 && i > 0) break;  // not the shortest form
      return {};
    }
  }
  return xzError("invalid XZ index");
}

Error XzReader::readIndexAndFooter() {
  const unsigned char indicator = 0;
  // endBlock() has consumed the index marker, so the CRC and the length start with that byte
  // included.
  uint32_t crc = static_cast<uint32_t>(::crc32(0, &indicator, 1));
  uint64_t length = 1;
  uint64_t count;
  if (Error e = readVLI(&count, &crc, &length)) return e;
  // Checked before the loop, so a forged count cannot make it run past the number of blocks read.
  if (count != blocks_) return xzError("invalid XZ index");
  uint32_t recordsCrc = 0;
  uint64_t unpaddedSum = 0, uncompressedSum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t unpadded, uncompressed;
    uint32_t recordCrc = 0;
    uint64_t recordLength = 0;
    if (Error e = readVLI(&unpadded, &recordCrc, &recordLength)) return e;
    if (Error e = readVLI(&uncompressed, &recordCrc, &recordLength)) return e;
    // The same bytes feed two CRCs: one over the whole index, and one over the records alone to
    // compare with the blocks.
    std::string record = xzVLI(unpadded) + xzVLI(uncompressed);
    crc = static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(record.data()),
                                        static_cast<uInt>(record.size())));
    recordsCrc =
        static_cast<uint32_t>(::crc32(recordsCrc, reinterpret_cast<const Bytef*>(record.data()),
                                      static_cast<uInt>(record.size())));
    length += recordLength;
    unpaddedSum += unpadded;
    uncompressedSum += uncompressed;
  }
  // The sums alone would miss records in the wrong order; the CRC depends on order and catches
  // them.
  if (recordsCrc != recordsCrc_ || unpaddedSum != unpaddedSum_ ||
      uncompressedSum != uncompressedSum_)
    return xzError("invalid XZ index");
  unsigned char tail[8];
  size_t pad = (4 - length % 4) % 4;
  // At most three padding bytes and the four of the CRC, so tail is large enough.
  if (Error e = in_.readExact(reinterpret_cast<char*>(tail), pad + 4)) return e;
  for (size_t i = 0; i < pad; ++i)
    if (tail[i] != 0) return xzError("invalid XZ index");
  crc = static_cast<uint32_t>(::crc32(crc, tail, static_cast<uInt>(pad)));
  if (getLE32(tail + pad) != crc) return xzError("invalid XZ index");
  length += pad + 4;

  unsigned char f[12];
  if (Error e = in_.readExact(reinterpret_cast<char*>(f), sizeof f)) return e;
  // The addition is done in 64 bits, so a stored size of 0xFFFFFFFF cannot wrap to zero.
  if (getLE32(f) != crc32Of(f + 4, 6) || uint64_t{getLE32(f + 4)} + 1 != length / 4 || f[8] != 0 ||
      f[9] != 0 || f[10] != 'Y' || f[11] != 'Z')
    return xzError("invalid XZ stream footer");
  return {};
}

// After a stream: zero bytes in groups of four, then the end or another
// stream.
Error XzReader::nextStream() {
  for (;;) {
    unsigned char g[4];
    size_t got = 0;
    // A read may return fewer bytes than asked, so a short group is judged only once the input has
    // ended.
    while (got < sizeof g) {
      Error err;
      ssize_t k = in_.read(reinterpret_cast<char*>(g) + got, sizeof g - got, &err);
      if (k < 0) return err;
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    if (got == 0) {
      finished_ = true;
      return {};
    }
    if (got < sizeof g) {
      if (std::all_of(g, g + got, [](unsigned char c) { return c == 0; }))
        return xzError("invalid XZ stream padding");
      return xzError("trailing data after XZ stream");
    }
    if (getLE32(g) == 0) continue;
    // Four bytes are enough to tell a new stream from trailing data; readStreamHeader() then
    // checks the whole magic.
    if (memcmp(g, kMagic, sizeof g) != 0) return xzError("trailing data after XZ stream");
    return readStreamHeader(g);
  }
}

// Loops over chunk headers and block ends until there is data to return, because a return of 0
// tells the caller that the data is over.
ssize_t XzReader::read(char* buf, size_t n, Error* err) {
  if (n == 0) return 0;
  for (;;) {
    if (finished_) return 0;
    if (remaining_ > 0) {
      // Stopping at the chunk's end keeps the next control byte out of the caller's buffer.
      size_t want = remaining_ < n ? static_cast<size_t>(remaining_) : n;
      ssize_t got = in_.read(buf, want, err);
      if (got < -1) {
        *err = xzError("XZ reader returned a negative byte count");
        return -1;
      }
      if (got < 0) return -1;
      // The chunk header promised more bytes, so an end of input here is an error and not the end
      // of the data.
      if (got == 0) {
        *err = unexpectedEof();
        return -1;
      }
      remaining_ -= static_cast<uint64_t>(got);
      dataBytes_ += static_cast<uint64_t>(got);
      blockData_ += static_cast<uint64_t>(got);
      return got;
    }
    unsigned char control;
    if (Error e = in_.readExact(reinterpret_cast<char*>(&control), 1)) {
      *err = e;
      return -1;
    }
    // Counted before the end byte is acted on, since endBlock() needs it in the unpadded size.
    dataBytes_ += 1;
    if (control == 0x00) {
      if (Error e = endBlock()) {
        *err = e;
        return -1;
      }
      // Either finished_ is now set or a new block header has been read, and the loop handles
      // both.
      continue;
    }
    if (control > 0x02) {
      *err = xzError("compressed LZMA2 chunks are unsupported");
      return -1;
    }
    if (control == 0x02 && !initialChunk_) {
      *err = xzError("XZ raw chunk lacks an initial dictionary reset");
      return -1;
    }
    unsigned char len[2];
    if (Error e = in_.readExact(reinterpret_cast<char*>(len), 2)) {
      *err = e;
      return -1;
    }
    dataBytes_ += 2;
    // The size is stored less one, so 0x01 0x2B means 300 bytes and a chunk is never empty.
    remaining_ = (uint64_t{len[0]} << 8 | len[1]) + 1;
    initialChunk_ = true;
  }
}

Result<std::unique_ptr<WriteCloser>> newXZWriter(WriteCloser& out) {
  Result<std::unique_ptr<XzWriter>> w = XzWriter::create(out);
  if (!w.ok()) return w.err;
  return std::unique_ptr<WriteCloser>(std::move(w.value));
}

Result<std::unique_ptr<Reader>> newXZReader(Reader& in) {
  Result<std::unique_ptr<XzReader>> r = XzReader::open(in);
  if (!r.ok()) return r.err;
  return std::unique_ptr<Reader>(std::move(r.value));
}

}  // namespace kez
