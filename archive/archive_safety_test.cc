#include "archive/archive_safety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/archive_applets.h"
#include "archive/archive_fixture.h"
#include "archive/interrupt_fixture.h"
#include "frame/paths.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

mode_t currentUmask() {
  mode_t m = umask(022);
  umask(m);
  return m;
}

TEST(ArchiveNames, SafeTarTarget) {
  struct Row {
    const char *name, *target, *err;
  };
  const Row rows[] = {
      {"/etc/passwd", nullptr, "unsafe absolute archive path \"/etc/passwd\""},
      {"//x", nullptr, "unsafe absolute archive path \"//x\""},
      {"a/../../x", nullptr, "archive path escapes destination: \"a/../../x\""},
      {"../x", nullptr, "archive path escapes destination: \"../x\""},
      {"..", nullptr, "archive path escapes destination: \"..\""},
      {"a/../b", "/d/e/b", nullptr},
      {"./", "/d/e", nullptr},
      {"", "/d/e", nullptr},
      {".", "/d/e", nullptr},
      {"a//b/./c/", "/d/e/a/b/c", nullptr},
      {"a/..", "/d/e", nullptr},
      {"\xff\n", "/d/e/\xff\n", nullptr},
  };
  for (const Row& r : rows) {
    Result<std::string> got = safeTarTarget("/d/e", r.name);
    if (r.err) {
      EXPECT_EQ(got.err.str(), r.err) << r.name;
    } else {
      EXPECT_TRUE(got.ok()) << r.name << ": " << got.err.str();
      EXPECT_EQ(got.value, r.target) << r.name;
    }
  }
  EXPECT_EQ(safeTarTarget("/", "a/../x").value, "/x");
}

TEST(ArchiveNames, ValidateTarSymlink) {
  struct Row {
    const char *member, *link, *err;
  };
  const Row rows[] = {
      {"l", "/tmp", "unsafe absolute symbolic link \"l\""},
      {"l", "../x", "symbolic link escapes destination: \"l\""},
      {"l", "..", "symbolic link escapes destination: \"l\""},
      // ".." only leads, never after a name: "sub" may be a link.
      {"l", "sub/../x", "symbolic link escapes destination: \"l\""},
      {"d/l", "./../x/./", nullptr},
      {"d/e/l", "../../x", nullptr},
      {"d/e/l", "../x/../y", "symbolic link escapes destination: \"d/e/l\""},
      {"d/e/l", "../.././..", "symbolic link escapes destination: \"d/e/l\""},
      {"l", "a/../../x", "symbolic link escapes destination: \"l\""},
      {"d/l", "../x", nullptr},
      {"d/l", "../../x", "symbolic link escapes destination: \"d/l\""},
      // The trailing "/" of a member name is no directory level of its own.
      {"d/l/", "../../x", "symbolic link escapes destination: \"d/l/\""},
      {"./d/./l", "../x", nullptr},
      {"l", "", nullptr},
      {"l", ".", nullptr},
  };
  for (const Row& r : rows) {
    Error e = validateTarSymlink(r.member, r.link);
    EXPECT_EQ(e.str(), r.err ? r.err : "") << r.member << " -> " << r.link;
  }
}

TEST(ArchiveNames, ZipMemberName) {
  const std::pair<const char*, const char*> rows[] = {
      {"./a//b/", "a/b"}, {"/usr/bin/", "usr/bin"}, {"/", ""},     {"../x", "../x"},
      {".", "."},         {"///a/../b", "b"},       {"a/..", "."},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(zipMemberName(in), want) << in;
}

class ArchiveSafety : public CliTest {
 protected:
  ExtractDestination dest(const std::string& rel = "dest") {
    Result<ExtractDestination> d = ExtractDestination::open(path(rel));
    EXPECT_TRUE(d.ok()) << d.err.str();
    return std::move(d.value);
  }
};

CLI_TEST_F(ArchiveSafety, EnsureTarParents) {
  ExtractDestination d = dest();
  const std::string D = d.path();
  makeDir("dest/real");
  ASSERT_EQ(symlink("real", path("dest/d").c_str()), 0);
  ASSERT_EQ(symlink("/tmp", path("dest/out").c_str()), 0);
  writeFile("dest/r", "x");
  struct Row {
    std::string target, err;
  };
  const Row rows[] = {
      {D + "/d/f", "archive path traverses symbolic link \"" + D + "/d\""},
      {D + "/out/x/y", "archive path traverses symbolic link \"" + D + "/out\""},
      {D + "/r/f", "archive parent is not a directory: \"" + D + "/r\""},
      {D + "/real/a/b/f", ""},
      {D + "/top", ""},
      {D, "archive path escapes destination: \"" + D + "\""},
  };
  for (const Row& r : rows) {
    Result<TargetDir> t = ensureTarParents(d, r.target);
    EXPECT_EQ(t.err.str(), r.err) << r.target;
    if (t.ok()) {
      EXPECT_EQ(t.value.name, r.target == D ? "dest" : baseName(r.target));
    }
  }
  EXPECT_FALSE(exists("dest/real/f"));
  EXPECT_EQ(modeOf("dest/real/a"), 0700u & ~currentUmask());
  EXPECT_EQ(modeOf("dest/real/a/b"), 0700u & ~currentUmask());
  EXPECT_FALSE(exists("dest/real/a/b/f"));

  // In a destination that others may write to, nothing is kept from one
  // member to the next: a directory moved away and replaced by a link is
  // refused, one replaced by another directory is left for the new one.
  makeDir("shared");
  ASSERT_EQ(chmod(path("shared").c_str(), 0777), 0);
  ExtractDestination s = dest("shared");
  const std::string S = s.path();
  ASSERT_EQ(ensureTarParents(s, S + "/c/x/f").err.str(), "");
  ASSERT_EQ(rename(path("shared/c").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(symlink(path("moved").c_str(), path("shared/c").c_str()), 0);
  EXPECT_EQ(ensureTarParents(s, S + "/c/x/f").err.str(),
            "archive path traverses symbolic link \"" + S + "/c\"");
  ASSERT_EQ(unlink(path("shared/c").c_str()), 0);
  makeDir("shared/c");
  Result<TargetDir> fresh = ensureTarParents(s, S + "/c/x/f");
  ASSERT_EQ(fresh.err.str(), "");
  EXPECT_TRUE(exists("shared/c/x"));
  ASSERT_EQ(mkdirat(fresh.value.fd, "here", 0700), 0);
  EXPECT_TRUE(exists("shared/c/x/here"));
  EXPECT_FALSE(exists("moved/x/here"));

  // The destination itself, also when reached through a link: nothing
  // outside it is examined or made, and no directory is given for it.
  makeDir("p/q");
  ASSERT_EQ(symlink("p", path("lp").c_str()), 0);
  ExtractDestination viaLink = dest("lp/q");
  Result<TargetDir> t = ensureTarParents(viaLink, viaLink.path());
  EXPECT_EQ(t.err.str(), "archive path escapes destination: \"" + path("lp/q") + "\"");
  EXPECT_TRUE(isDestination(viaLink, viaLink.path()));
  EXPECT_FALSE(isDestination(viaLink, viaLink.path() + "/x"));
}

// A member's directory is kept for the next member in it only where no one
// else can move it: the destination and every directory down to its parent
// owned by this user and writable by no group or other. The switch that
// forces a look-up per member keeps nothing.
CLI_TEST_F(ArchiveSafety, DirectoriesKeptOnlyWhereNoOneElseMovesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  struct Dir {
    const char* rel;
    mode_t mode;
    uid_t owner;  // 0: this user
  };
  const Dir dirs[] = {{"own", 0755, 0},        {"own/in", 0755, 0},   {"open", 0777, 0},
                      {"open/in", 0755, 0},    {"group", 0775, 0},    {"group/in", 0755, 0},
                      {"other", 0755, 1001},   {"other/in", 0755, 0}, {"own/open", 0757, 0},
                      {"own/open/in", 0700, 0}};
  makeDir("dest");
  ASSERT_EQ(chmod(path("dest").c_str(), 0755), 0);
  for (const Dir& x : dirs) {
    const std::string p = path(std::string("dest/") + x.rel);
    makeDir(std::string("dest/") + x.rel);
    ASSERT_EQ(chmod(p.c_str(), x.mode), 0);
    if (x.owner) {
      ASSERT_EQ(chown(p.c_str(), x.owner, 0), 0);
    }
  }
  struct Row {
    std::string dir;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"own", true},       {"own/in", true},     {"open", true},  {"open/in", false},
      {"group/in", false}, {"other/in", false},  {"other", true}, {"own/open/in", false},
      {"made/new", true},  {"open/made", false},
  };
  for (bool forced : {false, true}) {
    forceMemberDirectoryLookups(forced);
    ExtractDestination d = dest();
    forceMemberDirectoryLookups(false);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.dir + (forced ? " forced" : ""));
      Result<TargetDir> first = ensureTarParents(d, d.path() + "/" + r.dir + "/f1");
      ASSERT_TRUE(first.ok()) << first.err.str();
      Result<TargetDir> next = ensureTarParents(d, d.path() + "/" + r.dir + "/f2");
      ASSERT_TRUE(next.ok()) << next.err.str();
      EXPECT_EQ(first.value.held == next.value.held, r.kept && !forced);
      // Either way it is the directory at that path.
      struct stat a, b;
      ASSERT_EQ(fstat(next.value.fd, &a), 0);
      ASSERT_EQ(stat(path("dest/" + r.dir).c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
    }
  }
  // A destination that others may write to keeps nothing.
  ASSERT_EQ(chmod(path("dest").c_str(), 0777), 0);
  ExtractDestination open = dest();
  Result<TargetDir> first = ensureTarParents(open, open.path() + "/own/f1");
  Result<TargetDir> next = ensureTarParents(open, open.path() + "/own/f2");
  ASSERT_TRUE(first.ok() && next.ok());
  EXPECT_NE(first.value.held, next.value.held);
}

CLI_TEST_F(ArchiveSafety, ExtractArchiveRegular) {
  ExtractDestination d = dest();
  const std::string D = d.path();
  const mode_t um = currentUmask();

  // A fresh file: the bytes, the permission bits alone, the time.
  ArchiveMember m{5, timespec{1234567890, 0}};
  test::PieceReader five("hello and more", SIZE_MAX);
  ASSERT_EQ(extractArchiveRegular(five, d, D + "/sub/f", m, 04755).str(), "");
  EXPECT_EQ(info("dest/sub/f").st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(info("dest/sub/f").st_atim.tv_sec, 1234567890);
  EXPECT_EQ(readFile("dest/sub/f"), "hello");
  EXPECT_EQ(modeOf("dest/sub/f"), 0755u);
  EXPECT_EQ(modeOf("dest/sub"), 0700u & ~um);

  // A source that ends early leaves the old file and nothing beside it.
  writeFile("dest/old", "old content");
  test::PieceReader shortData("abc", SIZE_MAX);
  EXPECT_EQ(extractArchiveRegular(shortData, d, D + "/old", ArchiveMember{10, {}}, 0644).str(),
            "unexpected EOF");
  EXPECT_EQ(readFile("dest/old"), "old content");
  EXPECT_EQ(test::dirListing(D), "old sub");

  // A replaced file is a new inode: another link keeps the old content.
  ASSERT_EQ(link(path("dest/old").c_str(), path("other").c_str()), 0);
  test::PieceReader fresh("new", SIZE_MAX);
  EXPECT_EQ(extractArchiveRegular(fresh, d, D + "/old", ArchiveMember{3, {}}, 0600).str(), "");
  EXPECT_EQ(readFile("dest/old"), "new");
  EXPECT_EQ(readFile("other"), "old content");

  // No time recorded: the file keeps the time it was written.
  EXPECT_NE(info("dest/old").st_mtim.tv_sec, 0);

  // Non-regular targets are refused by their absolute path.
  makeDir("dest/dir");
  ASSERT_EQ(symlink("old", path("dest/ln").c_str()), 0);
  for (const char* name : {"dir", "ln"}) {
    test::PieceReader r("x", SIZE_MAX);
    EXPECT_EQ(extractArchiveRegular(r, d, D + "/" + name, ArchiveMember{1, {}}, 0644).str(),
              "refusing to replace non-regular path \"" + D + "/" + name + "\"");
  }
  EXPECT_EQ(linkText("dest/ln"), "old");

  // Above 64 GiB nothing is made, not even the parents.
  test::PieceReader none("", SIZE_MAX);
  EXPECT_EQ(
      extractArchiveRegular(none, d, D + "/huge/f", ArchiveMember{kExtractionLimit + 1, {}}, 0644)
          .str(),
      "archive exceeds the 64 GiB extraction limit");
  EXPECT_EQ(extractArchiveRegular(none, d, D + "/huge/f", ArchiveMember{-1, {}}, 0644).str(),
            "archive exceeds the 64 GiB extraction limit");
  EXPECT_FALSE(exists("dest/huge"));
}

// Members over existing files, several in a row (each way of replacing a
// file is taken), fresh and existing targets mixed, small and large: every
// regular file is replaced by a new inode, nothing is left beside the
// targets, and a large member over a non-regular path is refused before
// any of its data is read.
CLI_TEST_F(ArchiveSafety, ReplacingInARow) {
  ExtractDestination d = dest();
  const std::string D = d.path();
  for (const char* name : {"a", "b", "c"}) writeFile(std::string("dest/") + name, "old");
  ASSERT_EQ(link(path("dest/b").c_str(), path("keep").c_str()), 0);
  makeDir("dest/dir");
  const std::string big(100 * 1024, 'z');
  struct Row {
    const char* name;
    std::string data;
    std::string err;
    size_t taken;  // what the refused member took from its reader
  };
  const Row rows[] = {
      {"a", "new a", "", 0},
      {"b", "new b", "", 0},
      {"fresh", "f", "", 0},
      {"c", big, "", 0},
      {"big", big, "", 0},
      {"dir", big, "refusing to replace non-regular path \"" + D + "/dir\"", 0},
      {"dir", "small", "refusing to replace non-regular path \"" + D + "/dir\"", 5},
      {"a", "again", "", 0},
  };
  for (const Row& r : rows) {
    test::CountingReader data(r.data);
    ArchiveMember m{static_cast<int64_t>(r.data.size()), timespec{1500000000, 0}};
    EXPECT_EQ(extractArchiveRegular(data, d, D + "/" + r.name, m, 0640).str(), r.err) << r.name;
    if (!r.err.empty()) {
      EXPECT_EQ(data.handed, r.taken) << r.name;
      continue;
    }
    EXPECT_EQ(readFile(std::string("dest/") + r.name), r.data) << r.name;
    EXPECT_EQ(modeOf(std::string("dest/") + r.name), 0640u) << r.name;
    EXPECT_EQ(info(std::string("dest/") + r.name).st_mtim.tv_sec, 1500000000) << r.name;
  }
  EXPECT_EQ(readFile("keep"), "old");
  EXPECT_EQ(test::dirListing(D), "a b big c dir fresh");
}

// A default access list on a directory shapes the modes of the files made
// in it, whatever the umask; a member still ends with exactly its own mode,
// in the destination and below it.
CLI_TEST_F(ArchiveSafety, ModesUnderADefaultAccessList) {
  // Owner rwx, group r-x, others nothing: entries of tag, permissions, id.
  const unsigned char list[] = {2,    0,    0, 0, 1,    0,    7,    0,    0xff, 0xff,
                                0xff, 0xff, 4, 0, 5,    0,    0xff, 0xff, 0xff, 0xff,
                                0x20, 0,    0, 0, 0xff, 0xff, 0xff, 0xff};
  makeDir("d/sub");
  for (const char* dir : {"d", "d/sub"}) {
    if (setxattr(path(dir).c_str(), "system.posix_acl_default", list, sizeof list, 0) != 0)
      GTEST_SKIP() << "no default access lists here: " << strerror(errno);
  }
  ExtractDestination d = dest("d");
  int n = 0;
  for (const char* dir : {"", "/sub"}) {
    for (mode_t mode : {0644, 0755, 0600, 0}) {
      std::string rel = "d";
      rel.append(dir).append("/f").append(std::to_string(n++));
      test::PieceReader data("x", SIZE_MAX);
      ASSERT_EQ(extractArchiveRegular(data, d, path(rel), ArchiveMember{1, {}}, mode).str(), "");
      EXPECT_EQ(modeOf(rel), mode) << rel;
    }
  }
  // A directory the extraction makes there inherits the list.
  Extraction ex;
  ASSERT_EQ(ex.begin(path("d")).str(), "");
  ASSERT_EQ(ex.extractDirectory("made/", path("d/made"), 0755, {}).str(), "");
  for (mode_t mode : {0644, 0755, 0600}) {
    std::string rel = "d/made/f" + std::to_string(n++);
    test::PieceReader data("x", SIZE_MAX);
    ASSERT_EQ(
        extractArchiveRegular(data, ex.destination(), path(rel), ArchiveMember{1, {}}, mode).str(),
        "");
    EXPECT_EQ(modeOf(rel), mode) << rel;
  }
}

CLI_TEST_F(ArchiveSafety, ExtractionFrame) {
  Extraction ex;
  ASSERT_EQ(ex.begin(path("made/dest")).str(), "");
  EXPECT_EQ(modeOf("made"), 0755u & ~currentUmask());
  const std::string D = ex.destination().path();
  EXPECT_EQ(D, path("made/dest"));

  // The running sum: exactly 64 GiB passes, one byte more does not.
  const std::string limit = "archive exceeds the 64 GiB extraction limit";
  EXPECT_EQ(ex.checkSize(int64_t{40} << 30).str(), "");
  ex.addSize(int64_t{40} << 30);
  EXPECT_EQ(ex.checkSize(int64_t{24} << 30).str(), "");
  ex.addSize(int64_t{24} << 30);
  EXPECT_EQ(ex.checkSize(0).str(), "");
  EXPECT_EQ(ex.checkSize(1).str(), limit);
  EXPECT_EQ(ex.checkSize(-1).str(), limit);

  // Directory members: 0700 while the archive is read, the archived mode and
  // time at the end, applied last first.
  ASSERT_EQ(ex.extractDirectory("ro/", D + "/ro", 0555, {1000000000, 0}).str(), "");
  ASSERT_EQ(ex.extractDirectory("ro/in/", D + "/ro/in", 0750, {1100000000, 0}).str(), "");
  EXPECT_EQ(modeOf("made/dest/ro"), 0700u & ~currentUmask());
  writeFile("made/dest/ro/in/f", "x");
  writeFile("made/dest/file", "x");
  ASSERT_EQ(symlink("ro", path("made/dest/ln").c_str()), 0);
  EXPECT_EQ(ex.extractDirectory("file", D + "/file", 0755, {}).str(),
            "refusing to replace non-directory path \"file\"");
  EXPECT_EQ(ex.extractDirectory("ln/", D + "/ln", 0755, {}).str(),
            "refusing to replace non-directory path \"ln/\"");
  ASSERT_EQ(ex.extractDirectory("./", D, 0751, {1200000000, 0}).str(), "");
  ASSERT_EQ(ex.finish().str(), "");
  EXPECT_EQ(modeOf("made/dest/ro"), 0555u);
  EXPECT_EQ(info("made/dest/ro").st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(modeOf("made/dest/ro/in"), 0750u);
  EXPECT_EQ(info("made/dest/ro/in").st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(modeOf("made/dest"), 0751u);
  EXPECT_EQ(info("made/dest").st_mtim.tv_sec, 1200000000);

  // A directory swapped for a link before the end is not followed.
  Extraction ex2;
  ASSERT_EQ(ex2.begin(path("two")).str(), "");
  makeDir("victim");
  ASSERT_EQ(ex2.extractDirectory("d/", path("two/d"), 0777, {}).str(), "");
  ASSERT_EQ(rmdir(path("two/d").c_str()), 0);
  ASSERT_EQ(symlink(path("victim").c_str(), path("two/d").c_str()), 0);
  EXPECT_EQ(ex2.finish().str(), "open " + path("two/d") + ": not a directory");
  EXPECT_EQ(modeOf("victim"), 0755u & ~currentUmask());
}

CLI_TEST_F(ArchiveSafety, CreateArchiveOutput) {
  makeDir("dir");
  writeFile("target", "t");
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
  for (std::string p : {path("dir"), path("link"), path("dangling"), std::string("/dev/null")}) {
    Result<std::unique_ptr<WriteCloser>> w = createArchiveOutput(p);
    EXPECT_EQ(w.err.str(), "refusing to replace non-regular archive path") << p;
  }
  EXPECT_EQ(readFile("target"), "t");
  EXPECT_FALSE(exists("missing"));

  // An existing file is truncated and written in place (the same inode).
  writeFile("a.tar", "previous and longer content");
  ino_t before = info("a.tar").st_ino;
  Result<std::unique_ptr<WriteCloser>> w = createArchiveOutput(path("a.tar"));
  ASSERT_TRUE(w.ok()) << w.err.str();
  ASSERT_EQ(w.value->write("new").str(), "");
  ASSERT_EQ(w.value->close().str(), "");
  EXPECT_EQ(readFile("a.tar"), "new");
  EXPECT_EQ(info("a.tar").st_ino, before);

  // A new one is 0666 less the umask.
  Result<std::unique_ptr<WriteCloser>> n = createArchiveOutput(path("new.tar"));
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n.value->close().str(), "");
  EXPECT_EQ(modeOf("new.tar"), 0666u & ~currentUmask());
}

CLI_TEST_F(ArchiveSafety, ValidateTarCreateSources) {
  makeDir("d/sub");
  writeFile("d/f", "x");
  writeFile("top", "x");
  ASSERT_EQ(symlink("d/f", path("viaLink.tar").c_str()), 0);
  ASSERT_EQ(link(path("d/f").c_str(), path("hard.tar").c_str()), 0);
  ASSERT_EQ(symlink("d", path("dl").c_str()), 0);

  // In a child whose working directory is cwd: the error's text.
  auto check = [&](const std::string& cwd, const std::string& archive,
                   std::vector<std::string> operands, const std::string& base = "") {
    TarOptions o;
    o.archive = archive;
    o.members = std::move(operands);
    RunOptions opts;
    opts.cwd = cwd;
    RunResult r = test::runFunction(
        [&] {
          std::string b = base.empty() ? cwd : base;
          printf("%s", validateTarCreateSources(b, o).str().c_str());
          return 0;
        },
        opts);
    return r.out;
  };
  const std::string D = path("d");
  struct Row {
    std::string cwd, archive;
    std::vector<std::string> operands;
    std::string err;
  };
  const Row rows[] = {
      {D, "x.tar", {"."}, "archive output \"x.tar\" is inside input directory \".\""},
      {D, "../x.tar", {"."}, ""},
      {D,
       "sub/deeper/x.tar",
       {"f", "sub"},
       "archive output \"sub/deeper/x.tar\" is inside input directory \"sub\""},
      {dir(), "viaLink.tar", {"d/f"}, "archive output is also an input: d/f"},
      {dir(), "hard.tar", {"top", "d/f"}, "archive output is also an input: d/f"},
      {dir(),
       "new.tar",
       {path("new.tar")},
       "lstat " + path("new.tar") + ": no such file or directory"},
      // A link operand is archived as a link, so what it points at is no input.
      {dir(), "d/new.tar", {"dl"}, ""},
      {dir(), "x.tar", {"d", "nosuch"}, "lstat nosuch: no such file or directory"},
      {dir(), "-", {"nosuch", "."}, ""},
      {dir(), "out.tar", {"d", "top"}, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(check(r.cwd, r.archive, r.operands), r.err) << r.cwd << " " << r.archive;
  }
  // Operands are taken from the base, the archive from the working directory.
  EXPECT_EQ(check(dir(), "d/x.tar", {"."}, D),
            "archive output \"d/x.tar\" is inside input directory \".\"");
  EXPECT_FALSE(exists("x.tar"));
  EXPECT_FALSE(exists("d/x.tar"));
}

// Archives for the command-line tests below, made by python3: tar (ustar),
// newc cpio and zip, each from a list of members.
const char kArchivePrelude[] =
    "import io, tarfile, zipfile\n"
    "T = 1500000000\n"
    "def tar(path, members):\n"
    "    t = tarfile.open(path, 'w', format=tarfile.USTAR_FORMAT)\n"
    "    for name, typ, data, mode, link in members:\n"
    "        i = tarfile.TarInfo(name); i.type = typ; i.mode = mode; i.linkname = link\n"
    "        i.mtime = T; i.size = len(data)\n"
    "        t.addfile(i, io.BytesIO(data))\n"
    "    t.close()\n"
    "def newc(members):\n"
    "    out = b''\n"
    "    for name, mode, data in members + [('TRAILER!!!', 0, b'')]:\n"
    "        nb = name.encode() + b'\\0'\n"
    "        f = [1, mode, 0, 0, 1, T, len(data), 0, 0, 0, 0, len(nb), 0]\n"
    "        r = b'070701' + b''.join(b'%08X' % v for v in f) + nb\n"
    "        r += b'\\0' * (-len(r) % 4) + data + b'\\0' * (-len(data) % 4)\n"
    "        out += r\n"
    "    return out\n"
    "def cpio(path, members):\n"
    "    open(path, 'wb').write(newc(members))\n"
    "def zip(path, members):\n"
    "    z = zipfile.ZipFile(path, 'w')\n"
    "    for name, mode, data in members:\n"
    "        i = zipfile.ZipInfo(name, (2017, 7, 14, 2, 40, 0)); i.create_system = 3\n"
    "        i.external_attr = (mode << 16) | (0x10 if name.endswith('/') else 0)\n"
    "        z.writestr(i, data)\n"
    "    z.close()\n"
    "D, R, L, S = tarfile.DIRTYPE, tarfile.REGTYPE, tarfile.LNKTYPE, tarfile.SYMTYPE\n";

class ExtractionCli : public CliTest {
 protected:
  void py(const std::string& script) {
    writeFile("mk.py", std::string(kArchivePrelude) + script);
    RunResult r = test::runProgram("/bin/sh", {"sh", "-c", "python3 mk.py"}, withDefaults({}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A fresh empty directory at rel.
  void fresh(const std::string& rel) {
    std::filesystem::remove_all(path(rel));
    makeDir(rel);
  }
};

// A destination named through a link is the directory it leads to: a
// member "./" gives that directory its mode and time, and the link stays.
// A member "." of any other kind is refused, whether the destination is a
// link or a directory, and nothing is made beside the destination.
CLI_TEST_F(ExtractionCli, TheDestinationItself) {
  py("tar('dotdir.tar', [('./', D, b'', 0o750, ''), ('sub/', D, b'', 0o755, ''),\n"
     "                    ('sub/f', R, b'hi', 0o644, '')])\n"
     "cpio('dotdir.cpio', [('.', 0o40750, b''), ('sub', 0o40755, b''), ('sub/f', 0o100644, "
     "b'hi')])\n"
     "zip('dotdir.zip', [('./', 0o40750, b''), ('sub/', 0o40755, b''), ('sub/f', 0o100644, "
     "b'hi')])\n"
     "tar('dotlink.tar', [('.', S, b'', 0o777, 'sub')])\n"
     "cpio('dotlink.cpio', [('.', 0o120777, b'sub')])\n"
     "zip('dotlink.zip', [('.', 0o120777, b'sub')])\n"
     "tar('dotfile.tar', [('.', R, b'ab', 0o644, '')])\n"
     "cpio('dotfile.cpio', [('.', 0o100644, b'ab')])\n"
     "zip('dotfile.zip', [('.', 0o100644, b'ab')])\n"
     "tar('dothard.tar', [('f', R, b'x', 0o644, ''), ('.', L, b'', 0o644, 'f')])\n");
  makeDir("real");
  ASSERT_EQ(symlink("real", path("link").c_str()), 0);
  const std::string around = test::dirListing(dir());
  struct Row {
    std::string applet, archive, dest;  // dest: "link" or "real"
    std::string err;                    // D stands for the destination's path
    std::string left;                   // what the destination holds after
  };
  const std::string symlinkRefused =
      ": refusing to replace existing path \".\" with a symbolic link\n";
  const std::vector<Row> rows = {
      {"tar", "dotdir.tar", "link", "", "sub"},
      {"tar", "dotdir.tar", "real", "", "sub"},
      {"unzip", "dotdir.zip", "link", "", "sub"},
      {"unzip", "dotdir.zip", "real", "", "sub"},
      {"cpio", "dotdir.cpio", "real", "", "sub"},
      {"tar", "dotlink.tar", "link", "tar" + symlinkRefused, ""},
      {"tar", "dotlink.tar", "real", "tar" + symlinkRefused, ""},
      {"unzip", "dotlink.zip", "link", "unzip" + symlinkRefused, ""},
      {"cpio", "dotlink.cpio", "real", "cpio" + symlinkRefused, ""},
      {"tar", "dotfile.tar", "link", "tar: refusing to replace non-regular path \".\"\n", ""},
      {"tar", "dotfile.tar", "real", "tar: refusing to replace non-regular path \".\"\n", ""},
      {"unzip", "dotfile.zip", "link", "unzip: refusing to replace non-regular path \"D\"\n", ""},
      {"cpio", "dotfile.cpio", "real", "cpio: refusing to replace non-regular path \"D\"\n", ""},
      {"tar", "dothard.tar", "link", "tar: link D/f D: file exists\n", "f"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.applet + " " + r.archive + " into " + r.dest);
    fresh("real");
    const std::string d = path(r.dest);
    RunOptions o;
    std::vector<std::string> args;
    if (r.applet == "tar") args = {"tar", "-xf", path(r.archive), "-C", d};
    if (r.applet == "unzip") args = {"unzip", "-d", d, path(r.archive)};
    if (r.applet == "cpio") {
      args = {"cpio", "-i", "-F", path(r.archive)};
      o.cwd = d;
    }
    RunResult res = kez(args, o);
    std::string err = r.err;
    for (size_t i = 0; (i = err.find('D', i)) != std::string::npos; i += d.size())
      err.replace(i, 1, d);
    EXPECT_EQ(res.err, err);
    EXPECT_EQ(res.status, r.err.empty() ? 0 : 1);
    EXPECT_EQ(linkText("link"), "real");
    EXPECT_EQ(test::dirListing(path("real")), r.left);
    EXPECT_EQ(test::dirListing(dir()), around);
    if (r.err.empty()) {
      EXPECT_EQ(readFile("real/sub/f"), "hi");
      EXPECT_EQ(modeOf("real"), 0750u);
      EXPECT_EQ(info("real").st_mtim.tv_sec, 1500000000);
    }
  }
}

// Writes all of data to fd.
void writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    ASSERT_GT(n, 0) << strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A directory moved out of the destination while the archive is read (from
// a pipe that holds the later members back until it was moved) takes no
// later member with it: they land in the destination, under a new
// directory of that name. Someone else can move it when the destination
// is writable by others ("open"), or a directory above it is ("p").
CLI_TEST_F(ExtractionCli, ADirectoryMovedOutTakesNoMember) {
  py("for pre in ['', 'p/']:\n"
     "  first = [(pre + 'd/', D, b'', 0o755, ''), (pre + 'd/f1', R, b'1', 0o644, '')]\n"
     "  rest = [(pre + 'd/f%d' % i, R, b'x', 0o644, '') for i in range(2, 30)] + \\\n"
     "         [(pre + 'd/s/g', R, b'g', 0o644, ''), (pre + 'e', R, b'e', 0o644, '')]\n"
     "  name = 'a' if pre == '' else 'b'\n"
     "  tar(name + '.tar', first + rest)\n"
     "  open(name + '.tar.cut', 'w').write(str(3 * 512))\n"
     "  cpio(name + '.cpio', [(n.rstrip('/'), (0o40755 if t == D else 0o100644), d)\n"
     "                        for n, t, d, m, l in first + rest])\n"
     "  cut = len(newc([(pre + 'd', 0o40755, b''), (pre + 'd/f1', 0o100644, b'1')])) - \\\n"
     "        len(newc([]))\n"
     "  open(name + '.cpio.cut', 'w').write(str(cut))\n");
  struct Layout {
    std::string archive;  // "a" (d at the top) or "b" (d below p)
    mode_t outMode;
    std::string d;  // the moved directory, below out
  };
  const Layout layouts[] = {{"a", 0777, "d"}, {"b", 0755, "p/d"}};
  for (const Layout& l : layouts) {
    for (const std::string applet : {"tar", "cpio"}) {
      SCOPED_TRACE(applet + " " + l.d);
      fresh("out");
      ASSERT_EQ(chmod(path("out").c_str(), l.outMode), 0);
      if (l.archive == "b") {
        makeDir("out/p");
        ASSERT_EQ(chmod(path("out/p").c_str(), 0777), 0);
      }
      fresh("moved");
      std::filesystem::remove(path("fifo"));
      ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
      std::string archive = readFile(l.archive + (applet == "tar" ? ".tar" : ".cpio"));
      size_t cut = std::stoul(readFile(l.archive + (applet == "tar" ? ".tar.cut" : ".cpio.cut")));
      RunOptions o;
      std::vector<std::string> args = {"tar", "-xf", path("fifo"), "-C", path("out")};
      if (applet == "cpio") {
        args = {"cpio", "-i", "-F", path("fifo")};
        o.cwd = path("out");
      }
      pid_t pid = start(args, o);
      ASSERT_GT(pid, 0);
      int fd = open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      writeAllTo(fd, std::string_view(archive).substr(0, cut));
      ASSERT_TRUE(test::waitUntil([&] { return exists("out/" + l.d + "/f1"); }));
      ASSERT_EQ(rename(path("out/" + l.d).c_str(), path("moved/d").c_str()), 0);
      writeAllTo(fd, std::string_view(archive).substr(cut));
      close(fd);
      EXPECT_EQ(waitExit(pid), 0);
      EXPECT_EQ(test::dirListing(path("moved/d")), "f1");
      EXPECT_TRUE(exists("out/" + l.d + "/f2"));
      EXPECT_TRUE(exists("out/" + l.d + "/f29"));
      EXPECT_EQ(readFile("out/" + l.d + "/s/g"), "g");
    }
  }
}

// Everything an extraction makes, one line per entry below root, sorted:
// the type and permission bits, a regular file's modification time and
// content, and a link's text.
std::string treeDump(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) return "lstat failed";
    std::string line =
        e.path().lexically_relative(root).string() + " " + std::to_string(st.st_mode);
    // A directory has its archived time only after a clean run, and a
    // link the time it was made.
    if (S_ISREG(st.st_mode)) line += " " + std::to_string(st.st_mtim.tv_sec);
    if (S_ISLNK(st.st_mode)) line += " -> " + std::filesystem::read_symlink(e.path()).string();
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      line += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Extracts base.tar, base.cpio or base.zip (by applet) into out, whose
// directory must exist, twice: the second time over what the first made,
// with the look-up per member forced or not. Returns each run's status and
// standard error (out's path said as OUT, the error cut at limit bytes).
std::string extractTwice(const std::string& applet, const std::string& base, const std::string& out,
                         bool forced, size_t limit) {
  std::vector<std::string> args = {"-xf", base + ".tar", "-C", out};
  if (applet == "cpio") args = {"-i", "-F", base + ".cpio"};
  if (applet == "unzip") args = {base + ".zip", "-d", out};
  RunOptions o;
  o.cwd = out;
  std::string runs;
  for (int round = 0; round < 2; ++round) {
    RunResult res = test::runFunction(
        [&] {
          forceMemberDirectoryLookups(forced);
          return applet == "tar" ? cmdTar(args) : applet == "cpio" ? cmdCpio(args) : cmdUnzip(args);
        },
        o);
    std::string err = res.err;
    for (size_t i = 0; (i = err.find(out, i)) != std::string::npos;)
      err.replace(i, out.size(), "OUT");
    runs += std::to_string(res.status) + " " + err.substr(0, limit) + "\n";
  }
  return runs;
}

// The directory kept from one member to the next changes nothing: each
// archive, extracted into a fresh directory and then again over what it
// made, gives the same tree and status with the look-up per member forced.
CLI_TEST_F(ExtractionCli, KeptDirectoriesAgreeWithALookUpPerMember) {
  py("names = ['a/', 'a/f1', 'b/', 'b/c/', 'b/c/f2', 'a/f3', 'a/d/', 'a/d/f4', 'b/f5', 'f6',\n"
     "         'b/c/f7', 'a/d/e/f8', 'x/y/z/f9', 'a/f1', './a/f10']\n"
     "def typ(n): return D if n.endswith('/') else R\n"
     "def body(n): return b'' if n.endswith('/') else n.encode() * 3\n"
     "tar('m.tar', [(n, typ(n), body(n), 0o750 if typ(n) == D else 0o640, '') for n in names] +\n"
     "    [('a/d/l', S, b'', 0o777, '../f1'), ('b/h', L, b'', 0o640, 'a/f3')])\n"
     "cpio('m.cpio', [(n.rstrip('/'), 0o40750 if typ(n) == D else 0o100640, body(n))\n"
     "                for n in names] + [('a/d/l2', 0o120777, b'../f3')])\n"
     "zip('m.zip', [(n.lstrip('./') if n.startswith('./') else n,\n"
     "               0o40750 if typ(n) == D else 0o100640, body(n)) for n in names[:-2]])\n");
  for (const std::string applet : {"tar", "cpio", "unzip"}) {
    SCOPED_TRACE(applet);
    std::string dumps[2];
    for (bool forced : {false, true}) {
      const std::string out = forced ? "forced" : "kept";
      fresh(out);
      dumps[forced] += extractTwice(applet, path("m"), path(out), forced, std::string::npos);
      dumps[forced] += treeDump(path(out));
    }
    EXPECT_EQ(dumps[0], dumps[1]);
    EXPECT_NE(dumps[0].find("a/d/e/f8"), std::string::npos) << dumps[0];
  }
}

// The levels kept from one member to the next agree with a look-up per
// member, on a tree deeper than PATH_MAX walked down, up and down again,
// and in hostile orders: a link made where a later member would pass, a
// kept directory that a member tries to replace by a link, a link at a
// shallow level on the kept path, names with ".." and "." going back
// through kept levels, and a hard link reached through them. Each archive
// is extracted into a fresh directory and again over what it made; the
// status, the message and the tree are the same both ways.
CLI_TEST_F(ExtractionCli, KeptChainAgreesWithALookUpPerMember) {
  py("import tarfile\n"
     "long = 'a-level-of-a-deep-tree'\n"
     "deep, p = [], ''\n"
     "for i in range(240):\n"
     "    p += long + '/'\n"
     "    deep.append((p, 'd'))\n"
     "    if i % 60 == 0: deep.append((p + 'f%d' % i, 'r'))\n"
     "deep += [(long + '/up', 'r'), (long + '/' + long + '/side/g', 'r'), (p + 'again', 'r'),\n"
     "         (long + '/x/../y/./z', 'r'), (p + '../../back', 'r')]\n"
     "sets = {\n"
     "  'deep': deep,\n"
     "  'through': [('a/', 'd'), ('a/b/', 'd'), ('a/b/f', 'r'), ('a/l', 's', 'b'),\n"
     "              ('a/l/g', 'r')],\n"
     "  'replaced': [('a/b/c/', 'd'), ('a/b/c/f', 'r'), ('a/b', 's', 'c'), ('a/b/c/g', 'r')],\n"
     "  'self': [('s', 's', '.'), ('s/s/f', 'r')],\n"
     "  'shallow': [('a/b/c/d/f', 'r'), ('a/x', 's', 'b'), ('a/x/c/d/g', 'r'),\n"
     "              ('a/b/c/d/h', 'r')],\n"
     "  'dots': [('a/b/c/f', 'r'), ('a/b/c/../../b/c/g', 'r'), ('a/./b/c/./h', 'r'),\n"
     "           ('a/b/c/e/../../c/i', 'r')],\n"
     "  'file': [('a/b/c/f', 'r'), ('a/b', 'r'), ('a/b/c/g', 'r')],\n"
     "}\n"
     "def body(n): return n.encode()[-40:]\n"
     "for name, ms in sets.items():\n"
     "    t = tarfile.open(name + '.tar', 'w', format=tarfile.PAX_FORMAT)\n"
     "    for m in ms:\n"
     "        i = tarfile.TarInfo(m[0]); i.mtime = T\n"
     "        i.type = {'d': D, 'r': R, 's': S}[m[1]]\n"
     "        i.mode = 0o750 if m[1] == 'd' else 0o640\n"
     "        data = body(m[0]) if m[1] == 'r' else b''\n"
     "        if m[1] == 's': i.linkname = m[2]\n"
     "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
     "    if name == 'dots':\n"
     "        i = tarfile.TarInfo('a/b/c/hard'); i.type = L; i.linkname = 'a/./b/c/f'\n"
     "        i.mtime = T; t.addfile(i)\n"
     "    t.close()\n"
     "    def mode(m): return {'d': 0o40750, 'r': 0o100640, 's': 0o120777}[m[1]]\n"
     "    def data(m): return body(m[0]) if m[1] == 'r' else m[2].encode() if m[1] == 's' "
     "else b''\n"
     "    cpio(name + '.cpio', [(m[0].rstrip('/'), mode(m), data(m)) for m in ms])\n"
     "    zip(name + '.zip', [(m[0], mode(m), data(m)) for m in ms])\n");
  for (const std::string set : {"deep", "through", "replaced", "self", "shallow", "dots", "file"}) {
    for (const std::string applet : {"tar", "cpio", "unzip"}) {
      SCOPED_TRACE(set + " " + applet);
      std::string dumps[2];
      for (bool forced : {false, true}) {
        const std::string out = forced ? "forced" : "kept";
        fresh(out);
        dumps[forced] += extractTwice(applet, path(set), path(out), forced, 300);
        dumps[forced] += test::treeSnapshot(path(out));
      }
      EXPECT_EQ(dumps[0], dumps[1]);
      if (set == "deep") {
        EXPECT_NE(dumps[0].find("/again "), std::string::npos);
      } else if (set != "dots") {
        EXPECT_EQ(dumps[0].substr(0, 2), "1 ") << dumps[0];
      }
    }
  }
}

// The levels that a member shares with the last one are not looked up
// again: a directory on the kept path that this user moves away between
// two members takes the second member along (no one else could move it),
// where the look-up per member makes the path anew.
CLI_TEST_F(ArchiveSafety, SharedLevelsAreNotLookedUpAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "the levels are kept for this user's directories";
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "kept");
    std::filesystem::remove_all(path("dest"));
    makeDir("dest");
    ASSERT_EQ(chmod(path("dest").c_str(), 0755), 0);
    forceMemberDirectoryLookups(forced);
    ExtractDestination d = dest();
    forceMemberDirectoryLookups(false);
    ASSERT_TRUE(ensureTarParents(d, d.path() + "/a/b/c/f1").ok());
    ASSERT_EQ(rename(path("dest/a/b").c_str(), path("dest/moved").c_str()), 0);
    Result<TargetDir> t = ensureTarParents(d, d.path() + "/a/b/c2/f2");
    ASSERT_TRUE(t.ok()) << t.err.str();
    EXPECT_EQ(exists("dest/moved/c2"), !forced);
    EXPECT_EQ(exists("dest/a/b/c2"), forced);
  }
}

// An extraction that replaces a file, ended by SIGINT, SIGTERM or SIGHUP
// while the new data is half written (the archive comes from a pipe that
// holds the rest back), leaves the old file and nothing beside it: with
// files that have no name until complete, and with temporary names.
// A member that cannot be written is named as the archive gives it, with
// the step that failed; the temporary name the file would have had first is
// no business of the user's. The refusals need an ordinary user: as root
// the runs are made as another one.
CLI_TEST_F(ExtractionCli, FailuresNameTheMember) {
  py("tar('f.tar', [('./sub/f', R, b'data', 0o644, '')])\n"
     "tar('l.tar', [('sub/l', S, b'', 0o777, 'f')])\n"
     "cpio('f.cpio', [('sub/f', 0o100644, b'data')])\n"
     "zip('f.zip', [('sub/f', 0o100644, b'data')])\n");
  makeDir("ro/sub");
  writeFile("ro/sub/f", "old");
  ASSERT_EQ(chmod(path("ro/sub").c_str(), 0555), 0);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"tar", "-xf", "f.tar", "-C", "ro"}, "tar: open ./sub/f: permission denied\n"},
      {{"tar", "-xf", "l.tar", "-C", "ro"}, "tar: open sub/l: permission denied\n"},
      {{"cpio", "-i", "-F", "../f.cpio"}, "cpio: open sub/f: permission denied\n"},
      {{"unzip", "-d", "ro", "f.zip"}, "unzip: open sub/f: permission denied\n"},
  };
  for (const Row& r : rows) {
    RunOptions o;
    o.asNobody = geteuid() == 0;
    if (r.args[0] == "cpio") o.cwd = path("ro");
    EXPECT_EQ(kez(r.args, o), (RunResult{"", r.err, 1})) << r.args[0] << " " << r.args[2];
  }
  EXPECT_EQ(test::dirListing(path("ro/sub")), "f");
  EXPECT_EQ(readFile("ro/sub/f"), "old");
}

CLI_TEST_F(ExtractionCli, InterruptedWhileReplacing) {
  py("big = b'n' * (1 << 20)\n"
     "tar('a.tar', [('f', R, big, 0o644, '')])\n"
     "cpio('a.cpio', [('f', 0o100644, big)])\n");
  for (const std::string applet : {"tar", "cpio"}) {
    const std::string archive = readFile(applet == "tar" ? "a.tar" : "a.cpio");
    for (bool named : {false, true}) {
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(applet + (named ? " named" : " unnamed") + " signal " + std::to_string(sig));
        fresh("out");
        writeFile("out/f", "old");
        std::filesystem::remove(path("fifo"));
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        const std::string fifo = path("fifo"), out = path("out");
        std::vector<std::string> args = {"tar", "-xf", fifo, "-C", out};
        RunOptions o;
        if (applet == "cpio") {
          args = {"cpio", "-i", "-F", fifo};
          o.cwd = out;
        }
        pid_t pid = named ? test::startNamedWay(out,
                                                [&] {
                                                  Args a(args.begin() + 1, args.end());
                                                  return applet == "tar" ? cmdTar(a) : cmdCpio(a);
                                                })
                          : start(args, o);
        ASSERT_GT(pid, 0);
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        writeAllTo(fd, std::string_view(archive).substr(0, 32 * 1024));
        int status = 0;
        test::Interruption how = test::interruptWhilePending(pid, out, sig, &status);
        close(fd);
        if (how == test::Interruption::kClosed) GTEST_SKIP() << "/proc/PID/fd cannot be read here";
        ASSERT_EQ(how, test::Interruption::kSignalled) << status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(test::dirListing(out), "f");
        EXPECT_EQ(readFile("out/f"), "old");
      }
    }
  }
}

}  // namespace
}  // namespace kez
