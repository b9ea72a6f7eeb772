#include "nettools/resolver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

// Reads exactly n bytes from a stream.
Error readExactly(int fd, uint8_t* buf, size_t n, Deadline deadline) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = readWithDeadline(fd, buf + got, n - got, deadline);
    if (!r.ok()) return r.err;
    if (r.value == 0) return Error::text("read: unexpected end of stream");
    got += r.value;
  }
  return {};
}

// The CNAME records one answer may chain; a longer chain answers nothing.
constexpr size_t kMaxCnameChain = 8;

// The values of the records of type that answer question: owned by the
// question's name or by a name its CNAME records in the same reply lead to,
// names compared without case. Anything else in the answer section is what
// the server (or a spoofer winning the race) says about names never asked.
std::vector<std::string> answersFor(const DnsResponse& reply, std::string_view question,
                                    uint16_t type) {
  std::vector<std::string> names{std::string(question)};
  if (names.back().empty() || names.back().back() != '.') names.back().push_back('.');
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
  uint8_t len[2];
  if (Error e = readExactly(fd.value.get(), len, 2, deadline)) return e;
  size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
  if (n < 12) return Error::text("short DNS response");
  Bytes reply(n);
  if (Error e = readExactly(fd.value.get(), reply.data(), n, deadline)) return e;
  return reply;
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
  HostsNameSearch search(name);
  if (hostsPlainForced.load(std::memory_order_relaxed))
    scanHostsPlain(hosts, maxLine, [&](std::string_view line) { return search.line(line); });
  else
    scanHostsForName(hosts, maxLine, search);
  return search.found();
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

Resolver Resolver::system() {
  Resolver r;
  r.config_ = parseResolvConf(readResolvConf());
  r.hostsPath_ = "/etc/hosts";
  return r;
}

Resolver Resolver::directed(std::string server) {
  Resolver r;
  r.config_ = parseResolvConf(readResolvConf());
  r.config_.servers = {std::move(server)};
  r.directed_ = true;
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

Result<DnsResponse> Resolver::ask(std::string_view name, uint16_t type, Deadline deadline) const {
  if (config_.servers.empty()) return Error::text("no DNS server configured");
  Error last;
  for (int attempt = 0; attempt < config_.attempts; ++attempt) {
    // Each round in the order as it stands: the servers that failed the
    // round before (or an earlier question) come last.
    for (const std::string& server : serverOrder()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Error::sys(ETIMEDOUT);
      std::chrono::nanoseconds timeout =
          std::min<std::chrono::nanoseconds>(std::chrono::seconds(config_.timeoutSeconds), left);
      // A fresh ID per question, so a late reply to an earlier one never counts.
      Result<DnsQuery> q = buildDNSQuery(name, type);
      if (!q.ok()) return q.err;
      Result<DnsResponse> r = askServer(server, q.value, timeout);
      if (r.ok() && (r.value.rcode == 0 || r.value.rcode == kDnsRCodeNXDomain)) return r;
      last = r.ok()
                 ? Error::text(strf("DNS server returned %s", dnsRCodeName(r.value.rcode).c_str()))
                 : r.err;
      askLast(server);
    }
  }
  return last;
}

Result<DnsResponse> Resolver::askServer(const std::string& server, const DnsQuery& q,
                                        std::chrono::nanoseconds timeout) const {
  Result<Bytes> raw = exchangeDNS(server, q.message, timeout, false);
  if (!raw.ok()) return raw.err;
  Result<DnsResponse> r = parseDNSResponse(raw.value, q.id);
  if (r.ok() && r.value.truncated) {
    raw = exchangeDNS(server, q.message, timeout, !directed_);
    if (!raw.ok()) return raw.err;
    r = parseDNSResponse(raw.value, q.id);
  }
  return r;
}

Result<std::vector<Bytes>> HostAnswer::whole() const {
  if (unanswered4) return unanswered4;
  if (unanswered6) return unanswered6;
  std::vector<Bytes> all = v4;
  all.insert(all.end(), v6.begin(), v6.end());
  return all;
}

Result<Bytes> HostAnswer::first(int family) const {
  for (int f : {4, 6}) {
    if (family != 0 && family != f) continue;
    if (const Error& missing = f == 4 ? unanswered4 : unanswered6) return missing;
    const std::vector<Bytes>& found = f == 4 ? v4 : v6;
    if (!found.empty()) return found.front();
  }
  return Bytes();
}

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
    readHosts([&](Reader& hosts) { listed = hostsAddresses(hosts, name); });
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

  Error last;
  for (const std::string& candidate : candidates) {
    out = HostAnswer();
    bool answered = false, missing = false;
    for (uint16_t type : {kDnsTypeA, kDnsTypeAAAA}) {
      Result<DnsResponse> r = ask(candidate, type, deadline);
      if (!r.ok()) {
        last = r.err;
        std::string which =
            strf("%s: no answer to the %s question", what.c_str(), dnsTypeName(type).c_str());
        if (candidate != name) which.append(" for ").append(candidate);
        (type == kDnsTypeA ? out.unanswered4 : out.unanswered6) = Error::wrap(which, r.err);
        missing = true;
        continue;
      }
      // A name that does not exist has no other records either.
      if (r.value.rcode == kDnsRCodeNXDomain) {
        answered = missing = false;
        break;
      }
      answered = true;
      for (const std::string& value : answersFor(r.value, candidate, type))
        if (std::optional<Bytes> ip = parseIP(value)) keep(canonicalIP(*ip));
    }
    // The name exists: what one question found, or that it has no address
    // of that family, says nothing of the question that went unanswered.
    if (answered && missing) return out;
    if (!out.v4.empty() || !out.v6.empty()) return out;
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
  Result<DnsResponse> r = ask(question, kDnsTypePTR, deadline);
  if (!r.ok()) return Error::wrap(strf("lookup %s", formatIP(address).c_str()), r.err);
  return answersFor(r.value, question, kDnsTypePTR);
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
