/*
 * Runs kez's gzip and gunzip, and tar with its gzip filter, in the test's directory and compares
 * output, messages, exit status and the file listing afterwards. The listing shows that an input
 * goes away once its output is complete, stays when the run fails or is told to keep it, and has
 * no half-written output beside it. Steps in a test build on files left by earlier ones, so their
 * order matters. Where the machine has its own gzip or tar, each side also reads what the other
 * wrote.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "archive/archive_fixture.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

class GzipTest : public CliTest {
 protected:
  // The script gets "sh" as its $0, so it reaches the machine's tools and not kez; kezShell is the
  // one to use for pipelines with kez in them.
  RunResult sh(const std::string& script) {
    RunOptions o;
    return test::runProgram("/bin/sh", {"sh", "-c", script}, withDefaults(o));
  }
  bool have(const char* tool) { return !test::systemTool(tool).empty(); }
  std::string files() { return test::dirListing(dir()); }
  // A shell line in which "$0" stands for kez.
  RunResult kezShell(const std::string& script) { return test::shellRun(dir(), script); }
};

CLI_TEST_F(GzipTest, FileAndHeader) {
  writeFile("a", "hi");
  setMtime("a", 0x5f5e1000);
  RunResult r = kezShell("umask 022; \"$0\" gzip a");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), "a.gz");
  EXPECT_EQ(modeOf("a.gz"), 0644u);  // the input's
  std::string g = readFile("a.gz");
  // Bytes 4 to 7 hold the time 0x5f5e1000 low byte first: 00 10 5e 5f. Byte 3 is 08, the flag for
  // a stored name, and the name with its NUL follows the ten fixed bytes. The literal is split
  // before the a because \xffa would be read as one hex escape, and the length 12 keeps the NULs.
  EXPECT_EQ(g.substr(0, 12), std::string("\x1f\x8b\x08\x08\x00\x10\x5e\x5f\x00\xff"
                                         "a\0",
                                         12));
  if (have("gzip")) {
    RunResult t = sh("gzip -t a.gz && gzip -dc a.gz");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "hi");
  }
  ASSERT_EQ(kez({"gunzip", "a.gz"}).status, 0);
  EXPECT_EQ(files(), "a");
  EXPECT_EQ(readFile("a"), "hi");

  // Standard input: no name, no time.
  r = runIn("gzip", {}, "data");
  EXPECT_EQ(r.out.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(runIn("gunzip", {}, r.out).out, "data");

  // A name that ISO 8859-1 holds is stored in it; one it cannot hold fails.
  writeFile("caf\xc3\xa9", "x");
  // U+00E9 is the single byte e9 in ISO 8859-1, while U+20AC has no place there. The good operand
  // is still compressed, though the run ends with status 1.
  writeFile("\xe2\x82\xac", "x");
  r = kez({"gzip", "caf\xc3\xa9", "\xe2\x82\xac"});
  EXPECT_EQ(r.err, "gzip: \xe2\x82\xac: gzip: file name cannot be stored in ISO 8859-1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile("caf\xc3\xa9.gz").substr(10, 5), std::string("caf\xe9\0", 5));
  EXPECT_EQ(files(), "a caf\xc3\xa9.gz \xe2\x82\xac");
}

CLI_TEST_F(GzipTest, Operands) {
  writeFile("a", "AAA\n");
  writeFile("b", "BBB\n");
  writeFile("c", "CCC\n");
  RunResult r = kezShell("\"$0\" gzip -c a b | \"$0\" gunzip");
  EXPECT_EQ(r.out, "AAA\nBBB\n");
  EXPECT_EQ(files(), "a b c");

  // A missing operand in the middle costs the status but not the rest: c, which comes after it, is
  // still compressed.
  r = kez({"gzip", "-c", "a", "b", "nosuch", "c"});
  EXPECT_EQ(r.err, "gzip: nosuch: open nosuch: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(runIn("gunzip", {}, r.out).out, "AAA\nBBB\nCCC\n");

  writeFile("-x", "dash");
  EXPECT_EQ(kez({"gzip", "--", "-x"}).status, 0);
  EXPECT_TRUE(exists("-x.gz"));
  EXPECT_FALSE(exists("-x"));

  // Options are recognized after operands too, and a bad one is found before an operand is
  // handled: a stays as it was, which the listing after the table shows. A long option is reported
  // by its second dash.
  checkCases({
      {{"gzip", "-q", "a"}, "", "", "gzip: invalid option -- 'q'\n", 1},
      {{"gzip", "a", "-x"}, "", "", "gzip: invalid option -- 'x'\n", 1},
      {{"gzip", "a", "--stdout"}, "", "", "gzip: invalid option -- '-'\n", 1},
      {{"gunzip", "-q"}, "", "", "gzip: invalid option -- 'q'\n", 1},
  });
  EXPECT_EQ(files(), "-x.gz a b c");

  // -k keeps the input, -c writes no file.
  EXPECT_EQ(kez({"gzip", "-k", "a"}).status, 0);
  EXPECT_EQ(kez({"gunzip", "-c", "a.gz"}).out, "AAA\n");
  EXPECT_EQ(files(), "-x.gz a a.gz b c");
}

CLI_TEST_F(GzipTest, NamesAndExistingOutputs) {
  writeFile("x", "xx");
  writeFile("x.gz", "old");
  RunResult r = kez({"gzip", "x"});
  EXPECT_EQ(r.err, "gzip: x: output file exists\n");
  EXPECT_EQ(files(), "x x.gz");
  ASSERT_EQ(kez({"gzip", "-f", "x"}).status, 0);
  EXPECT_EQ(files(), "x.gz");
  EXPECT_EQ(kez({"gunzip", "-c", "x.gz"}).out, "xx");

  // A dangling link is an existing output; -f replaces the link itself.
  writeFile("y", "yy");
  ASSERT_EQ(symlink("target", path("y.gz").c_str()), 0);
  EXPECT_EQ(kez({"gzip", "y"}).err, "gzip: y: output file exists\n");
  ASSERT_EQ(kez({"gzip", "-f", "y"}).status, 0);
  // y.gz is now a file and not a link, and the listing shows no file named target, so the data did
  // not go through the link.
  EXPECT_EQ(linkText("y.gz"), "<none>");
  EXPECT_EQ(files(), "x.gz y.gz");

  sh("cp x.gz t.tgz && : > e.gz && touch x.zip");
  ASSERT_EQ(kez({"gunzip", "t.tgz"}).status, 0);
  EXPECT_EQ(readFile("t.tar"), "xx");
  // The suffix is judged before the content, unless -c makes an output name needless: x.zip fails
  // first by its name, then with -c by its empty content.
  checkCases({
      {{"gunzip", "e.gz"}, "", "", "gzip: e.gz: EOF\n", 1},
      {{"gunzip", "x.zip"}, "", "", "gzip: x.zip: unknown suffix -- use -c\n", 1},
      {{"gunzip", "-c", "x.zip"}, "", "", "gzip: x.zip: EOF\n", 1},
  });
  EXPECT_EQ(files(), "e.gz t.tar x.gz x.zip y.gz");
}

CLI_TEST_F(GzipTest, DamagedStreams) {
  writeFile("f", std::string(10000, 'f') + "tail");
  ASSERT_EQ(kez({"gzip", "f"}).status, 0);
  std::string g = readFile("f.gz");
  std::string badCrc = g;
  // The last eight bytes are the CRC and the length, four each, so size - 8 is the first byte of
  // the CRC. The deflate data still decodes, and the failure shows only after all of it; even then
  // no f may remain.
  badCrc[badCrc.size() - 8] ^= 1;
  writeFile("f.gz", badCrc);
  RunResult r = kez({"gunzip", "f.gz"});
  EXPECT_EQ(r.err, "gzip: f.gz: gzip: invalid checksum\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files(), "f.gz");

  std::string corrupt = g;
  // The header takes 10 bytes and the name f with its NUL two more, so offsets 20 and 21 lie in
  // the deflate data.
  corrupt[20] = static_cast<char>(0xff);
  corrupt[21] = static_cast<char>(0xff);
  writeFile("c.gz", corrupt);
  r = kez({"gunzip", "c.gz"});
  EXPECT_TRUE(r.err.starts_with("gzip: c.gz: corrupt deflate data at offset ")) << r.err;
  // Bytes after a complete member are taken for the header of a next one.
  writeFile("t.gz", g + "trailing");
  EXPECT_EQ(kez({"gunzip", "t.gz"}).err, "gzip: t.gz: gzip: invalid header\n");
  // Two bytes less leave the data whole and cut the length field that ends the trailer.
  writeFile("cut.gz", g.substr(0, g.size() - 2));
  EXPECT_EQ(kez({"gunzip", "cut.gz"}).err, "gzip: cut.gz: unexpected EOF\n");
  EXPECT_EQ(files(), "c.gz cut.gz f.gz t.gz");

  // A stream from the machine's gzip, and two members in one file.
  if (!have("gzip")) return;
  writeFile("m", "one\n");
  sh("gzip -c m > two.gz && printf 'two\\n' | gzip >> two.gz && rm m");
  ASSERT_EQ(kez({"gunzip", "two.gz"}).status, 0);
  EXPECT_EQ(readFile("two"), "one\ntwo\n");
}

// Zero bytes after the last member are padding; other bytes fail the file,
// but only after all the data before them, which -c has written.
CLI_TEST_F(GzipTest, WhatFollowsTheStream) {
  std::string data;
  // Multiples of 7919 as text (0 7919 15838 ...) keep the stream from being one repeated run. The
  // loop may overshoot, and resize cuts the text to exactly 1000 bytes.
  for (int i = 0; data.size() < 1000; ++i) data += std::to_string(i * 7919) + " ";
  data.resize(1000);
  writeFile("f", data);
  ASSERT_EQ(kez({"gzip", "f"}).status, 0);
  const std::string g = readFile("f.gz");
  struct Row {
    std::string name, after, err;
  };
  // The last row shows that padding does not end the check: an x behind 100 zero bytes still fails
  // the file.
  const Row rows[] = {
      {"z1.gz", std::string(1, '\0'), ""},
      {"z512.gz", std::string(512, '\0'), ""},
      {"x.gz", "xyz", "gzip: x.gz: gzip: invalid header\n"},
      {"zx.gz", std::string(100, '\0') + "x", "gzip: zx.gz: gzip: invalid header\n"},
  };
  for (const Row& r : rows) {
    writeFile(r.name, g + r.after);
    // Standard output must hold the whole of data in the failing rows too; just the message and
    // the status differ.
    EXPECT_EQ(kez({"gunzip", "-c", r.name}), (RunResult{data, r.err, r.err.empty() ? 0 : 1}))
        << r.name;
    // Into a file: the whole file, or nothing and the input kept.
    std::string out = r.name.substr(0, r.name.size() - 3);
    EXPECT_EQ(kez({"gunzip", r.name}).err, r.err) << r.name;
    EXPECT_EQ(exists(out), r.err.empty()) << r.name;
    EXPECT_EQ(exists(r.name), !r.err.empty()) << r.name;
    if (exists(out)) {
      EXPECT_EQ(readFile(out), data) << r.name;
    }
  }

  // A package tarball padded with zero bytes after its gzip stream, with
  // members enough that the last of them come in the stream's last read;
  // extraction ends at the archive's end marker, whatever follows it.
  RunResult made = sh(
      "python3 -c '\n"
      "import gzip, io, random, tarfile\n"
      "r = random.Random(7); b = io.BytesIO()\n"
      "with tarfile.open(fileobj=b, mode=\"w\", format=tarfile.USTAR_FORMAT) as t:\n"
      "    for i in range(150):\n"
      "        d = bytes(r.getrandbits(8) for _ in range(r.randrange(0, 3000)))\n"
      "        i = tarfile.TarInfo(\"p/m%03d\" % i); i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
      "g = gzip.compress(b.getvalue())\n"
      "open(\"pad.tgz\", \"wb\").write(g + bytes(9872))\n"
      "open(\"junk.tgz\", \"wb\").write(g + b\"junk\")\n"
      "open(\"p.tar\", \"wb\").write(b.getvalue())\n"
      "'");
  ASSERT_EQ(made.status, 0) << made.err;
  // The uncompressed archive gives the reference tree. Neither want nor the got- directories are
  // made beforehand, so -C has to make them.
  ASSERT_EQ(kez({"tar", "-xf", "p.tar", "-C", "want"}).status, 0);
  for (const char* a : {"pad.tgz", "junk.tgz"}) {
    std::string to = std::string("got-") + a;
    EXPECT_EQ(kez({"tar", "-xzf", a, "-C", to}), (RunResult{"", "", 0})) << a;
    // diff prints nothing for equal trees, and ls runs only if they are equal, so the output is
    // the bare count of the 150 members the script made.
    EXPECT_EQ(sh("diff -r want/p " + to + "/p && ls " + to + "/p | wc -l").out, "150\n") << a;
  }
}

CLI_TEST_F(GzipTest, TarThroughGzip) {
  makeDir("d");
  writeFile("d/f", "content\n");
  RunResult r = kezShell("\"$0\" tar -czf - d | head -c 10 | od -An -tx1");
  EXPECT_EQ(r.out, " 1f 8b 08 00 00 00 00 00 00 ff\n");
  ASSERT_EQ(kez({"tar", "-czf", "a.tgz", "d"}).status, 0);
  if (have("gzip")) {
    EXPECT_EQ(sh("gzip -t a.tgz").status, 0);
  }
  // The letters work without a dash. With -x the names go to standard error, while --list below
  // writes them to standard output.
  r = kez({"tar", "zxvf", "a.tgz", "-C", "out"});
  EXPECT_EQ(r.err, "d/\nd/f\n");
  EXPECT_EQ(readFile("out/d/f"), "content\n");
  EXPECT_EQ(kez({"tar", "--gzip", "--list", "--file", "a.tgz"}).err,
            "tar: invalid option \"--file\"\n");
  EXPECT_EQ(kez({"tar", "--gzip", "--list", "-f", "a.tgz"}).out, "d/\nd/f\n");
  // Without z the gzip bytes are read as tar blocks, and they run out.
  EXPECT_EQ(kez({"tar", "-tf", "a.tgz"}).err, "tar: unexpected EOF\n");

  if (!have("tar") || !have("gzip")) return;
  // The machine's compressed archive, and one cut into two gzip members.
  ASSERT_EQ(sh("tar -czf m.tgz d && tar -cf p.tar d && head -c 1000 p.tar | gzip > two.tgz && "
               "tail -c +1001 p.tar | gzip >> two.tgz")
                .status,
            0);
  // two.tgz changes gzip member after byte 1000, which is no multiple of 512, so the seam falls
  // inside a tar block and must not show in the extracted file.
  for (const char* a : {"m.tgz", "two.tgz"}) {
    r = kez({"tar", "-xzf", a, "-C", std::string("x-") + a});
    EXPECT_EQ(r.status, 0) << a << ": " << r.err;
    EXPECT_EQ(readFile(std::string("x-") + a + "/d/f"), "content\n");
  }
  EXPECT_EQ(sh("tar -tzf a.tgz").out, "d/\nd/f\n");
}

}  // namespace
}  // namespace kez
