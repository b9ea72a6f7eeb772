// The HTTP/1.1 and HTTPS client under the transfer applets.
//
// Every reply is hostile input: the response head is read with bounds on the
// line length, the number of header lines and their total size, and the body
// is a stream read in pieces (fixed length, chunked or to the close), so a
// peer can neither make the client hold more than a bounded amount of memory
// nor make it read past what the framing allows. One connection per request,
// no connection reuse, one thread: the hooks run on the caller's thread.
//
// TLS certificates are verified by default against the trust store, with
// the host name, or the address of an IP literal, checked: SSL_CERT_FILE and
// SSL_CERT_DIR when either is set, else the first CA bundle found in the
// usual places of Linux systems, else their certificate directories
// (http_tls.cc lists them). Only the insecure transport skips that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/bytes.h"
#include "frame/error.h"
#include "netconfig/socket_deadline.h"

namespace kez {

// An http or https URL. The host is kept without brackets; path and query
// stay in their escaped wire form.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  bool hasUser = false;
  std::string user, password;  // percent-decoded
  std::string host;            // a name (lower case) or an IP literal
  bool ipLiteral = false;
  bool ipv6 = false;
  uint16_t port = 0;  // the explicit port or the scheme's default
  std::string path;   // "" or starting with "/"
  bool hasQuery = false;
  std::string query;  // without the "?"

  // host:port, with brackets around an IPv6 host.
  std::string hostPort() const;
  // The Host header: the host (bracketed for IPv6), with ":port" unless it
  // is the scheme's default.
  std::string hostHeader() const;
  // The origin-form request target: the path ("/" when empty) and "?query".
  std::string requestTarget() const;
  // The URL as text, without user information unless withUser.
  std::string str(bool withUser = false) const;
  // Scheme, host and port: where credentials may go.
  std::string origin() const;
};

// Parses an absolute http or https URL; the fragment is dropped. Errors:
// "unsupported URL scheme %q", and "parse %q: ..." for malformed ones.
Result<Url> parseUrl(std::string_view text);

// Resolves a reference (a Location value) against base: an absolute URL, a
// network-path ("//host/..."), an absolute path or a relative one, with dot
// segments removed.
Result<Url> resolveUrl(const Url& base, std::string_view ref);

// %XX sequences decoded; a "%" not followed by two hex digits is an error.
Result<std::string> percentDecode(std::string_view text);

// First letter and each letter after "-" upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);
// Whether every byte is one that header names allow (the token set).
bool isHeaderToken(std::string_view name);

// Header names (canonical) to their values in order; the map keeps the
// names sorted, which is the order of the wire form.
using HttpHeaders = std::map<std::string, std::vector<std::string>>;

// Adds a value under the canonical form of name.
void addHeader(HttpHeaders& headers, std::string_view name, std::string_view value);
// The first value of name, or nothing.
const std::string* findHeader(const HttpHeaders& headers, std::string_view name);
// "Name: value\r\n" per value, names sorted.
std::string headerWireForm(const HttpHeaders& headers);
// The value of an Authorization header for basic authentication (RFC 7617).
std::string basicAuthorization(std::string_view user, std::string_view password);

// Bounds on a response head, each a reason to call the reply malformed.
inline constexpr size_t kMaxHeadLine = 64 * 1024;
inline constexpr size_t kMaxHeadBytes = 1024 * 1024;
inline constexpr size_t kMaxHeaderLines = 1000;

// Where response bytes come from: a socket, a TLS session, or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buf; 0 at the end of the stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A buffered reader over a source, for lines of the head and chunk framing.
class LineReader {
 public:
  explicit LineReader(ByteSource& source);
  // One line without its LF and one CR before it. An error when the line
  // runs past limit bytes (a too-long line is malformed), when the stream
  // ends inside it (unexpectedEnd set), or when the source fails.
  Result<std::string> readLine(size_t limit, bool* unexpectedEnd);
  // Up to n bytes, buffered ones first; 0 at the end.
  Result<size_t> read(char* buf, size_t n);
  // Bytes read from the source and not yet taken.
  size_t buffered() const { return end_ - begin_; }

 private:
  Error fill();
  ByteSource& source_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

struct HttpResponseHead {
  std::string proto;       // "HTTP/1.0" or "HTTP/1.1"
  int code = 0;            // 100 to 999
  std::string statusText;  // "200 OK": the code and the reason
  HttpHeaders headers;
};

// How the body after a head is framed.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kToClose } kind = kNone;
  uint64_t length = 0;  // for kLength
};

// Reads one response head (a status line and headers) within the bounds
// above. A malformed head, or a stream ended before the head is complete, is
// the error "malformed HTTP response from PEER"; the source's own errors
// pass unchanged.
Result<HttpResponseHead> readResponseHead(LineReader& in, std::string_view peer);
// The framing of the body that follows head, for a request with method.
// Conflicting or invalid lengths and unknown transfer codings are errors.
Result<BodyFraming> bodyFraming(const HttpResponseHead& head, std::string_view method,
                                std::string_view peer);

// The body as a stream under its framing; chunk sizes and trailers are
// checked, and a stream that ends before the framing does is an error.
class BodyReader {
 public:
  BodyReader(LineReader& in, BodyFraming framing, std::string peer);
  // Up to n body bytes; 0 at the end of the body.
  Result<size_t> read(char* buf, size_t n);
  // Bytes still announced (for kLength), or -1 when unknown.
  int64_t remaining() const;

 private:
  Error nextChunk();
  LineReader& in_;
  BodyFraming framing_;
  std::string peer_;
  uint64_t left_ = 0;     // bytes left in the body or the current chunk
  bool inChunk_ = false;  // chunked: a chunk's data is being read
  bool started_ = false;  // chunked: a chunk came before (its CRLF is due)
  bool done_ = false;
};

// Addresses (16 bytes, IPv4 mapped as parseIP gives them) for a host name,
// found by the deadline.
using HostResolver =
    std::function<Result<std::vector<Bytes>>(std::string_view host, Deadline deadline)>;
// The default resolver: IP literals, then the system resolver (the hosts
// file, then DNS), then "localhost" as 127.0.0.1 and ::1; nothing found is
// "lookup %s: no such host". The addresses of the family whose question was
// answered are used when the other question went unanswered, unless the
// wait for it used up the deadline: then the caller has no time left to
// connect, and the error names the unanswered question. The lookup takes
// at most 30 seconds, whatever the deadline.
Result<std::vector<Bytes>> resolveHostDefault(std::string_view host,
                                              Deadline deadline = Deadline::max());

using Duration = std::chrono::steady_clock::duration;

struct HttpRequest {
  std::string method = "GET";
  Url url;
  HttpHeaders headers;  // the caller's; the client adds Host and the rest
  bool hasBody = false;
  std::string body;
  // Trace hooks: a connection attempt (host:port, "tcp") and an obtained
  // connection (remote address, local address). They stay with the requests
  // made to follow redirects.
  std::function<void(const std::string& address, const std::string& network)> onConnectStart;
  std::function<void(const std::string& remote, const std::string& local)> onConnected;
};

// The request head in wire form: the request line (origin form, or the
// absolute form for a proxy), Host, the headers with User-Agent "kez" added
// when none is given and Content-Length for a body, and the empty line.
std::string requestHead(const HttpRequest& req, bool absoluteForm);

struct HttpClientOptions {
  // No certificate verification, no proxy: the insecure transport.
  bool insecure = false;
  // A limit for the whole request: connects, redirects and the body.
  std::optional<Duration> timeout;
  // A limit for each connect and each wait for data.
  std::optional<Duration> idleLimit;
  // Told how many requests of the chain were made; true follows the
  // redirect, false makes it the final response. None follows up to 10.
  std::function<bool(int requests)> followRedirect;
  HostResolver resolver;  // empty: resolveHostDefault
  // The environment for proxies and trust roots; empty: the process's.
  std::function<std::optional<std::string>(const char* name)> getenv;
};

// The error text for a chain the redirect hook stopped while the server
// was still redirecting; the fetch engine reports it.
inline constexpr std::string_view kTooManyRedirects = "too many redirects";

class HttpConnection;

// A response with its body as a stream; it owns the connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponseHead head, Url url, std::unique_ptr<HttpConnection> conn,
               std::unique_ptr<LineReader> reader, BodyFraming framing, bool redirectRefused);
  ~HttpResponse();
  const HttpResponseHead& head() const { return head_; }
  // The URL of the request that produced this response.
  const Url& url() const { return url_; }
  // Whether this is a redirect the hook refused to follow.
  bool redirectRefused() const { return redirectRefused_; }
  void setRedirectRefused() { redirectRefused_ = true; }
  // The announced length (0 for a response without a body), or -1.
  int64_t contentLength() const { return contentLength_; }
  // Up to n body bytes; 0 at the end. Timeouts and a cut body are errors.
  Result<size_t> read(char* buf, size_t n);

 private:
  HttpResponseHead head_;
  Url url_;
  std::unique_ptr<HttpConnection> conn_;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<BodyReader> body_;
  int64_t contentLength_ = -1;
  bool redirectRefused_ = false;
};

// Sends req and follows redirects as options say: 301, 302 and 303 turn a
// request other than HEAD into a GET without a body, 307 and 308 keep both;
// credentials and cookies go only to the origin of the first request (its
// scheme, host as written and port). Errors: "connect
// %s: %v", "TLS handshake with %s: %s", "read %s: connection timed out",
// "malformed HTTP response from %s", "unsupported URL scheme %q", lookups.
Result<std::unique_ptr<HttpResponse>> httpSend(const HttpClientOptions& options, HttpRequest req);

}  // namespace kez
