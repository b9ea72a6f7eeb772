#include "frame/temp_file.h"
#include "frame/random.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class TempFileTest : public test::CliTest {};

// The ways a pending file is made: unnamed; under a temporary name by the
// switch (set around the run's construction); under one because the kernel
// will not name an unnamed file, as this namer does; and on a file system
// that refuses links and the rename flag that keeps an existing name, with
// and without unnamed files (the switch for that way set around the run's
// construction too).
enum Way { kUnnamed, kForcedNames, kNamingRefused, kLinksRefused, kLinksRefusedNamed };
constexpr Way kWays[] = {kUnnamed, kForcedNames, kNamingRefused, kLinksRefused, kLinksRefusedNamed};

std::string wayName(Way way) {
  switch (way) {
    case kUnnamed: return "u";
    case kForcedNames: return "n";
    case kNamingRefused: return "r";
    case kLinksRefused: return "l";
    case kLinksRefusedNamed: return "ln";
  }
  return "?";
}

PendingFiles::Namer namerFor(Way way) {
  if (way != kNamingRefused) return linkUnnamedFile;
  return +[](int, int, const char*) {
    errno = EPERM;
    return -1;
  };
}

bool namedWay(Way way) { return way == kForcedNames || way == kLinksRefusedNamed; }

// The run of a way.
std::unique_ptr<PendingFiles> runOf(Way way) {
  forceTemporaryNames(namedWay(way));
  refuseNoReplaceRenames(way == kLinksRefused || way == kLinksRefusedNamed);
  auto run = std::make_unique<PendingFiles>(namerFor(way));
  forceTemporaryNames(false);
  refuseNoReplaceRenames(false);
  return run;
}

// Which names are kez's temporary names: a writer's prefix and one to ten
// digits, exactly; a tar link's reserved name too. Names that only look
// alike are someone else's.
TEST(TempNames, Recognised) {
  const std::pair<std::string_view, bool> rows[] = {
      {".kez-tar-0123456789", true},
      {".kez-zip-1", true},
      {".kez-tmp-9999999999", true},
      {".kez-passwd-42", true},
      {".resolv.conf.kez-0000000000", true},
      {".kez-tar-0123456789.link", true},
      {".kez-tar-", false},
      {".kez-tar-12345678901", false},
      {".kez-tar-12a", false},
      {".kez-tar--1", false},
      {".kez-tar-1 ", false},
      {"x.kez-tar-1", false},
      {".kez-tar-1.bak", false},
      {".kez-zip-1.link", false},
      {".kez-tar-1.link.link", false},
      {".kez-other-1", false},
      {".KEZ-TAR-1", false},
      {"sub/.kez-tar-1", false},
      {"", false},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(isTempName(name), want) << name;
  EXPECT_TRUE(isTempNameOf(".kez-passwd-1", kPasswdTempPrefix));
  EXPECT_FALSE(isTempNameOf(".kez-tar-1", kPasswdTempPrefix));
}

CLI_TEST_F(TempFileTest, ExclusiveAndUnique) {
  std::set<std::string> names;
  int dirfd = open(dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  for (int i = 0; i < 20; ++i) {
    Result<TempFile> f = createTempFile(dirfd, dir(), kResolvConfTempPrefix);
    ASSERT_TRUE(f.ok()) << f.err.str();
    EXPECT_TRUE(f.value.name.starts_with(kResolvConfTempPrefix)) << f.value.name;
    const size_t digits = kResolvConfTempPrefix.size();
    EXPECT_EQ(f.value.name.size(), digits + kTempNameDigits);
    EXPECT_EQ(f.value.name.find_first_not_of("0123456789", digits), std::string::npos);
    // What is made is what is recognised.
    EXPECT_TRUE(isTempNameOf(f.value.name, kResolvConfTempPrefix)) << f.value.name;
    EXPECT_TRUE(isTempName(f.value.name)) << f.value.name;
    struct stat st;
    ASSERT_EQ(fstat(f.value.fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u & ~umask(022) & 07777);
    EXPECT_EQ(f.value.path, dir() + "/" + f.value.name);
    EXPECT_EQ(faccessat(dirfd, f.value.name.c_str(), F_OK, 0), 0);
    names.insert(f.value.name);
  }
  EXPECT_EQ(names.size(), 20u);
  Result<TempFile> none = createTempFile(dirfd, dir() + "/missing", "missing/x");
  close(dirfd);
  EXPECT_EQ(none.err.code(), ENOENT);
  EXPECT_TRUE(none.err.str().starts_with("open " + dir() + "/missing/missing/x")) << none.err.str();
  unsigned char buf[64] = {};
  ASSERT_TRUE(randomBytes(buf, sizeof buf).ok());
}

// The names in a directory, sorted and joined by blanks.
std::string listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.insert(n);
    closedir(d);
  }
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// A pending file behaves the same with and without a name of its own until
// it is published: dropped, it leaves nothing; published without replace,
// it never takes a name that is there; with replace it takes it by a
// rename (a new inode, so another link keeps the old data); and a
// temporary name never outlives the object. The third way is a kernel that
// will not name an unnamed file: each file's data then goes under a
// temporary name at publish, and that run makes no more unnamed files.
CLI_TEST_F(TempFileTest, PendingFileEveryWay) {
  for (Way way : kWays) {
    const std::string sub = wayName(way);
    SCOPED_TRACE(sub);
    std::unique_ptr<PendingFiles> owned = runOf(way);
    PendingFiles& run = *owned;
    makeDir(sub);
    const std::string d = path(sub);
    int dirfd = open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    {
      Result<PendingFile> f = run.create(dirfd, d, kCompressorTempPrefix, 0640);
      ASSERT_TRUE(f.ok()) << f.err.str();
      // The file system may refuse unnamed files; then it took the other way.
      if (!namedWay(way) && !f.value.unnamed()) GTEST_SKIP() << "no unnamed files here";
      EXPECT_EQ(f.value.unnamed(), !namedWay(way));
      EXPECT_EQ(listing(d).empty(), !namedWay(way)) << listing(d);
      ASSERT_EQ(write(f.value.fd(), "dropped", 7), 7);
    }
    EXPECT_EQ(listing(d), "");

    writeFile(sub + "/out", "old");
    ASSERT_EQ(link(path(sub + "/out").c_str(), path(sub + "/keep").c_str()), 0);
    Result<PendingFile> f = run.create(dirfd, d, kCompressorTempPrefix, 0640);
    ASSERT_TRUE(f.ok()) << f.err.str();
    ASSERT_EQ(write(f.value.fd(), "new", 3), 3);
    ASSERT_EQ(fchmod(f.value.fd(), 0640), 0);
    Error taken = f.value.publish("out", d + "/out", false);
    EXPECT_EQ(taken.code(), EEXIST) << taken.str();
    EXPECT_EQ(readFile(sub + "/out"), "old");
    EXPECT_EQ(f.value.publish("out", d + "/out", true).str(), "");
    EXPECT_EQ(f.value.close(d + "/out").str(), "");
    EXPECT_EQ(readFile(sub + "/out"), "new");
    EXPECT_EQ(readFile(sub + "/keep"), "old");
    struct stat st;
    ASSERT_EQ(stat(path(sub + "/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The refusal was learned by this run alone.
    EXPECT_EQ(run.unnamed(), way == kUnnamed);
    EXPECT_EQ(listing(d), "keep out");
    EXPECT_TRUE(PendingFiles().unnamed());

    Result<PendingFile> g = run.create(dirfd, d, kCompressorTempPrefix, 0600);
    ASSERT_TRUE(g.ok()) << g.err.str();
    ASSERT_EQ(write(g.value.fd(), "fresh", 5), 5);
    EXPECT_EQ(g.value.publish("fresh", d + "/fresh", false).str(), "");
    g.value = PendingFile();
    EXPECT_EQ(readFile(sub + "/fresh"), "fresh");
    EXPECT_EQ(listing(d), "fresh keep out");
    close(dirfd);
  }
}

// A file system that refuses both ways of a rename that keeps an existing
// name is asked once per run: the run's later files there go straight to
// the look and the rename, and a new run asks again.
int refusedAsks = 0;
int countRefusal(int, const char*, const char*) {
  ++refusedAsks;
  errno = EOPNOTSUPP;
  return -1;
}

CLI_TEST_F(TempFileTest, RefusalLearnedOncePerRun) {
  const std::string d = dir();
  int dirfd = open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  refusedAsks = 0;
  for (int r = 0; r < 2; ++r) {
    forceTemporaryNames(true);
    PendingFiles run(linkUnnamedFile, countRefusal);
    forceTemporaryNames(false);
    for (int i = 0; i < 3; ++i) {
      const std::string name = {'f', static_cast<char>('0' + r), static_cast<char>('0' + i)};
      Result<PendingFile> f = run.create(dirfd, d, kZipTempPrefix, 0600);
      ASSERT_TRUE(f.ok()) << f.err.str();
      EXPECT_EQ(f.value.publish(name, d + "/" + name, false).str(), "");
    }
    EXPECT_EQ(refusedAsks, r + 1);
  }
  EXPECT_EQ(listing(d), "f00 f01 f02 f10 f11 f12");
  close(dirfd);
}

// A file with a name to show is named by it in every error, whichever way
// it is made, and never by a temporary name; without one the errors name
// the paths of the step.
CLI_TEST_F(TempFileTest, ErrorsNameTheShownFile) {
  writeFile("file", "");
  const std::string file = path("file");
  int notDir = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(notDir, 0);
  for (Way way : kWays) {
    const std::string sub = wayName(way);
    SCOPED_TRACE(sub);
    std::unique_ptr<PendingFiles> owned = runOf(way);
    PendingFiles& run = *owned;
    Result<PendingFile> bad = run.create(notDir, file, kZipTempPrefix, 0600, "sub/f");
    EXPECT_EQ(bad.err.str(), "open sub/f: not a directory");
    bad = run.create(notDir, file, kZipTempPrefix, 0600);
    EXPECT_TRUE(bad.err.str().starts_with("open " + file + "/" + std::string(kZipTempPrefix)))
        << bad.err.str();

    makeDir(sub + "/dir");
    const std::string d = path(sub);
    int dirfd = open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    Result<PendingFile> f = run.create(dirfd, d, kZipTempPrefix, 0600, "sub/f");
    ASSERT_TRUE(f.ok()) << f.err.str();
    EXPECT_EQ(f.value.publish("dir", d + "/dir", true).str(), "rename sub/f: is a directory");
    f.value = PendingFile();
    EXPECT_EQ(listing(d), "dir");
    close(dirfd);
  }
  close(notDir);
}

}  // namespace
}  // namespace kez
