// blkid and file from the command line, over images the formatters wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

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

class ProbeAppletsTest : public CliTest {};

// out with each UUID="..." of the 8-4-4-4-12 lower-case form, version 4 and
// the RFC 4122 variant shown as UUID="U"; other UUIDs stay as they are, so
// a comparison fails on them.
std::string maskUuids(std::string out) {
  // The scan resumes one character past the last match, so a UUID that is left alone is not found
  // again, and an output of several lines has its later ones masked too.
  for (size_t at = out.find("UUID=\""); at != std::string::npos; at = out.find("UUID=\"", at + 1)) {
    // The view is taken anew on each pass because a replacement shortens the string and moves what
    // follows. The offset 6 skips UUID=" itself, and 36 is 32 digits plus 4 dashes.
    std::string_view u = std::string_view(out).substr(at + 6, 36);
    // The size test comes first, since a cut-off UUID would make the two indexes run past the
    // view. Index 14 opens the third group (8+1+4+1) and holds the version; index 19 opens the
    // fourth and holds the variant, whose top bits 10 allow just 8, 9, a and b.
    bool ok = u.size() == 36 && u[14] == '4' && std::string_view("89ab").find(u[19]) != u.npos;
    for (size_t i = 0; ok && i < u.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      ok = dash ? u[i] == '-' : std::string_view("0123456789abcdef").find(u[i]) != u.npos;
    }
    if (ok) out.replace(at + 6, 36, "U");
  }
  return out;
}

// Formats an image with the program's own tools and probes it, so writer and reader must agree on
// where signature, label and UUID lie. The swap row expects TYPE alone, because the probe reports
// neither label nor UUID for swap. The label b"q shows that a quote inside a value comes out
// escaped.
NAMESPACE_TEST_F(ProbeAppletsTest, BlkidOnFormattedImages) {
  struct {
    std::vector<std::string> format;
    off_t size;
    std::string line;  // with the UUID shown as U
  } rows[] = {
      {{"mkfs.ext4", "-F", "-L", "root", "i"},
       16 << 20,
       "i: LABEL=\"root\" UUID=\"U\" TYPE=\"ext4\"\n"},
      {{"mkfs.ext3", "-F", "i"}, 16 << 20, "i: UUID=\"U\" TYPE=\"ext3\"\n"},
      {{"mkfs.ext2", "-F", "i"}, 16 << 20, "i: UUID=\"U\" TYPE=\"ext2\"\n"},
      {{"mkfs.xfs", "-f", "-L", "x y", "i"},
       335544320,
       "i: LABEL=\"x y\" UUID=\"U\" TYPE=\"xfs\"\n"},
      {{"mkfs.btrfs", "-f", "-L", "b\"q", "i"},
       134217728,
       "i: LABEL=\"b\\\"q\" UUID=\"U\" TYPE=\"btrfs\"\n"},
      {{"mkswap", "i"}, 1 << 20, "i: TYPE=\"swap\"\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format[0]);
    makeImage(path("i"), "", r.size);
    RunResult made = kez(r.format);
    ASSERT_EQ(made.status, 0) << made;
    RunResult b = run("blkid", {"i"});
    EXPECT_EQ(maskUuids(b.out), r.line);
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.status, 0);
    // The machine's own probe, where installed, reads the same UUID.
    size_t u = b.out.find("UUID=\"");
    // The raw output is compared here, not the masked one, as the real digits matter. A row
    // without a UUID, such as swap, has nothing to compare.
    if (const std::string blkid = test::systemTool("blkid");
        u != std::string::npos && !blkid.empty()) {
      RunResult other = test::runProgram(
          blkid, {"blkid", "-p", "-o", "value", "-s", "UUID", path("i")}, withDefaults({}));
      EXPECT_EQ(other.out, b.out.substr(u + 6, 36) + "\n") << other;
    }
    // The next row must not find this row's bytes: ext is recognised ahead of xfs, so a leftover
    // ext superblock would hide a newer signature.
    std::remove(path("i").c_str());
  }
}

NAMESPACE_TEST_F(ProbeAppletsTest, BlkidStatusesAndOptions) {
  // At 1000 bytes the file ends before offset 1080, where the ext magic would be, so this also
  // covers a target shorter than one block.
  makeImage(path("z"), std::string(1000, '\0'), 1000);
  // A minimal ext superblock: the magic at 1080 and a label at 1144. The feature words stay zero,
  // which makes it ext2, and so does the UUID, which is still printed, as zeros.
  std::string sb(4096, '\0');
  sb.replace(1080, 2, "\x53\xEF");
  // The literal spells ten characters and the length 11 takes in its terminating NUL. The blanks
  // and NULs after the name must not reach the printed label.
  sb.replace(1144, 11, std::string("data  \0 \0 ", 11));
  makeImage(path("p"), sb, 8192);
  const std::string p = "p: UUID=\"00000000-0000-0000-0000-000000000000\" TYPE=\"ext2\"\n";
  const std::string pl =
      "p: LABEL=\"data\" UUID=\"00000000-0000-0000-0000-000000000000\" TYPE=\"ext2\"\n";
  const std::string hint = "Try 'blkid --help' for more information.\n";
  // A path that cannot be opened or recognised is silent and shows only in status 2, while the
  // paths around it are still printed. A refused option stops the run before any probing, so p
  // prints nothing even when it comes before "--". A lone "-" is an operand, here the name of a
  // file that does not exist.
  checkCases({
      {{"blkid", "z"}, "", "", "", 2},
      {{"blkid", "p", "nosuch"}, "", pl, "", 2},
      {{"blkid", "nosuch", "p", "z", "p"}, "", pl + pl, "", 2},
      {{"blkid", "p"}, "", pl, "", 0},
      {{"blkid", "-p", "z"}, "", "", "blkid: unrecognized option '-p'\n" + hint, 1},
      {{"blkid", "p", "--"}, "", "", "blkid: unrecognized option '--'\n" + hint, 1},
      {{"blkid", "-"}, "", "", "", 2},
  });
  (void)p;
}

NAMESPACE_TEST_F(ProbeAppletsTest, FileDescriptions) {
  makeImage(path("e"), "", 0);
  makeDir("d");
  // The mode is executable on purpose: the interpreter line decides the description and no ",
  // executable" follows it, unlike for the text file t.
  writeFile("s", "#!/bin/sh\necho hi\n", 0755);
  writeFile("t", "héllo\n", 0755);
  // The explicit length keeps the NUL, which is what turns the text into data.
  writeFile("n", std::string("a\0b", 3));
  // A file really named -b tells the option from the operand: in first place the word is the
  // option, later it names this file.
  writeFile("-b", "plain\n");
  ASSERT_EQ(symlink("d", path("l").c_str()), 0);
  // A plain read-only open of a FIFO waits for a writer, so describing it that way would hang the
  // test.
  ASSERT_EQ(mkfifo(path("f").c_str(), 0644), 0);
  makeImage(path("x.img"), "", 335544320);
  ASSERT_EQ(kez({"mkfs.xfs", "-f", "-L", "root", "x.img"}).status, 0);
  // A file that cannot be opened is reported on standard output in the place of its description,
  // and only the status tells scripts about it; the files after it are still described.
  checkCases({
      {{"file", "-b", "e"}, "", "empty\n", "", 0},
      {{"file", "d"}, "", "d: directory\n", "", 0},
      {{"file", "--brief", "d", "l", "f"},
       "",
       "directory\nsymbolic link to d\nfifo (named pipe)\n",
       "",
       0},
      {{"file", "/nonexistent"},
       "",
       "/nonexistent: cannot open: lstat /nonexistent: no such file or directory\n",
       "",
       1},
      {{"file", "s", "t", "n"},
       "",
       "s: script, interpreter /bin/sh\nt: Unicode text, executable\nn: data\n",
       "",
       0},
      {{"file", "n", "-b"}, "", "n: data\n-b: Unicode text\n", "", 0},
      {{"file", "-b", "x.img"}, "", "xfs filesystem data, label \"root\"\n", "", 0},
      {{"file", "/dev/null"}, "", "/dev/null: character special\n", "", 0},
      {{"file"}, "", "", "file: missing file operand\n", 1},
      {{"file", "-b"}, "", "", "file: missing file operand\n", 1},
      // "--" is a file name like any word after the first.
      {{"file", "-b", "--", "-b"},
       "",
       "cannot open: lstat --: no such file or directory\nUnicode text\n",
       "",
       1},
      {{"file", "--", "-b", "-b"},
       "",
       "--: cannot open: lstat --: no such file or directory\n-b: Unicode text\n-b: Unicode text\n",
       "",
       1},
  });
}

// Without operands blkid probes the block device nodes under /dev only: in a
// mount namespace whose /dev is a fresh tmpfs with a loop device over an
// ext4 image and character nodes beside it, it prints the one line.
NAMESPACE_TEST_F(ProbeAppletsTest, BlkidWithoutOperandsProbesBlockNodesOnly) {
  makeImage(path("img"), "", 16 << 20);
  ASSERT_EQ(kez({"mkfs.ext4", "-F", "-L", "root", "img"}).status, 0);
  std::optional<LoopDevice> loop = LoopDevice::attach(path("img"));
  if (!loop) return;
  struct stat st;
  ASSERT_EQ(stat(loop->path().c_str(), &st), 0);
  // The device number is taken while the real /dev is visible. It lets mknod make a second node
  // for the same loop device inside the empty tmpfs.
  const dev_t rdev = st.st_rdev;
  const std::string out = path("out"), trace = path("trace");
  const std::string strace = test::systemTool("strace");
  // Each setup step returns its own number from 10 to 16, so a failing status below names the
  // step, apart from blkid's 1 and 2 and the 127 of a failed exec.
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return 10;
    // The leading dot shows that hidden names are probed as well.
    if (mknod("/dev/.disk", S_IFBLK | 0600, rdev) != 0) return 11;
    if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) return 12;
    if (mknod("/dev/zero", S_IFCHR | 0666, makedev(1, 5)) != 0) return 13;
    if (mkfifo("/dev/pipe", 0600) != 0) return 14;
    // The candidates are chosen with stat, which follows links, so the link counts as a block
    // device too and the same filesystem is printed under both names.
    if (symlink(".disk", "/dev/disk-link") != 0) return 15;
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      std::vector<std::string> argv;
      if (!strace.empty()) argv = {strace, "-f", "-qq", "-e", "trace=open,openat", "-o", trace};
      argv.push_back(test::kezBinary());
      argv.push_back("blkid");
      // The pointers are collected after the last push_back, since growing argv would move its
      // strings and leave them dangling.
      std::vector<char*> cargv;
      for (std::string& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      // _exit keeps a child whose exec failed from running the test program's exit handlers.
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 16;
    return WEXITSTATUS(status);
  });
  if (!r) return;
  ASSERT_EQ(r->status, 0) << *r;
  const std::string tail = " UUID=\"U\" TYPE=\"ext4\"\n";
  EXPECT_EQ(maskUuids(readFile("out")),
            "/dev/.disk: LABEL=\"root\"" + tail + "/dev/disk-link: LABEL=\"root\"" + tail);
  if (strace.empty()) return;
  std::string t = readFile("trace");
  // This match proves that the trace recorded opens; without it the absences checked next would
  // also hold for an empty trace. The quotes are part of strace's output and make the names match
  // whole.
  EXPECT_NE(t.find("\"/dev/.disk\""), std::string::npos) << t;
  for (const char* node : {"\"/dev/null\"", "\"/dev/zero\"", "\"/dev/pipe\""})
    EXPECT_EQ(t.find(node), std::string::npos) << node << "\n" << t;
}

}  // namespace
}  // namespace kez
