// The namespace fixtures work, and leave the machine as it was.
#include "tests/namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez::test {
namespace {

// Exercises the namespace, loop device and veth fixtures from both sides: a child or a device does
// something inside, and the test process then looks at the same state from outside. Children
// report through printed lines and an exit status, which reach the parent in a RunResult and are
// compared there. hostname() and slurp() are shared by the children and the parent, so both read
// that state the same way. A fixture that comes back empty has already marked the test skipped, so
// the test returns at once. Where cleanup is checked, the fixture sits in an inner block and the
// checks follow its destructor.
std::string hostname() {
  // gethostname need not terminate a name it truncates; the zeroed buffer and the byte held back
  // keep the result a valid string.
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Reads until end of file instead of asking for a size, so it also works on /proc and /sys files
// and on block devices. A file that cannot be opened gives an empty string, which the detach check
// in ReadsBackTheImage relies on.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Namespaces : public CliTest {};

NAMESPACE_TEST_F(Namespaces, HostnameSetInsideAUtsNamespaceStaysThere) {
  const std::string outside = hostname();
  const std::string inside = "kez-uts-" + std::to_string(getpid());
  // If both names were equal, the last check could not tell a leaked change from an untouched host
  // name.
  ASSERT_NE(outside, inside);
  std::optional<RunResult> r = inNamespaces(CLONE_NEWUTS, [&] {
    if (sethostname(inside.data(), inside.size()) != 0) return 1;
    struct utsname u;
    uname(&u);
    printf("%s\n", u.nodename);
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->status, 0) << *r;
  EXPECT_EQ(r->out, inside + "\n");
  EXPECT_EQ(hostname(), outside);
}

NAMESPACE_TEST_F(Namespaces, ChildOfAPidNamespaceIsProcessOne) {
  std::optional<RunResult> r = inNamespaces(CLONE_NEWPID, [] {
    printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getppid()));
    return 0;
  });
  if (!r) return;
  // The first process of a PID namespace has number 1, and its parent, which lives outside that
  // namespace, reads as 0.
  EXPECT_EQ(r->out, "1 0\n") << *r;
  EXPECT_EQ(r->status, 0);
}

NAMESPACE_TEST_F(Namespaces, KezSeesItsOwnProcInPidAndMountNamespaces) {
  // With a mount namespace too, /proc is the new PID namespace's.
  RunResult r = kez({"readlink", "/proc/self"}, {.newNamespaces = CLONE_NEWPID | CLONE_NEWNS});
  if (skipIfRefused(r)) return;
  // procfs resolves /proc/self by the PID namespace it was mounted for, so 1 appears only if a new
  // /proc was mounted; the old one would give the outer number.
  EXPECT_EQ(r.out, "1\n") << r;
  EXPECT_EQ(r.status, 0);
  // Through a link and with standard input, as any run.
  r = linked("cat", {}, {.in = "through\n", .newNamespaces = CLONE_NEWPID | CLONE_NEWNS});
  EXPECT_EQ(r.out, "through\n") << r;
  // The harness's own /proc is untouched.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self").string(), std::to_string(getpid()));
}

NAMESPACE_TEST_F(Namespaces, MountInsideAMountNamespaceStaysThere) {
  makeDir("mnt");
  const std::string mnt = path("mnt");
  std::optional<RunResult> r = inNamespaces(CLONE_NEWNS, [&] {
    if (mount("kez-test", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
      perror("mount");
      return 1;
    }
    FILE* f = fopen((mnt + "/inside").c_str(), "w");
    if (!f) return 2;
    fputs("x", f);
    fclose(f);
    // mountinfo lists the mounts of the reader's own namespace, so the same search succeeds here
    // and must fail in the parent. The spaces around the path keep a longer path with the same
    // beginning from matching.
    std::string mounts = slurp("/proc/self/mountinfo");
    printf("%s\n", mounts.find(" " + mnt + " ") != std::string::npos ? "mounted" : "not mounted");
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->status, 0) << *r;
  EXPECT_EQ(r->out, "mounted\n");
  EXPECT_FALSE(exists("mnt/inside"));
  EXPECT_EQ(slurp("/proc/self/mountinfo").find(" " + mnt + " "), std::string::npos);
}

NAMESPACE_TEST_F(Namespaces, NetworkNamespaceHasOnlyLoopbackUp) {
  std::optional<RunResult> r = inNamespaces(CLONE_NEWNET, [] {
    struct if_nameindex* all = if_nameindex();
    if (!all) return 1;
    // The array ends with an entry whose index is 0.
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) printf("%s\n", i->if_name);
    if_freenameindex(all);
    // Loopback answers: a datagram to itself over 127.0.0.1.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose a port, and getsockname writes it back into a, so
    // sendto reaches this very socket. With lo down the send would fail and the child would return
    // 2.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 2)
      return 2;
    char buf[8];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    // The datagram has no terminator, hence the explicit length; a failed recv prints an empty
    // line, which the comparison then catches.
    printf("%.*s\n", static_cast<int>(n > 0 ? n : 0), buf);
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->status, 0) << *r;
  EXPECT_EQ(r->out, "lo\nhi\n");
}

NAMESPACE_TEST_F(Namespaces, UserNamespaceMapsIds) {
  // CLONE_NEWUTS is needed for the sethostname below: without it the host name belongs to an outer
  // user namespace, where root of this one has no rights.
  std::optional<RunResult> r = inNamespaces(CLONE_NEWUSER | CLONE_NEWUTS, [] {
    printf("%d %d\n", static_cast<int>(getuid()), static_cast<int>(getgid()));
    // Root of the new user namespace may change what it owns.
    return sethostname("kez-userns", 10) == 0 ? 0 : 1;
  });
  if (!r) return;
  EXPECT_EQ(r->out, "0 0\n") << *r;
  EXPECT_EQ(r->status, 0);
}

NAMESPACE_TEST_F(Namespaces, AsNobodyInsideAUserNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root maps user 65534";
  RunResult r = kez({"test", "-w", "/"}, {.asNobody = true, .newNamespaces = CLONE_NEWUSER});
  if (skipIfRefused(r)) return;
  EXPECT_EQ(r.status, 1) << r;  // / belongs to root, outside as inside
  r = runFunction(
      [] {
        printf("%d %d\n", static_cast<int>(getuid()), static_cast<int>(getgid()));
        return 0;
      },
      {.asNobody = true, .newNamespaces = CLONE_NEWUSER});
  EXPECT_EQ(r.out, "65534 65534\n") << r;
}

NAMESPACE_TEST_F(Namespaces, RefusalIsReported) {
  // Joining a namespace file that does not exist fails before anything runs.
  RunResult r = runFunction([] { return 0; }, {.joinNamespaces = {path("no-such-namespace")}});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.refused.find("joining " + path("no-such-namespace")), std::string::npos) << r;
}

class LoopDeviceTest : public CliTest {};

NAMESPACE_TEST_F(LoopDeviceTest, ReadsBackTheImage) {
  std::string content;
  // With 512-byte sectors the letters shift from one sector to the next (512 % 26 = 18, so the
  // second starts with 's'), which makes a misplaced sector visible. The content is 70003 bytes
  // with "end", so it stops in the middle of a sector.
  for (int i = 0; i < 70000; ++i) content += static_cast<char>('a' + i % 26);
  content += "end";
  makeImage(path("image"), content, 1 << 20);
  std::string devicePath;
  {
    std::optional<LoopDevice> loop = LoopDevice::attach(path("image"), true);
    if (!loop) return;
    // Kept outside the block because the device object is gone when the path is needed again.
    devicePath = loop->path();
    std::string backing =
        slurp("/sys/block/loop" + std::to_string(loop->number()) + "/loop/backing_file");
    EXPECT_EQ(backing, path("image") + "\n");
    std::string bytes = slurp(loop->path());
    ASSERT_EQ(bytes.size(), 1u << 20);
    EXPECT_EQ(bytes.substr(0, content.size()), content);
    // Searching from the end of the content checks the remaining 978573 bytes of the 1 MiB device:
    // npos means they are all zeros.
    EXPECT_EQ(bytes.find_first_not_of('\0', content.size()), std::string::npos);
  }
  // Detached: the device no longer shows the image (another test may have
  // taken it since).
  std::string after = slurp("/sys/block/" + devicePath.substr(5) + "/loop/backing_file");
  // substr(5) drops "/dev/", so "/dev/loop3" becomes "loop3". A detached device has no
  // backing_file, and slurp then gives an empty string, which also differs.
  EXPECT_NE(after, path("image") + "\n");
}

NAMESPACE_TEST_F(LoopDeviceTest, FileSystemMountedInsideAMountNamespace) {
  const std::string mke2fs = systemTool("mke2fs");
  if (mke2fs.empty()) GTEST_SKIP() << "no mke2fs to make a file system image with";
  // The string is a tab followed by ext2: file systems that need a block device have an empty
  // first column in this list.
  if (slurp("/proc/filesystems").find("\text2\n") == std::string::npos)
    GTEST_SKIP() << "the kernel has no ext2";
  makeImage(path("fs.img"), "", 4 << 20);
  // The image is formatted as a plain file before it is attached, which is why mke2fs needs -F.
  // The first argument is the program's own name.
  RunResult made = runProgram(mke2fs, {"mke2fs", "-q", "-F", "-t", "ext2", path("fs.img")}, {});
  ASSERT_EQ(made.status, 0) << made;
  std::optional<LoopDevice> loop = LoopDevice::attach(path("fs.img"));
  if (!loop) return;
  makeDir("mnt");
  const std::string mnt = path("mnt"), dev = loop->path();
  // One child writes a file on it, a second one reads it back.
  std::optional<RunResult> w = inNamespaces(CLONE_NEWNS, [&] {
    if (mount(dev.c_str(), mnt.c_str(), "ext2", 0, nullptr) != 0) {
      perror("mount");
      return 1;
    }
    FILE* f = fopen((mnt + "/hello").c_str(), "w");
    // fclose is checked too, since buffered text may only be written there. Each step has its own
    // exit status, so a failure shows where it happened.
    if (!f || fputs("written inside\n", f) < 0 || fclose(f) != 0) return 2;
    // Unmounting here puts a failure into the status and finishes with the file system before the
    // second child mounts it.
    return umount(mnt.c_str()) == 0 ? 0 : 3;
  });
  if (!w) return;
  ASSERT_EQ(w->status, 0) << *w;
  EXPECT_FALSE(exists("mnt/hello"));
  // Mounted nowhere else: a new mount namespace copies the test's mounts.
  RunResult r = kez({"cat", mnt + "/hello"}, {.newNamespaces = CLONE_NEWNS});
  EXPECT_EQ(r.status, 1) << r;
  std::optional<RunResult> back = inNamespaces(CLONE_NEWNS, [&] {
    // A new namespace does not have the first child's mount, so the device is mounted again; the
    // text can then only have come through the device.
    if (mount(dev.c_str(), mnt.c_str(), "ext2", MS_RDONLY, nullptr) != 0) return 1;
    printf("%s", slurp(mnt + "/hello").c_str());
    return 0;
  });
  if (!back) return;
  EXPECT_EQ(back->status, 0) << *back;
  EXPECT_EQ(back->out, "written inside\n");
}

class NetNamespaceTest : public CliTest {};

NAMESPACE_TEST_F(NetNamespaceTest, HasItsOwnEtcSysAndHostName) {
  const std::string resolvOutside = slurp("/etc/resolv.conf"), outsideName = hostname();
  std::optional<NetNamespace> ns =
      NetNamespace::make(dir(), {.loopbackUp = false, .resolvConf = "nameserver 192.0.2.53\n"});
  if (!ns) return;
  RunResult r = ns->run([] {
    printf("%s", slurp("/etc/resolv.conf").c_str());
    printf("%s", slurp("/etc/hostname").c_str());
    printf("%s\n", hostname().c_str());
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net"))
      printf("%s\n", e.path().filename().c_str());
    printf("%s", slurp("/sys/class/net/lo/operstate").c_str());
    printf("%s\n", slurp("/proc/sys/net/ipv4/icmp_ratelimit").c_str());
    // What a run writes under /etc lands in the test's directory.
    std::ofstream("/etc/kez-written") << "inside\n";
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r;
  // In order: resolv.conf, the hostname file, the host name itself, the only interface, its state
  // and the ICMP limit. lo reads "down" because loopbackUp is false; when up it would read
  // "unknown". The last line is empty because the ratelimit file brings its own newline and the
  // format adds another.
  EXPECT_EQ(r.out, "nameserver 192.0.2.53\nkez-test\nkez-test\nlo\ndown\n0\n\n");
  EXPECT_EQ(slurp(ns->etcChanges() + "/kez-written"), "inside\n");
  struct stat st;
  EXPECT_NE(stat("/etc/kez-written", &st), 0);
  EXPECT_EQ(slurp("/etc/resolv.conf"), resolvOutside);
  EXPECT_EQ(hostname(), outsideName);
  // kez joins it too.
  RunResult k = kez({"cat", "/etc/hostname"}, ns->join());
  EXPECT_EQ(k.out, "kez-test\n") << k;
}

class VethPairTest : public CliTest {};

// Both sides exchange a datagram: side 0 sends until side 1 has answered,
// since a fresh link may drop the very first frames.
int exchange(const VethPair& pair) {
  auto addressOf = [&](int side, int port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, pair.address(side).c_str(), &a.sin_addr);
    return a;
  };
  // This child runs in side 1; its second socket is made in side 0.
  int s1 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a1 = addressOf(1, 4077);
  if (bind(s1, reinterpret_cast<sockaddr*>(&a1), sizeof a1) != 0) return 10;
  int ns0 = open(pair.netns(0).c_str(), O_RDONLY | O_CLOEXEC);
  // A socket stays in the network namespace it was created in, so s1 keeps working in side 1 while
  // sockets made from here on belong to side 0. Creating s1 after this call would put both on the
  // same side.
  if (ns0 < 0 || setns(ns0, CLONE_NEWNET) != 0) return 11;
  int s0 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a0 = addressOf(0, 4078);
  if (bind(s0, reinterpret_cast<sockaddr*>(&a0), sizeof a0) != 0) return 12;
  // Side 0 is not side 1: its own address is not side 1's.
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in other = addressOf(1, 0);
  // Port 0 rules out a busy port as the reason for refusal, so a failure means that the address is
  // not local here.
  if (bind(probe, reinterpret_cast<sockaddr*>(&other), sizeof other) == 0) return 13;
  // heard limits the output to the first ping, as repeated sends may deliver several while the
  // test expects one line; answered ends the loop.
  bool answered = false, heard = false;
  bool done = waitUntil(
      [&] {
        // Sent anew on each attempt. Typically the first round delivers the ping and sends the
        // pong, and the second finds the pong on s0, because revents was filled in before the pong
        // went out.
        sendto(s0, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a1), sizeof a1);
        struct pollfd p[2] = {{s1, POLLIN, 0}, {s0, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) return false;
        char buf[16];
        struct sockaddr_in from {};
        // recvfrom overwrites len with the size of the sender's address, so it has to start from
        // the full size in each round.
        socklen_t len = sizeof from;
        if (p[0].revents & POLLIN) {
          ssize_t n = recvfrom(s1, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (!heard)
            printf("side 1 got %.*s from %s:%d\n", static_cast<int>(n), buf,
                   inet_ntoa(from.sin_addr), ntohs(from.sin_port));
          heard = true;
          sendto(s1, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        if (p[1].revents & POLLIN) {
          ssize_t n = recvfrom(s0, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          printf("side 0 got %.*s from %s:%d\n", static_cast<int>(n), buf, inet_ntoa(from.sin_addr),
                 ntohs(from.sin_port));
          answered = true;
        }
        return answered;
      },
      60);
  return done ? 0 : 1;
}

NAMESPACE_TEST_F(VethPairTest, EndsExchangeADatagram) {
  std::string holders;
  {
    std::optional<VethPair> pair = VethPair::make();
    if (!pair) return;
    holders = pair->netns(0);
    RunResult r = pair->runIn(1, [&] { return exchange(*pair); });
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out,
              "side 1 got ping from 169.254.77.1:4078\n"
              "side 0 got pong from 169.254.77.2:4077\n");
    // Each side has lo and its end, both up; the test's own namespace has neither end.
    for (int side = 0; side < 2; ++side) {
      RunResult names = pair->runIn(side, [] {
        struct if_nameindex* all = if_nameindex();
        for (struct if_nameindex* i = all; i && i->if_index != 0; ++i) printf("%s ", i->if_name);
        return 0;
      });
      // For side 0 this is "lo kezveth0 ": the other end must not be listed, and each name is
      // followed by a space.
      EXPECT_EQ(names.out, "lo " + pair->interface(side) + " ") << side;
    }
    // if_nametoindex returns 0 when the calling process's namespace has no interface of that name.
    EXPECT_EQ(if_nametoindex(pair->interface(0).c_str()), 0u);
    EXPECT_EQ(if_nametoindex(pair->interface(1).c_str()), 0u);
    // kez runs there too.
    RunResult k = kez({"cat", "/proc/net/dev"}, {.joinNamespaces = {pair->netns(1)}});
    // /proc/net follows the network namespace of the reading process, so joining that one
    // namespace is enough. The table puts a colon after each interface name.
    EXPECT_NE(k.out.find(pair->interface(1) + ":"), std::string::npos) << k;
    EXPECT_EQ(k.out.find(pair->interface(0) + ":"), std::string::npos) << k;
  }
  // The holders are gone, and the namespaces with them.
  struct stat st;
  // The path was copied before the pair went away; it must no longer resolve once the destructors
  // have run.
  EXPECT_NE(stat(holders.c_str(), &st), 0);
}

}  // namespace
}  // namespace kez::test
