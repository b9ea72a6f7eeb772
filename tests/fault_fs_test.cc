// The misbehaving file system itself: each fault shows as asked, and only
// where asked.
#include "tests/fault_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez::test {
namespace {

// Runs file operations through a faultfs mount and compares what they report with what each
// configured fault should produce. The fixture makes a backing directory holding f and g and an
// empty mount point. options() names the two, and a test adds its faults before passing them to
// withFaultFs with a callback. The callback reaches the mounted view through m() and reports on
// standard output, which the test checks once the run is over. Changes made through the mount land
// in the backing directory and outlast the run, so they can be checked there and must be undone
// before the next case.
class FaultFs : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    makeDir("back");
    makeDir("mnt");
    for (int i = 0; i < 10000; ++i) data_.push_back(static_cast<char>('0' + i % 10));
    writeFile("back/f", data_);
    writeFile("back/g", "gg");
  }

  FaultFsOptions options() const {
    FaultFsOptions o;
    o.backing = path("back");
    o.mountPoint = path("mnt");
    return o;
  }

  std::string m(const char* name) const { return path("mnt") + "/" + name; }

  std::string data_;
};

// The sizes of the reads of a whole file through 64 KiB requests, e.g.
// "1000 1000 0".
std::string readSizes(const std::string& p) {
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return std::string("open: ") + strerror(errno);
  // Larger than the 10000-byte test file, so a smaller count comes from the file system, not from
  // this buffer.
  static char buf[65536];
  std::string out;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // An error ends the list in place of the final 0, so a failed read cannot pass for end of
      // file.
      out += strerror(errno);
      break;
    }
    out += std::to_string(n);
    if (n == 0) break;
    out += " ";
  }
  close(fd);
  return out;
}

// Reads errno, so the call being judged must be the last one made before this.
std::string said(int r) { return r == 0 ? "ok" : strerror(errno); }

struct FaultCase {
  const char* what;
  std::function<void(FaultFsOptions&)> set;
  // Runs inside the namespace; its result is printed.
  std::function<std::string(const std::function<std::string(const char*)>& mnt)> act;
  std::string want;
};

NAMESPACE_TEST_F(FaultFs, EachFaultShowsWhereAsked) {
  auto none = [](FaultFsOptions&) {};
  const FaultCase cases[] = {
      {"whole reads", none, [](auto mnt) { return readSizes(mnt("f")); }, "10000 0"},
      {"short reads", [](FaultFsOptions& o) { o.shortReads = 4000; },
       [](auto mnt) { return readSizes(mnt("f")); }, "4000 4000 2000 0"},
      {"a growing file",
       [](FaultFsOptions& o) {
         // The first read covers 0 to 6000 and stays below 8000. The second would reach 12000, so
         // the file grows before it is served and it returns a full 6000.
         o.shortReads = 6000;
         o.resizes.push_back({"f", 8000, 12000});
       },
       [](auto mnt) { return readSizes(mnt("f")); }, "6000 6000 0"},
      {"a shrinking file",
       [](FaultFsOptions& o) {
         // The second read, from 6000, reaches past 8000 and triggers the cut to 7000, which
         // leaves it 1000 bytes.
         o.shortReads = 6000;
         o.resizes.push_back({"f", 8000, 7000});
       },
       [](auto mnt) { return readSizes(mnt("f")); }, "6000 1000 0"},
      {"a failing read",
       [](FaultFsOptions& o) {
         // Direct mode keeps the requested ranges exact. Through the page cache, the read at 5001
         // would fetch the whole page, offset 5000 included, and fail too.
         o.directIo = true;
         o.failReads.push_back({"f", 5000});
       },
       [](auto mnt) {
         int fd = open(mnt("f").c_str(), O_RDONLY);
         char buf[100];
         std::string s = std::to_string(pread(fd, buf, 100, 0)) + " ";
         // Bytes 4950 to 5049 include the failing offset; the next read starts just after it.
         s += said(pread(fd, buf, 100, 4950) < 0 ? -1 : 0) + " ";
         s += std::to_string(pread(fd, buf, 100, 5001));
         close(fd);
         return s;
       },
       "100 Input/output error 100"},
      {"reads that end early",
       [](FaultFsOptions& o) {
         // The second read starts at 3000 and is cut to the 1000 bytes before offset 4000; the
         // third starts there and gets 0. The size from stat stays 10000.
         o.shortReads = 3000;
         o.earlyEnds.push_back({"f", 4000});
       },
       [](auto mnt) {
         struct stat st;
         return readSizes(mnt("f")) + " of " +
                (stat(mnt("f").c_str(), &st) == 0 ? std::to_string(st.st_size) : "?");
       },
       "3000 1000 0 of 10000"},
      {"a failing stat", [](FaultFsOptions& o) { o.failStats.push_back("g"); },
       [](auto mnt) {
         struct stat st;
         std::string s = said(lstat(mnt("g").c_str(), &st)) + " ";
         s += said(lstat(mnt("f").c_str(), &st)) + " listed:";
         DIR* d = opendir(mnt("").c_str());
         // Listing needs no attribute request for g: the server fills entries from the backing
         // directory, so the name still shows.
         while (struct dirent* e = readdir(d))
           if (e->d_name[0] != '.') s += std::string(" ") + e->d_name;
         closedir(d);
         return s;
       },
       "Input/output error ok listed: f g"},
      {"links and rename flags", none,
       [](auto mnt) {
         // The link creates h, which is what makes the no-replace rename fail.
         std::string s = said(link(mnt("f").c_str(), mnt("h").c_str())) + " ";
         return s + said(renameat2(AT_FDCWD, mnt("g").c_str(), AT_FDCWD, mnt("h").c_str(),
                                   RENAME_NOREPLACE));
       },
       "ok File exists"},
      {"no links, no rename flags",
       [](FaultFsOptions& o) {
         o.refuseLinks = true;
         o.refuseRenameFlags = true;
       },
       [](auto mnt) {
         // With the link refused, h does not exist, so the flagged rename fails for its flags and
         // not for an existing target. The plain rename then succeeds.
         std::string s = said(link(mnt("f").c_str(), mnt("h").c_str())) + " ";
         s += said(renameat2(AT_FDCWD, mnt("g").c_str(), AT_FDCWD, mnt("h").c_str(),
                             RENAME_NOREPLACE)) +
              " ";
         return s + said(rename(mnt("g").c_str(), mnt("h").c_str()));
       },
       "Operation not permitted Invalid argument ok"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A case may leave h behind, as a link to f or as the renamed g; with it in place a later link
    // would fail with "File exists". The writes below restore f and g after a resize or rename.
    ASSERT_EQ(system(("rm -f " + path("back/h")).c_str()), 0);
    writeFile("back/f", data_);
    writeFile("back/g", "gg");
    // Fresh options for each case keep faults from adding up.
    FaultFsOptions o = options();
    c.set(o);
    std::optional<RunResult> r = withFaultFs(o, [&]() -> int {
      std::string s = c.act([&](const char* name) { return m(name); });
      printf("%s", s.c_str());
      return 0;
    });
    if (!r) return;
    EXPECT_EQ(r->out, c.want) << *r;
    EXPECT_EQ(r->err, "") << *r;
  }
}

// The backing file after growing: the old bytes, then 'a' + offset % 26.
// Through the page cache the read that grew the file ends at the size the
// kernel knew; the next one sees the rest.
NAMESPACE_TEST_F(FaultFs, GrowingAppendsItsPattern) {
  FaultFsOptions o = options();
  // Offset 0 makes the very first read trigger the growth.
  o.resizes.push_back({"g", 0, 30});
  std::optional<RunResult> r = withFaultFs(o, [&]() -> int {
    printf("%s", readSizes(m("g")).c_str());
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->out, "2 28 0") << *r;
  std::string want = "gg";
  // The pattern follows the absolute offset, so the first added byte, at offset 2, is 'c'.
  for (int i = 2; i < 30; ++i) want.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(readFile("back/g"), want);
}

// Every call waits: the server is found asleep while a stat is under way.
NAMESPACE_TEST_F(FaultFs, EveryCallWaits) {
  FaultFsOptions o = options();
  // Long enough, at 200 ms a call, for the server to be seen sleeping.
  o.delayMicros = 200000;
  std::optional<RunResult> r = withFaultFs(o, [&]() -> int {
    // The server is this process's child.
    pid_t server = -1;
    DIR* proc = opendir("/proc");
    while (struct dirent* e = readdir(proc)) {
      std::string status = readProcFile(std::string("/proc/") + e->d_name + "/status");
      // The parent check keeps out a faultfs started by another process.
      if (status.find("Name:\tfaultfs\n") != std::string::npos &&
          procStatusField(atoi(e->d_name), "PPid") == std::to_string(getpid()))
        server = atoi(e->d_name);
    }
    closedir(proc);
    if (server < 0) return 3;
    // The stat blocks until the server answers, so a child makes it while this process watches.
    pid_t asker = fork();
    if (asker == 0) {
      struct stat st;
      // _exit skips the child's copy of the parent's stdio buffers and exit handlers.
      _exit(stat(m("f").c_str(), &st) == 0 ? 0 : 1);
    }
    bool slept = waitForBlockedIn(server, SYS_clock_nanosleep);
    int ws;
    waitpid(asker, &ws, 0);
    // The 0 shows that the delayed stat still succeeded.
    printf("%s %d", slept ? "asleep" : "awake", WEXITSTATUS(ws));
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->out, "asleep 0") << *r;
}

// Nothing stays mounted outside, and the mount point stays empty there.
NAMESPACE_TEST_F(FaultFs, MountsOnlyInsideTheRun) {
  std::optional<RunResult> r = withFaultFs(options(), [&]() -> int {
    printf("%s", readFile("mnt/g").c_str());
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->out, "gg") << *r;
  // Read by the test process itself, after the run, so it lists the mounts outside the run's
  // namespace.
  EXPECT_EQ(readProcFile("/proc/self/mountinfo").find(path("mnt")), std::string::npos);
  EXPECT_FALSE(exists("mnt/g"));
}

}  // namespace
}  // namespace kez::test
