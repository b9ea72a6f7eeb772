#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "nettools/fetch_args.h"
#include "nettools/http_server_fixture.h"
#include "tests/cli.h"

namespace kez {
namespace {

using test::Case;
using test::reply;
using test::RunResult;
using test::TestConn;
using test::TestServer;

TEST(FetchArgs, HeaderLinesCredentialsAndTimes) {
  HttpHeaders h;
  for (const char* line :
       {"x-a: 1", " X-A :2 ", "bad", "content-TYPE: text/x", "we ird: v", ":e"}) {
    addHeaderLine(h, line);
  }
  EXPECT_EQ(headerWireForm(h), ": e\r\nContent-Type: text/x\r\nX-A: 1\r\nX-A: 2\r\nwe ird: v\r\n");
  EXPECT_EQ(splitCredentials("alice"), (std::pair<std::string, std::string>{"alice", ""}));
  EXPECT_EQ(splitCredentials("a:b:c"), (std::pair<std::string, std::string>{"a", "b:c"}));
  struct Row {
    std::string in;
    long long ns;  // -1: not a number
  };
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
    EXPECT_EQ(t ? static_cast<long long>(t->count()) : -1, r.ns) << r.in;
  }
}

class CurlWgetTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    server_ = std::make_unique<TestServer>([this](TestConn& c) {
      std::string head, body;
      if (!c.readRequest(&head, &body)) return;
      std::string line = head.substr(0, head.find("\r\n"));
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.rfind(' '));
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(head + body);
      }
      if (target == "/hello.txt") {
        c.write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n");
      } else if (target == "/a/dir") {
        c.write(
            "HTTP/1.0 301 Moved Permanently\r\nLocation: /a/dir/\r\nContent-Length: "
            "6\r\n\r\nmoved\n");
      } else if (target == "/echo") {
        c.write(reply("200 OK", head + body));
      } else if (target == "/redirect") {
        c.write(reply("302 Found", "redirect body\n", "Location: /hello.txt\r\n"));
      } else if (target == "/loop") {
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
    server_.reset();
    CliTest::TearDown();
  }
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

TEST_F(CurlWgetTest, UsageErrors) {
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

TEST_F(CurlWgetTest, CurlTransfers) {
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
    EXPECT_EQ(got.out + "|" + std::to_string(got.status), r.out + "|" + std::to_string(r.status))
        << args[1] << " " << got.err;
  }
  EXPECT_EQ(lastRequest().substr(0, 4), "GET ");
  RunResult iv = linked("curl", {"-iv", hello});
  EXPECT_EQ(iv.status, 0);
  EXPECT_NE(iv.err.find("> GET /hello.txt HTTP/1.1\n"), std::string::npos) << iv.err;
}

TEST_F(CurlWgetTest, RequestsAsSent) {
  const std::string echo = base_ + "/echo";
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
  };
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
    EXPECT_EQ(got.status, 0) << r.args[0] << got.err;
    for (const std::string& p : r.present)
      EXPECT_NE(got.out.find(p), std::string::npos) << p << "\n" << got.out;
    for (const std::string& a : r.absent)
      EXPECT_EQ(got.out.find(a), std::string::npos) << a << "\n" << got.out;
  }
}

TEST_F(CurlWgetTest, WgetOutputs) {
  const std::string hello = base_ + "/hello.txt";
  RunResult r = kez({"wget", "-O", "-", hello});
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err.find("Saving to:"), std::string::npos) << r.err;
  r = kez({"wget", "-q", "-O", "both", hello, hello});
  EXPECT_EQ(readFile("both"), "hello\nhello\n");
  r = kez({"wget", "-q", "-v", "-O", "x", hello});
  EXPECT_NE(r.err.find("HTTP request sent, awaiting response... 200 OK"), std::string::npos);
  r = linked("wget", {"-q", base_ + "/missing"});
  EXPECT_EQ(r.status, 8);
  r = kez({"wget", "-q", "--max-redirect", "0", "-O", "-", base_ + "/redirect"});
  EXPECT_EQ(r.out + std::to_string(r.status), "redirect body\n0");
  r = kez({"wget", "-q", "--max-redirect=1", "-O", "-", base_ + "/redirect"});
  EXPECT_EQ(r.err + std::to_string(r.status), "wget: too many redirects\n1");
  r = kez({"wget", "-q", "-O", "-", base_ + "/loop"});
  EXPECT_EQ(r.err + std::to_string(r.status), "wget: too many redirects\n1");
  EXPECT_EQ(r.out, "");
  r = kez({"wget", "-q", "-nc", hello});
  size_t before = requestCount();
  r = kez({"wget", "-nc", hello});
  EXPECT_EQ(r.err + std::to_string(r.status),
            "wget: file \"hello.txt\" already there; not retrieving\n0");
  EXPECT_EQ(requestCount(), before);
}

}  // namespace
}  // namespace kez
