// How the storage applets say that their standard output was lost, with
// standard output on /dev/full: the whole line and the status.
#include <gtest/gtest.h>

#include <string>

#include "storage/partition_image_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class StorageLostOutput : public test::PartitionImageTest {};

CLI_TEST_F(StorageLostOutput, Cases) {
  const std::string plain = "write error: write /dev/stdout: no space left on device\n";
  std::string sector;
  setSlot(sector, 1, 0, 0x83, 2048, 204800);
  image("disk", sector, 1 << 30);
  test::makeImage(path("fs"), "", 8 << 20);
  test::RunResult made = kez({"mkfs.ext2", "-F", "fs"});
  ASSERT_EQ(made.status, 0) << made;
  writeFile("text", "words\n");
  test::RunOptions o;
  o.stdoutFile = "/dev/full";
  checkCases(
      {
          {{"sfdisk", "-d", "disk"}, "", "", "sfdisk: " + plain, 1},
          {{"fdisk", "-l", "disk"}, "", "", "fdisk: " + plain, 1},
          {{"blkid", "fs"}, "", "", "blkid: " + plain, 1},
          {{"file", "text"}, "", "", "file: " + plain, 1},
          {{"fsck.ext2", "fs"}, "", "", "fsck.ext2: write error: No space left on device\n", 8},
          {{"blockdev", "--report", "text"}, "", "", "blockdev: " + plain, 1},
          {{"lsblk"}, "", "", "lsblk: " + plain, 1},
      },
      o);
}

}  // namespace
}  // namespace kez
