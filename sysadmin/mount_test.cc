/*
 * Checks the pure helpers for option text, device numbers and umount order directly, then drives
 * whole command lines of mount, umount and mknod. Refused command lines are compared by error text
 * and status. Tests that need real mounts or device nodes run a callback in new namespaces, which
 * prints a transcript of each step; the test then compares that transcript as one text. Steps in
 * such a callback build on each other, so a changed mount or a new line of output has to be
 * matched in the expected text.
 */
#include "sysadmin/mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fileutils/mount_table.h"
#include "frame/output.h"
#include "sysadmin/sysadmin_applets.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::RunResult;

// Each row gives an option text with the flag bits and data it must leave. In the third row "rw"
// undoes "ro", and the unknown word "foo" follows "mode=0755" into the data. "atime" after
// "relatime,strictatime" takes nothing away, because it clears MS_NOATIME alone.
TEST(MountOptions, WordsApplyLeftToRight) {
  struct Row {
    std::string text;
    unsigned long flags;
    std::string data;
  } rows[] = {
      {"", 0, ""},
      {",,", 0, ""},
      {"ro,rw,noatime,mode=0755,foo", MS_NOATIME, "mode=0755,foo"},
      {"rw,ro", MS_RDONLY, ""},
      {"nosuid,suid,nodev,noexec,exec", MS_NODEV, ""},
      {"rbind,runbindable", MS_BIND | MS_REC | MS_UNBINDABLE, ""},
      {"rprivate,rslave,rshared", MS_REC | MS_PRIVATE | MS_SLAVE | MS_SHARED, ""},
      {"relatime,strictatime,atime", MS_RELATIME | MS_STRICTATIME, ""},
      {"noatime,atime,nodiratime,diratime", 0, ""},
      {"sync,remount,dirsync,nosymfollow,silent,defaults", 16 | 32 | 128 | 256 | 32768, ""},
      // Whole items, exact case; a word with "=" is data.
      {"RO,ro=1,,size=64k,bindx", 0, "RO,ro=1,size=64k,bindx"},
  };
  for (const Row& row : rows) {
    MountFlagsAndData m = parseMountOptions(row.text);
    EXPECT_EQ(m.flags, row.flags) << row.text;
    EXPECT_EQ(m.data, row.data) << row.text;
  }
}

// Fixed values pin the layout itself, and the comparison with makedev shows that programs using
// the C library read the same numbers back.
TEST(MountOptions, DeviceNumbers) {
  EXPECT_EQ(linuxMakeDevice(8, 1), 0x801u);
  // 4096 is bit 12 of the major, the first of its high part, and lands on bit 44; 256 is bit 8 of
  // the minor and lands on bit 20.
  EXPECT_EQ(linuxMakeDevice(4096, 256), (uint64_t{1} << 44) + (uint64_t{1} << 20));
  // The same layout the C library builds, over values crossing every field.
  for (uint32_t major : {0u, 1u, 0xfffu, 0x1000u, 0xabcdefu, 0xffffffffu}) {
    for (uint32_t minor : {0u, 0xffu, 0x100u, 0x12345u, 0xffffffffu}) {
      EXPECT_EQ(linuxMakeDevice(major, minor), makedev(major, minor)) << major << ":" << minor;
    }
  }
}

// The table text mixes ordinary lines with the odd ones: an escaped space, a line of one field, an
// empty line, leading blanks, a tab between fields and a last line without a newline.
TEST(MountOptions, UmountAllOrder) {
  std::string table =
      "/dev/sda1 / ext4 rw 0 0\n"
      "tmpfs /mnt tmpfs rw 0 0\n"
      "tmpfs /mnt/data\\040x tmpfs rw 0 0\n"
      "oneField\n"
      "\n"
      "  proc\t/proc proc rw 0 0\n"
      "tmpfs /mnt/dat tmpfs rw 0 0";
  // Lengths run 11, 8, 8, 5, 4, 2. "/named/b" and "/mnt/dat" tie at 8, and the named one comes
  // first because the sort is stable. "/" is absent.
  std::vector<std::string> want = {"/mnt/data x", "/named/b", "/mnt/dat", "/proc", "/mnt", "/a"};
  EXPECT_EQ(umountAllTargets({"/a", "/named/b"}, table), want);
}

class MountCli : public test::CliTest {};

// The last two columns are the expected error text and status; rows with an empty error text pin
// the silent refusals. In "-m x p" the "x" is taken as the mode and is not octal, so that row
// fails without a message too.
NAMESPACE_TEST_F(MountCli, CommandLineErrors) {
  checkCases({
      {{"mount", "a"}, "", "", "mount: expected DEVICE DIRECTORY\n", 1},
      {{"mount", "a", "b", "c"}, "", "", "mount: expected DEVICE DIRECTORY\n", 1},
      {{"mount", "-o", "remount,ro", "/"}, "", "", "mount: expected DEVICE DIRECTORY\n", 1},
      {{"mount", "-w"}, "", "", "mount: unsupported option \"-w\"\n", 1},
      {{"mount", "-rt", "x"}, "", "", "mount: unsupported option \"-rt\"\n", 1},
      {{"mount", "-"}, "", "", "mount: unsupported option \"-\"\n", 1},
      {{"mount", "-t"}, "", "", "", 1},
      {{"mount", "-t", "tmpfs", "-o"}, "", "", "", 1},
      {{"mount", "--", "-w"}, "", "", "mount: expected DEVICE DIRECTORY\n", 1},
      {{"umount", "-x"}, "", "", "umount: unsupported option -x\n", 1},
      {{"umount", "-fax"}, "", "", "umount: unsupported option -x\n", 1},
      {{"umount", "--"}, "", "", "umount: unsupported option \"--\"\n", 1},
      {{"umount", "-f", "--", "x"}, "", "", "umount: unsupported option \"--\"\n", 1},
      {{"umount", "-"}, "", "", "umount: missing operand\n", 1},
      {{"umount", "--lazyx", "/x"}, "", "", "umount: unsupported option \"--lazyx\"\n", 1},
      {{"umount"}, "", "", "umount: missing operand\n", 1},
      {{"umount", "-", "-fl"}, "", "", "umount: missing operand\n", 1},
      {{"mknod", "g", "p", "1", "2"}, "", "", "", 1},
      {{"mknod", "-m", "9", "x", "p"}, "", "", "", 1},
      {{"mknod", "-m", "x", "p"}, "", "", "", 1},
      {{"mknod", "-m", "77777777777", "x", "p"}, "", "", "", 1},
      {{"mknod", "-m"}, "", "", "", 1},
      {{"mknod", "-m", "644"}, "", "", "", 1},
      {{"mknod", "--", "x"}, "", "", "mknod: missing operand\n", 1},
      {{"mknod", "-m", "644", "--", "x"}, "", "", "mknod: missing operand\n", 1},
      {{"mknod", "-m", "644", "-m", "x"}, "", "", "mknod: invalid type \"x\"\n", 1},
      {{"mknod", "-x", "y"}, "", "", "mknod: invalid type \"y\"\n", 1},
      {{"mknod", "x", "b", "1"}, "", "", "", 1},
      {{"mknod", "x", "c", "1", "4294967296"},
       "",
       "",
       "mknod: invalid minor device number \"4294967296\"\n",
       1},
      {{"mknod", "x", "c", "+1", "2"}, "", "", "mknod: invalid major device number \"+1\"\n", 1},
      {{"mknod", "x", "b", "-1", "2"}, "", "", "mknod: invalid major device number \"-1\"\n", 1},
      {{"mknod", "x", "b", "4294967296", "x"},
       "",
       "",
       "mknod: invalid major device number \"4294967296\"\n",
       1},
      {{"mknod", "x", "c", "8", "one"}, "", "", "mknod: invalid minor device number \"one\"\n", 1},
      {{"mknod", "x", "c", "8", ""}, "", "", "mknod: invalid minor device number \"\"\n", 1},
      {{"mknod", "x", "q"}, "", "", "mknod: invalid type \"q\"\n", 1},
      {{"mknod", "x", "pp"}, "", "", "mknod: invalid type \"pp\"\n", 1},
      {{"mknod", "x"}, "", "", "mknod: missing operand\n", 1},
      {{"mknod", "-m", "600", "x"}, "", "", "mknod: missing operand\n", 1},
  });
  // A refusal must come before the kernel call, so none of these lines may have left a node
  // behind.
  EXPECT_FALSE(exists("x"));
  EXPECT_FALSE(exists("g"));
}

// Shows that the umask also narrows a mode given with -m: under 022 the default 0666 becomes 0644
// and 0777 becomes 0755.
NAMESPACE_TEST_F(MountCli, MknodFifoTakesTheUmask) {
  RunResult r = test::runFunction([&] {
    umask(022);
    int a = cmdMknod({path("f"), "p"});
    int b = cmdMknod({"-m", "0777", path("g"), "p"});
    int c = cmdMknod({path("f"), "p"});
    // Packs three statuses into one number. The expected 1 means that the first two calls gave 0
    // and the third, which names the existing "f" again, gave 1.
    return a * 100 + b * 10 + c;
  });
  EXPECT_EQ(r, (RunResult{"", "mknod: file exists\n", 1}));
  EXPECT_TRUE(S_ISFIFO(info("f").st_mode));
  EXPECT_EQ(modeOf("f"), 0644u);
  EXPECT_EQ(modeOf("g"), 0755u);
}

// Block and character devices, as root on a tmpfs of a private mount
// namespace.
NAMESPACE_TEST_F(MountCli, MknodDevices) {
  // The kernel lets a user namespace make no device nodes, so a new mount namespace alone is used
  // below and real root is required.
  if (geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  makeDir("t");
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    if (mount("none", path("t").c_str(), "tmpfs", 0, nullptr) != 0) return 125;
    // Matters for the "t/c" row, which has no -m and so ends as 644; the bits of 600 and 640 are
    // untouched by 022.
    umask(022);
    struct Row {
      Args args;
      // The name is kept apart from the arguments because its place among them shifts with -m.
      const char* name;
    } rows[] = {
        {{"-m", "600", "t/d", "b", "8", "1"}, "t/d"},
        {{"t/c", "c", "259", "70000"}, "t/c"},
        {{"-m", "640", "t/u", "u", "1", "3"}, "t/u"},
    };
    for (const Row& row : rows) {
      RunResult k = kez([&] {
        Args a = row.args;
        a.insert(a.begin(), "mknod");
        return a;
      }());
      struct stat st {};
      // A failed row prints its status and message into the transcript, so the comparison at the
      // end shows what went wrong.
      if (k.status != 0 || lstat(path(row.name).c_str(), &st) != 0) {
        printf("%s: %d %s", row.name, k.status, k.err.c_str());
        continue;
      }
      // major and minor take the stored number apart again. 70000 does not fit in the minor's low
      // 8 bits, so "t/c" also checks its high part.
      printf("%s %s %o %u:%u\n", row.name, S_ISBLK(st.st_mode) ? "blk" : "chr", st.st_mode & 07777,
             major(st.st_rdev), minor(st.st_rdev));
    }
    return 0;
  });
  // Without a result from the namespaces there is nothing to compare.
  if (!r) return;
  EXPECT_EQ(*r, (RunResult{"t/d blk 600 8:1\nt/c chr 644 259:70000\nt/u chr 640 1:3\n", "", 0}));
}

// The options field of the last mount on point in /proc/self/mounts, or
// "none".
std::string optionsOf(const std::string& point) {
  std::ifstream f("/proc/self/mounts");
  std::string line, found = "none";
  while (std::getline(f, line)) {
    std::istringstream words(line);
    std::string source, where, type, options;
    // Splitting at blanks works because the kernel writes a space inside a field as \040; the
    // decoding below restores it for the comparison.
    words >> source >> where >> type >> options;
    // The search goes on after a match, because a later line for the same point is a mount stacked
    // on top of the earlier one.
    if (decodeMountField(where) == point) found = type + " " + options;
  }
  return found;
}

std::string fileText(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Mounts and unmounts in a user and mount namespace of the test, where the
// mounts it inherited are locked and cannot be unmounted.
NAMESPACE_TEST_F(MountCli, MountsInANamespace) {
  for (const char* d : {"d", "e", "f", "g", "h", "a b"}) makeDir(d);
  // The new user namespace grants the right to mount inside the new mount namespace, so root is
  // not needed.
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWUSER | CLONE_NEWNS, [&] {
    // Runs one command line and writes its label, status and error text to the transcript; the
    // result is returned for steps that need more.
    auto step = [&](const char* label, const std::vector<std::string>& args) {
      RunResult k = kez(args);
      printf("%s: %d [%s]\n", label, k.status, k.err.c_str());
      return k;
    };
    // Prints the type and the first option, "ro" or "rw", then noatime and mode=755 if present.
    // The other options depend on the system and would make the expected text unstable. A point
    // without a mount prints "none".
    auto opts = [&](const char* d) {
      std::string o = optionsOf(path(d));
      bool noatime = o.find(",noatime") != std::string::npos;
      bool mode = o.find(",mode=755") != std::string::npos;
      printf("  %s %s%s%s\n", d,
             o.substr(0, o.find(',') == std::string::npos ? o.size() : o.find(',') + 1).c_str(),
             noatime ? " noatime" : "", mode ? " mode=755" : "");
    };
    // "rw" overrides "ro", while mode and size travel as data; the filesystem shows 0755 back as
    // 755.
    step("mount d",
         {"mount", "-o", "ro,rw,noatime,mode=0755,size=64k", "-t", "tmpfs", "none", path("d")});
    opts("d");
    // -r must win over the "rw" in -o, so "e" is expected to be read-only.
    step("mount -r e", {"mount", "-r", "-o", "rw", "-t", "tmpfs", "none", path("e")});
    opts("e");
    // The space in the directory name tests the path through the table's escaping, and "--" ends
    // the options.
    step("mount a b", {"mount", "-t", "tmpfs", "--", "x", path("a b")});
    opts("a b");
    // "size=bogus" reaches tmpfs as data and is refused there, which leaves "h" free for a later
    // step.
    step("bad data", {"mount", "-o", "size=bogus", "-t", "tmpfs", "none", path("h")});

    RunResult list = kez({"mount"});
    // Nothing is mounted between the listing and this read, so the two texts must be equal byte
    // for byte.
    printf("list: %d same=%d\n", list.status, list.out == fileText("/proc/self/mounts"));

    // A busy mount is remounted read-only instead.
    step("mount g", {"mount", "-t", "tmpfs", "none", path("g")});
    // The open file keeps "g" busy. It must be open for reading only, because a file open for
    // writing would make the read-only remount fail as well.
    int busy = open(path("g/busy").c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
    step("umount -r g", {"umount", "-r", path("g")});
    opts("g");
    // Without -r the same busy mount gives an error, which also shows that the step before left it
    // mounted.
    step("umount g", {"umount", path("g")});
    // From here on "g" is no longer busy, so umount -a below can remove it.
    close(busy);

    step("mount h", {"mount", "-t", "tmpfs", "none", path("h")});
    // The failure of "nowhere" must not stop "h" from being unmounted, and -l is accepted between
    // two targets.
    RunResult k = kez({"umount", path("nowhere"), "-l", path("h")});
    printf("umount nowhere h: %d [%s]\n", k.status,
           k.err == "umount: " + path("nowhere") + ": no such file or directory\n" ? "ok"
                                                                                   : k.err.c_str());
    opts("h");

    step("mount f", {"mount", "-t", "tmpfs", "none", path("f")});
    // The directory lies inside the tmpfs on "f", so the second mount sits on the first and umount
    // -a has to take "f/b" before "f".
    mkdir(path("f/b").c_str(), 0755);
    step("mount f/b", {"mount", "-t", "tmpfs", "none", path("f/b")});
    k = kez({"umount", "-a"});
    // The inherited mounts are locked here, so their failures are reported.
    printf("umount -a: %d reported=%d\n", k.status, !k.err.empty());
    // No path under the test directory may remain in the table, which proves that every mount made
    // above is gone despite the status 1.
    std::string left = fileText("/proc/self/mounts");
    printf("left under dir: %d\n", left.find(dir()) != std::string::npos);
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->out,
            "mount d: 0 []\n"
            "  d tmpfs rw, noatime mode=755\n"
            "mount -r e: 0 []\n"
            "  e tmpfs ro,\n"
            "mount a b: 0 []\n"
            "  a b tmpfs rw,\n"
            "bad data: 1 [mount: invalid argument\n]\n"
            "list: 0 same=1\n"
            "mount g: 0 []\n"
            "umount -r g: 0 []\n"
            "  g tmpfs ro,\n"
            "umount g: 1 [umount: " +
                path("g") +
                ": device or resource busy\n]\n"
                "mount h: 0 []\n"
                "umount nowhere h: 1 [ok]\n"
                "  h none\n"
                "mount f: 0 []\n"
                "mount f/b: 0 []\n"
                "umount -a: 1 reported=1\n"
                "left under dir: 0\n");
  // The applets' error texts were captured step by step, so nothing may reach the callback's own
  // error output.
  EXPECT_EQ(r->err, "");
}

}  // namespace
}  // namespace kez
