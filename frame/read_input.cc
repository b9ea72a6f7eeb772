/*
 * Reads a whole input into one string under a fixed bound. readInputBytes opens and closes the
 * input around readInputFrom, which sizes its first buffer from remainingSize and then grows it as
 * needed. A failure of either kind, read error or excess length, returns an empty value with the
 * error.
 */
#include "frame/read_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "frame/input.h"
#include "frame/memory.h"
#include "frame/output.h"

namespace kez {

namespace {

constexpr size_t kFirstChunk = 64 * 1024;

}  // namespace

Error inputTooLong(const std::string& name, int64_t limit) {
  std::string what =
      limit == kReadInputLimit ? "1 GiB" : strf("%lld-byte", static_cast<long long>(limit));
  return Error::text(strf("read %s: input exceeds the %s limit",
                          name == "-" ? "/dev/stdin" : name.c_str(), what.c_str()));
}

Result<std::string> readInputBytes(const std::string& name, int64_t limit) {
  Result<Input> in = openInput(name);
  if (!in.ok()) {
    Result<std::string> r;
    r.err = in.err;
    return r;
  }
  Result<std::string> r = readInputFrom(in.value, name, limit);
  (void)in.value.close();
  return r;
}

int64_t remainingSize(const Input& in) {
  struct stat st;
  if (fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t at = lseek(in.fd(), 0, SEEK_CUR);
  // A position past the end, or a failed seek, counts as nothing left, since -1 is kept for an
  // unknown length.
  return at < 0 || at > st.st_size ? 0 : st.st_size - at;
}

Result<std::string> readInputFrom(Input& in, const std::string& name, int64_t limit) {
  Result<std::string> r;
  const size_t max = static_cast<size_t>(limit);
  // One byte beyond the limit tells an input that is too long from one that
  // is exactly at it.
  size_t cap = kFirstChunk;
  if (int64_t size = remainingSize(in); size >= 0) {
    if (size > limit) {
      r.err = inputTooLong(name, limit);
      return r;
    }
    // The spare byte leaves room for the read that reports the end, so a file of the stated size
    // needs no growth.
    cap = static_cast<size_t>(size) + 1;
  }
  cap = std::min(cap, max + 1);
  std::string& buf = r.value;
  buf.reserve(cap);
  prefaultForWrite(buf.data(), cap);
  buf.resize(cap);
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got > max) break;
      // A file that reports size 0 starts with one byte and jumps to 64 KiB, not to 2. Growth
      // stops at max + 1, so a full buffer of that size proves the input too long.
      size_t ncap = std::min(std::max(buf.size() * 2, kFirstChunk), max + 1);
      buf.reserve(ncap);
      prefaultForWrite(buf.data() + got, ncap - got);
      buf.resize(ncap);
    }
    Error err;
    ssize_t n = in.read(buf.data() + got, buf.size() - got, &err);
    if (n < 0) {
      r.err = err;
      buf.clear();
      return r;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max) {
    r.err = inputTooLong(name, limit);
    buf.clear();
    return r;
  }
  buf.resize(got);
  return r;
}

}  // namespace kez
