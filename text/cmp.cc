// cmp: the first byte at which two inputs differ.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "text/read_input.h"

namespace kez {

extern const char kCmpHelp[] =
    "Usage: cmp [-s] FILE1 FILE2\n"
    "Report the offset and line number where two files first differ.\n\n"
    "Options:\n"
    "  -s        report nothing; signal the result through the exit status\n"
    "  --help    show this help";

namespace {

// The position of the first difference in the first n bytes, or n.
size_t firstDifference(const char* a, const char* b, size_t n) {
  constexpr size_t kStep = 4096;
  size_t i = 0;
  while (i < n) {
    size_t len = std::min(kStep, n - i);
    if (memcmp(a + i, b + i, len) != 0) break;
    i += len;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

long long newlines(std::string_view s) { return static_cast<long long>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

int cmdCmp(Args args) {
  bool silent = false;
  size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i][0] == '-') {
    const std::string& a = args[i];
    if (a == "-s" || a == "--silent" || a == "--quiet") {
      silent = true;
      ++i;
    } else if (a == "--") {
      ++i;
      break;
    } else {
      fatalf("cmp", "unsupported option %s", quote(a).c_str());
      return 2;
    }
  }
  if (args.size() - i != 2) {
    fatalf("cmp", "expected two files");
    return 2;
  }
  const std::string& name1 = args[i];
  const std::string& name2 = args[i + 1];
  Result<std::string> one = readInputBytes(name1);
  if (!one.ok()) {
    fatalf("cmp", "%s: %s", name1.c_str(), one.err.str().c_str());
    return 2;
  }
  Result<std::string> two = readInputBytes(name2);
  if (!two.ok()) {
    fatalf("cmp", "%s: %s", name2.c_str(), two.err.str().c_str());
    return 2;
  }
  const std::string& a = one.value;
  const std::string& b = two.value;
  size_t n = std::min(a.size(), b.size());
  size_t at = firstDifference(a.data(), b.data(), n);
  if (at < n) {
    if (silent) return 1;
    std::string line = strf("%s %s differ: byte %zu, line %lld\n", name1.c_str(), name2.c_str(), at + 1,
                            newlines(std::string_view(a).substr(0, at)) + 1);
    if (Error e = writeAll(1, line, "/dev/stdout")) {
      fatalf("cmp", "write error: %s", e.str().c_str());
      return 2;
    }
    return 1;
  }
  if (a.size() == b.size()) return 0;
  if (silent) return 1;
  const std::string& shorter = a.size() < b.size() ? name1 : name2;
  std::string msg;
  if (n == 0) {
    msg = strf("cmp: EOF on '%s' which is empty\n", shorter.c_str());
  } else {
    long long lines = newlines(std::string_view(a).substr(0, n));
    if (a[n - 1] == '\n') {
      msg = strf("cmp: EOF on '%s' after byte %zu, line %lld\n", shorter.c_str(), n, lines);
    } else {
      msg = strf("cmp: EOF on '%s' after byte %zu, in line %lld\n", shorter.c_str(), n, lines + 1);
    }
  }
  (void)writeAll(2, msg, "/dev/stderr");
  return 1;
}

}  // namespace kez
