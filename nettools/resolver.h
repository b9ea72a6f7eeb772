// The host-name resolver of the network clients, and the DNS exchange under
// it and dig.
//
// The binary is static and loads no name-service modules, so the resolver
// is kez's own: an IP literal stands for itself; /etc/hosts is read first;
// then DNS questions (A and AAAA, or PTR under in-addr.arpa and ip6.arpa)
// go through the message codec to the "nameserver" lines of
// /etc/resolv.conf in order, honouring "options timeout:N attempts:N" and
// "search". A directed resolver sends every question over UDP to one given
// server, and a truncated reply's repetition over TCP to the same server;
// it ignores the hosts file and the configured servers. A resolver caches
// no answer: every lookup asks anew; a run that shows many addresses keeps
// its own ReverseNames. One deadline bounds a whole lookup across servers
// and attempts; an expired one is ETIMEDOUT.
//
// The questions of one name (A and AAAA) go out together, over one UDP
// socket per server that stays open for the whole lookup: a reply that
// comes after its turn (a slow server, a lost first datagram) still counts
// while the lookup lasts. A question that a server leaves unanswered
// (silent, SERVFAIL, REFUSED) costs only its own wait: the other
// question's answer is used, and the caller is told which question went
// unanswered.
//
// The order in which servers are asked is the process's: a server that
// gives a question no usable reply goes behind the others for every later
// question of the process, whichever lookup asks it, so a silent server
// costs its wait once in a run instead of once per lookup.
//
// The hosts file is read at every lookup as a stream, in 64 KiB blocks,
// and the reading stops as soon as the answer is known: memory stays one
// block (and one line) whatever the file's size, and a name near the top
// of a large block list costs a few reads. A forward lookup first looks
// for the name in each block of whole lines and parses only the lines that
// hold it; forceHostsPlainScan makes it parse every line instead, the
// reference the fast way is tested against. A resolver reads the switch
// when it is made.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/bytes.h"
#include "frame/error.h"
#include "frame/input.h"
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

// The reply of an exchange over a stream, taken from read (what it got, 0
// at the end of the stream): a two-byte length, then that many bytes. A
// length below a header is "short DNS response"; a stream that ends early
// is "read: unexpected end of stream".
using StreamRead = std::function<Result<size_t>(uint8_t* buf, size_t n)>;
Result<Bytes> readDNSStreamReply(const StreamRead& read);

// An IP literal as a server may be written: IPv4, or IPv6 with an optional
// scope after "%", the name of an interface or its decimal index
// (fe80::1%br0, fe80::1%2), as a link-local server needs: at most 15 bytes,
// none blank, "/", ":", "[", "]" or "%". An IPv4 literal takes no scope.
struct ScopedIP {
  Bytes address;      // 16 bytes, IPv4 as IPv4-mapped
  std::string scope;  // "" for none
};
std::optional<ScopedIP> parseScopedIP(std::string_view text);

// The socket address of a literal and a port (host order). A scope becomes
// the index of the interface it names; one that names no interface fails
// with "no such network interface %q".
struct SocketTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
};
Result<SocketTarget> scopedSocketAddress(const ScopedIP& ip, uint16_t port);

// What /etc/resolv.conf configures.
struct ResolverConfig {
  std::vector<std::string> servers;  // host:port, port 53 added
  std::vector<std::string> search;   // "." and empty entries left out
  int timeoutSeconds = 2;            // per question
  int attempts = 2;                  // rounds over the servers
};
ResolverConfig parseResolvConf(std::string_view text);

// The second field of the first "nameserver" line with one, as written, or "".
std::string firstNameServer(std::string_view resolvConf);
// The text of /etc/resolv.conf, or "" when it cannot be read.
std::string readResolvConf();

// The hosts file: an address and its names per line, "#" to the line's end
// a comment, fields apart by white space; a line whose first field is no
// address is passed over. Lines are read as LineScanner reads them (a line
// of maxLine bytes or more ends the reading, as a read error does; what was
// found until then stands).
//
// The addresses of name (compared without ASCII case, one final "." of it
// ignored): the first address of each family that a line gives it, IPv4
// first. The reading stops once both families are found.
// The switch is read at the start of the call.
std::vector<Bytes> hostsAddresses(Reader& hosts, std::string_view name,
                                  size_t maxLine = LineScanner::kMaxLine);
// The names of ip on the first line that gives that address (IPv4-mapped
// counts as IPv4), or none.
std::vector<std::string> hostsNames(Reader& hosts, ByteView ip,
                                    size_t maxLine = LineScanner::kMaxLine);
// While set, hostsAddresses and the resolvers made meanwhile parse every
// line, so that a test can run a lookup both ways and compare.
void forceHostsPlainScan(bool plain);

// "4.3.2.1.in-addr.arpa." or the nibbles under "ip6.arpa."; ip is 4 or 16
// bytes (IPv4-mapped counts as IPv4).
std::string reverseDNSName(ByteView ip);

// The deadline span from now that bounds one lookup.
inline Deadline timeoutContext(std::chrono::nanoseconds span) {
  return std::chrono::steady_clock::now() + span;
}

// A forward lookup family by family: the addresses of each in the order
// found, and for a family whose question no server answered, the error that
// says so ("lookup NAME: no answer to the AAAA question: ..."). At most one
// family is unanswered: a lookup in which neither question was answered
// fails as a whole.
struct HostAnswer {
  std::vector<Bytes> v4, v6;  // 4 and 16 bytes
  Error unanswered4, unanswered6;

  // Every address that came, IPv4 first; when none came, the error of the
  // question that went unanswered (an empty list when both were answered).
  Result<std::vector<Bytes>> whole() const;
  // The first address of family (4 or 6; 0 for either, IPv4 first) that
  // came; when none did, the error of an unanswered question of that
  // family, else an empty address.
  Result<Bytes> first(int family) const;
  // The error of the question that went unanswered, or none.
  Error unanswered() const;
};

class Resolver {
 public:
  // The system resolver over /etc/hosts and /etc/resolv.conf: the
  // configuration read now, the hosts file at every lookup.
  static Resolver system();
  // Every question over UDP to server (host:port); the options and search
  // list of /etc/resolv.conf still apply, its servers and the hosts file not.
  static Resolver directed(std::string server);
  // From given texts, or a given configuration and hosts text (for tests).
  static Resolver fromTexts(std::string_view resolvConf, std::string hosts);
  static Resolver withConfig(ResolverConfig config, std::string hosts, bool directed);

  // The addresses of name (4 or 16 bytes each), IPv4 first, each family in
  // the order found. Only records owned by the name asked, or by a name at
  // most 8 CNAME records of the same reply lead to, count (names compared
  // as the wire has them, ASCII letters without case); reverse lookups keep
  // PTR records on the same terms. A search candidate that cannot be put in
  // a question is passed over. Errors: "lookup NAME: no such host" when
  // nothing has the name or it has no address, else "lookup NAME: " and the
  // last error. When one family's question gets no answer from any server,
  // the other family's addresses are the result; only when there are none
  // is the error "lookup NAME: no answer to the A question" (or AAAA),
  // " for CANDIDATE" when that was a search candidate, ": " and the last
  // error. Each question runs its own course: an NXDOMAIN to one (some
  // servers give it to the family they deny) leaves the other to be
  // answered, in whichever order the replies come, and the records an
  // NXDOMAIN carries are never taken.
  Result<std::vector<Bytes>> lookupHost(std::string_view name, Deadline deadline) const;
  // The same lookup, family by family, for a caller that tells the user
  // which question went unanswered.
  Result<HostAnswer> lookupHostAnswer(std::string_view name, Deadline deadline) const;
  // The names of ip as found: the hosts file's names without a final ".",
  // DNS names with it. No name is an empty list, not an error; errors are
  // those of the exchange ("lookup ADDRESS: ...").
  Result<std::vector<std::string>> lookupAddr(ByteView ip, Deadline deadline) const;

  const ResolverConfig& config() const { return config_; }

 private:
  struct Question;
  // Asks every question until each has its answer (NOERROR or NXDOMAIN,
  // the latter without its records), every attempt has been made or the
  // deadline passes; what became of each is in the question, whatever the
  // order the replies came in. Fails only when there is no server to ask.
  Error ask(std::vector<Question>& questions, Deadline deadline) const;
  // The order the next question asks the servers in, and moving one that
  // failed behind the others.
  std::vector<std::string> serverOrder() const;
  void askLast(const std::string& server) const;
  // Calls scan with the hosts file as a reader; nothing when it cannot be
  // opened.
  void readHosts(const std::function<void(Reader&)>& scan) const;

  ResolverConfig config_;
  std::string hostsPath_;  // read at each lookup; "" for hostsText_
  std::string hostsText_;
  bool directed_ = false;
  bool plainHosts_ = false;  // forceHostsPlainScan when the resolver was made
  // The servers in asking order, filled from config_ at the first question.
  // The system's and the directed resolvers of a process share one per
  // server list; copies of a resolver share theirs. Lookups may run on
  // several threads.
  struct ServerOrder {
    std::mutex mutex;
    bool filled = false;
    std::vector<std::string> servers;
  };
  // The one order of the process for a list of servers.
  static std::shared_ptr<ServerOrder> processOrder(const std::vector<std::string>& servers);
  std::shared_ptr<ServerOrder> order_ = std::make_shared<ServerOrder>();
};

// Reverse names for a run that shows many addresses: each address is asked
// once, and what it gave (a name or none) stands for the rest of the run.
// One belongs to one run and is never shared between runs.
class ReverseNames {
 public:
  using Lookup = std::function<Result<std::vector<std::string>>(ByteView ip)>;
  // Through the system resolver (its configuration read now), each lookup
  // bounded by perLookup.
  explicit ReverseNames(std::chrono::nanoseconds perLookup);
  explicit ReverseNames(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The first name of ip without one final ".", or nothing when the lookup
  // failed or found none.
  std::optional<std::string> first(ByteView ip);

 private:
  Lookup lookup_;
  std::map<std::string, std::optional<std::string>, std::less<>> names_;  // by the bytes
};

}  // namespace kez
