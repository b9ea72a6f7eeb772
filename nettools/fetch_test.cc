#include "nettools/fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "nettools/http_server_fixture.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::reply;
using test::RunResult;
using test::TestConn;
using test::TestServer;

// A server whose answers the test writes per request target; every request
// head is logged.
class Site {
 public:
  using Route = std::function<void(TestConn&, const std::string& head)>;
  std::map<std::string, Route> routes;
  void serve(TestConn& c) {
    std::string head, body;
    if (!c.readRequest(&head, &body)) return;
    std::string line = head.substr(0, head.find("\r\n"));
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.rfind(' '));
    {
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(head + body);
    }
    auto it = routes.find(target);
    if (it == routes.end()) {
      c.write(reply("404 Not Found", "missing\n", "Content-Type: text/plain\r\n"));
      return;
    }
    it->second(c, head);
  }
  void set(const std::string& target, const std::string& answer) {
    routes[target] = [answer](TestConn& c, const std::string&) { c.write(answer); };
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
};

class FetchTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    site_.set("/hello.txt",
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 6\r\n\r\nhello\n");
    site_.set("/a/dir/", reply("200 OK", "dir\n"));
    site_.set("/", reply("200 OK", "index\n"));
    // Names wget takes from the path alone (an error response leaves no file).
    site_.set("/a/dir/?q=1", reply("200 OK", "query\n"));
    site_.set("/..%2F..%2Fescape", reply("200 OK", "escape\n"));
    server_ = std::make_unique<TestServer>([this](TestConn& c) { site_.serve(c); });
    base_ = server_->base();
  }
  void TearDown() override {
    server_.reset();
    CliTest::TearDown();
  }
  // runFetchAll in a child process of its own, in the test's directory.
  RunResult fetch(const std::string& applet, const FetchOptions& o,
                  const std::vector<std::string>& urls) {
    test::RunOptions ro;
    ro.cwd = dir();
    return test::runFunction(
        [&] {
          for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
            ::unsetenv(v);
          }
          return runFetchAll(applet, o, urls);
        },
        ro);
  }
  static FetchOptions wgetOptions() {
    FetchOptions o = newFetchOptions();
    o.followRedirects = true;
    o.remoteName = true;
    o.progress = true;
    o.tries = 20;
    return o;
  }
  // Standard error with the varying date of the try lines replaced.
  static std::string stable(const std::string& err) {
    static const std::string kShape = "--####-##-## ##:##:##--";
    std::string out;
    for (size_t i = 0; i < err.size();) {
      bool match = i + kShape.size() <= err.size();
      for (size_t k = 0; match && k < kShape.size(); ++k) {
        char c = err[i + k];
        match = kShape[k] == '#' ? (c >= '0' && c <= '9') : c == kShape[k];
      }
      if (match) {
        out += "--DATE--";
        i += kShape.size();
      } else {
        out += err[i++];
      }
    }
    return out;
  }
  // The text with the digits after each "from 127.0.0.1:" replaced.
  static std::string localPortHidden(const std::string& text) {
    static const std::string kFrom = "from 127.0.0.1:";
    std::string out = text;
    for (size_t at = 0; (at = out.find(kFrom, at)) != std::string::npos;) {
      size_t end = at + kFrom.size();
      while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
      out.replace(at, end - at, "from LOCAL");
      at += 10;
    }
    return out;
  }
  Site site_;
  std::unique_ptr<TestServer> server_;
  std::string base_;
};

CLI_TEST_F(FetchTest, WgetNamesAndSaves) {
  FetchOptions o = wgetOptions();
  RunResult r = fetch("wget", o, {base_ + "/hello.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(stable(r.err), "--DATE--  " + base_ +
                               "/hello.txt\nHTTP request sent, awaiting response... 200 OK\n"
                               "Length: 6 [text/plain]\nSaving to: \"hello.txt\"\n\n"
                               "\rwget:   0% (0/6 bytes)\rwget: 100% (6/6 bytes)"
                               "\rwget: 100% (6/6 bytes)\n\"hello.txt\" saved [6]\n");
  EXPECT_EQ(readFile("hello.txt"), "hello\n");
  // Taken names gain a counter; without "://" the URL is completed.
  std::string noScheme = base_.substr(7) + "/hello.txt";
  r = fetch("wget", o, {noScheme});
  EXPECT_NE(r.err.find("  " + base_ + "/hello.txt\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"hello.txt.1\" saved [6]"), std::string::npos) << r.err;
  size_t requests = site_.heads().size();
  o.noClobber = true;
  r = fetch("wget", o, {base_ + "/hello.txt"});
  EXPECT_EQ(stable(r.err), "wget: file \"hello.txt\" already there; not retrieving\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(site_.heads().size(), requests);

  o = wgetOptions();
  o.quiet = true;
  struct Row {
    std::string path, file, content;
  };
  int n = 0;
  for (const Row& row : std::vector<Row>{{"/a/dir/", "dir", "dir\n"},
                                         {"/", "index.html", "index\n"},
                                         {"/a/dir/?q=1", "dir", "query\n"}}) {
    o.directoryPrefix = "sub" + std::to_string(++n);
    makeDir(o.directoryPrefix);
    r = fetch("wget", o, {base_ + row.path});
    EXPECT_EQ(r.err, "") << row.path;
    EXPECT_EQ(readFile(o.directoryPrefix + "/" + row.file), row.content) << row.path;
  }
  // An escaped "/" in the last segment never leads out of the directory.
  o.directoryPrefix.clear();
  r = fetch("wget", o, {base_ + "/..%2F..%2Fescape"});
  EXPECT_TRUE(exists(".._.._escape"));
}

CLI_TEST_F(FetchTest, WgetMakesTheDirectoryPrefix) {
  FetchOptions o = wgetOptions();
  o.quiet = true;
  writeFile("afile", "kept\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Row {
    std::string prefix;
    std::string err;  // "": saved as PREFIX/hello.txt
  };
  const Row rows[] = {
      {"new", ""},
      {"new", ""},
      {"two/levels/", ""},
      {"afile", "wget: open afile/hello.txt: not a directory\n"},
      {"afile/sub", "wget: open afile/sub/hello.txt: not a directory\n"},
  };
  for (const Row& r : rows) {
    o.directoryPrefix = r.prefix;
    RunResult got = fetch("wget", o, {base_ + "/hello.txt"});
    EXPECT_EQ(got.err, r.err) << r.prefix;
    EXPECT_EQ(got.status, r.err.empty() ? 0 : 1) << r.prefix;
    if (!r.err.empty()) continue;
    std::string name = r.prefix.back() == '/' ? r.prefix + "hello.txt" : r.prefix + "/hello.txt";
    EXPECT_EQ(readFile(name), "hello\n") << r.prefix;
    struct stat st {};
    ASSERT_EQ(::stat((dir() + "/" + r.prefix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask) << r.prefix;
  }
  EXPECT_EQ(readFile("afile"), "kept\n");
}

CLI_TEST_F(FetchTest, WgetServerTextOnATerminal) {
  site_.set("/evil",
            "HTTP/1.1 200 O\x1bK\r\nContent-Type: te\x1bxt/x\r\nX-Evil: a\x1b[31mb\r\n"
            "Content-Length: 2\r\n\r\nhi");
  FetchOptions o = wgetOptions();
  o.progress = false;
  o.showHeaders = true;
  o.outputFile = "saved";
  struct Row {
    bool terminal;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {true, {"response... 200 O?K\n", "Length: 2 [te?xt/x]\n", "\nX-Evil: a?[31mb\r\n"}},
      {false, {"response... 200 O\x1bK\n", "Length: 2 [te\x1bxt/x]\n", "\nX-Evil: a\x1b[31mb\r\n"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.terminal ? "terminal" : "pipe");
    test::RunOptions ro;
    ro.cwd = dir();
    ro.terminal = r.terminal;
    // Standard error joins standard output, the terminal when there is one.
    RunResult got = test::runFunction(
        [&] {
          ::unsetenv("http_proxy");
          ::dup2(1, 2);
          return runFetchAll("wget", o, {base_ + "/evil"});
        },
        ro);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    for (const std::string& want : r.shown)
      EXPECT_NE(got.out.find(want), std::string::npos) << want << "\n" << got.out;
    EXPECT_EQ(r.terminal, got.out.find('\x1b') == std::string::npos) << got.out;
    EXPECT_EQ(readFile("saved"), "hi");
  }
}

CLI_TEST_F(FetchTest, WgetRefusesUnsafeFileNames) {
  FetchOptions o = wgetOptions();
  const std::pair<std::string, std::string> rows[] = {
      {"/a%1b%5b31mb", "wget: unsafe output file name \"a\\x1b[31mb\"\n"},
      {"/dir/x%0Ay", "wget: unsafe output file name \"x\\ny\"\n"},
      {"/tab%09", "wget: unsafe output file name \"tab\\t\"\n"},
      {"/del%7F", "wget: unsafe output file name \"del\\x7f\"\n"},
  };
  const size_t before = site_.heads().size();
  for (const auto& [target, err] : rows) {
    RunResult r = fetch("wget", o, {base_ + target});
    EXPECT_EQ(r, (RunResult{"", err, 1})) << target;
  }
  EXPECT_EQ(site_.heads().size(), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

CLI_TEST_F(FetchTest, Resume) {
  site_.routes["/ranged.txt"] = [](TestConn& c, const std::string& head) {
    size_t at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos) {
      c.write(reply("200 OK", "hello\n"));
      return;
    }
    size_t from = std::stoul(head.substr(at + 15));
    if (from >= 6) {
      c.write(reply("416 Range Not Satisfiable", "no such range"));
      return;
    }
    c.write(reply("206 Partial Content", std::string("hello\n").substr(from)));
  };
  FetchOptions o = wgetOptions();
  o.resume = true;
  o.progress = false;
  struct Row {
    std::string target, before, after, errPart;
    int status;
  };
  const std::vector<Row> rows = {
      {"/hello.txt", "hel", "hello\n", "wget: server ignored the range request; restarting\n", 0},
      {"/ranged.txt", "hel", "hello\n", "\"ranged.txt\" saved [6]\n", 0},
      {"/ranged.txt", "", "hello\n", "\"ranged.txt\" saved [6]\n", 0},
      {"/ranged.txt", "hello\n", "hello\n", "416 Range Not Satisfiable\n", 8},
  };
  for (const Row& row : rows) {
    std::string name = row.target.substr(1);
    writeFile(name, row.before);
    size_t before = site_.heads().size();
    RunResult r = fetch("wget", o, {base_ + row.target});
    EXPECT_EQ(r.status, row.status) << row.target << row.before;
    EXPECT_NE(r.err.find(row.errPart), std::string::npos) << r.err;
    EXPECT_EQ(readFile(name), row.after) << row.target << row.before;
    std::string head = site_.heads().at(before);
    EXPECT_EQ(head.find("Range:") != std::string::npos, !row.before.empty()) << head;
  }
  EXPECT_FALSE(exists("ranged.txt.1"));
}

CLI_TEST_F(FetchTest, ErrorResponsesAndStatuses) {
  FetchOptions curl = newFetchOptions();
  FetchOptions wget = wgetOptions();
  wget.quiet = true;
  RunResult r = fetch("wget", wget, {base_ + "/missing"});
  EXPECT_EQ(r.status, 8);
  EXPECT_FALSE(exists("missing"));
  r = fetch("curl", curl, {base_ + "/missing"});
  EXPECT_EQ(r.out + "|" + std::to_string(r.status), "missing\n|0");
  curl.failOnError = true;
  r = fetch("curl", curl, {base_ + "/missing"});
  EXPECT_EQ(r.out + r.err + "|" + std::to_string(r.status),
            "curl: (22) The requested URL returned error: 404\n|22");
  curl.quiet = true;
  r = fetch("curl", curl, {base_ + "/missing"});
  EXPECT_EQ(r.out + r.err + "|" + std::to_string(r.status), "|22");
  writeFile("out", "kept");
  curl.outputFile = path("out");
  r = fetch("curl", curl, {base_ + "/missing"});
  EXPECT_EQ(r.status, 22);
  EXPECT_EQ(readFile("out"), "kept");
  // Spider and head read no body; an error response is 8 for wget.
  wget.spider = true;
  wget.method = "HEAD";
  r = fetch("wget", wget, {base_ + "/missing"});
  EXPECT_EQ(r.status, 8);
  // Shown headers: standard output for curl, in wire form, names sorted.
  FetchOptions show = newFetchOptions();
  show.showHeaders = true;
  r = fetch("curl", show, {base_ + "/hello.txt"});
  EXPECT_EQ(r.out,
            "HTTP/1.0 200 OK\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\n"
            "hello\n");
}

CLI_TEST_F(FetchTest, TriesAndPartialBodies) {
  int port;
  {
    TestServer gone([](TestConn&) {});
    port = gone.port();
  }
  const std::string refused = "connect 127.0.0.1:" + std::to_string(port) + ": connection refused";
  FetchOptions o = wgetOptions();
  o.tries = 3;
  o.summaryOnly = true;
  RunResult r = fetch("wget", o, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(r.err, "wget: retrying (1/3): " + refused + "\nwget: retrying (2/3): " + refused +
                       "\nwget: " + refused + "\n");
  EXPECT_EQ(r.status, 1);
  o.quiet = true;
  r = fetch("wget", o, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(r.err, "wget: " + refused + "\n");

  // Cut on every odd request, whole on every even one.
  int served = 0;
  site_.routes["/flaky"] = [&served](TestConn& c, const std::string&) {
    if (++served % 2 == 1) {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nflak");
    } else {
      c.write(reply("200 OK", "flakybody\n"));
    }
  };
  o = wgetOptions();
  o.quiet = true;
  r = fetch("wget", o, {base_ + "/flaky"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("flaky"), "flakybody\n");
  FetchOptions shared = newFetchOptions();
  shared.tries = 2;
  shared.quiet = true;
  shared.outputFile = path("all");
  r = fetch("curl", shared, {base_ + "/hello.txt", base_ + "/flaky", base_ + "/hello.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile("all"), "hello\nflakybody\nhello\n");
  // Three URLs into one file, the middle one failing for good.
  shared.tries = 1;
  r = fetch("curl", shared,
            {base_ + "/hello.txt", "http://127.0.0.1:" + std::to_string(port) + "/",
             base_ + "/hello.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "curl: " + refused + "\n");
  EXPECT_EQ(readFile("all"), "hello\nhello\n");
}

CLI_TEST_F(FetchTest, Redirects) {
  site_.set("/loop", reply("302 Found", "loop body\n", "Location: /loop\r\n"));
  FetchOptions o = newFetchOptions();
  o.followRedirects = true;
  o.outputFile = path("out");
  size_t before = site_.heads().size();
  RunResult r = fetch("curl", o, {base_ + "/loop"});
  EXPECT_EQ(r.err + "|" + std::to_string(r.status), "curl: too many redirects\n|1");
  EXPECT_EQ(site_.heads().size() - before, 20u);
  EXPECT_FALSE(exists("out"));
  o.followRedirects = false;
  r = fetch("curl", o, {base_ + "/loop"});
  EXPECT_EQ(r.err + "|" + std::to_string(r.status), "|0");
  EXPECT_EQ(readFile("out"), "loop body\n");
}

CLI_TEST_F(FetchTest, TraceKeepsCredentials) {
  TestServer other([this](TestConn& c) { site_.serve(c); });
  site_.set("/away", reply("302 Found", "", "Location: " + other.base() + "/hello.txt\r\n"));
  FetchOptions o = newFetchOptions();
  o.trace = true;
  o.user = "alice";
  o.password = "s3cret";
  o.followRedirects = true;
  RunResult r = fetch("curl", o, {base_ + "/hello.txt"});
  const std::string addr = "127.0.0.1:" + std::to_string(server_->port());
  std::string err = localPortHidden(r.err);
  EXPECT_EQ(err, "> GET /hello.txt HTTP/1.1\n> Host: " + addr + "\n>\n* Connecting to " + addr +
                     " over tcp\n* Connected to " + addr +
                     " from LOCAL\n< HTTP/1.0 200 OK\n< Content-Length: 6\n"
                     "< Content-Type: text/plain; charset=utf-8\n<\n")
      << r;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.err.find("YWxpY2U6czNjcmV0"), std::string::npos);
  EXPECT_EQ(r.err.find("Authorization"), std::string::npos);
  EXPECT_NE(site_.heads().back().find("Authorization: Basic YWxpY2U6czNjcmV0"), std::string::npos);
  r = fetch("curl", o, {base_ + "/away"});
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(site_.heads().back().find("Authorization"), std::string::npos) << site_.heads().back();
  // Failing URLs are shown without their user information.
  FetchOptions w = wgetOptions();
  w.tries = 1;
  r = fetch("wget", w, {"ftp://alice:s3cret@127.0.0.1/x"});
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
}

CLI_TEST_F(FetchTest, ProgressAndLimits) {
  site_.set("/unsized", "HTTP/1.0 200 OK\r\n\r\nno length");
  site_.routes["/big"] = [](TestConn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n");
    c.write(std::string(3 << 20, 'b'));
  };
  FetchOptions o = wgetOptions();
  o.outputFile = "-";
  RunResult r = fetch("wget", o, {base_ + "/unsized"});
  EXPECT_EQ(r.out, "no length");
  EXPECT_NE(r.err.find("Length: unspecified\n\rwget: 0 bytes downloaded"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 26), "\rwget: 9 bytes downloaded\n") << r.err;
  EXPECT_EQ(r.err.find("Saving to"), std::string::npos);
  o = wgetOptions();
  o.quiet = true;
  o.bodyLimit = 1 << 20;
  r = fetch("wget", o, {base_ + "/big"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(info("big").st_size, 1 << 20);
}

CLI_TEST_F(FetchTest, TimeLimits) {
  // The body a byte at a time, each once the one before has reached the client.
  site_.routes["/trickle"] = [](TestConn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      if (!c.drained() || !c.write("x")) return;
    }
  };
  site_.routes["/stall"] = [](TestConn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nx");
    char b;
    while (c.read(&b, 1) > 0) {
    }
  };
  // An idle limit that a trickle keeps from running out: long, since on a
  // busy machine the server's next byte may come late.
  FetchOptions o = newFetchOptions();
  o.idleLimit = std::chrono::seconds(30);
  RunResult r = fetch("curl", o, {base_ + "/trickle"});
  EXPECT_EQ(r.out + r.err, "xxxxx");
  // One that runs out: short, as the whole wait is spent.
  o.idleLimit = std::chrono::seconds(2);
  const std::string peer = "127.0.0.1:" + std::to_string(server_->port());
  r = fetch("curl", o, {base_ + "/stall"});
  EXPECT_EQ(r.err, "curl: read " + peer + ": connection timed out\n");
  o.timeout = std::chrono::seconds(1);
  o.idleLimit = std::chrono::seconds(60);
  r = fetch("curl", o, {base_ + "/stall"});
  EXPECT_EQ(r.err, "curl: read " + peer + ": connection timed out\n");
}

}  // namespace
}  // namespace kez
