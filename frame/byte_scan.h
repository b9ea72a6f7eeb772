// Byte scans shared by the text tools: counting newlines, copying up to one of
// two bytes and finding a fixed byte string. Both run over whole blocks with vector compares, AVX2
// where the processor has it and SSE2 (which every x86-64 processor has) elsewhere; the build
// targets plain x86-64, so the wider code is chosen at run time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

// The vector unit a scan uses. Callers take the default; a test names the
// narrower one to check it on any machine.
enum class VectorUnit { kSSE2, kAVX2 };

// The widest unit this processor has.
VectorUnit widestVectorUnit();

// The number of '\n' bytes in p[0..n).
size_t countNewlines(const char* p, size_t n, VectorUnit unit = widestVectorUnit());

// Copies p[0..n) to out up to the first byte that is a or b, and returns
// the number of bytes copied (n when neither occurs). Whole vectors are
// stored, so out[0..n) past the copied run may be written too.
size_t copyUntilEitherByte(char* out, const char* p, size_t n, char a, char b,
                           VectorUnit unit = widestVectorUnit());

// The first occurrence of needle in p[0..n), or nullptr; an empty needle is
// found at p. For a needle searched once or in short texts; a needle searched
// over many large blocks is worth a LiteralFinder.
const char* findBytes(const char* p, size_t n, std::string_view needle);

// Finds one fixed byte string in large blocks. The two bytes of the needle
// that are rarest in text are compared at every position first, so few
// positions need a full comparison.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string needle);

  const std::string& needle() const { return needle_; }

  // The first occurrence in [p, p+n), or nullptr.
  const char* find(const char* p, size_t n, VectorUnit unit = widestVectorUnit()) const;

 private:
  // These return the start of the first occurrence the vector loop sees, or
  // nullptr with *stop set to where the loop ended and the rest is left.
  const char* scanSSE2(const char* p, size_t n, size_t* stop) const;
  const char* scanAVX2(const char* p, size_t n, size_t* stop) const;

  std::string needle_;
  size_t a_ = 0, b_ = 0;  // the rarest and the next rarest byte's offsets
  size_t reach_ = 0;      // the larger of the two
};

// Finds where any of a few byte strings first starts, an ASCII letter of a
// string matching either case: the strings are given with their letters in
// lower case, none of them empty. Three bytes of each string are
// compared at every position first: its first and last, which seldom go
// together as neighbours do, and the rarest between them.
class FoldedNeedles {
 public:
  static constexpr size_t kMost = 8;

  explicit FoldedNeedles(const std::vector<std::string>& needles);

  // The first position in [p, p+n) where one of the strings starts, or
  // nullptr.
  const char* find(const char* p, size_t n, VectorUnit unit = widestVectorUnit()) const;

 private:
  struct Needle {
    std::string text;
    size_t mid = 0;  // the offset of the rarest byte between the ends
  };
  bool startsAt(const Needle& s, const char* q) const;
  const char* firstAt(const char* p, size_t n, size_t at) const;
  const char* scanSSE2(const char* p, size_t n, size_t* stop) const;
  const char* scanAVX2(const char* p, size_t n, size_t* stop) const;
  // The loop for a count of strings known when compiled, so that the
  // compared bytes stay in registers.
  template <size_t N>
  const char* scanAVX2Of(const char* p, size_t n, size_t* stop) const;

  std::vector<Needle> needles_;
  size_t reach_ = 0;     // the largest offset compared first
  size_t shortest_ = 0;  // the length of the shortest string
};

}  // namespace kez
