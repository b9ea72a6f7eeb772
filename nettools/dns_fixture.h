// Test fixtures for the DNS clients: a scripted responder on the loopback
// interface that can lie in every way a hostile server can, and dnsmasq
// serving a small zone inside a network namespace of the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/namespaces.h"

namespace kez::test {

// What the responder does with one query.
struct DnsReply {
  std::string bytes;                // the reply; sent framed over TCP
  bool silent = false;              // read the query, never answer
  bool otherSource = false;         // answer UDP from another port of the same address
  bool rawTcp = false;              // over TCP, send bytes as they are (no length added)
  std::vector<std::string> before;  // over UDP, datagrams sent ahead of bytes
  // Over UDP: hold bytes back, to be sent to this query's sender when a
  // later query releases the held replies (before its own reply): a server
  // whose answer is late, by as long as the client takes to ask again.
  bool hold = false;
  bool release = false;
  // Over UDP: once the sender has read bytes (its receive queue is empty,
  // or its socket gone), send the replies held so far: a late answer that
  // comes strictly after this one, whatever the machine's speed.
  bool releaseAfterRead = false;
};

// Whether the UDP socket bound to port of 127.0.0.1 has nothing left to
// read (or is gone), from the table of the calling thread's namespace (a
// server thread started inside a test's namespace reads that one's).
inline bool udpReceiveQueueEmpty(unsigned port) {
  std::ifstream f("/proc/thread-self/net/udp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local) return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return true;
}

// One query as the responder saw it.
struct SeenQuery {
  bool tcp;
  std::string bytes;
};

// A reply to query: its ID, QR and RD set plus flags, rcode, its question
// copied, answer count an and the answer bytes.
inline std::string dnsReplyTo(const std::string& query, uint8_t flags, uint8_t rcode, int an,
                              const std::string& answers) {
  if (query.size() < 12) return {};
  std::string r = query.substr(0, 12);
  r[2] = static_cast<char>(0x81 | flags);
  r[3] = static_cast<char>(rcode);
  r[6] = static_cast<char>(an >> 8);
  r[7] = static_cast<char>(an & 0xff);
  return r + query.substr(12) + answers;
}

// One answer record owned by the question's name (a pointer to offset 12).
inline std::string dnsAnswer(int type, int klass, const std::string& rdata,
                             const std::string& owner = std::string("\xc0\x0c", 2)) {
  std::string r = owner;
  for (int n : {type, klass}) {
    r.push_back(static_cast<char>(n >> 8));
    r.push_back(static_cast<char>(n & 0xff));
  }
  r.append(std::string("\0\0\x01\x2c", 4));  // TTL 300
  r.push_back(static_cast<char>(rdata.size() >> 8));
  r.push_back(static_cast<char>(rdata.size() & 0xff));
  return r + rdata;
}

// UDP and TCP on one port of 127.0.0.1 (or of another loopback address,
// and a fixed port), served by a thread of the test until the object goes.
class FakeDnsServer {
 public:
  using Handler = std::function<DnsReply(const std::string& query, bool tcp)>;
  explicit FakeDnsServer(Handler handler, in_addr_t host = INADDR_LOOPBACK, unsigned port = 0)
      : handler_(std::move(handler)), host_(host) {
    for (int tries = 0; tries < (port == 0 ? 50 : 1) && port_ == 0; ++tries) open(port);
    if (port_ == 0) {
      ADD_FAILURE() << "no free port on the loopback address";
      return;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) abort();
    // The thread's start-up and each query it serves are work the harness
    // lets end before it forks a child.
    threadWorkBegins();
    thread_ = std::thread([this] { serve(); });
  }
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;
  ~FakeDnsServer() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int fd : {udp_, tcp_, other_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  unsigned port() const { return port_; }
  std::string address() const {
    in_addr a{htonl(host_)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port_);
  }
  std::vector<SeenQuery> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Sends the replies held so far (DnsReply::hold), from any thread.
  void releaseHeld() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [bytes, to] : held_)
      (void)!sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
    held_.clear();
  }

 private:
  sockaddr_in loopback(unsigned port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(host_);
    return a;
  }
  void open(unsigned port) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    socklen_t len = sizeof a;
    if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(u);
      return;
    }
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(t, 8) != 0) {
      close(u);
      close(t);
      return;
    }
    int o = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    if (bind(o, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) abort();
    udp_ = u;
    tcp_ = t;
    other_ = o;
    port_ = ntohs(a.sin_port);
  }
  void record(bool tcp, const std::string& q) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({tcp, q});
  }
  static bool readAll(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serveTcp(int c) {
    unsigned char len[2];
    if (!readAll(c, reinterpret_cast<char*>(len), 2)) return;
    std::string q(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
    if (!readAll(c, q.data(), q.size())) return;
    record(true, q);
    DnsReply r = handler_(q, true);
    if (r.silent) {
      char sink[64];
      while (read(c, sink, sizeof sink) > 0) {
      }
      return;
    }
    std::string out = r.bytes;
    if (!r.rawTcp) {
      out.insert(out.begin(), static_cast<char>(r.bytes.size() & 0xff));
      out.insert(out.begin(), static_cast<char>(r.bytes.size() >> 8));
    }
    (void)!write(c, out.data(), out.size());
  }
  void serve() {
    for (;;) {
      pollfd p[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      threadWorkEnds();
      int ready = poll(p, 3, -1);
      threadWorkBegins();
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || p[2].revents) {
        threadWorkEnds();
        return;
      }
      if (p[0].revents & POLLIN) {
        char buf[65536];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n >= 0) {
          std::string q(buf, static_cast<size_t>(n));
          record(false, q);
          DnsReply r = handler_(q, false);
          // The client's receive queue holds a few hundred small datagrams:
          // each batch waits until the client has read the one before.
          for (size_t i = 0; i < r.before.size(); ++i) {
            if (i % 32 == 31) waitUntil([&] { return udpReceiveQueueEmpty(ntohs(from.sin_port)); });
            (void)!sendto(udp_, r.before[i].data(), r.before[i].size(), 0,
                          reinterpret_cast<sockaddr*>(&from), flen);
          }
          if (!r.before.empty())
            waitUntil([&] { return udpReceiveQueueEmpty(ntohs(from.sin_port)); });
          if (r.release) releaseHeld();
          if (r.hold) {
            std::lock_guard<std::mutex> lock(mu_);
            held_.emplace_back(r.bytes, from);
          } else if (!r.silent)
            (void)!sendto(r.otherSource ? other_ : udp_, r.bytes.data(), r.bytes.size(), 0,
                          reinterpret_cast<sockaddr*>(&from), flen);
          if (r.releaseAfterRead) {
            waitUntil([&] { return udpReceiveQueueEmpty(ntohs(from.sin_port)); });
            releaseHeld();
          }
        }
      }
      if (p[1].revents & POLLIN) {
        int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          serveTcp(c);
          close(c);
        }
      }
    }
  }

  Handler handler_;
  in_addr_t host_;
  int udp_ = -1, tcp_ = -1, other_ = -1;
  int stop_[2] = {-1, -1};
  unsigned port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenQuery> seen_;
  std::vector<std::pair<std::string, sockaddr_in>> held_;
};

// The calling thread inside the network namespace of ns while the object
// lives: sockets made meanwhile (a FakeDnsServer's) stay in that namespace.
// Fails the test when the namespace cannot be entered or left.
class InNetNamespace {
 public:
  explicit InNetNamespace(const NetNamespace& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = ::open(ns.netns().c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0)
      ADD_FAILURE() << "cannot enter " << ns.netns() << ": " << std::strerror(errno);
    if (there >= 0) close(there);
  }
  InNetNamespace(const InNetNamespace&) = delete;
  InNetNamespace& operator=(const InNetNamespace&) = delete;
  ~InNetNamespace() {
    if (home_ < 0) return;
    if (setns(home_, CLONE_NEWNET) != 0) abort();  // the test thread must not stay inside
    close(home_);
  }

 private:
  int home_ = -1;
};

// dnsmasq answering DNS on 127.0.0.1:53 inside a namespace of the test, from
// its own records only; stopped when the object goes.
class DnsZoneServer {
 public:
  // nullopt with the test skipped when dnsmasq is not installed.
  static std::optional<DnsZoneServer> start(const NetNamespace& where, const std::string& dir,
                                            const std::vector<std::string>& records) {
    std::vector<std::string> args = {"--no-negcache", "--port=53", "--listen-address=127.0.0.1",
                                     "--local-ttl=60"};
    args.insert(args.end(), records.begin(), records.end());
    std::optional<Dnsmasq> server = Dnsmasq::start(where, dir, "dnsmasq-dns.log", args, 53, "DNS");
    if (!server) return std::nullopt;
    return DnsZoneServer(std::move(*server));
  }
  std::string log() const { return server_.log(); }

 private:
  explicit DnsZoneServer(Dnsmasq server) : server_(std::move(server)) {}
  Dnsmasq server_;
};

// The zone of the DNS tests: local domains test, ns and hosts, so that unknown names
// there are NXDOMAIN.
inline std::vector<std::string> testZoneRecords() {
  return {"--local=/test/",
          "--local=/ns/",
          "--local=/hosts/",
          "--host-record=a.test,192.0.2.7",
          "--host-record=ns,192.0.2.8",
          "--txt-record=t.test,a b,c",
          "--mx-host=m.test,mail.m.test,10",
          "--ptr-record=7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa,"
          "v6.test"};
}

}  // namespace kez::test
