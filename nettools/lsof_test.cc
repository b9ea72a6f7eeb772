/*
 * Tests lsof's parsing and its command line, and iftop's counters and report, which have no test
 * of their own here. The parsers are first fed hand-written /proc text in the fixture's directory,
 * where every expected value can be worked out by hand. The program itself is then run against a
 * forked child that holds known descriptors, and inside a fresh network namespace where the test
 * opens its own sockets. Inodes, ports and the command name differ from run to run, so output rows
 * are matched by their fixed pieces through the helpers at the top.
 */
#include "nettools/lsof.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>

#include "frame/accounts.h"
#include "nettools/iftop.h"
#include "tests/capture_writer.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::NetNamespace;
using test::RunOptions;
using test::RunResult;

// Whether some line of text satisfies pred.
bool anyLine(const std::string& text, const std::function<bool(std::string_view)>& pred) {
  // Lines reach pred without their newline, and a last line that lacks one still counts. Empty
  // text has no lines, so the answer is false. The walk stops at the first match; a pred that
  // always returns false therefore visits every line.
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (pred(std::string_view(text).substr(start, nl - start))) return true;
    start = nl + 1;
  }
  return false;
}

// A row "COMMAND rest" whose part after the command is exactly rest.
bool hasRow(const std::string& out, const std::string& rest) {
  // The command is whatever the test binary is called, so it is skipped up to the first space. It
  // must be non-empty and hold no space itself.
  return anyLine(out, [&](std::string_view line) {
    size_t space = line.find(' ');
    return space != std::string_view::npos && space > 0 && line.substr(space + 1) == rest;
  });
}

// A row holding every piece in order, the last at its end.
bool hasRowWith(const std::string& out, const std::vector<std::string>& pieces) {
  return anyLine(out, [&](std::string_view line) {
    // at moves past each piece found, so pieces cannot overlap. For "6r FIFO pipe:[812]" the
    // pieces "pipe:[" and "]" match because "]" ends exactly at line.size(); any text after it
    // makes the row fail.
    size_t at = 0;
    for (const std::string& p : pieces) {
      size_t found = line.find(p, at);
      if (found == std::string_view::npos) return false;
      at = found + p.size();
    }
    return at == line.size();
  });
}

TEST(Lsof, AddressesAndSocketNames) {
  AddressNamer numeric;
  // The namer gets raw address bytes in network order, so 127 is the first one. Everything that is
  // not a four-byte loopback address stays unnamed and must come out as a number.
  AddressNamer named = [](ByteView ip) -> std::optional<std::string> {
    if (ip.size() == 4 && ip[0] == 127) return "localhost";
    return std::nullopt;
  };
  struct Row {
    std::string field;
    bool ipv6;
    std::string numeric, named;
  };
  const Row rows[] = {
      {"0100007F:0277", false, "127.0.0.1:631", "localhost:631"},
      {"0500000A:0016", false, "10.0.0.5:22", "10.0.0.5:22"},
      {"00000000:0000", false, "0.0.0.0:0", "0.0.0.0:0"},
      {"00000000000000000000000001000000:0277", true, "[::1]:631", "[::1]:631"},
      {"0000000000000000FFFF00000100007F:0050", true, "127.0.0.1:80", "127.0.0.1:80"},
      // 32 digits outside an IPv6 table do not make one word.
      {"00000000000000000000000001000000:0277", false, "00000000000000000000000001000000:0277",
       "00000000000000000000000001000000:0277"},
      {"0100007F:0277:1", false, "0100007F:0277:1", "0100007F:0277:1"},
      {"0100007G:0277", false, "0100007G:0277", "0100007G:0277"},
      {"0100007F:12345", false, "0100007F:12345", "0100007F:12345"},
  };
  for (const Row& r : rows) {
    // Both namers run over every row, which shows that a name replaces only the address, never the
    // port, and that malformed fields are left alone either way.
    EXPECT_EQ(decodeProcSocketAddress(r.field, r.ipv6, numeric), r.numeric) << r.field;
    EXPECT_EQ(decodeProcSocketAddress(r.field, r.ipv6, named), r.named) << r.field;
  }
}

class LsofFixture : public CliTest {};

CLI_TEST_F(LsofFixture, FilesOfAProcessDirectory) {
  const std::string inet =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  makeDir("net");
  // The inode is the tenth column. The first row gives a remote port of 9C40, which is 40000; an
  // all-zero remote is left out of the name. Two rows share inode 101 and the later one wins, its
  // state 0C shown in hex because it has no word. The short row is skipped.
  writeFile("net/tcp", inet +
                           "   0: 0500000A:0016 0900000A:9C40 01 0:0 0 0 0 0 100 1\n"
                           "   1: 0500000A:0016 00000000:0000 0A 0:0 0 0 0 0 101 1\n"
                           "   2: 0500000A:0017 00000000:0000 0C 0:0 0 0 0 0 101 1\n"
                           "   3: short 0A 0 0\n");
  writeFile("net/udp6", inet +
                            "   0: 00000000000000000000000001000000:0277 "
                            "00000000000000000000000000000000:0000 07 0:0 0 0 0 0 102 2\n");
  // Only tcp and udp6 exist in this directory, so absent tables must simply add nothing.
  SocketNames names = readSocketNames(path("net"), {});
  EXPECT_EQ(names, (SocketNames{{"socket:[100]", "TCP 10.0.0.5:22->10.0.0.9:40000 (ESTAB)"},
                                {"socket:[101]", "TCP 10.0.0.5:23 (0C)"},
                                {"socket:[102]", "UDP6 [::1]:631 (UNCONN)"}}));

  using Target = std::pair<std::string, std::string>;
  // The map carries no family field, so IPv4 or IPv6 has to follow from the description, "TCP"
  // against "UDP6".
  EXPECT_EQ(lsofTarget("socket:[100]", names), Target("IPv4", names["socket:[100]"]));
  EXPECT_EQ(lsofTarget("socket:[102]", names), Target("IPv6", names["socket:[102]"]));
  // A socket whose inode is in no table keeps its link text as the name.
  EXPECT_EQ(lsofTarget("socket:[7]", names), Target("sock", "socket:[7]"));
  EXPECT_EQ(lsofTarget("pipe:[9]", names), Target("FIFO", "pipe:[9]"));
  EXPECT_EQ(lsofTarget("anon_inode:[eventfd]", names), Target("a_inode", "anon_inode:[eventfd]"));
  // A directory is recognised by looking at the real path. Other paths are REG, including the
  // device /dev/null and a path that no longer exists.
  EXPECT_EQ(lsofTarget(dir(), names), Target("DIR", dir()));
  EXPECT_EQ(lsofTarget("/dev/null", names), Target("REG", "/dev/null"));
  EXPECT_EQ(lsofTarget(path("gone (deleted)"), names), Target("REG", path("gone (deleted)")));

  // An empty set selects every path. Otherwise the whole path must match after the " (deleted)"
  // suffix and surplus slashes are dropped, so "/a/bc" is not taken for "/a/b".
  std::set<std::string> files = {"/a/b"};
  EXPECT_TRUE(lsofPathMatches("/a/b", {}));
  EXPECT_TRUE(lsofPathMatches("/a/b", files));
  EXPECT_TRUE(lsofPathMatches("/a/b (deleted)", files));
  EXPECT_TRUE(lsofPathMatches("/a//b/", files));
  EXPECT_FALSE(lsofPathMatches("/a/bc", files));

  struct ModeRow {
    std::string fdinfo, mode;
  };
  // The flags are octal and their low two bits give the access: 0100001 leaves 1, write only, and
  // 02 leaves 2, read and write. 03 is shown as "r". A digit 8 is not octal, so that row, like one
  // with two values or no flags line, gives "?".
  const ModeRow modes[] = {
      {"pos:\t0\nflags:\t0100001\nmnt_id:\t1\n", "w"},
      {"pos:\t0\nflags:\t02\n", "u"},
      {"flags:\t0100000\n", "r"},
      {"flags:\t03\n", "r"},
      {"flags:\t0100008\n", "?"},
      {"flags:\t01 02\n", "?"},
      {"pos:\t0\n", "?"},
  };
  for (const ModeRow& m : modes) {
    writeFile("fdinfo", m.fdinfo);
    EXPECT_EQ(lsofFDMode(path("fdinfo")), m.mode) << m.fdinfo;
  }
  EXPECT_EQ(lsofFDMode(path("none")), "?");
  AccountCache accounts;
  writeFile("status", "Name:\tx\nUid:\t0\t0\t0\t0\n");
  EXPECT_EQ(procUserName(path("status"), accounts), "root");
  // A Uid line without a value and an indented one are passed over, and the first number of the
  // next proper line is used. It has no account, so the number itself is the name.
  writeFile("status", "Name:\tx\nUid:\n Uid:\nUid:\t4000000\t0\n");
  EXPECT_EQ(procUserName(path("status"), accounts), "4000000");
  writeFile("status", "Name:\tx\n");
  EXPECT_EQ(procUserName(path("status"), accounts), "?");
}

// A child of the test holding descriptors the test looks at, until it is
// told to end.
class Holder {
 public:
  explicit Holder(const std::function<void()>& setUp) {
    int p[2];
    // Close-on-exec keeps the write end out of programs the test starts. A copy held there would
    // put off the end-of-file that releases the child.
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its own copy of the write end, or its read below would never see
      // end-of-file and the destructor would wait forever.
      close(p[1]);
      // Out of the way of the descriptors setUp places.
      int release = fcntl(p[0], F_DUPFD_CLOEXEC, 100);
      close(p[0]);
      setUp();
      char c;
      (void)!read(release, &c, 1);
      // _exit leaves out the exit handlers and stdio flushing inherited from the test process,
      // which would otherwise run a second time in the child.
      _exit(0);
    }
    close(p[0]);
    release_ = p[1];
  }
  ~Holder() {
    // Closing the pipe comes first: it ends the child's read, and waitpid would block without it.
    close(release_);
    int status;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

void placeAt(int fd, int wanted) {
  // open may already return the wanted number, and closing it then would lose the descriptor.
  if (fd != wanted) {
    dup2(fd, wanted);
    close(fd);
  }
}

CLI_TEST_F(LsofFixture, DescriptorsOfARunningProcess) {
  writeFile("w", "");
  writeFile("u", "");
  writeFile("r", "");
  writeFile("d", "");
  ASSERT_EQ(symlink("r", path("link").c_str()), 0);
  std::string w = path("w"), u = path("u"), r = path("r"), d = path("d");
  Holder h([&] {
    placeAt(open(w.c_str(), O_WRONLY), 3);
    placeAt(open(u.c_str(), O_RDWR), 4);
    placeAt(open(r.c_str(), O_RDONLY), 5);
    int p[2];
    if (pipe(p) == 0) {
      placeAt(p[0], 6);
      placeAt(p[1], 7);
    }
    placeAt(eventfd(0, 0), 8);
    // The file is unlinked while still open, so its /proc link gains " (deleted)", yet the operand
    // "d" must still select it.
    placeAt(open(d.c_str(), O_RDONLY), 9);
    unlink(d.c_str());
    placeAt(open(r.c_str(), O_RDONLY), 10);
    placeAt(open(r.c_str(), O_RDONLY), 11);  // the last: the test waits for it
  });
  std::string pid = std::to_string(h.pid());
  // The child fills its descriptors in order while the test runs on, so once 11 exists all the
  // others are in place.
  ASSERT_TRUE(
      test::waitUntil([&] { return access(("/proc/" + pid + "/fd/11").c_str(), F_OK) == 0; }));

  RunResult res = kez({"lsof", "-p", pid, "w", "u", "r", "d"});
  EXPECT_EQ(res.status, 0) << res.err;
  const std::string head = "COMMAND PID USER FD TYPE NAME\n";
  // The holder is the test's own process: its owner is whoever runs the test.
  const std::optional<PasswdEntry> owner = lookupUserById(geteuid());
  const std::string user = owner ? owner->name : std::to_string(geteuid());
  EXPECT_TRUE(hasRow(res.out, pid + " " + user + " 3w REG " + w)) << res.out;
  EXPECT_NE(res.out.find(" 4u REG " + u + "\n"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find(" 5r REG " + r + "\n"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find(" 9r REG " + d + " (deleted)\n"), std::string::npos) << res.out;
  // The link selects only its own path, which nothing holds.
  res = kez({"lsof", "-p" + pid, "link"});
  EXPECT_EQ(res.out, head);
  EXPECT_EQ(res.status, 1);

  res = kez({"lsof", "-n", "-p", pid});
  EXPECT_TRUE(hasRowWith(res.out, {" 6r FIFO pipe:[", "]"})) << res.out;
  EXPECT_TRUE(hasRowWith(res.out, {" 7w FIFO pipe:[", "]"})) << res.out;
  EXPECT_NE(res.out.find(" 8u a_inode anon_inode:[eventfd]\n"), std::string::npos) << res.out;
  // Numbered descriptors in text order, then cwd, rtd and txt.
  std::vector<std::string> order;
  // The predicate always returns false, so this is a loop over all lines that collects the FD
  // column. The heading drops out because its second word is "PID".
  anyLine(res.out, [&](std::string_view line) {
    std::vector<std::string> f;
    size_t at = 0;
    while (f.size() < 4) {
      size_t space = line.find(' ', at);
      if (space == std::string_view::npos) break;
      f.emplace_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (f.size() == 4 && f[1] == pid) order.push_back(f[3]);
    return false;
  });
  // Guards the end() - 3 below, and asks for at least three numbered descriptors besides the
  // closing three.
  ASSERT_GE(order.size(), 6u) << res.out;
  std::vector<std::string> tail(order.end() - 3, order.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"cwd", "rtd", "txt"}));
  std::vector<std::string> numbered(order.begin(), order.end() - 3);
  EXPECT_TRUE(std::is_sorted(numbered.begin(), numbered.end()));
  auto at = [&](const std::string& prefix) {
    return std::find_if(numbered.begin(), numbered.end(),
                        [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }) -
           numbered.begin();
  };
  // Text order compares character by character, so "10r" comes before "2u" although 10 is the
  // larger number.
  EXPECT_LT(at("10"), at("2"));
  EXPECT_LT(at("11"), at("2"));
}

CLI_TEST_F(LsofFixture, CommandLine) {
  // Each row ends with the expected stdout, stderr and exit status. Single letters are not
  // bundled, so "-nx" is refused as a whole word. After "--" the word "-x" is a file that nothing
  // holds open, which gives the heading and status 1. A duration of 1e-10 is a tenth of a
  // nanosecond and is refused like zero.
  checkCases({
      {{"lsof", "-p", "0"}, "", "", "lsof: invalid PID list\n", 1},
      {{"lsof", "-p", ""}, "", "", "lsof: invalid PID list\n", 1},
      {{"lsof", "-pa"}, "", "", "lsof: invalid PID list\n", 1},
      {{"lsof", "-p"}, "", "", "lsof: invalid PID list\n", 1},
      {{"lsof", "-x"}, "", "", "lsof: unsupported option \"-x\"\n", 1},
      {{"lsof", "-"}, "", "", "lsof: unsupported option \"-\"\n", 1},
      {{"lsof", "-n", "--", "-x"}, "", "COMMAND PID USER FD TYPE NAME\n", "", 1},
      {{"lsof", "-i", "-nx"}, "", "", "lsof: unsupported option \"-nx\"\n", 1},
      {{"iftop", "-tn"}, "", "", "iftop: unsupported option \"-tn\"\n", 1},
      {{"iftop", "-x"}, "", "", "iftop: unsupported option \"-x\"\n", 1},
      // "--" ends the options; iftop takes no operands.
      {{"iftop", "--", "-t"}, "", "", "iftop: unsupported option \"-t\"\n", 1},
      {{"iftop", "-i"}, "", "", "iftop: -i requires an interface\n", 1},
      {{"iftop", "-s"}, "", "", "iftop: -s requires seconds\n", 1},
      {{"iftop", "-s", "0"}, "", "", "iftop: invalid duration \"0\"\n", 1},
      {{"iftop", "-s", "-1"}, "", "", "iftop: invalid duration \"-1\"\n", 1},
      {{"iftop", "-s", "3601"}, "", "", "iftop: invalid duration \"3601\"\n", 1},
      {{"iftop", "-s", "abc"}, "", "", "iftop: invalid duration \"abc\"\n", 1},
      {{"iftop", "-s", "NaN"}, "", "", "iftop: invalid duration \"NaN\"\n", 1},
      {{"iftop", "-s", "1e-10"}, "", "", "iftop: invalid duration \"1e-10\"\n", 1},
  });
  // A process that does not exist: only the heading.
  RunResult r = kez({"lsof", "-p", "4194305"});
  EXPECT_EQ(r.out, "COMMAND PID USER FD TYPE NAME\n");
  EXPECT_EQ(r.status, 1);
}

NAMESPACE_TEST_F(LsofFixture, InternetSocketsInANamespace) {
  std::optional<NetNamespace> n = NetNamespace::make(dir());
  if (!n) return;
  RunOptions inner = withDefaults({});
  RunResult r = n->run([&]() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at zero so that the kernel picks a free one; getsockname then reads it back
    // into a for the connect below.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 99;
    }
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake from the listen backlog, so no accept is needed. The
    // accepted end has no descriptor, which leaves the client as the only connected row.
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 98;
    // This socket is open only to prove that -i leaves it out: no " sock " row may appear below.
    int unixSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)unixSocket;
    std::string pid = std::to_string(getpid());
    for (const char* numeric : {"-n", "-P"}) {
      RunResult lsof =
          test::runProgram(test::kezBinary(), {"kez", "lsof", "-i", numeric, "-p", pid}, inner);
      fputs(lsof.out.c_str(), stdout);
    }
    RunResult named = test::runProgram(test::kezBinary(), {"kez", "lsof", "-i", "-p", pid}, inner);
    fputs(named.out.c_str(), stdout);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasRowWith(r.out, {" IPv4 TCP 127.0.0.1:", "->127.0.0.1:", " (ESTAB)"})) << r.out;
  EXPECT_TRUE(anyLine(r.out, [](std::string_view line) {
    return line.find(" IPv4 TCP 127.0.0.1:") != std::string_view::npos &&
           line.find("->") == std::string_view::npos && line.ends_with(" (LISTEN)");
  })) << r.out;
  EXPECT_TRUE(hasRowWith(r.out, {" IPv4 TCP localhost:", "->localhost:", " (ESTAB)"})) << r.out;
  EXPECT_EQ(r.out.find(" sock "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" REG "), std::string::npos) << r.out;
}

TEST(Iftop, CountersAndReport) {
  char tmpl[] = "/tmp/kez-iftop-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // Received bytes are the first number after the colon and transmitted bytes the ninth. eth0
  // appears twice and the later row wins; the row with "x" and the short one are dropped, which
  // leaves two interfaces.
  std::string dev =
      "Inter-|   Receive |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
      "  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
      "  eth0: 150 1 0 0 0 0 0 0 250 2 0 0 0 0 0 0\n"
      "   bad: x 1 0 0 0 0 0 0 250 2 0 0 0 0 0 0\n"
      " short: 1 2 3\n"
      "    lo: 5 0 0 0 0 0 0 0 6 0 0 0 0 0 0 0\n";
  ASSERT_EQ(write(fd, dev.data(), dev.size()), static_cast<ssize_t>(dev.size()));
  Result<InterfaceSample> s = readInterfaceCounters(tmpl);
  ASSERT_TRUE(s.ok()) << s.err.str();
  ASSERT_EQ(s.value.size(), 2u);
  EXPECT_EQ(s.value["eth0"].receive, 150u);
  EXPECT_EQ(s.value["eth0"].transmit, 250u);
  // This line is appended to the same file. Reading it must fail, yet the rows before it stay in
  // the value.
  std::string longLine(70000, 'x');
  longLine.append(": 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n");
  ASSERT_EQ(write(fd, longLine.data(), longLine.size()), static_cast<ssize_t>(longLine.size()));
  s = readInterfaceCounters(tmpl);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.value.size(), 2u);  // what came before the long line
  close(fd);
  unlink(tmpl);

  // A counter that went backwards counts as no traffic, not as a huge wrapped difference.
  EXPECT_EQ(counterDelta(10, 4), 0u);
  EXPECT_EQ(counterDelta(4, 10), 6u);

  // Sizes round up to the next tenth: 1049575 bytes are 1.0009 MiB and print as 1.1M, and 4000
  // bytes print as 4.0K. eth0's transmit counter falls, so its rate is 0. new0 is missing from the
  // first sample, so it has totals but no rate. For lo, 100 bytes in 500 ms make 200 a second.
  InterfaceSample first = {{"eth0", {1000, 5000}}, {"lo", {0, 0}}};
  InterfaceSample second = {{"eth0", {1000 + 1048575, 4000}}, {"lo", {100, 100}}, {"new0", {9, 9}}};
  std::string out = test::captureWriter([&](Writer& w) {
    EXPECT_TRUE(writeIftopReport(w, first, second, std::chrono::seconds(1), ""));
    EXPECT_TRUE(writeIftopReport(w, first, second, std::chrono::milliseconds(500), "lo"));
    EXPECT_FALSE(writeIftopReport(w, first, second, std::chrono::seconds(90), "eth9"));
  });
  EXPECT_EQ(out,
            "Interface RX/s TX/s RX-total TX-total (1s sample)\n"
            "eth0            1.0M          0       1.1M       4.0K\n"
            "lo               100        100        100        100\n"
            "new0               0          0          9          9\n"
            "Interface RX/s TX/s RX-total TX-total (500ms sample)\n"
            "lo               200        200        100        100\n"
            "Interface RX/s TX/s RX-total TX-total (1m30s sample)\n");
}

NAMESPACE_TEST_F(LsofFixture, IftopInAFreshNamespace) {
  std::optional<NetNamespace> n = NetNamespace::make("");
  if (!n) return;
  RunResult r = kez({"iftop", "-s", "0.5"}, n->join({.keepFilter = true}));
  // A fresh namespace holds only the loopback interface, which has carried nothing, so the whole
  // output can be compared.
  EXPECT_EQ(r.out,
            "Interface RX/s TX/s RX-total TX-total (500ms sample)\n"
            "lo                 0          0          0          0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  r = kez({"iftop", "-s", "0.5", "-i", "eth9"}, n->join({.keepFilter = true}));
  EXPECT_EQ(r.out, "Interface RX/s TX/s RX-total TX-total (500ms sample)\n");
  EXPECT_EQ(r.err, "iftop: unknown interface \"eth9\"\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
