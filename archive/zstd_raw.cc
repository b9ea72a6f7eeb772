/*
 * Writes and reads Zstandard frames made of raw and run-length blocks, and computes XXH64, the
 * hash behind the frame checksum. Output is gathered into blocks behind one fixed frame header,
 * and the final block goes out at close, so a frame is complete only after a successful close. On
 * input, a frame header sets up the per-frame state, then reading alternates between handing out
 * the current block and parsing the next header. After a last block come the size and checksum
 * tests, then a look for another frame.
 */
#include "archive/zstd_raw.h"

#include <bit>
#include <cstring>

namespace kez {

namespace {

constexpr unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// Descriptor 00 (no optional field), window byte 38: 2^17 = 128 KiB.
constexpr unsigned char kFrameHeader[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};

// These are the standard XXH64 primes; changing one would make the digest disagree with stored
// checksums.
constexpr uint64_t kP1 = 11400714785074694791ULL;
constexpr uint64_t kP2 = 14029467366897019727ULL;
constexpr uint64_t kP3 = 1609587929392839161ULL;
constexpr uint64_t kP4 = 9650029242287828579ULL;
constexpr uint64_t kP5 = 2870177450012600261ULL;

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;  // the host is little-endian, as the hash is defined
}

uint32_t load32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

Error contentSizeMismatch() { return Error::text("Zstandard frame content size mismatch"); }

uint64_t round64(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  acc = std::rotl(acc, 31);
  return acc * kP1;
}

uint64_t merge64(uint64_t acc, uint64_t v) {
  acc ^= round64(0, v);
  return acc * kP1 + kP4;
}

}  // namespace

// Compares the data with itself shifted by one byte: for "aaaa", the first three bytes against the
// last three. A single byte compares nothing and counts as uniform. The empty test must come
// first, since size() - 1 would wrap around.
bool zstdUniform(std::string_view data) {
  return !data.empty() && memcmp(data.data(), data.data() + 1, data.size() - 1) == 0;
}

// The seed is also kept apart from the four lanes because the digest of an input under 32 bytes
// starts from it instead.
Xxh64::Xxh64(uint64_t seed) : v_{seed + kP1 + kP2, seed + kP2, seed, seed - kP1}, seed_(seed) {}

void Xxh64::update(std::string_view data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  total_ += n;
  // Lanes advance only by whole 32-byte stripes. With 10 bytes held and 15 arriving, the 25 bytes
  // just wait in mem_, so memLen_ stays below 32 between calls.
  if (memLen_ + n < 32) {
    memcpy(mem_ + memLen_, p, n);
    memLen_ += n;
    return;
  }
  // A partial stripe is completed first to keep the bytes in stream order: with 20 held, 12 are
  // taken from the input. The test above guarantees that many are there.
  if (memLen_ > 0) {
    size_t k = 32 - memLen_;
    memcpy(mem_ + memLen_, p, k);
    for (int i = 0; i < 4; ++i) v_[i] = round64(v_[i], load64(mem_ + 8 * i));
    p += k;
    n -= k;
    memLen_ = 0;
  }
  uint64_t v0 = v_[0], v1 = v_[1], v2 = v_[2], v3 = v_[3];
  while (n >= 32) {
    v0 = round64(v0, load64(p));
    v1 = round64(v1, load64(p + 8));
    v2 = round64(v2, load64(p + 16));
    v3 = round64(v3, load64(p + 24));
    p += 32;
    n -= 32;
  }
  v_[0] = v0, v_[1] = v1, v_[2] = v2, v_[3] = v3;
  memcpy(mem_, p, n);
  memLen_ = n;
}

uint64_t Xxh64::digest() const {
  uint64_t h;
  // The choice rests on total_, not memLen_: after exactly 32 bytes the buffer is empty, yet the
  // lanes hold all the data.
  if (total_ >= 32) {
    h = std::rotl(v_[0], 1) + std::rotl(v_[1], 7) + std::rotl(v_[2], 12) + std::rotl(v_[3], 18);
    for (int i = 0; i < 4; ++i) h = merge64(h, v_[i]);
  } else {
    h = seed_ + kP5;
  }
  h += total_;
  const unsigned char* p = mem_;
  size_t n = memLen_;
  // The tail is taken in 8-byte words, then at most one 4-byte word, then single bytes: 15 bytes
  // go as 8, 4, 1, 1, 1. Local copies are used, so more updates may follow a digest.
  for (; n >= 8; p += 8, n -= 8) {
    h ^= round64(0, load64(p));
    h = std::rotl(h, 27) * kP1 + kP4;
  }
  if (n >= 4) {
    h ^= uint64_t{load32(p)} * kP1;
    h = std::rotl(h, 23) * kP2 + kP3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) {
    h ^= *p * kP5;
    h = std::rotl(h, 11) * kP1;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// Three bytes are reserved ahead of the data so that a block header can be placed directly before
// it.
ZstdWriter::ZstdWriter(WriteCloser& out) : out_(out), block_(new char[3 + kZstdBlockMax]) {}

Result<std::unique_ptr<ZstdWriter>> ZstdWriter::create(WriteCloser& out) {
  std::unique_ptr<ZstdWriter> w(new ZstdWriter(out));
  if (Error e = w->out_.write(
          std::string_view(reinterpret_cast<const char*>(kFrameHeader), sizeof kFrameHeader)))
    return e;
  return w;
}

Error ZstdWriter::write(std::string_view data) {
  if (closed_) return Error::text("write after close");
  while (!data.empty()) {
    size_t k = kZstdBlockMax - pending_;
    if (k > data.size()) k = data.size();
    memcpy(block_.get() + 3 + pending_, data.data(), k);
    pending_ += k;
    data.remove_prefix(k);
    // A full block is held back until more data arrives, because it may turn out to be the last
    // one. Exactly kZstdBlockMax bytes written leave the block pending for close to mark; one more
    // byte sends it out as not last.
    if (pending_ == kZstdBlockMax && !data.empty()) {
      Error e = writeBlock(std::string_view(block_.get() + 3, pending_), false);
      pending_ = 0;
      if (e) return e;
    }
  }
  return {};
}

Error ZstdWriter::writeBlock(std::string_view data, bool last) {
  if (data.size() > kZstdBlockMax)
    return Error::text("zstandard raw block exceeds the 128 KiB limit");
  bool rle = zstdUniform(data);
  // Bit 0 marks the last block, bits 1 and 2 give the type (0 raw, 1 RLE) and the size starts at
  // bit 3. Five equal bytes in a last block give 40 + 2 + 1 = 43, stored low byte first. For RLE
  // the size is the repeat count, and one byte of data follows.
  uint32_t header = static_cast<uint32_t>(data.size()) * 8 + (rle ? 2 : 0) + (last ? 1 : 0);
  char head[4] = {static_cast<char>(header), static_cast<char>(header >> 8),
                  static_cast<char>(header >> 16), rle ? data[0] : '\0'};
  if (rle) return out_.write(std::string_view(head, 4));
  // Data from the writer's own buffer has the reserved gap in front, so header and data go out in
  // one write. Data from elsewhere needs two.
  if (data.data() == block_.get() + 3) {
    memcpy(block_.get(), head, 3);
    return out_.write(std::string_view(block_.get(), 3 + data.size()));
  }
  if (Error e = out_.write(std::string_view(head, 3))) return e;
  return out_.write(data);
}

Error ZstdWriter::close() {
  if (closed_) return {};
  // Set before writing, so a second close does nothing and returns no error, even if the first one
  // failed.
  closed_ = true;
  // With nothing pending this still writes an empty raw block, header bytes 01 00 00, since a
  // frame must end with a block marked last. The flush is tried even if this write fails, and the
  // write error takes precedence.
  Error e = writeBlock(std::string_view(block_.get() + 3, pending_), true);
  pending_ = 0;
  Error f = out_.flush();
  return e ? e : f;
}

Result<std::unique_ptr<ZstdReader>> ZstdReader::open(Reader& in, size_t bufferSize) {
  std::unique_ptr<ZstdReader> r(new ZstdReader(in, bufferSize));
  if (Error e = r->readFrameHeader()) return e;
  return r;
}

// Skippable frames (magic 0x184D2A50 to 0x184D2A5F, then a 32-bit size)
// are passed over wherever a frame may start; the first frame may meet the
// end of the input as "EOF", a later one ends the data there.
Error ZstdReader::readFrameHeader() {
  // Stays true while skippable frames are passed over, so an input holding nothing but those is
  // not taken as a finished stream.
  bool first = !started_;
  started_ = true;
  unsigned char m[4];
  for (;;) {
    size_t got = 0;
    // Later frames are read piecemeal to tell a clean end (0 bytes) from a cut-off magic number (1
    // to 3 bytes), which is an error.
    while (!first && got < sizeof m) {
      Error err;
      ssize_t k = in_.read(reinterpret_cast<char*>(m) + got, sizeof m - got, &err);
      if (k < 0) return err;
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    if (first) {
      if (Error e = in_.readExact(reinterpret_cast<char*>(m), 4, true)) return e;
    } else if (got == 0) {
      finished_ = true;
      return {};
    } else if (got < sizeof m) {
      return Error::text("trailing data after Zstandard frame");
    }
    // The magic is stored low byte first, so the sixteen skippable values differ only in the low
    // half of m[0].
    if ((m[0] & 0xF0) != 0x50 || m[1] != 0x2A || m[2] != 0x4D || m[3] != 0x18) break;
    unsigned char size[4];
    if (Error e = in_.readExact(reinterpret_cast<char*>(size), 4)) return e;
    bool ended;
    if (Error e = in_.skip(load32(size), &ended)) return e;
    if (ended) return unexpectedEof();
  }
  if (memcmp(m, kMagic, 4) != 0)
    return Error::text(first ? "not a Zstandard frame" : "trailing data after Zstandard frame");
  unsigned char d;
  if (Error e = in_.readExact(reinterpret_cast<char*>(&d), 1, first)) return e;
  if (d & 0x08) return Error::text("invalid Zstandard frame header");
  checksum_ = (d & 0x04) != 0;
  hash_ = Xxh64();
  // Makes the next read fetch a block header instead of finishing the frame again.
  lastAfterBlock_ = false;
  bool single = (d & 0x20) != 0;
  static constexpr size_t kDictBytes[4] = {0, 1, 2, 4};
  static constexpr size_t kSizeBytes[4] = {0, 2, 4, 8};
  size_t sizeBytes = kSizeBytes[d >> 6];
  // Size code 0 means no size field, except in a single-segment frame, where it means one byte.
  if (single && d >> 6 == 0) sizeBytes = 1;
  // The window descriptor and the dictionary ID are not needed to read raw
  // and RLE blocks; the content size, when declared, must match the data.
  size_t skip = (single ? 0 : 1) + kDictBytes[d & 3];
  // At most 1 + 4 + 8 = 13 bytes are read here, so the array has room for each combination.
  unsigned char fields[16] = {};
  if (Error e = in_.readExact(reinterpret_cast<char*>(fields), skip + sizeBytes, first)) return e;
  hasContentSize_ = sizeBytes > 0;
  contentSize_ = 0;
  for (size_t i = sizeBytes; i-- > 0;) contentSize_ = contentSize_ << 8 | fields[skip + i];
  // The two-byte form is stored less 256: bytes 2C 01 read as 300 and mean 556.
  if (sizeBytes == 2) contentSize_ += 256;
  frameBytes_ = 0;
  return {};
}

Error ZstdReader::readBlockHeader() {
  unsigned char h[3];
  if (Error e = in_.readExact(reinterpret_cast<char*>(h), 3)) return e;
  uint32_t v = uint32_t{h[0]} | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16;
  lastAfterBlock_ = (v & 1) != 0;
  // For a raw block this counts bytes still to come from the input; for RLE, copies of rle_ still
  // to hand out.
  remaining_ = v >> 3;
  rleBlock_ = false;
  switch ((v >> 1) & 3) {
    case 0: break;
    case 1:
      rleBlock_ = true;
      if (Error e = in_.readExact(reinterpret_cast<char*>(&rle_), 1)) return e;
      break;
    case 2: return Error::text("compressed Zstandard blocks are unsupported");
    default: return Error::text("invalid Zstandard block type");
  }
  // A block that would carry the frame past its declared size is refused
  // before any of it is handed over.
  if (hasContentSize_ && remaining_ > contentSize_ - frameBytes_) return contentSizeMismatch();
  // The whole block is counted as soon as its header is accepted. frameBytes_ thus never exceeds a
  // declared size, and the subtraction above can't wrap.
  frameBytes_ += remaining_;
  return {};
}

Error ZstdReader::finishFrame() {
  // Oversized blocks were refused earlier, so this catches a frame that ends short of its declared
  // size.
  if (hasContentSize_ && frameBytes_ != contentSize_) return contentSizeMismatch();
  if (checksum_) {
    unsigned char c[4];
    if (Error e = in_.readExact(reinterpret_cast<char*>(c), 4)) return e;
    uint32_t stored =
        uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24;
    // The frame stores only the low 32 bits of the 64-bit hash.
    if (stored != static_cast<uint32_t>(hash_.digest()))
      return Error::text("Zstandard content checksum mismatch");
  }
  // Frames may be concatenated; this either prepares the next one or sets finished_ at the end of
  // the input.
  return readFrameHeader();
}

ssize_t ZstdReader::read(char* buf, size_t n, Error* err) {
  if (n == 0) return 0;
  // Loops because a header may yield no data: empty blocks and frame changes are passed over here,
  // so 0 is returned for a nonzero n only at the real end.
  for (;;) {
    if (finished_) return 0;
    if (remaining_ > 0) {
      size_t want = remaining_ < n ? remaining_ : n;
      ssize_t got;
      if (rleBlock_) {
        memset(buf, rle_, want);
        got = static_cast<ssize_t>(want);
      } else {
        got = in_.read(buf, want, err);
        // The count is checked before it is subtracted, since a larger one would wrap remaining_
        // and overstate what buf holds.
        if (got < -1 || got > static_cast<ssize_t>(want)) {
          *err = Error::text("zstandard reader returned an invalid byte count");
          return -1;
        }
        if (got < 0) return -1;
        // The block header promised more bytes, so an end of input here is a truncated stream, not
        // a normal finish.
        if (got == 0) {
          *err = unexpectedEof();
          return -1;
        }
      }
      remaining_ -= static_cast<uint32_t>(got);
      // The hash covers the decoded bytes, so an RLE block is hashed in its expanded form.
      if (checksum_) hash_.update(std::string_view(buf, static_cast<size_t>(got)));
      return got;
    }
    Error e = lastAfterBlock_ ? finishFrame() : readBlockHeader();
    if (e) {
      *err = e;
      return -1;
    }
  }
}

// Hands the concrete writer over as the general interface. The frame header has already been
// written to out when this succeeds.
Result<std::unique_ptr<WriteCloser>> newZstdWriter(WriteCloser& out) {
  Result<std::unique_ptr<ZstdWriter>> w = ZstdWriter::create(out);
  if (!w.ok()) return w.err;
  return std::unique_ptr<WriteCloser>(std::move(w.value));
}

// The first frame header is parsed here, so input that is not Zstandard fails at opening, before
// any read.
Result<std::unique_ptr<Reader>> newZstdReader(Reader& in) {
  Result<std::unique_ptr<ZstdReader>> r = ZstdReader::open(in);
  if (!r.ok()) return r.err;
  return std::unique_ptr<Reader>(std::move(r.value));
}

}  // namespace kez
