// lsblk over a fixture sysfs tree and mount table made in the test's
// directory, read through readBlockDevices' parameters; the command line is
// checked down its usage errors and once on the machine's own sysfs.
#include "storage/lsblk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;

// Tests build a sysfs tree and a mount table under the test directory with device and link, then
// call list, which runs option parsing, device reading and rendering as one chain. Nothing here
// reads the machine's own devices except the last check in CommandLine.
class LsblkTest : public CliTest {
 protected:
  // A device directory rel with the given attribute files.
  void device(const std::string& rel, const std::map<std::string, std::string>& attrs) {
    makeDir(rel);
    for (const auto& [name, value] : attrs) {
      // An attribute such as "dm/uuid" lives in a subdirectory, so "dm" has to exist before the
      // file can be written. Only the first path component is made, so deeper names would not
      // work.
      if (name.find('/') != std::string::npos) makeDir(rel + "/" + name.substr(0, name.find('/')));
      // The values get the newline that sysfs puts after them, so the expected output also shows
      // that the reader strips it.
      writeFile(rel + "/" + name, value + "\n");
    }
  }
  // The target is stored as written and resolves from the link's own directory, so "../../devices"
  // under sys/class/block leads to sys/devices.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), path(rel).c_str()), 0) << rel;
  }

  // Disks and partitions linked in the way sysfs links them, partitions
  // found under a directory named "block" or after themselves, mapper, md
  // and loop devices, and a partition whose disk is missing.
  void makeFixture() {
    makeDir("sys/class/block");
    const std::string pci = "sys/devices/pci0/block/";
    device(pci + "sda", {{"dev", "8:0"}, {"size", "2048"}, {"removable", "0"}, {"ro", "0"}});
    device(pci + "sda/sda1", {{"dev", "8:1"}, {"size", "1024"}, {"partition", "1"}});
    device(pci + "sda/sda2", {{"dev", "8:2"}, {"size", "1000"}, {"partition", "2"}});
    // No sdb is linked or given attributes, so sdb3 has no disk to hang under and is missing from
    // the expected lists.
    device(pci + "sdb/sdb3", {{"dev", "8:19"}, {"partition", "3"}});
    for (const char* n : {"sda", "sda/sda1", "sda/sda2", "sdb/sdb3"}) {
      // For "sda" rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name;
      // "sda/sda1" becomes "sda1".
      link("../../devices/pci0/block/" + std::string(n),
           "sys/class/block/" + std::string(n).substr(std::string(n).rfind('/') + 1));
    }
    // These are real directories directly under "block", so the parent directory's name cannot
    // tell the disk of nvme0n1p1; it has to come from the partition's own name.
    device("sys/class/block/nvme0n1", {{"dev", "259:0"}});
    device("sys/class/block/nvme0n1p1", {{"dev", "259:1"}, {"partition", "1"}});
    device("sys/devices/mmc/mmcblk0", {{"dev", "179:0"}});
    // Here the parent directory bears the partition's own name, which is no use as a disk name
    // either.
    device("sys/devices/mmc/mmcblk0p2/mmcblk0p2", {{"dev", "179:2"}, {"partition", "2"}});
    link("../../devices/mmc/mmcblk0", "sys/class/block/mmcblk0");
    link("../../devices/mmc/mmcblk0p2/mmcblk0p2", "sys/class/block/mmcblk0p2");
    // Eight sectors of 512 bytes make the 4096 bytes shown as 4.0K, and the uuid's prefix makes
    // the type crypt.
    device("sys/class/block/dm-0",
           {{"dev", "253:0"}, {"size", "8"}, {"ro", "1"}, {"dm/uuid", "CRYPT-LUKS2-0a1b"}});
    device("sys/class/block/dm-1", {{"dev", "253:1"}, {"dm/uuid", "LVM-x"}});
    device("sys/class/block/md0", {{"dev", "9:0"}, {"md/level", "raid1"}});
    device("sys/class/block/loop0", {{"dev", "7:0"}, {"size", "0"}, {"removable", "1"}});
    device("sys/class/block/sr0", {{"dev", "11:0"}});
    // Lines match a device by major:minor, or by source as with /dev/md0, whose 0:5 belongs to no
    // device here. Malformed lines are skipped without an error, and \040 in a mount point decodes
    // to a space.
    writeFile("mountinfo",
              "20 1 8:1 / /boot rw - ext4 /dev/sda1 rw\n"
              "garbage line\n"
              "21 1 253:0 / /srv/a rw shared:1 - ext4 /dev/mapper/x rw\n"
              "- 1 253:0 / /not/this rw - ext4 /dev/dm-0 rw\n"
              "22 1 253:0 /sub /srv/b\\040c rw - ext4 /dev/mapper/x rw\n"
              "23 1 0:5 / /mnt rw - ext4 /dev/md0 rw\n"
              "24 1 0:6 / /short -\n");
  }

  std::string list(const Args& args) {
    Result<LsblkOptions> o = parseLsblkOptions(args);
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(o.ok()) << o.err.str();
    Result<std::vector<BlockDevice>> d =
        readBlockDevices(path("sys/class/block"), path("mountinfo"));
    EXPECT_TRUE(d.ok()) << d.err.str();
    return renderLsblk(o.value, d.value);
  }
};

CLI_TEST_F(LsblkTest, FixtureTree) {
  makeFixture();
  // Rows are sorted by name with partitions indented under their disk. A device without mounts
  // still gets the separator, hence the trailing spaces.
  EXPECT_EQ(list({}),
            "NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\n"
            "dm-0 253:0 0 4.0K 1 crypt /srv/a,/srv/b c\n"
            "dm-1 253:1 0 0 0 lvm \n"
            "loop0 7:0 1 0 0 loop \n"
            "md0 9:0 0 0 0 raid1 /mnt\n"
            "mmcblk0 179:0 0 0 0 disk \n"
            "  mmcblk0p2 179:2 0 0 0 part \n"
            "nvme0n1 259:0 0 0 0 disk \n"
            "  nvme0n1p1 259:1 0 0 0 part \n"
            "sda 8:0 0 1.0M 0 disk \n"
            "  sda1 8:1 0 512K 0 part /boot\n"
            "  sda2 8:2 0 500K 0 part \n"
            "sr0 11:0 0 0 0 rom \n");
  // KNAME is printed without the tree indent, and -b gives plain bytes: 1000 sectors become
  // 512000.
  EXPECT_EQ(list({"-o", "kname,size", "-b", "-n"}),
            "dm-0 4096\ndm-1 0\nloop0 0\nmd0 0\nmmcblk0 0\nmmcblk0p2 0\nnvme0n1 0\n"
            "nvme0n1p1 0\nsda 1048576\nsda1 524288\nsda2 512000\nsr0 0\n");
  // The second --output replaces the first rather than adding to it, and column names match in
  // either case.
  EXPECT_EQ(list({"--output", "name", "-a", "--output", "Name,mountpoint,rm,ro,maj:min",
                  "--noheadings", "--bytes", "--all"}),
            "dm-0 /srv/a,/srv/b c 0 1 253:0\n"
            "dm-1  0 0 253:1\n"
            "loop0  1 0 7:0\n"
            "md0 /mnt 0 0 9:0\n"
            "mmcblk0  0 0 179:0\n"
            "  mmcblk0p2  0 0 179:2\n"
            "nvme0n1  0 0 259:0\n"
            "  nvme0n1p1  0 0 259:1\n"
            "sda  0 0 8:0\n"
            "  sda1 /boot 0 0 8:1\n"
            "  sda2  0 0 8:2\n"
            "sr0  0 0 11:0\n");
}

CLI_TEST_F(LsblkTest, MissingFilesGiveEmptyValues) {
  // No dev attribute and no mountinfo exist here; both only leave columns empty. A missing class
  // directory, below, is an error.
  makeDir("sys/class/block/sdz");
  EXPECT_EQ(list({}), "NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\nsdz  0 0 0 disk \n");
  Result<std::vector<BlockDevice>> d = readBlockDevices(path("nosuch"), path("mountinfo"));
  EXPECT_FALSE(d.ok());
}

TEST(LsblkParent, Inferred) {
  // Trailing digits go first, then a "p" that follows a digit: "nvme0n1p2" loses "p2", while "p1"
  // keeps its "p". Without trailing digits the name comes back unchanged.
  const std::pair<std::string, std::string> rows[] = {
      {"nvme0n1p2", "nvme0n1"},
      {"mmcblk0p1", "mmcblk0"},
      {"sda1", "sda"},
      {"sdb13", "sdb"},
      {"p1", "p"},
      {"loop0p", "loop0p"},
      {"xp1a", "xp1a"},
      {"", ""},
      {"123", ""},
  };
  for (const auto& [name, parent] : rows) EXPECT_EQ(inferBlockParent(name), parent) << name;
}

CLI_TEST_F(LsblkTest, CommandLine) {
  // Short options cannot be bundled, "--" ends the options, and columns are upper-cased before
  // lookup, so "foo" is reported as "FOO".
  checkCases({
      {{"lsblk", "-bn"}, "", "", "lsblk: unsupported option or operand \"-bn\"\n", 1},
      {{"lsblk", "sda"}, "", "", "lsblk: unsupported option or operand \"sda\"\n", 1},
      {{"lsblk", "--output=NAME"},
       "",
       "",
       "lsblk: unsupported option or operand \"--output=NAME\"\n",
       1},
      {{"lsblk", "--", "-b"}, "", "", "lsblk: unsupported option or operand \"-b\"\n", 1},
      {{"lsblk", "-o", "name,foo"}, "", "", "lsblk: unknown column \"FOO\"\n", 1},
      {{"lsblk", "-o", "name,,size"}, "", "", "lsblk: unknown column \"\"\n", 1},
      {{"lsblk", "-o"}, "", "", "lsblk: -o requires a column list\n", 1},
      {{"lsblk", "-b", "--output"}, "", "", "lsblk: -o requires a column list\n", 1},
  });
  // The machine's own devices: only the shape is known.
  test::RunResult r = kez({"lsblk", "-o", "kname"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.substr(0, 6), "KNAME\n") << r;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kez
