/*
 * Checks the netstat reports at three levels: single field formatters, whole reports, and option
 * errors on the command line. The report tests run on a fixture that builds a small /proc tree and
 * supplies a fixed link dump, so the expected text doesn't depend on the machine's own sockets,
 * routes or interfaces. Output is captured and mostly compared whole, which pins column widths and
 * trailing blanks as well as values. A change to a fixture row therefore has to be followed
 * through the expected reports. The option cases cover ss as well as netstat.
 */
#include "nettools/netstat.h"

#include <net/if.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/capture_writer.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::NetNamespace;

// Field text here is in the kernel's own form, with hexadecimal ports: 0016 is 22 and D431 is
// 54321.
TEST(Netstat, FieldForms) {
  EXPECT_EQ(netstatAddress("00000000:0016"), "0.0.0.0:22");
  EXPECT_EQ(netstatAddress("00000000:0000"), "0.0.0.0:*");
  EXPECT_EQ(netstatAddress("00000000000000000000000000000000:0016"), ":::22");
  EXPECT_EQ(netstatAddress("00000000000000000000000000000000:0000"), ":::*");
  // An address too long for the column is cut to leave room for the port.
  EXPECT_EQ(netstatAddress("B80D0120341200007856000001000000:D431"), "2001:db8:0:1234:0:54321");
  // Text that doesn't parse as an address must come back whole, not cut or blank.
  EXPECT_EQ(netstatAddress("bad:field:x"), "bad:field:x");

  EXPECT_EQ(netstatSocketState("tcp", "0A"), "LISTEN");
  EXPECT_EQ(netstatSocketState("tcp6", "06"), "TIME_WAIT");
  // One past the last code in the table, so it has to fall through to UNKNOWN.
  EXPECT_EQ(netstatSocketState("tcp", "0C"), "UNKNOWN");
  EXPECT_EQ(netstatSocketState("udp", "01"), "ESTABLISHED");
  // UDP sockets in state 07 are common, and their State column is meant to stay blank.
  EXPECT_EQ(netstatSocketState("udp6", "07"), "");
  EXPECT_EQ(netstatSocketState("raw", "07"), "7");
  EXPECT_EQ(netstatSocketState("raw6", "0A"), "10");
  // Not hexadecimal, so the code itself is shown.
  EXPECT_EQ(netstatSocketState("raw", "xx"), "xx");

  // The pair is (receive, send), the reverse of the field: 0x10 = 16 comes first and 0x0A = 10
  // second.
  EXPECT_EQ(splitSocketQueues("0000000A:00000010"), std::make_pair(uint64_t{16}, uint64_t{10}));
  // A bad half counts as 0 without spoiling the other one.
  EXPECT_EQ(splitSocketQueues("zz:00000010"), std::make_pair(uint64_t{16}, uint64_t{0}));
  EXPECT_EQ(splitSocketQueues("1F"), std::make_pair(uint64_t{0}, uint64_t{31}));

  EXPECT_EQ(hexIPv4("0100007F"), "127.0.0.1");
  EXPECT_EQ(hexIPv4("00FFFFFF"), "255.255.255.0");
  EXPECT_EQ(hexIPv4("nothex"), "nothex");
  EXPECT_EQ(routeFlagNames(0x0003), "UG");
  // 1, 4, 16 and 512 are U, H, D and !, which shows that the gaps between them leave no filler.
  EXPECT_EQ(routeFlagNames(1 | 4 | 16 | 512), "UHD!");
  EXPECT_EQ(interfaceFlagNames(IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST), "BMRU");
  // Promiscuous mode is set but has no letter, so it must not turn up as P, which means
  // point-to-point.
  EXPECT_EQ(interfaceFlagNames(IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_PROMISC), "LRU");
}

// Each row in the tree is there to take one path through the reports: listed, filtered, malformed
// or unmatched. The tests below share it, so an added socket, process or interface shows up in
// several expected texts.
class NetstatFixture : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    const std::string inet =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    makeDir("proc/net");
    // Row 0 is a listener on port 22 and row 1 a connection to port 40000 (9C40). Row 2 has only
    // nine fields, one short of reaching an inode, and must not be printed.
    writeFile("proc/net/tcp", inet +
                                  "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:0 0 "
                                  "0 0 111 1\n"
                                  "   1: 0100007F:0016 0100007F:9C40 01 00000002:00000003 00:0 0 "
                                  "0 0 112 1\n"
                                  "   2: 0100007F:0016 0100007F:9C40 01 0:0 0 0 0 112\n");
    // Port 0044 is 68. No process holds inode 113, so with -p this row shows "-".
    writeFile("proc/net/udp", inet + "   0: 00000000:0044 00000000:0000 07 0:0 0 0 0 0 113 2\n");
    writeFile("proc/net/raw", inet + "   0: 00000000:0001 00000000:0000 07 0:0 0 0 0 0 114 2\n");
    // The first socket has the accepting flag 00010000 and a path. The second has neither, and its
    // count 0000000B checks that the column is read as hexadecimal.
    writeFile("proc/net/unix",
              "Num       RefCount Protocol Flags    Type St Inode Path\n"
              "0000000000000000: 00000002 00000000 00010000 0001 01 115 /run/a.sock\n"
              "0000000000000000: 0000000B 00000000 00000000 0002 03 116\n");
    // Process 7 holds sockets 111 and 115 and a file; process 30 holds 111
    // too and 116; process 9 has no descriptors to read.
    makeDir("proc/7/fd");
    // The length is given because the text contains NULs; built from the literal alone, the string
    // would end after "daemon".
    writeFile("proc/7/cmdline", std::string("/usr/sbin/daemon\0-f\0", 20));
    // The link targets need not exist: socketOwners reads the text of a link and doesn't follow
    // it.
    ASSERT_EQ(symlink("socket:[111]", path("proc/7/fd/3").c_str()), 0);
    ASSERT_EQ(symlink("socket:[115]", path("proc/7/fd/4").c_str()), 0);
    // A descriptor that isn't a socket, which the scan must pass over.
    ASSERT_EQ(symlink("/etc/passwd", path("proc/7/fd/5").c_str()), 0);
    makeDir("proc/30/fd");
    // An empty command line forces the fallback to comm, whose leading blanks and newline must be
    // trimmed while the inner blank stays.
    writeFile("proc/30/cmdline", "");
    writeFile("proc/30/comm", "  worker thread\n");
    ASSERT_EQ(symlink("socket:[111]", path("proc/30/fd/0").c_str()), 0);
    ASSERT_EQ(symlink("socket:[116]", path("proc/30/fd/1").c_str()), 0);
    makeDir("proc/9");
    // Not a decimal name, so the scan has to skip it.
    makeDir("proc/self");
    writeFile(
        "proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t1500\t0\t0\n"
        "eth0\t0003A8C0\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    // The lo row is padded as the kernel does it and eth0 has single blanks; both must parse. The
    // last row has three counters instead of sixteen and is dropped.
    writeFile("proc/net/dev",
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
              "errs drop fifo colls carrier compressed\n"
              "    lo:    1000      10    0    0    0     0          0         0     1000      10 "
              "   0    0    0     0       0          0\n"
              "  eth0: 5000 50 1 2 3 0 0 0 6000 60 4 5 6 0 0 0\n"
              "ghost0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
              "short: 1 2 3\n");
  }

  // ghost0 is in proc/net/dev but deliberately not among these links, so its row shows the zero
  // MTU and empty flags.
  NetstatSources sources() {
    NetstatSources src;
    src.proc = path("proc");
    src.links = [] {
      LinkTable t;
      LinkDetails lo;
      lo.name = "lo";
      lo.mtu = 65536;
      lo.flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      LinkDetails eth;
      eth.name = "eth0";
      eth.mtu = 1500;
      eth.flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
      t.links = {lo, eth};
      return Result<LinkTable>(t);
    };
    return src;
  }
};

// Runs the report with no options, then with -l, -a and -p together, and last checks the owner map
// on its own.
CLI_TEST_F(NetstatFixture, SocketReport) {
  const std::string inetHeading =
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State      ";
  const std::string unixHeading = "Proto RefCnt Flags       Type       State         I-Node  ";
  NetstatOptions o;
  std::string out = test::captureWriter([&](Writer& w) {
    Writer err(2, 0);
    writeSocketReport(w, err, o, sources());
  });
  // Only connected sockets remain: the UDP and raw rows have no peer and count as listeners. The
  // tree has no tcp6, udp6 or raw6, and missing tables add no rows. Queues 00000002:00000003 print
  // as 3 then 2.
  EXPECT_EQ(out,
            "Active Internet connections (w/o servers)\n" + inetHeading +
                "\n"
                "tcp        3      2 127.0.0.1:22            127.0.0.1:40000         ESTABLISHED\n"
                "Active UNIX domain sockets (w/o servers)\n" +
                unixHeading +
                " Path\n"
                "unix  11     [ ]         DGRAM      CONNECTED     116      \n");

  // With both set, -l wins: the title says "only servers" and the connections stay out.
  o = {};
  o.listening = true;
  o.all = true;
  o.programs = true;
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  out = test::captureWriter([&](Writer& w) {
    Writer err(errPipe[1], 0);
    writeSocketReport(w, err, o, sources());
  });
  // The write end must be closed before the read. For root no notice is written, and the read
  // would otherwise wait for ever instead of seeing the end of the pipe.
  close(errPipe[1]);
  char errBuf[512];
  ssize_t n = read(errPipe[0], errBuf, sizeof errBuf);
  close(errPipe[0]);
  std::string notice = n > 0 ? std::string(errBuf, n) : "";
  // The notice depends on who runs the test, so both outcomes are allowed for.
  EXPECT_EQ(notice, geteuid() == 0 ? ""
                                   : "(Not all processes could be identified, non-owned process "
                                     "info\n will not be shown, you would have to be root to see "
                                     "it all.)\n");
  EXPECT_EQ(out,
            "Active Internet connections (only servers)\n" + inetHeading +
                " PID/Program name    \n"
                "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN     "
                " 30/worker thread    \n"
                "udp        0      0 0.0.0.0:68              0.0.0.0:*                          "
                " -                   \n"
                "raw        0      0 0.0.0.0:1               0.0.0.0:*               7          "
                " -                   \n"
                "Active UNIX domain sockets (only servers)\n" +
                unixHeading + " PID/Program name    " +
                " Path\n"
                "unix  2      [ ACC ]     STREAM     LISTENING     115     "
                " 7/daemon             /run/a.sock\n");
  SocketOwners owners;
  // Captures the notice only to keep it out of the test's own output.
  test::captureWriter([&](Writer& quiet) { owners = socketOwners(path("proc"), quiet); });
  // In name order "30" comes before "7": socket 111 keeps its first owner.
  EXPECT_EQ(owners,
            (SocketOwners{
                {"111", "30/worker thread"}, {"115", "7/daemon"}, {"116", "30/worker thread"}}));
  // Directory 9 has neither cmdline nor comm.
  EXPECT_EQ(processName(path("proc"), "9"), "-");
}

CLI_TEST_F(NetstatFixture, RoutingAndInterfaceTables) {
  NetstatOptions o;
  std::string out =
      test::captureWriter([&](Writer& w) { EXPECT_TRUE(writeRoutingTable(w, o, sources()).ok()); });
  const std::string head =
      "Kernel IP routing table\n"
      "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n";
  // The address 0102A8C0 reads from its last byte: C0, A8, 02, 01 is 192.168.2.1.
  EXPECT_EQ(out,
            head +
                "default         192.168.2.1     0.0.0.0         UG        0 0          0 eth0\n"
                "192.168.2.0     0.0.0.0         255.255.255.0   U      1500 0          0 eth0\n");
  o.numeric = true;
  out =
      test::captureWriter([&](Writer& w) { EXPECT_TRUE(writeRoutingTable(w, o, sources()).ok()); });
  EXPECT_NE(out.find("\n0.0.0.0         192.168.2.1 "), std::string::npos) << out;

  out =
      test::captureWriter([&](Writer& w) { EXPECT_TRUE(writeInterfaceTable(w, sources()).ok()); });
  // The file lists lo first, but rows are sorted by name. The ghost0 row ends in a blank because
  // its flags are empty.
  EXPECT_EQ(
      out,
      "Kernel Interface table\n"
      "Iface             MTU    RX-OK RX-ERR RX-DRP RX-OVR    TX-OK TX-ERR TX-DRP TX-OVR Flg\n"
      "eth0             1500       50      1      2 3            60      4      5      6 BMRU\n"
      "ghost0              0        0      0      0 0             0      0      0      0 \n"
      "lo              65536       10      0      0 0            10      0      0      0 LRU\n");

  // net/dev is still readable here, so the empty output shows that the headings wait for the link
  // dump too.
  NetstatSources broken = sources();
  broken.links = [] { return Result<LinkTable>(Error::text("link dump failed")); };
  out = test::captureWriter([&](Writer& w) {
    Error e = writeInterfaceTable(w, broken);
    EXPECT_EQ(e.str(), "link dump failed");
  });
  EXPECT_EQ(out, "");
  broken.proc = path("none");
  out = test::captureWriter([&](Writer& w) {
    Error e = writeRoutingTable(w, o, broken);
    EXPECT_EQ(e.str(), "open " + path("none") + "/net/route: no such file or directory");
  });
  EXPECT_EQ(out, "");
}

// Needs no /proc tree, since these cases fail while the options are being parsed.
class NetstatCli : public CliTest {};

// "--bogus" and "--" both fail on their second dash, while a lone "-" counts as an operand. In
// "-tz" the valid t must not hide the z after it.
CLI_TEST_F(NetstatCli, OptionErrors) {
  checkCases({
      {{"netstat", "-z"}, "", "", "netstat: invalid option -- 'z'\n", 1},
      {{"netstat", "--bogus"}, "", "", "netstat: invalid option -- '-'\n", 1},
      {{"netstat", "--"}, "", "", "netstat: invalid option -- '-'\n", 1},
      {{"netstat", "-t", "x"}, "", "", "netstat: unsupported operand \"x\"\n", 1},
      {{"netstat", "-"}, "", "", "netstat: unsupported operand \"-\"\n", 1},
      {{"ss", "foo"}, "", "", "ss: unsupported operand \"foo\"\n", 1},
      {{"ss", "-z"}, "", "", "ss: unsupported option -z\n", 1},
      {{"ss", "-tz"}, "", "", "ss: unsupported option -z\n", 1},
      {{"ss", "--numeric"}, "", "", "ss: unsupported option --\n", 1},
      {{"ss", "--"}, "", "", "ss: unsupported option --\n", 1},
  });
}

}  // namespace
}  // namespace kez
