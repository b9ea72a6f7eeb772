#include "nettools/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "netconfig/ip_literal.h"
#include "nettools/http_server_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::reply;
using test::TestConn;
using test::TestServer;

TEST(HttpUrl, Parses) {
  struct Row {
    std::string in;
    std::string want;  // str(true) | hostPort | requestTarget | hostHeader, or the error
  };
  const std::vector<Row> rows = {
      {"http://example.com", "http://example.com|example.com:80|/|example.com"},
      {"HTTP://Example.COM:8080/a/b?x=1#frag",
       "http://example.com:8080/a/b?x=1|example.com:8080|/a/b?x=1|example.com:8080"},
      {"https://u%40x:p%3Aw@h/", "https://u@x:p:w@h/|h:443|/|h"},
      {"https://h:443/p", "https://h/p|h:443|/p|h"},
      {"http://[::1]:81/", "http://[::1]:81/|[::1]:81|/|[::1]:81"},
      {"http://1.2.3.4/?", "http://1.2.3.4/?|1.2.3.4:80|/?|1.2.3.4"},
      {"http://h/a b\r\nX: y", "http://h/a%20b%0D%0AX:%20y|h:80|/a%20b%0D%0AX:%20y|h"},
      {"http://h:/x", "http://h/x|h:80|/x|h"},
      {"ftp://h/", "unsupported URL scheme \"ftp\""},
      {"h/x", "parse \"h/x\": missing protocol scheme"},
      {"http:///x", "parse \"http:///x\": missing host"},
      {"http://h:99999/", "parse \"http://h:99999/\": invalid port \":99999\" after host"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://[1.2.3.4]/", "parse \"http://[1.2.3.4]/\": invalid IPv6 host"},
      {"http://[::1/", "parse \"http://[::1/\": missing \"]\" in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character in host name"},
      {"http://u%zz@h/", "parse \"http://u%zz@h/\": invalid user information"},
  };
  for (const Row& r : rows) {
    Result<Url> u = parseUrl(r.in);
    std::string got = u.ok() ? u.value.str(true) + "|" + u.value.hostPort() + "|" +
                                   u.value.requestTarget() + "|" + u.value.hostHeader()
                             : u.err.str();
    EXPECT_EQ(got, r.want) << r.in;
  }
  Result<Url> lit = parseUrl("http://127.0.0.1/");
  EXPECT_TRUE(lit.value.ipLiteral);
  EXPECT_FALSE(parseUrl("http://localhost/").value.ipLiteral);
}

TEST(HttpUrl, ResolvesReferences) {
  Result<Url> base = parseUrl("http://u:p@h:81/a/b/c?q=1");
  ASSERT_TRUE(base.ok());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"d", "http://h:81/a/b/d"},
      {"../d?x", "http://h:81/a/d?x"},
      {"./", "http://h:81/a/b/"},
      {"../../../../x", "http://h:81/x"},
      {"/z/./y/../w", "http://h:81/z/w"},
      {"?n=2", "http://h:81/a/b/c?n=2"},
      {"//other/p", "http://other/p"},
      {"https://s/t#f", "https://s/t"},
      {"/a/..", "http://h:81/"},
      {"", "http://h:81/a/b/c?q=1"},
      {"gopher://x/", "unsupported URL scheme \"gopher\""},
  };
  for (const auto& [ref, want] : rows) {
    Result<Url> u = resolveUrl(base.value, ref);
    EXPECT_EQ(u.ok() ? u.value.str(true) : u.err.str(), want) << ref;
  }
}

TEST(HttpHeaders, NamesWireFormAndRequestHead) {
  EXPECT_EQ(canonicalHeaderName("x-CUSTOM-name"), "X-Custom-Name");
  EXPECT_EQ(canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderName("-a--b"), "-A--B");
  EXPECT_TRUE(isHeaderToken("X-A_b.c"));
  EXPECT_FALSE(isHeaderToken("X A"));
  EXPECT_FALSE(isHeaderToken(""));
  // RFC 7617's example.
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuthorization("", ""), "Basic Og==");

  HttpRequest req;
  req.method = "POST";
  req.url = parseUrl("http://h:8080/p?q").value;
  addHeader(req.headers, "x-b", "2");
  addHeader(req.headers, "X-B", "3");
  addHeader(req.headers, "x-a", "1");
  addHeader(req.headers, "x-evil", "v\r\nInjected: yes");
  addHeader(req.headers, "content-length", "99");
  addHeader(req.headers, "bad name", "v");
  req.hasBody = true;
  req.body = "abc";
  EXPECT_EQ(requestHead(req, false),
            "POST /p?q HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: kez\r\nX-A: 1\r\nX-B: 2\r\n"
            "X-B: 3\r\nContent-Length: 3\r\n\r\n");
  addHeader(req.headers, "user-agent", "other");
  req.hasBody = false;
  req.method = "GET";
  req.headers.erase("X-Evil");
  EXPECT_EQ(requestHead(req, true),
            "GET http://h:8080/p?q HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: other\r\nX-A: 1\r\n"
            "X-B: 2\r\nX-B: 3\r\n\r\n");
  EXPECT_EQ(headerWireForm(req.headers),
            "Bad name: v\r\nContent-Length: 99\r\nUser-Agent: other\r\nX-A: 1\r\nX-B: 2\r\n"
            "X-B: 3\r\n");
}

// Hands out its bytes in pieces of random sizes, to cross every boundary.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string data, unsigned seed) : data_(std::move(data)), rng_(seed) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min({n, data_.size() - off_, static_cast<size_t>(rng_() % 9 + 1)});
    std::memcpy(buf, data_.data() + off_, take);
    off_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t off_ = 0;
  std::mt19937 rng_;
};

// "code|status text|body", or the error.
std::string parseAll(const std::string& wire, const std::string& method, unsigned seed) {
  PieceSource src(wire, seed);
  LineReader in(src);
  Result<HttpResponseHead> h = readResponseHead(in, "peer");
  if (!h.ok()) return h.err.str();
  Result<BodyFraming> f = bodyFraming(h.value, method, "peer");
  if (!f.ok()) return f.err.str();
  BodyReader body(in, f.value, "peer");
  std::string out = std::to_string(h.value.code) + "|" + h.value.statusText + "|";
  char buf[5];
  for (;;) {
    Result<size_t> n = body.read(buf, sizeof buf);
    if (!n.ok()) return n.err.str();
    if (n.value == 0) break;
    out.append(buf, n.value);
  }
  return out;
}

TEST(HttpResponseParser, Table) {
  const std::string bad = "malformed HTTP response from peer";
  const std::string cut = "read peer: connection closed before the end of the body";
  struct Row {
    std::string wire, method, want;
  };
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "GET", "200|200 OK|hello"},
      {"HTTP/1.0 200 OK\nServer: x\n\nto the close", "GET", "200|200 OK|to the close"},
      {"HTTP/1.1 404\r\n\r\n", "GET", "404|404|"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nTrailer: t\r\n\r\nIGNORED",
       "GET", "200|200 OK|hello!"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 1\r\n\r\n"
       "A\r\n0123456789\r\n0\r\n\r\n",
       "GET", "200|200 OK|0123456789"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HEAD", "200|200 OK|"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "GET", "204|204 No Content|"},
      {"HTTP/1.1 304 Not Modified\r\n\r\nbody", "GET", "304|304 Not Modified|"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", "GET",
       "200|200 OK|abc"},
      // Malformed heads and framing.
      {"", "GET", bad},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", "GET", bad},
      {"HTTP/2 200 OK\r\n\r\n", "GET", bad},
      {"HTTP/1.1 20 OK\r\n\r\n", "GET", bad},
      {"HTTP/1.1 2000 OK\r\n\r\n", "GET", bad},
      {"HTTP/1.1 099 X\r\n\r\n", "GET", bad},
      {"HTTP/1.1  200 OK\r\n\r\n", "GET", bad},
      {"ICY 200 OK\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\n folded: x\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "GET", bad},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nab", "GET", bad},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", "GET", bad},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n", "GET", bad},
      // Bodies cut short.
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "GET", cut},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello", "GET", cut},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "GET", cut},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "GET", cut},
  };
  for (const Row& r : rows) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      EXPECT_EQ(parseAll(r.wire, r.method, seed), r.want) << r.wire << " seed " << seed;
    }
  }
  // The bounds (a line's CR counts): a line at the limit passes, one over
  // it fails, and so do too many header lines.
  std::string longValue(kMaxHeadLine - 4, 'a');
  EXPECT_EQ(parseAll("HTTP/1.1 200 OK\r\nX: " + longValue + "\r\n\r\n", "GET", 1), "200|200 OK|");
  EXPECT_EQ(parseAll("HTTP/1.1 200 OK\r\nX: " + longValue + "a\r\n\r\n", "GET", 1), bad);
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) many += "X: 1\r\n";
  EXPECT_EQ(parseAll(many + "\r\n", "GET", 1), bad);
}

TEST(HttpResolver, Defaults) {
  auto text = [](const std::vector<Bytes>& v) {
    std::string s;
    for (const Bytes& b : v) s += formatIP(b) + " ";
    return s;
  };
  EXPECT_EQ(text(resolveHostDefault("::1").value), "::1 ");
  EXPECT_FALSE(resolveHostDefault("localhost").value.empty());
}

class HttpResolverNamespace : public test::CliTest {};

// Names go through the system resolver: the hosts file of the namespace
// (its first line with the name wins), then its name server (127.0.0.1,
// where nothing answers).
NAMESPACE_TEST_F(HttpResolverNamespace, SystemResolver) {
  test::NetNamespaceOptions o;
  o.hosts = "127.0.0.1 localhost\n10.0.0.5 Box box.lan\n10.0.0.6 box\n2001:db8::7 v6box\n";
  std::optional<test::NetNamespace> n = test::NetNamespace::make(dir(), o);
  if (!n) return;
  test::RunResult r = n->run([] {
    for (const char* name : {"box", "BOX.lan", "v6box", "nothing.invalid"}) {
      Result<std::vector<Bytes>> found = resolveHostDefault(name);
      printf("%s:", name);
      for (const Bytes& ip : found.value) printf(" %zu/%s", ip.size(), formatIP(ip).c_str());
      printf(" %s\n", found.ok() ? "ok" : "failed");
    }
    return 0;
  });
  EXPECT_EQ(r.out,
            "box: 16/10.0.0.5 ok\n"
            "BOX.lan: 16/10.0.0.5 ok\n"
            "v6box: 16/2001:db8::7 ok\n"
            "nothing.invalid: failed\n");
}

// ---- against servers on loopback ----

struct Fetched {
  std::string err;
  int code = 0;
  std::string status, body;
  bool refused = false;
  HttpHeaders headers;
};

Fetched fetch(const HttpClientOptions& o, const std::string& url, const std::string& method = "GET",
              const std::string& body = {}, HttpHeaders headers = {}, bool hasBody = false) {
  Fetched f;
  Result<Url> u = parseUrl(url);
  if (!u.ok()) {
    f.err = u.err.str();
    return f;
  }
  HttpRequest req;
  req.method = method;
  req.url = u.value;
  req.headers = std::move(headers);
  req.hasBody = hasBody || !body.empty();
  req.body = body;
  Result<std::unique_ptr<HttpResponse>> r = httpSend(o, req);
  if (!r.ok()) {
    f.err = r.err.str();
    return f;
  }
  f.code = r.value->head().code;
  f.status = r.value->head().statusText;
  f.headers = r.value->head().headers;
  f.refused = r.value->redirectRefused();
  char buf[65536];
  for (;;) {
    Result<size_t> n = r.value->read(buf, sizeof buf);
    if (!n.ok()) {
      f.err = n.err.str();
      break;
    }
    if (n.value == 0) break;
    f.body.append(buf, n.value);
  }
  return f;
}

// An environment of its own, so tests never depend on the caller's proxies.
HttpClientOptions withEnv(std::map<std::string, std::string> env) {
  HttpClientOptions o;
  o.getenv = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

// Routes by request target; "/echo..." answers with the request itself.
class Site {
 public:
  std::map<std::string, std::string> replies;
  std::vector<std::string> log;  // request lines, in order
  std::mutex mu;
  void serve(TestConn& c) {
    std::string head, body;
    if (!c.readRequest(&head, &body)) return;
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back(line);
    }
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.rfind(' '));
    if (target.rfind("/echo", 0) == 0) {
      c.write(reply("200 OK", head + body));
      return;
    }
    auto it = replies.find(target);
    c.write(it == replies.end() ? reply("404 Not Found", "missing\n") : it->second);
  }
  std::vector<std::string> takeLog() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(log);
  }
};

TEST(HttpClient, PlainRequests) {
  Site site;
  site.replies["/hello.txt"] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\n";
  site.replies["/chunked"] =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n"
      "X-Sum: 5\r\n\r\n";
  site.replies["/204"] = "HTTP/1.1 204 No Content\r\n\r\nstray";
  site.replies["/304"] = "HTTP/1.1 304 Not Modified\r\n\r\nstray";
  site.replies["/head"] = reply("200 OK", "not read");
  site.replies["/continue"] =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 X\r\n\r\n" + reply("201 Created", "c");
  TestServer server([&](TestConn& c) { site.serve(c); });
  const std::string base = server.base();
  HttpClientOptions o = withEnv({});

  Fetched f = fetch(o, base + "/hello.txt");
  EXPECT_EQ(f.err + f.status + "|" + f.body, "200 OK|hello\n");
  f = fetch(o, base + "/chunked");
  EXPECT_EQ(f.err + f.status + "|" + f.body, "200 OK|abcde");
  f = fetch(o, base + "/204");
  EXPECT_EQ(f.err + f.status + "|" + f.body, "204 No Content|");
  f = fetch(o, base + "/304");
  EXPECT_EQ(f.err + f.status + "|" + f.body, "304 Not Modified|");
  f = fetch(o, base + "/head", "HEAD");
  EXPECT_EQ(f.err + f.status + "|" + f.body, "200 OK|");
  f = fetch(o, base + "/continue");
  EXPECT_EQ(f.err + f.status + "|" + f.body, "201 Created|c");

  HttpHeaders h;
  addHeader(h, "x-custom-NAME", "v");
  f = fetch(o,
            "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/echo/a?b=1#frag",
            "GET", {}, h);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.body, "GET /echo/a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                        "\r\nUser-Agent: kez\r\nAuthorization: " +
                        basicAuthorization("alice", "s3cret") + "\r\nX-Custom-Name: v\r\n\r\n");
  f = fetch(o, base + "/echo", "PUT", "data");
  EXPECT_NE(f.body.find("PUT /echo HTTP/1.1\r\n"), std::string::npos) << f.body;
  EXPECT_NE(f.body.find("Content-Length: 4\r\n\r\ndata"), std::string::npos) << f.body;
  // An empty body is still announced, so a POST is never left open-ended.
  f = fetch(o, base + "/echo", "POST", "", {}, true);
  EXPECT_NE(f.body.find("Content-Length: 0\r\n"), std::string::npos) << f.body;
}

TEST(HttpClient, Redirects) {
  Site site;
  site.replies["/r1"] = reply("302 Found", "to r2", "Location: r2\r\n");
  site.replies["/r2"] = reply("301 Moved", "to r3", "Location: /dir/r3\r\n");
  site.replies["/dir/r3"] = reply("302 Found", "to echo", "Location: ../echo/end\r\n");
  site.replies["/see-other"] = reply("303 See Other", "", "Location: /echo/303\r\n");
  site.replies["/temporary"] = reply("307 Temporary Redirect", "", "Location: /echo/307\r\n");
  site.replies["/loop"] = reply("302 Found", "loop body", "Location: /loop\r\n");
  site.replies["/no-location"] = reply("302 Found", "stays");
  TestServer server([&](TestConn& c) { site.serve(c); });
  TestServer other([&](TestConn& c) { site.serve(c); });
  site.replies["/elsewhere"] =
      reply("302 Found", "", "Location: " + other.base() + "/echo/other\r\n");
  const std::string base = server.base();

  std::vector<int> seen;
  HttpClientOptions o = withEnv({});
  o.followRedirect = [&](int n) {
    seen.push_back(n);
    return true;
  };
  Fetched f = fetch(o, base + "/r1");
  EXPECT_EQ(f.err + f.status, "200 OK");
  EXPECT_EQ(f.body.substr(0, f.body.find("\r\n")), "GET /echo/end HTTP/1.1");
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  site.takeLog();

  f = fetch(o, base + "/see-other", "POST", "x=1",
            {{"Content-Type", {"application/x-www-form-urlencoded"}}});
  EXPECT_EQ(f.body.substr(0, f.body.find("\r\n")), "GET /echo/303 HTTP/1.1");
  EXPECT_EQ(f.body.find("Content-"), std::string::npos) << f.body;
  f = fetch(o, base + "/temporary", "POST", "x=1");
  EXPECT_EQ(f.body.substr(0, f.body.find("\r\n")), "POST /echo/307 HTTP/1.1");
  EXPECT_EQ(f.body.substr(f.body.size() - 3), "x=1");
  f = fetch(o, base + "/no-location");
  EXPECT_EQ(f.err + f.status + "|" + f.body, "302 Found|stays");
  EXPECT_FALSE(f.refused);

  // Refusing makes the redirect the final response.
  seen.clear();
  o.followRedirect = [&](int n) {
    seen.push_back(n);
    return n < 3;
  };
  site.takeLog();
  f = fetch(o, base + "/loop");
  EXPECT_EQ(f.err + f.status + "|" + f.body, "302 Found|loop body");
  EXPECT_TRUE(f.refused);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(site.takeLog().size(), 3u);

  // Credentials stay with the first origin.
  o.followRedirect = nullptr;
  f = fetch(o, "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/elsewhere");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.body.substr(0, f.body.find("\r\n")), "GET /echo/other HTTP/1.1");
  EXPECT_EQ(f.body.find("Authorization"), std::string::npos) << f.body;
}

// A proxy that logs request lines, answers absolute-form requests itself
// and relays CONNECT tunnels to the named port on 127.0.0.1.
class Proxy {
 public:
  std::vector<std::string> log;
  void serve(TestConn& c) {
    std::string head, body;
    if (!c.readRequest(&head, &body)) return;
    log.push_back(head.substr(0, head.find("\r\n")));
    if (head.rfind("CONNECT ", 0) != 0) {
      c.write(reply("200 OK", "proxied " + head));
      return;
    }
    int port = std::atoi(head.substr(head.find(':') + 1).c_str());
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      c.write("HTTP/1.1 502 Bad Gateway\r\n\r\n");
      ::close(up);
      return;
    }
    c.write("HTTP/1.1 200 Connection established\r\n\r\n");
    int fds[2] = {c.fd(), up};
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) break;
      int from = p[0].revents ? 0 : 1;
      ssize_t n = ::recv(fds[from], buf, sizeof buf, 0);
      if (n <= 0 || ::send(fds[1 - from], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(up);
  }
};

class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kez-http-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string writeCert(const std::string& name, const std::string& pem) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << pem;
    return path;
  }
  std::string dir_;
};

TEST_F(HttpTls, VerifiesCertificatesAndNames) {
  test::TestCertificate cert = test::makeTestCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
  test::TestCertificate otherName = test::makeTestCertificate("other", "DNS:other.example");
  std::string certFile = writeCert("cert.pem", cert.certPem);
  std::string otherFile = writeCert("other.pem", otherName.certPem);
  Site site;
  site.replies["/"] = reply("200 OK", "secret page");
  TestServer good([&](TestConn& c) { site.serve(c); }, &cert);
  TestServer wrong([&](TestConn& c) { site.serve(c); }, &otherName);
  const std::string port = std::to_string(good.port());
  const std::string emptyDir = dir_;  // a trust store without certificates

  struct Row {
    std::map<std::string, std::string> env;
    bool insecure;
    std::string url, want;
  };
  const std::vector<Row> rows = {
      {{{"SSL_CERT_DIR", emptyDir}},
       false,
       "https://127.0.0.1:" + port + "/",
       "TLS handshake with 127.0.0.1:" + port + ": self-signed certificate"},
      {{{"SSL_CERT_FILE", certFile}},
       false,
       "https://127.0.0.1:" + port + "/",
       "200 OK|secret page"},
      {{{"SSL_CERT_FILE", certFile}},
       false,
       "https://localhost:" + port + "/",
       "200 OK|secret page"},
      {{{"SSL_CERT_FILE", otherFile}},
       false,
       "https://localhost:" + std::to_string(wrong.port()) + "/",
       "TLS handshake with localhost:" + std::to_string(wrong.port()) + ": hostname mismatch"},
      {{{"SSL_CERT_FILE", otherFile}},
       false,
       "https://127.0.0.1:" + std::to_string(wrong.port()) + "/",
       "TLS handshake with 127.0.0.1:" + std::to_string(wrong.port()) + ": IP address mismatch"},
      {{{"SSL_CERT_DIR", emptyDir}, {"https_proxy", "http://127.0.0.1:1"}},
       true,
       "https://127.0.0.1:" + port + "/",
       "200 OK|secret page"},
  };
  for (const Row& r : rows) {
    HttpClientOptions o = withEnv(r.env);
    o.insecure = r.insecure;
    Fetched f = fetch(o, r.url);
    EXPECT_EQ(f.err.empty() ? f.status + "|" + f.body : f.err, r.want) << r.url;
  }
}

TEST_F(HttpTls, CredentialsAndCookiesStayWithTheirOrigin) {
  test::TestCertificate cert = test::makeTestCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
  std::string certFile = writeCert("cert.pem", cert.certPem);
  Site site;
  TestServer plain([&](TestConn& c) { site.serve(c); });
  TestServer other([&](TestConn& c) { site.serve(c); });
  TestServer tls([&](TestConn& c) { site.serve(c); }, &cert);
  const std::string tlsBase = "https://127.0.0.1:" + std::to_string(tls.port());
  site.replies["/same"] = reply("302 Found", "", "Location: /echo/same\r\n");
  site.replies["/port"] = reply("302 Found", "", "Location: " + other.base() + "/echo/port\r\n");
  site.replies["/down"] = reply("302 Found", "", "Location: " + plain.base() + "/echo/down\r\n");
  struct Row {
    std::string url;
    bool kept;
  };
  const std::vector<Row> rows = {
      {plain.base() + "/same", true},
      {tlsBase + "/same", true},
      {plain.base() + "/port", false},
      {tlsBase + "/down", false},
  };
  HttpHeaders h;
  addHeader(h, "cookie", "a=1");
  addHeader(h, "Cookie2", "b=2");
  addHeader(h, "authorization", "Bearer t");
  addHeader(h, "X-Other", "stays");
  for (const Row& r : rows) {
    Fetched f = fetch(withEnv({{"SSL_CERT_FILE", certFile}}), r.url, "GET", {}, h);
    ASSERT_EQ(f.err + f.status, "200 OK") << r.url;
    EXPECT_NE(f.body.find("X-Other: stays\r\n"), std::string::npos) << r.url << f.body;
    for (const char* line :
         {"Cookie: a=1\r\n", "Cookie2: b=2\r\n", "Authorization: Bearer t\r\n"}) {
      EXPECT_EQ(f.body.find(line) != std::string::npos, r.kept) << r.url << "\n" << f.body;
    }
  }
}

TEST_F(HttpTls, Proxies) {
  test::TestCertificate cert = test::makeTestCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
  std::string certFile = writeCert("cert.pem", cert.certPem);
  Site site;
  site.replies["/x"] = reply("200 OK", "origin");
  TestServer plain([&](TestConn& c) { site.serve(c); });
  TestServer tls([&](TestConn& c) { site.serve(c); }, &cert);
  Proxy proxy;
  TestServer proxyServer([&](TestConn& c) { proxy.serve(c); });
  const std::string proxyUrl = "http://pu:pp@127.0.0.1:" + std::to_string(proxyServer.port());
  const std::string plainX = plain.base() + "/x";
  const std::string tlsX = "https://127.0.0.1:" + std::to_string(tls.port()) + "/x";

  Fetched f = fetch(withEnv({{"http_proxy", proxyUrl}}), plainX);
  EXPECT_EQ(proxy.log.back(), "GET " + plainX + " HTTP/1.1");
  EXPECT_NE(f.body.find("Proxy-Authorization: " + basicAuthorization("pu", "pp")),
            std::string::npos)
      << f.body;

  proxy.log.clear();
  f = fetch(withEnv({{"https_proxy", proxyUrl}, {"SSL_CERT_FILE", certFile}}), tlsX);
  EXPECT_EQ(f.err + f.body, "origin");
  EXPECT_EQ(proxy.log, (std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(tls.port()) +
                                                 " HTTP/1.1"}));
  // Through the tunnel, the origin's certificate is still checked.
  f = fetch(withEnv({{"HTTPS_PROXY", proxyUrl}, {"SSL_CERT_DIR", dir_ + "/none"}}), tlsX);
  EXPECT_NE(f.err.find("TLS handshake with 127.0.0.1:"), std::string::npos) << f.err;

  proxy.log.clear();
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"http_proxy", proxyUrl}, {"no_proxy", "example.com, 127.0.0.1"}},
           {{"http_proxy", proxyUrl}, {"NO_PROXY", "*"}},
           {{"HTTP_PROXY", proxyUrl}, {"REQUEST_METHOD", "GET"}},
       }) {
    f = fetch(withEnv(env), plainX);
    EXPECT_EQ(f.err + f.body, "origin");
  }
  EXPECT_TRUE(proxy.log.empty());
  f = fetch(withEnv({{"HTTP_PROXY", proxyUrl}}), plainX);
  EXPECT_EQ(proxy.log.size(), 1u);
}

// Records that arrive together are opened together; a bad record among them
// still ends the body with its own error, after the bytes before it.
TEST_F(HttpTls, RecordsArrivingTogether) {
  test::TestCertificate cert = test::makeTestCertificate("localhost", "DNS:localhost,IP:127.0.0.1");
  std::string certFile = writeCert("cert.pem", cert.certPem);
  std::string body;
  for (int i = 0; body.size() < 200000; ++i) body += std::to_string(i) + "\n";
  const std::string good = body.substr(0, 100000);
  // An application-data record whose contents cannot be opened.
  const std::string forged = std::string("\x17\x03\x03\x00\x30", 5) + std::string(48, 'x');
  TestServer whole(
      [&](TestConn& c) {
        std::string head, req;
        if (c.readRequest(&head, &req)) c.write(reply("200 OK", body));
      },
      &cert);
  TestServer broken(
      [&](TestConn& c) {
        std::string head, req;
        if (!c.readRequest(&head, &req)) return;
        // Held back until the forged record joins the good ones, so that they
        // leave together.
        int on = 1, off = 0;
        ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + good);
        (void)!::send(c.fd(), forged.data(), forged.size(), MSG_NOSIGNAL);
        ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
      },
      &cert);
  HttpClientOptions o = withEnv({{"SSL_CERT_FILE", certFile}});
  Fetched f = fetch(o, "https://127.0.0.1:" + std::to_string(whole.port()) + "/");
  EXPECT_EQ(f.err, "");
  EXPECT_TRUE(f.body == body) << f.body.size();
  const std::string peer = "127.0.0.1:" + std::to_string(broken.port());
  f = fetch(o, "https://" + peer + "/");
  EXPECT_EQ(f.err, "read " + peer + ": decryption failed or bad record mac");
  EXPECT_TRUE(f.body == good) << f.body.size();
}

TEST(HttpClient, HostileReplies) {
  // Each handler writes until the client goes away.
  std::vector<std::pair<std::function<void(TestConn&)>, std::string>> rows = {
      {[](TestConn& c) {
         c.write("HTTP/1.1 200 OK\r\nX: ");
         while (c.write(std::string(65536, 'a'))) {
         }
       },
       "malformed"},
      {[](TestConn& c) {
         c.write("HTTP/1.1 200 OK\r\n");
         std::string block;
         for (int i = 0; i < 1000; ++i) block += "X-Header: value\r\n";
         for (int i = 0; i < 100 && c.write(block); ++i) {
         }
       },
       "malformed"},
      {[](TestConn& c) {
         c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n");
       },
       "malformed"},
      {[](TestConn& c) { c.write("SMTP ready\r\n\r\n"); }, "malformed"},
      {[](TestConn& c) {
         c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nonly part");
       },
       "closed before the end of the body"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& handler = rows[i].first;
    TestServer server([&](TestConn& c) {
      std::string head, body;
      if (c.readRequest(&head, &body)) handler(c);
    });
    Fetched f = fetch(withEnv({}), server.base() + "/");
    EXPECT_NE(f.err.find(rows[i].second), std::string::npos) << i << ": " << f.err;
  }
}

TEST(HttpClient, ConnectErrors) {
  // A port that was just closed refuses.
  int port;
  {
    TestServer s([](TestConn&) {});
    port = s.port();
  }
  Fetched f = fetch(withEnv({}), "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(f.err, "connect 127.0.0.1:" + std::to_string(port) + ": connection refused");
  f = fetch(withEnv({}), "ftp://127.0.0.1/");
  EXPECT_EQ(f.err, "unsupported URL scheme \"ftp\"");
  f = fetch(withEnv({}), "http://127.0.0.1:" + std::to_string(port) + "/", "GET / HTTP/1.0\r\nX:");
  EXPECT_EQ(f.err, "invalid method \"GET / HTTP/1.0\\r\\nX:\"");

  // A resolver of the caller's is asked for names.
  HttpClientOptions o = withEnv({});
  std::vector<std::string> asked;
  o.resolver = [&](std::string_view host, Deadline) -> Result<std::vector<Bytes>> {
    asked.emplace_back(host);
    return std::vector<Bytes>{*parseIP("127.0.0.1")};
  };
  std::vector<std::string> trace;
  Result<Url> u = parseUrl("http://somewhere.test:" + std::to_string(port) + "/");
  HttpRequest req;
  req.url = u.value;
  req.onConnectStart = [&](const std::string& a, const std::string& n) {
    trace.push_back(a + " " + n);
  };
  Result<std::unique_ptr<HttpResponse>> r = httpSend(o, req);
  EXPECT_EQ(r.err.str(), "connect somewhere.test:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(asked, (std::vector<std::string>{"somewhere.test"}));
  EXPECT_EQ(trace, (std::vector<std::string>{"127.0.0.1:" + std::to_string(port) + " tcp"}));
}

TEST(HttpClient, TraceHooks) {
  Site site;
  site.replies["/a"] = reply("302 Found", "", "Location: /echo\r\n");
  TestServer server([&](TestConn& c) { site.serve(c); });
  Result<Url> u = parseUrl(server.base() + "/a");
  HttpRequest req;
  req.url = u.value;
  std::vector<std::string> trace;
  req.onConnectStart = [&](const std::string& a, const std::string& n) {
    trace.push_back("start " + a + " " + n);
  };
  req.onConnected = [&](const std::string& remote, const std::string& local) {
    trace.push_back("got " + remote + " " + local.substr(0, local.find(':')));
  };
  Result<std::unique_ptr<HttpResponse>> r = httpSend(withEnv({}), req);
  ASSERT_TRUE(r.ok()) << r.err.str();
  const std::string addr = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(trace,
            (std::vector<std::string>{"start " + addr + " tcp", "got " + addr + " 127.0.0.1",
                                      "start " + addr + " tcp", "got " + addr + " 127.0.0.1"}));
}

TEST(HttpClient, TimeLimits) {
  // The body comes a byte at a time, each once the one before has reached
  // the client.
  TestServer slow([](TestConn& c) {
    std::string head, body;
    if (!c.readRequest(&head, &body)) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    for (char ch : std::string("slowly")) {
      if (!c.drained() || !c.write(std::string(1, ch))) return;
    }
  });
  // The head comes, then nothing until the client goes away.
  TestServer stall([](TestConn& c) {
    std::string head, body;
    if (!c.readRequest(&head, &body)) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nx");
    char b;
    while (c.read(&b, 1) > 0) {
    }
  });
  // An idle limit that a trickle keeps from running out: long, since on a
  // busy machine the server's next byte may come late.
  HttpClientOptions trickle = withEnv({});
  trickle.idleLimit = std::chrono::seconds(30);
  Fetched f = fetch(trickle, slow.base() + "/");
  EXPECT_EQ(f.err + f.body, "slowly");

  // One that runs out: short, as the whole wait is spent.
  HttpClientOptions idle = withEnv({});
  idle.idleLimit = std::chrono::seconds(2);

  const std::string stallPeer = "127.0.0.1:" + std::to_string(stall.port());
  f = fetch(idle, stall.base() + "/");
  EXPECT_EQ(f.err, "read " + stallPeer + ": connection timed out");

  HttpClientOptions whole = withEnv({});
  whole.timeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  f = fetch(whole, stall.base() + "/");
  EXPECT_EQ(f.err, "read " + stallPeer + ": connection timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace kez
