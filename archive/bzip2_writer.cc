#include "archive/bzip2_writer.h"

#include <algorithm>
#include <cstring>

namespace kez {

namespace {

constexpr uint32_t kBlockMagicHi = 0x314159, kBlockMagicLo = 0x265359;
constexpr uint32_t kEndMagicHi = 0x177245, kEndMagicLo = 0x385090;
constexpr unsigned kTables = 2;
constexpr size_t kGroupSize = 50;  // symbols per selector
constexpr size_t kLongestRun = 259;

}  // namespace

uint32_t bzip2CRC(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = (c << 8) ^ bzip2CRCTable[(c >> 24) ^ b];
  return ~c;
}

std::string bzip2RLE1(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 4 + 1);
  size_t i = 0, n = data.size();
  while (i < n) {
    char b = data[i];
    size_t run = 1;
    while (i + run < n && run < kLongestRun && data[i + run] == b) ++run;
    if (run >= 4) {
      out.append(4, b);
      out.push_back(static_cast<char>(run - 4));
    } else {
      out.append(run, b);
    }
    i += run;
  }
  return out;
}

namespace {

// The buffers of the block sort, kept from one block to the next so that
// each block does not fault its pages in again.
struct SortSpace {
  struct Group {
    uint32_t start, len;
  };
  std::vector<unsigned char> text;
  std::vector<uint32_t> order, rank, tmp, count;
  std::vector<uint64_t> keys, keys2;
  std::vector<Group> groups, next;
  std::vector<std::pair<uint32_t, uint32_t>> updates;  // (rotation, new rank)
};

// Groups up to this size are sorted by comparison, larger ones by radix.
constexpr size_t kRadixGroup = 512;
// Blocks up to this size start with a comparison sort: the counting passes
// cost their 64 Ki counters whatever the block's size.
constexpr size_t kSmallBlock = 16384;

// Sorts keys (rank << 32 | start, already ordered by start) by rank,
// stably: two passes of 9 bits cover every rank below kBzip2BlockLimit.
void radixByRank(std::vector<uint64_t>& keys, std::vector<uint64_t>& tmp, size_t len) {
  static_assert(kBzip2BlockLimit <= (1u << 18));
  tmp.resize(len);
  for (int shift = 32; shift < 32 + 18; shift += 9) {
    uint32_t count[513] = {};
    for (size_t t = 0; t < len; ++t) ++count[((keys[t] >> shift) & 511) + 1];
    for (size_t k = 1; k <= 512; ++k) count[k] += count[k - 1];
    for (size_t t = 0; t < len; ++t) tmp[count[(keys[t] >> shift) & 511]++] = keys[t];
    keys.swap(tmp);
  }
}

// Prefix doubling. The rows start sorted by their first four bytes; after
// that every row's rank is the index of the first row of its group (rows
// whose first h bytes are equal), so ranks stay comparable from one step to
// the next without being renumbered. Each step sorts only the groups that
// still hold more than one row, by (rank at +h, start), which leaves each
// group ordered by starting position; the new ranks are applied after the
// whole step, so every key of a step reads ranks of the same prefix length.
// The sort ends when no group is left, when h covers the whole rotation, or
// when a step splits no group (then no later step can: the rotations left
// together are equal). The result is space.order.
void sortRotations(std::string_view s, SortSpace& sp) {
  const size_t n = s.size();
  std::vector<uint32_t>& order = sp.order;
  order.assign(n, 0);
  if (n < 2) return;
  // The block followed by its first bytes again, so that the first four
  // bytes of every rotation lie side by side.
  std::vector<unsigned char>& b = sp.text;
  b.resize(n + 3);
  for (size_t i = 0; i < n + 3; ++i) b[i] = static_cast<unsigned char>(s[i < n ? i : i % n]);
  auto hi = [&](size_t i) -> uint32_t { return (uint32_t{b[i]} << 8) | b[i + 1]; };
  auto lo = [&](size_t i) -> uint32_t { return (uint32_t{b[i + 2]} << 8) | b[i + 3]; };

  auto key4 = [&](uint32_t i) { return (hi(i) << 16) | lo(i); };
  if (n <= kSmallBlock) {
    std::vector<uint64_t>& keys = sp.keys;
    keys.resize(n);
    for (size_t i = 0; i < n; ++i) keys[i] = (uint64_t{key4(static_cast<uint32_t>(i))} << 32) | i;
    std::sort(keys.begin(), keys.end());
    for (size_t j = 0; j < n; ++j) order[j] = static_cast<uint32_t>(keys[j]);
  } else {
    // Two stable counting passes: bytes 2 and 3, then bytes 0 and 1.
    std::vector<uint32_t>& count = sp.count;
    std::vector<uint32_t>& tmp = sp.tmp;
    tmp.resize(n);
    count.assign(65536 + 1, 0);
    for (size_t i = 0; i < n; ++i) ++count[lo(i) + 1];
    for (size_t k = 1; k <= 65536; ++k) count[k] += count[k - 1];
    for (size_t i = 0; i < n; ++i) tmp[count[lo(i)]++] = static_cast<uint32_t>(i);
    count.assign(65536 + 1, 0);
    for (size_t i = 0; i < n; ++i) ++count[hi(i) + 1];
    for (size_t k = 1; k <= 65536; ++k) count[k] += count[k - 1];
    for (size_t j = 0; j < n; ++j) order[count[hi(tmp[j])]++] = tmp[j];
  }

  std::vector<uint32_t>& rank = sp.rank;
  rank.resize(n);
  auto& groups = sp.groups;
  auto& next = sp.next;
  groups.clear();
  {
    size_t start = 0;
    uint32_t prev = key4(order[0]);
    for (size_t j = 0; j <= n; ++j) {
      uint32_t k = j < n ? key4(order[j]) : 0;
      if (j == n || k != prev) {
        for (size_t t = start; t < j; ++t) rank[order[t]] = static_cast<uint32_t>(start);
        if (j - start > 1)
          groups.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(j - start)});
        start = j;
        prev = k;
      }
    }
  }

  std::vector<uint64_t>& keys = sp.keys;
  auto& updates = sp.updates;
  for (size_t h = 4; !groups.empty() && h < n; h *= 2) {
    next.clear();
    updates.clear();
    bool split = false;
    for (const SortSpace::Group& g : groups) {
      keys.resize(g.len);
      for (uint32_t t = 0; t < g.len; ++t) {
        uint32_t i = order[g.start + t];
        size_t ih = i + h;
        if (ih >= n) ih %= n;
        keys[t] = (uint64_t{rank[ih]} << 32) | i;
      }
      if (g.len > kRadixGroup) {
        // The group is ordered by start already; a stable sort by rank
        // keeps that order among equal ranks.
        radixByRank(keys, sp.keys2, g.len);
      } else {
        std::sort(keys.begin(), keys.begin() + g.len);
      }
      uint32_t sub = 0;
      for (uint32_t t = 0; t <= g.len; ++t) {
        if (t == g.len || (keys[t] >> 32) != (keys[sub] >> 32)) {
          if (t < g.len) split = true;
          if (t - sub > 1) next.push_back({g.start + sub, t - sub});
          if (sub != 0)
            for (uint32_t u = sub; u < t; ++u)
              updates.push_back({static_cast<uint32_t>(keys[u]), g.start + sub});
          sub = t;
        }
        if (t < g.len) order[g.start + t] = static_cast<uint32_t>(keys[t]);
      }
    }
    if (!split) break;
    for (const auto& [i, r] : updates) rank[i] = r;
    groups.swap(next);
  }
}

SortSpace& sortSpace() {
  thread_local SortSpace space;
  return space;
}

}  // namespace

std::vector<uint32_t> bzip2SortRotations(std::string_view s) {
  SortSpace& sp = sortSpace();
  sortRotations(s, sp);
  return sp.order;
}

Bzip2Sorted bzip2BWT(std::string_view s) {
  Bzip2Sorted out;
  const size_t n = s.size();
  SortSpace& sp = sortSpace();
  sortRotations(s, sp);
  out.last.resize(n);
  for (size_t j = 0; j < n; ++j) {
    uint32_t i = sp.order[j];
    out.last[j] = s[i == 0 ? n - 1 : i - 1];
    if (i == 0) out.origin = static_cast<uint32_t>(j);
  }
  return out;
}

void bzip2ZeroRun(uint64_t z, std::vector<uint16_t>* out) {
  uint64_t c = z - 1;
  for (;;) {
    out->push_back((c & 1) ? kBzip2RunB : kBzip2RunA);
    if (c < 2) break;
    c = (c - 2) / 2;
  }
}

Bzip2Symbols bzip2MTF(std::string_view last) {
  Bzip2Symbols out;
  bool seen[256] = {};
  for (unsigned char c : last) seen[c] = true;
  for (int v = 0; v < 256; ++v)
    if (seen[v]) out.used.push_back(static_cast<uint8_t>(v));
  unsigned char list[256];
  size_t k = out.used.size();
  if (k > 0) memcpy(list, out.used.data(), k);
  out.symbols.reserve(last.size() + 1);
  uint64_t z = 0;
  for (unsigned char c : last) {
    if (list[0] == c) {
      ++z;
      continue;
    }
    if (z > 0) {
      bzip2ZeroRun(z, &out.symbols);
      z = 0;
    }
    auto* at = static_cast<unsigned char*>(memchr(list, c, k));
    size_t p = static_cast<size_t>(at - list);
    out.symbols.push_back(static_cast<uint16_t>(p + 1));
    memmove(list + 1, list, p);
    list[0] = c;
  }
  if (z > 0) bzip2ZeroRun(z, &out.symbols);
  out.symbols.push_back(static_cast<uint16_t>(k + 1));
  return out;
}

std::vector<uint8_t> bzip2FixedCodeLengths(size_t alphabetSize) {
  unsigned k = 0;
  while ((size_t{2} << k) <= alphabetSize) ++k;
  size_t shortOnes = (size_t{2} << k) - alphabetSize;
  std::vector<uint8_t> lengths(alphabetSize, static_cast<uint8_t>(k + 1));
  for (size_t i = 0; i < shortOnes && i < alphabetSize; ++i) lengths[i] = static_cast<uint8_t>(k);
  return lengths;
}

std::vector<uint32_t> bzip2CanonicalCodes(const std::vector<uint8_t>& lengths) {
  std::vector<uint32_t> codes(lengths.size(), 0);
  uint8_t longest = 0;
  for (uint8_t l : lengths) longest = std::max(longest, l);
  uint32_t code = 0;
  for (unsigned len = 1; len <= longest; ++len) {
    for (size_t i = 0; i < lengths.size(); ++i)
      if (lengths[i] == len) codes[i] = code++;
    code <<= 1;
  }
  return codes;
}

Bzip2BitWriter::Bzip2BitWriter(WriteCloser& out) : out_(out), buf_(new char[kBuffer]) {}

void Bzip2BitWriter::spill() {
  if (len_ > 0 && !err_) err_ = out_.write(std::string_view(buf_.get(), len_));
  len_ = 0;
}

void Bzip2BitWriter::padByte() {
  if (bits_ > 0 && !err_) writeBits(8 - bits_, 0);
  bits_ = 0;
  value_ = 0;
}

Error Bzip2BitWriter::flush() {
  if (err_) return err_;
  padByte();
  spill();
  return err_;
}

void bzip2WriteInUse(Bzip2BitWriter& bw, const std::vector<uint8_t>& used) {
  uint16_t values[16] = {};
  for (uint8_t v : used) values[v >> 4] |= static_cast<uint16_t>(0x8000u >> (v & 15));
  uint32_t ranges = 0;
  for (int r = 0; r < 16; ++r)
    if (values[r] != 0) ranges |= 0x8000u >> r;
  bw.writeBits(16, ranges);
  for (int r = 0; r < 16; ++r)
    if (values[r] != 0) bw.writeBits(16, values[r]);
}

void bzip2WriteCodeLengths(Bzip2BitWriter& bw, const std::vector<uint8_t>& lengths) {
  if (lengths.empty()) return;
  unsigned cur = lengths[0];
  bw.writeBits(5, cur);
  for (uint8_t l : lengths) {
    while (cur < l) {
      bw.writeBits(2, 2);
      ++cur;
    }
    while (cur > l) {
      bw.writeBits(2, 3);
      --cur;
    }
    bw.writeBits(1, 0);
  }
}

Bzip2Writer::Bzip2Writer(WriteCloser& out) : bits_(out) { block_.reserve(kBzip2BlockInput); }

Result<std::unique_ptr<Bzip2Writer>> newBzip2Writer(WriteCloser& out) {
  std::unique_ptr<Bzip2Writer> w(new Bzip2Writer(out));
  for (char c : std::string_view("BZh1")) w->bits_.writeBits(8, static_cast<unsigned char>(c));
  if (w->bits_.err()) return w->bits_.err();
  return w;
}

Error Bzip2Writer::write(std::string_view data) {
  if (closed_) return Error::text("write after close");
  while (!data.empty()) {
    if (block_.size() == kBzip2BlockInput) {
      if (Error e = writeBlock()) return e;
    }
    size_t take = std::min(kBzip2BlockInput - block_.size(), data.size());
    block_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  return {};
}

Error Bzip2Writer::close() {
  if (closed_) return {};
  closed_ = true;
  if (Error e = writeBlock()) return e;
  bits_.writeBits(24, kEndMagicHi);
  bits_.writeBits(24, kEndMagicLo);
  bits_.writeBits(32, combinedCRC_);
  return bits_.flush();
}

Error Bzip2Writer::writeBlock() {
  if (block_.empty()) return bits_.err();
  uint32_t crc = bzip2CRC(block_);
  combinedCRC_ = ((combinedCRC_ << 1) | (combinedCRC_ >> 31)) ^ crc;
  std::string s = bzip2RLE1(block_);
  block_.clear();
  if (s.size() > kBzip2BlockLimit)
    return Error::text("internal bzip2 block exceeds the BZh1 limit");
  Bzip2Sorted sorted = bzip2BWT(s);
  Bzip2Symbols mtf = bzip2MTF(sorted.last);
  size_t alphabet = mtf.used.size() + 2;
  std::vector<uint8_t> lengths = bzip2FixedCodeLengths(alphabet);
  std::vector<uint32_t> codes = bzip2CanonicalCodes(lengths);

  Bzip2BitWriter& bw = bits_;
  bw.writeBits(24, kBlockMagicHi);
  bw.writeBits(24, kBlockMagicLo);
  bw.writeBits(32, crc);
  bw.writeBits(1, 0);  // not randomised
  bw.writeBits(24, sorted.origin);
  bzip2WriteInUse(bw, mtf.used);
  bw.writeBits(3, kTables);
  size_t selectors = std::max<size_t>(1, (mtf.symbols.size() + kGroupSize - 1) / kGroupSize);
  bw.writeBits(15, static_cast<uint32_t>(selectors));
  for (size_t i = 0; i < selectors; ++i) bw.writeBits(1, 0);
  for (unsigned t = 0; t < kTables; ++t) bzip2WriteCodeLengths(bw, lengths);
  for (uint16_t sym : mtf.symbols) bw.writeBits(lengths[sym], codes[sym]);
  return bw.err();
}

}  // namespace kez
