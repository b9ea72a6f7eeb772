/*
 * Prints an ss-style socket listing from the kernel's text tables under a given proc net
 * directory. writeSsReport picks the tables; the TCP, UDP and unix readers walk them line by line
 * through forEachTableLine, split each row into fields, filter it and print it. The text tables do
 * not show whether an IPv6 socket is v6-only, so sock_diag netlink dumps are taken first and the
 * inodes of such sockets collected in a set. The tcp6 and udp6 rows are matched against that set
 * by inode, which decides how a wildcard address is written.
 */
#include "nettools/socket_tables.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "frame/files.h"
#include "frame/unique_fd.h"
#include "netconfig/ip_literal.h"
#include "process/proc_model.h"

namespace kez {

namespace {

constexpr uint16_t kSockDiagByFamily = 20;
constexpr int kNetlinkSockDiag = 4;
constexpr uint16_t kInetDiagSkV6Only = 11;
// The fixed part of a reply, before its attributes. The inode is its last four bytes, at offset
// 68.
constexpr size_t kInetDiagMsgSize = 72;
constexpr uint8_t kAfInet6 = 10;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

// Succeeds only if the whole text is hex digits that fit T: "0x1F" stops at the x, and "10000"
// overflows a uint16_t, so both fail.
template <typename T>
bool parseHex(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string portText(uint16_t port) { return port == 0 ? "*" : std::to_string(port); }

bool isUnspecified(ByteView ip) {
  static constexpr uint8_t kMappedZero[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  static constexpr uint8_t kZero[16] = {};
  return ip.size() == 16 &&
         (memcmp(ip.data(), kZero, 16) == 0 || memcmp(ip.data(), kMappedZero, 16) == 0);
}

}  // namespace

// Runs of blanks count as one separator and no field is empty, so column indexes hold however the
// table is padded. The fields are views into the line and live no longer than its buffer.
std::vector<std::string_view> tableFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<ProcSocketAddress> parseProcSocketAddress(std::string_view field) {
  size_t colon = field.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = field.substr(0, colon);
  if (hex.empty() || hex.size() % 8 != 0) return std::nullopt;
  ProcSocketAddress out;
  for (size_t i = 0; i < hex.size(); i += 8) {
    uint32_t word;
    if (!parseHex(hex.substr(i, 8), &word)) return std::nullopt;
    for (int b = 0; b < 4; ++b) out.address.push_back(static_cast<uint8_t>(word >> (8 * b)));
  }
  if (!parseHex(field.substr(colon + 1), &out.port)) return std::nullopt;
  return out;
}

// The match is on the text itself, two digits in upper case. An unlisted code comes back
// unchanged, so its row still prints.
std::string socketState(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kStates = {{
      {"01", "ESTAB"},
      {"02", "SYN-SENT"},
      {"03", "SYN-RECV"},
      {"04", "FIN-WAIT-1"},
      {"05", "FIN-WAIT-2"},
      {"06", "TIME-WAIT"},
      {"07", "UNCONN"},
      {"08", "CLOSE-WAIT"},
      {"09", "LAST-ACK"},
      {"0A", "LISTEN"},
      {"0B", "CLOSING"},
  }};
  for (const auto& [c, name] : kStates) {
    if (c == code) return std::string(name);
  }
  return std::string(code);
}

// With 32 zeros and port 0016, the result is "*:22" for a dual-stack socket and "[::]:22" for a
// v6-only one. A field that does not parse is returned as it stands.
std::string decodeSocketAddrMode(std::string_view field, bool v6Only) {
  std::optional<ProcSocketAddress> a = parseProcSocketAddress(field);
  if (!a) return std::string(field);
  std::string port = portText(a->port);
  std::string out;
  if (a->address.size() == 16) {
    if (isUnspecified(a->address)) {
      out.assign(v6Only ? "[::]:" : "*:");
    } else {
      out.assign("[");
      out.append(formatIP(a->address));
      out.append("]:");
    }
  } else {
    out.assign(formatIP(a->address));
    out.append(":");
  }
  out.append(port);
  return out;
}

// True when the field holds nothing but zeros and colons, as in 00000000:0000, whatever the
// address width.
bool isUnsetPeer(std::string_view field) {
  return field.find_first_not_of("0:") == std::string_view::npos;
}

Bytes sockDiagRequest(uint8_t family, uint8_t protocol, uint32_t sequence) {
  Bytes payload(56, 0);
  payload[0] = family;
  payload[1] = protocol;
  // idiag_ext and the pad stay zero; every state is asked for.
  for (int i = 4; i < 8; ++i) payload[i] = 0xff;
  return netlinkMessage(kSockDiagByFamily, kNlmFRequest | kNlmFDump, sequence, payload);
}

// Gathers replies until the done message, which may come several datagrams later. Messages with
// another sequence number are skipped, and an error drops what was collected so far.
Result<std::vector<NetlinkMessage>> readSockDiagReplies(NetlinkTransport& t, uint32_t sequence) {
  std::vector<NetlinkMessage> collected;
  Bytes buf;
  for (;;) {
    uint32_t source = 0;
    if (Error e = t.receive(buf, &source)) return e;
    // Only the kernel answers a dump.
    if (source != 0) continue;
    Result<std::vector<NetlinkMessageView>> msgs = splitNetlinkMessages(buf);
    if (!msgs.ok()) return msgs.err;
    for (const NetlinkMessageView& m : msgs.value) {
      if (m.sequence != sequence) continue;
      if (m.type == kNlmsgError) return Error::text("sock_diag is unavailable");
      if (m.type == kNlmsgDone) return collected;
      // The next receive reuses buf, so the message has to be copied out of it.
      collected.push_back(m.copy());
    }
  }
}

Result<std::vector<NetlinkMessage>> sockDiagDump(uint8_t family, uint8_t protocol) {
  Result<std::unique_ptr<NetlinkSocket>> sock = NetlinkSocket::open(kNetlinkSockDiag);
  if (!sock.ok()) return sock.err;
  uint32_t sequence = nextNetlinkSequence();
  if (Error e = sock.value->send(sockDiagRequest(family, protocol, sequence))) return e;
  return readSockDiagReplies(*sock.value, sequence);
}

std::optional<InetDiagInfo> parseInetDiag(ByteView data) {
  if (data.size() < kInetDiagMsgSize) return std::nullopt;
  InetDiagInfo info;
  info.inode = readU32(data.data() + 68);
  size_t pos = kInetDiagMsgSize;
  // pos never exceeds data.size(), so the unsigned subtraction cannot wrap.
  while (data.size() - pos >= 4) {
    uint16_t length, type;
    memcpy(&length, data.data() + pos, 2);
    memcpy(&type, data.data() + pos + 2, 2);
    // A length below the 4-byte header or past the end stops the walk; what was read before it is
    // kept.
    if (length < 4 || length > data.size() - pos) break;
    if (type == kInetDiagSkV6Only && length > 4) info.v6Only = data[pos + 4] != 0;
    // Attributes start on 4-byte boundaries: a one-byte value has length 5 and takes up 8.
    size_t step = (static_cast<size_t>(length) + 3) & ~size_t{3};
    if (step >= data.size() - pos) break;
    pos += step;
  }
  return info;
}

std::set<uint64_t> v6OnlySockets(const SockDiagDumper& dump) {
  std::set<uint64_t> set;
  for (uint8_t protocol : {kProtoTcp, kProtoUdp}) {
    Result<std::vector<NetlinkMessage>> msgs = dump(kAfInet6, protocol);
    // A failed dump is not fatal. Its sockets stay out of the set, and their wildcards print as
    // "*".
    if (!msgs.ok()) continue;
    for (const NetlinkMessage& m : msgs.value) {
      std::optional<InetDiagInfo> info = parseInetDiag(m.data);
      if (info && info->v6Only) set.insert(info->inode);
    }
  }
  return set;
}

// Hands fn each line after the heading, without its newline. The view is valid only during the
// call, because the buffer is then shifted and refilled. False means the file could not be opened.
bool forEachTableLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
  Result<UniqueFd> file = openFile(path, O_RDONLY);
  if (!file.ok()) return false;
  const int fd = file.value.get();
  // Uninitialised storage: the kernel fills it, and only filled bytes are read.
  size_t cap = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t len = 0;
  bool heading = true;
  for (;;) {
    if (len == cap) {  // one line longer than the buffer
      std::unique_ptr<char[]> bigger(new char[cap * 2]);
      memcpy(bigger.get(), buf.get(), len);
      buf = std::move(bigger);
      cap *= 2;
    }
    ssize_t n = ::read(fd, buf.get() + len, cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    std::string_view text(buf.get(), len);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      if (heading) {
        heading = false;
        continue;
      }
      fn(text.substr(start, nl - start));
    }
    // Moves the unfinished last line to the front so the next read continues it. If no newline was
    // found, start is 0 and the buffer fills until it has to grow.
    memmove(buf.get(), buf.get() + start, len - start);
    len -= start;
  }
  // A last line without a newline still counts, unless it is the heading itself.
  if (len > 0 && !heading) fn(std::string_view(buf.get(), len));
  return true;
}

// Returns nullopt on a failed read, so callers can tell that from an empty table.
std::optional<std::string_view> readProcTable(const std::string& path, std::string* buf) {
  std::string_view text;
  if (readWholeFile(path, buf, &text)) return std::nullopt;
  return text;
}

void readSocketTable(Writer& out, std::string_view netid, const std::string& path,
                     bool listeningOnly, bool all, const std::set<uint64_t>* v6Only) {
  bool udp = netid.starts_with("udp");
  std::string netidText(netid);
  forEachTableLine(path, [&](std::string_view line) {
    std::vector<std::string_view> f = tableFields(line);
    if (f.size() < 4) return;
    std::string state = socketState(f[3]);
    // UDP has no listen state, so a socket with no peer set counts as listening.
    bool listening = state == "LISTEN" || (udp && isUnsetPeer(f[2]));
    if (!passesSocketFilter(listening, listeningOnly, all)) return;
    bool rowV6Only = false;
    uint64_t inode;
    // Field 9 is the inode, the key shared with the netlink replies. Shorter rows are still
    // printed, just without the v6-only mark.
    if (v6Only && f.size() > 9) {
      auto [p, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
      if (ec == std::errc() && p == f[9].data() + f[9].size()) rowV6Only = v6Only->count(inode) > 0;
    }
    out.printf("%-5s %-6s %-24s %s\n", netidText.c_str(), state.c_str(),
               decodeSocketAddrMode(f[1], rowV6Only).c_str(),
               decodeSocketAddrMode(f[2], rowV6Only).c_str());
  });
}

void readUnixSockets(Writer& out, const std::string& path, bool listeningOnly, bool all) {
  forEachTableLine(path, [&](std::string_view line) {
    std::vector<std::string_view> f = tableFields(line);
    if (f.size() < 7) return;
    uint64_t flags = 0;
    if (!parseHex(f[3], &flags)) flags = 0;
    // 0x10000 is the flag the kernel sets on a unix socket that accepts connections.
    bool listening = (flags & 0x10000) != 0;
    if (!passesSocketFilter(listening, listeningOnly, all)) return;
    // The path column is missing for unnamed sockets, so seven fields are enough for a row.
    std::string socketPath = f.size() > 7 ? std::string(f[7]) : std::string();
    out.printf("%-5s %-6s %-24s %s\n", "u_str", listening ? "LISTEN" : "UNCONN", socketPath.c_str(),
               "*");
  });
}

void writeSsReport(Writer& out, const SsOptions& o, const std::string& procNet,
                   const SockDiagDumper& dump) {
  // Naming no family selects all three.
  bool none = !o.tcp && !o.udp && !o.unixSockets;
  bool tcp = o.tcp || none, udp = o.udp || none, unixSockets = o.unixSockets || none;
  out.printf("%-5s %-6s %-24s %s\n", "Netid", "State", "Local Address:Port", "Peer Address:Port");
  std::set<uint64_t> v6Only;
  // Collected before the tables are read and shared by both IPv6 ones; a unix-only report needs no
  // dump.
  if (tcp || udp) v6Only = v6OnlySockets(dump);
  if (tcp) {
    readSocketTable(out, "tcp", procNet + "/tcp", o.listening, o.all, nullptr);
    readSocketTable(out, "tcp6", procNet + "/tcp6", o.listening, o.all, &v6Only);
  }
  if (udp) {
    readSocketTable(out, "udp", procNet + "/udp", o.listening, o.all, nullptr);
    readSocketTable(out, "udp6", procNet + "/udp6", o.listening, o.all, &v6Only);
  }
  if (unixSockets) readUnixSockets(out, procNet + "/unix", o.listening, o.all);
}

}  // namespace kez
