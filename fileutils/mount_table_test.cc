/*
 * Checks the mount table functions, mostly on fixed text and hand-made entries, so the results do
 * not depend on the machine. The exceptions are the read of this process's own table and the
 * device paths, which use the running system. Table rows pair an input with its result and print
 * the input when they fail.
 */
#include "fileutils/mount_table.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <iterator>

namespace kez {
namespace {

TEST(UnescapeMountField, DecodesOnceLeftToRight) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"/mnt/a\\040b", "/mnt/a b"},
      {"\\011\\012\\134", "\t\n\\"},
      {"\\134040", "\\040"},  // a decoded backslash is not decoded again
      {"\\134\\040", "\\ "},
      {"\\041\\04", "\\041\\04"},
      {"end\\", "end\\"},
      {"\\", "\\"},
      {"", ""},
  };
  // A lone or cut-off backslash and the unlisted code "\041" must come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(unescapeMountField(c.in), c.want) << c.in;
}

TEST(PseudoFilesystemTypes, SortedSetOfNineteen) {
  EXPECT_TRUE(std::is_sorted(std::begin(pseudoFilesystemTypes), std::end(pseudoFilesystemTypes)));
  // is_sorted accepts equal neighbours, so duplicates need this second check; in a sorted list
  // they can only be adjacent.
  EXPECT_EQ(std::adjacent_find(std::begin(pseudoFilesystemTypes), std::end(pseudoFilesystemTypes)),
            std::end(pseudoFilesystemTypes));
  for (const char* t : {"proc", "sysfs", "cgroup2", "fuse.portal", "autofs", "tracefs"})
    EXPECT_TRUE(isPseudoFilesystemType(t)) << t;
  // "fuse" is only the start of listed names, and an empty type would match if the array had
  // unfilled places.
  for (const char* t : {"ext4", "tmpfs", "devtmpfs", "overlay", "", "fuse"})
    EXPECT_FALSE(isPseudoFilesystemType(t)) << t;
}

TEST(ParseMountInfoLine, FieldsAndMalformedLines) {
  // One list takes all the calls, so a malformed line that was wrongly appended would show in the
  // count below.
  std::vector<MountInfo> m;
  parseMountInfoLine("36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/ro\\040ot rw",
                     &m);
  parseMountInfoLine("1 2 0:1 / /x rw - tmpfs", &m);                // one field after "-"
  parseMountInfoLine("1 2 0:1 / /x rw shared:2 proc proc rw", &m);  // no "-"
  parseMountInfoLine("1 - a b", &m);                                // too few fields
  // Runs of blanks, tabs and a closing carriage return only part fields; none may end up in a
  // value or make an empty field.
  parseMountInfoLine("\t1  2 0:1 /\t/y rw - \tproc\tnone   rw\r", &m);
  // Two of the five lines are well formed. Asserted because the checks after it index the list.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].mountpoint, "/mnt/a b");
  EXPECT_EQ(m[0].fstype, "ext3");
  EXPECT_EQ(m[0].source, "/dev/ro ot");
  EXPECT_EQ(m[1].mountpoint, "/y");
  EXPECT_EQ(m[1].fstype, "proc");
  EXPECT_EQ(m[1].source, "none");
  EXPECT_EQ(m[0].device, makedev(98, 0));
  EXPECT_EQ(m[1].device, makedev(0, 1));
}

// 4294967295 is the largest 32-bit value and 4294967296 the first one refused. Signs, a hex
// prefix, an empty part and a trailing newline are refused too.
TEST(ParseDeviceNumber, DecimalMajorColonMinor) {
  struct {
    const char* in;
    bool ok;
    unsigned major, minor;
  } cases[] = {
      {"8:1", true, 8, 1},
      {"259:0", true, 259, 0},
      {"4294967295:4294967295", true, 4294967295u, 4294967295u},
      {"4294967296:0", false, 0, 0},
      {"8:", false, 0, 0},
      {":1", false, 0, 0},
      {"8:1\n", false, 0, 0},
      {"+8:1", false, 0, 0},
      {"8:-1", false, 0, 0},
      {"8:1:2", false, 0, 0},
      {"0x8:1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    dev_t d = 0;
    ASSERT_EQ(parseDeviceNumber(c.in, &d), c.ok) << c.in;
    // A refused text has no number to compare, so only the returned flag counts.
    if (!c.ok) continue;
    EXPECT_EQ(major(d), c.major) << c.in;
    EXPECT_EQ(minor(d), c.minor) << c.in;
  }
}

// Covers leading blanks, empty and one-field lines, which give nothing, and a last line without a
// newline.
TEST(MountPointsOf, SecondFieldOfEachLine) {
  const struct {
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"/dev/sda1 / ext4 rw 0 0\ntmpfs /mnt\\040x tmpfs rw 0 0", {"/", "/mnt x"}},
      {"  proc\t/proc proc\n\noneField\n\v a \f/b\r\n", {"/proc", "/b"}},
      {"a /x\\134040 t\r", {"/x\\040"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mountPointsOf(c.text), c.want) << c.text;
}

TEST(FindMount, LongestMountPointFirstAmongEquals) {
  // "/data" and "/data/" are the same mount point once cleaned, so the order of these two entries
  // decides which one is found.
  std::vector<MountInfo> m = {
      {"root", "/", "ext4"},         {"first", "/data", "xfs"}, {"second", "/data/", "tmpfs"},
      {"deep", "/data/x/y", "ext4"}, {"other", "/dat", "ext4"},
  };
  EXPECT_EQ(findMount("/", m).source, "root");
  EXPECT_EQ(findMount("/data", m).source, "first");
  EXPECT_EQ(findMount("/data/x", m).source, "first");
  EXPECT_EQ(findMount("/data/x/y/z", m).source, "deep");
  // "/data/x/y" is a prefix of this path as text but not as a directory, so the shorter "/data"
  // wins.
  EXPECT_EQ(findMount("/data/x/yz", m).source, "first");
  // Both "/dat" and "/data" begin this name without a slash after them, which leaves only the
  // root.
  EXPECT_EQ(findMount("/database", m).source, "root");
  // An empty table gives the placeholder entry instead of a failure.
  MountInfo none = findMount("/a", {});
  EXPECT_EQ(none.source, "-");
  EXPECT_EQ(none.mountpoint, "/");
  EXPECT_EQ(none.fstype, "");
}

TEST(ReadMountInfo, ReadsThisProcessTable) {
  Result<std::vector<MountInfo>> r = readMountInfo();
  ASSERT_TRUE(r.ok()) << r.err.str();
  // Only the root mount is looked for, since the other entries differ from system to system.
  EXPECT_TRUE(std::any_of(r.value.begin(), r.value.end(),
                          [](const MountInfo& m) { return m.mountpoint == "/"; }));
  Result<std::vector<MountInfo>> missing = readMountInfo("/nonexistent/mountinfo");
  EXPECT_EQ(missing.err.str(), "open /nonexistent/mountinfo: no such file or directory");
}

TEST(CanonicalDevice, ResolvesOnlyDevicePaths) {
  // Exactly the five-character prefix already counts as a device path, so it is resolved and loses
  // its slash.
  EXPECT_EQ(canonicalDevice("/dev/"), "/dev");
  EXPECT_EQ(canonicalDevice("tmpfs"), "tmpfs");
  // A path that cannot be resolved comes back as given, not as an error.
  EXPECT_EQ(canonicalDevice("/dev/no-such-device-here"), "/dev/no-such-device-here");
  EXPECT_EQ(canonicalDevice("/dev/../dev/null"), "/dev/null");
}

}  // namespace
}  // namespace kez
