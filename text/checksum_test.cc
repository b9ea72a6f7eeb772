/*
 * Runs md5sum, sha1sum, sha256sum and sha512sum as commands and compares exact output. A case
 * gives the argument words, standard input, expected standard output, expected standard error and
 * exit status, in that order. Files written at the start of a test are shared by its cases, so
 * later cases depend on earlier ones leaving them unchanged.
 */
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;

// Expected digest of zero bytes, used both for an empty file and for empty standard input.
const std::string kEmpty256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Expected digest of the three bytes "abc" with no newline after them; writing the file with a
// final newline would break every line built from it.
const std::string kAbc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

class Checksum : public CliTest {};

CLI_TEST_F(Checksum, Computing) {
  writeFile("empty", "");
  writeFile("abc", "abc");
  // A digest is followed by two spaces in text mode and by " *" in binary mode. The -b after
  // "empty" still marks that file, so options take effect before hashing starts, while in "-bt"
  // the later letter wins. A missing file costs the exit status but not the digest of the file
  // after it.
  checkCases({
      {{"sha256sum"}, "", kEmpty256 + "  -\n", "", 0},
      {{"sha256sum", "empty", "-b", "abc"},
       "",
       kEmpty256 + " *empty\n" + kAbc256 + " *abc\n",
       "",
       0},
      {{"sha256sum", "-bt", "abc"}, "", kAbc256 + "  abc\n", "", 0},
      {{"md5sum", "-", "abc"}, "abc", kAbcMd5 + "  -\n" + kAbcMd5 + "  abc\n", "", 0},
      {{"sha1sum", "abc"}, "", "a9993e364706816aba3e25717850c26c9cd0d89d  abc\n", "", 0},
      {{"sha512sum", "abc"},
       "",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd"
       "454d4423643ce80e2a9ac94fa54ca49f  abc\n",
       "",
       0},
      {{"sha256sum", "missing", "abc"},
       "",
       kAbc256 + "  abc\n",
       "sha256sum: missing: open missing: no such file or directory\n",
       1},
      {{"sha256sum", "--", "-c"}, "", "", "sha256sum: -c: open -c: no such file or directory\n", 1},
      {{"sha256sum", "-x"}, "", "", "sha256sum: invalid option \"-x\"\n", 1},
      {{"sha256sum", "--warn"}, "", "", "sha256sum: invalid option \"--warn\"\n", 1},
      {{"sha256sum", "-bx"}, "", "", "sha256sum: invalid option \"-x\"\n", 1},
      {{"sha256sum", "--check=1"}, "", "", "sha256sum: invalid option \"--check=1\"\n", 1},
      {{"md5sum", "--quiet"},
       "",
       "",
       "md5sum: the --quiet option is meaningful only when verifying checksums\n"
       "Try 'md5sum --help' for more information.\n",
       1},
      {{"sha256sum", "--status", "abc"},
       "",
       "",
       "sha256sum: the --status option is meaningful only when verifying checksums\n"
       "Try 'sha256sum --help' for more information.\n",
       1},
      {{"sha1sum", "-c", "-t"},
       "",
       "",
       "sha1sum: the --binary and --text options are meaningless when verifying checksums\n"
       "Try 'sha1sum --help' for more information.\n",
       1},
  });
}

CLI_TEST_F(Checksum, Checking) {
  writeFile("abc", "abc");
  writeFile("empty", "");
  // Upper-casing changes just the hex letters, which shows that the digest comparison ignores
  // case.
  std::string upper = kAbc256;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  // Three accepted forms in one list: a plain line, a binary-marked line ending in CR LF, and a
  // last line with no newline.
  writeFile("good", kAbc256 + "  abc\n" + upper + " *abc\r\n" + kEmpty256 + "  empty");
  // By line: 1 is well formed with the wrong digest, 2 has a single space, 3 is blank, 4 has 62
  // hex digits instead of 64, 5 has no name, 6 names an absent file, and 7 matches.
  writeFile("mixed", kEmpty256 + "  abc\n" + kAbc256 + " abc\n\n" + kAbc256.substr(2) + "  abc\n" +
                         kAbc256 + "  \n" + kAbc256 + "  nothere\n" + kAbc256 + "  abc\n");
  writeFile("bad", "garbage\n");
  writeFile("none", "");
  const std::string enoent = "sha256sum: nothere: open nothere: no such file or directory\n";
  const std::string malformed =
      "sha256sum: mixed:2: improperly formatted checksum line\n"
      "sha256sum: mixed:3: improperly formatted checksum line\n"
      "sha256sum: mixed:4: improperly formatted checksum line\n"
      "sha256sum: mixed:5: improperly formatted checksum line\n";
  // With --quiet the OK lines go but failures and messages stay; with --status nothing is printed,
  // not even for the absent list "gone". A list with no usable line, whether empty or malformed,
  // gives status 1.
  checkCases({
      {{"sha256sum", "-c", "good"}, "", "abc: OK\nabc: OK\nempty: OK\n", "", 0},
      {{"sha256sum", "--check", "mixed"},
       "",
       "abc: FAILED\nnothere: FAILED\nabc: OK\n",
       malformed + enoent,
       1},
      {{"sha256sum", "-c", "--quiet", "mixed"},
       "",
       "abc: FAILED\nnothere: FAILED\n",
       malformed + enoent,
       1},
      {{"sha256sum", "-c", "--status", "mixed", "gone"}, "", "", "", 1},
      {{"sha256sum", "-c", "bad"},
       "",
       "",
       "sha256sum: bad:1: improperly formatted checksum line\n",
       1},
      {{"sha256sum", "-c", "none"}, "", "", "", 1},
      {{"sha256sum", "-c", "gone", "good"},
       "",
       "abc: OK\nabc: OK\nempty: OK\n",
       "sha256sum: gone: open gone: no such file or directory\n",
       1},
      {{"sha256sum", "-c", "good"}, "", "abc: OK\nabc: OK\nempty: OK\n", "", 0},
      {{"md5sum", "-c"}, kAbcMd5 + "  -\n", "-: FAILED\n", "", 1},  // standard input is the list,
                                                                    // read up
  });
}

CLI_TEST_F(Checksum, RoundTripAndWriteError) {
  writeFile("f", std::string(300000, 'x'));
  // The tool's own output becomes the list for -c, so the format written and the format read are
  // held together.
  test::RunResult made = run("sha512sum", {"f"});
  writeFile("list", made.out);
  EXPECT_EQ(run("sha512sum", {"-c", "list"}).out, "f: OK\n");
  // Writes to /dev/full fail for lack of space, yet the message names /dev/stdout, since the tool
  // knows its output by that name.
  test::RunResult full = kez({"sha256sum", "f"}, {.stdoutFile = "/dev/full"});
  EXPECT_EQ(full.err, "sha256sum: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(full.status, 1);
}

// A configuration of the crypto library that leaves it no algorithm at all:
// the digests must not depend on the library's configuration file, which
// the environment can name.
CLI_TEST_F(Checksum, DigestsIgnoreTheCryptoConfiguration) {
  writeFile("bare.cnf",
            "openssl_conf = init\n[init]\nproviders = providers\n"
            "[providers]\nnull = null\n[null]\nactivate = 1\n");
  writeFile("abc", "abc");
  std::string large;
  // The pattern repeats every 251 bytes, so it does not line up with power-of-two buffers, and
  // 300001 bytes leave a partial last block for each digest.
  for (size_t i = 0; i < 300001; ++i) large.push_back(static_cast<char>(i * 7 % 251));
  writeFile("large", large);
  const test::RunOptions bare{.env = {{"OPENSSL_CONF", path("bare.cnf")}}};
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"md5sum", kAbcMd5},
      {"sha1sum", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256sum", kAbc256},
      {"sha512sum",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& [applet, abc] : rows) {
    SCOPED_TRACE(applet);
    test::RunResult plain = run(applet, {"abc", "large"});
    test::RunResult configured = run(applet, {"abc", "large"}, bare);
    // The 5 covers two spaces and "abc", so this checks the first line against a known digest; the
    // large file is checked by comparing the two runs.
    EXPECT_EQ(plain.out.substr(0, abc.size() + 5), abc + "  abc");
    EXPECT_EQ(configured.out, plain.out);
    EXPECT_EQ(configured.err, "");
    EXPECT_EQ(configured.status, 0);
  }
}

}  // namespace
}  // namespace kez
