// Helpers for the tests of the stream codecs: streams written piece by
// piece, read back through odd-sized pieces and buffers, and the bytes they
// are made of.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_fixture.h"
#include "frame/input.h"
#include "tests/piece_reader.h"

namespace kez::test {

// The bytes of a list of small numbers (0 to 255).
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// n bytes from a generator seeded with seed: of every value, or with an
// alphabet of fewer than 256 only that many letters from 'a' on.
inline std::string randomBytes(size_t n, unsigned seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(alphabet == 256 ? rng() : 'a' + rng() % static_cast<unsigned>(alphabet));
  return s;
}

// data cut into pieces of size bytes (the last maybe shorter).
inline std::vector<std::string_view> cutInto(std::string_view data, size_t size) {
  std::vector<std::string_view> out;
  while (!data.empty()) {
    out.push_back(data.substr(0, size));
    data.remove_prefix(out.back().size());
  }
  return out;
}

// The stream a codec's writer (newWriter over a sink) makes of pieces, one
// write each; a failure of the writer fails the test.
template <class NewWriter>
std::string encodeWith(NewWriter newWriter, const std::vector<std::string_view>& pieces) {
  StringSink sink;
  auto w = newWriter(sink);
  EXPECT_TRUE(w.ok()) << w.err.str();
  if (!w.ok()) return {};
  for (std::string_view p : pieces) EXPECT_EQ(w.value->write(p).str(), "");
  EXPECT_EQ(w.value->close().str(), "");
  return sink.data;
}

// What a reader gives through reads of outBuf bytes up to its end: the
// data, or "error: " and the message of the error that stopped it.
inline std::string readToEnd(Reader& r, size_t outBuf) {
  std::string out, buf(outBuf, '\0');
  for (;;) {
    Error err;
    ssize_t n = r.read(buf.data(), buf.size(), &err);
    if (n < 0) return "error: " + err.str();
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// What a codec's reader (open over a source handing out stream in pieces
// of inPiece bytes) gives, as readToEnd says; "error: " and the message
// when it refuses to open.
template <class Open>
std::string decodeWith(Open open, std::string_view stream, size_t inPiece, size_t outBuf) {
  PieceReader in(std::string(stream), inPiece);
  auto r = open(in);
  if (!r.ok()) return "error: " + r.err.str();
  return readToEnd(*r.value, outBuf);
}

}  // namespace kez::test
