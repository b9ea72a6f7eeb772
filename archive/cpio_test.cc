#include "archive/cpio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_applets.h"
#include "archive/archive_fixture.h"
#include "tests/cli.h"
#include "tests/open_hold.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunOptions;
using test::RunResult;

std::string hex8(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%08llX", static_cast<unsigned long long>(v));
  return b;
}

void pad(std::string& s) {
  while (s.size() % 4 != 0) s.push_back('\0');
}

// One newc member as bytes; nameSize and magic can be set to break it.
struct Member {
  std::string name;
  uint32_t mode = 0100644;
  std::string data;
  uint32_t mtime = 1600000000;
  uint32_t ino = 1;
  int64_t nameSize = -1;  // -1: the name's length plus its NUL
  std::string magic = "070701";
  uint32_t nlink = 1;

  std::string bytes() const {
    std::string s = magic + hex8(ino) + hex8(mode) + hex8(0) + hex8(0) + hex8(nlink) + hex8(mtime) +
                    hex8(data.size()) + hex8(0) + hex8(0) + hex8(0) + hex8(0) +
                    hex8(nameSize >= 0 ? static_cast<uint64_t>(nameSize) : name.size() + 1) +
                    hex8(0);
    s += name;
    s.push_back('\0');
    pad(s);
    s += data;
    pad(s);
    return s;
  }
};

std::string trailer() { return Member{"TRAILER!!!", 0, "", 0, 0, -1, "070701", 0}.bytes(); }

class CpioTest : public CliTest {
 protected:
  RunResult sh(const std::string& script, const std::string& cwd = {}) {
    RunOptions o;
    if (!cwd.empty()) o.cwd = path(cwd);
    return test::runProgram("/bin/sh", {"sh", "-c", script}, withDefaults(o));
  }
  bool haveCpio() { return !test::systemTool("cpio").empty(); }
  // kez cpio with its arguments, as a shell command word list.
  std::string kezCpio() { return test::kezCommand() + " cpio"; }
};

CLI_TEST_F(CpioTest, Options) {
  const std::string archive = Member{"a", 0100644, "hi"}.bytes() + trailer();
  checkCases({
      {{"cpio", "-o", "-t"}, "a\n", "", "cpio: multiple operations specified\n", 1},
      {{"cpio", "-t", "--create"}, "a\n", "", "cpio: multiple operations specified\n", 1},
      {{"cpio", "-oi"}, "a\n", "", "cpio: multiple operations specified\n", 1},
      {{"cpio", "-i", "x"}, "", "", "cpio: unsupported option \"x\"\n", 1},
      {{"cpio", "-i", "-"}, "", "", "cpio: unsupported option \"-\"\n", 1},
      {{"cpio", "--file=x", "-i"}, "", "", "cpio: unsupported option \"--file=x\"\n", 1},
      {{"cpio", "-tx"}, "", "", "cpio: unsupported option \"-x\"\n", 1},
      {{"cpio", "-t", "--verbose=1"}, "", "", "cpio: unsupported option \"--verbose=1\"\n", 1},
      {{"cpio", "-t", "--", "--"}, "", "", "cpio: unexpected operand \"--\"\n", 1},
      {{"cpio", "-H", "odc", "-o"}, "", "", "cpio: only the newc format is supported\n", 1},
      {{"cpio", "-o", "--format"}, "", "", "cpio: only the newc format is supported\n", 1},
      {{"cpio", "-i", "--", "x"}, "", "", "cpio: unexpected operand \"x\"\n", 1},
      {{"cpio"}, "", "", "cpio: one of -o, -i, or -t is required\n", 1},
      {{"cpio", "-dv"}, "", "", "cpio: one of -o, -i, or -t is required\n", 1},
      {{"cpio", "-o"}, "", "", "cpio: no input paths\n", 1},
      {{"cpio", "-o"}, "\r\n\n\r\r\n", "", "cpio: no input paths\n", 1},
      {{"cpio", "-o", "-F"}, "", "", "cpio: option -F requires an argument\n", 1},
      {{"cpio", "-i", "--file"}, "", "", "cpio: option --file requires an argument\n", 1},
      {{"cpio", "-o"}, "/\n", "", "cpio: invalid cpio member name\n", 1},
      // -i and -t together list, in either order; -v changes nothing there.
      {{"cpio", "-it", "--"}, archive, "a\n", "", 0},
      {{"cpio", "-t", "-i", "-v", "-Hnewc", "-d"}, archive, "a\n", "", 0},
      {{"cpio", "--list", "--verbose", "--make-directories", "-F-"}, archive, "a\n", "", 0},
  });
  EXPECT_FALSE(exists("a"));
}

CLI_TEST_F(CpioTest, ReaderRefusals) {
  const std::string a = Member{"a", 0100644, "hi"}.bytes();
  std::string lower = a;
  for (size_t i = 6; i < 110; ++i) lower[i] = static_cast<char>(tolower(lower[i]));
  ASSERT_NE(lower, a);
  std::string badHex = a;
  badHex[20] = 'G';
  auto withNameSize = [](int64_t n) { return Member{"a", 0100644, "", 1, 1, n}.bytes(); };
  checkCases({
      {{"cpio", "-t"}, a.substr(0, 116), "a\n", "cpio: missing cpio trailer\n", 1},
      {{"cpio", "-t"}, lower + trailer(), "a\n", "", 0},
      {{"cpio", "-t"}, trailer(), "", "", 0},
      {{"cpio", "-t"}, trailer() + "junk after the trailer", "", "", 0},
      {{"cpio", "-t"}, "", "", "cpio: missing cpio trailer\n", 1},
      {{"cpio", "-t"}, a.substr(0, 50), "", "cpio: unexpected EOF\n", 1},
      {{"cpio", "-t"}, (a + trailer()).substr(0, 118), "a\n", "cpio: unexpected EOF\n", 1},
      {{"cpio", "-t"},
       Member{"a", 0100644, "", 1, 1, -1, "070702"}.bytes(),
       "",
       "cpio: unsupported cpio format\n",
       1},
      {{"cpio", "-t"}, badHex, "", "cpio: invalid cpio header\n", 1},
      {{"cpio", "-t"}, withNameSize(0), "", "cpio: invalid cpio member name length\n", 1},
      {{"cpio", "-t"}, withNameSize(65537), "", "cpio: invalid cpio member name length\n", 1},
      {{"cpio", "-t"}, Member{""}.bytes(), "", "cpio: invalid cpio member name\n", 1},
      {{"cpio", "-t"}, withNameSize(1), "", "cpio: unterminated cpio member name\n", 1},
      {{"cpio", "-t"},
       Member{std::string("a\0b", 3)}.bytes(),
       "",
       "cpio: invalid cpio member name\n",
       1},
      {{"cpio", "-t"}, Member{"TRAILER!!!", 0, "x"}.bytes(), "", "cpio: invalid cpio trailer\n", 1},
  });
}

CLI_TEST_F(CpioTest, ExtractionRefusals) {
  auto one = [](Member m) { return m.bytes() + trailer(); };
  checkCases({
      {{"cpio", "-i"}, one({"../x"}), "", "cpio: archive path escapes destination: \"../x\"\n", 1},
      {{"cpio", "-i"}, one({"/x"}), "", "cpio: unsafe absolute archive path \"/x\"\n", 1},
      {{"cpio", "-i"}, one({"d", 040755, "x"}), "", "cpio: directory member has data: \"d\"\n", 1},
      {{"cpio", "-i"},
       one({"p", 010644}),
       "",
       "cpio: unsupported archive member type for \"p\"\n",
       1},
      {{"cpio", "-i"},
       one({"l", 0120777, std::string(4097, 'a')}),
       "",
       "cpio: symbolic link target is too long for \"l\"\n",
       1},
      {{"cpio", "-i"},
       one({"l", 0120777, "/etc"}),
       "",
       "cpio: unsafe absolute symbolic link \"l\"\n",
       1},
      {{"cpio", "-i"},
       one({"l", 0120777, "../x"}),
       "",
       "cpio: symbolic link escapes destination: \"l\"\n",
       1},
      {{"cpio", "-i"},
       one({"l", 0120777, std::string("..\0/x", 5)}),
       "",
       "cpio: invalid symbolic link target for \"l\"\n",
       1},
  });
  EXPECT_EQ(test::dirListing(dir()), "");

  // A link member over anything that exists, even the same link, is refused.
  ASSERT_EQ(symlink("f", path("l").c_str()), 0);
  RunResult r = kez({"cpio", "-i"}, {.in = one({"l", 0120777, "f"})});
  EXPECT_EQ(r, (RunResult{
                   "", "cpio: refusing to replace existing path \"l\" with a symbolic link\n", 1}));
  // A regular member over a directory.
  makeDir("d");
  r = kez({"cpio", "-i"}, {.in = one({"d", 0100644, "x"})});
  EXPECT_EQ(
      r, (RunResult{"", "cpio: refusing to replace non-regular path \"" + path("d") + "\"\n", 1}));
  // Members before a failure stay; directories keep their working mode.
  r = kez({"cpio", "-i"},
          {.in = Member{"e", 040555}.bytes() + Member{"e/f", 0100644, "x"}.bytes()});
  EXPECT_EQ(r, (RunResult{"", "cpio: missing cpio trailer\n", 1}));
  EXPECT_EQ(readFile("e/f"), "x");
  EXPECT_EQ(modeOf("e") & 0700, 0700u);
}

// Links that each look harmless alone must not lead out through each other,
// whichever comes first; every accepted link must resolve inside.
CLI_TEST_F(CpioTest, LinkSetsStayInside) {
  struct Link {
    const char *name, *text;
  };
  struct Row {
    std::vector<Link> links;
    const char* refused;  // the member refused, nullptr: all made
  };
  const Row rows[] = {
      {{{"s", "."}, {"t", "s/s/../.."}}, "t"},
      {{{"d/s", "../d"}, {"d/t", "s/../../x"}}, "d/t"},
      {{{"d/up", ".."}, {"d/t", "up/d/up/d/e"}}, nullptr},
      {{{"l", "a/../b"}}, "l"},
      {{{"d/l", "./.././d//./e/"}}, nullptr},
      {{{"d/e/l", "../../x/.."}}, "d/e/l"},
  };
  int n = 0;
  for (const Row& r : rows) {
    for (bool reversed : {false, true}) {
      std::vector<Link> links = r.links;
      if (reversed) std::reverse(links.begin(), links.end());
      std::string sub = "set" + std::to_string(n++);
      makeDir(sub);
      std::string archive = Member{"d", 040755}.bytes() + Member{"d/e", 040755}.bytes();
      for (const Link& l : links) archive += Member{l.name, 0120777, l.text}.bytes();
      RunResult got = kez({"cpio", "-i"}, {.in = archive + trailer(), .cwd = path(sub)});
      std::string err = r.refused ? std::string("cpio: symbolic link escapes destination: \"") +
                                        r.refused + "\"\n"
                                  : "";
      EXPECT_EQ(got, (RunResult{"", err, r.refused ? 1 : 0})) << sub;
      const std::string root = path(sub);
      for (const Link& l : r.links) {
        char* real = realpath(path(sub + "/" + l.name + "/.").c_str(), nullptr);
        if (real == nullptr) continue;  // not made, dangling or looping
        std::string got = real;
        free(real);
        EXPECT_TRUE(got == root || got.starts_with(root + "/"))
            << sub << " " << l.name << " " << got;
      }
    }
  }
}

CLI_TEST_F(CpioTest, ExtractsModesTimesAndLinks) {
  std::string archive = Member{"d", 041777, "", 1500000000}.bytes() +
                        Member{"d/f", 0104755, "data", 1400000000}.bytes() +
                        Member{"d/l", 0120777, "f"}.bytes() +
                        Member{"g/h", 0100600, "", 0}.bytes() + trailer();
  RunResult r = kez({"cpio", "-i"}, {.in = archive});
  ASSERT_EQ(r, (RunResult{"", "", 0}));
  EXPECT_EQ(modeOf("d"), 01777u);
  EXPECT_EQ(info("d").st_mtime, 1500000000);
  EXPECT_EQ(modeOf("d/f"), 0755u);
  EXPECT_EQ(info("d/f").st_mtime, 1400000000);
  EXPECT_EQ(readFile("d/f"), "data");
  EXPECT_EQ(linkText("d/l"), "f");
  EXPECT_EQ(modeOf("g/h"), 0600u);
  EXPECT_EQ(info("g/h").st_mtime, 0);  // the epoch is a recorded time too
  EXPECT_EQ(test::dirListing(path("d")), "f l");
}

CLI_TEST_F(CpioTest, CreatesMembersFromTheList) {
  writeFile("a", "hi");
  ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
  makeDir("d", 0750);
  writeFile("d/f", "12345");
  ASSERT_EQ(symlink("../a", path("d/l").c_str()), 0);
  ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);

  RunResult one = kez({"cpio", "-o"}, {.in = "a\n"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out.size(), 240u);
  struct stat st = info("a");
  Member want{"a", static_cast<uint32_t>(st.st_mode), "hi", static_cast<uint32_t>(st.st_mtime),
              static_cast<uint32_t>(st.st_ino)};
  std::string head = want.bytes();
  // The fields kez takes from the file itself: uid, gid, nlink, devices.
  head.replace(22, 8, hex8(st.st_uid));
  head.replace(30, 8, hex8(st.st_gid));
  head.replace(38, 8, hex8(st.st_nlink));
  head.replace(62, 8, hex8((st.st_dev >> 8) & 0xfff));
  head.replace(70, 8, hex8((st.st_dev & 0xff) | ((st.st_dev >> 12) & 0xfff00)));
  EXPECT_EQ(one.out, head + trailer());
  EXPECT_EQ(kez({"cpio", "-o"}, {.in = "a\n"}).out, one.out);

  // Two links of one file: two members with one inode number, both with the
  // data; a line ending in two carriage returns names the path without them;
  // a link member holds the link's text; verbose names go to standard error.
  RunResult all = kez({"cpio", "-o", "-v", "-F", "x.cpio"}, {.in = "a\r\r\n./b\n\nd\nd/f\nd/l"});
  ASSERT_EQ(all, (RunResult{"", "a\nb\nd\nd/f\nd/l\n", 0}));
  std::string x = readFile("x.cpio");
  size_t second = 112 + 4;
  EXPECT_EQ(x.substr(6, 8), x.substr(second + 6, 8));
  EXPECT_EQ(x.substr(second + 110, 2), std::string("b\0", 2));
  EXPECT_EQ(x.substr(second + 112, 2), "hi");
  EXPECT_EQ(kez({"cpio", "-t", "-F", "x.cpio"}).out, "a\nb\nd\nd/f\nd/l\n");

  makeDir("out");
  RunOptions inOut;
  inOut.cwd = path("out");
  inOut.in = x;
  ASSERT_EQ(kez({"cpio", "-i"}, inOut), (RunResult{"", "", 0}));
  EXPECT_EQ(test::dirListing(path("out")), "a b d");
  EXPECT_EQ(readFile("out/b"), "hi");
  EXPECT_EQ(info("out/a").st_nlink, 1u);
  EXPECT_NE(info("out/a").st_ino, info("out/b").st_ino);
  EXPECT_EQ(readFile("out/d/f"), "12345");
  EXPECT_EQ(linkText("out/d/l"), "../a");
  EXPECT_EQ(modeOf("out/d"), 0750u);
  EXPECT_EQ(readFile("out/d/l"), "hi");

  checkCases({
      {{"cpio", "-o"}, "p\n", "", "cpio: unsupported file type for \"p\"\n", 1},
      {{"cpio", "-o"}, "nosuch\n", "", "cpio: lstat nosuch: no such file or directory\n", 1},
      {{"cpio", "-o", "-F", "y.cpio"},
       "a\nnosuch\n",
       "",
       "cpio: lstat nosuch: no such file or directory\n",
       1},
  });
  EXPECT_FALSE(exists("y.cpio"));
  // Without a list check (standard output), the archive ends where the
  // failure stopped it: no trailer.
  RunResult partial = kez({"cpio", "-o"}, {.in = "a\nnosuch\n"});
  EXPECT_EQ(partial.out, one.out.substr(0, 116));
}

CLI_TEST_F(CpioTest, CurrentDirectoryAsMember) {
  makeDir("w", 0751);
  writeFile("w/a", "x");
  setMtime("w", 1300000000);
  RunOptions inW;
  inW.cwd = path("w");
  inW.in = ".\n./a\n";
  RunResult refused = kez({"cpio", "-o", "-F", "x.cpio"}, inW);
  EXPECT_EQ(
      refused,
      (RunResult{"", "cpio: archive output \"x.cpio\" is inside input directory \".\"\n", 1}));
  EXPECT_FALSE(exists("w/x.cpio"));

  RunResult made = kez({"cpio", "-o"}, inW);
  ASSERT_EQ(made.status, 0) << made.err;
  setMtime("w", 1300000000);
  EXPECT_EQ(kez({"cpio", "-t"}, {.in = made.out}).out, ".\na\n");

  makeDir("e", 0700);
  RunOptions inE;
  inE.cwd = path("e");
  inE.in = made.out;
  ASSERT_EQ(kez({"cpio", "-i"}, inE), (RunResult{"", "", 0}));
  EXPECT_EQ(readFile("e/a"), "x");
  EXPECT_EQ(modeOf("e"), 0751u);
  EXPECT_EQ(info("e").st_mtime, 1300000000);
}

// To standard output each path is archived as its line comes: the first
// file is opened while the list is still open, and the next line, written
// only then, is archived after it. (Read whole first, the run would wait for
// the end of a list that never comes, and the harness would end it.)
CLI_TEST_F(CpioTest, ArchivesEachPathAsItsLineComes) {
  writeFile("f", "first\n");
  writeFile("g", "second\n");
  int list[2];
  ASSERT_EQ(pipe2(list, O_CLOEXEC), 0);
  ASSERT_EQ(write(list[1], "f\n", 2), 2);
  test::OpenHold hold;
  std::string refused = hold.start({path("f")}, FAN_OPEN_PERM, [&list](int seen, pid_t) {
    if (seen != 1) return;
    EXPECT_EQ(write(list[1], "g\n", 2), 2);
    close(list[1]);
    list[1] = -1;
  });
  if (!refused.empty()) {
    for (int fd : list) close(fd);
    GTEST_SKIP() << "open permission events refused: " << refused;
  }
  RunResult made = test::runFunction(
      [&list] {
        dup2(list[0], 0);
        close(list[0]);
        if (list[1] >= 0) close(list[1]);
        return cmdCpio({"-o"});
      },
      withDefaults({}));
  EXPECT_EQ(hold.stop(), 1);
  close(list[0]);
  if (list[1] >= 0) close(list[1]);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(kez({"cpio", "-t"}, {.in = made.out}), (RunResult{"f\ng\n", "", 0}));
}

CLI_TEST_F(CpioTest, AgreesWithTheMachinesCpio) {
  if (!haveCpio()) GTEST_SKIP() << "no cpio on this machine (scripts/install-deps.sh installs it)";
  writeFile("a", "hi");
  makeDir("d");
  writeFile("d/f", "data");
  RunResult ours = sh("printf 'a\\nd\\nd/f\\n' | " + kezCpio() + " -o > k.cpio");
  ASSERT_EQ(ours.status, 0) << ours.err;
  RunResult listed = sh("cpio -it < k.cpio");
  EXPECT_EQ(listed.out, "a\nd\nd/f\n");
  EXPECT_EQ(listed.status, 0) << listed.err;
  makeDir("m");
  RunResult extracted = sh("cpio -id < ../k.cpio", "m");
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(readFile("m/a"), "hi");
  EXPECT_EQ(readFile("m/d/f"), "data");

  // The machine's archive is padded after its trailer; kez stops there.
  RunResult theirs = sh("printf 'a\\nd\\nd/f\\n' | cpio -o -H newc > m.cpio");
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(readFile("m.cpio").size() % 512, 0u);
  RunResult back = sh(kezCpio() + " -t < m.cpio");
  EXPECT_EQ(back, (RunResult{"a\nd\nd/f\n", "", 0}));
  makeDir("k");
  EXPECT_EQ(sh(kezCpio() + " -i -F ../m.cpio", "k"), (RunResult{"", "", 0}));
  EXPECT_EQ(readFile("k/a"), "hi");
  EXPECT_EQ(readFile("k/d/f"), "data");
}

// Names of one inode whose data came once, with the first, a middle or the
// last name, all end with it, as links of one file; names that carried
// their own data stay apart.
CLI_TEST_F(CpioTest, HardLinkSets) {
  auto m = [](const char* name, const char* data, uint32_t ino, uint32_t nlink) {
    Member r{name, 0100640, data};
    r.ino = ino;
    r.nlink = nlink;
    return r;
  };
  struct Row {
    std::vector<Member> members;
    std::vector<const char*> want;  // name=data, in the order of members
    int links;                      // the link count of the first name
  };
  const Row rows[] = {
      {{m("a", "", 7, 2), m("b", "data", 7, 2)}, {"data", "data"}, 2},
      {{m("a", "", 7, 3), m("d/b", "", 7, 3), m("c", "xyz", 7, 3)}, {"xyz", "xyz", "xyz"}, 3},
      {{m("bar1", "data", 7, 2), m("bar2", "", 7, 2)}, {"data", "data"}, 2},
      {{m("a", "xyz", 7, 3), m("d/b", "", 7, 3), m("c", "", 7, 3)}, {"xyz", "xyz", "xyz"}, 3},
      {{m("a", "", 7, 3), m("d/b", "xyz", 7, 3), m("c", "", 7, 3)}, {"xyz", "xyz", "xyz"}, 3},
      // Two sets interleaved, each with its data in another place.
      {{m("a", "one", 7, 2), m("b", "", 8, 2), m("c", "", 7, 2), m("d", "two", 8, 2)},
       {"one", "two", "one", "two"},
       2},
      // The data's own name given again empty keeps the data.
      {{m("a", "data", 7, 2), m("a", "", 7, 2)}, {"data", "data"}, 1},
      // Another inode, a single link, data under every name: as stored.
      {{m("a", "", 7, 2), m("b", "data", 8, 2)}, {"", "data"}, 1},
      {{m("a", "", 7, 1), m("b", "data", 7, 1)}, {"", "data"}, 1},
      {{m("a", "data", 7, 2), m("b", "data", 7, 2)}, {"data", "data"}, 1},
      // A name given again with data is that data, and so are the others.
      {{m("a", "", 7, 2), m("b", "", 7, 2), m("a", "new", 7, 2)}, {"new", "new", "new"}, 2},
  };
  int n = 0;
  for (const Row& r : rows) {
    std::string sub = "set" + std::to_string(n++);
    makeDir(sub);
    std::string archive;
    for (const Member& mb : r.members) archive += mb.bytes();
    EXPECT_EQ(kez({"cpio", "-i"}, {.in = archive + trailer(), .cwd = path(sub)}),
              (RunResult{"", "", 0}))
        << sub;
    for (size_t i = 0; i < r.members.size(); ++i)
      EXPECT_EQ(readFile(sub + "/" + r.members[i].name), r.want[i]) << sub << " " << i;
    EXPECT_EQ(info(sub + "/" + r.members[0].name).st_nlink, static_cast<nlink_t>(r.links)) << sub;
  }

  if (!haveCpio()) GTEST_SKIP() << "no cpio on this machine (scripts/install-deps.sh installs it)";
  makeDir("src/d");
  writeFile("src/a", "linked data");
  ASSERT_EQ(link(path("src/a").c_str(), path("src/d/b").c_str()), 0);
  ASSERT_EQ(link(path("src/a").c_str(), path("src/c").c_str()), 0);
  writeFile("src/lone", "alone");
  ASSERT_EQ(sh("printf 'a\\nd\\nd/b\\nlone\\nc\\n' | cpio -o -H newc > ../m.cpio", "src").status,
            0);
  makeDir("out");
  EXPECT_EQ(sh(kezCpio() + " -i -F ../m.cpio", "out"), (RunResult{"", "", 0}));
  for (const char* name : {"a", "d/b", "c"})
    EXPECT_EQ(readFile(std::string("out/") + name), "linked data") << name;
  EXPECT_EQ(readFile("out/lone"), "alone");
  EXPECT_EQ(info("out/a").st_ino, info("out/c").st_ino);
  EXPECT_EQ(info("out/a").st_nlink, 3u);
}

// The header's own fields, in memory: what is written reads back the same.
TEST(CpioHeader, RoundTrip) {
  test::StringSink sink;
  CpioSink out(sink, 16);
  CpioHeader h;
  h.ino = 0xFFFFFFFF;
  h.mode = 0120777;
  h.uid = 1;
  h.gid = 0xABCDEF01;
  h.nlink = 2;
  h.mtime = 3;
  h.filesize = 4;
  h.devmajor = 5;
  h.devminor = 6;
  h.rdevmajor = 7;
  h.rdevminor = 8;
  for (size_t len : {1u, 2u, 3u, 4u, 65535u}) {
    h.name = std::string(len, 'n');
    ASSERT_FALSE(writeCpioHeader(out, h));
    ASSERT_FALSE(out.write("abcd"));
  }
  h.name = std::string(65536, 'n');
  EXPECT_EQ(writeCpioHeader(out, h).str(), "invalid cpio member name");
  h.name.clear();
  EXPECT_EQ(writeCpioHeader(out, h).str(), "invalid cpio member name");
  ASSERT_FALSE(out.flush());
  EXPECT_EQ(sink.data.size() % 4, 0u);

  test::StringSink copy;
  copy.data = sink.data;
  struct StringReader : Reader {
    std::string_view s;
    ssize_t read(char* buf, size_t n, Error*) override {
      n = std::min(n, s.size());
      memcpy(buf, s.data(), n);
      s.remove_prefix(n);
      return static_cast<ssize_t>(n);
    }
  } raw;
  raw.s = copy.data;
  CpioSource in(raw);
  for (size_t len : {1u, 2u, 3u, 4u, 65535u}) {
    CpioHeader got;
    bool end = true;
    ASSERT_FALSE(readCpioHeader(in, &got, &end));
    EXPECT_FALSE(end);
    EXPECT_EQ(got.name, std::string(len, 'n'));
    EXPECT_EQ(std::vector<uint32_t>({got.ino, got.mode, got.uid, got.gid, got.nlink, got.mtime,
                                     got.filesize, got.devmajor, got.devminor, got.rdevmajor,
                                     got.rdevminor}),
              std::vector<uint32_t>({h.ino, h.mode, h.uid, h.gid, h.nlink, h.mtime, h.filesize,
                                     h.devmajor, h.devminor, h.rdevmajor, h.rdevminor}));
    ASSERT_FALSE(skipCpioData(in, got.filesize));
  }
  CpioHeader none;
  bool end = false;
  EXPECT_FALSE(readCpioHeader(in, &none, &end));
  EXPECT_TRUE(end);

  EXPECT_EQ(cpioUint32(uint64_t{1} << 32, "inode number").err.str(),
            "inode number exceeds the newc format limit");
  EXPECT_EQ(cpioInt64ToUint32(-1, "modification time").err.str(), "modification time is negative");
  EXPECT_EQ(cpioIntToUint32(7, "x").value, 7u);
}

}  // namespace
}  // namespace kez
