/*
 * Gives tests that need root a loop device on an image file, network namespaces, a veth pair
 * between two of them and a dnsmasq inside one. Factories return an object that undoes its own
 * set-up when destroyed, or an empty optional once the test has been marked skipped (the machine
 * cannot do it) or failed (the set-up went wrong). A namespace lives as long as a forked holder
 * process, and others join it through the holder's entries in /proc. VethPair builds on two such
 * namespaces: it makes the link from side 0, configures both ends, then waits for their carrier.
 * Dnsmasq is started in a namespace that already exists, and DhcpServer is a Dnsmasq with DHCP
 * arguments.
 */
#include "tests/namespaces.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/loop.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace kez::test {

namespace {

// GTEST_SKIP returns from the function it is in; this is that function.
void skipTest(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

// The skip inside skipTest returns from skipTest alone, so a true result tells the caller to
// return by itself; without that the test body would run on after being marked skipped.
bool skipIfRefused(const RunResult& r) {
  if (r.refused.empty()) return false;
  skipTest("the machine refuses: " + r.refused);
  return true;
}

// The flags are added to the namespaces opts already asks for. An empty result means the test is
// already marked skipped and the caller has only to return; a failure of fn itself still comes
// back as a RunResult.
std::optional<RunResult> inNamespaces(int flags, const std::function<int()>& fn, RunOptions opts) {
  opts.newNamespaces |= flags;
  RunResult r = runFunction(fn, opts);
  if (skipIfRefused(r)) return std::nullopt;
  return r;
}

// A fatal assertion returns from this function only, so a caller that must not go on without the
// image has to check for the failure itself.
void makeImage(const std::string& path, std::string_view content, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ssize_t n = write(fd, content.data(), content.size());
  // The larger of the two sizes is taken, so a small size never cuts the content: 3 bytes with
  // size 4096 give a file of 4096 bytes whose tail reads as zeros, while size 0 leaves 3 bytes.
  int truncated = ftruncate(fd, std::max(size, static_cast<off_t>(content.size())));
  close(fd);
  // Checked only after the close, because a failing ASSERT returns at once and would leave the
  // descriptor open.
  ASSERT_EQ(n, static_cast<ssize_t>(content.size())) << path;
  ASSERT_EQ(truncated, 0) << path;
}

// ---------------------------------------------------------------------------
// Loop devices.

namespace {

// The numbers of the loop devices the kernel lists at this moment: loop7 gives 7. The length test
// keeps out a bare "loop", for which the search from position 4 would find no offending character
// either.
std::set<int> loopDevicesNow() {
  std::set<int> found;
  DIR* d = opendir("/sys/block");
  if (!d) return found;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with("loop") && name.size() > 4 &&
        name.find_first_not_of("0123456789", 4) == std::string_view::npos)
      found.insert(atoi(e->d_name + 4));
  }
  closedir(d);
  return found;
}

}  // namespace

// Attaches image to a free loop device and keeps the device open for the life of the object.
// Missing privileges or kernel support skip the test, whereas an image that cannot be opened fails
// it, since that is the test's own doing. A blockSize of 0 leaves the choice to the kernel.
std::optional<LoopDevice> LoopDevice::attach(const std::string& image, bool readOnly,
                                             unsigned blockSize) {
  if (geteuid() != 0) {
    skipTest("needs root to attach a loop device");
    return std::nullopt;
  }
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    skipTest(std::string("no loop devices: /dev/loop-control: ") + strerror(errno));
    return std::nullopt;
  }
  int mode = readOnly ? O_RDONLY : O_RDWR;
  int backing = open(image.c_str(), mode | O_CLOEXEC);
  if (backing < 0) {
    ADD_FAILURE() << image << ": " << strerror(errno);
    close(control);
    return std::nullopt;
  }
  LoopDevice dev;
  std::string refusal;
  // Another process may take the free device between the look-up and the
  // attaching: then the next free one is tried.
  for (int attempt = 0; attempt < 100 && dev.fd_ < 0 && refusal.empty(); ++attempt) {
    // Listed before the next call because LOOP_CTL_GET_FREE may create a device when none is free;
    // comparing with this earlier list tells such a new device from one that was there already.
    std::set<int> before = loopDevicesNow();
    int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      refusal = std::string("LOOP_CTL_GET_FREE: ") + strerror(errno);
      break;
    }
    std::string path = "/dev/loop" + std::to_string(n);
    int fd = open(path.c_str(), mode | O_CLOEXEC);
    if (fd < 0) {
      refusal = path + ": " + strerror(errno);
      break;
    }
    struct loop_config config {};
    config.fd = static_cast<__u32>(backing);
    // With autoclear the kernel detaches the image at the last close of the device, so a test that
    // dies without running destructors does not leave it attached.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    config.block_size = blockSize;
    // The structure starts zeroed and at most LO_NAME_SIZE - 1 bytes are copied, so a long path is
    // cut but still ends in a null byte.
    strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    int r = ioctl(fd, LOOP_CONFIGURE, &config);
    if (r != 0 && (errno == EINVAL || errno == ENOTTY)) {
      // A kernel before LOOP_CONFIGURE (5.8).
      r = ioctl(fd, LOOP_SET_FD, backing);
      // LOOP_SET_FD only attaches the file; flags, name and block size need calls of their own. If
      // one of these fails the device is already attached, so it is detached again before giving
      // up.
      if (r == 0) {
        struct loop_info64 info {};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        memcpy(info.lo_file_name, config.info.lo_file_name, LO_NAME_SIZE);
        if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0 ||
            (blockSize != 0 && ioctl(fd, LOOP_SET_BLOCK_SIZE, blockSize) != 0)) {
          refusal = std::string("LOOP_SET_STATUS64: ") + strerror(errno);
          ioctl(fd, LOOP_CLR_FD);
          close(fd);
          break;
        }
      }
    }
    if (r != 0) {
      // Kept before close(), which may change errno, as the choice between trying again and giving
      // up depends on it.
      int e = errno;
      close(fd);
      // Somebody else took the device first. With refusal still empty the loop goes round again,
      // up to 100 attempts; the other errors end it.
      if (e == EBUSY) continue;
      refusal = std::string("attaching ") + path + ": " + strerror(e);
      break;
    }
    dev.fd_ = fd;
    dev.number_ = n;
    dev.path_ = path;
    // If loop0 and loop1 were listed and the kernel handed out 2, this is true and the destructor
    // removes the device; for 1 it is false and the device stays for others.
    dev.made_ = !before.contains(n);
  }
  // An attached loop device holds its own reference to the image, so this descriptor is no longer
  // needed whichever way the loop ended.
  close(backing);
  close(control);
  if (dev.fd_ < 0) {
    skipTest(refusal.empty() ? "no free loop device" : "no loop device: " + refusal);
    return std::nullopt;
  }
  return std::optional<LoopDevice>(std::move(dev));
}

// The source gives up the descriptor, so that its destructor returns at once and the device is
// detached by one owner only.
LoopDevice::LoopDevice(LoopDevice&& o) noexcept
    : fd_(o.fd_), number_(o.number_), made_(o.made_), path_(std::move(o.path_)) {
  o.fd_ = -1;
  o.made_ = false;
}

LoopDevice::~LoopDevice() {
  if (fd_ < 0) return;
  // Detach and close come before the removal below, since the kernel refuses with EBUSY to remove
  // a device that is still in use.
  ioctl(fd_, LOOP_CLR_FD);
  close(fd_);
  if (!made_) return;
  // A device this made goes again once it is free (a file system that was
  // mounted on it may hold it a moment longer).
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return;
  // Only EBUSY is worth waiting for; success or another error ends the wait. The result is
  // ignored, as a device left behind is no reason to fail a test.
  waitUntil([&] { return ioctl(control, LOOP_CTL_REMOVE, number_) >= 0 || errno != EBUSY; }, 10);
  close(control);
}

// ---------------------------------------------------------------------------
// Network: a netlink request, and the veth pair.

namespace {

// One rtnetlink request, built attribute by attribute.
class NetlinkRequest {
 public:
  // The buffer starts as a zeroed header, with its length left for send() to fill in. NLM_F_ACK
  // makes the kernel answer a success too, and send() relies on that reply.
  NetlinkRequest(uint16_t type, uint16_t flags) : buf_(NLMSG_HDRLEN) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    h->nlmsg_seq = 1;
  }
  template <class T>
  void add(const T& v) {
    // Grown by the padded size, so that whatever is appended next starts at an aligned offset; the
    // padding bytes are zero from the resize.
    size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof v));
    memcpy(buf_.data() + at, &v, sizeof v);
  }
  // Appends a complete attribute. The string "veth" goes in with its null byte as 5 bytes: a
  // 4-byte header and 5 of data give a length of 9, while the buffer grows by 12 to stay aligned.
  void attr(uint16_t type, const void* data, size_t len) {
    size_t at = begin(type);
    buf_.resize(buf_.size() + RTA_ALIGN(len));
    memcpy(buf_.data() + at + RTA_LENGTH(0), data, len);
    end(at);
    // end() has counted the padding as well; the length must name the bare data, so it is written
    // again.
    reinterpret_cast<rtattr*>(buf_.data() + at)->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  }
  void attr(uint16_t type, const std::string& s) { attr(type, s.c_str(), s.size() + 1); }
  template <class T>
  void attrValue(uint16_t type, const T& v) {
    attr(type, &v, sizeof v);
  }
  // A nested attribute: begin() before its contents, end() after.
  size_t begin(uint16_t type) {
    size_t at = buf_.size();
    buf_.resize(at + RTA_LENGTH(0));
    reinterpret_cast<rtattr*>(buf_.data() + at)->rta_type = type;
    return at;
  }
  // The length runs from the attribute's header to the present end of the buffer, so everything
  // nested in it must have been added, and inner attributes ended, by now.
  void end(size_t at) {
    reinterpret_cast<rtattr*>(buf_.data() + at)->rta_len = static_cast<uint16_t>(buf_.size() - at);
  }
  // Sends the request; 0 or the errno the kernel answered with.
  int send() {
    reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<uint32_t>(buf_.size());
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return errno;
    struct sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    // Stands when a reply arrives that holds no NLMSG_ERROR message, so that a missing
    // acknowledgement is not taken for success.
    int result = EPROTO;
    if (sendto(s, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
      result = errno;
    } else {
      alignas(nlmsghdr) char reply[8192];
      ssize_t n = recv(s, reply, sizeof reply, 0);
      if (n < 0) result = errno;
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); n > 0 && NLMSG_OK(h, n);
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          // The kernel sends an acknowledgement as an error message with code 0, and a failure as
          // a negative errno: -17 becomes 17 (EEXIST), 0 stays 0.
          result = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
          break;
        }
      }
    }
    close(s);
    return result;
  }

 private:
  std::vector<char> buf_;
};

bool interfaceFlags(const char* name, short* flags) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  *flags = ifr.ifr_flags;
  close(s);
  return ok;
}

bool setUp(const char* name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  // The present flags are read first and IFF_UP is added to them, since SIOCSIFFLAGS sets the
  // whole word and would otherwise clear other flags.
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  // Callers print errno after a failure, so it is carried past the close().
  int e = errno;
  close(s);
  errno = e;
  return ok;
}

// Writes a whole small file, as /proc/sys wants it: one write.
bool writeSmallFile(const std::string& path, const std::string& text, int flags) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int e = errno;
  ok = close(fd) == 0 && ok;
  errno = e;
  return ok;
}

// The holder's set-up, inside the new namespaces: "ok", or what failed.
std::string setUpNamespace(const NetNamespaceOptions& o, const std::string& upper,
                           const std::string& work) {
  auto failed = [](const std::string& what) { return what + ": " + strerror(errno); };
  const bool withMounts = !upper.empty();
  // A non-empty upper is what asks for the private /etc and host name; without it only the network
  // is separate, and the file and host name options are not used.
  if (unshare(CLONE_NEWNET | (withMounts ? CLONE_NEWNS | CLONE_NEWUTS : 0)) != 0)
    return failed(withMounts ? "unshare: network, mount and UTS namespaces"
                             : "unshare: network namespace");
  if (withMounts) {
    // Must precede the mounts below: on a shared mount tree they would propagate back to the
    // machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return failed("making the mounts private");
    // A sysfs mount shows the network devices of the namespace it was mounted in, so the inherited
    // one would still list the machine's interfaces.
    if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      return failed("mounting a sysfs of the namespace");
    std::string layers = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, layers.c_str()) != 0)
      return failed("overlay file system on /etc");
    // The machine's files may be links to elsewhere: each is replaced by a
    // file of the overlay, never written through.
    const std::pair<const char*, const std::string*> files[] = {
        {"/etc/resolv.conf", &o.resolvConf}, {"/etc/hosts", &o.hosts}, {"/etc/hostname", nullptr}};
    for (const auto& [path, text] : files) {
      // The removal is recorded in the overlay's upper layer and leaves the machine's file alone.
      // A file that was not there is no error, and O_EXCL below then makes sure that a new one is
      // created.
      if (unlink(path) != 0 && errno != ENOENT) return failed(std::string("unlink ") + path);
      std::string content = text ? *text : o.hostname + "\n";
      if (!writeSmallFile(path, content, O_CREAT | O_EXCL | O_NOFOLLOW)) return failed(path);
    }
    if (sethostname(o.hostname.data(), o.hostname.size()) != 0) return failed("sethostname");
  }
  // /proc/sys/net is that of the opening process's network namespace, so these writes have to
  // follow the unshare and do not touch the machine. Zero turns off the ICMP rate limit and
  // reverse path filtering.
  for (const char* sysctl :
       {"/proc/sys/net/ipv4/icmp_ratelimit", "/proc/sys/net/ipv4/conf/all/rp_filter",
        "/proc/sys/net/ipv4/conf/default/rp_filter"}) {
    if (!writeSmallFile(sysctl, "0", 0)) return failed(sysctl);
  }
  if (o.loopbackUp && !setUp("lo")) return failed("bringing lo up");
  return "ok";
}

// In a side's namespace: gives the end its address, when it has one, and
// brings it up. A status for runFunction, with the reason on standard error.
int configureEnd(const std::string& name, const std::string& address) {
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) {
    fprintf(stderr, "%s: %s\n", name.c_str(), strerror(errno));
    return 1;
  }
  // The kernel applies the larger of the "all" value and the interface's own, so the zero written
  // by the holder is not enough by itself.
  if (!writeSmallFile("/proc/sys/net/ipv4/conf/" + name + "/rp_filter", "0", 0)) {
    fprintf(stderr, "rp_filter of %s: %s\n", name.c_str(), strerror(errno));
    return 1;
  }
  if (!address.empty()) {
    // Splits the address from its prefix length: for one ending in /24 the text after the slash
    // gives 24 and the text before it goes to inet_pton. An empty address skips this block, and
    // the end is only brought up.
    size_t slash = address.find('/');
    NetlinkRequest addr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    struct ifaddrmsg ifa {};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(atoi(address.c_str() + slash + 1));
    ifa.ifa_index = index;
    addr.add(ifa);
    struct in_addr a {};
    inet_pton(AF_INET, address.substr(0, slash).c_str(), &a);
    addr.attrValue(IFA_LOCAL, a);
    addr.attrValue(IFA_ADDRESS, a);
    if (int e = addr.send()) {
      fprintf(stderr, "address of %s: %s\n", name.c_str(), strerror(e));
      return 1;
    }
  }
  if (!setUp(name.c_str())) {
    fprintf(stderr, "bringing %s up: %s\n", name.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

// In side 0's namespace: makes the pair with its other end in side 1's.
int createPair(const std::string& peerNamespace, const std::string& name,
               const std::string& peerName) {
  // The kernel is told the peer's namespace by an open descriptor of its /proc entry, which has to
  // stay open until the request has been answered.
  int peer = open(peerNamespace.c_str(), O_RDONLY | O_CLOEXEC);
  if (peer < 0) {
    fprintf(stderr, "%s: %s\n", peerNamespace.c_str(), strerror(errno));
    return 1;
  }
  NetlinkRequest link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  link.add(ifinfomsg{});
  link.attr(IFLA_IFNAME, name);
  // The nesting is link info, holding the kind "veth" and its data, which holds the peer. The peer
  // is described like a link of its own: an ifinfomsg first, then its name and the namespace it is
  // to be created in.
  size_t info = link.begin(IFLA_LINKINFO);
  link.attr(IFLA_INFO_KIND, std::string("veth"));
  size_t data = link.begin(IFLA_INFO_DATA);
  size_t other = link.begin(VETH_INFO_PEER);
  link.add(ifinfomsg{});
  link.attr(IFLA_IFNAME, peerName);
  link.attrValue(IFLA_NET_NS_FD, static_cast<uint32_t>(peer));
  link.end(other);
  link.end(data);
  link.end(info);
  int e = link.send();
  close(peer);
  if (e != 0) {
    fprintf(stderr, "%s\n", strerror(e));
    // Status 2 is the agreed sign for a kernel without veth, which VethPair::make turns into a
    // skip; 1 makes the test fail.
    return e == EOPNOTSUPP ? 2 : 1;
  }
  return 0;
}

}  // namespace

// Forks a holder that enters new namespaces, sets them up and reports over a pipe; returns once it
// has said "ok". An empty dir gives a network namespace alone, any other also a private /etc and
// host name, whose overlay layers are made below dir. Whatever else the holder reports skips the
// test.
std::optional<NetNamespace> NetNamespace::make(const std::string& dir,
                                               const NetNamespaceOptions& options) {
  if (geteuid() != 0) {
    skipTest("needs root to make network namespaces");
    return std::nullopt;
  }
  NetNamespace ns;
  std::string work;
  if (!dir.empty()) {
    // The process id and this counter keep the directories of several namespaces below one dir
    // apart; mkdir fails on a name that exists.
    static int made = 0;
    std::string base = dir + "/netns-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    ns.upper_ = base + "/etc";
    work = base + "/work";
    for (const std::string& d : {base, ns.upper_, work}) {
      if (mkdir(d.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdir " << d << ": " << strerror(errno);
        return std::nullopt;
      }
    }
  }
  // ready carries the holder's report to the test; release carries no data, and its closing tells
  // the holder to end.
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return std::nullopt;
  }
  pid_t self = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The holder: keeps the namespaces until the test closes its end of
    // release or dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died before prctl took effect, no death signal will come; the changed parent id
    // shows that case.
    if (getppid() != self) _exit(0);
    dup2(release[0], 0);
    dup2(ready[1], 1);
    // This also closes the holder's inherited copy of release's write end. With it open, the read
    // below would never see the end of the pipe, even after the test had closed its own.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::string told = setUpNamespace(options, ns.upper_, work);
    ssize_t w = write(1, told.data(), told.size());
    (void)w;
    // Ends the report: the test reads until end of file, not for a fixed length.
    close(1);
    char c;
    for (ssize_t r; (r = read(0, &c, 1)) != 0;) {
      if (r < 0 && errno != EINTR) break;
    }
    _exit(0);
  }
  // The test's own copy of the write end has to go before the read loop, which would otherwise
  // wait for ever for an end of file.
  close(ready[1]);
  close(release[0]);
  if (pid < 0) {
    close(ready[0]);
    close(release[1]);
    ADD_FAILURE() << "fork: " << strerror(errno);
    return std::nullopt;
  }
  // Stored before the report is read, so that the early return for a refusal also kills and reaps
  // the holder through the destructor.
  ns.holder_ = pid;
  ns.release_ = release[1];
  std::string told;
  char buf[256];
  ssize_t n;
  while ((n = read(ready[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) told.append(buf, static_cast<size_t>(n));
  close(ready[0]);
  if (told != "ok") {
    // An empty report means that the holder ended before it could write one.
    skipTest("the machine refuses: " + (told.empty() ? "no network namespace" : told));
    return std::nullopt;
  }
  return std::optional<NetNamespace>(std::move(ns));
}

// Both fields are reset in the source, so that destroying it neither closes the pipe nor kills the
// holder that the new object now owns.
NetNamespace::NetNamespace(NetNamespace&& o) noexcept
    : holder_(o.holder_), release_(o.release_), upper_(std::move(o.upper_)) {
  o.holder_ = -1;
  o.release_ = -1;
}

NetNamespace::~NetNamespace() {
  if (release_ >= 0) close(release_);
  if (holder_ > 0) {
    // Makes the wait below short whatever the holder is doing; the wait itself reaps it so that no
    // zombie is left.
    kill(holder_, SIGKILL);
    while (waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string NetNamespace::netns() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }

// Adds the holder's namespaces to those opts already joins. The mount and UTS entries depend on
// the same condition as in the holder's set-up; without it the holder still shares those two with
// the machine.
RunOptions NetNamespace::join(RunOptions opts) const {
  std::string base = "/proc/" + std::to_string(holder_) + "/ns/";
  opts.joinNamespaces.push_back(base + "net");
  if (!upper_.empty()) {
    opts.joinNamespaces.push_back(base + "mnt");
    opts.joinNamespaces.push_back(base + "uts");
  }
  return opts;
}

RunResult NetNamespace::run(const std::function<int()>& fn, RunOptions opts) const {
  return runFunction(fn, join(std::move(opts)));
}

// The order matters: both namespaces must exist before the link can be made across them, and the
// link before its ends can be configured. Any early return destroys pair, and with it the holders
// made so far.
std::optional<VethPair> VethPair::make(const VethOptions& options) {
  if (geteuid() != 0) {
    skipTest("needs root to make network namespaces joined by a veth pair");
    return std::nullopt;
  }
  VethPair pair;
  for (int side = 0; side < 2; ++side) {
    std::optional<NetNamespace> made = NetNamespace::make(options.dir, options.sides[side]);
    if (!made) return std::nullopt;
    pair.sides_[side].emplace(std::move(*made));
    pair.interfaces_[side] = options.interfaces[side];
    pair.addresses_[side] = options.addresses[side];
  }
  RunResult made = pair.runIn(
      0, [&] { return createPair(pair.netns(1), options.interfaces[0], options.interfaces[1]); });
  if (made.status == 2) {
    skipTest("no veth driver: " + made.err);
    return std::nullopt;
  }
  if (skipIfRefused(made)) return std::nullopt;
  if (made.status != 0) {
    ADD_FAILURE() << "making the veth pair: " << made;
    return std::nullopt;
  }
  for (int side = 0; side < 2; ++side) {
    RunResult end = pair.runIn(
        side, [&] { return configureEnd(options.interfaces[side], options.addresses[side]); });
    if (end.status != 0) {
      ADD_FAILURE() << "setting up " << options.interfaces[side] << ": " << end;
      return std::nullopt;
    }
  }
  // Ready once each end has its carrier: both are up.
  for (int side = 0; side < 2; ++side) {
    // A loop of its own, after both ends have been configured: a veth end has a carrier only when
    // its peer is up too, so waiting inside the loop above would hang on side 0.
    const char* name = options.interfaces[side].c_str();
    RunResult up = pair.runIn(side, [name] {
      short flags = 0;
      return waitUntil([&] { return interfaceFlags(name, &flags) && (flags & IFF_RUNNING); }) ? 0
                                                                                              : 1;
    });
    if (up.status != 0) {
      ADD_FAILURE() << name << " is not running: " << up;
      return std::nullopt;
    }
  }
  return std::optional<VethPair>(std::move(pair));
}

std::string VethPair::netns(int side) const { return sides_[side]->netns(); }

// Drops the prefix length; an empty address stays empty.
std::string VethPair::address(int side) const {
  return addresses_[side].substr(0, addresses_[side].find('/'));
}

RunResult VethPair::runIn(int side, const std::function<int()>& fn, RunOptions opts) const {
  return sides_[side]->run(fn, std::move(opts));
}

// ---------------------------------------------------------------------------
// dnsmasq for DHCP and DNS.

namespace {

// Whether a process's network namespace has a UDP socket on a local port.
bool listensOnUdp(pid_t pid, unsigned port) {
  // Read through the process's own /proc entry, which shows the sockets of its network namespace
  // and not of the test's.
  std::istringstream f(readProcFile("/proc/" + std::to_string(pid) + "/net/udp"));
  char hex[8];
  // The table gives ports as four upper-case hexadecimal digits: 67 becomes ":0043", and the
  // largest port, ":FFFF", still fits the buffer with its null byte.
  snprintf(hex, sizeof hex, ":%04X", port);
  std::string line;
  std::getline(f, line);  // the heading
  while (std::getline(f, line)) {
    // "   0: 00000000:0043 00000000:0000 07 ...": the second field is the local address.
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.ends_with(hex)) return true;
  }
  return false;
}

}  // namespace

// Runs dnsmasq in the given namespace and returns once a UDP socket is on port there, so a client
// started next finds it listening. A missing program skips the test; a server that ends early or
// never listens fails it, with its log in the message.
std::optional<Dnsmasq> Dnsmasq::start(const NetNamespace& where, const std::string& dir,
                                      const std::string& logName,
                                      const std::vector<std::string>& args, unsigned port,
                                      const std::string& serving) {
  std::string program = systemTool("dnsmasq");
  if (program.empty()) {
    skipTest("no dnsmasq to serve " + serving + " (package dnsmasq-base)");
    return std::nullopt;
  }
  Dnsmasq server;
  server.log_ = dir + "/" + logName;
  std::vector<std::string> argv = {
      program,       "--keep-in-foreground", "--conf-file=/dev/null",
      "--no-resolv", "--no-hosts",           "--bind-interfaces",
      "--user=root", "--pid-file=",          "--log-facility=" + server.log_};
  // The caller's arguments follow the fixed ones, which keep the machine's configuration, resolver
  // and hosts files out of the run.
  argv.insert(argv.end(), args.begin(), args.end());
  std::string refused;
  RunOptions opts = where.join();
  opts.cwd = dir;
  server.pid_ = startProgram(program, argv, opts, &refused);
  if (server.pid_ < 0) {
    ADD_FAILURE() << "starting dnsmasq: " << refused;
    return std::nullopt;
  }
  bool ended = false;
  // The result of the wait is not used: the state is looked at again below, which tells an early
  // end and a time-out from success.
  waitUntil([&] {
    ended = waitpid(server.pid_, nullptr, WNOHANG) == server.pid_;
    return ended || listensOnUdp(server.pid_, port);
  });
  // Must come before any return, as the destructor would otherwise signal and wait for a process
  // id that is no longer this child's.
  if (ended) server.pid_ = -1;  // reaped: nothing left to stop
  if (ended || !listensOnUdp(server.pid_, port)) {
    ADD_FAILURE() << "dnsmasq does not serve " << serving << ": " << server.log();
    return std::nullopt;
  }
  return std::optional<Dnsmasq>(std::move(server));
}

Dnsmasq::~Dnsmasq() {
  if (pid_ <= 0) return;
  // SIGTERM lets dnsmasq shut down by itself; the wait then holds the test until it has gone and
  // is reaped.
  kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string Dnsmasq::log() const {
  std::ifstream f(log_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<DhcpServer> DhcpServer::start(const NetNamespace& where, const std::string& dir,
                                            const std::string& interface,
                                            const std::vector<std::string>& args, bool pingCheck) {
  // Port 0 turns the DNS side off, so only DHCP is served. The lease file and the log have fixed
  // names in dir, so servers that run at the same time need a dir each.
  std::vector<std::string> all = {"--port=0", "--log-dhcp", "--interface=" + interface,
                                  "--except-interface=lo",
                                  "--dhcp-leasefile=" + dir + "/dnsmasq.leases"};
  // Before offering an address dnsmasq pings it to see whether it is in use; this leaves that
  // check, and its delay, out.
  if (!pingCheck) all.push_back("--no-ping");
  all.insert(all.end(), args.begin(), args.end());
  // 67 is the DHCP server's UDP port, and so the one whose socket shows that the server is ready.
  std::optional<Dnsmasq> server = Dnsmasq::start(where, dir, "dnsmasq.log", all, 67, "DHCP");
  if (!server) return std::nullopt;
  return DhcpServer(std::move(*server));
}

}  // namespace kez::test
