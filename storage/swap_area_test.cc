// mkswap, swapon and swapoff. The two system calls are replaced by a seam
// that prints each call, so no test changes the machine's swap table; the
// command line is driven only down failure paths, and -a reads an fstab
// bound over /etc/fstab in a mount namespace of the test's own.
#include "storage/swap_area.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "frame/output.h"
#include "frame/unique_fd.h"
#include "storage/byte_order.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::makeImage;
using test::RunResult;

// Reads back what mkswap left on disk, so the tests compare stored bytes and not the applet's own
// account of them.
class SwapTest : public CliTest {
 protected:
  std::string bytesAt(const std::string& rel, off_t offset, size_t n) {
    std::string out(n, '\0');
    UniqueFd fd(open(path(rel).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    // Demands the full count, so a range reaching past the end of the file fails here instead of
    // passing as the zeros out was filled with.
    EXPECT_EQ(pread(fd.get(), out.data(), n, offset), static_cast<ssize_t>(n));
    return out;
  }
  uint32_t le32At(const std::string& rel, off_t offset) {
    return getLe32(bytesAt(rel, offset, 4).data());
  }
};

CLI_TEST_F(SwapTest, MkswapWritesTheHeaderPage) {
  struct Row {
    off_t size;
    std::vector<std::string> options;
    uint32_t lastPage;
    std::string label;  // the 16 label bytes
  };
  // The sizes sit around the limits. 8192 is the smallest area allowed; 10000 has a partial page
  // that must not count; 65536 + 4095 is one byte short of having its page at 64 KiB cleared, and
  // holds 16 whole pages, so the last is 15. The final row also shows that the second -L wins and
  // that one -f changes nothing.
  const Row rows[] = {
      {1 << 20, {}, 255, std::string(16, '\0')},
      {8192, {}, 1, std::string(16, '\0')},
      {10000, {"-L", "swap"}, 1, std::string("swap") + std::string(12, '\0')},
      {65536 + 4095, {"--label", "0123456789abcdef"}, 15, "0123456789abcdef"},
      {65536 + 8192, {"-f", "-L", "a", "-L", "b"}, 17, std::string("b") + std::string(15, '\0')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    // Old contents everywhere, an old filesystem's signature among them.
    std::string old(static_cast<size_t>(r.size), 'x');
    // Offset 65600 lies 64 bytes into the page mkswap clears. The size test keeps replace within
    // the string for the two smallest files.
    if (r.size >= 65600 + 8) old.replace(65600, 8, "_BHRfS_M");
    writeFile("s", old);
    std::vector<std::string> args = {"mkswap", "s"};
    // The options go between the applet's name and the file.
    args.insert(args.begin() + 1, r.options.begin(), r.options.end());
    EXPECT_EQ(kez(args), (RunResult{"", "", 0}));
    std::string page = bytesAt("s", 0, 4096);
    // The file was filled with 'x', so zeros here prove that the boot area was written and not
    // skipped.
    EXPECT_EQ(page.substr(0, 1024), std::string(1024, '\0'));
    EXPECT_EQ(getLe32(&page[1024]), 1u);
    EXPECT_EQ(getLe32(&page[1028]), r.lastPage);
    EXPECT_EQ(getLe32(&page[1032]), 0u);
    // The identifier starts at 1036. Its byte 6, at 1042, carries version 4 in the high half, and
    // byte 8, at 1044, carries the variant in its top two bits.
    EXPECT_EQ(page[1042] & 0xF0, 0x40);
    EXPECT_EQ(page[1044] & 0xC0, 0x80);
    EXPECT_EQ(page.substr(1052, 16), r.label);
    // The gap between label and magic runs from 1052 + 16 = 1068 to 4086, which is 3018 bytes.
    EXPECT_EQ(page.substr(1068, 3018), std::string(3018, '\0'));
    EXPECT_EQ(page.substr(4086), "SWAPSPACE2");
    // Only the 1 MiB file and the one of 65536 + 8192 bytes are long enough. The bytes just before
    // and just after the cleared page must still be 'x', which pins both its ends.
    if (r.size >= 65536 + 4096) {
      EXPECT_EQ(bytesAt("s", 65536, 4096), std::string(4096, '\0'));
      EXPECT_EQ(bytesAt("s", 4096, 1), "x");
      EXPECT_EQ(bytesAt("s", 65536 + 4096, 1), "x");
    } else {
      // Nothing past the first page is written.
      EXPECT_EQ(bytesAt("s", 4096, static_cast<size_t>(r.size) - 4096), old.substr(4096)) << "tail";
    }
  }
  // Two runs write two identifiers.
  makeImage(path("t"), "", 8192);
  ASSERT_EQ(kez({"mkswap", "t"}).status, 0);
  // Both runs use the same file and options, so only a fresh identifier can make these 16 bytes
  // differ.
  std::string first = bytesAt("t", 1036, 16);
  ASSERT_EQ(kez({"mkswap", "t"}).status, 0);
  EXPECT_NE(bytesAt("t", 1036, 16), first);
}

// Lets the system's own blkid judge the result, a check that does not depend on this program's
// idea of the format.
CLI_TEST_F(SwapTest, MachineProbeSeesSwap) {
  const std::string blkid = test::systemTool("blkid");
  if (blkid.empty()) GTEST_SKIP() << "blkid is not installed";
  // An old signature at 64 KiB must not outrank the new header.
  std::string old(1 << 20, '\0');
  old.replace(65600, 8, "_BHRfS_M");
  writeFile("s", old);
  ASSERT_EQ(kez({"mkswap", "-L", "sw", "s"}), (RunResult{"", "", 0}));
  // With -p blkid probes the file itself, and the export format prints one KEY=value per line. The
  // newline in each search makes the whole value match, so a longer label would fail.
  RunResult r =
      test::runProgram(blkid, {"blkid", "-p", "-o", "export", path("s")}, withDefaults({}));
  EXPECT_NE(r.out.find("TYPE=swap\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("LABEL=sw\n"), std::string::npos) << r;
}

// Each refusal must come before the first write. The cases follow the order of the checks: words,
// then open, then file type, then size.
CLI_TEST_F(SwapTest, MkswapRefusals) {
  makeImage(path("s"), "", 1 << 20);
  // One byte below the two-page minimum.
  makeImage(path("t"), "", 8191);
  makeImage(path("e"), "", 0);
  makeDir("d");
  // One byte over the limit. Its case names a missing file, so getting the label message proves
  // that options are judged before the open.
  const std::string l17(17, 'x');
  checkCases({
      {{"mkswap", "t"}, "", "", "mkswap: t has an unsupported size\n", 1},
      {{"mkswap", "-f", "e"}, "", "", "mkswap: e has an unsupported size\n", 1},
      {{"mkswap", "-F", "s"}, "", "", "mkswap: unsupported option \"-F\"\n", 1},
      {{"mkswap", "-fL", "x", "s"}, "", "", "mkswap: unsupported option \"-fL\"\n", 1},
      {{"mkswap", "--", "-f"}, "", "", "mkswap: -f: open -f: no such file or directory\n", 1},
      {{"mkswap", "s", "-L"}, "", "", "mkswap: -L requires a label\n", 1},
      {{"mkswap", "s", "--label"}, "", "", "mkswap: -L requires a label\n", 1},
      {{"mkswap", "-L", l17, "nosuch"},
       "",
       "",
       "mkswap: label must contain at most 16 non-NUL bytes\n",
       1},
      {{"mkswap"}, "", "", "mkswap: expected exactly one device or file\n", 1},
      {{"mkswap", "s", "t"}, "", "", "mkswap: expected exactly one device or file\n", 1},
      {{"mkswap", "nosuch"}, "", "", "mkswap: nosuch: open nosuch: no such file or directory\n", 1},
      {{"mkswap", "d"}, "", "", "mkswap: d: open d: is a directory\n", 1},
      {{"mkswap", "/dev/null"},
       "",
       "",
       "mkswap: /dev/null is not a regular file or block device\n",
       1},
  });
  // Run after all the cases: a refused command must neither create its target nor touch the start
  // of an existing one.
  EXPECT_FALSE(exists("nosuch"));
  EXPECT_EQ(bytesAt("s", 0, 8192), std::string(8192, '\0'));
}

// No file called s exists here, yet no message mentions that: the words are rejected before any
// path is tried. 32768 is the first priority past the limit, and "-p --" shows that -p takes the
// next word as its value even when it looks like the end of the options.
CLI_TEST_F(SwapTest, OptionsFailBeforeAnyCall) {
  checkCases({
      {{"swapon", "-p", "32768", "s"}, "", "", "swapon: invalid priority \"32768\"\n", 1},
      {{"swapon", "-p", "-1", "s"}, "", "", "swapon: invalid priority \"-1\"\n", 1},
      {{"swapon", "-p", "x", "s"}, "", "", "swapon: invalid priority \"x\"\n", 1},
      {{"swapon", "-p", "", "s"}, "", "", "swapon: invalid priority \"\"\n", 1},
      {{"swapon", "s", "-p"}, "", "", "swapon: -p requires a priority\n", 1},
      {{"swapoff", "-p", "1", "s"}, "", "", "swapoff: priority is only valid for swapon\n", 1},
      {{"swapoff", "--priority"}, "", "", "swapoff: priority is only valid for swapon\n", 1},
      {{"swapon", "-a", "s"}, "", "", "swapon: cannot combine --all with explicit devices\n", 1},
      {{"swapoff", "s", "--all"},
       "",
       "",
       "swapoff: cannot combine --all with explicit devices\n",
       1},
      {{"swapon"}, "", "", "swapon: missing swap device\n", 1},
      {{"swapoff", "-p5"}, "", "", "swapoff: priority is only valid for swapon\n", 1},
      {{"swapon", "-p", "--", "s"}, "", "", "swapon: invalid priority \"--\"\n", 1},
      {{"swapon", "-ax"}, "", "", "swapon: unsupported option \"-x\"\n", 1},
      {{"swapoff", "-e"}, "", "", "swapoff: unsupported option \"-e\"\n", 1},
  });
}

// swapCommand in a child process with the system calls replaced by a seam
// that prints "on PATH FLAGS" or "off PATH" and fails for paths starting
// with "bad".
RunResult swapThroughSeam(bool on, const Args& args) {
  // The seam writes straight to descriptor 1, so the calls show up in the captured output in the
  // order they were made, next to the messages and the status.
  return test::runFunction([&] {
    SwapCalls calls{
        [](const char* path, int flags) {
          (void)writeAll(1, strf("on %s 0x%x\n", path, flags), "stdout");
          return std::string_view(path).starts_with("bad") ? ENOENT : 0;
        },
        [](const char* path) {
          (void)writeAll(1, strf("off %s\n", path), "stdout");
          return std::string_view(path).starts_with("bad") ? EBUSY : 0;
        },
    };
    return swapCommand(on ? "swapon" : "swapoff", args, on, calls);
  });
}

TEST(SwapCommand, CallsThroughTheSeam) {
  struct Row {
    bool on;
    Args args;
    RunResult want;
  };
  // The flags are 0x8000 with the priority in the low bits: 5 gives 0x8005 and 32767 gives 0xffff,
  // while no -p gives 0x0. The rows with a bad path also list x after it, to show that one failure
  // does not stop the rest. The path with a NUL is built with an explicit length, since the
  // literal alone would end at the NUL, and it never reaches the seam.
  const Row rows[] = {
      {true, {"-p", "5", "x"}, {"on x 0x8005\n", "", 0}},
      {true, {"-p0", "x"}, {"on x 0x8000\n", "", 0}},
      {true, {"-p", "+7", "x"}, {"on x 0x8007\n", "", 0}},
      {true, {"--priority", "32767", "x", "y"}, {"on x 0xffff\non y 0xffff\n", "", 0}},
      {true, {"-p", "1", "-p", "2", "x"}, {"on x 0x8002\n", "", 0}},
      {true, {"x"}, {"on x 0x0\n", "", 0}},
      {true,
       {"bad1", "x"},
       {"on bad1 0x0\non x 0x0\n", "swapon: bad1: no such file or directory\n", 1}},
      {false, {"bad", "x"}, {"off bad\noff x\n", "swapoff: bad: device or resource busy\n", 1}},
      {true,
       {std::string("a\0b", 3), "x"},
       {"on x 0x0\n", "swapon: \"a\\x00b\": invalid argument\n", 1}},
      {false, {"-", "x"}, {"", "swapoff: unsupported option \"-\"\n", 1}},
      {true, {"-p", "3", "--", "-p"}, {"on -p 0x8003\n", "", 0}},
      {false, {"--", "-a"}, {"off -a\n", "", 0}},
  };
  for (const Row& r : rows) {
    // The words are shown in brackets, so a failure names its row and an empty or spaced argument
    // stays visible.
    std::string shown;
    for (const std::string& a : r.args) shown += " [" + a + "]";
    EXPECT_EQ(swapThroughSeam(r.on, r.args), r.want) << (r.on ? "swapon" : "swapoff") << shown;
  }
}

CLI_TEST_F(SwapTest, FstabSwapEntries) {
  // Each line tries one rule: a '#' cuts the rest of the line, three fields are too few, and both
  // "swap" and "noauto" are matched in lower case only, which drops /caps and keeps /last. The
  // final line has no newline and must still be read.
  writeFile("fstab",
            "# device mount type options\n"
            "/dev/sda1 / ext4 defaults 0 1\n"
            "/dev/sda2 none swap sw 0 0\n"
            "  /swap\\040file\tnone  swap  defaults,noauto  0 0\n"
            "/noautox none swap noautox\r\n"
            "/swap.img none swap pri=5,noauto\n"
            "UUID=1234 none swap sw # trailing comment\n"
            "/three none swap\n"
            "/hidden none swap sw#,noauto\n"
            "#/commented none swap sw\n"
            "/caps none SWAP sw\n"
            "/last none swap NOAUTO");
  Result<std::vector<std::string>> got = swapPathsFromFstab(path("fstab"));
  ASSERT_TRUE(got.ok()) << got.err.str();
  // File order is kept, and UUID=1234 comes back as written, without being resolved to a device.
  EXPECT_EQ(got.value,
            (std::vector<std::string>{"/dev/sda2", "/noautox", "UUID=1234", "/hidden", "/last"}));
  // The first line is a valid entry, yet the overlong second line must fail the whole call instead
  // of returning a partial list.
  writeFile("long", "/a none swap sw\n" + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(swapPathsFromFstab(path("long")).ok());
  got = swapPathsFromFstab(path("nosuch"));
  EXPECT_EQ(got.err.str(), "open " + path("nosuch") + ": no such file or directory");
}

// swapon -a over an fstab fixture bound over /etc/fstab in a mount namespace:
// every path it names is missing, so each call fails and names the path it
// tried, and nothing is turned on.
NAMESPACE_TEST_F(SwapTest, AllReadsTheFstab) {
  writeFile("fstab",
            "/nonexistent-kez/a none swap defaults,noauto 0 0\n"
            "/nonexistent-kez/b none swap noautox 0 0\n"
            "/nonexistent-kez/c none swap sw 0 0\n"
            "/nonexistent-kez/d / ext4 defaults 0 0\n");
  writeFile("empty", "# no swap here\n");
  for (const char* fixture : {"fstab", "empty"}) {
    std::string source = path(fixture);
    // The bind mount is made inside a new mount namespace, so the machine's own /etc/fstab stays
    // as it is for everyone else. execl returns only on failure, so 101 means the program did not
    // start and 100 that the mount was refused.
    std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
      if (mount(source.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) != 0) return 100;
      std::string kez = test::kezBinary();
      execl(kez.c_str(), "kez", "swapon", "-a", static_cast<char*>(nullptr));
      return 101;
    });
    if (!r) return;
    if (r->status == 100) GTEST_SKIP() << "cannot bind a file over /etc/fstab";
    // A table without swap entries leaves nothing to do, which counts as success and prints
    // nothing.
    if (std::string(fixture) == "empty") {
      EXPECT_EQ(*r, (RunResult{"", "", 0}));
      continue;
    }
    EXPECT_EQ(r->status, 1) << *r;
    // The message after each path depends on privilege; the paths do not.
    std::string tried;
    // Collects the text between each "swapon: " (8 characters) and the next ": ". The entry with
    // noauto and the ext4 entry must be missing from the result, and the other two must keep their
    // order.
    for (size_t pos = 0; (pos = r->err.find("swapon: ", pos)) != std::string::npos;) {
      pos += 8;
      tried += r->err.substr(pos, r->err.find(": ", pos) - pos) + "\n";
    }
    EXPECT_EQ(tried, "/nonexistent-kez/b\n/nonexistent-kez/c\n") << *r;
  }
}

// The real system call on a plain file of zeros (no swap header, which the
// kernel refuses without changing anything) and on a missing path.
CLI_TEST_F(SwapTest, KernelRefusals) {
  if (geteuid() != 0) GTEST_SKIP() << "swapon needs root";
  makeImage(path("x"), "", 1 << 20);
  // Both paths go into one command, so this also shows the second being tried after the kernel
  // refused the first.
  RunResult r = kez({"swapon", "x", "nosuch"});
  // Root alone may not be enough, as in a container without CAP_SYS_ADMIN; the kernel then refuses
  // before it looks at the file, and the messages below would not match.
  if (r.err.find("operation not permitted") != std::string::npos)
    GTEST_SKIP() << "swapon is not permitted here: " << r.err;
  EXPECT_EQ(r, (RunResult{"",
                          "swapon: x: invalid argument\n"
                          "swapon: nosuch: no such file or directory\n",
                          1}));
}

// Turning a swap file on and off for real changes the machine's swap table,
// so it runs only when KEZ_TEST_REAL_SWAP=1 asks for it.
CLI_TEST_F(SwapTest, RealActivation) {
  const char* on = getenv("KEZ_TEST_REAL_SWAP");
  // Any value other than exactly "1" skips the test, so an empty or "0" setting does not turn it
  // on.
  if (on == nullptr || std::string_view(on) != "1")
    GTEST_SKIP() << "set KEZ_TEST_REAL_SWAP=1 to turn a test swap file on and off";
  // The space in the name checks that the path travels as one word through mkswap, swapon and
  // swapoff.
  std::string s = path("swap file");
  makeImage(s, "", 16 << 20);
  ASSERT_EQ(chmod(s.c_str(), 0600), 0);
  ASSERT_EQ(kez({"mkswap", s}), (RunResult{"", "", 0}));
  RunResult r = kez({"swapon", "-p", "3", s});
  // Stops here if activation failed, since the in-use checks below mean nothing without active
  // swap.
  ASSERT_EQ(r, (RunResult{"", "", 0}));
  // One -f never passes the in-use test; only two do.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mkswap", s}, {"mkswap", "-f", s}})
    EXPECT_EQ(kez(args), (RunResult{"", "mkswap: " + s + " is mounted or active swap\n", 1}));
  // The checks in the loop are EXPECTs, so even when one fails the test still gets here and the
  // file does not stay in the machine's swap table.
  EXPECT_EQ(kez({"swapoff", s}), (RunResult{"", "", 0}));
}

}  // namespace
}  // namespace kez
