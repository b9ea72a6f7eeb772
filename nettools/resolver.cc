#include "nettools/resolver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "frame/accounts.h"
#include "frame/byte_scan.h"
#include "frame/files.h"
#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip_literal.h"

namespace kez {

namespace {

// resolv.conf is a few lines; a larger one is taken as unreadable (empty).
constexpr size_t kConfigFileLimit = 16 << 20;
constexpr size_t kUdpReplyBuffer = 65535;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  splitFields(line, &out);
  return out;
}

// 4 bytes for IPv4 and IPv4-mapped addresses, the 16 bytes otherwise.
Bytes canonicalIP(ByteView ip) {
  if (ip.size() == 16 && isIPv4Mapped(ip)) return Bytes(ip.begin() + 12, ip.end());
  return Bytes(ip.begin(), ip.end());
}

std::string readConfigFile(const std::string& path) {
  Result<std::string> r = readSmallFile(path, kConfigFileLimit);
  return r.ok() ? r.value : std::string();
}

// Waits for a non-blocking connect to finish by the deadline.
Error finishConnect(int fd, Deadline deadline) {
  if (Error e = waitForSocket(fd, POLLOUT, deadline)) return e;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return Error::fromErrno("connect");
  if (soErr != 0) return Error::sys(soErr, "connect");
  return {};
}

Result<UniqueFd> dial(std::string_view server, bool tcp, Deadline deadline) {
  std::optional<HostPort> hp = splitHostPort(server);
  if (!hp) {
    bool colons = server.find(':') != server.rfind(':') && !server.starts_with("[");
    return Error::text(strf("address %s: %s", std::string(server).c_str(),
                            colons ? "too many colons in address" : "missing port in address"));
  }
  uint64_t port = 0;
  if (!parseUint64(hp->port, &port) || port > 65535)
    return Error::text(strf("address %s: invalid port", std::string(server).c_str()));
  ScopedIP ip;
  if (std::optional<ScopedIP> literal = parseScopedIP(hp->host)) {
    ip = std::move(*literal);
  } else {
    Result<HostAnswer> found = Resolver::system().lookupHostAnswer(hp->host, deadline);
    if (!found.ok()) return found.err;
    Result<Bytes> first = found.value.first(0);
    if (!first.ok()) return first.err;
    ip.address = std::move(first.value);
  }
  Result<SocketTarget> to = scopedSocketAddress(ip, static_cast<uint16_t>(port));
  if (!to.ok()) return Error::wrap(strf("address %s", std::string(server).c_str()), to.err);
  const SocketTarget& t = to.value;
  UniqueFd fd(::socket(t.address.ss_family,
                       (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::fromErrno("socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.address), t.length) != 0) {
    if (errno != EINPROGRESS) return Error::fromErrno("connect");
    if (Error e = finishConnect(fd.get(), deadline)) return e;
  }
  return fd;
}

// The CNAME records one answer may chain; a longer chain answers nothing.
constexpr size_t kMaxCnameChain = 8;

// A name as a reply gives it back: put in a question's wire form, then
// read as the decoder reads names, so that bytes a reply shows escaped
// (a raw UTF-8 label, a blank) compare equal to the bytes typed.
std::string replyForm(std::string_view name) {
  Result<Bytes> wire = encodeDNSName(name);
  if (wire.ok()) {
    Result<DnsName> back = decodeDNSName(wire.value, 0);
    if (back.ok()) return back.value.text;
  }
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

// The values of the records of type that answer question: owned by the
// question's name or by a name its CNAME records in the same reply lead to,
// names compared as the wire has them, ASCII letters without case. Anything
// else in the answer section is what the server (or a spoofer winning the
// race) says about names never asked.
std::vector<std::string> answersFor(const DnsResponse& reply, std::string_view question,
                                    uint16_t type) {
  std::vector<std::string> names{replyForm(question)};
  for (;;) {
    const DnsRecord* alias = nullptr;
    for (const DnsRecord& rec : reply.records)
      if (rec.type == kDnsTypeCNAME && equalsIgnoreCase(rec.name, names.back())) alias = &rec;
    if (!alias) break;
    if (names.size() > kMaxCnameChain) return {};
    names.push_back(alias->value);
  }
  std::vector<std::string> out;
  for (const DnsRecord& rec : reply.records) {
    if (rec.type != type) continue;
    for (const std::string& n : names)
      if (equalsIgnoreCase(rec.name, n)) {
        out.push_back(rec.value);
        break;
      }
  }
  return out;
}

std::atomic<bool> hostsPlainForced{false};

// One hosts line: its fields before any "#"; false when it holds no
// address and a name. fields is the caller's, reused line after line.
bool hostsLineFields(std::string_view line, std::vector<std::string_view>* fields) {
  line = line.substr(0, line.find('#'));
  splitFields(line, fields);
  return fields->size() >= 2;
}

// The forward lookup's state over the lines it is shown, in file order.
class HostsNameSearch {
 public:
  explicit HostsNameSearch(std::string_view name) : name_(name) {
    if (!name_.empty() && name_.back() == '.') name_.remove_suffix(1);
  }
  std::string_view name() const { return name_; }
  // Takes one line; false once the answer is complete.
  bool line(std::string_view text) {
    if (!hostsLineFields(text, &fields_)) return true;
    bool named = false;
    for (size_t i = 1; i < fields_.size() && !named; ++i)
      named = equalsIgnoreCase(fields_[i], name_);
    if (!named) return true;
    std::optional<Bytes> ip = parseIP(fields_[0]);
    if (!ip) return true;
    Bytes address = canonicalIP(*ip);
    Bytes& slot = address.size() == 4 ? v4_ : v6_;
    if (slot.empty()) slot = std::move(address);
    return v4_.empty() || v6_.empty();
  }
  std::vector<Bytes> found() const {
    std::vector<Bytes> out;
    for (const Bytes* b : {&v4_, &v6_})
      if (!b->empty()) out.push_back(*b);
    return out;
  }

 private:
  std::string_view name_;
  std::vector<std::string_view> fields_;
  Bytes v4_, v6_;
};

// Every line through the frame's line reader.
void scanHostsPlain(Reader& hosts, size_t maxLine,
                    const std::function<bool(std::string_view)>& line) {
  LineScanner lines(hosts, maxLine);
  std::string_view text;
  while (lines.next(&text))
    if (!line(text)) return;
}

// Only the lines that hold the name, found by a vector scan of each run of
// whole lines: a line without the name anywhere cannot list it.
void scanHostsForName(Reader& hosts, size_t maxLine, HostsNameSearch& search) {
  std::string needle;
  for (char c : search.name()) needle.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (needle.empty()) return;
  FoldedNeedles finder({needle});
  LineRuns blocks(hosts, maxLine);
  std::string_view run;
  while (blocks.next(&run)) {
    const char* p = run.data();
    const char* end = p + run.size();
    while (p < end) {
      const char* hit = finder.find(p, static_cast<size_t>(end - p));
      if (hit == nullptr) break;
      const void* before = memrchr(p, '\n', static_cast<size_t>(hit - p));
      const char* start = before ? static_cast<const char*>(before) + 1 : p;
      const void* after = std::memchr(hit, '\n', static_cast<size_t>(end - hit));
      const char* stop = after ? static_cast<const char*>(after) : end;
      if (!search.line(std::string_view(start, static_cast<size_t>(stop - start)))) return;
      if (stop == end) break;
      p = stop + 1;
    }
  }
}

std::vector<Bytes> hostsAddressesBy(Reader& hosts, std::string_view name, size_t maxLine,
                                    bool plain) {
  HostsNameSearch search(name);
  if (plain)
    scanHostsPlain(hosts, maxLine, [&](std::string_view line) { return search.line(line); });
  else
    scanHostsForName(hosts, maxLine, search);
  return search.found();
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (rest.empty() || rest[0] != ':') return std::nullopt;
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    rest = text.substr(colon);
  }
  out.port = std::string(rest.substr(1));
  if (out.port.empty() || out.host.find_first_of("[]") != std::string::npos ||
      out.port.find_first_of("[]") != std::string::npos)
    return std::nullopt;
  return out;
}

Result<Bytes> readDNSStreamReply(const StreamRead& read) {
  auto exactly = [&](uint8_t* buf, size_t n) -> Error {
    for (size_t got = 0; got < n;) {
      Result<size_t> r = read(buf + got, n - got);
      if (!r.ok()) return r.err;
      if (r.value == 0) return Error::text("read: unexpected end of stream");
      got += std::min(r.value, n - got);
    }
    return {};
  };
  uint8_t len[2];
  if (Error e = exactly(len, 2)) return e;
  size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
  if (n < 12) return Error::text("short DNS response");
  Bytes reply(n);
  if (Error e = exactly(reply.data(), n)) return e;
  return reply;
}

Result<Bytes> exchangeDNS(std::string_view server, ByteView query, std::chrono::nanoseconds timeout,
                          bool tcp) {
  auto now = std::chrono::steady_clock::now();
  Result<UniqueFd> fd = dial(server, tcp, now + timeout);
  if (!fd.ok()) return fd.err;
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view q(reinterpret_cast<const char*>(query.data()), query.size());
  if (!tcp) {
    if (Error e = writeWithDeadline(fd.value.get(), q, deadline)) return e;
    // Anyone who can reach this port can send datagrams to it: those that
    // answer another question are passed over until the real reply comes.
    Bytes reply(kUdpReplyBuffer);
    for (;;) {
      Result<size_t> got = readWithDeadline(fd.value.get(), reply.data(), reply.size(), deadline);
      if (!got.ok()) return got.err;
      if (!dnsReplyMatches(query, ByteView(reply.data(), got.value))) continue;
      reply.resize(got.value);
      return reply;
    }
  }
  if (query.size() > 65535) return Error::text("DNS query is too long");
  std::string framed;
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size() & 0xff));
  framed.append(q);
  if (Error e = writeWithDeadline(fd.value.get(), framed, deadline)) return e;
  return readDNSStreamReply(
      [&](uint8_t* buf, size_t n) { return readWithDeadline(fd.value.get(), buf, n, deadline); });
}

std::string firstNameServer(std::string_view resolvConf) {
  std::string out;
  bool found = false;
  forEachLine(resolvConf, [&](std::string_view line) {
    if (found) return;
    std::vector<std::string_view> f = fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") {
      out = std::string(f[1]);
      found = true;
    }
  });
  return out;
}

std::string readResolvConf() { return readConfigFile("/etc/resolv.conf"); }

ResolverConfig parseResolvConf(std::string_view text) {
  ResolverConfig c;
  bool haveSearch = false;
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0][0] == '#' || f[0][0] == ';') return;
    if (f[0] == "nameserver" && f.size() >= 2) {
      // Only literals: a name here would need this very resolver to reach it.
      std::optional<ScopedIP> ip = parseScopedIP(f[1]);
      if (!ip) return;
      bool v6 = !isIPv4Mapped(ip->address);
      std::string server;
      if (v6) server.push_back('[');
      server.append(formatIP(ip->address));
      if (!ip->scope.empty()) server.append("%").append(ip->scope);
      if (v6) server.push_back(']');
      server.append(":53");
      c.servers.push_back(std::move(server));
    } else if ((f[0] == "search" || (f[0] == "domain" && !haveSearch)) && f.size() >= 2) {
      haveSearch = f[0] == "search";
      c.search.clear();
      // "." is the root, which a name typed without a dot is asked as anyway.
      for (size_t i = 1; i < f.size(); ++i)
        if (f[i] != ".") c.search.emplace_back(f[i]);
    } else if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) {
        std::string_view o = f[i];
        uint64_t n = 0;
        if (o.starts_with("timeout:") && parseUint64(o.substr(8), &n) && n >= 1)
          c.timeoutSeconds = static_cast<int>(std::min<uint64_t>(n, 30));
        else if (o.starts_with("attempts:") && parseUint64(o.substr(9), &n) && n >= 1)
          c.attempts = static_cast<int>(std::min<uint64_t>(n, 5));
      }
    }
  });
  return c;
}

std::optional<ScopedIP> parseScopedIP(std::string_view text) {
  size_t percent = text.find('%');
  std::string_view scope;
  if (percent != std::string_view::npos) {
    scope = text.substr(percent + 1);
    text = text.substr(0, percent);
    // What an interface name can be: at most 15 bytes, none of them blank,
    // "/" or ":"; nor a bracket or "%", which would end the literal.
    if (scope.empty() || scope.size() > 15 || text.find(':') == std::string_view::npos)
      return std::nullopt;
    for (char c : scope)
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f ||
          std::string_view("/:[]%").find(c) != std::string_view::npos)
        return std::nullopt;
  }
  std::optional<Bytes> ip = parseIP(text);
  if (!ip || (!scope.empty() && isIPv4Mapped(*ip))) return std::nullopt;
  return ScopedIP{std::move(*ip), std::string(scope)};
}

Result<SocketTarget> scopedSocketAddress(const ScopedIP& ip, uint16_t port) {
  SocketTarget t;
  t.address = socketAddress(ip.address, port, &t.length);
  if (t.length == 0) return Error::sys(EINVAL, "connect");
  if (ip.scope.empty()) return t;
  if (t.address.ss_family != AF_INET6) return Error::sys(EINVAL, "connect");
  uint64_t index = 0;
  Result<NetInterface> found = parseUint64(ip.scope, &index) && index <= INT32_MAX
                                   ? interfaceByIndex(static_cast<int>(index))
                                   : interfaceByName(ip.scope);
  if (!found.ok()) {
    if (found.err.code() != 0) return found.err;
    return Error::text(strf("no such network interface %s", quote(ip.scope).c_str()));
  }
  reinterpret_cast<sockaddr_in6*>(&t.address)->sin6_scope_id =
      static_cast<uint32_t>(found.value.index);
  return t;
}

void forceHostsPlainScan(bool plain) { hostsPlainForced.store(plain, std::memory_order_relaxed); }

std::vector<Bytes> hostsAddresses(Reader& hosts, std::string_view name, size_t maxLine) {
  return hostsAddressesBy(hosts, name, maxLine, hostsPlainForced.load(std::memory_order_relaxed));
}

std::vector<std::string> hostsNames(Reader& hosts, ByteView ip, size_t maxLine) {
  Bytes address = canonicalIP(ip);
  std::vector<std::string_view> fields;
  std::vector<std::string> names;
  scanHostsPlain(hosts, maxLine, [&](std::string_view line) {
    if (!hostsLineFields(line, &fields)) return true;
    std::optional<Bytes> listed = parseIP(fields[0]);
    if (!listed || canonicalIP(*listed) != address) return true;
    names.assign(fields.begin() + 1, fields.end());
    return false;
  });
  return names;
}

std::string reverseDNSName(ByteView ip) {
  Bytes a = canonicalIP(ip);
  std::string out;
  if (a.size() == 4) {
    out = strf("%u.%u.%u.%u.in-addr.arpa.", a[3], a[2], a[1], a[0]);
    return out;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = a.size(); i-- > 0;) {
    out.push_back(kHex[a[i] & 15]);
    out.push_back('.');
    out.push_back(kHex[a[i] >> 4]);
    out.push_back('.');
  }
  out.append("ip6.arpa.");
  return out;
}

std::shared_ptr<Resolver::ServerOrder> Resolver::processOrder(
    const std::vector<std::string>& servers) {
  // Never freed: a lookup task of mtr may still run while the process ends.
  static auto* mutex = new std::mutex;
  static auto* orders = new std::map<std::vector<std::string>, std::shared_ptr<ServerOrder>>;
  std::lock_guard<std::mutex> lock(*mutex);
  std::shared_ptr<ServerOrder>& slot = (*orders)[servers];
  if (!slot) slot = std::make_shared<ServerOrder>();
  return slot;
}

Resolver Resolver::system() {
  Resolver r;
  r.config_ = parseResolvConf(readResolvConf());
  r.hostsPath_ = "/etc/hosts";
  r.plainHosts_ = hostsPlainForced.load(std::memory_order_relaxed);
  r.order_ = processOrder(r.config_.servers);
  return r;
}

Resolver Resolver::directed(std::string server) {
  Resolver r;
  r.config_ = parseResolvConf(readResolvConf());
  r.config_.servers = {std::move(server)};
  r.directed_ = true;
  r.order_ = processOrder(r.config_.servers);
  return r;
}

Resolver Resolver::fromTexts(std::string_view resolvConf, std::string hosts) {
  return withConfig(parseResolvConf(resolvConf), std::move(hosts), false);
}

Resolver Resolver::withConfig(ResolverConfig config, std::string hosts, bool directed) {
  Resolver r;
  r.config_ = std::move(config);
  r.hostsText_ = std::move(hosts);
  r.directed_ = directed;
  r.plainHosts_ = hostsPlainForced.load(std::memory_order_relaxed);
  return r;
}

void Resolver::readHosts(const std::function<void(Reader&)>& scan) const {
  if (hostsPath_.empty()) {
    TextReader text(hostsText_);
    scan(text);
    return;
  }
  // Never held up by a named pipe without a writer: anything but a regular
  // file names no host, as a missing file does.
  Result<Input> in = openRegularInput(hostsPath_);
  if (!in.ok()) return;
  scan(in.value);
}

std::vector<std::string> Resolver::serverOrder() const {
  std::lock_guard<std::mutex> lock(order_->mutex);
  if (!order_->filled) {
    order_->servers = config_.servers;
    order_->filled = true;
  }
  return order_->servers;
}

void Resolver::askLast(const std::string& server) const {
  std::lock_guard<std::mutex> lock(order_->mutex);
  std::vector<std::string>& s = order_->servers;
  auto it = std::find(s.begin(), s.end(), server);
  if (it != s.end()) std::rotate(it, it + 1, s.end());
}

struct Resolver::Question {
  DnsQuery query;
  std::optional<DnsResponse> answer;  // NOERROR or NXDOMAIN
  Error last;                         // why there is no answer yet
  bool failedThisTurn = false;        // the server asked now gave no usable reply
};

namespace {

// The UDP sockets of one lookup, one per server, each kept until the lookup
// ends so that a late reply to an earlier turn is still read.
struct LookupSockets {
  struct One {
    std::string server;
    UniqueFd fd;
  };
  std::vector<One> open;

  Result<int> to(const std::string& server, Deadline deadline) {
    for (const One& s : open)
      if (s.server == server) return s.fd.get();
    Result<UniqueFd> fd = dial(server, false, deadline);
    if (!fd.ok()) return fd.err;
    open.push_back({server, std::move(fd.value)});
    return open.back().fd.get();
  }
};

bool finalRCode(int rcode) { return rcode == 0 || rcode == kDnsRCodeNXDomain; }

}  // namespace

Error Resolver::ask(std::vector<Question>& questions, Deadline deadline) const {
  if (config_.servers.empty()) return Error::text("no DNS server configured");
  LookupSockets sockets;
  // An NXDOMAIN ends only its own question: servers that deny one family
  // say it to the AAAA question of a name whose A question they answer.
  auto unanswered = [&] {
    size_t n = 0;
    for (const Question& q : questions) n += !q.answer;
    return n;
  };
  // One reply read from server's socket while current has its turn.
  auto take = [&](ByteView reply, const std::string& server, const std::string& current) {
    for (Question& q : questions) {
      if (q.answer || !dnsReplyMatches(q.query.message, reply)) continue;
      Result<DnsResponse> r = parseDNSResponse(reply, q.query.id);
      if (r.ok() && r.value.truncated) {
        auto left = deadline - std::chrono::steady_clock::now();
        std::chrono::nanoseconds wait =
            std::min<std::chrono::nanoseconds>(std::chrono::seconds(config_.timeoutSeconds), left);
        Result<Bytes> whole = wait.count() > 0 ? exchangeDNS(server, q.query.message, wait, true)
                                               : Result<Bytes>(Error::sys(ETIMEDOUT));
        r = whole.ok() ? parseDNSResponse(whole.value, q.query.id) : Result<DnsResponse>(whole.err);
      }
      if (r.ok() && finalRCode(r.value.rcode)) {
        // Records that come with "no such name" contradict it: a broken or
        // hostile server's, never an address or a name of the one asked.
        if (r.value.rcode == kDnsRCodeNXDomain) r.value.records.clear();
        q.answer = std::move(r.value);
        return;
      }
      q.last =
          r.ok() ? Error::text(strf("DNS server returned %s", dnsRCodeName(r.value.rcode).c_str()))
                 : r.err;
      if (server == current) q.failedThisTurn = true;
      return;
    }
  };
  Bytes buffer(kUdpReplyBuffer);
  for (int attempt = 0; attempt < config_.attempts; ++attempt) {
    // Each round in the order as it stands: the servers that failed the
    // round before (or an earlier lookup) come last.
    for (const std::string& server : serverOrder()) {
      if (unanswered() == 0) return {};
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        for (Question& q : questions)
          if (!q.answer) q.last = Error::sys(ETIMEDOUT);
        return {};
      }
      Deadline turnEnd = std::min(deadline, now + std::chrono::seconds(config_.timeoutSeconds));
      Result<int> fd = sockets.to(server, turnEnd);
      if (!fd.ok()) {
        for (Question& q : questions)
          if (!q.answer) q.last = fd.err;
        askLast(server);
        continue;
      }
      for (Question& q : questions) {
        q.failedThisTurn = false;
        if (q.answer) continue;
        // A refusal reported here is the server's answer to an earlier
        // datagram; this one is sent again, and its own fate is read.
        ssize_t sent = -1;
        for (int tries = 0; tries < 2 && sent < 0; ++tries) {
          sent = ::send(fd.value, q.query.message.data(), q.query.message.size(), MSG_NOSIGNAL);
          if (sent < 0 && errno != ECONNREFUSED && errno != EINTR) break;
        }
        if (sent < 0) {
          q.last = Error::fromErrno("write");
          q.failedThisTurn = true;
        }
      }
      // Replies from every server asked so far count until the turn ends:
      // this server's, and late ones to an earlier turn.
      for (;;) {
        bool waiting = false;
        for (const Question& q : questions) waiting = waiting || (!q.answer && !q.failedThisTurn);
        if (!waiting || unanswered() == 0) break;
        std::vector<pollfd> polls;
        for (const LookupSockets::One& s : sockets.open) polls.push_back({s.fd.get(), POLLIN, 0});
        auto left = turnEnd - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          for (Question& q : questions)
            if (!q.answer && !q.failedThisTurn) q.last = Error::sys(ETIMEDOUT);
          break;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        int ready =
            ::poll(polls.data(), polls.size(), static_cast<int>(std::min<int64_t>(ms, 60000)));
        if (ready < 0 && errno != EINTR) {
          Error e = Error::fromErrno("poll");
          for (Question& q : questions)
            if (!q.answer) q.last = e;
          return {};
        }
        for (size_t i = 0; ready > 0 && i < polls.size(); ++i) {
          if (polls[i].revents == 0) continue;
          const std::string from = sockets.open[i].server;
          for (;;) {
            ssize_t n = ::recv(polls[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
              if (errno == EINTR) continue;
              if (errno == EAGAIN || errno == EWOULDBLOCK) break;
              // A refusal (ICMP) of that server: no reply from it this turn.
              Error e = Error::fromErrno("read");
              if (from == server)
                for (Question& q : questions)
                  if (!q.answer) {
                    q.last = e;
                    q.failedThisTurn = true;
                  }
              break;
            }
            take(ByteView(buffer.data(), static_cast<size_t>(n)), from, server);
          }
        }
      }
      bool failed = false;
      for (const Question& q : questions) failed = failed || !q.answer;
      if (failed && unanswered() != 0) askLast(server);
    }
  }
  return {};
}

Result<std::vector<Bytes>> HostAnswer::whole() const {
  std::vector<Bytes> all = v4;
  all.insert(all.end(), v6.begin(), v6.end());
  if (all.empty())
    if (Error missing = unanswered()) return missing;
  return all;
}

Result<Bytes> HostAnswer::first(int family) const {
  for (int f : {4, 6}) {
    if (family != 0 && family != f) continue;
    const std::vector<Bytes>& found = f == 4 ? v4 : v6;
    if (!found.empty()) return found.front();
  }
  for (int f : {4, 6}) {
    if (family != 0 && family != f) continue;
    if (const Error& missing = f == 4 ? unanswered4 : unanswered6) return missing;
  }
  return Bytes();
}

Error HostAnswer::unanswered() const { return unanswered4 ? unanswered4 : unanswered6; }

Result<std::vector<Bytes>> Resolver::lookupHost(std::string_view name, Deadline deadline) const {
  Result<HostAnswer> a = lookupHostAnswer(name, deadline);
  if (!a.ok()) return a.err;
  return a.value.whole();
}

Result<HostAnswer> Resolver::lookupHostAnswer(std::string_view name, Deadline deadline) const {
  HostAnswer out;
  auto keep = [&](const Bytes& ip) { (ip.size() == 4 ? out.v4 : out.v6).push_back(ip); };
  if (std::optional<Bytes> literal = parseIP(name)) {
    keep(canonicalIP(*literal));
    return out;
  }
  std::string what = strf("lookup %s", std::string(name).c_str());
  if (!directed_) {
    std::vector<Bytes> listed;
    readHosts([&](Reader& hosts) {
      listed = hostsAddressesBy(hosts, name, LineScanner::kMaxLine, plainHosts_);
    });
    for (const Bytes& ip : listed) keep(ip);
    if (!listed.empty()) return out;
  }

  // A search candidate that cannot be asked (a label too long, a bad entry)
  // is no answer for the name typed, whose own outcome is the one reported.
  std::vector<std::string> candidates;
  if (name.find('.') == std::string_view::npos)
    for (const std::string& s : config_.search) {
      std::string candidate = std::string(name) + "." + s;
      if (encodeDNSName(candidate).ok()) candidates.push_back(std::move(candidate));
    }
  candidates.emplace_back(name);

  static constexpr uint16_t kTypes[] = {kDnsTypeA, kDnsTypeAAAA};
  Error last;
  for (const std::string& candidate : candidates) {
    out = HostAnswer();
    std::vector<Question> questions;
    Error unbuilt;
    for (uint16_t type : kTypes) {
      // A fresh ID per question, so a late reply to another never counts.
      Result<DnsQuery> q = buildDNSQuery(candidate, type);
      if (!q.ok()) {
        unbuilt = q.err;
        break;
      }
      questions.push_back({std::move(q.value), std::nullopt, {}, false});
    }
    if (unbuilt) {
      last = unbuilt;
      continue;
    }
    if (Error e = ask(questions, deadline)) {
      last = e;
      continue;
    }
    bool answered = false, missing = false, gone = false;
    for (size_t i = 0; i < questions.size(); ++i)
      gone = gone || (questions[i].answer && questions[i].answer->rcode == kDnsRCodeNXDomain);
    for (size_t i = 0; i < questions.size(); ++i) {
      const Question& q = questions[i];
      if (!q.answer) {
        // Neither question found an address and a server said the name
        // does not exist: that, not the silence, is the outcome.
        if (gone) continue;
        last = q.last;
        std::string which =
            strf("%s: no answer to the %s question", what.c_str(), dnsTypeName(kTypes[i]).c_str());
        if (candidate != name) which.append(" for ").append(candidate);
        (kTypes[i] == kDnsTypeA ? out.unanswered4 : out.unanswered6) = Error::wrap(which, q.last);
        missing = true;
        continue;
      }
      answered = true;
      for (const std::string& value : answersFor(*q.answer, candidate, kTypes[i]))
        if (std::optional<Bytes> ip = parseIP(value)) keep(canonicalIP(*ip));
    }
    if (!out.v4.empty() || !out.v6.empty()) return out;
    // The name exists, and one question went unanswered: what the other
    // found (no address of its family) says nothing of the missing one.
    if (answered && missing && !gone) return out;
  }
  if (last) return Error::wrap(what, last);
  return Error::text(what + ": no such host");
}

Result<std::vector<std::string>> Resolver::lookupAddr(ByteView ip, Deadline deadline) const {
  Bytes address = canonicalIP(ip);
  if (!directed_) {
    std::vector<std::string> names;
    readHosts([&](Reader& hosts) { names = hostsNames(hosts, address); });
    if (!names.empty()) return names;
  }
  const std::string question = reverseDNSName(address);
  std::string what = strf("lookup %s", formatIP(address).c_str());
  Result<DnsQuery> q = buildDNSQuery(question, kDnsTypePTR);
  if (!q.ok()) return Error::wrap(what, q.err);
  std::vector<Question> questions;
  questions.push_back({std::move(q.value), std::nullopt, {}, false});
  if (Error e = ask(questions, deadline)) return Error::wrap(what, e);
  if (!questions[0].answer) return Error::wrap(what, questions[0].last);
  return answersFor(*questions[0].answer, question, kDnsTypePTR);
}

ReverseNames::ReverseNames(std::chrono::nanoseconds perLookup)
    : lookup_([resolver = Resolver::system(), perLookup](ByteView ip) {
        return resolver.lookupAddr(ip, timeoutContext(perLookup));
      }) {}

std::optional<std::string> ReverseNames::first(ByteView ip) {
  std::string key(ip.begin(), ip.end());
  auto it = names_.find(key);
  if (it != names_.end()) return it->second;
  std::optional<std::string> name;
  Result<std::vector<std::string>> found = lookup_(ip);
  if (found.ok() && !found.value.empty() && !found.value.front().empty()) {
    name = found.value.front();
    if (name->size() > 1 && name->back() == '.') name->pop_back();
  }
  names_.emplace(std::move(key), name);
  return name;
}

}  // namespace kez
