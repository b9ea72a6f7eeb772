// Fixtures for tests that need namespaces, block devices or a network: a
// child in new namespaces, a loop device over an image file, a network
// namespace with its own /etc, a veth pair between two of them, and a DHCP
// server there.
//
// None of them changes the machine: whatever they make lives in namespaces
// the test made (gone with the last process in them) or is detached and
// removed again when the object goes, also when the test fails or its
// process dies. Mount a loop device only inside a private mount namespace
// (RunOptions::newNamespaces with CLONE_NEWNS).
//
// Each helper that the machine may refuse (not root, no loop devices, no
// veth) marks the test skipped with the reason and returns nothing; the test
// then returns:
//
//   std::optional<RunResult> r = inNamespaces(CLONE_NEWUTS, [] { ... });
//   if (!r) return;  // skipped
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli.h"

namespace kez::test {

// Marks the test skipped with r.refused when the child could not be set up
// (see RunOptions::newNamespaces); whether it was.
bool skipIfRefused(const RunResult& r);

// Runs fn in a forked child inside new namespaces (CLONE_NEW* flags, added
// to opts.newNamespaces), as runFunction does.
std::optional<RunResult> inNamespaces(int flags, const std::function<int()>& fn,
                                      RunOptions opts = {});

// Writes an image file of size bytes that starts with content (the rest
// reads as zeros).
void makeImage(const std::string& path, std::string_view content, off_t size);

// A loop device over an image file, detached when the object goes (and
// removed again when attaching it made a new device). It is attached with
// autoclear, so it is detached by the kernel too if the test process dies.
class LoopDevice {
 public:
  // Attaches a free loop device to image, with logical sectors of
  // blockSize bytes when it is not 0; nullopt with the test skipped when the
  // machine refuses (not root, no loop driver, a sector size it lacks).
  static std::optional<LoopDevice> attach(const std::string& image, bool readOnly = false,
                                          unsigned blockSize = 0);
  LoopDevice(LoopDevice&& o) noexcept;
  LoopDevice& operator=(LoopDevice&&) = delete;
  ~LoopDevice();
  const std::string& path() const { return path_; }  // e.g. "/dev/loop3"
  int number() const { return number_; }

 private:
  LoopDevice() = default;
  int fd_ = -1;
  int number_ = -1;
  bool made_ = false;  // the device did not exist before
  std::string path_;
};

// A network namespace made for the test, held open by a forked child of the
// test: lo up (unless asked otherwise), ICMP replies without rate limit,
// IPv4 reverse-path filtering off. With a directory it also has a mount and
// a UTS namespace of its own: /sys is a sysfs of the namespace's interfaces,
// /etc an overlay whose changes land in that directory (so the test's
// resolv.conf, hosts and hostname stand there, and whatever a run writes
// under /etc stays in the test), and the host name is the test's. Runs that
// join it (join(), run()) see all of that. Ending the holder (when the
// object goes, or the test process dies) removes the namespaces.
struct NetNamespaceOptions {
  bool loopbackUp = true;
  std::string resolvConf = "nameserver 127.0.0.1\n";
  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  std::string hostname = "kez-test";
};

class NetNamespace {
 public:
  // dir: a directory of the test that keeps the overlay's changes to /etc
  // (in a fresh subdirectory); empty: only a network namespace. nullopt with
  // the test skipped when the machine refuses (not root, no namespaces, no
  // overlay file system).
  static std::optional<NetNamespace> make(const std::string& dir,
                                          const NetNamespaceOptions& options = {});
  NetNamespace(NetNamespace&& o) noexcept;
  NetNamespace& operator=(NetNamespace&&) = delete;
  ~NetNamespace();
  // The network namespace file.
  std::string netns() const;
  // opts with every namespace of this one to join first.
  RunOptions join(RunOptions opts = {}) const;
  // Runs fn in a forked child inside the namespaces.
  RunResult run(const std::function<int()>& fn, RunOptions opts = {}) const;
  // The directory outside that holds what changed under /etc inside.
  const std::string& etcChanges() const { return upper_; }

 private:
  NetNamespace() = default;
  pid_t holder_ = -1;
  int release_ = -1;  // closing it ends the holder
  std::string upper_;
};

// Two network namespaces (NetNamespace, side 0 and side 1) joined by a veth
// pair: each end is up and has its address when one is given. The default
// is the ends kezveth0 and kezveth1 with 169.254.77.1/30 and
// 169.254.77.2/30 (IPv4 link-local addresses, which no traffic can leave the
// pair with), without mount namespaces.
struct VethOptions {
  std::string dir;  // NetNamespace's directory for both sides ("": none)
  NetNamespaceOptions sides[2];
  std::string interfaces[2] = {"kezveth0", "kezveth1"};
  std::string addresses[2] = {"169.254.77.1/30", "169.254.77.2/30"};  // "" for none
};

class VethPair {
 public:
  // nullopt with the test skipped when the machine refuses (not root, no
  // network namespaces, no veth driver).
  static std::optional<VethPair> make(const VethOptions& options = {});
  VethPair(VethPair&& o) noexcept = default;
  VethPair& operator=(VethPair&&) = delete;
  // The namespace file of a side, for RunOptions::joinNamespaces.
  std::string netns(int side) const;
  const NetNamespace& side(int side) const { return *sides_[side]; }
  std::string interface(int side) const { return interfaces_[side]; }
  // A side's address without its length ("" for none).
  std::string address(int side) const;
  // Runs fn in a forked child inside a side's namespaces.
  RunResult runIn(int side, const std::function<int()>& fn, RunOptions opts = {}) const;

 private:
  VethPair() = default;
  std::optional<NetNamespace> sides_[2];
  std::string interfaces_[2], addresses_[2];
};

// The machine's dnsmasq as a server inside a namespace of the test, its
// files in a directory of the test; stopped when the object goes. The one
// way the tests start it, for DHCP (DhcpServer) and for DNS (DnsZoneServer
// in nettools/).
class Dnsmasq {
 public:
  // dnsmasq in the foreground without configuration file, resolv.conf or
  // hosts file, as root, bound to its interfaces only, logging to
  // dir/logName, with args after those; where's namespaces are joined and
  // dir is the working directory. Ready once it has a UDP socket on port.
  // nullopt with the test skipped when dnsmasq is not installed (serving
  // names what for), or failed when it ends or never listens.
  static std::optional<Dnsmasq> start(const NetNamespace& where, const std::string& dir,
                                      const std::string& logName,
                                      const std::vector<std::string>& args, unsigned port,
                                      const std::string& serving);
  Dnsmasq(Dnsmasq&& o) noexcept : pid_(o.pid_), log_(std::move(o.log_)) { o.pid_ = -1; }
  Dnsmasq& operator=(Dnsmasq&&) = delete;
  ~Dnsmasq();
  // What it logged so far.
  std::string log() const;

 private:
  Dnsmasq() = default;
  pid_t pid_ = -1;
  std::string log_;
};

// dnsmasq serving DHCP inside a namespace of the test (DNS off), its files
// in a directory of the test; stopped when the object goes.
class DhcpServer {
 public:
  // Extra arguments (ranges, options) after the fixed ones; nullopt with the
  // test skipped when dnsmasq is not installed. Ready once it listens on
  // port 67. Without pingCheck the server offers at once; with it, as it
  // ships, it first pings an address it has not leased yet, which holds
  // each new lease's OFFER about 3 s.
  static std::optional<DhcpServer> start(const NetNamespace& where, const std::string& dir,
                                         const std::string& interface,
                                         const std::vector<std::string>& args,
                                         bool pingCheck = false);
  // What it logged so far.
  std::string log() const { return server_.log(); }

 private:
  explicit DhcpServer(Dnsmasq server) : server_(std::move(server)) {}
  Dnsmasq server_;
};

}  // namespace kez::test
