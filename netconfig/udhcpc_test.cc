#include "netconfig/udhcpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/temp_file.h"
#include "netconfig/ip_literal.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::DhcpServer;
using test::NetNamespace;
using test::RunOptions;
using test::RunResult;
using test::VethPair;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const Bytes kHw = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A reply as a server would write it to a request: op 2, the request's xid
// and chaddr, the cookie, option 53 first, then options, then the end.
Bytes replyTo(const Bytes& request, uint8_t type, Bytes yiaddr,
              const std::vector<std::pair<uint8_t, Bytes>>& options = {}) {
  Bytes r(240, 0);
  r[0] = 2;
  r[1] = 1;
  r[2] = 6;
  for (int i = 4; i < 8; ++i) r[i] = request.size() > 7 ? request[i] : 0;
  for (int i = 0; i < 4; ++i) r[16 + i] = yiaddr[i];
  for (int i = 28; i < 44; ++i) r[i] = request.size() > 43 ? request[i] : 0;
  const uint8_t cookie[] = {99, 130, 83, 99};
  for (int i = 0; i < 4; ++i) r[236 + i] = cookie[i];
  r.insert(r.end(), {53, 1, type});
  for (const auto& [code, value] : options) {
    r.push_back(code);
    r.push_back(static_cast<uint8_t>(value.size()));
    r.insert(r.end(), value.begin(), value.end());
  }
  r.push_back(255);
  return r;
}

const Bytes kServer = {10, 99, 0, 1};
const Bytes kLeased = {10, 99, 0, 77};

// The N of "lease of 10.99.0.N obtained from 10.99.0.1\n" for an N of the
// servers' range, 50 to 60; "" for any other output.
std::string leasedFromRange(const std::string& out) {
  const std::string head = "lease of 10.99.0.", tail = " obtained from 10.99.0.1\n";
  if (!out.starts_with(head) || !out.ends_with(tail) || out.size() != head.size() + 2 + tail.size())
    return "";
  const std::string n = out.substr(head.size(), 2);
  return n >= "50" && n <= "60" ? n : "";
}

TEST(DhcpPacket, Requests) {
  Bytes discover = buildDHCPPacket(0x01020304, kHw, kDhcpDiscover, "", {}, {});
  ASSERT_EQ(discover.size(), 261u);
  EXPECT_EQ(Bytes(discover.begin(), discover.begin() + 12),
            (Bytes{1, 1, 6, 0, 1, 2, 3, 4, 0, 0, 0x80, 0}));
  EXPECT_EQ(Bytes(discover.begin() + 28, discover.begin() + 44),
            (Bytes{2, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(discover.begin() + 236, discover.end()),
            (Bytes{99,   130,  83,   99, 53, 1, 1, 61, 7,  1,  2,  0x11, 0x22,
                   0x33, 0x44, 0x55, 55, 6,  1, 3, 6,  15, 51, 54, 255}));
  EXPECT_EQ(buildDHCPPacket(1, kHw, kDhcpDiscover, "box", {}, {}).size(), 266u);
  // A long host name is cut to 63 bytes.
  Bytes named = buildDHCPPacket(1, kHw, kDhcpDiscover, std::string(70, 'h'), {}, {});
  Result<std::map<uint8_t, Bytes>> o = parseDHCPOptions(ByteView(named).subspan(240));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value[12], Bytes(63, 'h'));

  // A REQUEST carries the offer's address and server, no parameter list;
  // an address that is not IPv4 is left out.
  Bytes request = buildDHCPPacket(7, kHw, kDhcpRequest, "box", *parseIP("10.99.0.77"), kServer);
  o = parseDHCPOptions(ByteView(request).subspan(240));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value, (std::map<uint8_t, Bytes>{{53, {3}},
                                               {61, {1, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
                                               {12, {'b', 'o', 'x'}},
                                               {50, kLeased},
                                               {54, kServer}}));
  Bytes bare = buildDHCPPacket(7, kHw, kDhcpRequest, "", *parseIP("2001:db8::1"), {});
  EXPECT_EQ(Bytes(bare.begin() + 240, bare.end()),
            (Bytes{53, 1, 3, 61, 7, 1, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 255}));

  Bytes p;
  appendDHCPOption(p, 12, {});
  appendDHCPOption(p, 12, Bytes(256, 'x'));
  EXPECT_TRUE(p.empty());
}

TEST(DhcpPacket, ReplyChecks) {
  const uint32_t xid = 0x0a0b0c0d;
  const Bytes request = buildDHCPPacket(xid, kHw, kDhcpDiscover, "", {}, {});
  const Bytes good = replyTo(request, kDhcpOffer, kLeased, {{54, kServer}});
  auto changed = [&](size_t at, uint8_t v) {
    Bytes r = good;
    r[at] = v;
    return r;
  };
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
  Bytes loneCode = cut(good.size() - 1);
  loneCode.push_back(6);
  Bytes typeOfTwo = cut(240);
  typeOfTwo.insert(typeOfTwo.end(), {53, 2, 2, 2, 255});
  Bytes pastEnd = cut(good.size() - 1);
  pastEnd.insert(pastEnd.end(), {6, 8, 1, 2, 3});
  const struct Row {
    const char* what;
    Bytes reply;
    std::string err;
  } rows[] = {
      {"good", good, ""},
      {"another xid", changed(7, 0x0e), "unrelated DHCP packet"},
      {"another chaddr", changed(33, 0x56), "unrelated DHCP packet"},
      {"op 1", changed(0, 1), "unrelated DHCP packet"},
      {"no cookie", changed(239, 0), "unrelated DHCP packet"},
      {"short", cut(239), "unrelated DHCP packet"},
      {"no options", cut(240), "incomplete DHCP reply"},
      {"type 0", changed(242, 0), "incomplete DHCP reply"},
      {"type of two bytes", typeOfTwo, "incomplete DHCP reply"},
      {"code without length", loneCode, "truncated DHCP option"},
      {"length past the end", pastEnd, "truncated DHCP option 6"},
      // htype, hlen, flags and a chaddr beyond 6 bytes are not looked at.
      {"other fields", changed(1, 9), ""},
      {"other hlen", changed(2, 16), ""},
      {"chaddr tail", changed(40, 1), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Result<DhcpReply> got = parseDHCPReply(r.reply, xid, kHw);
    EXPECT_EQ(got.err.str(), r.err);
  }

  // The lease fields, pads, a later option replacing an earlier one, and
  // what follows the end option.
  Bytes full = replyTo(request, kDhcpAck, kLeased,
                       {{0, {}},
                        {1, {255, 255, 255, 0}},
                        {54, {10, 99, 0, 9}},
                        {54, kServer},
                        {3, {10, 99, 0, 1, 10, 99, 0, 2}},
                        {6, {10, 99, 0, 1, 10, 99, 0, 2, 7, 7}}});
  full.insert(full.end(), {1, 4, 255, 0, 0, 0});
  Result<DhcpReply> ack = parseDHCPReply(full, xid, kHw);
  ASSERT_TRUE(ack.ok()) << ack.err.str();
  EXPECT_EQ(ack.value.type, kDhcpAck);
  EXPECT_EQ(ack.value.lease.address, kLeased);
  EXPECT_EQ(ack.value.lease.serverID, kServer);
  EXPECT_EQ(ack.value.lease.router, kServer);
  EXPECT_EQ(ack.value.lease.dnsServers, (std::vector<Bytes>{{10, 99, 0, 1}, {10, 99, 0, 2}}));
  EXPECT_EQ(dhcpPrefixLength(ack.value.lease), 24);

  // Option values of the wrong length count as absent.
  Result<DhcpReply> odd = parseDHCPReply(
      replyTo(request, kDhcpOffer, kLeased, {{54, {1, 2, 3, 4, 5}}, {1, {255}}, {3, {1, 2, 3}}}),
      xid, kHw);
  ASSERT_TRUE(odd.ok());
  EXPECT_FALSE(odd.value.lease.serverID);
  EXPECT_FALSE(odd.value.lease.subnetMask);
  EXPECT_FALSE(odd.value.lease.router);
}

TEST(DhcpPacket, PrefixAndUsableAddress) {
  const struct Row {
    Bytes address;
    std::optional<Bytes> mask;
    int prefix;
    bool usable;
  } rows[] = {
      {kLeased, Bytes{255, 255, 255, 252}, 30, true},
      {kLeased, Bytes{0, 0, 0, 0}, 0, true},
      {kLeased, Bytes{255, 0, 255, 0}, 24, true},
      {kLeased, std::nullopt, 24, true},
      {{10, 99, 0, 255}, std::nullopt, 24, false},
      {{10, 99, 0, 255}, Bytes{255, 255, 0, 0}, 16, true},
      {{10, 99, 255, 255}, Bytes{255, 255, 0, 0}, 16, false},
      {{10, 99, 0, 3}, Bytes{255, 255, 255, 254}, 31, true},
      {{10, 99, 0, 3}, Bytes{255, 255, 255, 255}, 32, true},
      {{10, 99, 0, 3}, Bytes{255, 255, 255, 252}, 30, false},
      {{0, 0, 0, 0}, std::nullopt, 24, false},
      {{255, 255, 255, 255}, Bytes{0, 0, 0, 0}, 0, false},
      {{127, 0, 0, 1}, std::nullopt, 24, false},
      {{224, 0, 0, 1}, std::nullopt, 24, false},
      {{239, 1, 2, 3}, std::nullopt, 24, false},
      {{240, 1, 2, 3}, std::nullopt, 24, true},
  };
  for (const Row& r : rows) {
    DhcpLease lease{.address = r.address, .subnetMask = r.mask};
    SCOPED_TRACE(formatIP(r.address));
    EXPECT_EQ(dhcpPrefixLength(lease), r.prefix);
    EXPECT_EQ(dhcpAddressUsable(lease), r.usable);
  }
}

TEST(UdhcpcOptions, HostName) {
  Result<UdhcpcOptions> o = parseUdhcpcOptions({"-x", "hostname:box", "-i", "eth1", "-q"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value.hostname, "box");
  EXPECT_EQ(o.value.interface, "eth1");
  EXPECT_EQ(o.value.retries, 3);
  EXPECT_EQ(o.value.timeoutSeconds, 3);
  o = parseUdhcpcOptions({"--hostname", "hostname:", "--retries", "100", "--timeout", "+9"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value.hostname, "");
  EXPECT_EQ(o.value.retries, 100);
  EXPECT_EQ(o.value.timeoutSeconds, 9);
  o = parseUdhcpcOptions({"-x", "a", "-x", "b", "-T", "9223372036"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value.hostname, "b");
  EXPECT_EQ(o.value.timeoutSeconds, 9223372036);
}

class UdhcpcTest : public CliTest {
 protected:
  std::optional<VethPair> pair() {
    return VethPair::make(
        {.dir = dir(), .interfaces = {"veth0", "veth1"}, .addresses = {"", "10.99.0.1/24"}});
  }
  // The requests a server saw, as "TYPE[ HOSTNAME]" words.
  using Answer = std::function<std::vector<Bytes>(const Bytes& request, uint8_t type)>;

  // Runs kez udhcpc ARGS in side 0 while side 1 answers port 67 with what
  // answer gives for each request; prints the client's output, error and
  // status, then the requests seen.
  RunResult againstResponder(const VethPair& p, const std::vector<std::string>& args,
                             const Answer& answer) {
    return p.runIn(1, [&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "veth1", 5);
      struct sockaddr_in local {};
      local.sin_family = AF_INET;
      local.sin_port = htons(67);
      int stop[2];
      if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          pipe2(stop, O_CLOEXEC) != 0)
        return 2;
      std::string seen;
      std::thread server([&] {
        for (;;) {
          struct pollfd fds[2] = {{s, POLLIN, 0}, {stop[0], POLLIN, 0}};
          if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
          uint8_t buf[1500];
          ssize_t n = recv(s, buf, sizeof buf, 0);
          if (n < 240) continue;
          Bytes request(buf, buf + n);
          Result<std::map<uint8_t, Bytes>> o = parseDHCPOptions(ByteView(request).subspan(240));
          uint8_t type = o.ok() && o.value.count(53) ? o.value[53].at(0) : 0;
          seen += type == kDhcpDiscover ? "DISCOVER" : type == kDhcpRequest ? "REQUEST" : "OTHER";
          if (o.ok() && o.value.count(12)) {
            seen += '[';
            seen.append(o.value[12].begin(), o.value[12].end());
            seen += ']';
          }
          seen += " ";
          struct sockaddr_in to {};
          to.sin_family = AF_INET;
          to.sin_port = htons(68);
          to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
          for (const Bytes& d : answer(request, type))
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      });
      std::vector<std::string> argv = {"udhcpc"};
      argv.insert(argv.end(), args.begin(), args.end());
      RunResult c = kez(argv, p.side(0).join());
      ssize_t w = write(stop[1], "x", 1);
      (void)w;
      server.join();
      printf("%s%s%d\n%s\n", c.out.c_str(), c.err.c_str(), c.status, seen.c_str());
      return 0;
    });
  }
};

NAMESPACE_TEST_F(UdhcpcTest, CommandLine) {
  std::optional<NetNamespace> n = NetNamespace::make(dir());
  if (!n) return;
  auto row = [](std::vector<std::string> args, std::string err) {
    args.insert(args.begin(), "udhcpc");
    return Case{args, "", "", err.empty() ? "" : "udhcpc: " + err + "\n", 1};
  };
  const std::string range = "retry count must be between 1 and 100";
  checkCases(
      {
          row({"eth1"}, "unsupported option \"eth1\""),
          row({"-t", "0", "-T", "x"}, "invalid timeout \"x\""),
          row({"-t", "101"}, range),
          row({"-t", "0"}, range),
          row({"-t", "abc"}, range),
          row({"-t", "-5"}, range),
          row({"--retries", "99999999999999999999"}, range),
          row({"-T", "1.5"}, "invalid timeout \"1.5\""),
          row({"-T", "0"}, "invalid timeout \"0\""),
          row({"--timeout", "9223372037"}, "invalid timeout \"9223372037\""),
          row({"-i"}, "-i requires an interface"),
          row({"--interface"}, "-i requires an interface"),
          row({"-t"}, ""),
          row({"-i", "lo", "-T"}, ""),
          row({"--hostname"}, ""),
          row({"-nq"}, "unsupported option \"-nq\""),
          row({"--"}, "unsupported option \"--\""),
          row({"-"}, "unsupported option \"-\""),
          row({"-i", "lo", "x"}, "unsupported option \"x\""),
          row({"--interface=lo"}, "unsupported option \"--interface=lo\""),
          row({"-i", "lo", "-f", "-n", "-q"}, "interface lo has no Ethernet address"),
          row({"-i", "nosuch"}, "no such network interface"),
      },
      n->join());
}

NAMESPACE_TEST_F(UdhcpcTest, LeaseFromDnsmasq) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  std::optional<DhcpServer> server = DhcpServer::start(
      p->side(1), dir(), "veth1",
      {"--dhcp-range=10.99.0.50,10.99.0.60,255.255.255.0", "--dhcp-option=option:router,10.99.0.1",
       "--dhcp-option=option:dns-server,10.99.0.1,10.99.0.2"});
  if (!server) return;
  const RunOptions o = p->side(0).join();
  const std::string etc = p->side(0).etcChanges();
  const std::string resolv =
      "# Generated by kez udhcpc\nnameserver 10.99.0.1\nnameserver 10.99.0.2\n";

  // Each run that gets a lease waits for the server's answers as long as
  // it must (-T 30): the wait only bounds a server that never answers.
  RunResult r = linked("udhcpc", {"-i", "veth0", "-T", "30", "-t", "2"}, o);
  const std::string n = leasedFromRange(r.out);
  ASSERT_NE(n, "") << r << server->log();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string leased = "10.99.0." + n;
  RunResult a = kez({"ip", "-4", "addr", "show", "dev", "veth0"}, o);
  EXPECT_NE(a.out.find("\n    inet " + leased + "/24 scope global veth0\n"), std::string::npos)
      << a;
  RunResult routes = kez({"ip", "-4", "route"}, o);
  EXPECT_NE(routes.out.find("default via 10.99.0.1 dev veth0 proto boot\n"), std::string::npos)
      << routes;
  EXPECT_EQ(slurp(etc + "/resolv.conf"), resolv);
  EXPECT_EQ(modeOf(etc + "/resolv.conf"), 0644u);

  // Again: the address is there already.
  r = kez({"udhcpc", "-i", "veth0", "-T", "30", "-t", "2"}, o);
  EXPECT_EQ(r, (RunResult{"lease of " + leased + " obtained from 10.99.0.1\n",
                          "ip: file exists\nudhcpc: configure lease: add address\n", 1}));
  r = kez({"udhcpc", "-i", "veth0", "-T", "30", "--no-configure"}, o);
  EXPECT_EQ(r, (RunResult{"lease of " + leased + " obtained from 10.99.0.1\n", "", 0}));

  // /etc/resolv.conf a link elsewhere: the file it leads to is replaced.
  ASSERT_EQ(kez({"ip", "addr", "del", leased + "/24", "dev", "veth0"}, o).status, 0);
  kez({"ip", "route", "del", "default"}, o);
  RunResult made = p->side(0).run([] {
    if (mkdir("/etc/kez-net", 0755) != 0 || unlink("/etc/resolv.conf") != 0 ||
        symlink("kez-net/resolv.conf", "/etc/resolv.conf") != 0)
      return 1;
    std::ofstream("/etc/kez-net/resolv.conf") << "old\n";
    return 0;
  });
  ASSERT_EQ(made.status, 0) << made;
  r = kez({"udhcpc", "-i", "veth0", "-T", "30"}, o);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(linkText(etc + "/resolv.conf"), "kez-net/resolv.conf");
  EXPECT_EQ(slurp(etc + "/kez-net/resolv.conf"), resolv);
  EXPECT_EQ(modeOf(etc + "/kez-net/resolv.conf"), 0644u);
  for (const std::string& d : {etc, etc + "/kez-net"})
    for (const auto& e : std::filesystem::directory_iterator(d))
      EXPECT_FALSE(isTempName(e.path().filename().string())) << e.path();

  // Port 68 taken: the bind fails before anything is sent.
  const std::string before = server->log();
  RunResult held = p->side(0).run([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(68);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 2;
    RunResult c = kez({"udhcpc", "-i", "veth0", "-T", "2", "-t", "1"}, o);
    printf("%s%s%d\n", c.out.c_str(), c.err.c_str(), c.status);
    return 0;
  });
  EXPECT_EQ(held.out, "udhcpc: bind 0.0.0.0:68: address already in use\n1\n") << held;
  EXPECT_EQ(server->log(), before);
}

// A router the leased subnet does not hold: every router of a /32 lease
// (clouds' usual form), or one outside a wider subnet. A route to it on the
// link comes first, then the default route through it; a router inside the
// subnet needs none.
NAMESPACE_TEST_F(UdhcpcTest, RouterOutsideTheLease) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  const RunOptions o = p->side(0).join();
  const std::string range = "--dhcp-range=10.99.0.50,10.99.0.60,255.255.255.0";
  const struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string prefix, routes;  // N stands for the last byte of the leased address
  } rows[] = {
      {"a /32 lease",
       {range, "--dhcp-option=option:netmask,255.255.255.255",
        "--dhcp-option=option:router,10.99.0.1"},
       "/32",
       "default via 10.99.0.1 dev veth0 proto boot\n"
       "10.99.0.1/32 dev veth0 proto boot scope link\n"},
      {"a router outside the subnet",
       {range, "--dhcp-option=option:router,10.98.0.1"},
       "/24",
       "default via 10.98.0.1 dev veth0 proto boot\n"
       "10.98.0.1/32 dev veth0 proto boot scope link\n"
       "10.99.0.0/24 dev veth0 proto kernel scope link src 10.99.0.N\n"},
      {"a router inside the subnet",
       {range, "--dhcp-option=option:router,10.99.0.1"},
       "/24",
       "default via 10.99.0.1 dev veth0 proto boot\n"
       "10.99.0.0/24 dev veth0 proto kernel scope link src 10.99.0.N\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<DhcpServer> server = DhcpServer::start(p->side(1), dir(), "veth1", row.args);
    if (!server) return;
    RunResult r = kez({"udhcpc", "-i", "veth0", "-T", "30", "-t", "2"}, o);
    const std::string n = leasedFromRange(r.out);
    ASSERT_NE(n, "") << r << server->log();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string routes = row.routes;
    if (size_t at = routes.find(".N\n"); at != std::string::npos) routes.replace(at + 1, 1, n);
    EXPECT_EQ(kez({"ip", "-4", "route"}, o).out, routes);
    // The last address gone takes its routes along.
    EXPECT_EQ(kez({"ip", "addr", "del", "10.99.0." + n + row.prefix, "dev", "veth0"}, o).status, 0);
    EXPECT_EQ(kez({"ip", "-4", "route"}, o).out, "");
  }
}

// dnsmasq as it ships pings an address before it first offers it, about as
// long as the client's wait: the OFFER for the first DISCOVER comes after the
// second DISCOVER went out, and the OFFER for that one after the REQUEST,
// before the ACK. Two attempts still take the lease the server granted.
NAMESPACE_TEST_F(UdhcpcTest, LeaseFromPingCheckingDnsmasq) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  std::optional<DhcpServer> server = DhcpServer::start(
      p->side(1), dir(), "veth1", {"--dhcp-range=10.99.0.50,10.99.0.60,255.255.255.0,120"}, true);
  if (!server) return;
  const RunOptions o = p->side(0).join();
  RunResult r = kez({"udhcpc", "-i", "veth0", "-t", "2"}, o);
  const std::string n = leasedFromRange(r.out);
  ASSERT_NE(n, "") << r << server->log();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(server->log().find("DHCPACK(veth1) 10.99.0." + n + " "), std::string::npos)
      << server->log();
  EXPECT_NE(kez({"ip", "-4", "addr", "show", "dev", "veth0"}, o)
                .out.find("\n    inet 10.99.0." + n + "/24 scope global veth0\n"),
            std::string::npos);
}

// Only the server the REQUEST named answers it. While the client waits for
// the ACK, an OFFER (a late one, or another server's) and the ACKs and NAKs
// of servers it did not ask are passed over; the named server's NAK ends the
// attempt. An OFFER without a server identifier names none: any ACK counts.
NAMESPACE_TEST_F(UdhcpcTest, AnswersToTheRequest) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  const Bytes other = {10, 99, 0, 2}, elsewhere = {10, 99, 0, 88}, none;
  struct Reply {
    uint8_t type;
    Bytes address, server;  // no option 54 for an empty server
  };
  const std::string fromFirst = "lease of 10.99.0.77 obtained from 10.99.0.1\n0\n";
  const struct Row {
    const char* what;
    Bytes offeredBy;
    std::vector<Reply> answers;
    std::string out;
  } rows[] = {
      {"an OFFER",
       kServer,
       {{kDhcpOffer, elsewhere, kServer}, {kDhcpAck, kLeased, kServer}},
       fromFirst},
      {"another server's ACK",
       kServer,
       {{kDhcpAck, elsewhere, other}, {kDhcpAck, kLeased, kServer}},
       fromFirst},
      {"another server's NAK",
       kServer,
       {{kDhcpNak, {0, 0, 0, 0}, other}, {kDhcpAck, kLeased, kServer}},
       fromFirst},
      {"an ACK of no server",
       kServer,
       {{kDhcpAck, elsewhere, none}, {kDhcpNak, {0, 0, 0, 0}, kServer}},
       "udhcpc: no lease received on veth0\n1\n"},
      {"no server named",
       none,
       {{kDhcpAck, kLeased, other}},
       "lease of 10.99.0.77 obtained from 10.99.0.2\n0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto withServer = [](const Bytes& server) {
      return server.empty() ? std::vector<std::pair<uint8_t, Bytes>>{}
                            : std::vector<std::pair<uint8_t, Bytes>>{{54, server}};
    };
    RunResult r = againstResponder(
        *p, {"-i", "veth0", "-T", "30", "-t", "1", "-x", "", "--no-configure"},
        [&](const Bytes& req, uint8_t type) {
          if (type == kDhcpDiscover)
            return std::vector<Bytes>{replyTo(req, kDhcpOffer, kLeased, withServer(row.offeredBy))};
          std::vector<Bytes> out;
          for (const Reply& a : row.answers)
            out.push_back(replyTo(req, a.type, a.address, withServer(a.server)));
          return out;
        });
    EXPECT_EQ(r.out, row.out + "DISCOVER REQUEST \n") << r;
  }
}

// A file mounted over /etc/resolv.conf, as container managers provide it,
// cannot be renamed over: the new content is written into it, which keeps
// its mode; where that write is refused (a read-only mount), its error ends
// the run as a failed replacement would.
NAMESPACE_TEST_F(UdhcpcTest, ResolverFileMountedOver) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  const RunOptions o = p->side(0).join();
  const std::string etc = p->side(0).etcChanges();
  const std::string old = "nameserver 192.0.2.1\n# a line that makes the old file the longer\n";
  RunResult made = p->side(0).run([&] {
    int fd = open("/etc/kez-resolv", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0 || write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size()) ||
        fchmod(fd, 0640) != 0 || close(fd) != 0)
      return 2;
    if (mount("/etc/kez-resolv", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      printf("bind mount: %s", strerror(errno));
      return 3;
    }
    return 0;
  });
  if (made.status == 3) GTEST_SKIP() << made.out;
  ASSERT_EQ(made.status, 0) << made;
  auto remount = [&](unsigned long flags) {
    return p->side(0)
        .run([flags] {
          return mount(nullptr, "/etc/resolv.conf", nullptr, MS_REMOUNT | MS_BIND | flags, nullptr);
        })
        .status;
  };
  const auto serve = [](const Bytes& req, uint8_t type) {
    return std::vector<Bytes>{replyTo(req, type == kDhcpDiscover ? kDhcpOffer : kDhcpAck, kLeased,
                                      {{54, kServer}, {6, {10, 99, 0, 1}}})};
  };
  const std::vector<std::string> args = {"-i", "veth0", "-T", "30", "-t", "1", "-x", ""};
  const std::string lease = "lease of 10.99.0.77 obtained from 10.99.0.1\n";

  ASSERT_EQ(remount(MS_RDONLY), 0);
  RunResult r = againstResponder(*p, args, serve);
  EXPECT_EQ(r.out, lease +
                       "udhcpc: configure lease: open /etc/resolv.conf: read-only file system\n"
                       "1\nDISCOVER REQUEST \n");
  EXPECT_EQ(slurp(etc + "/kez-resolv"), old);
  ASSERT_EQ(kez({"ip", "addr", "del", "10.99.0.77/24", "dev", "veth0"}, o).status, 0);

  ASSERT_EQ(remount(0), 0);
  r = againstResponder(*p, args, serve);
  EXPECT_EQ(r.out, lease + "0\nDISCOVER REQUEST \n");
  EXPECT_EQ(slurp(etc + "/kez-resolv"), "# Generated by kez udhcpc\nnameserver 10.99.0.1\n");
  EXPECT_EQ(modeOf(etc + "/kez-resolv"), 0640u);
  // The same where the new file takes a temporary name first: that name goes.
  RunResult named = p->side(0).run([] {
    forceTemporaryNames(true);
    Error e = replaceResolverConfiguration("# in place\n");
    printf("%s", e.str().c_str());
    return e ? 1 : 0;
  });
  EXPECT_EQ(named.status, 0) << named;
  EXPECT_EQ(slurp(etc + "/kez-resolv"), "# in place\n");
  for (const auto& e : std::filesystem::directory_iterator(etc))
    EXPECT_FALSE(isTempName(e.path().filename().string())) << e.path();
}

// How container managers run a read-only root: /etc read-only, with a
// read-write file bound over /etc/resolv.conf. No temporary file can be
// made beside it, and none is needed: the file gets the content in place.
NAMESPACE_TEST_F(UdhcpcTest, ResolverFileOfAReadOnlyRoot) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  const std::string etc = p->side(0).etcChanges();
  const std::string old = "nameserver 192.0.2.1\n";
  RunResult made = p->side(0).run([&] {
    int fd = open("/etc/kez-resolv", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size()) ||
        close(fd) != 0)
      return 2;
    if (mount("/etc/kez-resolv", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      printf("mount: %s", strerror(errno));
      return 3;
    }
    return access("/etc/kez-other", F_OK) != 0 && creat("/etc/kez-other", 0644) < 0 &&
                   errno == EROFS
               ? 0
               : 4;
  });
  if (made.status == 3) GTEST_SKIP() << made.out;
  ASSERT_EQ(made.status, 0) << made;
  RunResult r = againstResponder(
      *p, {"-i", "veth0", "-T", "30", "-t", "1", "-x", ""}, [](const Bytes& req, uint8_t type) {
        return std::vector<Bytes>{replyTo(req, type == kDhcpDiscover ? kDhcpOffer : kDhcpAck,
                                          kLeased, {{54, kServer}, {6, {10, 99, 0, 1}}})};
      });
  EXPECT_EQ(r.out, "lease of 10.99.0.77 obtained from 10.99.0.1\n0\nDISCOVER REQUEST \n");
  EXPECT_EQ(slurp(etc + "/kez-resolv"), "# Generated by kez udhcpc\nnameserver 10.99.0.1\n");
  for (const auto& e : std::filesystem::directory_iterator(etc))
    EXPECT_FALSE(isTempName(e.path().filename().string())) << e.path();
}

// A reader of a resolver file rewritten in place never meets a mixed file:
// while the content goes from long to short and back, with and without a
// last newline, the file read before each system call of the writer and
// after its last holds one whole content, at most followed by comment and
// blank lines. (A system call that changes the file is one step; what a
// read racing the kernel's copy inside one such call sees is the kernel's
// affair, and no in-place write can settle it.) The writer's thread stops
// at each call of its own until the reader has looked.
NAMESPACE_TEST_F(UdhcpcTest, ResolverFileReadersSeeWholeFiles) {
  std::optional<NetNamespace> n = NetNamespace::make(dir());
  if (!n) return;
  RunResult r = n->run([] {
    const std::vector<std::string> contents = {
        "# Generated by kez udhcpc\nnameserver 10.99.0.1\nnameserver 10.99.0.2\n"
        "nameserver 10.99.0.3\nnameserver 10.99.0.4\n",
        "# Generated by kez udhcpc\nnameserver 10.9.0.1\n",
        "# Generated by kez udhcpc\nnameserver 10.99.0.1\nnameserver 10.99.0.2\n",
        "nameserver 10.9.0.1",
        "# Generated by kez udhcpc\n" + std::string(200, '#') + "\nnameserver 10.99.0.5\n",
    };
    // Whether text is one content, whole, followed only by comment and
    // blank lines.
    auto whole = [&](std::string_view text) {
      for (const std::string& c : contents) {
        if (!text.starts_with(c)) continue;
        std::string_view rest = text.substr(c.size());
        if (!c.ends_with('\n') && !rest.empty()) {
          if (rest[0] != '\n') continue;
          rest.remove_prefix(1);
        }
        bool padding = rest.empty() || rest.back() == '\n';
        for (size_t at = 0; padding && at < rest.size();) {
          const size_t end = rest.find('\n', at);
          std::string_view line = rest.substr(at, end - at);
          padding = line.empty() || (line[0] == '#' && line.find_first_not_of(' ', 1) == line.npos);
          at = end + 1;
        }
        if (padding) return true;
      }
      return false;
    };
    int fd = open("/etc/kez-resolv", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, contents[0].data(), contents[0].size()) < 0 || close(fd) != 0) return 2;
    if (mount("/etc/kez-resolv", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      printf("bind mount: %s", strerror(errno));
      return 3;
    }
    std::string bad;
    long looks = 0;
    auto look = [&] {
      ++looks;
      char buf[8192];
      int rfd = open("/etc/resolv.conf", O_RDONLY | O_CLOEXEC);
      ssize_t got = rfd < 0 ? -1 : read(rfd, buf, sizeof buf);
      if (rfd >= 0) close(rfd);
      std::string_view text(buf, got > 0 ? static_cast<size_t>(got) : 0);
      if (bad.empty() && (got <= 0 || !whole(text)))
        bad = got < 0 ? "read failed\n" : got == 0 ? "an empty file\n" : std::string(text);
    };
    // Every system call of the writer's thread waits for this thread, which
    // looks at the file first, until the rewrites are done and looked at.
    std::atomic<int> notices = -1;
    std::atomic<bool> done = false;
    int refused = 0;
    Error failed;
    std::thread writer([&] {
      struct sock_filter each[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)};
      struct sock_fprog program = {1, each};
      int fd = -2;
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        fd = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
      if (fd < 0) {
        refused = errno;
        notices = -2;
        return;
      }
      notices = fd;
      for (size_t i = 1; i <= 2 * contents.size() && !failed; ++i)
        failed = replaceResolverConfiguration(contents[i * 3 % contents.size()]);
      done = true;
      syscall(SYS_getpid);  // the last look
    });
    while (notices == -1) std::this_thread::yield();
    if (notices < 0) {
      writer.join();
      printf("seccomp listener: %s", strerror(refused));
      return 3;
    }
    // Served until the writer's thread is gone (a hang-up on the listener).
    for (bool finished = false;;) {
      struct pollfd ready = {notices, POLLIN, 0};
      if (poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (!(ready.revents & POLLIN)) break;
      struct seccomp_notif req = {};
      if (ioctl(notices, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
      if (!finished) {
        look();
        finished = done;
      }
      struct seccomp_notif_resp resp = {
          .id = req.id, .val = 0, .error = 0, .flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE};
      ioctl(notices, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
    writer.join();
    if (failed) printf("rewrite: %s\n", failed.str().c_str());
    if (!bad.empty()) printf("read a mixed file:\n%s", bad.c_str());
    return failed || !bad.empty() || looks < 20 ? 1 : 0;
  });
  if (r.status == 3) GTEST_SKIP() << r.out;
  EXPECT_EQ(r.status, 0) << r;
}

NAMESPACE_TEST_F(UdhcpcTest, HostileReplies) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  const RunOptions o = p->side(0).join();
  const std::vector<std::string> once = {"-i", "veth0", "-T", "1", "-t", "1", "-x", "hostname:box"};
  const std::string none = "udhcpc: no lease received on veth0\n1\n";

  // Replies that fail the checks are dropped until the wait ends.
  RunResult r = againstResponder(*p, once, [](const Bytes& req, uint8_t) {
    Bytes offer = replyTo(req, kDhcpOffer, kLeased, {{54, kServer}});
    std::vector<Bytes> out(6, offer);
    out[0][7] ^= 1;     // another xid
    out[1][33] ^= 1;    // another chaddr
    out[2][0] = 1;      // a request, not a reply
    out[3][238] = 0;    // no cookie
    out[4].back() = 6;  // a code without its length
    out[5].resize(239);
    return out;
  });
  EXPECT_EQ(r.out, none + "DISCOVER[box] \n") << r;

  // A NAK after the REQUEST ends the attempt at once.
  r = againstResponder(
      *p, {"-i", "veth0", "-T", "30", "-t", "2", "-x", ""}, [](const Bytes& req, uint8_t type) {
        return std::vector<Bytes>{type == kDhcpDiscover
                                      ? replyTo(req, kDhcpOffer, kLeased, {{54, kServer}})
                                      : replyTo(req, kDhcpNak, {0, 0, 0, 0}, {{54, kServer}})};
      });
  EXPECT_EQ(r.out, "udhcpc: no lease received on veth0\n1\nDISCOVER REQUEST DISCOVER REQUEST \n")
      << r;

  // Addresses no host may hold are refused, in an OFFER as in an ACK.
  r = againstResponder(*p, once, [](const Bytes& req, uint8_t) {
    std::vector<Bytes> out;
    for (Bytes a : std::vector<Bytes>{
             {127, 0, 0, 1}, {0, 0, 0, 0}, {255, 255, 255, 255}, {224, 0, 0, 1}, {10, 99, 0, 255}})
      out.push_back(replyTo(req, kDhcpOffer, a, {{54, kServer}}));
    return out;
  });
  EXPECT_EQ(r.out, none + "DISCOVER[box] \n") << r;
  // The refused ACK is followed by a NAK, which ends the attempt at once:
  // so the wait for the OFFER (not under test here) can be long.
  std::vector<std::string> patient = once;
  patient[3] = "30";
  r = againstResponder(*p, patient, [](const Bytes& req, uint8_t type) {
    if (type == kDhcpDiscover)
      return std::vector<Bytes>{replyTo(req, kDhcpOffer, kLeased, {{54, kServer}})};
    return std::vector<Bytes>{replyTo(req, kDhcpAck, {127, 0, 0, 1}, {{54, kServer}}),
                              replyTo(req, kDhcpNak, {0, 0, 0, 0}, {{54, kServer}})};
  });
  EXPECT_EQ(r.out, none + "DISCOVER[box] REQUEST[box] \n") << r;
  EXPECT_EQ(kez({"ip", "-4", "addr", "show", "dev", "veth0"}, o).out,
            "2: veth0: <UP,BROADCAST,MULTICAST> mtu 1500 state UP\n");
}

NAMESPACE_TEST_F(UdhcpcTest, LeaseFields) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  const RunOptions o = p->side(0).join();
  const std::string etc = p->side(0).etcChanges();
  const std::string before = slurp(etc + "/resolv.conf");
  auto serve = [](std::vector<std::pair<uint8_t, Bytes>> options) {
    return [options](const Bytes& req, uint8_t type) {
      std::vector<std::pair<uint8_t, Bytes>> all = {{54, kServer}};
      all.insert(all.end(), options.begin(), options.end());
      return std::vector<Bytes>{
          replyTo(req, type == kDhcpDiscover ? kDhcpOffer : kDhcpAck, kLeased, all)};
    };
  };
  const std::string lease = "lease of 10.99.0.77 obtained from 10.99.0.1\n0\n";
  const struct Row {
    std::vector<std::pair<uint8_t, Bytes>> options;
    const char* prefix;
  } rows[] = {
      {{{1, {255, 255, 255, 252}}}, "/30"},
      {{{1, {0, 0, 0, 0}}}, "/0"},
      {{{1, {255, 0, 255, 0}}}, "/24"},
      {{}, "/24"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    RunResult r = againstResponder(*p, {"-i", "veth0", "-T", "30", "-t", "1"}, serve(row.options));
    EXPECT_TRUE(r.out.starts_with(lease)) << r;
    const std::string address = std::string("10.99.0.77") + row.prefix;
    EXPECT_NE(kez({"ip", "-4", "a", "s", "dev", "veth0"}, o)
                  .out.find("    inet " + address + " scope global veth0\n"),
              std::string::npos);
    EXPECT_EQ(kez({"ip", "addr", "del", address, "dev", "veth0"}, o).status, 0);
  }
  // No name servers, no router: neither the resolver file nor a route.
  EXPECT_EQ(slurp(etc + "/resolv.conf"), before);
  EXPECT_EQ(kez({"ip", "-4", "route"}, o).out, "");

  // A default route already there: the address stays, the resolver file too.
  ASSERT_EQ(kez({"ip", "route", "add", "default", "dev", "veth0"}, o).status, 0);
  RunResult r = againstResponder(*p, {"-i", "veth0", "-T", "30", "-t", "1"},
                                 serve({{3, kServer}, {6, {10, 99, 0, 1, 10, 99, 0, 2, 9, 9}}}));
  EXPECT_EQ(r.out,
            "lease of 10.99.0.77 obtained from 10.99.0.1\n"
            "ip: file exists\nudhcpc: configure lease: add default route\n1\n"
            "DISCOVER[kez-test] REQUEST[kez-test] \n");
  EXPECT_EQ(slurp(etc + "/resolv.conf"), before);
  ASSERT_EQ(kez({"ip", "route", "del", "default", "dev", "veth0"}, o).status, 0);
  ASSERT_EQ(kez({"ip", "addr", "del", "10.99.0.77/24", "dev", "veth0"}, o).status, 0);

  // Option 6 of 10 bytes: two name servers.
  r = againstResponder(*p, {"-i", "veth0", "-T", "30", "-t", "1"},
                       serve({{3, kServer}, {6, {10, 99, 0, 1, 10, 99, 0, 2, 9, 9}}}));
  EXPECT_TRUE(r.out.starts_with(lease)) << r;
  EXPECT_EQ(slurp(etc + "/resolv.conf"),
            "# Generated by kez udhcpc\nnameserver 10.99.0.1\nnameserver 10.99.0.2\n");
}

}  // namespace
}  // namespace kez
