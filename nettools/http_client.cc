// The HTTP/1.1 client: header maps and their wire form, the response head
// parser, body framing, name resolution, connections, proxies and the
// redirect loop. See http_client.h for the bounds that keep a hostile reply
// from costing more than a fixed amount of memory.
#include "nettools/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frame/numbers.h"
#include "frame/quote.h"
#include "netconfig/ip_literal.h"
#include "nettools/http_transport.h"
#include "nettools/resolver.h"

namespace kez {

namespace {

constexpr size_t kReadBlock = 64 * 1024;
// Interim (1xx) answers skipped before one final response at most.
constexpr int kMaxInterim = 32;
constexpr int kDefaultRedirects = 10;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

Error malformed(std::string_view peer) {
  std::string m = "malformed HTTP response from ";
  m.append(peer);
  return Error::text(m);
}

Error cutShort(std::string_view peer) {
  std::string m = "read ";
  m.append(peer).append(": connection closed before the end of the body");
  return Error::text(m);
}

// A header value may hold no byte that ends or splits a line.
bool safeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// ---- header maps ----

bool isHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void addHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
  headers[canonicalHeaderName(name)].emplace_back(value);
}

const std::string* findHeader(const HttpHeaders& headers, std::string_view name) {
  auto it = headers.find(canonicalHeaderName(name));
  if (it == headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string headerWireForm(const HttpHeaders& headers) {
  std::string out;
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) out.append(name).append(": ").append(v).append("\r\n");
  }
  return out;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain.append(":").append(password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string value = "Basic ";
  value.append(out);
  return value;
}

// ---- reading ----

LineReader::LineReader(ByteSource& source) : source_(source), buf_(kReadBlock) {}

Error LineReader::fill() {
  begin_ = end_ = 0;
  Result<size_t> n = source_.read(buf_.data(), buf_.size());
  if (!n.ok()) return n.err;
  end_ = n.value;
  return {};
}

Result<std::string> LineReader::readLine(size_t limit, bool* unexpectedEnd) {
  *unexpectedEnd = false;
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      if (Error e = fill()) return e;
      if (end_ == 0) {
        *unexpectedEnd = true;
        return Error::text("unexpected end of stream");
      }
    }
    const char* start = buf_.data() + begin_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    size_t take = nl ? static_cast<size_t>(nl - start) : end_ - begin_;
    if (line.size() + take > limit) return Error::text("line too long");
    line.append(start, take);
    if (nl) {
      begin_ += take + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    begin_ = end_;
  }
}

Result<size_t> LineReader::read(char* buf, size_t n) {
  if (begin_ == end_) {
    // Large reads go straight to the source, past the buffer.
    if (n >= buf_.size()) return source_.read(buf, n);
    if (Error e = fill()) return e;
    if (end_ == 0) return size_t{0};
  }
  size_t take = std::min(n, end_ - begin_);
  std::memcpy(buf, buf_.data() + begin_, take);
  begin_ += take;
  return take;
}

Result<HttpResponseHead> readResponseHead(LineReader& in, std::string_view peer) {
  HttpResponseHead head;
  bool ended = false;
  size_t total = 0;
  Result<std::string> status = in.readLine(kMaxHeadLine, &ended);
  if (!status.ok()) return ended || status.err.code() == 0 ? malformed(peer) : status.err;
  std::string_view line = status.value;
  total += line.size();
  // "HTTP/1.x NNN reason": the version, one blank, three digits, then an
  // optional blank and any reason text.
  if (line.size() < 12 || (line.substr(0, 8) != "HTTP/1.0" && line.substr(0, 8) != "HTTP/1.1") ||
      line[8] != ' ') {
    return malformed(peer);
  }
  head.proto = std::string(line.substr(0, 8));
  std::string_view rest = line.substr(9);
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return malformed(peer);
    code = code * 10 + (rest[i] - '0');
  }
  if (code < 100 || (rest.size() > 3 && rest[3] != ' ')) return malformed(peer);
  head.code = code;
  head.statusText = std::string(trim(rest));
  if (head.statusText.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
    return malformed(peer);
  }
  size_t count = 0;
  for (;;) {
    Result<std::string> h = in.readLine(kMaxHeadLine, &ended);
    if (!h.ok()) return ended || h.err.code() == 0 ? malformed(peer) : h.err;
    if (h.value.empty()) break;
    total += h.value.size();
    if (++count > kMaxHeaderLines || total > kMaxHeadBytes) return malformed(peer);
    std::string_view hl = h.value;
    size_t colon = hl.find(':');
    // No name, a name that is not a token (this also refuses folded
    // continuation lines, which start with a blank), or a byte that could
    // split a line in a value.
    if (colon == std::string_view::npos || !isHeaderToken(hl.substr(0, colon))) {
      return malformed(peer);
    }
    std::string_view value = trim(hl.substr(colon + 1));
    if (!safeHeaderValue(value)) return malformed(peer);
    addHeader(head.headers, hl.substr(0, colon), value);
  }
  return head;
}

Result<BodyFraming> bodyFraming(const HttpResponseHead& head, std::string_view method,
                                std::string_view peer) {
  BodyFraming f;
  if (method == "HEAD" || head.code < 200 || head.code == 204 || head.code == 304) return f;
  auto te = head.headers.find("Transfer-Encoding");
  if (te != head.headers.end()) {
    // Only "chunked" is known; any other coding would leave the body's end
    // unknowable, so it is refused rather than guessed.
    std::vector<std::string_view> codings;
    for (const std::string& v : te->second) {
      std::string_view s = v;
      while (!s.empty()) {
        size_t comma = s.find(',');
        std::string_view c = trim(s.substr(0, comma));
        if (!c.empty()) codings.push_back(c);
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
      }
    }
    if (codings.size() != 1 || !equalsIgnoreCase(codings[0], "chunked")) return malformed(peer);
    f.kind = BodyFraming::kChunked;
    return f;
  }
  auto cl = head.headers.find("Content-Length");
  if (cl != head.headers.end()) {
    bool have = false;
    uint64_t length = 0;
    for (const std::string& v : cl->second) {
      std::string_view s = v;
      // Repeated values, in one header or several, must all agree.
      while (true) {
        size_t comma = s.find(',');
        uint64_t n = 0;
        if (!parseUint64(trim(s.substr(0, comma)), &n)) return malformed(peer);
        if (have && n != length) return malformed(peer);
        have = true;
        length = n;
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
      }
    }
    if (length > static_cast<uint64_t>(INT64_MAX)) return malformed(peer);
    f.kind = BodyFraming::kLength;
    f.length = length;
    return f;
  }
  f.kind = BodyFraming::kToClose;
  return f;
}

BodyReader::BodyReader(LineReader& in, BodyFraming framing, std::string peer)
    : in_(in), framing_(framing), peer_(std::move(peer)) {
  left_ = framing.kind == BodyFraming::kLength ? framing.length : 0;
  done_ = framing.kind == BodyFraming::kNone ||
          (framing.kind == BodyFraming::kLength && framing.length == 0);
}

int64_t BodyReader::remaining() const {
  if (framing_.kind == BodyFraming::kLength) return static_cast<int64_t>(left_);
  if (framing_.kind == BodyFraming::kNone) return 0;
  return -1;
}

// Reads the next chunk-size line (after the CRLF that ends the previous
// chunk's data), or the trailer after the last chunk.
Error BodyReader::nextChunk() {
  bool ended = false;
  if (started_) {
    Result<std::string> crlf = in_.readLine(2, &ended);
    if (!crlf.ok() || !crlf.value.empty()) {
      if (ended) return cutShort(peer_);
      return crlf.err.code() != 0 ? crlf.err : malformed(peer_);
    }
  }
  started_ = true;
  Result<std::string> line = in_.readLine(kMaxHeadLine, &ended);
  if (!line.ok()) {
    if (ended) return cutShort(peer_);
    return line.err.code() != 0 ? line.err : malformed(peer_);
  }
  std::string_view s = line.value;
  s = trim(s.substr(0, s.find(';')));
  if (s.empty() || s.size() > 16) return malformed(peer_);
  uint64_t size = 0;
  for (char c : s) {
    int d = hexDigitValue(c);
    if (d < 0) return malformed(peer_);
    size = size * 16 + static_cast<uint64_t>(d);
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return malformed(peer_);
  if (size > 0) {
    left_ = size;
    inChunk_ = true;
    return {};
  }
  // The last chunk: trailer lines up to an empty one, under the same
  // bounds as the head; their values are not used.
  size_t count = 0, total = 0;
  for (;;) {
    Result<std::string> t = in_.readLine(kMaxHeadLine, &ended);
    if (!t.ok()) {
      if (ended) return cutShort(peer_);
      return t.err.code() != 0 ? t.err : malformed(peer_);
    }
    if (t.value.empty()) break;
    total += t.value.size();
    size_t colon = t.value.find(':');
    if (++count > kMaxHeaderLines || total > kMaxHeadBytes || colon == std::string::npos ||
        !isHeaderToken(std::string_view(t.value).substr(0, colon))) {
      return malformed(peer_);
    }
  }
  done_ = true;
  return {};
}

Result<size_t> BodyReader::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  while (!done_) {
    if (framing_.kind == BodyFraming::kChunked && !inChunk_) {
      if (Error e = nextChunk()) return e;
      continue;
    }
    size_t want = n;
    if (framing_.kind != BodyFraming::kToClose && left_ < want) want = static_cast<size_t>(left_);
    Result<size_t> got = in_.read(buf, want);
    if (!got.ok()) {
      if (got.err.code() != 0) return Error::sys(got.err.code(), "read", peer_);
      return got.err;
    }
    if (got.value == 0) {
      if (framing_.kind == BodyFraming::kToClose) {
        done_ = true;
        break;
      }
      return cutShort(peer_);
    }
    if (framing_.kind != BodyFraming::kToClose) {
      left_ -= got.value;
      if (left_ == 0) {
        if (framing_.kind == BodyFraming::kLength) done_ = true;
        inChunk_ = false;
      }
    }
    return got.value;
  }
  return size_t{0};
}

// ---- name resolution ----

Result<std::vector<Bytes>> resolveHostDefault(std::string_view host, Deadline deadline) {
  if (std::optional<Bytes> ip = parseIP(host)) return std::vector<Bytes>{*ip};
  // The system resolver: the hosts file, then the servers of resolv.conf. Its
  // own per-question timeouts bound the lookup; the deadline only caps them.
  Deadline cap = timeoutContext(std::chrono::seconds(30));
  Deadline until = std::min(deadline, cap);
  Result<HostAnswer> answer = Resolver::system().lookupHostAnswer(host, until);
  Result<std::vector<Bytes>> found =
      answer.ok() ? answer.value.whole() : Result<std::vector<Bytes>>(answer.err);
  if (found.ok() && until < cap && std::chrono::steady_clock::now() >= until)
    if (Error missing = answer.value.unanswered()) found = missing;
  std::vector<Bytes> addresses;
  if (found.ok()) {
    for (const Bytes& ip : found.value) {
      if (ip.size() == 16) {
        addresses.push_back(ip);
      } else if (ip.size() == 4) {
        // Connections take 16-byte addresses, IPv4 mapped as parseIP gives them.
        Bytes mapped(10, 0);
        mapped.push_back(0xff);
        mapped.push_back(0xff);
        mapped.insert(mapped.end(), ip.begin(), ip.end());
        addresses.push_back(std::move(mapped));
      }
    }
  }
  if (addresses.empty() && equalsIgnoreCase(host, "localhost")) {
    addresses.push_back(*parseIP("127.0.0.1"));
    addresses.push_back(*parseIP("::1"));
  }
  if (!addresses.empty()) return addresses;
  if (!found.ok()) return found.err;
  std::string m = "lookup ";
  m.append(host).append(": no such host");
  return Error::text(m);
}

// ---- connections ----

Deadline IoTiming::next() const {
  if (!idle) return whole;
  Deadline now = std::chrono::steady_clock::now();
  if (whole - now <= *idle) return whole;
  return now + *idle;
}

Error waitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return Error::sys(ETIMEDOUT);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    struct pollfd p = {fd, events, 0};
    int r = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (r < 0 && errno != EINTR) return Error::fromErrno("poll");
    if (r > 0) return {};
  }
}

namespace {

std::string socketAddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    std::string s = buf;
    s.append(":").append(std::to_string(ntohs(a->sin_port)));
    return s;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  std::string s = "[";
  s.append(buf).append("]:").append(std::to_string(ntohs(a->sin6_port)));
  return s;
}

}  // namespace

HttpConnection::HttpConnection(int fd, IoTiming timing, std::string peer)
    : fd_(fd), timing_(timing), peer_(std::move(peer)) {}

HttpConnection::~HttpConnection() {
  tls_.reset();
  ::close(fd_);
}

Result<std::unique_ptr<HttpConnection>> HttpConnection::dial(const std::string& host, uint16_t port,
                                                             const std::string& display,
                                                             const HostResolver& resolver,
                                                             const HttpRequest& req,
                                                             const IoTiming& timing) {
  // The lookup is part of the connect: the request's limits bound it.
  Deadline until = timing.next();
  Result<std::vector<Bytes>> addrs =
      resolver ? resolver(host, until) : resolveHostDefault(host, until);
  if (!addrs.ok()) return addrs.err;
  if (addrs.value.empty()) {
    std::string m = "lookup ";
    m.append(host).append(": no such host");
    return Error::text(m);
  }
  Error last;
  for (const Bytes& ip : addrs.value) {
    if (ip.size() != 16) continue;
    socklen_t len = 0;
    sockaddr_storage ss = socketAddress(ip, port, &len);
    if (req.onConnectStart) req.onConnectStart(socketAddressText(ss), "tcp");
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::fromErrno("connect", display);
      continue;
    }
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      Error w = waitFd(fd, POLLOUT, timing.next());
      if (w) {
        err = w.code() != 0 ? w.code() : EIO;
      } else {
        socklen_t el = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
      }
    }
    if (err != 0) {
      ::close(fd);
      last = Error::sys(err, "connect", display);
      if (err == ETIMEDOUT && std::chrono::steady_clock::now() >= timing.whole) break;
      continue;
    }
    if (req.onConnected) {
      sockaddr_storage peer{}, local{};
      socklen_t pl = sizeof peer, ll = sizeof local;
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
      req.onConnected(socketAddressText(peer), socketAddressText(local));
    }
    return std::unique_ptr<HttpConnection>(new HttpConnection(fd, timing, display));
  }
  if (!last) last = Error::sys(EADDRNOTAVAIL, "connect", display);
  return last;
}

Error HttpConnection::startTls(const TlsSettings& settings, const std::string& display) {
  Result<std::unique_ptr<TlsSession>> s = TlsSession::handshake(fd_, settings, display, timing_);
  if (!s.ok()) return s.err;
  tls_ = std::move(s.value);
  return {};
}

Result<size_t> HttpConnection::read(char* buf, size_t n) {
  if (tls_) return tls_->read(buf, n, timing_, peer_);
  Result<size_t> r = readWithDeadline(fd_, buf, n, timing_.next());
  if (!r.ok()) return Error::sys(r.err.code() != 0 ? r.err.code() : EIO, "read", peer_);
  return r;
}

Error HttpConnection::write(std::string_view data) {
  if (tls_) return tls_->write(data, timing_, peer_);
  Error e = writeWithDeadline(fd_, data, timing_.next());
  if (e) return Error::sys(e.code() != 0 ? e.code() : EIO, "write", peer_);
  return {};
}

// ---- requests ----

std::string requestHead(const HttpRequest& req, bool absoluteForm) {
  std::string h = req.method;
  h.append(" ");
  if (absoluteForm) {
    h.append(req.url.scheme).append("://").append(req.url.hostHeader());
  }
  h.append(req.url.requestTarget()).append(" HTTP/1.1\r\n");
  const std::string* host = findHeader(req.headers, "Host");
  h.append("Host: ").append(host && safeHeaderValue(*host) ? *host : req.url.hostHeader());
  h.append("\r\n");
  if (!findHeader(req.headers, "User-Agent")) h.append("User-Agent: kez\r\n");
  for (const auto& [name, values] : req.headers) {
    // Headers the client owns, and any that could not be sent intact.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
        !isHeaderToken(name)) {
      continue;
    }
    for (const std::string& v : values) {
      if (safeHeaderValue(v)) h.append(name).append(": ").append(v).append("\r\n");
    }
  }
  if (req.hasBody)
    h.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  h.append("\r\n");
  return h;
}

HttpResponse::HttpResponse(HttpResponseHead head, Url url, std::unique_ptr<HttpConnection> conn,
                           std::unique_ptr<LineReader> reader, BodyFraming framing,
                           bool redirectRefused)
    : head_(std::move(head)),
      url_(std::move(url)),
      conn_(std::move(conn)),
      reader_(std::move(reader)),
      redirectRefused_(redirectRefused) {
  body_ = std::make_unique<BodyReader>(*reader_, framing, conn_->peer());
  contentLength_ = framing.kind == BodyFraming::kLength ? static_cast<int64_t>(framing.length)
                   : framing.kind == BodyFraming::kNone ? 0
                                                        : -1;
}

HttpResponse::~HttpResponse() = default;

Result<size_t> HttpResponse::read(char* buf, size_t n) { return body_->read(buf, n); }

namespace {

std::optional<std::string> envValue(const HttpClientOptions& o, const char* name) {
  if (o.getenv) return o.getenv(name);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Whether no_proxy names host: "*", the host itself, or a domain suffix.
bool bypassesProxy(const HttpClientOptions& o, const Url& url) {
  std::optional<std::string> np = envValue(o, "no_proxy");
  if (!np || np->empty()) np = envValue(o, "NO_PROXY");
  if (!np) return false;
  std::string_view list = *np;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    std::string_view host = url.host;
    if (equalsIgnoreCase(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalsIgnoreCase(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// The proxy for url from the environment, or nothing.
Result<std::optional<Url>> proxyFor(const HttpClientOptions& o, const Url& url) {
  if (o.insecure) return std::optional<Url>();
  std::optional<std::string> p;
  if (url.scheme == "http") {
    p = envValue(o, "http_proxy");
    // Under a CGI server the request's "Proxy:" header arrives as
    // HTTP_PROXY, so the upper-case name is not trusted there.
    if ((!p || p->empty()) && !envValue(o, "REQUEST_METHOD")) p = envValue(o, "HTTP_PROXY");
  } else {
    p = envValue(o, "https_proxy");
    if (!p || p->empty()) p = envValue(o, "HTTPS_PROXY");
  }
  if (!p || p->empty() || bypassesProxy(o, url)) return std::optional<Url>();
  std::string text = *p;
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  Result<Url> u = parseUrl(text);
  if (!u.ok()) {
    std::string m = "invalid proxy URL: ";
    m.append(u.err.str());
    return Error::text(m);
  }
  if (u.value.scheme != "http") {
    std::string m = "unsupported proxy scheme ";
    m.append(quote(u.value.scheme));
    return Error::text(m);
  }
  return std::optional<Url>(std::move(u.value));
}

// Reads heads until a final one, skipping interim 1xx answers.
Result<HttpResponseHead> readFinalHead(LineReader& in, const std::string& peer) {
  for (int i = 0; i <= kMaxInterim; ++i) {
    Result<HttpResponseHead> h = readResponseHead(in, peer);
    if (!h.ok()) return h.err;
    if (h.value.code >= 200) return h;
  }
  return malformed(peer);
}

// One request over a new connection; the response head read.
Result<std::unique_ptr<HttpResponse>> sendOnce(const HttpClientOptions& o, const HttpRequest& req,
                                               const IoTiming& timing) {
  Result<std::optional<Url>> proxy = proxyFor(o, req.url);
  if (!proxy.ok()) return proxy.err;
  const Url& url = req.url;
  std::string display = url.hostPort();
  Result<std::unique_ptr<HttpConnection>> conn;
  std::string proxyAuth;
  if (proxy.value) {
    const Url& p = *proxy.value;
    if (p.hasUser) proxyAuth = basicAuthorization(p.user, p.password);
    conn = HttpConnection::dial(p.host, p.port, p.hostPort(), o.resolver, req, timing);
  } else {
    conn = HttpConnection::dial(url.host, url.port, display, o.resolver, req, timing);
  }
  if (!conn.ok()) return conn.err;
  HttpConnection& c = *conn.value;
  auto reader = std::make_unique<LineReader>(c);
  bool absolute = false;
  if (proxy.value && url.scheme == "https") {
    std::string connect = "CONNECT ";
    connect.append(display).append(" HTTP/1.1\r\nHost: ").append(display).append("\r\n");
    connect.append("User-Agent: kez\r\n");
    if (!proxyAuth.empty())
      connect.append("Proxy-Authorization: ").append(proxyAuth).append("\r\n");
    connect.append("\r\n");
    if (Error e = c.write(connect)) return e;
    Result<HttpResponseHead> h = readFinalHead(*reader, c.peer());
    if (!h.ok()) return h.err;
    // The tunnel carries nothing before the handshake: bytes after the
    // proxy's answer would be mistaken for the origin's.
    if (h.value.code / 100 != 2 || reader->buffered() != 0) {
      std::string m = "proxy CONNECT to ";
      m.append(display).append(": ").append(h.value.statusText);
      return Error::text(m);
    }
  } else if (proxy.value) {
    absolute = true;
  }
  c.setPeer(display);
  if (url.scheme == "https") {
    TlsSettings t;
    t.insecure = o.insecure;
    t.host = url.host;
    t.ipLiteral = url.ipLiteral;
    t.getenv = [&o](const char* name) { return envValue(o, name); };
    if (Error e = c.startTls(t, display)) return e;
  }
  std::string head = requestHead(req, absolute);
  if (absolute && !proxyAuth.empty()) {
    head.insert(head.size() - 2, "Proxy-Authorization: " + proxyAuth + "\r\n");
  }
  if (Error e = c.write(head)) return e;
  if (req.hasBody && !req.body.empty()) {
    if (Error e = c.write(req.body)) return e;
  }
  Result<HttpResponseHead> h = readFinalHead(*reader, display);
  if (!h.ok()) return h.err;
  Result<BodyFraming> f = bodyFraming(h.value, req.method, display);
  if (!f.ok()) return f.err;
  return std::make_unique<HttpResponse>(std::move(h.value), url, std::move(conn.value),
                                        std::move(reader), f.value, false);
}

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

Result<std::unique_ptr<HttpResponse>> httpSend(const HttpClientOptions& options, HttpRequest req) {
  // The method goes into the request line as it is: only a token keeps
  // that line one line.
  if (!isHeaderToken(req.method)) {
    return Error::text(std::string("invalid method ").append(quote(req.method)));
  }
  IoTiming timing;
  timing.idle = options.idleLimit;
  if (options.timeout) {
    Deadline now = std::chrono::steady_clock::now();
    if (*options.timeout < Deadline::max() - now) timing.whole = now + *options.timeout;
  }
  // Credentials from the URL become a header once; the header, whatever
  // its source, goes only to the first request's origin, and so do cookies.
  if (req.url.hasUser && !findHeader(req.headers, "Authorization")) {
    addHeader(req.headers, "Authorization", basicAuthorization(req.url.user, req.url.password));
  }
  const std::string origin = req.url.origin();
  for (int requests = 1;; ++requests) {
    Result<std::unique_ptr<HttpResponse>> r = sendOnce(options, req, timing);
    if (!r.ok()) return r.err;
    const HttpResponseHead& h = r.value->head();
    const std::string* location = findHeader(h.headers, "Location");
    if (!isRedirect(h.code) || !location) return r;
    bool follow =
        options.followRedirect ? options.followRedirect(requests) : requests < kDefaultRedirects;
    if (!follow) {
      r.value->setRedirectRefused();
      return r;
    }
    Result<Url> next = resolveUrl(req.url, *location);
    if (!next.ok()) {
      std::string m = "redirect to ";
      m.append(quote(*location)).append(": ").append(next.err.str());
      return Error::text(m);
    }
    if ((h.code == 301 || h.code == 302 || h.code == 303) && req.method != "HEAD") {
      req.method = "GET";
      req.hasBody = false;
      req.body.clear();
      req.headers.erase("Content-Type");
    }
    req.url = std::move(next.value);
    // Credentials written into a Location are the server's, not the user's.
    req.url.hasUser = false;
    req.url.user.clear();
    req.url.password.clear();
    // What the user gave to prove who they are belongs to the first origin
    // alone: a redirect may lead anywhere, even from https to plain http.
    if (req.url.origin() != origin) {
      for (const char* name : {"Authorization", "Cookie", "Cookie2"}) req.headers.erase(name);
    }
  }
}

}  // namespace kez
