#include "archive/archive_safety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive_fixture.h"
#include "frame/paths.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"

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

TEST_F(ArchiveSafety, EnsureTarParents) {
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

  // Directories held open from one member to the next are examined again:
  // one moved away and replaced by a link is refused, one replaced by
  // another directory is left for the new one.
  ASSERT_EQ(ensureTarParents(d, D + "/c/x/f").err.str(), "");
  ASSERT_EQ(rename(path("dest/c").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(symlink(path("moved").c_str(), path("dest/c").c_str()), 0);
  EXPECT_EQ(ensureTarParents(d, D + "/c/x/f").err.str(),
            "archive path traverses symbolic link \"" + D + "/c\"");
  ASSERT_EQ(unlink(path("dest/c").c_str()), 0);
  makeDir("dest/c");
  Result<TargetDir> fresh = ensureTarParents(d, D + "/c/x/f");
  ASSERT_EQ(fresh.err.str(), "");
  EXPECT_TRUE(exists("dest/c/x"));
  ASSERT_EQ(mkdirat(fresh.value.fd, "here", 0700), 0);
  EXPECT_TRUE(exists("dest/c/x/here"));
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

TEST_F(ArchiveSafety, ExtractArchiveRegular) {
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

// Counts what was taken from the reader it wraps.
class CountingReader : public Reader {
 public:
  explicit CountingReader(std::string s) : inner_(std::move(s), SIZE_MAX) {}
  ssize_t read(char* buf, size_t n, Error* err) override {
    ssize_t k = inner_.read(buf, n, err);
    if (k > 0) taken += static_cast<size_t>(k);
    return k;
  }
  size_t taken = 0;

 private:
  test::PieceReader inner_;
};

// Members over existing files, several in a row (each way of replacing a
// file is taken), fresh and existing targets mixed, small and large: every
// regular file is replaced by a new inode, nothing is left beside the
// targets, and a large member over a non-regular path is refused before
// any of its data is read.
TEST_F(ArchiveSafety, ReplacingInARow) {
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
    CountingReader data(r.data);
    ArchiveMember m{static_cast<int64_t>(r.data.size()), timespec{1500000000, 0}};
    EXPECT_EQ(extractArchiveRegular(data, d, D + "/" + r.name, m, 0640).str(), r.err) << r.name;
    if (!r.err.empty()) {
      EXPECT_EQ(data.taken, r.taken) << r.name;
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
TEST_F(ArchiveSafety, ModesUnderADefaultAccessList) {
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

TEST_F(ArchiveSafety, ExtractionFrame) {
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

TEST_F(ArchiveSafety, CreateArchiveOutput) {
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

TEST_F(ArchiveSafety, ValidateTarCreateSources) {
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
      {dir(), "x.tar", {"d", "nosuch"}, "lstat " + path("nosuch") + ": no such file or directory"},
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

}  // namespace
}  // namespace kez
