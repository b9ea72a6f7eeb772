/*
 * Runs the mktemp command and checks the name it prints, the entry it creates and the way it
 * fails. Successful runs go through made(), which checks the shape of the printed path and returns
 * it, so that a test can go on to look at the file. Failing command lines are rows of one table.
 * The last test gives the command a standard output that cannot take the name and then uses rmdir
 * to show that nothing was left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cctype>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

test::RunOptions tmpdir(const std::string& d) {
  test::RunOptions o;
  o.env = {{"TMPDIR", d}};
  return o;
}

class MktempTest : public test::CliTest {
 protected:
  // Runs mktemp, expects one created path: lead, n letters or digits, tail.
  std::string made(const std::vector<std::string>& args, const std::string& lead, size_t n,
                   const std::string& tail = "", const test::RunOptions& o = {}) {
    std::vector<std::string> full{"mktemp"};
    full.insert(full.end(), args.begin(), args.end());
    test::RunResult r = kez(full, o);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    // The length is settled first, with 1 for the newline, so the loop below cannot read past the
    // output. For "aXXbXXX" the lead "aXXb" and three made characters give 4 + 3 + 0 + 1 = 8.
    bool fits = r.out.size() == lead.size() + n + tail.size() + 1 && r.out.starts_with(lead) &&
                r.out.ends_with(tail + "\n");
    for (size_t i = 0; fits && i < n; ++i)
      fits = isalnum(static_cast<unsigned char>(r.out[lead.size() + i])) != 0;
    // An EXPECT, since the ASSERT macros return without a value and cannot stand in a function
    // that returns a string.
    EXPECT_TRUE(fits) << r.out << " is not " << lead << " + " << n << " + " << tail;
    // Without its newline the result is a path the caller can pass to info() or stat().
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }
};

CLI_TEST_F(MktempTest, DefaultFileInTmpdir) {
  test::RunOptions o = tmpdir(dir());
  std::string p = made({}, dir() + "/tmp.", 10, "", o);
  // The whole mode is compared, type and permission bits together: a regular file that only its
  // owner may read and write.
  EXPECT_EQ(info(p).st_mode, S_IFREG | 0600u);
  struct stat st {};
  // Asserted, because st starts zeroed and a failed stat would otherwise pass the size check
  // below.
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  p = made({"-d"}, dir() + "/tmp.", 10, "", o);
  // The write bits of group and others are masked out before comparing. Their read and search bits
  // still count: 0755 stays 0755 and fails.
  EXPECT_EQ(info(p).st_mode & ~0022u, S_IFDIR | 0700u);

  // -t takes TMPDIR for a template; a template's own directory is then unused.
  made({"-t", "sub/keepXXXX.txt"}, dir() + "/keep", 4, ".txt", o);
  // Two runs never share a name.
  EXPECT_NE(made({}, dir() + "/tmp.", 10, "", o), made({}, dir() + "/tmp.", 10, "", o));
}

CLI_TEST_F(MktempTest, TemplatesAndDirectories) {
  // Only the last run of X's is replaced; the earlier "XX" stays in the name as written.
  made({"aXXbXXX"}, "aXXb", 3);
  made({"./fooXXX"}, "./foo", 3);
  made({"--", "-dashXXX"}, "-dash", 3);
  // An empty template is no template, so another may follow.
  made({"", "emptyXXX"}, "empty", 3);
  makeDir("d");
  // The directory part is cleaned as text: "d//x/../" becomes "d/", although this test makes no
  // d/x.
  made({"d//x/../XXXsuf"}, "d/", 3, "suf");
  // With -p the template's own directory "sub" is dropped and only its last part is joined to the
  // given one.
  made({"-p", dir() + "/d/", "sub/nameXXX"}, dir() + "/d/name", 3);
  // --tmpdir takes the next word as its directory, so "d" is not the template here and "XXX" is.
  made({"--tmpdir", "d", "-d", "XXX"}, "d/", 3);
  // An empty directory counts as none, so TMPDIR applies.
  made({"-p", ""}, dir() + "/d/tmp.", 10, "", tmpdir(dir() + "/d"));
}

CLI_TEST_F(MktempTest, Errors) {
  std::string missing = dir() + "/missing";
  // Each row holds the words, standard input, expected output, expected error text and status. In
  // "XXXa/b" the X's are in the directory part, so the last part has none to replace.
  checkCases({
      {{"mktemp", "fooXX"}, "", "", "mktemp: too few X's in template 'fooXX'\n", 1},
      {{"mktemp", "XXXa/b"}, "", "", "mktemp: too few X's in template 'XXXa/b'\n", 1},
      {{"mktemp", "-p"}, "", "", "mktemp: -p requires a directory\n", 1},
      {{"mktemp", "-x"}, "", "", "mktemp: unsupported option \"-x\"\n", 1},
      {{"mktemp", "-dt"}, "", "", "mktemp: unsupported option \"-dt\"\n", 1},
      {{"mktemp", "aXXX", "bXXX"}, "", "", "mktemp: extra operand \"bXXX\"\n", 1},
      // The first wrong word is the one reported.
      {{"mktemp", "aXXX", "bXXX", "-x"}, "", "", "mktemp: extra operand \"bXXX\"\n", 1},
      {{"mktemp", "-"}, "", "", "mktemp: unsupported option \"-\"\n", 1},
      {{"mktemp", "--tmpdir=d"}, "", "", "mktemp: unsupported option \"--tmpdir=d\"\n", 1},
      {{"mktemp", "--tmpdir"}, "", "", "mktemp: -p requires a directory\n", 1},
      // After "--" every word is a template.
      {{"mktemp", "--", "aXXX", "-d"}, "", "", "mktemp: extra operand \"-d\"\n", 1},
      {{"mktemp", "aXXX", "--", "bXXX"}, "", "", "mktemp: extra operand \"bXXX\"\n", 1},
      {{"mktemp", "-p", missing},
       "",
       "",
       "mktemp: failed to create file via template '" + missing +
           "/tmp.XXXXXXXXXX': No such file or directory\n",
       1},
      {{"mktemp", "-d", missing + "/xXXXy"},
       "",
       "",
       "mktemp: failed to create directory via template '" + missing +
           "/xXXXy': No such file or directory\n",
       1},
  });
}

// When the made name cannot be printed (a full or closed output, a reader
// that has gone) the caller never learns it: the file or directory is removed
// again before the failure.
CLI_TEST_F(MktempTest, NameThatCannotBePrintedIsRemoved) {
  makeDir("d");
  // Standard output without a reader: the write fails with EPIPE.
  auto brokenPipe = [&](const std::vector<std::string>& args) {
    // The codes 120 to 122 mark a setup step that failed; none equals the 128 + SIGPIPE a row
    // expects, so such a failure cannot pass for the result.
    return test::runFunction([&]() -> int {
      int p[2];
      if (pipe(p) != 0) return 120;
      // The read end has to be closed before the exec, or the pipe would still have a reader and
      // the write would succeed.
      close(p[0]);
      if (dup2(p[1], 1) != 1) return 121;
      std::vector<std::string> words = {"kez"};
      for (const std::string& g : test::harnessGlobalOptions()) words.push_back(g);
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // These pointers lead into the strings of words, which must not grow from here on: a
      // reallocation would leave them dangling.
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(test::kezBinary().c_str(), argv.data());
      return 122;
    });
  };
  struct Row {
    std::string how;
    bool directory;
    std::string err;
    int status;
  };
  const std::string full = "mktemp: write error: write /dev/stdout: no space left on device\n";
  const std::string closed = "mktemp: write error: write /dev/stdout: bad file descriptor\n";
  const std::vector<Row> rows = {
      {"> /dev/full", false, full, 1},    {"> /dev/full", true, full, 1},
      {">&-", false, closed, 1},          {">&-", true, closed, 1},
      {"pipe", false, "", 128 + SIGPIPE}, {"pipe", true, "", 128 + SIGPIPE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how + (row.directory ? " -d" : ""));
    std::vector<std::string> args = {"mktemp", "-p", path("d")};
    if (row.directory) args.push_back("-d");
    test::RunResult r;
    if (row.how == "pipe") {
      r = brokenPipe(args);
    } else {
      // Builds "$0" "$1" "$2" "$3", and "$4" with -d, followed by the redirection. The quotes keep
      // a path with spaces one word, while row.how stays outside them so that the shell acts on
      // it.
      std::string script = "\"$0\"";
      for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
      r = test::shellRun(dir(), script + " " + row.how, args);
    }
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    // rmdir succeeds only on an empty directory, which makes it the check for leftovers. The
    // directory is then made anew for the next row.
    EXPECT_EQ(rmdir(path("d").c_str()), 0) << "something was left in d";
    makeDir("d");
  }
}

}  // namespace
}  // namespace kez
