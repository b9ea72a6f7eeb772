// fdisk on image files with known bytes: MBR images and filesystem boot
// sectors written here, GPT images from tests/gpt_image.py; the same reader on a loop device of
// 4096-byte sectors; and the device list from a sysfs and /dev of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "frame/output.h"
#include "storage/partition_image_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunResult;

class FdiskTest : public test::PartitionImageTest {};

NAMESPACE_TEST_F(FdiskTest, UsageAndMbr) {
  std::string m;
  setSlot(m, 2, 0x00, 0x83, 2048, 4096);
  image("m", m, 1 << 20);
  std::string b;
  setSlot(b, 1, 0x80, 0x0c, 63, 100);
  setSlot(b, 4, 0x00, 0x07, 4294967295u, 4294967295u);
  image("b", b, 1 << 20);
  image("z", "", 1 << 20);
  image("i", "", 1000);
  image("two", std::string(), 1024);  // just two sectors: no signature
  const std::string mList =
      "Disk m: 1048576 bytes, 2048 sectors\nDevice Start End Sectors Type Boot\n"
      "m2 2048 6143 4096 83 \n";
  const std::string ro = "fdisk: only read-only -l/--list mode is supported\n";
  checkCases({
      {{"fdisk"}, "", "", "fdisk: interactive editing is unsupported; use fdisk -l [DEVICE]\n", 1},
      {{"fdisk", "m"},
       "",
       "",
       "fdisk: interactive editing is unsupported; use fdisk -l [DEVICE]\n",
       1},
      {{"fdisk", "-l", "-x"}, "", "", ro, 1},
      {{"fdisk", "-x", "-l", "m"}, "", "", ro, 1},
      {{"fdisk", "-l", "m", "-"}, "", "", ro, 1},
      {{"fdisk", "-ll", "m"}, "", "", ro, 1},
      {{"fdisk", "--list=x", "m"}, "", "", ro, 1},
      {{"fdisk", "-l", "m"}, "", mList, "", 0},
      {{"fdisk", "-l", "--", "-l"}, "", "", "fdisk: -l: open -l: no such file or directory\n", 1},
      {{"fdisk", "m", "--list"}, "", mList, "", 0},
      {{"fdisk", "-l", "b"},
       "",
       "Disk b: 1048576 bytes, 2048 sectors\nDevice Start End Sectors Type Boot\n"
       "b1 63 162 100 0c *\nb4 4294967295 8589934589 4294967295 07 \n",
       "",
       0},
      {{"fdisk", "-l", "i"}, "", "", "fdisk: i: unsupported disk geometry\n", 1},
      {{"fdisk", "-l", "z"}, "", "", "fdisk: z: no recognized partition table\n", 1},
      {{"fdisk", "-l", "two"}, "", "", "fdisk: two: no recognized partition table\n", 1},
      {{"fdisk", "-l", "nosuch"},
       "",
       "",
       "fdisk: nosuch: open nosuch: no such file or directory\n",
       1},
      {{"fdisk", "-l", "z", "m", "i", "m"},
       "",
       "\n" + mList + "\n\n" + mList,
       "fdisk: z: no recognized partition table\nfdisk: i: unsupported disk geometry\n",
       1},
  });
}

// The signature alone makes no table: a filesystem's boot sector carries it
// too, with boot code where the entries would stand. A DOS table has a boot
// indicator of 0x00 or 0x80 in each of its four entries, used or not;
// anything else is no table, to fdisk and to sfdisk's listing and dump alike,
// as for an empty disk. Real tables, with a bootable entry or without, list.
CLI_TEST_F(FdiskTest, BootSectorsAreNoTables) {
  // A boot sector: a jump and a name, a field at fieldAt, then code repeated
  // from codeAt up to the signature.
  auto bootSector = [](std::string_view name, size_t fieldAt, std::string_view field, size_t codeAt,
                       std::string_view code) {
    std::string s(512, '\0');
    s.replace(0, 3, "\xEB\x58\x90");
    s.replace(3, name.size(), name);
    s.replace(fieldAt, field.size(), field);
    for (size_t i = codeAt; i < 510; ++i) s[i] = code[(i - codeAt) % code.size()];
    s[510] = '\x55';
    s[511] = '\xAA';
    return s;
  };
  const std::string x86 =
      "\xFA\x31\xC0\x8E\xD0\xBC\x7C\x7C\xFB\xB4\x0E\xBE\x7E\x7C\xAC\xCD\x10\xEB\xFE";
  struct Image {
    std::string name, sector;
  };
  std::vector<Image> notTables = {
      {"fat16", bootSector("KEZTEST ", 54, "FAT16   ", 62,
                           "Not a system disk: insert one and press a key.\r\n")},
      {"fat32", bootSector("KEZTEST ", 82, "FAT32   ", 90, x86)},
      {"ntfs", bootSector("NTFS    ", 84, "", 84, x86 + "A disk read error occurred")},
      {"exfat", bootSector("EXFAT   ", 120, "", 120, "\xF4")},
  };
  // A table in all but one boot indicator, the unused fourth slot's too.
  for (int boot : {0x01, 0x7F, 0x81, 0xFF}) {
    std::string s;
    setSlot(s, 1, 0x80, 0x83, 2048, 2048);
    setSlot(s, 4, static_cast<uint8_t>(boot), 0x00, 0, 0);
    notTables.push_back({strf("boot%02x", boot), s});
  }
  std::vector<Case> cases;
  for (const Image& im : notTables) {
    image(im.name, im.sector, 1 << 20);
    cases.push_back({{"fdisk", "-l", im.name},
                     "",
                     "",
                     "fdisk: " + im.name + ": no recognized partition table\n",
                     1});
    for (const char* mode : {"-d", "-l"}) {
      cases.push_back({{"sfdisk", mode, im.name},
                       "",
                       "",
                       "sfdisk: " + im.name + ": no valid DOS partition table\n",
                       1});
    }
  }
  image("empty", "", 1 << 20);
  cases.push_back(
      {{"fdisk", "-l", "empty"}, "", "", "fdisk: empty: no recognized partition table\n", 1});
  cases.push_back(
      {{"sfdisk", "-d", "empty"}, "", "", "sfdisk: empty: no valid DOS partition table\n", 1});

  std::string plain, bootable;
  setSlot(plain, 1, 0x00, 0x83, 2048, 2048);
  setSlot(plain, 2, 0x00, 0x82, 4096, 1024);
  setSlot(bootable, 1, 0x80, 0x0c, 63, 2000);
  setSlot(bootable, 3, 0x00, 0x83, 4096, 1024);
  // Boot code in front of the entries is never looked at.
  bootable.replace(0, 200, std::string(200, '\xF4'));
  image("plain", plain, 1 << 20);
  image("bootable", bootable, 1 << 20);
  auto heading = [](const std::string& name) {
    return "Disk " + name + ": 1048576 bytes, 2048 sectors\nDevice Start End Sectors Type Boot\n";
  };
  cases.push_back({{"fdisk", "-l", "plain"},
                   "",
                   heading("plain") + "plain1 2048 4095 2048 83 \nplain2 4096 5119 1024 82 \n",
                   "",
                   0});
  cases.push_back(
      {{"fdisk", "-l", "bootable"},
       "",
       heading("bootable") + "bootable1 63 2062 2000 0c *\nbootable3 4096 5119 1024 83 \n",
       "",
       0});
  cases.push_back({{"sfdisk", "-d", "bootable"},
                   "",
                   "label: dos\nunit: sectors\n"
                   "bootable1 : start=        63, size=      2000, type=0c, bootable\n"
                   "bootable3 : start=      4096, size=      1024, type=83\n",
                   "",
                   0});
  checkCases(cases);
}

NAMESPACE_TEST_F(FdiskTest, Gpt) {
  const std::string head =
      "Disklabel type: gpt\nDisk identifier: 12345678-9abc-def0-1122-334455667788\n"
      "Device Start End Sectors Size Type Name\n";
  const std::string disk = "Disk g: 8388608 bytes, 16384 sectors\n";
  const std::string size = "8388608";
  // 16384 sectors, entries in 2..33: usable 34 to 16350.
  struct Row {
    std::vector<std::string> gen;
    std::string out, err;
  } rows[] = {
      {{size, "--part", "1:linux:2048:4095:root", "--part", "3:swap:4096:6143:swap"},
       disk + head +
           "g1 2048 4095 2048 1.0M Linux filesystem root\n"
           "g3 4096 6143 2048 1.0M Linux swap swap\n",
       ""},
      {{size, "--part", "1:efi:34:16350:", "--part",
        "2:01234567-89ab-cdef-0123-456789abcdef:0:0:x"},
       disk + head + "g1 34 16350 16317 8.0M EFI System \n",
       "fdisk: g: partition 2 lies outside the disk\n"},
      {{size, "--part", "1:linux:34:16351:x"},
       disk + head,
       "fdisk: g: partition 1 lies outside the disk\n"},
      {{size, "--part", "1:linux:33:100:x"},
       disk + head,
       "fdisk: g: partition 1 lies outside the disk\n"},
      {{size, "--part", "1:linux:100:99:x"},
       disk + head,
       "fdisk: g: partition 1 lies outside the disk\n"},
      {{size, "--part", "1:linux:2048:4095:a", "--part", "2:linux:8192:9000:b", "--part",
        "3:linux:3000:3500:c"},
       disk + head +
           "g1 2048 4095 2048 1.0M Linux filesystem a\n"
           "g2 8192 9000 809 405K Linux filesystem b\n",
       "fdisk: g: partition 3 overlaps another partition\n"},
      {{size, "--part", "2:linux:2048:4095:a", "--part", "1:linux:4095:4095:b"},
       disk + head + "g1 4095 4095 1 512 Linux filesystem b\n",
       "fdisk: g: partition 2 overlaps another partition\n"},
      {{size, "--part", "1:linux:2048:4095:a", "--no-unique", "1"},
       disk + head,
       "fdisk: g: partition 1 has no unique GUID\n"},
      {{size, "--part", "1:linux:2048:4095:\U0001F600x\u00e9"},
       disk + head + "g1 2048 4095 2048 1.0M Linux filesystem \U0001F600x\u00e9\n",
       ""},
      {{size, "--part", "1:linux:2048:4095:ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789tail"},
       disk + head +
           "g1 2048 4095 2048 1.0M Linux filesystem ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n",
       ""},
      // The name field is the rest of the entry, however long.
      {{size, "--entry-size", "256", "--part", "1:linux:2048:4095:" + std::string(100, 'n')},
       disk + head + "g1 2048 4095 2048 1.0M Linux filesystem " + std::string(100, 'n') + "\n",
       ""},
      {{size, "--flip", "572", "--part", "1:linux:2048:4095:a"},
       "",
       "fdisk: g: invalid GPT header checksum\n"},
      {{size, "--flip", "512", "--part", "1:linux:2048:4095:a"},
       "",
       "fdisk: g: protective MBR has no GPT header\n"},
      // A protective MBR is a DOS table: without a valid boot indicator it
      // is none, and no GPT is looked for behind it.
      {{size, "--flip", "446", "--part", "1:linux:2048:4095:a"},
       "",
       "fdisk: g: no recognized partition table\n"},
      {{size, "--flip", "1056", "--part", "1:linux:2048:4095:a"},
       "",
       "fdisk: g: invalid GPT entry-array checksum\n"},
      {{size, "--entry-size", "100"}, "", "fdisk: g: invalid GPT entry geometry\n"},
      {{size, "--entries", "0"}, "", "fdisk: g: invalid GPT entry geometry\n"},
      {{size, "--first-usable", "1"}, "", "fdisk: g: invalid GPT usable-sector geometry\n"},
      {{size, "--last-usable", "16384"}, "", "fdisk: g: invalid GPT usable-sector geometry\n"},
      {{size, "--first-usable", "100", "--last-usable", "99"},
       "",
       "fdisk: g: invalid GPT usable-sector geometry\n"},
  };
  for (const Row& r : rows) {
    std::string label;
    for (const std::string& a : r.gen) label += a + " ";
    if (!gpt("g", r.gen)) GTEST_SKIP() << "needs python3 for the GPT generator";
    RunResult got = run("fdisk", {"-l", "g"});
    EXPECT_EQ(got.out, r.out) << label;
    EXPECT_EQ(got.err, r.err) << label;
    EXPECT_EQ(got.status, r.err.empty() ? 0 : 1) << label;
    unlink(path("g").c_str());
  }
  // A GPT image cut short: its header names sectors past the end.
  ASSERT_TRUE(gpt("g", {size, "--part", "1:linux:2048:4095:a"}));
  ASSERT_EQ(truncate(path("g").c_str(), 1024), 0);
  checkCases({{{"fdisk", "-l", "g"}, "", "", "fdisk: g: invalid GPT usable-sector geometry\n", 1}});
}

// Partition names come from the disk: on a terminal control bytes show as
// "?", to anything else as they are.
NAMESPACE_TEST_F(FdiskTest, NamesOnATerminal) {
  if (!gpt("g", {"8388608", "--part", "1:linux:2048:4095:a\x1b[2J\tb\x7f\u00e9"}))
    GTEST_SKIP() << "needs python3 for the GPT generator";
  const std::string listing =
      "Disk g: 8388608 bytes, 16384 sectors\nDisklabel type: gpt\n"
      "Disk identifier: 12345678-9abc-def0-1122-334455667788\n"
      "Device Start End Sectors Size Type Name\n"
      "g1 2048 4095 2048 1.0M Linux filesystem ";
  const struct {
    bool terminal;
    std::string name;
  } rows[] = {{true, "a?[2J?b?\u00e9"}, {false, "a\x1b[2J\tb\x7f\u00e9"}};
  for (const auto& row : rows) {
    RunResult r = kez({"fdisk", "-l", "g"}, {.terminal = row.terminal, .terminalColumns = 80});
    EXPECT_EQ(r, (RunResult{listing + row.name + "\n", "", 0})) << row.terminal;
  }
}

// A disk of 4096-byte logical sectors: the header is read at byte 4096 and
// sectors count 4096 bytes, while the MBR listing still counts 512.
NAMESPACE_TEST_F(FdiskTest, LoopDeviceOf4096ByteSectors) {
  if (!gpt("g", {"8388608", "--sector", "4096", "--part", "1:linux:256:511:root"})) {
    GTEST_SKIP() << "needs python3 for the GPT generator";
  }
  std::optional<test::LoopDevice> loop = test::LoopDevice::attach(path("g"), false, 4096);
  if (!loop) return;
  const std::string& dev = loop->path();
  checkCases({{{"fdisk", "-l", dev},
               "",
               "Disk " + dev + ": 8388608 bytes, 2048 sectors\nDisklabel type: gpt\n" +
                   "Disk identifier: 12345678-9abc-def0-1122-334455667788\n" +
                   "Device Start End Sectors Size Type Name\n" + dev +
                   "p1 256 511 256 1.0M Linux filesystem root\n",
               "",
               0}});
  // Read as 512-byte sectors, the same image has no header at byte 512.
  checkCases({{{"fdisk", "-l", "g"}, "", "", "fdisk: g: protective MBR has no GPT header\n", 1}});
}

// Without devices: the entries of /sys/class/block that are no partitions
// and have a node in /dev, here a sysfs and a /dev of the test's own.
NAMESPACE_TEST_F(FdiskTest, DevicesFromSysfs) {
  std::string m;
  setSlot(m, 1, 0, 0x83, 2048, 2048);
  image("m", m, 1 << 20);
  image("z", "", 1 << 20);
  const std::string mPath = path("m"), zPath = path("z"), devfs = path("devfs");
  makeDir("devfs");
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    // A /dev of the test's own, with the null device the harness needs.
    std::string null = devfs + "/null";
    close(open(null.c_str(), O_CREAT | O_WRONLY, 0644));
    if (mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        symlink(zPath.c_str(), (devfs + "/aa").c_str()) != 0 ||
        symlink(mPath.c_str(), (devfs + "/aa1").c_str()) != 0 ||
        symlink(mPath.c_str(), (devfs + "/bb").c_str()) != 0 ||
        mount(devfs.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/sys/class/block", "tmpfs", 0, nullptr) != 0) {
      perror("setting up");
      return 2;
    }
    mkdir("/sys/class/block/aa", 0755);
    mkdir("/sys/class/block/aa1", 0755);
    close(open("/sys/class/block/aa1/partition", O_CREAT | O_WRONLY, 0644));
    mkdir("/sys/class/block/bb", 0755);
    mkdir("/sys/class/block/nonode", 0755);
    RunResult k = kez({"fdisk", "-l"});
    printf("%d\n%s--\n%s", k.status, k.out.c_str(), k.err.c_str());
    // A sysfs without the block class.
    if (mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr) != 0) {
      perror("mount");
      return 2;
    }
    k = kez({"fdisk", "-l", "--"});
    printf("%d %s%s", k.status, k.out.c_str(), k.err.c_str());
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->out,
            "1\n\nDisk /dev/bb: 1048576 bytes, 2048 sectors\nDevice Start End Sectors Type Boot\n"
            "/dev/bb1 2048 4095 2048 83 \n--\n"
            "fdisk: /dev/aa: no recognized partition table\n"
            "1 fdisk: open /sys/class/block: no such file or directory\n")
      << *r;
}

}  // namespace
}  // namespace kez
