// sfdisk on image files: the write, the dump and the listing of one table,
// every refusal leaving sector 0 as it was, and on loop devices the sector
// size and in-use refusals.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>

#include "storage/partition_image_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::RunResult;

class SfdiskTest : public test::PartitionImageTest {
 protected:
  // Boot code of random bytes in front of an empty table.
  std::string bootCode() {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // The four 16-byte slots start at 446 and the signature at 510, so these bytes are what a
    // table write has to leave alone.
    std::string s(446, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }
};

// Follows one table through write, dump, listing and raw bytes. 1 GiB is 2097152 sectors, and a
// start of 2048 with 204800 sectors ends at 2048 + 204800 - 1 = 206847. The script names no type,
// so 83 is the default.
CLI_TEST_F(SfdiskTest, WriteDumpList) {
  const std::string code = bootCode();
  image("d", code, 1 << 30);
  RunResult w = kez({"sfdisk", "d"}, {.in = "start=2048, size=204800\n"});
  EXPECT_EQ(w, (RunResult{"", "", 0})) << w;
  const std::string dump =
      "label: dos\nunit: sectors\nd1 : start=      2048, size=    204800, type=83\n";
  // With both -d and -l the dump wins, and an option may follow the device.
  checkCases({
      {{"sfdisk", "--dump", "d"}, "", dump, "", 0},
      {{"sfdisk", "-d", "-l", "d"}, "", dump, "", 0},
      {{"sfdisk", "d", "--list"},
       "",
       "Disk d: 1073741824 bytes, 2097152 sectors\nDevice Start End Sectors Type Boot\n"
       "d1 2048 206847 204800 83 \n",
       "",
       0},
      {{"fdisk", "-l", "d"},
       "",
       "Disk d: 1073741824 bytes, 2097152 sectors\nDevice Start End Sectors Type Boot\n"
       "d1 2048 206847 204800 83 \n",
       "",
       0},
  });
  const std::string first = head("d");
  EXPECT_EQ(first.substr(0, 446), code);
  // In order: not bootable, a CHS start of fe ff ff, type 83, the same filler as CHS end, then two
  // little-endian numbers. 00 08 00 00 is 0x800, or 2048, and 00 20 03 00 is 0x32000, or 204800.
  EXPECT_EQ(first.substr(446, 16),
            std::string("\x00\xfe\xff\xff\x83\xfe\xff\xff\x00\x08\x00\x00\x00\x20\x03\x00", 16));
  // The three slots the script does not mention are written as zeros.
  EXPECT_EQ(first.substr(462, 48), std::string(48, '\0'));
  EXPECT_EQ(first.substr(510), "\x55\xaa");

  // The dump fed back writes the same sector.
  image("e", "", 1 << 30);
  // The short form gives start and size by position and must mean the same as the named fields.
  EXPECT_EQ(kez({"sfdisk", "e"}, {.in = "2048,204800\n"}).status, 0);
  EXPECT_EQ(kez({"sfdisk", "--no-reread", "d"}, {.in = dump}).status, 0);
  EXPECT_EQ(head("d"), first);
  // The boot code is left out of this comparison because e was made without any.
  EXPECT_EQ(head("e").substr(446), first.substr(446));

  // 1M is 1048576 / 512 = 2048 sectors, hence 00 08 00 00 in the size field below; bootable=yes
  // gives the leading 0x80.
  w = kez({"sfdisk", "-f", "d"}, {.in = "start=2048, size=1M, type=0x0C, bootable=yes\n"});
  EXPECT_EQ(w, (RunResult{"", "", 0})) << w;
  EXPECT_EQ(head("d").substr(446, 16),
            std::string("\x80\xfe\xff\xff\x0c\xfe\xff\xff\x00\x08\x00\x00\x00\x08\x00\x00", 16));
  EXPECT_EQ(head("d").substr(0, 446), code);
}

CLI_TEST_F(SfdiskTest, Refusals) {
  const std::string code = bootCode();
  image("d", code, 1 << 30);
  // The sizes sit on both sides of the 1024-byte minimum: 1023 is refused for any write, while
  // 1024 leaves sector 1 as the one place for a partition.
  image("e", code, 1023);
  image("k", code, 1024);
  const std::string before = head("d"), beforeE = head("e"), beforeK = head("k");
  // A valid table in an image too small to write. Listing it must still work, since the size
  // limits are checked for writes alone; 1023 / 512 rounds down to the 1 sector shown.
  std::string signed1023 = code;
  setSlot(signed1023, 1, 0, 0x83, 1, 1);
  image("s", signed1023, 1023);
  // Start 0 is refused because sector 0 holds the table itself. 2050 falls inside 2048 to 2057, so
  // the second partition overlaps the first. On k, "1,2" would need sectors 1 and 2, but the
  // device ends after sector 1. For e the size is refused before the script is read.
  const std::vector<Case> cases = {
      {{"sfdisk", "d"},
       "start=0, size=10\n",
       "",
       "sfdisk: line 1: partition lies outside the device\n",
       1},
      {{"sfdisk", "d"},
       "start=2048, size=2048, bootable=no\n",
       "",
       "sfdisk: line 1: invalid bootable value \"no\"\n",
       1},
      {{"sfdisk", "d"}, ",4096\n", "", "sfdisk: line 1: start and size are required\n", 1},
      {{"sfdisk", "d"},
       "1,1\n2,1\n3,1\n4,1\n5,1\n",
       "",
       "sfdisk: line 5: DOS labels support at most four primary partitions\n",
       1},
      {{"sfdisk", "d"}, "", "", "sfdisk: no partitions specified\n", 1},
      {{"sfdisk", "d"},
       "2048,10\n2050,10\n",
       "",
       "sfdisk: line 2: partition overlaps an earlier partition\n",
       1},
      {{"sfdisk", "-x", "d"}, "1,1\n", "", "sfdisk: unsupported option \"-x\"\n", 1},
      {{"sfdisk", "d", "-"}, "1,1\n", "", "sfdisk: unsupported option \"-\"\n", 1},
      {{"sfdisk", "--", "d"}, "1,1\n", "", "sfdisk: unsupported option \"--\"\n", 1},
      {{"sfdisk", "--dump=x", "d"}, "1,1\n", "", "sfdisk: unsupported option \"--dump=x\"\n", 1},
      {{"sfdisk", "-df", "d"}, "1,1\n", "", "sfdisk: unsupported option \"-df\"\n", 1},
      {{"sfdisk", "d", "b"}, "1,1\n", "", "sfdisk: expected exactly one device\n", 1},
      {{"sfdisk", "-f"}, "1,1\n", "", "sfdisk: missing device\n", 1},
      {{"sfdisk", "nosuch"},
       "1,1\n",
       "",
       "sfdisk: nosuch: open nosuch: no such file or directory\n",
       1},
      {{"sfdisk", "e"},
       "1,1\n",
       "",
       "sfdisk: e: DOS partition tables require 1 KiB to 2 TiB devices\n",
       1},
      {{"sfdisk", "--dump", "e"}, "", "", "sfdisk: e: no valid DOS partition table\n", 1},
      {{"sfdisk", "-l", "s"},
       "",
       "Disk s: 1023 bytes, 1 sectors\nDevice Start End Sectors Type Boot\ns1 1 1 1 83 \n",
       "",
       0},
      {{"sfdisk", "k"}, "1,2\n", "", "sfdisk: line 1: partition lies outside the device\n", 1},
  };
  checkCases(cases);
  // The images began without a signature, so a script accepted by mistake would have left 55 AA at
  // offset 510 and changed this sector.
  EXPECT_EQ(head("d"), before);
  EXPECT_EQ(head("e"), beforeE);
  EXPECT_EQ(head("k"), beforeK);
  // The last sector of the smallest device is usable.
  EXPECT_EQ(kez({"sfdisk", "k"}, {.in = "1,1\n"}).status, 0);
}

// A GPT's protective MBR is kept unless forced.
CLI_TEST_F(SfdiskTest, RefusesGpt) {
  if (!gpt("g2", {"8388608", "--part", "1:linux:2048:4095:root"})) {
    GTEST_SKIP() << "needs python3 for the GPT generator";
  }
  // 4096 bytes take in the GPT header in sector 1 and the first entries after it, so the
  // comparison covers more than the protective MBR.
  const std::string before = head("g2", 4096);
  checkCases({{{"sfdisk", "g2"},
               "2048,2048\n",
               "",
               "sfdisk: g2 holds a GPT; --force bypasses this safeguard\n",
               1}});
  EXPECT_EQ(head("g2", 4096), before);
  RunResult w = kez({"sfdisk", "--force", "g2"}, {.in = "2048,2048\n"});
  EXPECT_EQ(w, (RunResult{"", "", 0})) << w;
  // The device name ends in a digit, so a p separates it from the partition number, unlike d1
  // above. The new entry is no longer a protective one and lists as a DOS partition.
  EXPECT_EQ(kez({"fdisk", "-l", "g2"}).out,
            "Disk g2: 8388608 bytes, 16384 sectors\nDevice Start End Sectors Type Boot\n"
            "g2p1 2048 4095 2048 83 \n");
}

// A table in 512-byte units means other places on a disk of larger sectors.
NAMESPACE_TEST_F(SfdiskTest, RefusesLargeLogicalSectors) {
  // 8 MiB is 16384 units of 512 bytes, so the script below would fit and the sector size is the
  // only thing left to refuse. That check comes before --force is looked at, so forcing would not
  // lift it.
  image("big", bootCode(), 8 << 20);
  std::optional<test::LoopDevice> loop = test::LoopDevice::attach(path("big"), false, 4096);
  if (!loop) return;
  const std::string& dev = loop->path();
  // Sector 0 is read from the image behind the loop device, before and after, which shows what
  // would really have been stored.
  const std::string before = head("big");
  checkCases({{{"sfdisk", dev},
               "2048,2048\n",
               "",
               "sfdisk: " + dev + ": DOS partition tables require 512-byte logical sectors\n",
               1}});
  EXPECT_EQ(head("big"), before);
}

NAMESPACE_TEST_F(SfdiskTest, MountedDevice) {
  std::ifstream fs("/proc/filesystems");
  std::string filesystems((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
  // The escape is a tab followed by ext4: the kernel lists a name after a tab, and the newline
  // keeps longer names from matching.
  if (filesystems.find("\text4\n") == std::string::npos) GTEST_SKIP() << "the kernel has no ext4";
  image("fs", "", 8 << 20);
  RunResult made = kez({"mkfs.ext4", "-F", path("fs")});
  ASSERT_EQ(made.status, 0) << made;
  std::optional<test::LoopDevice> loop = test::LoopDevice::attach(path("fs"));
  if (!loop) return;
  makeDir("mnt");
  const std::string dev = loop->path(), mnt = path("mnt"), before = head("fs");
  // Both runs happen while the filesystem is mounted, and their results come back as text on
  // standard output. The return values 2 and 3 tell a failed mount from a failed unmount.
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    if (mount(dev.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) {
      perror("mount");
      return 2;
    }
    RunResult refused = kez({"sfdisk", dev}, {.in = "2048,2048\n"});
    RunResult forced = kez({"sfdisk", "--force", dev}, {.in = "2048,2048\n"});
    // Each result is a status, a space and the error text. The first error ends in a newline,
    // which is where the second result starts.
    printf("%d %s%d %s", refused.status, refused.err.c_str(), forced.status, forced.err.c_str());
    return umount(mnt.c_str()) == 0 ? 0 : 3;
  });
  if (!r) return;
  const std::string safeguard =
      "1 sfdisk: " + dev + " is mounted or active swap; --force bypasses this safeguard\n";
  // This has to be an assertion that stops the test: the substr below throws if the output is
  // shorter than the expected message.
  ASSERT_EQ(r->out.substr(0, safeguard.size()), safeguard) << *r;
  const std::string forced = r->out.substr(safeguard.size());
  // Some kernels refuse every write to a mounted device (even one opened
  // for writing): then the forced run fails with the kernel's error and the
  // device keeps its table.
  const std::string busy = ": device or resource busy\n";
  if (forced.starts_with("1 sfdisk: " + dev + ": ") && forced.ends_with(busy)) {
    EXPECT_EQ(std::count(forced.begin(), forced.end(), '\n'), 1) << *r;
    // ext4 leaves the first 1024 bytes of the device unused, so mounting and unmounting do not
    // alter sector 0 and any difference would come from sfdisk.
    EXPECT_EQ(head("fs"), before);
    return;
  }
  // Others take the write but keep the mounted device's old partitions;
  // why they refuse to read the new table is their own affair.
  const std::string warned = "0 sfdisk: warning: the kernel still uses the old partition table: ";
  // Status 0 goes with the warning because the table is already on the device by then; only the
  // kernel's view of it is old. The kernel's reason differs, so just the fixed part is compared.
  EXPECT_EQ(forced.substr(0, warned.size()), warned) << *r;
  EXPECT_EQ(std::count(forced.begin(), forced.end(), '\n'), 1) << *r;
  // Start and size are both 2048, which gives 00 08 00 00 twice.
  EXPECT_EQ(head("fs").substr(446, 16),
            std::string("\x00\xfe\xff\xff\x83\xfe\xff\xff\x00\x08\x00\x00\x00\x08\x00\x00", 16));
}

}  // namespace
}  // namespace kez
