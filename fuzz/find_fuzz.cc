// Fuzz target for find's command line: the split into start paths, depth
// options and expression words, the expression parser (nesting, chains of
// operators, primaries and their arguments) and the evaluation of what it
// built. No command line may make find crash, exhaust the stack, hang or read
// out of bounds, and its status is 0 or 1.
//
// Every run walks nothing below its start paths: "-maxdepth 0" is appended,
// and the last depth option wins (a fuzzed "-maxdepth" just before it takes it
// as its value and fails as an invalid depth). The first start path is "/";
// fuzzed words before the first expression word are start paths too and are
// only examined. Nothing is written outside standard output, which goes to an
// in-memory file.
//
// Input: the words, separated by NUL bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/find_fuzz && ./build-fuzz/find_fuzz \
//     -close_fd_mask=2 -max_total_time=300 build-fuzz/corpus/find_fuzz fuzz/corpus/find_fuzz
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileutils/fileutils_applets.h"
#include "fuzz/fuzz_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kez::fuzz::MemFile out;
  static bool redirected = ::dup2(out.fd(), 1) == 1;
  KEZ_FUZZ_CHECK(redirected);
  kez::fuzz::Cursor in(data, size);
  kez::Args words = {"/"};
  size_t total = 0;
  while (!in.empty() && words.size() < 8192) {
    words.emplace_back(in.part());
    total += words.back().size();
  }
  if (total > 65536) return 0;
  words.push_back("-maxdepth");
  words.push_back("0");
  out.reset();
  int status = kez::cmdFind(words);
  KEZ_FUZZ_CHECK(status == 0 || status == 1);
  out.reset();
  return 0;
}
