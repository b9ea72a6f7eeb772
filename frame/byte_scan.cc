/*
 * Scans memory a vector block at a time to count newlines, copy up to one of two bytes, and find
 * one or several byte strings. The SSE2 and AVX2 loops give the same results, and blocks are
 * loaded only where they lie wholly inside the input; what is left at the end goes to an
 * overlapping block, a narrower loop or a byte loop. The finders choose the offsets of a few
 * telling bytes once, compare those at many positions together, and confirm the candidates in
 * ascending order, so the earliest match wins. Their vector loops hand back through stop the
 * position from which find() goes on.
 */
#include "frame/byte_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kez {

VectorUnit widestVectorUnit() {
  static const VectorUnit unit =
      __builtin_cpu_supports("avx2") ? VectorUnit::kAVX2 : VectorUnit::kSSE2;
  return unit;
}

namespace {

// Each compare gives -1 in the lanes that hold a newline, so subtracting it
// counts per byte lane; a lane is summed into the 64-bit totals after at most
// 255 rounds, before it can wrap.
constexpr size_t kRoundsBeforeWrap = 255;

size_t countTail(const char* p, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += p[i] == '\n';
  return total;
}

size_t countSSE2(const char* p, size_t n) {
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  size_t i = 0;
  while (n - i >= 16) {
    __m128i lanes = zero;
    // A batch is at most 255 blocks. For n = 5000 there are 312 whole blocks: the first batch ends
    // at 4080, the second runs 57 more to 4992, and 8 bytes are left.
    size_t end = i + std::min((n - i) / 16, kRoundsBeforeWrap) * 16;
    for (; i < end; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, nl));
    }
    // Adds each group of eight byte lanes into one of two 64-bit totals, reading the lanes as
    // unsigned, so a count of 255 still holds.
    total = _mm_add_epi64(total, _mm_sad_epu8(lanes, zero));
  }
  uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(total)) +
                 static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  size_t rest = n - i;
  // Below 16 bytes, stepping back from the end would start before p, so these are counted one by
  // one.
  if (rest == 0 || n < 16) return static_cast<size_t>(sum) + countTail(p + i, rest);
  // The last 16 bytes again, the ones already counted shifted out of the mask.
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
  // Bit 0 stands for the lowest address, so the shift drops the counted bytes: with rest = 8 it is
  // by 8 and the last eight bytes remain.
  return static_cast<size_t>(sum) + static_cast<size_t>(__builtin_popcount(mask >> (16 - rest)));
}

// The attribute enables AVX2 and popcnt for this function alone, so it may run only where the
// processor has them. Short input goes to the SSE2 version, which also guarantees 32 bytes for the
// overlapping block at the end.
__attribute__((target("avx2,popcnt"))) size_t countAVX2(const char* p, size_t n) {
  if (n < 32) return countSSE2(p, n);
  const __m256i nl = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  __m256i total = zero;
  size_t i = 0;
  while (n - i >= 32) {
    __m256i lanes = zero;
    size_t end = i + std::min((n - i) / 32, kRoundsBeforeWrap) * 32;
    for (; i < end; i += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v, nl));
    }
    total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));
  }
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
  uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                 static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
  size_t rest = n - i;
  // With nothing left the shift below would be by 32, the full width of the mask, which is
  // undefined in C++.
  if (rest == 0) return static_cast<size_t>(sum);
  // The last 32 bytes again, the ones already counted shifted out of the mask.
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 32));
  unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, nl)));
  return static_cast<size_t>(sum) + static_cast<size_t>(__builtin_popcount(mask >> (32 - rest)));
}

size_t copyEitherTail(char* out, const char* p, size_t n, char a, char b) {
  size_t i = 0;
  for (; i < n && p[i] != a && p[i] != b; ++i) out[i] = p[i];
  return i;
}

size_t copyEitherSSE2(char* out, const char* p, size_t n, char a, char b) {
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The block is stored before its matches are known, so bytes beyond a match are written as
    // well; the loop condition keeps this within out[0..n).
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    // The lowest set bit is the first match: a match at byte 3 of the second block returns 16 + 3
    // = 19. A zero mask must not reach __builtin_ctz, whose result is then undefined.
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
  return i + copyEitherTail(out + i, p + i, n - i, a, b);
}

__attribute__((target("avx2"))) size_t copyEitherAVX2(char* out, const char* p, size_t n, char a,
                                                      char b) {
  const __m256i va = _mm256_set1_epi8(a), vb = _mm256_set1_epi8(b);
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
    unsigned m = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, va), _mm256_cmpeq_epi8(v, vb))));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  return i + copyEitherSSE2(out + i, p + i, n - i, a, b);
}

// A rough rank of how often a byte occurs in text.
int byteCommonness(unsigned char c) {
  // Ordered from common to rare, with all 26 letters present so that strchr always finds one: 'e'
  // scores 900 and 'z' 900 - 30 * 25 = 150.
  static const char kLetters[] = "etaoinsrhldcumfpgwybvkxjqz";
  if (c == ' ') return 1000;
  if (c >= 'a' && c <= 'z') return 900 - 30 * static_cast<int>(std::strchr(kLetters, c) - kLetters);
  if (c >= 'A' && c <= 'Z') return 120;
  if (c >= '0' && c <= '9') return 100;
  if (c == '\n' || c == ',' || c == '.' || c == '\t') return 150;
  if (c < 0x80) return 40;
  return 20;
}

}  // namespace

size_t countNewlines(const char* p, size_t n, VectorUnit unit) {
  return unit == VectorUnit::kAVX2 ? countAVX2(p, n) : countSSE2(p, n);
}

size_t copyUntilEitherByte(char* out, const char* p, size_t n, char a, char b, VectorUnit unit) {
  return unit == VectorUnit::kAVX2 ? copyEitherAVX2(out, p, n, a, b)
                                   : copyEitherSSE2(out, p, n, a, b);
}

const char* findBytes(const char* p, size_t n, std::string_view needle) {
  if (needle.size() == 1) return static_cast<const char*>(std::memchr(p, needle[0], n));
  return static_cast<const char*>(memmem(p, n, needle.data(), needle.size()));
}

// Picks the two offsets to compare first. For "size=" the ranks are 720, 780, 150, 900 and 40, so
// a_ becomes 4, b_ 2 and reach_ 4. Ties keep the earlier offset.
LiteralFinder::LiteralFinder(std::string needle) : needle_(std::move(needle)) {
  size_t k = needle_.size();
  auto rank = [this](size_t i) { return byteCommonness(static_cast<unsigned char>(needle_[i])); };
  for (size_t i = 1; i < k; ++i)
    if (rank(i) < rank(a_)) a_ = i;
  // b_ must begin at an offset other than a_, since no rank is below that of a_ and nothing would
  // replace it. A needle of one byte or none leaves both at 0.
  b_ = a_ == 0 ? (k > 1 ? 1 : 0) : 0;
  for (size_t i = 0; i < k; ++i)
    if (i != a_ && rank(i) < rank(b_)) b_ = i;
  reach_ = std::max(a_, b_);
}

const char* LiteralFinder::find(const char* p, size_t n, VectorUnit unit) const {
  size_t k = needle_.size();
  if (n < k) return nullptr;
  if (k <= 1) return findBytes(p, n, needle_);
  size_t stop = 0;
  const char* hit = unit == VectorUnit::kAVX2 ? scanAVX2(p, n, &stop) : scanSSE2(p, n, &stop);
  // Without a hit every start before stop has been ruled out, and fewer than k bytes after it
  // cannot hold the needle.
  if (hit != nullptr || n - stop < k) return hit;
  // The short rest: the library's general search costs more to set up than
  // this loop takes.
  const char* q = p + stop;
  const char* last = p + n - k;
  while (q <= last) {
    q = static_cast<const char*>(std::memchr(q, needle_[0], static_cast<size_t>(last - q) + 1));
    if (q == nullptr) return nullptr;
    if (std::memcmp(q, needle_.data(), k) == 0) return q;
    ++q;
  }
  return nullptr;
}

const char* LiteralFinder::scanSSE2(const char* p, size_t n, size_t* stop) const {
  const size_t k = needle_.size();
  const __m128i va = _mm_set1_epi8(needle_[a_]);
  const __m128i vb = _mm_set1_epi8(needle_[b_]);
  size_t i = 0;
  // The farther load begins at i + reach_, so this keeps both inside the input. With reach_ = 4
  // and n = 40, blocks start at 0 and 16 and the loop stops at 32.
  for (; i + reach_ + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + a_));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + b_));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      // Needle bytes after the larger compared offset may fall beyond the input, so the length is
      // tested before memcmp.
      if (at + k <= n && std::memcmp(p + at, needle_.data(), k) == 0) return p + at;
      mask &= mask - 1;
    }
  }
  *stop = i;
  return nullptr;
}

// Works as scanSSE2 does with 32 positions a round, so it can leave up to reach_ + 31 bytes to
// find().
__attribute__((target("avx2"))) const char* LiteralFinder::scanAVX2(const char* p, size_t n,
                                                                    size_t* stop) const {
  const size_t k = needle_.size();
  const __m256i va = _mm256_set1_epi8(needle_[a_]);
  const __m256i vb = _mm256_set1_epi8(needle_[b_]);
  size_t i = 0;
  for (; i + reach_ + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + a_));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + b_));
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (at + k <= n && std::memcmp(p + at, needle_.data(), k) == 0) return p + at;
      mask &= mask - 1;
    }
  }
  *stop = i;
  return nullptr;
}

namespace {

bool lowerLetter(unsigned char c) { return c >= 'a' && c <= 'z'; }

// What a text byte is or-ed with before it is compared to c: a lower-case
// letter also takes its upper case.
unsigned char foldBit(unsigned char c) { return lowerLetter(c) ? 0x20 : 0; }

}  // namespace

// Needs strings that are not empty, since k - 1 would wrap for one. For "src=" the middle
// candidates are 'r' with 690 + 120 and 'c' with 570 + 120, so mid becomes 2.
FoldedNeedles::FoldedNeedles(const std::vector<std::string>& needles) {
  // A folded letter is found in both cases, so it is as common as the two.
  auto rank = [](unsigned char c) {
    return byteCommonness(c) + (lowerLetter(c) ? byteCommonness(c - 0x20) : 0);
  };
  shortest_ = SIZE_MAX;
  for (const std::string& text : needles) {
    Needle s;
    s.text = text;
    size_t k = text.size();
    // Up to two bytes the ends already cover the string, and mid stays 0 to mean that there is no
    // middle byte.
    if (k > 2) {
      s.mid = 1;
      for (size_t i = 2; i + 1 < k; ++i)
        if (rank(static_cast<unsigned char>(text[i])) <
            rank(static_cast<unsigned char>(text[s.mid])))
          s.mid = i;
    }
    reach_ = std::max(reach_, k - 1);
    shortest_ = std::min(shortest_, k);
    needles_.push_back(std::move(s));
  }
}

bool FoldedNeedles::startsAt(const Needle& s, const char* q) const {
  for (size_t j = 0; j < s.text.size(); ++j) {
    auto c = static_cast<unsigned char>(s.text[j]);
    // Only letters are folded: 'A' (0x41) or-ed with 0x20 is 'a', but folding '{' would also
    // accept '['.
    if ((static_cast<unsigned char>(q[j]) | foldBit(c)) != c) return false;
  }
  return true;
}

// p + at when a string starts there and fits in [p, p+n).
const char* FoldedNeedles::firstAt(const char* p, size_t n, size_t at) const {
  for (const Needle& s : needles_)
    if (at + s.text.size() <= n && startsAt(s, p + at)) return p + at;
  return nullptr;
}

const char* FoldedNeedles::find(const char* p, size_t n, VectorUnit unit) const {
  if (needles_.empty() || n < shortest_) return nullptr;
  size_t stop = 0;
  const char* hit = unit == VectorUnit::kAVX2 ? scanAVX2(p, n, &stop) : scanSSE2(p, n, &stop);
  if (hit != nullptr) return hit;
  // Tries the starts the vector loop left, up to the last where the shortest string fits; firstAt
  // checks the longer ones against n.
  for (size_t at = stop; at + shortest_ <= n; ++at)
    if (const char* q = firstAt(p, n, at)) return q;
  return nullptr;
}

namespace {

// The lanes of v, or-ed with fold, that equal c.
inline __m128i sameSSE2(const char* p, unsigned char c) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(static_cast<char>(foldBit(c)))),
                        _mm_set1_epi8(static_cast<char>(c)));
}

}  // namespace

const char* FoldedNeedles::scanSSE2(const char* p, size_t n, size_t* stop) const {
  size_t i = 0;
  // reach_ is the longest string's last offset, so the loads for every string stay inside the
  // input.
  for (; i + reach_ + 16 <= n; i += 16) {
    unsigned mask = 0;
    for (const Needle& s : needles_) {
      const std::string& t = s.text;
      const char* q = p + i;
      __m128i m = _mm_and_si128(sameSSE2(q, static_cast<unsigned char>(t[0])),
                                sameSSE2(q + t.size() - 1, static_cast<unsigned char>(t.back())));
      if (s.mid != 0)
        m = _mm_and_si128(m, sameSSE2(q + s.mid, static_cast<unsigned char>(t[s.mid])));
      mask |= static_cast<unsigned>(_mm_movemask_epi8(m));
    }
    // A bit says that some string may start there, not which, so firstAt goes through the strings
    // again; the lowest bit goes first to return the earliest start.
    for (; mask != 0; mask &= mask - 1)
      if (const char* q = firstAt(p, n, i + static_cast<size_t>(__builtin_ctz(mask)))) return q;
  }
  *stop = i;
  return nullptr;
}

// N must equal needles_.size(), which the switch in scanAVX2 sees to.
template <size_t N>
__attribute__((target("avx2"))) const char* FoldedNeedles::scanAVX2Of(const char* p, size_t n,
                                                                      size_t* stop) const {
  // For each string: the offsets of its three compared bytes, those bytes,
  // and what a text byte is or-ed with before the compare.
  size_t at[N][3];
  __m256i want[N][3], fold[N][3];
  for (size_t k = 0; k < N; ++k) {
    const Needle& s = needles_[k];
    // For a string of one or two bytes mid is 0, so the first byte is compared twice; that changes
    // nothing and gives each string the same three compares.
    const size_t offsets[3] = {0, s.mid, s.text.size() - 1};
    for (size_t j = 0; j < 3; ++j) {
      at[k][j] = offsets[j];
      auto c = static_cast<unsigned char>(s.text[offsets[j]]);
      want[k][j] = _mm256_set1_epi8(static_cast<char>(c));
      fold[k][j] = _mm256_set1_epi8(static_cast<char>(foldBit(c)));
    }
  }
  size_t i = 0;
  for (; i + reach_ + 32 <= n; i += 32) {
    __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (size_t k = 0; k < N; ++k) {
      __m256i m = _mm256_set1_epi8(-1);
#pragma GCC unroll 3
      for (size_t j = 0; j < 3; ++j) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + at[k][j]));
        m = _mm256_and_si256(m, _mm256_cmpeq_epi8(_mm256_or_si256(v, fold[k][j]), want[k][j]));
      }
      any = _mm256_or_si256(any, m);
    }
    for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(any)); mask != 0; mask &= mask - 1)
      if (const char* q = firstAt(p, n, i + static_cast<size_t>(__builtin_ctz(mask)))) return q;
  }
  *stop = i;
  return nullptr;
}

const char* FoldedNeedles::scanAVX2(const char* p, size_t n, size_t* stop) const {
  // find() has already returned for an empty list. More than eight strings take the SSE2 loop,
  // which handles a run-time count.
  switch (needles_.size()) {
    case 1: return scanAVX2Of<1>(p, n, stop);
    case 2: return scanAVX2Of<2>(p, n, stop);
    case 3: return scanAVX2Of<3>(p, n, stop);
    case 4: return scanAVX2Of<4>(p, n, stop);
    case 5: return scanAVX2Of<5>(p, n, stop);
    case 6: return scanAVX2Of<6>(p, n, stop);
    case 7: return scanAVX2Of<7>(p, n, stop);
    case 8: return scanAVX2Of<8>(p, n, stop);
    default: return scanSSE2(p, n, stop);
  }
}

}  // namespace kez
