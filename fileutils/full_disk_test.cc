// Writers on a full disk: a tmpfs of 64 KiB, mounted in a private mount
// namespace of each run, fills up, and every applet must say the lost write
// once, as a write of its output (naming the output file where it has one),
// never as a read of its input. The applets that copy through the kernel's
// copy calls run a second time in-process with those calls switched off, and
// must say the same.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutils/fileutils_applets.h"
#include "fileutils/stream_copy.h"
#include "frame/applet.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

constexpr int kMountRefused = 125;
constexpr long kFullBytes = 64 * 1024;

// One run against the full file system. In args and err, FULL stands for
// the mount point.
struct FullCase {
  std::vector<std::string> args;  // args[0] is the applet
  const char* stdinFile;          // in the test's directory, or nullptr
  const char* stdoutFile;         // under FULL, or nullptr: not redirected
  const char* outFile;            // under FULL: whose size is shown
  std::string err;
  int status;
  // The handler, for the applets with a kernel copy: run again with the
  // plain path forced.
  Applet handler = nullptr;
  // The size of outFile afterwards (-1: it is gone); by default the whole
  // file system, since every byte that fits is written.
  long size = kFullBytes;
};

std::ostream& operator<<(std::ostream& os, const FullCase& c) {
  for (const std::string& a : c.args) os << a << ' ';
  if (c.stdinFile) os << "<" << c.stdinFile << ' ';
  if (c.stdoutFile) os << ">FULL/" << c.stdoutFile;
  return os;
}

std::string replaceFull(std::string s, const std::string& full) {
  for (size_t at = 0; (at = s.find("FULL", at)) != std::string::npos; at += full.size())
    s.replace(at, 4, full);
  return s;
}

class FullDisk : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::string big;
    for (unsigned x = 1; big.size() < 100000; x = x * 1103515245 + 12345)
      big.push_back(static_cast<char>(x >> 16));
    writeFile("big", big);
    // big after a hole of 1 MiB.
    int fd = ::open(path("holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, big.data(), big.size(), 1 << 20), static_cast<ssize_t>(big.size()));
    ::close(fd);
    std::string lines;
    while (lines.size() < 100000) lines += "1111\n";
    writeFile("lines", lines);
    makeDir("full");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tar", "-cf", "big.tar", "big"}, {"zip", "big.zip", "big"}}) {
      test::RunResult r = kez(args);
      ASSERT_EQ(r.status, 0) << r;
    }
  }

  // Runs c in a new mount namespace with FULL mounted there: through
  // build/kez, or, with plain, through c.handler in-process with the kernel's
  // copy calls switched off. The output is the size of c.outFile afterwards;
  // the status is c's.
  test::RunResult runFull(const FullCase& c, bool plain) {
    const std::string full = path("full");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(replaceFull(a, full));
    test::RunOptions opts = withDefaults({});
    opts.newNamespaces = CLONE_NEWNS;
    return test::runFunction(
        [&]() -> int {
          if (::mount("none", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
            fprintf(stderr, "mount: %s", strerror(errno));
            return kMountRefused;
          }
          std::string out = c.stdoutFile ? full + "/" + c.stdoutFile : "";
          int status;
          if (!plain) {
            test::RunOptions inner = withDefaults({});
            inner.stdoutFile = out;
            if (c.stdinFile) inner.in = readFile(c.stdinFile);
            std::vector<std::string> argv = {"kez"};
            argv.insert(argv.end(), args.begin(), args.end());
            test::RunResult r = test::runProgram(test::kezBinary(), argv, inner);
            fputs(r.err.c_str(), stderr);
            status = r.status;
          } else {
            fflush(stdout);
            int saved = dup(1);
            if (c.stdinFile) dup2(::open(path(c.stdinFile).c_str(), O_RDONLY), 0);
            if (!out.empty()) dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), 1);
            forceStreamCopyPlain(true);
            status = c.handler(Args(args.begin() + 1, args.end()));
            dup2(saved, 1);
          }
          struct stat st;
          std::string outPath = full + "/" + c.outFile;
          printf("%lld",
                 ::stat(outPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL);
          return status;
        },
        opts);
  }
};

NAMESPACE_TEST_F(FullDisk, WritersSayTheLostWriteOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string kFull = std::to_string(kFullBytes);
  const FullCase cases[] = {
      {{"cp", "big", "FULL/o"},
       nullptr,
       nullptr,
       "o",
       "cp: write error: write FULL/o: no space left on device\n",
       1,
       cmdCp},
      // A hole takes no room: what fits is the data after it.
      {{"cp", "holes", "FULL/o"},
       nullptr,
       nullptr,
       "o",
       "cp: write error: write FULL/o: no space left on device\n",
       1,
       cmdCp,
       (1 << 20) + kFullBytes},
      // Across file systems a move copies; the source stays when it fails.
      {{"mv", "big", "FULL/o"},
       nullptr,
       nullptr,
       "o",
       "mv: write error: write FULL/o: no space left on device\n",
       1,
       cmdMv},
      {{"cat", "big"}, nullptr, "o", "o", "cat: write error: No space left on device\n", 1, cmdCat},
      // A lost output ends the copying, so no later input is blamed for it.
      {{"cat", "big", "missing", "lines"},
       nullptr,
       "o",
       "o",
       "cat: missing: No such file or directory\ncat: write error: No space left on device\n",
       1,
       cmdCat},
      {{"cat", "-n", "lines"}, nullptr, "o", "o", "cat: write error: No space left on device\n", 1},
      {{"head", "-c", "90000", "big"},
       nullptr,
       "o",
       "o",
       "head: write error: No space left on device\n",
       1},
      {{"head", "-n", "20000", "lines", "big"},
       nullptr,
       "o",
       "o",
       "head: write error: No space left on device\n",
       1},
      {{"tail", "-c", "90000", "big"},
       nullptr,
       "o",
       "o",
       "tail: write error: No space left on device\n",
       1},
      {{"tail", "-n", "+1", "lines"},
       nullptr,
       "o",
       "o",
       "tail: write error: No space left on device\n",
       1},
      {{"tr", "1", "2"},
       "lines",
       "o",
       "o",
       "tr: write error: write /dev/stdout: no space left on device\n",
       1},
      // Records and bytes out are what the file holds: the block that failed
      // is not among them, a part of it that was written is a partial record.
      {{"dd", "if=big", "of=FULL/o", "bs=4096"},
       nullptr,
       nullptr,
       "o",
       "dd: write error: write FULL/o: no space left on device\n"
       "18+0 records in\n16+0 records out\n" +
           kFull + " bytes copied\n",
       1},
      {{"dd", "if=big", "of=FULL/o", "bs=1000"},
       nullptr,
       nullptr,
       "o",
       "dd: write error: write FULL/o: no space left on device\n"
       "67+0 records in\n65+1 records out\n" +
           kFull + " bytes copied\n",
       1},
      {{"tee", "FULL/o"},
       "big",
       nullptr,
       "o",
       "tee: FULL/o: write FULL/o: no space left on device\n",
       1},
      {{"tar", "-cf", "FULL/o", "big"},
       nullptr,
       nullptr,
       "o",
       "tar: write FULL/o: no space left on device\n",
       1},
      {{"zip", "FULL/o", "big"},
       nullptr,
       nullptr,
       "o",
       "zip: write FULL/o: no space left on device\n",
       1},
      {{"gzip", "-c", "big"},
       nullptr,
       "o",
       "o",
       "gzip: big: write /dev/stdout: no space left on device\n",
       1},
      {{"sort", "lines"}, nullptr, "o", "o", "sort: write error: No space left on device\n", 1},
      {{"uniq", "big", "FULL/o"},
       nullptr,
       nullptr,
       "o",
       "uniq: write error: write FULL/o: no space left on device\n",
       1},
      // Extraction takes back the member it could not finish.
      {{"tar", "-xf", "big.tar", "-C", "FULL"},
       nullptr,
       nullptr,
       "big",
       "tar: write big: no space left on device\n",
       1,
       nullptr,
       -1},
      {{"unzip", "-d", "FULL", "big.zip"},
       nullptr,
       nullptr,
       "big",
       "unzip: write big: no space left on device\n",
       1,
       nullptr,
       -1},
  };
  for (const FullCase& c : cases) {
    for (bool plain : {false, true}) {
      if (plain && !c.handler) continue;
      SCOPED_TRACE(::testing::Message() << c << (plain ? " (plain copy)" : ""));
      test::RunResult r = runFull(c, plain);
      if (test::skipIfRefused(r)) return;
      if (r.status == kMountRefused) GTEST_SKIP() << "the kernel refused the tmpfs: " << r.err;
      EXPECT_EQ(r.err, replaceFull(c.err, path("full")));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, std::to_string(c.size));
    }
  }
  EXPECT_EQ(readFile("big").size(), 100000u);
}

}  // namespace
}  // namespace kez
