// The host-name resolver of the network clients, and the DNS exchange under
// it and dig.
//
// The binary is static and loads no name-service modules, so the resolver
// is kez's own: an IP literal stands for itself; /etc/hosts is read first;
// then DNS questions (A and AAAA, or PTR under in-addr.arpa and ip6.arpa)
// go through the message codec to the "nameserver" lines of
// /etc/resolv.conf in order, honouring "options timeout:N attempts:N" and
// "search". A directed resolver sends every question, the repetition of a
// truncated reply included, over UDP to one given server and ignores the
// hosts file and the configured servers. Nothing is cached: every lookup
// asks anew. One deadline bounds a whole lookup across servers and
// attempts; an expired one is ETIMEDOUT.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/bytes.h"
#include "frame/error.h"
#include "netconfig/socket_deadline.h"
#include "nettools/dns_message.h"

namespace kez {

// HOST:PORT or [HOST]:PORT with exactly one ":" outside the brackets, a
// non-empty port and no brackets around anything but the whole host.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view text);

// One exchange over one connection to server (host:port, the host an IP
// literal or a name the system resolver finds), closed before it returns.
// The connection is made within timeout; from then on a fresh deadline of
// timeout covers the rest. UDP: one datagram out, and datagrams read until
// one may be its reply (dnsReplyMatches) or the deadline passes.
// TCP: both directions framed by a two-byte length; a reply shorter than a
// header is "short DNS response".
Result<Bytes> exchangeDNS(std::string_view server, ByteView query, std::chrono::nanoseconds timeout,
                          bool tcp);

// What /etc/resolv.conf configures.
struct ResolverConfig {
  std::vector<std::string> servers;  // host:port, port 53 added
  std::vector<std::string> search;
  int timeoutSeconds = 2;  // per question
  int attempts = 2;        // rounds over the servers
};
ResolverConfig parseResolvConf(std::string_view text);

// The second field of the first "nameserver" line with one, as written, or "".
std::string firstNameServer(std::string_view resolvConf);
// The text of /etc/resolv.conf, or "" when it cannot be read.
std::string readResolvConf();

// The hosts file: address and names per line, "#" to the line's end a comment.
struct HostsEntry {
  Bytes address;  // 4 or 16 bytes
  std::vector<std::string> names;
};
std::vector<HostsEntry> parseHosts(std::string_view text);

// "4.3.2.1.in-addr.arpa." or the nibbles under "ip6.arpa."; ip is 4 or 16
// bytes (IPv4-mapped counts as IPv4).
std::string reverseDNSName(ByteView ip);

// The deadline span from now that bounds one lookup.
inline Deadline timeoutContext(std::chrono::nanoseconds span) {
  return std::chrono::steady_clock::now() + span;
}

class Resolver {
 public:
  // The system resolver over /etc/hosts and /etc/resolv.conf, read now.
  static Resolver system();
  // Every question over UDP to server (host:port); the options and search
  // list of /etc/resolv.conf still apply, its servers and the hosts file not.
  static Resolver directed(std::string server);
  // From given texts, or a given configuration (for tests).
  static Resolver fromTexts(std::string_view resolvConf, std::string_view hosts);
  static Resolver withConfig(ResolverConfig config, std::vector<HostsEntry> hosts, bool directed);

  // The addresses of name (4 or 16 bytes each), IPv4 first, each family in
  // the order found. Only records owned by the name asked, or by a name at
  // most 8 CNAME records of the same reply lead to, count; reverse lookups
  // keep PTR records on the same terms. Errors: "lookup NAME: no such host" when nothing has
  // the name or it has no address, else "lookup NAME: " and the last error.
  Result<std::vector<Bytes>> lookupHost(std::string_view name, Deadline deadline) const;
  // The names of ip as found: the hosts file's names without a final ".",
  // DNS names with it. No name is an empty list, not an error; errors are
  // those of the exchange ("lookup ADDRESS: ...").
  Result<std::vector<std::string>> lookupAddr(ByteView ip, Deadline deadline) const;

  const ResolverConfig& config() const { return config_; }

 private:
  // The reply of the first server that answers NOERROR or NXDOMAIN.
  Result<DnsResponse> ask(std::string_view name, uint16_t type, Deadline deadline) const;

  ResolverConfig config_;
  std::vector<HostsEntry> hosts_;
  bool directed_ = false;
};

}  // namespace kez
