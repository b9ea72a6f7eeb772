/*
 * Runs the curl and wget applets as child processes and compares their output, messages and exit
 * status with tables of expected results, after a direct check of the argument helpers they use.
 * Most tests share a fixture whose local HTTP server answers by path and records each request, so
 * a test can check both what the user sees and what was sent. The name lookup tests instead build
 * a network namespace with fake DNS servers in it, and the trust store test a mount namespace with
 * its own /etc. In those, the namespace must be set up before the servers or the child that depend
 * on it.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "nettools/dns_fixture.h"
#include "nettools/fetch_args.h"
#include "nettools/http_server_fixture.h"
#include "tests/cli.h"
#include "tests/closed_standard.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::reply;
using test::RunResult;
using test::TestConn;
using test::TestServer;

TEST(FetchArgs, HeaderLinesCredentialsAndTimes) {
  HttpHeaders h;
  // The lines cover a plain header, padding around name and value, a line without a colon, odd
  // capitals, a name holding a space and an empty name.
  for (const char* line :
       {"x-a: 1", " X-A :2 ", "bad", "content-TYPE: text/x", "we ird: v", ":e"}) {
    addHeaderLine(h, line);
  }
  // "bad" is dropped because it has no colon. Names are brought to canonical capitals, except "we
  // ird", which is left as typed because of its space. The lines come sorted by name in byte
  // order, so the empty name is first and lower-case "we ird" last, while the two X-A values keep
  // the order they were added in.
  EXPECT_EQ(headerWireForm(h), ": e\r\nContent-Type: text/x\r\nX-A: 1\r\nX-A: 2\r\nwe ird: v\r\n");
  EXPECT_EQ(splitCredentials("alice"), (std::pair<std::string, std::string>{"alice", ""}));
  // Only the first colon separates, so a password may hold colons itself.
  EXPECT_EQ(splitCredentials("a:b:c"), (std::pair<std::string, std::string>{"a", "b:c"}));
  struct Row {
    std::string in;
    long long ns;  // -1: not a number
  };
  // Zero is the result for numbers that cannot be a usable limit: negative ones, ones too large
  // for the nanosecond count such as 1e30, and ones below a nanosecond such as 1e-12. Text that is
  // not wholly a number, as in "5s", gives no value at all.
  for (const Row& r : std::vector<Row>{{"5", 5000000000},
                                       {"0.25", 250000000},
                                       {"0", 0},
                                       {"-3", 0},
                                       {"1e30", 0},
                                       {"1e-12", 0},
                                       {"x", -1},
                                       {"", -1},
                                       {"5s", -1},
                                       {"1e999", 0}}) {
    auto t = parseTimeLimit(r.in);
    // The missing value is turned into -1 so that one comparison covers both outcomes; no numeric
    // row expects a negative count.
    EXPECT_EQ(t ? static_cast<long long>(t->count()) : -1, r.ns) << r.in;
  }
}

// Fixture with a plain HTTP server for each test. The server's handler and the test body both
// touch requests_, so each access takes mu_.
class CurlWgetTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    server_ = std::make_unique<TestServer>([this](TestConn& c) {
      std::string head, body;
      // A connection that closes without a full request is neither recorded nor answered, so it
      // does not disturb requestCount.
      if (!c.readRequest(&head, &body)) return;
      std::string line = head.substr(0, head.find("\r\n"));
      // From "GET /hello.txt HTTP/1.1" this keeps "/hello.txt HTTP/1.1", and the next line cuts at
      // the last space to leave "/hello.txt".
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.rfind(' '));
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The request is stored before any reply is written, so once a client has its answer and
        // exits, lastRequest and requestCount already include it.
        requests_.push_back(head + body);
      }
      if (target == "/hello.txt") {
        // Written out by hand rather than through reply(), so that the exact status line and
        // headers are known to the rows that print them. The length 6 is "hello" and its newline.
        c.write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n");
      } else if (target == "/a/dir") {
        c.write(
            "HTTP/1.0 301 Moved Permanently\r\nLocation: /a/dir/\r\nContent-Length: "
            "6\r\n\r\nmoved\n");
      } else if (target == "/echo") {
        // The request comes back as the response body, which lets RequestsAsSent look for header
        // lines in the client's standard output.
        c.write(reply("200 OK", head + body));
      } else if (target == "/redirect") {
        c.write(reply("302 Found", "redirect body\n", "Location: /hello.txt\r\n"));
      } else if (target == "/loop") {
        // This and /loop2 point at each other, so a client that follows redirects stops only at
        // its own limit.
        c.write(reply("302 Found", "loop\n", "Location: /loop2\r\n"));
      } else if (target == "/loop2") {
        c.write(reply("302 Found", "loop2\n", "Location: /loop\r\n"));
      } else {
        c.write(reply("404 Not Found", "missing\n"));
      }
    });
    base_ = server_->base();
  }
  void TearDown() override {
    // The server goes first because its handler uses mu_ and requests_. They are declared after
    // server_, so leaving this to the destructor would destroy them while the server still
    // existed.
    server_.reset();
    CliTest::TearDown();
  }
  // Returns a copy made under the lock, or an empty string when nothing has been asked yet.
  std::string lastRequest() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.empty() ? "" : requests_.back();
  }
  size_t requestCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  std::unique_ptr<TestServer> server_;
  std::string base_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Each row exits with 2 and leaves standard output empty. "-sSL" is refused whole because S is not
// a flag letter, and "--max-time=5" because curl takes values from the next word only. After "-s
// --" there are no operands left, so the complaint is about the missing URL.
CLI_TEST_F(CurlWgetTest, UsageErrors) {
  checkCases({
      {{"curl", "-sSL", "x"}, "", "", "curl: unsupported option \"-sSL\"\n", 2},
      {{"curl", "-XPOST", "x"}, "", "", "curl: unsupported option \"-XPOST\"\n", 2},
      {{"curl", "-ofile", "x"}, "", "", "curl: unsupported option \"-ofile\"\n", 2},
      {{"curl", "--max-time=5", "x"}, "", "", "curl: unsupported option \"--max-time=5\"\n", 2},
      {{"curl", "--max-time", "soon", "x"}, "", "", "curl: invalid time \"soon\"\n", 2},
      {{"curl", "-", "x"}, "", "", "curl: unsupported option \"-\"\n", 2},
      {{"curl", "-o"}, "", "", "curl: option \"-o\" requires an argument\n", 2},
      {{"curl"}, "", "", "curl: no URL specified\n", 2},
      {{"curl", "-s", "--"}, "", "", "curl: no URL specified\n", 2},
      {{"wget"}, "", "", "wget: missing URL\n", 2},
      {{"wget", "-T5", "x"}, "", "", "wget: unsupported option \"-T5\"\n", 2},
      {{"wget", "-qc", "x"}, "", "", "wget: unsupported option \"-qc\"\n", 2},
      {{"wget", "-t", "-1", "x"}, "", "", "wget: invalid number of tries \"-1\"\n", 2},
      {{"wget", "--tries=x", "x"}, "", "", "wget: invalid number of tries \"x\"\n", 2},
      {{"wget", "--timeout", "t", "x"}, "", "", "wget: invalid timeout \"t\"\n", 2},
      {{"wget", "--max-redirect=-2", "x"}, "", "", "wget: invalid redirect count \"-2\"\n", 2},
      {{"wget", "--user="}, "", "", "wget: option \"--user=\" requires an argument\n", 2},
      // A flag's "=v" is dropped; an empty "=" takes the next word.
      {{"wget", "--quiet=1", "--tries=", "x", "y"},
       "",
       "",
       "wget: invalid number of tries \"x\"\n",
       2},
      {{"wget", "-", "x"}, "", "", "wget: unsupported option \"-\"\n", 2},
      {{"wget", "--post-file", "/nosuch", "x"},
       "",
       "",
       "wget: open /nosuch: no such file or directory\n",
       2},
  });
}

// Covers what lands on standard output and the exit status. An HTTP error is a success for curl
// unless -f is given, and a redirect is printed as it came unless -L is given.
CLI_TEST_F(CurlWgetTest, CurlTransfers) {
  const std::string hello = base_ + "/hello.txt";
  struct Row {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Row> rows = {
      {{"-s", hello}, "hello\n", 0},
      {{hello.substr(7)}, "hello\n", 0},
      {{"-sLk", hello}, "hello\n", 0},
      {{"-s", "-f", base_ + "/missing"}, "", 22},
      {{"-s", base_ + "/missing"}, "missing\n", 0},
      {{"-s", base_ + "/redirect"}, "redirect body\n", 0},
      {{"-sL", base_ + "/redirect"}, "hello\n", 0},
      {{"-s", "-i", base_ + "/a/dir"},
       "HTTP/1.0 301 Moved Permanently\nContent-Length: 6\r\nLocation: /a/dir/\r\n\nmoved\n",
       0},
      {{"-I", "-X", "GET", hello},
       "HTTP/1.0 200 OK\nContent-Length: 6\r\nContent-Type: text/plain\r\n\n",
       0},
  };
  for (const Row& r : rows) {
    std::vector<std::string> args = {"curl"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    RunResult got = kez(args);
    // Output and status are joined into one string so that a failure shows both at once.
    EXPECT_EQ(got.out + "|" + std::to_string(got.status), r.out + "|" + std::to_string(r.status))
        << args[1] << " " << got.err;
  }
  // This looks at the last row, "-I -X GET", and so depends on that row staying last: the method
  // sent must be GET even though only headers were printed.
  EXPECT_EQ(lastRequest().substr(0, 4), "GET ");
  // In the cluster "-iv" the v has to take effect too: the request line shows up in the trace on
  // standard error, marked with "> ".
  RunResult iv = linked("curl", {"-iv", hello});
  EXPECT_EQ(iv.status, 0);
  EXPECT_NE(iv.err.find("> GET /hello.txt HTTP/1.1\n"), std::string::npos) << iv.err;
}

// The cluster the help gives as its example is one curl takes.
CLI_TEST_F(CurlWgetTest, TheHelpsClusterIsAccepted) {
  const std::string help = kez({"curl", "--help"}).out;
  const std::string marker = "clustered, as in ";
  size_t at = help.find(marker);
  ASSERT_NE(at, std::string::npos) << help;
  at += marker.size();
  // The example ends at the first full stop, space or newline, so "-sL. Unlike wget" yields "-sL".
  const std::string cluster = help.substr(at, help.find_first_of(". \n", at) - at);
  // Two bytes would be a single option, which the word table takes without any cluster being
  // involved.
  ASSERT_TRUE(cluster.size() > 2 && cluster[0] == '-') << cluster;
  // The target is /redirect so that the flags have visible effects: "hello" arrives only if L was
  // applied, and the empty standard error fits s.
  RunResult r = kez({"curl", cluster, base_ + "/redirect"});
  EXPECT_EQ(r, (RunResult{"hello\n", "", 0})) << cluster;
}

// Checks the request itself, read back from /echo, for text that must be there and text that must
// not.
CLI_TEST_F(CurlWgetTest, RequestsAsSent) {
  const std::string echo = base_ + "/echo";
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  };
  // Points to know when changing rows: "-X GET -d x" still goes out as POST. The row with the
  // header "bad" expects a blank line right after User-Agent, so nothing was added behind it.
  // Basic credentials are the base64 of user, colon and password: "alice" is sent as "alice:". For
  // wget's --user the whole "a:b" is the user name, so "a:b:" is encoded. A lower-case wget method
  // is sent in capitals.
  const std::vector<Row> rows = {
      {{"curl", "-s", "-d", "x", echo},
       {"POST /echo HTTP/1.1\r\n", "Content-Type: application/x-www-form-urlencoded\r\n"},
       {}},
      {{"curl", "-s", "-X", "GET", "-d", "x", echo}, {"POST /echo"}, {}},
      {{"curl", "-s", "-X", "PUT", "-d", "x", echo}, {"PUT /echo"}, {}},
      {{"curl", "-s", "-d", "x", "-X", "PATCH", echo}, {"PATCH /echo"}, {}},
      {{"curl", "-s", "-H", "x-a: 1", "-H", "X-A: 2", echo}, {"X-A: 1\r\nX-A: 2\r\n"}, {}},
      {{"curl", "-s", "-H", "bad", echo}, {"User-Agent: kez\r\n\r\n"}, {"bad"}},
      {{"curl", "-s", "-A", "agent/1", echo}, {"User-Agent: agent/1\r\n"}, {"kez"}},
      {{"curl", "-s", "-u", "alice", echo}, {"Authorization: Basic YWxpY2U6\r\n"}, {}},
      {{"wget", "-q", "-O", "-", "--user", "a:b", echo}, {"Authorization: Basic YTpiOg==\r\n"}, {}},
      {{"wget", "-q", "-O", "-", "--method", "put", "--post-data=v", echo}, {"PUT /echo"}, {}},
  };
  for (const Row& r : rows) {
    RunResult got = kez(r.args);
    // A failed transfer would leave no echo to search, so the status is checked first and printed
    // with the error text.
    EXPECT_EQ(got.status, 0) << r.args[0] << got.err;
    for (const std::string& p : r.present)
      EXPECT_NE(got.out.find(p), std::string::npos) << p << "\n" << got.out;
    for (const std::string& a : r.absent)
      EXPECT_EQ(got.out.find(a), std::string::npos) << a << "\n" << got.out;
  }
}

// A run of wget calls in one directory, where later steps rely on files and counts left by earlier
// ones.
CLI_TEST_F(CurlWgetTest, WgetOutputs) {
  const std::string hello = base_ + "/hello.txt";
  RunResult r = kez({"wget", "-O", "-", hello});
  EXPECT_EQ(r.out, "hello\n");
  // With the document going to standard output there is no file to announce, so the notice must be
  // missing even without -q.
  EXPECT_EQ(r.err.find("Saving to:"), std::string::npos) << r.err;
  // Several URLs given to one -O file are joined in it, in the order of the command line.
  r = kez({"wget", "-q", "-O", "both", hello, hello});
  EXPECT_EQ(readFile("both"), "hello\nhello\n");
  // The later of -q and -v wins, so the trace appears here although -q was given.
  r = kez({"wget", "-q", "-v", "-O", "x", hello});
  EXPECT_NE(r.err.find("HTTP request sent, awaiting response... 200 OK"), std::string::npos);
  // Status 8 stands for an HTTP error response, in contrast to curl, which needs -f to fail at
  // all.
  r = linked("wget", {"-q", base_ + "/missing"});
  EXPECT_EQ(r.status, 8);
  // A limit of 0 means that redirects are not followed: the 302's own body is the result and the
  // run succeeds.
  r = kez({"wget", "-q", "--max-redirect", "0", "-O", "-", base_ + "/redirect"});
  EXPECT_EQ(r.out + std::to_string(r.status), "redirect body\n0");
  // A limit of 1 is already used up by the single hop to /hello.txt, so this fails where 0
  // succeeded.
  r = kez({"wget", "-q", "--max-redirect=1", "-O", "-", base_ + "/redirect"});
  EXPECT_EQ(r.err + std::to_string(r.status), "wget: too many redirects\n1");
  // No limit is given here, so it is the default one that has to end the loop, and none of the
  // redirect bodies may reach the output.
  r = kez({"wget", "-q", "-O", "-", base_ + "/loop"});
  EXPECT_EQ(r.err + std::to_string(r.status), "wget: too many redirects\n1");
  EXPECT_EQ(r.out, "");
  // The first run has no hello.txt to find and fetches it, which sets the stage for the second.
  r = kez({"wget", "-q", "-nc", hello});
  // The count is taken after the first -nc run, so that only a request made by the second one
  // could change it.
  size_t before = requestCount();
  r = kez({"wget", "-nc", hello});
  EXPECT_EQ(r.err + std::to_string(r.status),
            "wget: file \"hello.txt\" already there; not retrieving\n0");
  // The message alone would not prove it: an equal count shows that the server was not contacted
  // before the file was found.
  EXPECT_EQ(requestCount(), before);
}

// Downloads with each standard descriptor closed are byte for byte what they
// are with all three open: no progress line of the applet's lands in them.
CLI_TEST_F(CurlWgetTest, DownloadsWithClosedStandard) {
  const std::string hello = base_ + "/hello.txt";
  // Each entry pairs a shell command line, with "$0" standing for the program, with the files it
  // writes. Both forms of wget are there because the named output and the one taken from the URL
  // are chosen differently.
  test::expectOutputsWithClosedStandard(dir(), {
                                                   {"\"$0\" wget -O out " + hello, {"out"}},
                                                   {"\"$0\" wget " + hello, {"hello.txt"}},
                                                   {"\"$0\" curl -o out " + hello, {"out"}},
                                               });
}

// The subject-name hash a hashed certificate directory files a PEM
// certificate under ("%08lx", then ".0").
std::string hashedName(const std::string& pem) {
  // The memory BIO reads pem in place without copying it, so it is freed as soon as the
  // certificate is parsed and does not outlive the string.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  char name[32];
  // Text that holds no certificate gives "00000000.0" instead of a crash, and X509_free accepts
  // the null pointer. The ".0" marks the first certificate with that hash. Even a 16-digit value
  // fits in the 32 bytes.
  snprintf(name, sizeof name, "%08lx.0", x ? X509_subject_name_hash(x) : 0UL);
  X509_free(x);
  return name;
}

// Without SSL_CERT_FILE and SSL_CERT_DIR the trust store is looked for in the
// usual places of Linux systems: the first CA bundle that loads, else the
// hashed certificate directories. Each row runs in a private mount namespace
// whose /etc is an overlay (changes land in the test's directory) with empty
// file systems over /etc/ssl, /etc/pki and /usr/lib/ssl, and the row's
// files placed there.
// Names behind a DNS server (a fake on 127.0.0.1:53 of the test's
// namespace) that answers A and drops the AAAA question of drop6.test, and
// has no nx.test. The clients use the address that came; the user's time
// limit bounds the lookup, so a limit shorter than the server's wait asks
// the dropped question once (the default options would ask it twice) and
// names it; a name that cannot be found is not tried again.
NAMESPACE_TEST_F(CurlWgetTest, NamesBehindServersAsTheyAnswer) {
  struct Row {
    std::string resolvConf;
    std::vector<std::string> args;  // URL stands for http://drop6.test:PORT/hello.txt
    std::string in, out, err;
    int status;
    // How many AAAA questions the fake server must have seen in the row. This is what shows that a
    // lookup was not repeated.
    size_t aaaaAsked;
  };
  // With a one second timeout and one attempt, the resolver gives up on the dropped question by
  // itself and goes on with the A answer it has.
  const std::string quick = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // Without options the resolver waits longer than one second and tries again, so the applet's
  // limit of one second is reached first.
  const std::string plain = "nameserver 127.0.0.1\n";
  const std::string limited =
      "lookup drop6.test: no answer to the AAAA question: connection timed out\n";
  // The quick rows succeed with the address that came, in curl, wget and nc alike. The plain rows
  // with a limit fail and name the question left open. The wget rows with "-t 3" still expect one
  // AAAA question, which shows that the retry count does not apply to failed lookups.
  const Row rows[] = {
      {quick, {"curl", "-s", "URL"}, "", "hello\n", "", 0, 1},
      {quick, {"wget", "-q", "-O", "-", "URL"}, "", "hello\n", "", 0, 1},
      {quick,
       {"nc", "drop6.test", "PORT"},
       "GET /hello.txt HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello\n",
       "",
       0,
       1},
      {plain, {"curl", "-s", "--max-time", "1", "URL"}, "", "", "curl: " + limited, 1, 1},
      {plain, {"curl", "-s", "--connect-timeout", "1", "URL"}, "", "", "curl: " + limited, 1, 1},
      {plain, {"wget", "-q", "-T", "1", "-t", "3", "URL"}, "", "", "wget: " + limited, 1, 1},
      {plain,
       {"wget", "-nv", "--dns-timeout=1", "-t", "3", "URL"},
       "",
       "",
       "wget: " + limited,
       1,
       1},
      {plain,
       {"wget", "-nv", "-t", "3", "http://nx.test/"},
       "",
       "",
       "wget: lookup nx.test: no such host\n",
       1,
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1] + " " + r.resolvConf);
    test::NetNamespaceOptions o;
    o.resolvConf = r.resolvConf;
    // Each row gets a fresh namespace, so neither the resolver settings nor the questions seen
    // carry over from the row before.
    std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
    if (!ns) return;
    // This has to come before the servers below: they bind their sockets in the namespace that is
    // current at that moment. As a later local is destroyed earlier, the servers are also gone
    // before this ends.
    test::InNetNamespace inside(*ns);
    test::FakeDnsServer dns(
        [](const std::string& q, bool) {
          // A question ends in two bytes of type and two of class, 00 1c 00 01 for AAAA, so the
          // third byte from the end is 0x1c, which is 28. This holds only while the query has no
          // additional record after the question.
          bool aaaa = q[q.size() - 3] == 28;  // the low byte of QTYPE
          // The search starts at byte 12, behind the fixed DNS header, and includes the label's
          // length byte, so it matches a label beginning with "nx" of exactly two letters.
          // Response code 3 is NXDOMAIN.
          if (q.find("\x02nx", 12) != std::string::npos)
            return test::DnsReply{test::dnsReplyTo(q, 0, 3, 0, "")};
          // The A question of the same name is answered below; only this one is met with silence.
          if (aaaa) return test::DnsReply{"", true};
          // The address is given with its length because it holds zero bytes, at which a plain
          // string literal would end.
          return test::DnsReply{test::dnsReplyTo(
              q, 0, 0, 1, test::dnsAnswer(1, 1, std::string("\x7f\x00\x00\x01", 4)))};
        },
        INADDR_LOOPBACK, 53);
    TestServer web([](TestConn& c) {
      std::string head, body;
      if (c.readRequest(&head, &body))
        c.write("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello\n");
    });
    // The port is known only once the web server is running, so the placeholders are filled in
    // here and not in the table.
    std::vector<std::string> args;
    for (const std::string& a : r.args) {
      if (a == "URL")
        args.push_back("http://drop6.test:" + std::to_string(web.port()) + "/hello.txt");
      else if (a == "PORT")
        args.push_back(std::to_string(web.port()));
      else
        args.push_back(a);
    }
    test::RunOptions opts;
    opts.in = r.in;
    RunResult got = kez(args, ns->join(opts));
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);
    // A question sent with one whose answer ended the run may still be on
    // its way to the server.
    auto aaaa = [&] {
      size_t n = 0;
      for (const test::SeenQuery& q : dns.seen()) n += q.bytes[q.bytes.size() - 3] == 28;
      return n;
    };
    // Waits for at least the expected number and then compares for equality, so a late question is
    // allowed for and a surplus one that has arrived still fails the row.
    test::waitUntil([&] { return aaaa() >= r.aaaaAsked; });
    EXPECT_EQ(aaaa(), r.aaaaAsked);
  }
}

// An error response (the fixture's 404 "missing\n") as each applet keeps
// it: wget makes and changes no file of its own naming, in a directory of
// the row's own that holds the files given; its -O - and -O FILE get the
// body. curl -f says the status unless -s, and writes nothing.
CLI_TEST_F(CurlWgetTest, ErrorResponsesKeepNoFile) {
  struct Row {
    std::vector<std::string> args;  // URL/x stands for the fixture's x
    // The second list is the complete content of the directory after the run, so a stray file
    // fails the row as much as a missing one.
    std::vector<std::pair<std::string, std::string>> before, after;  // name, content
    std::string out, err;
    int status;
  };
  const std::string said = "curl: (22) The requested URL returned error: 404\n";
  // With "-P sub" even the directory must not be made, since it would show up in the listing. In
  // the row with two URLs the first file is kept, yet the status is 8 because of the second. The
  // "-c" row starts from an empty file and must leave it empty instead of adding the error body.
  // With curl -f an existing file stays as it was.
  const Row rows[] = {
      {{"wget", "-q", "URL/a.tar"}, {}, {}, "", "", 8},
      {{"wget", "-nv", "URL/a.tar"}, {}, {}, "", "", 8},
      {{"wget", "-q", "URL/a.tar"}, {{"a.tar", "old"}}, {{"a.tar", "old"}}, "", "", 8},
      {{"wget", "-q", "-c", "URL/a.tar"}, {{"a.tar", ""}}, {{"a.tar", ""}}, "", "", 8},
      {{"wget", "-q", "-P", "sub", "URL/a.tar"}, {}, {}, "", "", 8},
      {{"wget", "-q", "URL/hello.txt", "URL/a.tar"}, {}, {{"hello.txt", "hello\n"}}, "", "", 8},
      {{"wget", "-q", "-O", "-", "URL/a.tar"}, {}, {}, "missing\n", "", 8},
      {{"wget", "-q", "-O", "f.tar", "URL/a.tar"}, {}, {{"f.tar", "missing\n"}}, "", "", 8},
      {{"curl", "-f", "URL/a.tar"}, {}, {}, "", said, 22},
      {{"curl", "-fs", "URL/a.tar"}, {}, {}, "", "", 22},
      {{"curl", "-fL", "-o", "f.tar", "URL/a.tar"}, {}, {}, "", said, 22},
      {{"curl", "-f", "-O", "URL/a.tar"}, {{"a.tar", "old"}}, {{"a.tar", "old"}}, "", said, 22},
      {{"curl", "-s", "URL/a.tar"}, {}, {}, "missing\n", "", 0},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    // A directory for each row keeps files left by one from being taken for the result of another.
    const std::string sub = "row" + std::to_string(++n);
    makeDir(sub);
    for (const auto& [name, content] : r.before) writeFile(sub + "/" + name, content);
    std::vector<std::string> args;
    // Cutting three characters keeps the slash, so "URL/a.tar" becomes the server's base followed
    // by "/a.tar". Other words pass unchanged.
    for (const std::string& a : r.args)
      args.push_back(a.starts_with("URL/") ? base_ + a.substr(3) : a);
    test::RunOptions o;
    o.cwd = path(sub);
    RunResult got = kez(args, o);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);
    std::vector<std::pair<std::string, std::string>> left;
    // A directory is listed under its name with a marker for content, so that one made by mistake
    // is reported and not read as a file.
    for (const auto& e : std::filesystem::directory_iterator(path(sub)))
      left.emplace_back(
          e.path().filename().string(),
          e.is_directory() ? "(directory)" : readFile(sub + "/" + e.path().filename().string()));
    // The order in which a directory is read is not defined. Sorting fixes it, so expected lists
    // must be written in name order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, r.after);
  }
}

// Names behind odd NXDOMAINs, through every client of the system resolver:
// late4.test's AAAA question gets NXDOMAIN and its A answer comes only once
// the client has read that (late6.test the other way round); inside.test
// gets NXDOMAIN to both, the A one carrying an address all the same.
NAMESPACE_TEST_F(CurlWgetTest, NamesBehindOddNxdomains) {
  test::NetNamespaceOptions o;
  // One attempt of one second, so a client that misses the held answer fails soon instead of being
  // rescued by a second try.
  o.resolvConf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
  if (!ns) return;
  test::InNetNamespace inside(*ns);
  test::FakeDnsServer dns(
      [](const std::string& q, bool) {
        bool aaaa = q[q.size() - 3] == 28;  // the low byte of QTYPE
        auto has = [&](const char* label) { return q.find(label, 12) != std::string::npos; };
        std::string a = test::dnsAnswer(1, 1, std::string("\x7f\x00\x00\x01", 4));
        // Four bytes of prefix, eleven zeros and a final 7 make the sixteen bytes of 2001:db8::7.
        std::string a6 = test::dnsAnswer(
            28, 1, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07");
        test::DnsReply out;
        // Both replies carry NXDOMAIN, but the one to the A question also has an answer count of 1
        // and the address. The rows expect "no such host", so the response code must outweigh the
        // record.
        if (has("\x06inside")) {
          out.bytes = test::dnsReplyTo(q, 0, 3, aaaa ? 0 : 1, aaaa ? "" : a);
          return out;
        }
        // True for the question that gets NXDOMAIN. For late4.test that is AAAA, as both sides are
        // true; for late6.test it is A, as both sides are false. The other question of each name
        // gets the address.
        bool nx = has("\x05late4") == aaaa;
        out.bytes =
            nx ? test::dnsReplyTo(q, 0, 3, 0, "") : test::dnsReplyTo(q, 0, 0, 1, aaaa ? a6 : a);
        // The A question comes first: its reply waits for the AAAA one,
        // and whichever is the answer goes out once the NXDOMAIN was read.
        if (!aaaa) {
          out.hold = true;
        } else {
          // For late4.test the AAAA reply is the NXDOMAIN: it goes out at once, and the held A
          // answer follows after it was read. For late6.test the AAAA reply is the answer, so it
          // lets the held A reply, the NXDOMAIN, go first and is itself kept back until that was
          // read.
          out.release = out.hold = !nx;
          out.releaseAfterRead = true;
        }
        return out;
      },
      INADDR_LOOPBACK, 53);
  TestServer web([](TestConn& c) {
    std::string head, body;
    if (c.readRequest(&head, &body)) c.write("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello\n");
  });
  const std::string port = std::to_string(web.port());
  auto url = [&](const std::string& host) { return "http://" + host + ":" + port + "/"; };
  const std::string gone = "lookup inside.test: no such host\n";
  // The same expectations for each client: an NXDOMAIN for one family must not hide the address of
  // the other, whichever comes first. One nslookup row names the server itself, which tries the
  // case without the server list of resolv.conf.
  const std::vector<Case> rows = {
      {{"curl", "-s", url("late4.test")}, "", "hello\n", "", 0},
      {{"wget", "-q", "-O", "-", url("late4.test")}, "", "hello\n", "", 0},
      {{"nslookup", "late4.test"}, "", "Name:\tlate4.test\nAddress:\t127.0.0.1\n", "", 0},
      {{"nslookup", "late6.test"}, "", "Name:\tlate6.test\nAddress:\t2001:db8::7\n", "", 0},
      {{"nslookup", "late4.test", "127.0.0.1"},
       "",
       "Name:\tlate4.test\nAddress:\t127.0.0.1\n",
       "",
       0},
      {{"curl", "-s", url("inside.test")}, "", "", "curl: " + gone, 1},
      {{"wget", "-q", "-O", "-", url("inside.test")}, "", "", "wget: " + gone, 1},
      {{"nslookup", "inside.test"}, "", "", "nslookup: " + gone, 1},
  };
  // The children have to join the namespace, as the fake DNS server and the web server can be
  // reached only there.
  checkCases(rows, ns->join());
}

// Two servers of resolv.conf that never answer before one that does: every
// lookup of one run (each URL of curl and wget, traceroute's target and its
// reverse names) asks the answering server first once a silent one has
// cost its wait, so the silent servers hear only the first name.
NAMESPACE_TEST_F(CurlWgetTest, OneOrderOfServersPerRun) {
  test::NetNamespaceOptions o;
  // The silent servers are listed first, so each new process has to find out by waiting that they
  // do not answer, at a cost of about a second each.
  o.resolvConf =
      "nameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.1\n"
      "options timeout:1 attempts:1\n";
  o.hosts = "::1\tlocalhost\n";  // the name of 127.0.0.1 is asked of DNS
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
  if (!ns) return;
  test::InNetNamespace inside(*ns);
  auto silent = [](const std::string&, bool) { return test::DnsReply{"", true}; };
  test::FakeDnsServer silent2(silent, 0x7f000002, 53), silent3(silent, 0x7f000003, 53);
  test::FakeDnsServer answering(
      [](const std::string& q, bool) {
        // Type 12 is PTR, asked for traceroute's reverse names, and type 1 is A. What is left,
        // such as AAAA, falls through to the empty answer.
        bool ptr = q[q.size() - 3] == 12, a = q[q.size() - 3] == 1;
        if (ptr) {
          // The name r.test in wire form: length 1, "r", length 4, "test" and the closing zero.
          // These are 8 bytes, and the count is needed to keep the zero.
          std::string target("\x01r\x04test\x00", 8);
          return test::DnsReply{test::dnsReplyTo(q, 0, 0, 1, test::dnsAnswer(12, 1, target))};
        }
        // No error and no records: the name exists but has no such address, so the client need not
        // wait for that family.
        if (!a) return test::DnsReply{test::dnsReplyTo(q, 0, 0, 0, "")};
        return test::DnsReply{test::dnsReplyTo(
            q, 0, 0, 1, test::dnsAnswer(1, 1, std::string("\x7f\x00\x00\x01", 4)))};
      },
      INADDR_LOOPBACK, 53);
  TestServer web([](TestConn& c) {
    std::string head, body;
    if (c.readRequest(&head, &body)) c.write("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello\n");
  });
  const std::string port = std::to_string(web.port());
  struct Row {
    std::vector<std::string> args;
    std::string out;
  };
  // The curl and wget rows use a different host name for each URL, so each URL needs a lookup of
  // its own. The traceroute row has no expected text because its output contains measured times.
  const Row rows[] = {
      {{"curl", "-s", "http://h1.test:" + port + "/", "http://h2.test:" + port + "/",
        "http://h3.test:" + port + "/"},
       "hello\nhello\nhello\n"},
      {{"wget", "-q", "-O", "-", "http://h1.test:" + port + "/", "http://h2.test:" + port + "/"},
       "hello\nhello\n"},
      {{"traceroute", "-m", "1", "-q", "1", "h1.test"}, ""},
  };
  // The servers record questions over all rows, so these hold how many each had seen when the row
  // before ended.
  size_t before2 = 0, before3 = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0]);
    RunResult got = kez(r.args, ns->join());
    if (r.args[0] == "traceroute") {
      // Only the part ahead of the time is compared. The name r.test in it can come only from the
      // answering server's PTR reply.
      EXPECT_TRUE(
          got.out.starts_with("traceroute to h1.test (127.0.0.1), 1 hops max\n 1  r.test "
                              "(127.0.0.1) "))
          << got.out;
    } else {
      EXPECT_EQ(got.out, r.out);
    }
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    // Only the first name's questions, both at once.
    for (auto* s : {&silent2, &silent3}) {
      std::vector<test::SeenQuery> seen = s->seen();
      size_t& before = s == &silent2 ? before2 : before3;
      std::string names;
      // Bytes 12 to 15 are the start of the name: length 2, two letters, and the length 4 of
      // "test". For h1.test that is "\x02h1\x04", while a question for h2.test or a reverse name
      // would read differently.
      for (size_t i = before; i < seen.size(); ++i) names += seen[i].bytes.substr(12, 4) + "|";
      // Two entries, one for each address family of h1.test. A further entry would mean that a
      // later lookup in the same run went back to a silent server.
      EXPECT_EQ(names, std::string("\x02h1\x04|\x02h1\x04|"));
      // Moves the mark past this row's questions, so the next row, a new process, is judged by its
      // own.
      before = seen.size();
    }
  }
}

NAMESPACE_TEST_F(CurlWgetTest, TrustStorePlaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with its own /etc";
  const test::TestCertificate cert =
      test::makeTestCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
  // A well-formed certificate that does not vouch for the server: a bundle made of it loads, but
  // the handshake then fails.
  const test::TestCertificate other = test::makeTestCertificate("other", "DNS:other.example");
  TestServer tls(
      [](TestConn& c) {
        std::string head, body;
        // A client that rejects the certificate sends no request, so "trusted" reaches the output
        // only after a successful check.
        if (c.readRequest(&head, &body)) c.write(reply("200 OK", "trusted\n"));
      },
      &cert);
  const std::string peer = "127.0.0.1:" + std::to_string(tls.port());
  const std::string url = "https://" + peer + "/";
  const std::string hashed = hashedName(cert.certPem);
  const std::string handshake = "TLS handshake with " + peer + ": ";
  // The message lists the places in the order they are tried, the bundle files first and the two
  // directories last, so a change to the search order has to be repeated here.
  const std::string triedAll =
      "cannot load the trust store (tried /etc/ssl/certs/ca-certificates.crt, "
      "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, /etc/pki/tls/cacert.pem, "
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/cert.pem, /etc/ssl/certs, "
      "/etc/pki/tls/certs)\n";
  struct Row {
    std::vector<std::pair<std::string, std::string>> files;  // path, content ("/" ends a dir)
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // Each row sets up only the places it names and leaves the others empty, so the outcome shows
  // which place was used. The variables replace the built-in list instead of adding to it: the row
  // with a bad SSL_CERT_FILE fails although a good bundle lies in the first usual place.
  const std::vector<Row> rows = {
      {{{"/etc/pki/tls/certs/ca-bundle.crt", cert.certPem}},
       {},
       {"curl", "-s", url},
       "trusted\n",
       "",
       0},
      {{{"/etc/ssl/certs/" + hashed, cert.certPem}}, {}, {"curl", url}, "trusted\n", "", 0},
      {{{"/etc/pki/tls/certs/" + hashed, cert.certPem}},
       {},
       {"wget", "-q", "-O", "-", url},
       "trusted\n",
       "",
       0},
      // A file without certificates does not load; the search goes on.
      {{{"/etc/ssl/certs/ca-certificates.crt", ""}, {"/etc/ssl/cert.pem", cert.certPem}},
       {},
       {"curl", url},
       "trusted\n",
       "",
       0},
      // The first bundle that loads is the whole store.
      {{{"/etc/ssl/certs/ca-certificates.crt", other.certPem},
        {"/etc/ssl/cert.pem", cert.certPem},
        {"/etc/ssl/certs/" + hashed, cert.certPem}},
       {},
       {"curl", url},
       "",
       "curl: " + handshake + "self-signed certificate\n",
       1},
      // A directory counts once it is there, and checks what it holds then.
      {{{"/etc/ssl/certs/", ""}},
       {},
       {"curl", url},
       "",
       "curl: " + handshake + "self-signed certificate\n",
       1},
      {{}, {}, {"curl", url}, "", "curl: " + handshake + triedAll, 1},
      {{}, {}, {"wget", "-q", "-t", "1", url}, "", "wget: " + handshake + triedAll, 1},
      // The build's own default places are not among those looked in.
      {{{"/usr/lib/ssl/cert.pem", cert.certPem}, {"/usr/lib/ssl/certs/" + hashed, cert.certPem}},
       {},
       {"curl", url},
       "",
       "curl: " + handshake + triedAll,
       1},
      // Either variable alone makes the store; the message names what was given.
      {{{"/etc/ssl/certs/ca-certificates.crt", cert.certPem}},
       {{"SSL_CERT_FILE", "/nosuch/ca.pem"}},
       {"curl", url},
       "",
       "curl: " + handshake + "cannot load the trust store (tried /nosuch/ca.pem)\n",
       1},
      {{},
       {{"SSL_CERT_FILE", "/nosuch/ca.pem"}, {"SSL_CERT_DIR", "/nosuch/certs"}},
       {"curl", url},
       "",
       "curl: " + handshake + "cannot load the trust store (tried /nosuch/ca.pem, /nosuch/certs)\n",
       1},
      {{{"/etc/pki/tls/certs/" + hashed, cert.certPem}},
       {{"SSL_CERT_DIR", "/etc/pki/tls/certs"}},
       {"curl", url},
       "trusted\n",
       "",
       0},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string row = "row" + std::to_string(n++);
    // An overlay needs an upper directory for the changes and an empty work directory on the same
    // file system, so both are made side by side.
    makeDir(row + "/upper");
    makeDir(row + "/work");
    const std::string where = path(row);
    const std::string layers =
        "lowerdir=/etc,upperdir=" + where + "/upper,workdir=" + where + "/work";
    // The harness options go between the program's name and the applet's, ahead of the row's own
    // words.
    std::vector<std::string> argv = {"kez"};
    for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    // The child's environment is made here: the runner's own may name a
    // trust store, and the row sees only what it sets.
    std::vector<std::string> env;
    // HOME and the like come from the harness with the row's directory as their base; the row's
    // variables are added after them.
    for (const auto& [k, v] : test::baseEnvironment(where)) env.push_back(k + "=" + v);
    for (const auto& [k, v] : r.env) env.push_back(k + "=" + v);
    const std::string bin = test::kezBinary();
    // The mounts exist only in the child's namespace and end with it, so the machine's /etc stays
    // as it is for the other processes.
    std::optional<RunResult> got = test::inNamespaces(
        CLONE_NEWNS,
        [&]() -> int {
          if (mount("overlay", "/etc", "overlay", 0, layers.c_str()) != 0) {
            fprintf(stderr, "overlay file system on /etc: %s", strerror(errno));
            // Codes 120 and 121 mean that the setup was refused, and the test is skipped on them.
            // A failed exec gives 122, which is not excused and shows up as a wrong result.
            return 120;
          }
          for (const char* place : {"/etc/ssl", "/etc/pki", "/usr/lib/ssl"}) {
            struct stat st;
            // Missing places below /etc are created in the overlay, so in the test's directory.
            // /usr/lib/ssl is outside it and is not created at this point.
            if (strncmp(place, "/etc/", 5) == 0) mkdir(place, 0755);
            if (stat(place, &st) != 0) continue;  // nothing there to hide
            // The empty file system hides the certificates the machine has there, which could
            // otherwise make a row pass or fail by accident.
            if (mount("tmpfs", place, "tmpfs", 0, "mode=0755") != 0) {
              fprintf(stderr, "tmpfs on %s: %s", place, strerror(errno));
              return 121;
            }
          }
          for (const auto& [path, content] : r.files) {
            // Makes each parent in turn: for "/etc/ssl/cert.pem" first /etc, then /etc/ssl.
            // Directories that exist already make mkdir fail, which does not matter. A path ending
            // in "/" has its last slash found too, so the directory itself is made and no file is
            // written.
            for (size_t slash = path.find('/', 1); slash != std::string::npos;
                 slash = path.find('/', slash + 1))
              mkdir(path.substr(0, slash).c_str(), 0755);
            // The stream is a temporary, closed at the end of the statement, so the content is on
            // file before execve replaces the process. Empty content still creates the file.
            if (path.back() != '/') std::ofstream(path) << content;
          }
          // The vectors hold pointers into argv and env, which outlive them, and execve requires a
          // null pointer at the end of each.
          std::vector<char*> a, e;
          for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
          for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
          a.push_back(nullptr);
          e.push_back(nullptr);
          execve(bin.c_str(), a.data(), e.data());
          return 122;
        },
        withDefaults({}));
    if (!got) return;
    // Skipping returns from the test, so a machine that refuses the mounts for one row does not go
    // on to the rest.
    if (got->status == 120 || got->status == 121)
      GTEST_SKIP() << "the machine refuses: " << got->err;
    // n was already advanced when the directory was named, so n - 1 is the number in this row's
    // directory name.
    EXPECT_EQ(*got, (RunResult{r.out, r.err, r.status})) << "row " << n - 1 << ": " << r.args[0];
  }
}

}  // namespace
}  // namespace kez
