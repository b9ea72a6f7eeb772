// losetup, and blockdev on a real device. Devices are only ever the ones a
// test attached itself with "losetup -f" over a file in its own directory;
// a guard detaches each on every way out, and only while it still holds the
// test's file, so a number reused by someone else is never touched.
#include "storage/losetup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "frame/paths.h"
#include "frame/unique_fd.h"
#include "storage/lsblk.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunResult;

// Tests losetup at three levels: parseLosetupOptions called directly, the list and show functions
// over a made-up sysfs tree, and the command itself, partly against a real loop device. Tests of a
// real device call attach first and skip with its reason when it returns false. The Attached guard
// must be declared before that call; attach fills in its device and resolved backing path, and the
// test sets detached after its own detach so that the destructor leaves the number alone.
class LosetupTest : public CliTest {
 protected:
  // A loop device attached by the test to a file of its own.
  struct Attached {
    std::string device, backing;
    bool detached = false;
    ~Attached() {
      if (device.empty() || detached) return;
      // Both sides are absolute paths: sysfs reports the file's full path, and attach stored the
      // result of realPath.
      if (readTrimmed("/sys/class/block/" + baseName(device) + "/loop/backing_file") != backing)
        return;
      UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.valid()) ioctl(fd.get(), LOOP_CLR_FD, 0);
    }
  };

  std::string realPath(const std::string& rel) {
    char buf[PATH_MAX];
    EXPECT_NE(realpath(path(rel).c_str(), buf), nullptr) << rel;
    return buf;
  }

  // Runs "losetup -f --show OPTIONS... FILE" into *a; false with the reason
  // in *why when the machine gives the test no loop device.
  bool attach(const std::vector<std::string>& options, const std::string& file, Attached* a,
              std::string* why) {
    if (geteuid() != 0) {
      *why = "needs root";
      return false;
    }
    if (access("/dev/loop-control", F_OK) != 0) {
      *why = "no /dev/loop-control";
      return false;
    }
    std::vector<std::string> args = {"losetup", "-f", "--show"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    RunResult r = kez(args);
    // The size test comes before back(), which must not be called on an empty string, and it also
    // refuses a lone newline, which would leave an empty device name.
    if (r.status != 0 || r.out.size() < 2 || r.out.back() != '\n') {
      *why = "no loop device attached: " + r.err;
      return false;
    }
    a->device = r.out.substr(0, r.out.size() - 1);
    a->backing = realPath(file);
    return true;
  }

  // The device's record as the kernel keeps it.
  loop_info64 status(const std::string& device) {
    loop_info64 info;
    std::memset(&info, 0, sizeof info);
    UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(ioctl(fd.get(), LOOP_GET_STATUS64, &info), 0);
    return info;
  }
};

CLI_TEST_F(LosetupTest, UsageErrors) {
  // Words are read from left to right, so "-x -a" fails at -x, while "-a -x" further down lists
  // and ignores the rest. After "--" the word -a is an operand and is looked up as a device.
  checkCases({
      {{"losetup"}, "", "", "losetup: expected LOOPDEV FILE\n", 1},
      {{"losetup", "a", "b", "c"}, "", "", "losetup: expected LOOPDEV FILE\n", 1},
      {{"losetup", "-x", "-a"}, "", "", "losetup: unsupported option \"-x\"\n", 1},
      {{"losetup", "--", "-a"}, "", "", "losetup: -a: not configured\n", 1},
      {{"losetup", "-o"}, "", "", "losetup: option -o requires an argument\n", 1},
      {{"losetup", "-r", "--offset"}, "", "", "losetup: option --offset requires an argument\n", 1},
      {{"losetup", "--sizelimit"}, "", "", "losetup: option --sizelimit requires an argument\n", 1},
      {{"losetup", "-d"}, "", "", "losetup: option -d requires an argument\n", 1},
      {{"losetup", "--detach"}, "", "", "losetup: option --detach requires an argument\n", 1},
      {{"losetup", "-o", "abc", "f", "D"}, "", "", "losetup: invalid value \"abc\"\n", 1},
      {{"losetup", "--sizelimit", "-1", "f", "D"}, "", "", "losetup: invalid value \"-1\"\n", 1},
      {{"losetup", "kez-no-such-loop"}, "", "", "losetup: kez-no-such-loop: not configured\n", 1},
      {{"losetup", "-d", "nosuch"}, "", "", "losetup: nosuch: no such file or directory\n", 1},
  });
  // The machine's list: every line names an attached device.
  RunResult r = kez({"losetup", "-a", "-x"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "");
  for (size_t pos = 0; pos < r.out.size();) {
    size_t nl = r.out.find('\n', pos);
    // Has to stop the test: with npos, pos would become npos + 1, which is 0, and the loop would
    // start over without end.
    ASSERT_NE(nl, std::string::npos) << r;
    std::string line = r.out.substr(pos, nl - pos);
    EXPECT_TRUE(line.starts_with("/dev/loop") && line.find(": (") != std::string::npos &&
                line.back() == ')')
        << line;
    pos = nl + 1;
  }
}

CLI_TEST_F(LosetupTest, OptionValues) {
  struct Row {
    Args args;
    int64_t offset, sizeLimit;
    bool readOnly, find;
    Args operands;
  };
  // A repeated option keeps its last value: 4096 gives way to "3b", 3 times 512 or 1536. In "-rf"
  // neither letter takes a value, so img stays an operand.
  const Row rows[] = {
      {{"-o", "1M", "--sizelimit", "64MiB", "/dev/loop3", "d"},
       1 << 20,
       64 << 20,
       false,
       false,
       {"/dev/loop3", "d"}},
      {{"-o", "2x512"}, 1024, 0, false, false, {}},
      {{"-o", "0x10"}, 0, 0, false, false, {}},
      {{"-o4096", "--offset", "3b"}, 1536, 0, false, false, {}},
      {{"-rf", "img"}, 0, 0, true, true, {"img"}},
      {{"--read-only", "--find", "--show"}, 0, 0, true, true, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    Result<LosetupOptions> o = parseLosetupOptions(r.args);
    ASSERT_TRUE(o.ok()) << o.err.str();
    EXPECT_EQ(o.value.offset, r.offset);
    EXPECT_EQ(o.value.sizeLimit, r.sizeLimit);
    EXPECT_EQ(o.value.readOnly, r.readOnly);
    EXPECT_EQ(o.value.find, r.find);
    EXPECT_EQ(o.value.operands, r.operands);
  }
  // -a ends the walk, so neither the unknown -x nor the -o without a value is seen.
  Result<LosetupOptions> list = parseLosetupOptions({"-a", "-x", "-o"});
  EXPECT_TRUE(list.ok() && list.value.list);
  Result<LosetupOptions> detach = parseLosetupOptions({"-d-x", "-r"});
  EXPECT_TRUE(detach.ok() && detach.value.detach && detach.value.detachDevice == "-x");
}

NAMESPACE_TEST_F(LosetupTest, ListsAttachedDevicesInByteOrder) {
  // Three names must stay out of the listing: loop1p1 has no loop directory, loop3 has a blank
  // backing file, and sda has a backing file but the wrong prefix.
  for (const char* n : {"loop2", "loop10", "loop3", "loop1p1", "sda"})
    makeDir(std::string("sys/") + n);
  for (const char* n : {"loop2", "loop10", "loop3", "sda"})
    makeDir(std::string("sys/") + n + "/loop");
  writeFile("sys/loop2/loop/backing_file", "/img/two\n");
  writeFile("sys/loop10/loop/backing_file", "/img/ten z\n");
  writeFile("sys/loop3/loop/backing_file", "\n");
  writeFile("sys/sda/loop/backing_file", "/not/a/loop\n");
  writeFile("out", "");
  {
    // The block closes before the file is read back, and out is declared after fd so that it is
    // destroyed while the descriptor is still open.
    UniqueFd fd(open(path("out").c_str(), O_WRONLY | O_CLOEXEC));
    Writer out(fd.get());
    EXPECT_EQ(listLoopDevices(out, path("sys")), 0);
    EXPECT_EQ(showLoopDevice(out, "/dev/loop10", path("sys")), 0);
  }
  EXPECT_EQ(readFile("out"),
            "/dev/loop10: (/img/ten z)\n/dev/loop2: (/img/two)\n/dev/loop10: (/img/ten z)\n");
}

CLI_TEST_F(LosetupTest, AttachQueryDetach) {
  writeFile("f", "");
  // One MiB gives the figures expected below: 1048576 bytes, or 2048 units of 512.
  ASSERT_EQ(truncate(path("f").c_str(), 1 << 20), 0);
  Attached a;
  std::string why;
  if (!attach({}, "f", &a, &why)) GTEST_SKIP() << why;
  const std::string& d = a.device;
  EXPECT_EQ(kez({"losetup", d}), (RunResult{d + ": (" + a.backing + ")\n", "", 0}));
  RunResult all = kez({"losetup", "-a"});
  // Searched for rather than compared, because the machine may have other loop devices attached.
  EXPECT_NE(all.out.find(d + ": (" + a.backing + ")\n"), std::string::npos) << all;

  int32_t sectorSize = 0;
  uint64_t blockSize = 0;
  {
    // This descriptor has to be closed before the detach below: while a device has another opener,
    // LOOP_CLR_FD succeeds but clears it only at the last close.
    UniqueFd fd(open(d.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(ioctl(fd.get(), BLKSSZGET, &sectorSize), 0);
    ASSERT_EQ(ioctl(fd.get(), BLKBSZGET, &blockSize), 0);
  }
  char line[128];
  // Sector and block size are read from the device since they vary between machines. The 256 is
  // the read-ahead set by the --setra row, which therefore has to stand before the --report row.
  snprintf(line, sizeof line, "%2d %5d %5d %5llu %11d %s\n", 0, 256, sectorSize,
           static_cast<unsigned long long>(blockSize), 1 << 20, d.c_str());
  checkCases({
      {{"blockdev", "--getsize64", d}, "", "1048576\n", "", 0},
      {{"blockdev", "--getsz", d}, "", "2048\n", "", 0},
      {{"blockdev", "--setra", "256", d}, "", "", "", 0},
      {{"blockdev", "--getra", d}, "", "256\n", "", 0},
      {{"blockdev", "--getro", d}, "", "0\n", "", 0},
      {{"blockdev", "--getss", d}, "", std::to_string(sectorSize) + "\n", "", 0},
      {{"blockdev", "--flushbufs", d}, "", "", "", 0},
      {{"blockdev", "--frob", d}, "", "", "blockdev: unsupported operation \"--frob\"\n", 1},
      {{"blockdev", "--report", d},
       "",
       std::string("RO    RA   SSZ   BSZ        SIZE DEVICE\n") + line,
       "",
       0},
      {{"losetup", "-f", "a", "b"}, "", "", "losetup: expected LOOPDEV FILE\n", 1},
      {{"losetup", d, "f"}, "", "", "losetup: device or resource busy\n", 1},
  });

  // The busy attach just above must leave d attached, or this detach would fail.
  EXPECT_EQ(kez({"losetup", "-d", d}), (RunResult{"", "", 0}));
  a.detached = true;
  EXPECT_EQ(kez({"losetup", d}), (RunResult{"", "losetup: " + d + ": not configured\n", 1}));
}

CLI_TEST_F(LosetupTest, OffsetLimitReadOnlyAndName) {
  // Longer than the 64-byte lo_file_name field, to exercise the cut in attachLoop.
  const std::string name(70, 'n');
  writeFile(name, "");
  // The offset of 1 MiB and the limit of 64 MiB end at 65 MiB, inside the 80 MiB file, so the
  // limit alone sets the device size: 64 times 1048576 is 67108864.
  ASSERT_EQ(truncate(path(name).c_str(), 80 << 20), 0);
  Attached a;
  std::string why;
  if (!attach({"-o", "1M", "--sizelimit", "64MiB", "-r"}, name, &a, &why)) GTEST_SKIP() << why;
  EXPECT_EQ(kez({"blockdev", "--getsize64", a.device}), (RunResult{"67108864\n", "", 0}));
  EXPECT_EQ(kez({"blockdev", "--getro", a.device}), (RunResult{"1\n", "", 0}));
  loop_info64 info = status(a.device);
  EXPECT_EQ(info.lo_offset, 1u << 20);
  EXPECT_EQ(info.lo_sizelimit, 64u << 20);
  EXPECT_TRUE(info.lo_flags & LO_FLAGS_READ_ONLY);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.lo_file_name)), name.substr(0, 63));
  EXPECT_EQ(kez({"losetup", "--detach", a.device}), (RunResult{"", "", 0}));
  a.detached = true;
}

}  // namespace
}  // namespace kez
