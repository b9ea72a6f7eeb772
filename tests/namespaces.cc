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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace kez::test {

namespace {

// GTEST_SKIP returns from the function it is in; this is that function.
void skipTest(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

bool skipIfRefused(const RunResult& r) {
  if (r.refused.empty()) return false;
  skipTest("the machine refuses: " + r.refused);
  return true;
}

std::optional<RunResult> inNamespaces(int flags, const std::function<int()>& fn, RunOptions opts) {
  opts.newNamespaces |= flags;
  RunResult r = runFunction(fn, opts);
  if (skipIfRefused(r)) return std::nullopt;
  return r;
}

void makeImage(const std::string& path, std::string_view content, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ssize_t n = write(fd, content.data(), content.size());
  int truncated = ftruncate(fd, std::max(size, static_cast<off_t>(content.size())));
  close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(content.size())) << path;
  ASSERT_EQ(truncated, 0) << path;
}

// ---------------------------------------------------------------------------
// Loop devices.

namespace {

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

std::optional<LoopDevice> LoopDevice::attach(const std::string& image, bool readOnly) {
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
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    int r = ioctl(fd, LOOP_CONFIGURE, &config);
    if (r != 0 && (errno == EINVAL || errno == ENOTTY)) {
      // A kernel before LOOP_CONFIGURE (5.8).
      r = ioctl(fd, LOOP_SET_FD, backing);
      if (r == 0) {
        struct loop_info64 info {};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        memcpy(info.lo_file_name, config.info.lo_file_name, LO_NAME_SIZE);
        if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
          refusal = std::string("LOOP_SET_STATUS64: ") + strerror(errno);
          ioctl(fd, LOOP_CLR_FD);
          close(fd);
          break;
        }
      }
    }
    if (r != 0) {
      int e = errno;
      close(fd);
      if (e == EBUSY) continue;
      refusal = std::string("attaching ") + path + ": " + strerror(e);
      break;
    }
    dev.fd_ = fd;
    dev.number_ = n;
    dev.path_ = path;
    dev.made_ = !before.contains(n);
  }
  close(backing);
  close(control);
  if (dev.fd_ < 0) {
    skipTest(refusal.empty() ? "no free loop device" : "no loop device: " + refusal);
    return std::nullopt;
  }
  return std::optional<LoopDevice>(std::move(dev));
}

LoopDevice::LoopDevice(LoopDevice&& o) noexcept
    : fd_(o.fd_), number_(o.number_), made_(o.made_), path_(std::move(o.path_)) {
  o.fd_ = -1;
  o.made_ = false;
}

LoopDevice::~LoopDevice() {
  if (fd_ < 0) return;
  ioctl(fd_, LOOP_CLR_FD);
  close(fd_);
  if (!made_) return;
  // A device this made goes again once it is free (a file system that was
  // mounted on it may hold it a moment longer).
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return;
  waitUntil([&] { return ioctl(control, LOOP_CTL_REMOVE, number_) >= 0 || errno != EBUSY; }, 10);
  close(control);
}

// ---------------------------------------------------------------------------
// Network: a netlink request, and the veth pair.

namespace {

// One rtnetlink request, built attribute by attribute.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags) : buf_(NLMSG_HDRLEN) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    h->nlmsg_seq = 1;
  }
  template <class T>
  void add(const T& v) {
    size_t at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof v));
    memcpy(buf_.data() + at, &v, sizeof v);
  }
  void attr(uint16_t type, const void* data, size_t len) {
    size_t at = begin(type);
    buf_.resize(buf_.size() + RTA_ALIGN(len));
    memcpy(buf_.data() + at + RTA_LENGTH(0), data, len);
    end(at);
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

const char* const kInterface[2] = {"kezveth0", "kezveth1"};
const char* const kAddress[2] = {"169.254.77.1", "169.254.77.2"};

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

// In a side's namespace: gives the end its address and brings it up. A
// status for runFunction, with the reason on standard error.
int configureEnd(int side) {
  const char* name = kInterface[side];
  unsigned index = if_nametoindex(name);
  if (index == 0) {
    fprintf(stderr, "%s: %s\n", name, strerror(errno));
    return 1;
  }
  NetlinkRequest addr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  struct ifaddrmsg ifa {};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 30;
  ifa.ifa_index = index;
  addr.add(ifa);
  struct in_addr a {};
  inet_pton(AF_INET, kAddress[side], &a);
  addr.attrValue(IFA_LOCAL, a);
  addr.attrValue(IFA_ADDRESS, a);
  if (int e = addr.send()) {
    fprintf(stderr, "address of %s: %s\n", name, strerror(e));
    return 1;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
      (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP), ioctl(s, SIOCSIFFLAGS, &ifr)) !=
          0) {
    fprintf(stderr, "bringing %s up: %s\n", name, strerror(errno));
    return 1;
  }
  close(s);
  return 0;
}

// In side 0's namespace: makes the pair with its other end in side 1's.
int createPair(const std::string& peerNamespace) {
  int peer = open(peerNamespace.c_str(), O_RDONLY | O_CLOEXEC);
  if (peer < 0) {
    fprintf(stderr, "%s: %s\n", peerNamespace.c_str(), strerror(errno));
    return 1;
  }
  NetlinkRequest link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  link.add(ifinfomsg{});
  link.attr(IFLA_IFNAME, std::string(kInterface[0]));
  size_t info = link.begin(IFLA_LINKINFO);
  link.attr(IFLA_INFO_KIND, std::string("veth"));
  size_t data = link.begin(IFLA_INFO_DATA);
  size_t other = link.begin(VETH_INFO_PEER);
  link.add(ifinfomsg{});
  link.attr(IFLA_IFNAME, std::string(kInterface[1]));
  link.attrValue(IFLA_NET_NS_FD, static_cast<uint32_t>(peer));
  link.end(other);
  link.end(data);
  link.end(info);
  int e = link.send();
  close(peer);
  if (e != 0) {
    fprintf(stderr, "%s\n", strerror(e));
    return e == EOPNOTSUPP ? 2 : 1;
  }
  return configureEnd(0);
}

}  // namespace

std::optional<VethPair> VethPair::make() {
  if (geteuid() != 0) {
    skipTest("needs root to make network namespaces joined by a veth pair");
    return std::nullopt;
  }
  VethPair pair;
  pid_t self = getpid();
  for (int side = 0; side < 2; ++side) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return std::nullopt;
    }
    pid_t pid = fork();
    if (pid == 0) {
      // The holder: a network namespace of its own, kept until the test
      // closes its end of release or dies.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != self) _exit(0);
      dup2(release[0], 0);
      dup2(ready[1], 1);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      std::string told = "ok";
      if (unshare(CLONE_NEWNET) != 0) {
        told = std::string("unshare: network namespace: ") + strerror(errno);
      } else {
        // lo up, as in every network namespace the harness makes.
        short flags = 0;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr {};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || !interfaceFlags("lo", &flags) ||
            (ifr.ifr_flags = static_cast<short>(flags | IFF_UP), ioctl(s, SIOCSIFFLAGS, &ifr)) != 0)
          told = std::string("bringing lo up: ") + strerror(errno);
      }
      ssize_t w = write(1, told.data(), told.size());
      (void)w;
      close(1);
      char c;
      for (ssize_t r; (r = read(0, &c, 1)) != 0;) {
        if (r < 0 && errno != EINTR) break;
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    if (pid < 0) {
      close(ready[0]);
      close(release[1]);
      ADD_FAILURE() << "fork: " << strerror(errno);
      return std::nullopt;
    }
    pair.holder_[side] = pid;
    pair.release_[side] = release[1];
    std::string told;
    char buf[256];
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) told.append(buf, static_cast<size_t>(n));
    close(ready[0]);
    if (told != "ok") {
      skipTest("the machine refuses: " + (told.empty() ? "no network namespace" : told));
      return std::nullopt;
    }
  }
  RunResult made = pair.runIn(0, [&] { return createPair(pair.netns(1)); });
  if (made.status == 2) {
    skipTest("no veth driver: " + made.err);
    return std::nullopt;
  }
  if (skipIfRefused(made)) return std::nullopt;
  if (made.status != 0) {
    ADD_FAILURE() << "making the veth pair: " << made;
    return std::nullopt;
  }
  RunResult other = pair.runIn(1, [] { return configureEnd(1); });
  if (other.status != 0) {
    ADD_FAILURE() << "setting up " << kInterface[1] << ": " << other;
    return std::nullopt;
  }
  // Ready once each end has its carrier: both are up.
  for (int side = 0; side < 2; ++side) {
    RunResult up = pair.runIn(side, [side] {
      short flags = 0;
      return waitUntil(
                 [&] { return interfaceFlags(kInterface[side], &flags) && (flags & IFF_RUNNING); })
                 ? 0
                 : 1;
    });
    if (up.status != 0) {
      ADD_FAILURE() << kInterface[side] << " is not running: " << up;
      return std::nullopt;
    }
  }
  return std::optional<VethPair>(std::move(pair));
}

VethPair::VethPair(VethPair&& o) noexcept {
  for (int side = 0; side < 2; ++side) {
    holder_[side] = o.holder_[side];
    release_[side] = o.release_[side];
    o.holder_[side] = -1;
    o.release_[side] = -1;
  }
}

VethPair::~VethPair() {
  for (int side = 0; side < 2; ++side) {
    if (release_[side] >= 0) close(release_[side]);
    if (holder_[side] > 0) {
      kill(holder_[side], SIGKILL);
      while (waitpid(holder_[side], nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

std::string VethPair::netns(int side) const {
  return "/proc/" + std::to_string(holder_[side]) + "/ns/net";
}

std::string VethPair::interface(int side) const { return kInterface[side]; }

std::string VethPair::address(int side) const { return kAddress[side]; }

RunResult VethPair::runIn(int side, const std::function<int()>& fn, RunOptions opts) const {
  opts.joinNamespaces.push_back(netns(side));
  return runFunction(fn, opts);
}

}  // namespace kez::test
