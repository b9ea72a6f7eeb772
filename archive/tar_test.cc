/*
 * Runs the tar applet as a user would and checks its standard output, standard error, exit status
 * and the files it leaves behind. Archives come from the applet itself, from python3's tarfile,
 * from the machine's tar and from header blocks built here by hand. Scripts that go through
 * python3 patch raw header bytes where tarfile would not write such a value, and must then redo
 * the checksum. Within a test the steps share one directory and build on each other, so a later
 * expectation often counts on what an earlier command left, even one that failed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "frame/output.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

// Helpers for python3's tarfile, put before every script that makes an
// archive: new(path) opens one, add(...) puts in a member without reading
// anything from disk.
const char kPyPrelude[] =
    "import io, sys, tarfile\n"
    "def new(path, fmt=tarfile.PAX_FORMAT):\n"
    "    return tarfile.open(path, 'w', format=fmt)\n"
    "def add(t, name, typ=tarfile.REGTYPE, data=b'', mode=0o644, link='', mtime=1600000000,\n"
    "        pax=None):\n"
    "    i = tarfile.TarInfo(name); i.type = typ; i.mode = mode; i.linkname = link\n"
    "    i.mtime = mtime; i.size = len(data)\n"
    "    if pax: i.pax_headers = pax\n"
    "    t.addfile(i, io.BytesIO(data))\n";

class TarTest : public CliTest {
 protected:
  // The time zone is fixed because a test compares the date that tar -tvf prints in local time.
  RunResult sh(const std::string& script) {
    RunOptions o;
    o.env = {{"TZ", "UTC"}};
    return test::runProgram("/bin/sh", {"sh", "-c", script}, withDefaults(o));
  }
  // An empty path from systemTool means the tool is absent; the checks against the machine's own
  // tar are then left out and the rest of the test still runs.
  bool have(const char* tool) { return !test::systemTool(tool).empty(); }
  // Runs a python3 script after the tarfile helpers.
  void py(const std::string& script) {
    // Each call overwrites mk.py, so only the archives made by the script last, not the script.
    writeFile("mk.py", std::string(kPyPrelude) + script);
    RunResult r = sh("python3 mk.py");
    // An ASSERT in a helper returns from the helper alone: after a failed script the calling test
    // goes on, and its later expectations fail as well.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The names under a directory, recursively, sorted, with "/" after
  // directories and "@" after links.
  std::string tree(const std::string& rel) {
    std::vector<std::string> names;
    std::string root = path(rel);
    // The iterator does not descend into links to directories, so a link shows as one name and
    // what it points to is not listed a second time.
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      std::string n = it->path().lexically_relative(root).string();
      // Links are tested first because is_directory follows them: a link to a directory would
      // otherwise get "/" and look like a real one.
      if (it->is_symlink()) {
        n += "@";
      } else if (it->is_directory()) {
        n += "/";
      }
      names.push_back(n);
    }
    // Directory iteration has no fixed order, so two equal trees compare equal only after sorting.
    std::sort(names.begin(), names.end());
    std::string out;
    // Every name is followed by a space, the last one too, so expected strings end in a space and
    // an empty directory gives an empty string.
    for (const std::string& n : names) out += n + " ";
    return out;
  }
};

CLI_TEST_F(TarTest, Usage) {
  // Two zero blocks of 512 bytes are the end mark of a tar archive, so this is a valid archive
  // with no members and lists as nothing.
  writeFile("a.tar", std::string(1024, '\0'));
  // Each row holds the arguments, standard input, expected standard output, expected standard
  // error and status. Repeating one operation, as in -ttf, is accepted while two different ones
  // clash. An unknown letter in the undashed first word gives the "one of" message, whereas after
  // a dash it is named as an invalid option.
  checkCases({
      {{"tar", "-c"}, "", "", "tar: refusing to create an empty archive\n", 1},
      {{"tar", "-c", "-x", "f"}, "", "", "tar: multiple operations specified\n", 1},
      {{"tar", "-ct"}, "", "", "tar: multiple operations specified\n", 1},
      {{"tar", "xtf", "a.tar"}, "", "", "tar: multiple operations specified\n", 1},
      {{"tar", "-tf", "a.tar", "m"}, "", "", "tar: member selection is not supported\n", 1},
      {{"tar", "-t", "--", "-x"}, "", "", "tar: member selection is not supported\n", 1},
      {{"tar", "-f"}, "", "", "tar: option -f requires an argument\n", 1},
      {{"tar", "-t", "-C"}, "", "", "tar: option -C requires an argument\n", 1},
      {{"tar"}, "", "", "tar: one of -c, -x, or -t is required\n", 1},
      {{"tar", "-v"}, "", "", "tar: one of -c, -x, or -t is required\n", 1},
      {{"tar", "--bogus"}, "", "", "tar: invalid option \"--bogus\"\n", 1},
      {{"tar", "--create=x"}, "", "", "tar: invalid option \"--create=x\"\n", 1},
      {{"tar", "-cq", "f"}, "", "", "tar: invalid option -- 'q'\n", 1},
      {{"tar", "-tf", "missing.tar"},
       "",
       "",
       "tar: open missing.tar: no such file or directory\n",
       1},
      {{"tar", "tf", "a.tar"}, "", "", "", 0},
      // The first word reads as if it had a dash: f takes the rest of it.
      {{"tar", "tfv"}, "", "", "tar: open v: no such file or directory\n", 1},
      {{"tar", "tq", "a.tar"}, "", "", "tar: one of -c, -x, or -t is required\n", 1},
      {{"tar", "-ttf", "a.tar"}, "", "", "", 0},
      {{"tar", "--list", "--file"}, "", "", "tar: invalid option \"--file\"\n", 1},
      {{"tar", "-t"}, std::string(1024, '\0'), "", "", 0},
      {{"tar", "-tzf", "a.tar"}, "", "", "tar: gzip: invalid header\n", 1},
  });
}

// Covers which names are stored, in what order, and relative to which directory, for the different
// ways to give operands.
CLI_TEST_F(TarTest, CreateNamesAndOrder) {
  makeDir("d");
  writeFile("d/f", "F");
  // Inside ".": refused before anything is made.
  RunResult r = kez({"tar", "-cf", "x.tar", "."}, {.cwd = path("d")});
  EXPECT_EQ(r.err, "tar: archive output \"x.tar\" is inside input directory \".\"\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("d/x.tar"));
  r = kez({"tar", "-cf", "../x.tar", "."}, {.cwd = path("d")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The starting directory is stored as "./", but what lies under it is stored without that
  // prefix.
  EXPECT_EQ(kez({"tar", "-tf", "x.tar"}).out, "./\nf\n");
  if (have("tar")) {
    EXPECT_EQ(sh("tar -tf x.tar | head -n1").out, "./\n");
  }

  // The old first word; -fv takes v as the archive.
  writeFile("d/B", "");
  writeFile("d/a", "");
  makeDir("d/sub");
  writeFile("d/sub/z", "");
  // Names within a directory go in byte order, so "B" (0x42) comes before "a" (0x61). The verbose
  // names have no slash after directories, while the listing below shows the stored names, which
  // do.
  r = kez({"tar", "cvf", "a.tar", "d"});
  EXPECT_EQ(r.err, "d\nd/B\nd/a\nd/f\nd/sub\nd/sub/z\n");
  EXPECT_EQ(kez({"tar", "-tf", "a.tar"}).out, "d/\nd/B\nd/a\nd/f\nd/sub/\nd/sub/z\n");
  EXPECT_EQ(kez({"tar", "-fv", "-c", "d/sub"}).status, 0);
  EXPECT_EQ(kez({"tar", "-tf", "v"}).out, "d/sub/\nd/sub/z\n");
  // Long operation options replace the operation: this extracts.
  EXPECT_EQ(kez({"tar", "--create", "--extract", "-f", "v", "-C", "e"}).status, 0);
  EXPECT_TRUE(exists("e/d/sub/z"));

  // -C: names from the operand, the archive beside the caller.
  r = kez({"tar", "-C", "d", "-cf", "c.tar", "sub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kez({"tar", "-tf", "c.tar"}).out, "sub/\nsub/z\n");
  EXPECT_FALSE(exists("d/c.tar"));

  // Absolute and climbing operands.
  std::string abs = path("d/f");
  r = kez({"tar", "-C", "d/sub", "-cf", "abs.tar", abs, "../f"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An absolute operand loses its leading slash, which substr(1) mirrors; "../f" is stored as
  // typed, though extraction would refuse it.
  EXPECT_EQ(kez({"tar", "-tf", "abs.tar"}).out, abs.substr(1) + "\n../f\n");

  // Names to standard error also when the archive goes to standard output.
  r = kez({"tar", "-cvf", "-", "d/sub"});
  EXPECT_EQ(r.err, "d/sub\nd/sub/z\n");
  // Both members are without data, so each takes one header block, and the end mark takes 1024
  // bytes: 2048 in all, with no padding to a larger record.
  EXPECT_EQ(r.out.size(), 2 * 512u + 1024u);

  // An operand that is missing fails before the archive is made; with "-"
  // only when it is reached.
  r = kez({"tar", "-cf", "m.tar", "d", "nosuch"});
  EXPECT_EQ(r.err, "tar: lstat nosuch: no such file or directory\n");
  EXPECT_FALSE(exists("m.tar"));
  r = kez({"tar", "-cf", "-", "d/sub", "nosuch"});
  EXPECT_EQ(r.err, "tar: lstat nosuch: no such file or directory\n");
  // The same 2048 bytes as for the run that succeeded: the end mark is written even when a later
  // operand fails.
  EXPECT_EQ(r.out.size(), 2 * 512u + 1024u);

  // What cannot be read is named from the operand as typed, with -C too.
  makeUnreadableDir("d/sub/closed");
  RunOptions o;
  // Root ignores permission bits and could read the closed directory, so the command must then run
  // as another user to fail.
  o.asNobody = geteuid() == 0;
  const std::string closed = ": permission denied\n";
  EXPECT_EQ(kez({"tar", "-C", "d", "-cf", "-", "sub"}, o).err, "tar: open sub/closed" + closed);
  // The name in the message is the operand tidied up: "./d//sub/" becomes "d/sub".
  EXPECT_EQ(kez({"tar", "-cf", "-", "./d//sub/"}, o).err, "tar: open d/sub/closed" + closed);
  EXPECT_EQ(kez({"tar", "-cf", "-", "d/sub/closed/x"}, o).err,
            "tar: lstat d/sub/closed/x" + closed);
}

// Covers one member of each kind a plain user can make, then a kind that tar has no type for.
CLI_TEST_F(TarTest, CreateFileTypes) {
  makeDir("t");
  writeFile("t/f", "content");
  // The set-user-ID bit is stored on creation, seen as "rws" in the listing further down;
  // extraction is what drops it.
  ASSERT_EQ(chmod(path("t/f").c_str(), 04755), 0);
  ASSERT_EQ(symlink("f", path("t/l").c_str()), 0);
  ASSERT_EQ(mkfifo(path("t/p").c_str(), 0600), 0);
  setMtime("t/f", 1500000000);
  // t/l is reached through t and again as its own operand. Members are not checked for repeats, so
  // it is stored twice.
  RunResult r = kez({"tar", "-cf", "t.tar", "t", "t/l"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kez({"tar", "-tf", "t.tar"}).out, "t/\nt/f\nt/l\nt/p\nt/l\n");
  if (have("tar")) {
    // The columns are mode, size, name, and the arrow and target of a link. For the other kinds
    // the last two are empty, which leaves the two spaces at the end of those lines.
    EXPECT_EQ(sh("tar -tvf t.tar | awk '{print $1, $3, $6, $7, $8}'").out,
              "drwxr-xr-x 0 t/  \n"
              "-rwsr-xr-x 7 t/f  \n"
              "lrwxrwxrwx 0 t/l -> f\n"
              "prw------- 0 t/p  \n"
              "lrwxrwxrwx 0 t/l -> f\n");
    // 1500000000 seconds after the epoch is 02:40 on that day in UTC, the zone that sh() sets.
    EXPECT_EQ(sh("tar -tvf t.tar t/f | awk '{print $4, $5}'").out, "2017-07-14 02:40\n");
    EXPECT_EQ(sh("tar -xOf t.tar t/f").out, "content");
  }

  // A socket stops the run; what came before stays, ended properly.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sock = path("t/s");
  // The socket path must be shorter than the field, so that a zero byte from the cleared structure
  // still ends it.
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  memcpy(sa.sun_path, sock.data(), sock.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Closing the descriptor does not remove the socket's name from the directory, and that name is
  // what tar must meet.
  close(fd);
  r = kez({"tar", "-cf", "s.tar", "t"});
  EXPECT_EQ(r.err, "tar: sockets not supported\n");
  EXPECT_EQ(r.status, 1);
  // "s" sorts after "f", "l" and "p", so all of these are written before the socket is reached.
  EXPECT_EQ(kez({"tar", "-tf", "s.tar"}).out, "t/\nt/f\nt/l\nt/p\n");
}

// Packs one tree and unpacks it by file, by pipe and with the machine's tar in both directions,
// comparing names, content, modes and times.
CLI_TEST_F(TarTest, RoundTrip) {
  makeDir("src/d/e");
  // 100003 bytes is no multiple of 512, so the last data block holds 163 bytes and 349 of padding.
  // Reading the padding as content would show in the comparison below.
  writeFile("src/d/f", std::string(100000, 'x') + "end");
  writeFile("src/d/e/g", "");
  // 150 characters pass the 100-byte name field and have no slash to split at, so this member
  // needs an extended header for its path.
  writeFile("src/" + std::string(150, 'n'), "long");
  ASSERT_EQ(symlink("d/f", path("src/l").c_str()), 0);
  ASSERT_EQ(chmod(path("src/d/e").c_str(), 0750), 0);
  // Times are set after all files exist, since making a file changes its directory's time.
  // Extraction faces the same: the directory times checked below hold only if they are applied
  // after the members inside are made.
  setMtime("src/d/f", 1234567890);
  setMtime("src/d/e", 1300000000);
  setMtime("src/d", 1400000000);
  ASSERT_EQ(kez({"tar", "-cf", "a.tar", "-C", "src", "."}).status, 0);
  // Neither "out" nor "out/new" exists yet; extraction has to make the destination with its
  // parents.
  RunResult r = kez({"tar", "-xvf", "a.tar", "-C", "out/new"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "./\nd/\nd/e/\nd/e/g\nd/f\nl\n" + std::string(150, 'n') + "\n");
  EXPECT_EQ(tree("out/new"), tree("src"));
  EXPECT_EQ(readFile("out/new/d/f"), readFile("src/d/f"));
  EXPECT_EQ(linkText("out/new/l"), "d/f");
  EXPECT_EQ(modeOf("out/new/d/e"), 0750u);
  EXPECT_EQ(info("out/new/d/f").st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(info("out/new/d/e").st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(info("out/new/d").st_mtim.tv_sec, 1400000000);
  // The mask can only be read by setting another, so it is set and at once put back.
  mode_t um = umask(022);
  umask(um);
  // "out" is no member of the archive, so its mode comes from 0755 and the caller's mask; with a
  // mask of 077 it would be 0700.
  EXPECT_EQ(modeOf("out"), 0755u & ~um);

  // Through a pipe: standard output to standard input.
  RunResult piped = test::shellRun(dir(), "\"$0\" tar -cf - -C src d | \"$0\" tar -xvf - -C piped");
  // The operand is "d" and not ".", so there is no "./" entry. Only the extracting side has -v, so
  // each name appears once.
  EXPECT_EQ(piped.err, "d/\nd/e/\nd/e/g\nd/f\n");
  EXPECT_EQ(readFile("piped/d/f"), readFile("src/d/f"));

  // The machine's tar reads kez's archive to the same tree, and kez reads
  // the machine's.
  if (!have("tar")) return;
  // The machine's tar wants its -C directory to exist, unlike the applet, which makes "mine" by
  // itself below.
  makeDir("other");
  ASSERT_EQ(sh("tar -xf a.tar -C other").status, 0);
  EXPECT_EQ(tree("other"), tree("src"));
  ASSERT_EQ(sh("tar -cf m.tar -C src .").status, 0);
  ASSERT_EQ(kez({"tar", "-xf", "m.tar", "-C", "mine"}).status, 0);
  EXPECT_EQ(tree("mine"), tree("src"));
  EXPECT_EQ(readFile("mine/" + std::string(150, 'n')), "long");
}

// Unpacks archives that try to write outside the destination, follow links, link to foreign files
// or hold bad headers. All go into one "out" directory, row after row, and each must fail with its
// own message and leave nothing outside.
CLI_TEST_F(TarTest, HostileArchives) {
  if (!have("python3")) GTEST_SKIP() << "needs python3";
  makeDir("out");
  const std::string D = path("out");
  makeDir("out/real");
  // The link stays within the destination, yet writing through it is refused too: the rule is
  // against passing any link and does not ask where it leads.
  ASSERT_EQ(symlink("real", path("out/d").c_str()), 0);
  writeFile("outside", "secret");
  // Most archives come from add(). huge.tar gets a raw header that claims one byte over 64 GiB,
  // followed by only 4096 zero bytes, so the limit must be judged from the header. The mode
  // archives are patched at bytes 100 to 107, and their checksum is redone with its own field
  // counted as blanks; without that they would fail on the checksum and not reach the mode check.
  py("t = new('up.tar'); add(t, 'ok', data=b'1'); add(t, '../x', data=b'x'); t.close()\n"
     "t = new('abs.tar'); add(t, '/etc/passwd', data=b'x'); t.close()\n"
     "t = new('ln.tar'); add(t, 'l', tarfile.SYMTYPE, link='/tmp'); t.close()\n"
     "t = new('lnup.tar'); add(t, 'a/l', tarfile.SYMTYPE, link='../../outside'); t.close()\n"
     "t = new('via.tar'); add(t, 'd/f', data=b'x'); t.close()\n"
     "t = new('plant.tar'); add(t, 'p', tarfile.SYMTYPE, link='real'); add(t, 'p/f', data=b'x');"
     " t.close()\n"
     "t = new('fifo.tar'); add(t, 'a', data=b'A'); add(t, 'p', tarfile.FIFOTYPE); add(t, 'z');"
     " t.close()\n"
     "t = new('dev.tar'); add(t, 'c', tarfile.CHRTYPE); t.close()\n"
     "t = new('hdir.tar'); add(t, 'dd', tarfile.DIRTYPE); add(t, 'h', tarfile.LNKTYPE, link='dd');"
     " t.close()\n"
     "t = new('hmiss.tar'); add(t, 'h', tarfile.LNKTYPE, link='nothere'); t.close()\n"
     "t = new('hvia.tar'); add(t, 'h', tarfile.LNKTYPE, link='d/f0'); t.close()\n"
     "t = new('hout.tar'); add(t, 'h', tarfile.LNKTYPE, link='../outside'); t.close()\n"
     "t = new('habs.tar'); add(t, 'h', tarfile.LNKTYPE, link='/etc/passwd'); t.close()\n"
     "t = new('reg.tar'); add(t, 'd', data=b'x'); t.close()\n"
     "t = new('dirover.tar'); add(t, 'outside2', tarfile.DIRTYPE); t.close()\n"
     "t = new('sparse.tar'); add(t, 's', data=b'x', pax={'GNU.sparse.major': '1'}); t.close()\n"
     "t = new('huge.tar')\n"
     "i = tarfile.TarInfo('big'); i.size = 64 * 2**30 + 1\n"
     "t.fileobj.write(i.tobuf(tarfile.PAX_FORMAT)); t.fileobj.write(b'\\0' * 4096); t.close()\n"
     "for name, mode in (('mode.tar', b'0170644'), ('mode2.tar', b'0200644')):\n"
     "    t = new(name); add(t, 'f', data=b'x'); t.close()\n"
     "    b = bytearray(open(name, 'rb').read())\n"
     "    b[100:108] = mode + b'\\0'; b[148:156] = b' ' * 8\n"
     "    b[148:156] = b'%06o\\0 ' % sum(b[:512]); open(name, 'wb').write(bytes(b))\n");
  // This file exists and can be reached as d/f0 through the link, so hvia.tar is not refused
  // merely because its target is missing.
  writeFile("out/real/f0", "target");
  writeFile("outside2", "");
  // A link from inside the destination to a file outside it: the directory member of that name in
  // dirover.tar must neither replace nor follow it.
  ASSERT_EQ(symlink(path("outside2").c_str(), path("out/outside2").c_str()), 0);
  // err leaves out the "tar: " in front and the newline, which the loop adds.
  struct Row {
    std::string archive, err;
  };
  const Row rows[] = {
      {"up.tar", "archive path escapes destination: \"../x\""},
      {"abs.tar", "unsafe absolute archive path \"/etc/passwd\""},
      {"ln.tar", "unsafe absolute symbolic link \"l\""},
      {"lnup.tar", "symbolic link escapes destination: \"a/l\""},
      {"via.tar", "archive path traverses symbolic link \"" + D + "/d\""},
      {"plant.tar", "archive path traverses symbolic link \"" + D + "/p\""},
      {"fifo.tar", "unsupported archive member type for \"p\""},
      {"dev.tar", "unsupported archive member type for \"c\""},
      {"hdir.tar", "hard-link target is not a regular extracted file: \"dd\""},
      {"hmiss.tar", "hard-link target is not a regular extracted file: \"nothere\""},
      {"hvia.tar", "hard-link target is not a regular extracted file: \"d/f0\""},
      {"hout.tar", "archive path escapes destination: \"../outside\""},
      {"habs.tar", "unsafe absolute archive path \"/etc/passwd\""},
      {"reg.tar", "refusing to replace non-regular path \"d\""},
      {"dirover.tar", "refusing to replace non-directory path \"outside2/\""},
      {"sparse.tar", "unsupported archive member type for \"s\""},
      {"huge.tar", "archive exceeds the 64 GiB extraction limit"},
      // Bits above the permissions that are no file type.
      {"mode.tar", "invalid mode for archive member \"f\""},
      {"mode2.tar", "invalid mode for archive member \"f\""},
  };
  // The order of the rows matters little to the messages but all of them shape the one tree that
  // is checked after the loop.
  for (const Row& r : rows) {
    RunResult got = kez({"tar", "-xf", r.archive, "-C", "out"});
    EXPECT_EQ(got.err, "tar: " + r.err + "\n") << r.archive;
    EXPECT_EQ(got.status, 1) << r.archive;
  }
  // Members before the refused one stay: "ok" from up.tar, "a" from fifo.tar, "dd/" from hdir.tar
  // and the link "p" from plant.tar. "z" is not there, because fifo.tar stops at the member before
  // it. real/ holds only f0, so nothing was written through "d" or "p".
  EXPECT_EQ(tree("out"), "a d@ dd/ ok outside2@ p@ real/ real/f0 ");
  EXPECT_EQ(readFile("outside"), "secret");
  EXPECT_EQ(linkText("out/d"), "real");
  EXPECT_EQ(readFile("out/a"), "A");
  // "../x" seen from "out" would land here, beside it.
  EXPECT_FALSE(exists("x"));

  // Listing shows every name as stored.
  EXPECT_EQ(kez({"tar", "-tf", "up.tar"}).out, "ok\n../x\n");
  EXPECT_EQ(kez({"tar", "-tf", "abs.tar"}).out, "/etc/passwd\n");
  EXPECT_EQ(kez({"tar", "-tf", "hout.tar"}).out, "h\n");
}

// Older writers put the file's type into the mode field too: such a mode is
// taken for its permission bits, and the type flag still says what the
// member is.
CLI_TEST_F(TarTest, ModesWithFileTypeBits) {
  struct Row {
    const char* name;
    const char* type;  // tarfile's name of the type flag
    unsigned field;    // the mode field as written
    unsigned want;     // the mode extracted
  };
  // "d" keeps write permission for its owner and comes before "d/in". The wanted values carry the
  // file type as well, since they are compared with the whole st_mode.
  const Row rows[] = {
      {"f", "REGTYPE", 0100644, 0100644},
      {"x", "REGTYPE", 0100755, 0100755},
      {"s", "REGTYPE", 0104755, 0100755},  // set-user-ID is never restored
      {"d", "DIRTYPE", 040750, 040750},
      {"d/in", "REGTYPE", 0100600, 0100600},
      {"t", "DIRTYPE", 041777, 041777},
      // Another type's bits: the flag decides.
      {"g", "REGTYPE", 040640, 0100640},
      {"e", "DIRTYPE", 0100700, 040700},
      {"l", "REGTYPE", 0120644, 0100644},
  };
  // The plain USTAR format gives each member exactly one header block, so the patching loop can
  // step from header to header without meeting extended ones.
  std::string script = "t = new('m.tar', tarfile.USTAR_FORMAT)\nmodes = {}\n";
  for (const Row& r : rows) {
    // The first letter of the type tells files from directories: "R" members get four bytes of
    // data. The mode is written as seven octal digits, so 040750 becomes "0040750", and the script
    // adds the closing zero byte.
    script += strf("add(t, '%s', tarfile.%s, data=b'%s'); modes['%s'] = b'%07o'\n", r.name, r.type,
                   r.type[0] == 'R' ? "data" : "", r.name, r.field);
  }
  // Walks the archive until the zero block at its end. A file with 4 bytes of data moves the
  // position by 512 + 512 and a directory by 512. The slash that tarfile puts after directory
  // names is cut off to find the mode, and the checksum is redone last, since it covers the mode.
  script +=
      "t.close()\n"
      "b = bytearray(open('m.tar', 'rb').read()); at = 0\n"
      "while b[at] != 0:\n"
      "    name = b[at:at + 100].rstrip(b'\\0').decode().rstrip('/')\n"
      "    size = int(b[at + 124:at + 136].rstrip(b'\\0 ') or b'0', 8)\n"
      "    b[at + 100:at + 108] = modes[name] + b'\\0'; b[at + 148:at + 156] = b' ' * 8\n"
      "    b[at + 148:at + 156] = b'%06o\\0 ' % sum(b[at:at + 512])\n"
      "    at += 512 + (size + 511) // 512 * 512\n"
      "open('m.tar', 'wb').write(bytes(b))\n";
  py(script);
  ASSERT_EQ(kez({"tar", "-xf", "m.tar", "-C", "out"}), (RunResult{"", "", 0}));
  for (const Row& row : rows) {
    // The exact mode is expected whatever the caller's mask is: "t" must come out with all of
    // 01777.
    EXPECT_EQ(info(std::string("out/") + row.name).st_mode, row.want) << row.name;
    if (row.type[0] == 'R') {
      EXPECT_EQ(readFile(std::string("out/") + row.name), "data");
    }
  }
  if (have("tar")) {
    EXPECT_EQ(sh("tar -tf m.tar | wc -l").out, "9\n");
  }
}

// A ustar header block with a correct checksum.
std::string ustarBlock(const std::string& name, char type, size_t size) {
  // The block starts as zeros, so unset fields are empty and the name is ended by a zero when
  // shorter than its field. The name is copied whole and so must be at most 100 bytes.
  std::string b(512, '\0');
  memcpy(b.data(), name.data(), name.size());
  snprintf(b.data() + 100, 8, "%07o", 0755);
  snprintf(b.data() + 108, 8, "%07o", 0);
  snprintf(b.data() + 116, 8, "%07o", 0);
  // Eleven octal digits and a zero byte fill the field, which allows sizes up to 8 GiB less one
  // byte.
  snprintf(b.data() + 124, 12, "%011zo", size);
  snprintf(b.data() + 136, 12, "%011o", 0);
  b[156] = type;
  // The literal is in two parts because "\0" directly followed by "00" would be read as one octal
  // escape, and the version digits would be lost.
  memcpy(b.data() + 257,
         "ustar\0"
         "00",
         8);
  // The checksum is defined with its own field counted as eight spaces, so they must be in place
  // before summing.
  memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Six digits and a zero byte go in; the last of the eight spaces stays after them, as the format
  // has it.
  snprintf(b.data() + 148, 8, "%06o", sum);
  return b;
}

// A global extended header holding the records.
std::string globalHeader(const std::string& records) {
  std::string data = records;
  // The data is filled up to whole blocks, 1009 bytes to 1024, while the header still states the
  // true length, so the reader takes the filling as padding.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return ustarBlock("pax_global", 'g', records.size()) + data;
}

std::string paxRecord(const std::string& key, const std::string& value) {
  // The length counts its own digits, so it is raised until it agrees. For key "z0" and 1000 bytes
  // of value the body is 1005; the first guess 1006 has four digits, giving 1009, which has four
  // as well and stays.
  size_t body = key.size() + value.size() + 3, len = body + 1;
  while (body + std::to_string(len).size() != len) len = body + std::to_string(len).size();
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

// Global records near the bound, then one directory repeated many times,
// then global records without end: the records held stay bounded and are
// not copied for each member, the directory is recorded once, and the
// archive is refused once the records would pass the bound. The peak memory
// of the run, from wait4, stays far below what the archive would take if
// any of these grew with it.
CLI_TEST_F(TarTest, HostileRecordsKeepMemoryBounded) {
  makeDir("out");
  // The process is started by hand because wait4 reports the memory of just this child, and
  // because the archive is produced while it is being read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string errPath = path("err");
  std::vector<std::string> args = {test::kezBinary()};
  for (const std::string& g : test::harnessGlobalOptions()) args.push_back(g);
  for (const char* a : {"tar", "-x", "-f", "-", "-C", "out"}) args.push_back(a);
  // The pointers lead into the strings of args, which must not grow or change from here until
  // exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // "out" among the arguments is relative, hence the change of directory. _exit leaves without
    // running the test program's exit handlers or flushing its copied buffers a second time.
    if (err < 0 || dup2(fds[0], 0) < 0 || dup2(err, 2) < 0 || chdir(dir().c_str()) != 0) _exit(127);
    close(fds[0]);
    // A write end left open in the child would keep its own standard input from ever reaching the
    // end.
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the read end closed here, a write fails as soon as the child is gone; otherwise the
  // parent would fill the pipe and wait forever.
  close(fds[0]);
  // The child is expected to exit while data is still coming, and the signal would then kill the
  // test. It is ignored only after the fork, because an ignored signal stays ignored across exec.
  void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
  // Writes everything, going on after short or interrupted writes. False means the reader has
  // gone, and the loops below stop on it.
  auto feed = [&](const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t n = write(fds[1], data.data() + at, data.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  // Each key has its own number, so no record replaces another. The loop ends after 1000 records
  // with 1,000,790 bytes.
  std::string records;
  for (int i = 0; records.size() < 1000000; ++i)
    records += paxRecord(std::string(1, 'k').append(std::to_string(i)), std::string(990, 'v'));
  bool open = feed(globalHeader(records));
  std::string dirs;
  // 2000 header blocks are about 1 MB; fed 100 times they make about 102 MB, well over the memory
  // allowed below, so a reader that kept something for each byte would be caught.
  for (int i = 0; i < 2000; ++i) dirs += ustarBlock("d/", '5', 0);
  for (int i = 0; open && i < 100; ++i) open = feed(dirs);  // 200,000 repeats
  for (int i = 0; open && i < 100000; ++i)
    open = feed(globalHeader(
        paxRecord(std::string(1, 'z').append(std::to_string(i)), std::string(1000, 'w'))));
  // If the child is still reading, this gives it the end of its input; without it wait4 could wait
  // forever.
  close(fds[1]);
  signal(SIGPIPE, oldPipe);
  int status;
  struct rusage usage;
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The message tells a refusal for size from any other failure with status 1.
  EXPECT_NE(readFile("err").find("tar extended header is too large"), std::string::npos)
      << readFile("err");
  EXPECT_FALSE(open);  // refused before the archive's end
  // The directory shows that the run got past the first records and into the repeated members.
  EXPECT_TRUE(S_ISDIR(info("out/d").st_mode));
  // ru_maxrss is counted in KiB on Linux, so the bound of 64 * 1024 is 64 MiB.
  std::cout << "peak memory of the hostile archive: " << usage.ru_maxrss << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's shadow memory alone may pass the bound.
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak KiB";
#endif
}

// Damages a good archive in one header and in the middle of a file's data, and checks how far
// listing and extraction get.
CLI_TEST_F(TarTest, BrokenArchives) {
  makeDir("s");
  writeFile("s/f", std::string(5000, 'f'));
  ASSERT_EQ(kez({"tar", "-cf", "good.tar", "s"}).status, 0);
  std::string good = readFile("good.tar");
  std::string flipped = good;
  // The second header begins at 512, and byte 10 lies in its name field. One changed bit spoils
  // the checksum, while "s/" before it still lists.
  flipped[512 + 10] ^= 4;
  writeFile("flipped.tar", flipped);
  // Two headers take 1024 bytes, so the cut at 1636 leaves 612 of the file's 5000 bytes. The name
  // is therefore listed before the missing data is noticed.
  writeFile("cut.tar", good.substr(0, 512 * 3 + 100));
  checkCases({
      {{"tar", "-tf", "flipped.tar"}, "", "s/\n", "tar: invalid tar header checksum\n", 1},
      {{"tar", "-tf", "cut.tar"}, "", "s/\ns/f\n", "tar: unexpected EOF\n", 1},
  });
  makeDir("x/s");
  writeFile("x/s/f", "old");
  RunResult r = kez({"tar", "-xf", "cut.tar", "-C", "x"});
  EXPECT_EQ(r.err, "tar: unexpected EOF\n");
  // The cut member leaves its old file and no temporary file; the directory
  // keeps the mode it was made with.
  EXPECT_EQ(readFile("x/s/f"), "old");
  // A temporary file left behind would show up as another name here.
  EXPECT_EQ(tree("x"), "s/ s/f ");
}

// Covers the modes, times and replacement rules of extraction. The directory "a" is carried
// through most of the steps, so their order matters.
CLI_TEST_F(TarTest, ExtractSemantics) {
  if (!have("python3")) GTEST_SKIP() << "needs python3";
  // ro and ro2 lack write permission but have members of their own, so their final mode can only
  // be applied once these are in place. rofail.tar then fails at its last member, after ro2/f.
  py("t = new('ro.tar'); add(t, 'ro', tarfile.DIRTYPE, mode=0o555, mtime=1000000000)\n"
     "add(t, 'ro/f', data=b'in'); add(t, 'ro/g', data=b'x', mode=0o4755); t.close()\n"
     "t = new('rofail.tar'); add(t, 'ro2', tarfile.DIRTYPE, mode=0o555)\n"
     "add(t, 'ro2/f', data=b'in'); add(t, '/bad'); t.close()\n"
     "t = new('sgid.tar'); add(t, 'sd', tarfile.DIRTYPE, mode=0o2755)\n"
     "add(t, 'sd/s', data=b'', mode=0o3755); t.close()\n"
     "t = new('f.tar'); add(t, 'f', data=b'new', pax={'atime': '1000'}); t.close()\n"
     "t = new('l.tar'); add(t, 'l', tarfile.SYMTYPE, link='f'); t.close()\n"
     "t = new('lf.tar'); add(t, 'f', tarfile.SYMTYPE, link='g'); t.close()\n"
     "t = new('ld.tar'); add(t, 'dir', tarfile.SYMTYPE, link='g'); t.close()\n"
     "t = new('h.tar'); add(t, 'f', data=b'one'); add(t, 'h', tarfile.LNKTYPE, link='f'); "
     "t.close()\n");
  mode_t um = umask(022);
  umask(um);
  ASSERT_EQ(kez({"tar", "-xf", "ro.tar", "-C", "a"}).status, 0);
  EXPECT_EQ(modeOf("a/ro"), 0555u);
  EXPECT_EQ(info("a/ro").st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(readFile("a/ro/f"), "in");
  EXPECT_EQ(modeOf("a/ro/g"), 0755u);  // never set-user-ID
  RunResult r = kez({"tar", "-xf", "rofail.tar", "-C", "a"});
  EXPECT_EQ(r.err, "tar: unsafe absolute archive path \"/bad\"\n");
  // The failed run did not get to the final modes: ro2 keeps the 0700 it was made with, not its
  // stored 0555.
  EXPECT_EQ(modeOf("a/ro2"), 0700u & ~um);
  ASSERT_EQ(kez({"tar", "-xf", "sgid.tar", "-C", "a"}).status, 0);
  // The set-group-ID bit is kept on a directory but dropped from a file: 03755 becomes 01755 on
  // the next line.
  EXPECT_EQ(modeOf("a/sd"), 02755u);
  EXPECT_EQ(modeOf("a/sd/s"), 01755u);  // the sticky bit stays

  // Replacing: by rename, so another link keeps the old content; -k stops.
  writeFile("a/f", "old");
  // "keep" is a second name for the same file. Had extraction written into a/f in place, "keep"
  // would show the new content as well.
  ASSERT_EQ(link(path("a/f").c_str(), path("keep").c_str()), 0);
  r = kez({"tar", "-xkf", "f.tar", "-C", "a"});
  EXPECT_EQ(r.err, "tar: refusing to replace existing path \"f\"\n");
  EXPECT_EQ(readFile("a/f"), "old");
  ASSERT_EQ(kez({"tar", "-xf", "f.tar", "-C", "a"}).status, 0);
  // The access time comes from the PAX record, the modification time from add()'s default.
  EXPECT_EQ(info("a/f").st_atim.tv_sec, 1000);
  EXPECT_EQ(info("a/f").st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(readFile("a/f"), "new");
  EXPECT_EQ(readFile("keep"), "old");

  // Links: over a file (replaced), over a directory (the rename fails), with
  // -k over anything.
  ASSERT_EQ(kez({"tar", "-xf", "l.tar", "-C", "a"}).status, 0);
  EXPECT_EQ(linkText("a/l"), "f");
  r = kez({"tar", "--keep-old-files", "-xf", "l.tar", "-C", "a"});
  EXPECT_EQ(r.err, "tar: refusing to replace existing path \"l\" with a symbolic link\n");
  ASSERT_EQ(kez({"tar", "-xf", "lf.tar", "-C", "a"}).status, 0);
  EXPECT_EQ(linkText("a/f"), "g");
  makeDir("a/dir");
  r = kez({"tar", "-xf", "ld.tar", "-C", "a"});
  EXPECT_EQ(r.status, 1);
  // A rename cannot put a link over a directory, so the directory stays; the tree below also shows
  // that no temporary link is left.
  EXPECT_EQ(r.err, "tar: rename dir: is a directory\n");
  EXPECT_EQ(tree("a"), "dir/ f@ l@ ro/ ro/f ro/g ro2/ ro2/f sd/ sd/s ");

  // A hard link to a member extracted just before.
  ASSERT_EQ(kez({"tar", "-xf", "h.tar", "-C", "b"}).status, 0);
  // Equal inode numbers prove a real hard link and not a copy.
  EXPECT_EQ(info("b/h").st_ino, info("b/f").st_ino);
  // The second run replaces b/f without complaint but stops at b/h, because making a hard link
  // does not replace an existing name.
  r = kez({"tar", "-xf", "h.tar", "-C", "b"});
  EXPECT_EQ(r.err, "tar: link " + path("b/f") + " " + path("b/h") + ": file exists\n");
}

// Member names listed on a terminal cannot drive it: controls, C1 controls
// and invalid bytes show as "?"; listed to anything else, names are as
// stored. The same for each listing applet.
CLI_TEST_F(TarTest, ListingsOnATerminal) {
  // The literal is broken before "2J" because a hex escape takes all hex digits that follow, and
  // the 2 would become part of it. The bytes c2 9b are the UTF-8 form of one C1 control, and ff is
  // never valid in UTF-8.
  const std::string name =
      "e\x1b]0;t\x07x\xc2\x9b"
      "2J\xffz";
  // The two bytes c2 9b are one character and give one "?"; the single bytes 1b, 07 and ff give
  // one each.
  const std::string shown = "e?]0;t?x?2J?z\n";
  writeFile(name, "data");
  ASSERT_EQ(kez({"tar", "-cf", "a.tar", name}).status, 0);
  // cpio takes the names to pack from its standard input, one on each line.
  ASSERT_EQ(kez({"cpio", "-o", "-F", "a.cpio"}, {.in = name + "\n"}).status, 0);
  ASSERT_EQ(kez({"zip", "a.zip", name}).status, 0);
  makeDir("x");
  const std::vector<std::vector<std::string>> rows = {
      {"tar", "-tf", "a.tar"},
      {"tar", "-tvf", "a.tar"},
      {"cpio", "-t", "-F", "a.cpio"},
      {"unzip", "-l", "a.zip"},
      // Names of tar -xv go to standard error, here the same terminal.
      {"tar", "-xvf", "a.tar", "-C", "x"},
  };
  for (const auto& args : rows) {
    // Standard error is joined to standard output, so names printed to either are compared in one
    // place.
    std::string script = "exec 2>&1; " + test::kezCommand();
    for (const std::string& a : args) script += " '" + a + "'";
    // The same command runs with and without a terminal; only the first may change the name. The
    // extracting row thus runs twice and replaces its own file the second time.
    for (bool terminal : {true, false}) {
      RunOptions o;
      o.terminal = terminal;
      RunResult r = test::runProgram("/bin/sh", {"sh", "-c", script}, withDefaults(o));
      EXPECT_EQ(r, (RunResult{terminal ? shown : name + "\n", "", 0})) << args[0] << args[1];
    }
  }
}

}  // namespace
}  // namespace kez
