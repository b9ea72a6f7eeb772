/*
 * Checks the shared command line parser, the in-use test and the opening of a target, from plain
 * string tables up to real mounts on loop devices. The InUseTest cases write their own mount
 * table, swap table and sysfs tree, then ask which paths and device numbers count as busy. The
 * OpenFormatTargetTest cases work on real descriptors: where a mount is needed, they attach an
 * image to a loop device, mount it in a mount namespace, run the formatters there and print what
 * was seen, and that text is compared once the callback has returned. A missing loop device, ext4
 * or root ends the cases that need it early.
 */
#include "storage/format_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::LoopDevice;
using test::makeImage;
using test::RunResult;

// The rows are parsed with a label limit of 16. A row with an error text expects exactly that
// message; a row without one expects the four parsed fields, which default to no force, empty
// strings and 0 blocks.
TEST(ParseFormatArgs, OptionsOperandsAndChecksInOrder) {
  struct Row {
    Args args;
    std::string err;  // empty: parsed
    Force force = Force::kNone;
    std::string label, device;
    uint64_t blocks = 0;
  };
  // One label on each side of the limit: 16 bytes still parse, 17 do not. The 17-byte label also
  // stands in rows with a second mistake, to show which check comes first: too many operands win
  // over the label, and the label wins over a block count of 0.
  const std::string l16(16, 'x'), l17(17, 'x');
  const Row rows[] = {
      {{"-F", "i"}, "", Force::kOnce, "", "i"},
      {{"i", "-f"}, "", Force::kOnce, "", "i"},
      {{"--force", "i", "8"}, "", Force::kOnce, "", "i", 8},
      // Twice, in any spelling; a third time changes nothing.
      {{"-F", "i", "-F"}, "", Force::kTwice, "", "i"},
      {{"-f", "--force", "i"}, "", Force::kTwice, "", "i"},
      {{"-FF", "i"}, "", Force::kTwice, "", "i"},
      {{"i", "-ff"}, "", Force::kTwice, "", "i"},
      {{"-Ff", "i"}, "", Force::kTwice, "", "i"},
      {{"-fF", "-F", "i"}, "", Force::kTwice, "", "i"},
      {{"i", "08"}, "", Force::kNone, "", "i", 8},
      {{"i", "18446744073709551615"}, "", Force::kNone, "", "i", UINT64_MAX},
      // A label is the next word, whatever it is; the last one counts.
      {{"-L", "-F", "i"}, "", Force::kNone, "-F", "i"},
      {{"-L", "-FF", "i", "-F"}, "", Force::kOnce, "-FF", "i"},
      {{"--label", "--", "i"}, "", Force::kNone, "--", "i"},
      {{"-L", "a", "i", "-L", "b"}, "", Force::kNone, "b", "i"},
      {{"-L", l16, "i"}, "", Force::kNone, l16, "i"},
      {{"-L", "", "i"}, "", Force::kNone, "", "i"},
      {{"i", "-L"}, "-L requires a label"},
      {{"i", "--label"}, "--label requires a label"},
      {{"-x", "i"}, "unsupported option \"-x\""},
      {{"-", "i"}, "unsupported option \"-\""},
      {{"-F", "--", "i"}, "unsupported option \"--\""},
      {{"-FL", "x", "i"}, "unsupported option \"-FL\""},
      {{"-FFF", "i"}, "unsupported option \"-FFF\""},
      {{"--label=x", "i"}, "unsupported option \"--label=x\""},
      {{"--force=1", "i"}, "unsupported option \"--force=1\""},
      {{"--lab", "x", "i"}, "unsupported option \"--lab\""},
      {{"i", "-8"}, "unsupported option \"-8\""},
      {{"-\xc3\xa9", "i"}, "unsupported option \"-\xc3\xa9\""},
      // The walk stops at the first failure.
      {{"-Z", "-L"}, "unsupported option \"-Z\""},
      {{"-L"}, "-L requires a label"},
      // Then: the operand count, the label, the block count.
      {{}, "expected DEVICE [BLOCKS]"},
      {{"-F"}, "expected DEVICE [BLOCKS]"},
      {{"a", "b", "c", "-L", l17}, "expected DEVICE [BLOCKS]"},
      {{"-L", l17, "i", "0"}, "label must contain at most 16 non-NUL bytes"},
      {{"-L", std::string("a\0b", 3), "i"}, "label must contain at most 16 non-NUL bytes"},
      {{"i", "0"}, "invalid 1 KiB block count \"0\""},
      {{"i", "+8"}, "invalid 1 KiB block count \"+8\""},
      {{"i", "0x10"}, "invalid 1 KiB block count \"0x10\""},
      {{"i", " 8"}, "invalid 1 KiB block count \" 8\""},
      {{"i", "8k"}, "invalid 1 KiB block count \"8k\""},
      {{"i", ""}, "invalid 1 KiB block count \"\""},
      {{"i", "18446744073709551616"}, "invalid 1 KiB block count \"18446744073709551616\""},
  };
  for (const Row& r : rows) {
    std::string shown;
    // The brackets keep empty words and blanks visible in a failure: the words "i" and "" show as
    // [i][].
    for (const std::string& a : r.args) shown += "[" + a + "]";
    Result<FormatArgs> got = parseFormatArgs(r.args, 16);
    EXPECT_EQ(got.err.str(), r.err) << shown;
    // After an expected error the row's remaining fields hold only defaults, so there is nothing
    // to compare.
    if (!r.err.empty()) continue;
    EXPECT_EQ(got.value.force, r.force) << shown;
    EXPECT_EQ(got.value.label, r.label) << shown;
    EXPECT_EQ(got.value.device, r.device) << shown;
    EXPECT_EQ(got.value.blocks, r.blocks) << shown;
  }
  // A second limit shows that both the check and the number in the message follow the argument: 13
  // bytes fail against 12 although they would pass against 16.
  EXPECT_EQ(parseFormatArgs({"-L", std::string(13, 'x'), "i"}, 12).err.str(),
            "label must contain at most 12 non-NUL bytes");
}

TEST(SwapPathOfLine, FirstFieldDecoded) {
  // The doubled backslash is one backslash in the string, so the table holds \040, the octal
  // escape of a blank (32). The field ends at the tab after it, not at the escaped blank, which is
  // why splitting has to come before decoding.
  EXPECT_EQ(swapPathOfLine("/swap\\040file\tfile\t\t1024\t0\t-2"), "/swap file");
  EXPECT_EQ(swapPathOfLine("  /dev/vda2 partition 1 0 -1"), "/dev/vda2");
  // Decoding is a single pass: \134 becomes a backslash and the digits 040 after it stay as they
  // are. Decoding the result again would turn it into "/a b", a different file.
  EXPECT_EQ(swapPathOfLine("/a\\134040b x"), "/a\\040b");
  EXPECT_EQ(swapPathOfLine(" \t "), "");
  EXPECT_EQ(swapPathOfLine(""), "");
}

TEST(IsBlockDevice, ModeBits) {
  // The file type is a value within the mode, not a flag: S_IFBLK (060000) shares bits with
  // S_IFCHR (020000) and S_IFDIR (040000). A plain bit test against S_IFBLK would accept both, so
  // the type must be masked out and compared whole.
  EXPECT_TRUE(isBlockDevice(S_IFBLK | 0660));
  EXPECT_FALSE(isBlockDevice(S_IFCHR | 0666));
  EXPECT_FALSE(isBlockDevice(S_IFREG | 0644));
  EXPECT_FALSE(isBlockDevice(S_IFDIR | 0755));
  EXPECT_FALSE(isBlockDevice(S_IFIFO | 0644));
}

TEST(Ioctls, ErrorNumberAlone) {
  // The null device opens without privileges and knows no block device requests, so both ioctls
  // fail with ENOTTY and no real disk is touched.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint64_t size = 0;
  EXPECT_EQ(ioctlPointer(fd, BLKGETSIZE64, &size).str(), "inappropriate ioctl for device");
  EXPECT_EQ(ioctlNoArg(fd, BLKFLSBUF).code(), ENOTTY);
  EXPECT_EQ(deviceSize(fd, "/dev/null").err.str(), "inappropriate ioctl for device");
  close(fd);
  // The descriptor is closed by now, so the failure comes from the stat that precedes any ioctl,
  // and that message does carry the name passed in.
  EXPECT_EQ(deviceSize(fd, "gone").err.str(), "stat gone: bad file descriptor");
}

// Fixture tables: a mount table, a swap table and a sysfs tree of the
// test's own, so nothing depends on the machine's devices.
class InUseTest : public CliTest {
 protected:
  // Only the first three members are set. Aggregate initialization leaves sysBlock and dev at
  // their default member values, so those two still point at the machine's own /sys/block and
  // /dev.
  SystemTables tables() const { return {path("mountinfo"), path("swaps"), path("sys/dev/block")}; }
  // The swaps argument holds the lines after the heading; the heading is written here because the
  // reader skips the first line, and without it the first swap area would be lost.
  void setTables(const std::string& mountinfo, const std::string& swaps) {
    writeFile("mountinfo", mountinfo);
    writeFile("swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + swaps);
  }
  // One line in the layout of mountinfo: devno is the third field, and the source is the second
  // word after the lone dash. The number of optional fields before the dash (here just shared:1)
  // can vary, so a reader has to find the dash instead of counting from the left. The source goes
  // in unchanged, so a caller must write a blank as \040.
  static std::string mountLine(const std::string& devno, const std::string& source) {
    return "36 35 " + devno + " / /mnt rw,relatime shared:1 - ext4 " + source + " rw\n";
  }
  // A disk 240:0 with partitions 240:1 and 240:2 (240 to 254 are the
  // block majors for local use, which no driver of the machine has).
  void makeSysTree() {
    // The tree copies the shape of sysfs: a partition's directory lies inside its disk's
    // directory, and sys/dev/block holds a link named MAJOR:MINOR to each. The disk of a partition
    // is therefore found one level up from where the link leads, and a disk's partitions one level
    // down.
    makeDir("sys/dev/block");
    makeDir("sys/devices/vda/vda1");
    makeDir("sys/devices/vda/vda2");
    makeDir("sys/devices/vda/queue");
    makeDir("sys/devices/vda/holders");
    writeFile("sys/devices/vda/dev", "240:0\n");
    writeFile("sys/devices/vda/queue/dev", "1:1\n");  // no partition: not counted
    for (int p : {1, 2}) {
      std::string d = "sys/devices/vda/vda" + std::to_string(p);
      writeFile(d + "/dev", "240:" + std::to_string(p) + "\n");
      // This file is what tells a partition from other subdirectories: queue has a dev file as
      // well but no partition file, and holders has neither.
      writeFile(d + "/partition", std::to_string(p) + "\n");
    }
    // A relative link is resolved from the directory holding it, so ../../devices/vda seen from
    // sys/dev/block is sys/devices/vda.
    ASSERT_EQ(symlink("../../devices/vda", path("sys/dev/block/240:0").c_str()), 0);
    ASSERT_EQ(symlink("../../devices/vda/vda1", path("sys/dev/block/240:1").c_str()), 0);
    ASSERT_EQ(symlink("../../devices/vda/vda2", path("sys/dev/block/240:2").c_str()), 0);
  }
  // A block device node of the test's own; false (test skipped) without root.
  bool makeNode(const std::string& rel, unsigned minorNumber) {
    if (geteuid() != 0) return false;
    // ASSERT_EQ would return without a value, which a function returning bool does not allow. A
    // failing mknod is thus recorded as a test failure while the function still returns true;
    // false means only that root is missing.
    EXPECT_EQ(mknod(path(rel).c_str(), S_IFBLK | 0600, makedev(240, minorNumber)), 0)
        << strerror(errno);
    return true;
  }
};

CLI_TEST_F(InUseTest, SwapPathsKeepBlanksAndOrder) {
  // Blank lines between entries must be skipped without ending the list, and the last entry has no
  // newline yet still counts. Its \134 decodes to one backslash, giving /a\b.
  setTables("", "/dev/vda2 partition 1 0 -1\n\n" + path("swap\\040file") +
                    " file 1024 0 -2\n   \n/a\\134b file 1 0 -3");
  Result<std::vector<std::string>> got = activeSwapPaths(tables());
  ASSERT_TRUE(got.ok()) << got.err.str();
  EXPECT_EQ(got.value, (std::vector<std::string>{"/dev/vda2", path("swap file"), "/a\\b"}));

  // A table with just its heading means no swap, an empty list without an error. The missing file
  // below must differ from that, since a caller could otherwise take an unreadable table for an
  // idle system.
  writeFile("swaps", "Filename Type Size Used Priority\n");
  got = activeSwapPaths(tables());
  EXPECT_TRUE(got.ok() && got.value.empty());
  std::remove(path("swaps").c_str());
  got = activeSwapPaths(tables());
  EXPECT_EQ(got.err.str(), "open " + path("swaps") + ": no such file or directory");
}

CLI_TEST_F(InUseTest, PathsCompareResolved) {
  writeFile("disk", "");
  writeFile("a b", "");
  writeFile("swap file", "");
  writeFile("copy", "");
  ASSERT_EQ(symlink("disk", path("disk-link").c_str()), 0);
  // A hard link resolves to its own name, so comparing paths cannot match it with the swap file;
  // only the shared device and inode number can.
  ASSERT_EQ(link(path("swap file").c_str(), path("hard").c_str()), 0);
  // The malformed line stands in the middle on purpose: it must be skipped, not end the reading,
  // or the 8:2 line after it would be missed. That line's source does not exist, so it is cleaned
  // lexically to /nonexistent/vdz, which is what /nonexistent/y/../vdz in the rows below is
  // cleaned to as well.
  setTables(mountLine("8:1", path("disk-link")) + mountLine("0:33", path("a\\040b")) +
                "malformed line without the separator\n" + mountLine("0:34", "tmpfs") +
                mountLine("8:2", "/nonexistent/x/../vdz"),
            path("swap\\040file") + " file 1024 0 -2\n");
  struct {
    std::string path;
    bool inUse;
  } rows[] = {
      {path("disk"), true},  // the source is a link to it
      {path("disk-link"), true},
      {path("a b"), true},
      {path("swap file"), true},
      {path("hard"), true},  // the swap file under another name
      {path("copy"), false},
      {"/nonexistent/y/../vdz", true},  // neither resolves: both cleaned
      {"/nonexistent/vdz", true},
      {path("missing"), false},
  };
  for (const auto& r : rows) {
    Result<bool> got = pathIsInUse(r.path, tables());
    ASSERT_TRUE(got.ok()) << r.path << ": " << got.err.str();
    EXPECT_EQ(got.value, r.inUse) << r.path;
  }
}

CLI_TEST_F(InUseTest, UnreadableTablesAreErrors) {
  writeFile("disk", "");
  // Neither table names the file, so a match in one cannot settle the answer before the other is
  // read. Each half below then breaks a single table and expects the open error instead of "not in
  // use".
  setTables(mountLine("8:1", "/dev/other"), "");
  SystemTables t = tables();
  t.mountinfo = path("no-mountinfo");
  EXPECT_EQ(pathIsInUse(path("disk"), t).err.str(),
            "open " + path("no-mountinfo") + ": no such file or directory");
  t = tables();
  t.swaps = path("no-swaps");
  EXPECT_EQ(pathIsInUse(path("disk"), t).err.str(),
            "open " + path("no-swaps") + ": no such file or directory");
}

CLI_TEST_F(InUseTest, DiskAndPartitionsFromSysfs) {
  makeSysTree();
  const std::string sys = path("sys/dev/block");
  // Whole vectors are compared, so the order counts too: the device asked about comes first. A
  // disk brings its partitions, but partition 240:2 brings only its disk 240:0 and not its sibling
  // 240:1.
  EXPECT_EQ(relatedBlockDevices(makedev(240, 0), sys),
            (std::vector<dev_t>{makedev(240, 0), makedev(240, 1), makedev(240, 2)}));
  EXPECT_EQ(relatedBlockDevices(makedev(240, 2), sys),
            (std::vector<dev_t>{makedev(240, 2), makedev(240, 0)}));
  // A number without a link, or a missing directory, is no error here: the device itself is still
  // returned, so the caller can always compare at least that one.
  EXPECT_EQ(relatedBlockDevices(makedev(240, 9), sys), (std::vector<dev_t>{makedev(240, 9)}));
  EXPECT_EQ(relatedBlockDevices(makedev(240, 0), path("no-sys")),
            (std::vector<dev_t>{makedev(240, 0)}));
}

CLI_TEST_F(InUseTest, BlockDevicesCompareByNumber) {
  makeSysTree();
  if (!makeNode("vda", 0) || !makeNode("vda1", 1) || !makeNode("vda2", 2) || !makeNode("other", 7))
    GTEST_SKIP() << "needs root to make block device nodes";
  // The mount sources name /dev/elsewhere so that only the device numbers can match, and 0:40
  // belongs to no node here, which leaves the swap table to decide. There the number comes from
  // the node the path names. With vda2 as swap, target vda covers 240:0, 240:1 and 240:2 and
  // matches; with vda1 as swap, target vda2 covers 240:2 and 240:0 and does not.
  struct {
    std::string mountinfo, swaps, target;
    bool inUse;
  } rows[] = {
      {mountLine("240:1", "/dev/elsewhere"), "", "vda1", true},
      {mountLine("240:1", "/dev/elsewhere"), "", "vda", true},    // a partition is mounted
      {mountLine("240:0", "/dev/elsewhere"), "", "vda2", true},   // its disk is mounted
      {mountLine("240:1", "/dev/elsewhere"), "", "vda2", false},  // a sibling is
      {mountLine("240:1", "/dev/elsewhere"), "", "other", false},
      {mountLine("0:40", "/dev/elsewhere"), path("vda2") + " partition 1 0 -1\n", "vda", true},
      {mountLine("0:40", "/dev/elsewhere"), path("vda") + " partition 1 0 -1\n", "vda1", true},
      {mountLine("0:40", "/dev/elsewhere"), path("vda1") + " partition 1 0 -1\n", "vda2", false},
  };
  for (const auto& r : rows) {
    setTables(r.mountinfo, r.swaps);
    Result<bool> got = pathIsInUse(path(r.target), tables());
    ASSERT_TRUE(got.ok()) << got.err.str();
    EXPECT_EQ(got.value, r.inUse) << r.target << " with " << r.mountinfo << r.swaps;
  }
}

class OpenFormatTargetTest : public CliTest {};

NAMESPACE_TEST_F(OpenFormatTargetTest, KindsAndForce) {
  writeFile("i", std::string(5000, 'x'));
  makeDir("d");
  ASSERT_EQ(symlink("i", path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Regular files are never tested for use: unreadable tables change nothing.
  SystemTables none{path("none"), path("none"), path("none")};
  // The two /dev/null rows expect the same text, forced twice or not at all: the kind of file is
  // checked whatever the force. For a missing file or a directory the open itself fails, and its
  // message follows the path as a prefix.
  struct {
    std::string path;
    Force force;
    std::string err;
  } rows[] = {
      {path("i"), Force::kNone, path("i") + " is a regular file; use -F to confirm formatting"},
      {path("missing"), Force::kOnce,
       path("missing") + ": open " + path("missing") + ": no such file or directory"},
      {path("d"), Force::kOnce, path("d") + ": open " + path("d") + ": is a directory"},
      {"/dev/null", Force::kTwice, "/dev/null is not a regular file or block device"},
      {"/dev/null", Force::kNone, "/dev/null is not a regular file or block device"},
      {path("fifo"), Force::kOnce, path("fifo") + " is not a regular file or block device"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(openFormatTarget(r.path, r.force, none).err.str(), r.err) << r.path;
  // Opening with force must not have created the missing file.
  EXPECT_FALSE(exists("missing"));

  // Through the link, the size is that of the file it leads to, while path() keeps the name that
  // was given, so that messages show what the user typed.
  for (const char* name : {"i", "link"}) {
    Result<FormatTarget> t = openFormatTarget(path(name), Force::kOnce, none);
    ASSERT_TRUE(t.ok()) << t.err.str();
    EXPECT_EQ(t.value.size(), 5000u);
    EXPECT_FALSE(t.value.isBlock());
    EXPECT_EQ(t.value.path(), path(name));
    EXPECT_EQ(fcntl(t.value.fd(), F_GETFL) & O_ACCMODE, O_RDWR);
  }
  EXPECT_EQ(info("i").st_size, 5000);  // not truncated
}

NAMESPACE_TEST_F(OpenFormatTargetTest, BlockDeviceSizeAndFailClosed) {
  makeImage(path("image"), "", 3 << 20);
  std::optional<LoopDevice> loop = LoopDevice::attach(path("image"));
  if (!loop) return;
  writeFile("mountinfo", "");
  writeFile("swaps", "Filename Type Size Used Priority\n");
  // The sys directory is never made, so the related devices come down to the loop device itself,
  // and with both tables empty the in-use test finds nothing.
  SystemTables empty{path("mountinfo"), path("swaps"), path("sys")};
  Result<FormatTarget> t = openFormatTarget(loop->path(), Force::kNone, empty);
  ASSERT_TRUE(t.ok()) << t.err.str();
  EXPECT_TRUE(t.value.isBlock());
  EXPECT_EQ(t.value.size(), 3u << 20);
  Result<uint64_t> size = deviceSize(t.value.fd(), loop->path());
  EXPECT_EQ(size.value, 3u << 20);

  // Held exclusively while open: a second unforced open is refused.
  EXPECT_EQ(openFormatTarget(loop->path(), Force::kNone, empty).err.str(),
            loop->path() + " is mounted or active swap");
  // Replacing the result destroys the open target, which closes its descriptor and gives up the
  // exclusive claim before the device is opened again below.
  t = Result<FormatTarget>();

  SystemTables unreadable = empty;
  unreadable.mountinfo = path("none");
  // Forced once, a device is tested all the same; forced twice, the tables
  // are not read at all.
  for (Force f : {Force::kNone, Force::kOnce})
    EXPECT_EQ(openFormatTarget(loop->path(), f, unreadable).err.str(),
              "cannot verify mount status: open " + path("none") + ": no such file or directory");
  unreadable.swaps = path("none");
  EXPECT_TRUE(openFormatTarget(loop->path(), Force::kTwice, unreadable).ok());
}

// A mounted device is refused under its own name, a second node of the
// same number and a symbolic link; by the tables and by the kernel's
// exclusive claim alike.
NAMESPACE_TEST_F(OpenFormatTargetTest, MountedDeviceUnderEveryName) {
  std::ifstream fs("/proc/filesystems");
  std::string filesystems((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
  // The escape is a tab followed by "ext4". A line of /proc/filesystems is an optional "nodev", a
  // tab and the name, so the tab and the newline around it match the whole name and not part of a
  // longer one.
  if (filesystems.find("\text4\n") == std::string::npos) GTEST_SKIP() << "the kernel has no ext4";
  makeImage(path("image"), "", 8 << 20);
  RunResult made = kez({"mkfs.ext4", "-F", path("image")});
  ASSERT_EQ(made.status, 0) << made;
  std::optional<LoopDevice> loop = LoopDevice::attach(path("image"));
  if (!loop) return;
  struct stat st;
  ASSERT_EQ(stat(loop->path().c_str(), &st), 0);
  // st_rdev is the number the node stands for; st_dev would be the filesystem that holds the node.
  // The new node thus reaches the same device by a path that has nothing in common with the first.
  ASSERT_EQ(mknod(path("node").c_str(), S_IFBLK | 0600, st.st_rdev), 0) << strerror(errno);
  ASSERT_EQ(symlink(loop->path().c_str(), path("link").c_str()), 0);
  makeDir("mnt");
  writeFile("mountinfo", "");
  writeFile("swaps", "Filename Type Size Used Priority\n");
  const SystemTables empty{path("mountinfo"), path("swaps"), path("sys")};
  const std::string dev = loop->path(), mnt = path("mnt");
  const std::vector<std::string> names = {dev, path("node"), path("link")};

  // The mount lives in a mount namespace, and /proc/self/mountinfo shows the mounts of the reading
  // process's own namespace, so the checks have to run inside the callback. Their findings leave
  // it as printed text and a status: 1 for a failed mount, 2 for a failed unmount.
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    if (mount(dev.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) {
      perror("mount");
      return 1;
    }
    for (const std::string& name : names) {
      Result<bool> used = pathIsInUse(name);
      RunResult k = kez({"mkfs.ext4", name});
      printf("%s in use %d; kez %d: %s", name.c_str(), used.ok() && used.value, k.status,
             k.err.c_str());
      // Tables that show nothing: the kernel's claim still refuses.
      printf("claim: %s\n", openFormatTarget(name, Force::kOnce, empty).err.str().c_str());
    }
    return umount(mnt.c_str()) == 0 ? 0 : 2;
  });
  if (!r) return;
  ASSERT_EQ(r->status, 0) << *r;
  std::string want;
  for (const std::string& name : names)
    want += name + " in use 1; kez 1: mkfs.ext4: " + name + " is mounted or active swap\n" +
            "claim: " + name + " is mounted or active swap\n";
  EXPECT_EQ(r->out, want);
}

// A regular file backing a mounted loop device is refused by every
// formatter, forced or not, before the hint for regular files; once the
// loop is only attached, force formats it again.
NAMESPACE_TEST_F(OpenFormatTargetTest, FileBehindAMountedLoop) {
  std::ifstream fs("/proc/filesystems");
  std::string filesystems((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
  if (filesystems.find("\text4\n") == std::string::npos) GTEST_SKIP() << "the kernel has no ext4";
  makeImage(path("image"), "", 400 << 20);  // room for every formatter
  // The ext formats take the first 64 MiB only: they have a size limit.
  RunResult made = kez({"mkfs.ext4", "-F", path("image"), "65536"});
  ASSERT_EQ(made.status, 0) << made;
  std::optional<LoopDevice> loop = LoopDevice::attach(path("image"));
  if (!loop) return;
  makeDir("mnt");
  const std::string image = path("image"), dev = loop->path(), mnt = path("mnt");
  const std::vector<std::vector<std::string>> runs = {
      {"mkfs.ext2", image, "65536"}, {"mkfs.ext3", image, "65536"}, {"mkfs.ext4", image, "65536"},
      {"mkfs.xfs", image},           {"mkfs.btrfs", image},         {"mkswap", image},
  };
  // The argument is taken by value, so the unforced row stays as it was. The option goes in right
  // after the applet name: {"mkfs.xfs", image} becomes {"mkfs.xfs", "-F", image}.
  auto forced = [](std::vector<std::string> args) {
    args.insert(args.begin() + 1, args[0] == "mkswap" ? "-f" : "-F");
    return args;
  };

  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    if (mount(dev.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) {
      perror("mount");
      return 1;
    }
    for (const std::vector<std::string>& args : runs) {
      for (const std::vector<std::string>& a : {args, forced(args)}) {
        RunResult k = kez(a);
        printf("%d %s", k.status, k.err.c_str());
      }
    }
    return umount(mnt.c_str()) == 0 ? 0 : 2;
  });
  if (!r) return;
  ASSERT_EQ(r->status, 0) << *r;
  std::string want;
  // Both runs of a row must print the same line, so the 6 rows give 12 lines. A hint to use -F in
  // the unforced run would break the match.
  for (const std::vector<std::string>& args : runs)
    for (int k = 0; k < 2; ++k)
      want += "1 " + args[0] + ": " + image + " is mounted or active swap\n";
  EXPECT_EQ(r->out, want);

  // The filesystem is unmounted but the loop object still exists, so the image is attached without
  // being in use. The forced commands that were refused above must now succeed.
  for (const std::vector<std::string>& args : runs) {
    RunResult k = kez(forced(args));
    EXPECT_EQ(k.status, 0) << k;
  }
}

// A mounted device is refused by every formatter and by mkswap when force
// is given once (as it is by habit for every image file), and only force
// given twice, in any spelling, passes the in-use test: then the run goes
// on, or the kernel refuses the device (kernels that forbid writes to a
// mounted device). The file system is mounted read-only, so that a write
// through the device is never written back over.
NAMESPACE_TEST_F(OpenFormatTargetTest, MountedDeviceNeedsForceTwice) {
  std::ifstream fs("/proc/filesystems");
  std::string filesystems((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
  if (filesystems.find("\text4\n") == std::string::npos) GTEST_SKIP() << "the kernel has no ext4";
  makeImage(path("image"), "", 400 << 20);  // room for every formatter
  RunResult made = kez({"mkfs.ext4", "-F", path("image"), "65536"});
  ASSERT_EQ(made.status, 0) << made;
  std::optional<LoopDevice> loop = LoopDevice::attach(path("image"));
  if (!loop) return;
  makeDir("mnt");
  const std::string dev = loop->path(), mnt = path("mnt");
  struct Row {
    std::vector<std::string> args;  // DEV stands for the device
    std::string applet;             // the one its messages name
    bool twice;
  };
  // The output is matched to these rows by position. Where mkfs picks the formatter by type, the
  // message names that formatter and not mkfs, hence the separate applet field.
  const Row rows[] = {
      {{"mkfs.ext2", "-F", "DEV", "65536"}, "mkfs.ext2", false},
      {{"mkfs.ext3", "--force", "DEV", "65536"}, "mkfs.ext3", false},
      {{"mkfs.ext4", "-F", "DEV", "65536"}, "mkfs.ext4", false},
      {{"mkfs.xfs", "-f", "DEV"}, "mkfs.xfs", false},
      {{"mkfs.btrfs", "-f", "DEV"}, "mkfs.btrfs", false},
      {{"mkfs", "-t", "ext4", "-F", "DEV", "65536"}, "mkfs.ext4", false},
      {{"mkfs", "-t", "xfs", "DEV", "-f"}, "mkfs.xfs", false},
      {{"mkswap", "-f", "DEV"}, "mkswap", false},
      {{"mkswap", "--force", "DEV"}, "mkswap", false},
      {{"mkfs.ext2", "-F", "-F", "DEV", "65536"}, "mkfs.ext2", true},
      {{"mkfs.ext3", "-FF", "DEV", "65536"}, "mkfs.ext3", true},
      {{"mkfs.ext4", "-F", "DEV", "-f", "65536"}, "mkfs.ext4", true},
      {{"mkfs.xfs", "-ff", "DEV"}, "mkfs.xfs", true},
      {{"mkfs.btrfs", "-f", "--force", "DEV"}, "mkfs.btrfs", true},
      {{"mkfs", "-t", "ext4", "-FF", "DEV", "65536"}, "mkfs.ext4", true},
      {{"mkswap", "-f", "-f", "DEV"}, "mkswap", true},
      {{"mkswap", "-ff", "DEV"}, "mkswap", true},
  };
  // The loop device's name is known only at run time, so the placeholder is replaced in a copy and
  // the table stays constant.
  auto withDevice = [&](std::vector<std::string> args) {
    for (std::string& a : args)
      if (a == "DEV") a = dev;
    return args;
  };
  // One line per row: "refused", "went on" or "kernel refused", and the
  // run's status and message otherwise.
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    if (mount(dev.c_str(), mnt.c_str(), "ext4", MS_RDONLY, nullptr) != 0) {
      perror("mount");
      return 1;
    }
    for (const Row& row : rows) {
      RunResult k = kez(withDevice(row.args));
      // The fallback text for a run that fits none of the three outcomes. A refusal has to match
      // in output, message and status alike, and "went on" requires a silent run with status 0, so
      // an unexpected warning shows up here.
      std::string seen = std::to_string(k.status) + " " + k.err;
      if (k == RunResult{"", row.applet + ": " + dev + " is mounted or active swap\n", 1})
        seen = "refused\n";
      else if (k == RunResult{"", "", 0})
        seen = "went on\n";
      else if (k.status == 1 && k.err.find("device or resource busy") != std::string::npos)
        seen = "kernel refused\n";
      printf("%s", seen.c_str());
    }
    return umount(mnt.c_str()) == 0 ? 0 : 2;
  });
  if (!r) return;
  ASSERT_EQ(r->status, 0) << *r;
  std::vector<std::string> lines;
  // Cuts the text at each newline and drops anything after the last one: for "refused\nwent on\n"
  // the newlines are at 7 and 15, giving the pieces 0 to 6 and 8 to 14.
  for (size_t at = 0, nl; (nl = r->out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r->out.substr(at, nl - at));
  // A message of several lines, or one without a newline, would shift every later line against its
  // row, so the counts must agree before the two are paired by index.
  ASSERT_EQ(lines.size(), std::size(rows)) << r->out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string shown;
    for (const std::string& a : rows[i].args) shown += " " + a;
    if (rows[i].twice)
      EXPECT_TRUE(lines[i] == "went on" || lines[i] == "kernel refused")
          << shown << ": " << lines[i];
    else
      EXPECT_EQ(lines[i], "refused") << shown;
  }
}

}  // namespace
}  // namespace kez
