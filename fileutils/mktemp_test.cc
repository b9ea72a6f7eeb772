#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "tests/cli.h"

namespace kez {
namespace {

test::RunOptions tmpdir(const std::string& d) {
  test::RunOptions o;
  o.env = {{"TMPDIR", d}};
  return o;
}

class MktempTest : public test::CliTest {
 protected:
  // Runs mktemp, expects one created path matching re, and returns it.
  std::string made(const std::vector<std::string>& args, const std::string& re, const test::RunOptions& o = {}) {
    std::vector<std::string> full{"mktemp"};
    full.insert(full.end(), args.begin(), args.end());
    test::RunResult r = kez(full, o);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, std::regex(re + "\n"))) << r.out << " !~ " << re;
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }
  unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
};

TEST_F(MktempTest, DefaultFileInTmpdir) {
  test::RunOptions o = tmpdir(dir());
  std::string p = made({}, dir() + "/tmp\\.[A-Za-z0-9]{10}", o);
  EXPECT_EQ(mode(p), S_IFREG | 0600u);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  p = made({"-d"}, dir() + "/tmp\\.[A-Za-z0-9]{10}", o);
  EXPECT_EQ(mode(p) & ~0022u, S_IFDIR | 0700u);

  // -t takes TMPDIR for a template; a template's own directory is then unused.
  made({"-t", "sub/keepXXXX.txt"}, dir() + "/keep[A-Za-z0-9]{4}\\.txt", o);
  // Two runs never share a name.
  EXPECT_NE(made({}, ".*", o), made({}, ".*", o));
}

TEST_F(MktempTest, TemplatesAndDirectories) {
  made({"aXXbXXX"}, "aXXb[A-Za-z0-9]{3}");
  made({"./fooXXX"}, "\\./foo[A-Za-z0-9]{3}");
  made({"--", "-dashXXX"}, "-dash[A-Za-z0-9]{3}");
  makeDir("d");
  made({"d//x/../XXXsuf"}, "d/[A-Za-z0-9]{3}suf");
  made({"-p", dir() + "/d/", "sub/nameXXX"}, dir() + "/d/name[A-Za-z0-9]{3}");
  made({"--tmpdir", "d", "-d", "XXX"}, "d/[A-Za-z0-9]{3}");
  // An empty directory counts as none, so TMPDIR applies.
  made({"-p", ""}, dir() + "/d/tmp\\.[A-Za-z0-9]{10}", tmpdir(dir() + "/d"));
}

TEST_F(MktempTest, Errors) {
  std::string missing = dir() + "/missing";
  checkCases({
      {{"mktemp", "fooXX"}, "", "", "mktemp: too few X's in template 'fooXX'\n", 1},
      {{"mktemp", "XXXa/b"}, "", "", "mktemp: too few X's in template 'XXXa/b'\n", 1},
      {{"mktemp", "-p"}, "", "", "mktemp: -p requires a directory\n", 1},
      {{"mktemp", "-x"}, "", "", "mktemp: unsupported option \"-x\"\n", 1},
      {{"mktemp", "-dt"}, "", "", "mktemp: unsupported option \"-dt\"\n", 1},
      {{"mktemp", "aXXX", "bXXX"}, "", "", "mktemp: extra operand \"bXXX\"\n", 1},
      {{"mktemp", "-p", missing},
       "",
       "",
       "mktemp: failed to create file via template '" + missing + "/tmp.XXXXXXXXXX': No such file or directory\n",
       1},
      {{"mktemp", "-d", missing + "/xXXXy"},
       "",
       "",
       "mktemp: failed to create directory via template '" + missing + "/xXXXy': No such file or directory\n",
       1},
  });
}

}  // namespace
}  // namespace kez
