#include "nettools/resolver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "frame/accounts.h"
#include "frame/files.h"
#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "netconfig/ip_literal.h"

namespace kez {

namespace {

// Hosts files made from block lists reach megabytes; beyond this one is
// taken as unreadable (empty).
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
  Bytes ip;
  if (std::optional<Bytes> literal = parseIP(hp->host)) {
    ip = canonicalIP(*literal);
  } else {
    Result<std::vector<Bytes>> found = Resolver::system().lookupHost(hp->host, deadline);
    if (!found.ok()) return found.err;
    ip = found.value.front();
  }
  socklen_t sslen;
  sockaddr_storage ss = socketAddress(ip, static_cast<uint16_t>(port), &sslen);
  if (sslen == 0) return Error::sys(EINVAL, "connect");
  UniqueFd fd(
      ::socket(ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::fromErrno("socket");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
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
      std::optional<Bytes> ip = parseIP(f[1]);
      if (!ip) return;
      std::string text = formatIP(*ip);
      std::string server;
      if (!isIPv4Mapped(*ip)) server.push_back('[');
      server.append(text);
      if (!isIPv4Mapped(*ip)) server.push_back(']');
      server.append(":53");
      c.servers.push_back(std::move(server));
    } else if ((f[0] == "search" || (f[0] == "domain" && !haveSearch)) && f.size() >= 2) {
      haveSearch = f[0] == "search";
      c.search.clear();
      for (size_t i = 1; i < f.size(); ++i) c.search.emplace_back(f[i]);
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

std::vector<HostsEntry> parseHosts(std::string_view text) {
  std::vector<HostsEntry> out;
  forEachLine(text, [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 2) return;
    std::optional<Bytes> ip = parseIP(f[0]);
    if (!ip) return;
    HostsEntry e;
    e.address = canonicalIP(*ip);
    for (size_t i = 1; i < f.size(); ++i) e.names.emplace_back(f[i]);
    out.push_back(std::move(e));
  });
  return out;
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

Resolver Resolver::system() { return fromTexts(readResolvConf(), readConfigFile("/etc/hosts")); }

Resolver Resolver::directed(std::string server) {
  Resolver r;
  r.config_ = parseResolvConf(readResolvConf());
  r.config_.servers = {std::move(server)};
  r.directed_ = true;
  return r;
}

Resolver Resolver::fromTexts(std::string_view resolvConf, std::string_view hosts) {
  Resolver r;
  r.config_ = parseResolvConf(resolvConf);
  r.hosts_ = parseHosts(hosts);
  return r;
}

Resolver Resolver::withConfig(ResolverConfig config, std::vector<HostsEntry> hosts, bool directed) {
  Resolver r;
  r.config_ = std::move(config);
  r.hosts_ = std::move(hosts);
  r.directed_ = directed;
  return r;
}

Result<DnsResponse> Resolver::ask(std::string_view name, uint16_t type, Deadline deadline) const {
  if (config_.servers.empty()) return Error::text("no DNS server configured");
  Error last;
  for (int attempt = 0; attempt < config_.attempts; ++attempt) {
    for (const std::string& server : config_.servers) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Error::sys(ETIMEDOUT);
      std::chrono::nanoseconds timeout =
          std::min<std::chrono::nanoseconds>(std::chrono::seconds(config_.timeoutSeconds), left);
      // A fresh ID per question, so a late reply to an earlier one never counts.
      Result<DnsQuery> q = buildDNSQuery(name, type);
      if (!q.ok()) return q.err;
      Result<Bytes> raw = exchangeDNS(server, q.value.message, timeout, false);
      if (!raw.ok()) {
        last = raw.err;
        continue;
      }
      Result<DnsResponse> r = parseDNSResponse(raw.value, q.value.id);
      if (r.ok() && r.value.truncated) {
        raw = exchangeDNS(server, q.value.message, timeout, !directed_);
        if (!raw.ok()) {
          last = raw.err;
          continue;
        }
        r = parseDNSResponse(raw.value, q.value.id);
      }
      if (!r.ok()) {
        last = r.err;
        continue;
      }
      if (r.value.rcode == 0 || r.value.rcode == kDnsRCodeNXDomain) return r;
      last = Error::text(strf("DNS server returned %s", dnsRCodeName(r.value.rcode).c_str()));
    }
  }
  return last;
}

Result<std::vector<Bytes>> Resolver::lookupHost(std::string_view name, Deadline deadline) const {
  if (std::optional<Bytes> literal = parseIP(name))
    return std::vector<Bytes>{canonicalIP(*literal)};
  std::vector<Bytes> v4, v6;
  auto keep = [&](const Bytes& ip) { (ip.size() == 4 ? v4 : v6).push_back(ip); };
  auto joined = [&] {
    std::vector<Bytes> all = std::move(v4);
    all.insert(all.end(), v6.begin(), v6.end());
    return all;
  };
  std::string what = strf("lookup %s", std::string(name).c_str());
  if (!directed_) {
    std::string_view bare = name;
    if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    for (const HostsEntry& e : hosts_)
      for (const std::string& n : e.names)
        if (equalsIgnoreCase(n, bare)) {
          keep(e.address);
          break;
        }
    if (!v4.empty() || !v6.empty()) return joined();
  }

  std::vector<std::string> candidates;
  if (name.find('.') == std::string_view::npos)
    for (const std::string& s : config_.search) candidates.push_back(std::string(name) + "." + s);
  candidates.emplace_back(name);

  Error last;
  for (const std::string& candidate : candidates) {
    for (uint16_t type : {kDnsTypeA, kDnsTypeAAAA}) {
      Result<DnsResponse> r = ask(candidate, type, deadline);
      if (!r.ok()) {
        last = r.err;
        continue;
      }
      // A name that does not exist has no other records either.
      if (r.value.rcode == kDnsRCodeNXDomain) break;
      for (const std::string& value : answersFor(r.value, candidate, type))
        if (std::optional<Bytes> ip = parseIP(value)) keep(canonicalIP(*ip));
    }
    if (!v4.empty() || !v6.empty()) return joined();
  }
  if (last) return Error::wrap(what, last);
  return Error::text(what + ": no such host");
}

Result<std::vector<std::string>> Resolver::lookupAddr(ByteView ip, Deadline deadline) const {
  Bytes address = canonicalIP(ip);
  std::vector<std::string> names;
  if (!directed_) {
    for (const HostsEntry& e : hosts_)
      if (e.address == address) names.insert(names.end(), e.names.begin(), e.names.end());
    if (!names.empty()) return names;
  }
  const std::string question = reverseDNSName(address);
  Result<DnsResponse> r = ask(question, kDnsTypePTR, deadline);
  if (!r.ok()) return Error::wrap(strf("lookup %s", formatIP(address).c_str()), r.err);
  return answersFor(r.value, question, kDnsTypePTR);
}

}  // namespace kez
