/*
 * Runs the bzip2 and bunzip2 applets as whole commands on files in the test's directory and
 * compares output, messages, exit status and the files left behind. One test has the machine's own
 * bzip2 decode and count the blocks of what kez writes, and is skipped past that point when there
 * is none. The others cover options, suffixes and overwriting, then damaged and concatenated
 * streams. Within a test the steps build on the files left by earlier ones, so their order
 * matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "archive/codec_fixture.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::randomBytes;
using test::RunOptions;
using test::RunResult;

class Bzip2Test : public CliTest {
 protected:
  // The script reaches the shell as it is, so file names pasted into it must need no quoting.
  RunResult sh(const std::string& script) {
    RunOptions o;
    return test::runProgram("/bin/sh", {"sh", "-c", script}, withDefaults(o));
  }
  // The machine's bzip2 checks what kez writes; without it those checks
  // are skipped.
  bool haveChecker() { return !test::systemTool("bzip2").empty(); }
  // The names come as one string, such as "-x f", so a comparison also catches a leftover file
  // nobody asked about.
  std::string files() { return test::dirListing(dir()); }
};

CLI_TEST_F(Bzip2Test, StreamsReadByTheStandardDecoder) {
  // An empty input has no block: 4 header bytes, 6 of end magic and a zero 4-byte CRC make 14. The
  // length is given because the literal holds NUL bytes.
  EXPECT_EQ(runIn("bzip2", {}, "").out, std::string("BZh1\x17\x72\x45\x38\x50\x90\0\0\0\0", 14));
  std::string all, abab;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  while (abab.size() < 200000) abab += "ab";
  struct Row {
    const char* name;
    std::string data;
    int blocks;
  };
  // A block takes 80,000 input bytes, counted before run-length coding. So 80,001 bytes need 2
  // blocks, and 250,000 equal bytes still need 4 although they shrink to almost nothing.
  const Row rows[] = {
      {"r80000", randomBytes(80000, 1), 1},
      {"r80001", randomBytes(80001, 2), 2},
      {"r300000", randomBytes(300000, 3), 4},
      {"same", std::string(250000, 'e'), 4},
      {"abab", abab, 3},
      {"all", all, 1},
      {"one", "1", 1},
      {"run259", std::string(259, 'x'), 1},
      {"run260", std::string(260, 'x'), 1},
      {"run262", std::string(262, 'x'), 1},
  };
  for (const Row& r : rows) writeFile(r.name, r.data);
  std::vector<std::string> args = {"bzip2", "-k"};
  for (const Row& r : rows) args.push_back(r.name);
  ASSERT_EQ(kez(args).status, 0);
  // The same input gives the same stream again.
  for (const Row& r : rows)
    EXPECT_EQ(runIn("bzip2", {}, r.data).out, readFile(std::string(r.name) + ".bz2")) << r.name;
  // The comparisons above need no outside tool and have already run; GTEST_SKIP returns from the
  // test here.
  if (!haveChecker()) GTEST_SKIP() << "no bzip2 on this machine to check the streams";
  for (const Row& r : rows) {
    std::string f = r.name;
    // The block trace of -vv goes to standard error, so 2>&1 brings it into t.out for the count
    // below. The status is that of cmp once the first command has succeeded.
    RunResult t = sh("bzip2 -tvv " + f + ".bz2 2>&1 && bzip2 -dc " + f + ".bz2 | cmp - " + f);
    EXPECT_EQ(t.status, 0) << f << ": " << t.out << t.err;
    int blocks = 0;
    // Stepping at by one after a match keeps find from returning the same place again.
    for (size_t at = 0; (at = t.out.find("huff+mtf", at)) != std::string::npos; ++at) ++blocks;
    EXPECT_EQ(blocks, r.blocks) << f << ": " << t.out;
  }
}

CLI_TEST_F(Bzip2Test, FilesAndOptions) {
  writeFile("f", "z");
  writeFile("-x", "dash");
  // Each case must fail before it changes a file; the listing afterwards still shows just the two
  // inputs.
  checkCases({
      {{"bzip2", "f", "-x"}, "", "", "bzip2: invalid option -- 'x'\n", 1},
      {{"bunzip2", "f", "--keep"}, "", "", "bunzip2: invalid option -- '-'\n", 1},
      {{"bunzip2", "f"}, "", "", "bunzip2: f: unknown suffix -- use -c\n", 1},
      {{"bunzip2", "-c", "f"}, "", "", "bunzip2: f: bzip2 data invalid: bad magic value\n", 1},
      {{"bunzip2"}, "", "", "bunzip2: -: EOF\n", 1},
      {{"bzip2", "-dc"}, "BZh1", "", "bzip2: -: unexpected EOF\n", 1},
  });
  EXPECT_EQ(files(), "-x f");

  ASSERT_EQ(kez({"bzip2", "--", "-x"}).status, 0);
  EXPECT_EQ(files(), "-x.bz2 f");
  ASSERT_EQ(kez({"bzip2", "-qk", "f"}).status, 0);
  EXPECT_EQ(files(), "-x.bz2 f f.bz2");
  EXPECT_EQ(modeOf("f.bz2"), 0644u);  // the input's
  EXPECT_EQ(kez({"bzip2", "-dc", "f.bz2"}).out, "z");

  writeFile("x", "new");
  writeFile("x.bz2", "old");
  // Without -f an existing output is refused and keeps its content; the -f run below then replaces
  // it and removes the input.
  RunResult r = kez({"bzip2", "x"});
  EXPECT_EQ(r.err, "bzip2: x: output file exists\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile("x.bz2"), "old");
  ASSERT_EQ(kez({"bzip2", "-f", "x"}).status, 0);
  EXPECT_FALSE(exists("x"));
  ASSERT_EQ(kez({"bunzip2", "-d", "x.bz2"}).status, 0);
  EXPECT_EQ(readFile("x"), "new");
  EXPECT_FALSE(exists("x.bz2"));

  writeFile("a.tbz2", runIn("bzip2", {}, "hi").out);
  ASSERT_EQ(linked("bunzip2", {"a.tbz2"}).status, 0);
  EXPECT_EQ(readFile("a.tar"), "hi");
  EXPECT_FALSE(exists("a.tbz2"));
  writeFile("b.tbz", runIn("bzip2", {}, "ho").out);
  ASSERT_EQ(kez({"bunzip2", "b.tbz"}).status, 0);
  EXPECT_EQ(readFile("b.tar"), "ho");
}

CLI_TEST_F(Bzip2Test, DecodingFailuresKeepTheInput) {
  std::string data = randomBytes(5000, 7).substr(0, 2000) + std::string(3000, 'a');
  writeFile("c.bz2", runIn("bzip2", {}, data).out);
  std::string bad = readFile("c.bz2");
  // One flipped bit in the middle leaves the stream's header intact, so the damage is found while
  // decoding.
  bad[bad.size() / 2] ^= 0x20;
  writeFile("c.bz2", bad);
  RunResult r = kez({"bunzip2", "c.bz2"});
  // Only the start of the message is compared, as the reader has more than one text for invalid
  // data.
  EXPECT_EQ(r.err.rfind("bunzip2: c.bz2: bzip2 data invalid: ", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files(), "c.bz2");
  EXPECT_EQ(readFile("c.bz2"), bad);

  // Two streams one after another decode as one; what follows them must be
  // another stream.
  writeFile("p", "one\n");
  writeFile("q", "two\n");
  std::string two = runIn("bzip2", {}, "one\n").out + runIn("bzip2", {}, "two\n").out;
  // With the machine's bzip2 at hand the two streams come from it, so kez also decodes streams it
  // did not write.
  if (haveChecker()) two = sh("bzip2 -c p; bzip2 -c q").out;
  writeFile("two.bz2", two);
  EXPECT_EQ(kez({"bunzip2", "-c", "two.bz2"}).out, "one\ntwo\n");
  writeFile("tail.bz2", two + "junk");
  // The bad tail is met only after both good streams have been decoded, and still no output file
  // may remain.
  r = kez({"bunzip2", "tail.bz2"});
  EXPECT_EQ(r.err, "bunzip2: tail.bz2: bzip2 data invalid: bad magic value\n");
  EXPECT_FALSE(exists("tail"));
}

}  // namespace
}  // namespace kez
