// The kernel's socket tables: the text tables under /proc/net, their address
// and state fields, and the one fact only the socket-diagnostics dump knows
// (whether an IPv6 socket is IPv6-only). ss, netstat and lsof read them.
//
// Threat: the tables are the kernel's, but a fixture or a future kernel can
// hold anything: every field is checked before it is decoded, and a field
// that does not decode is shown as it stands. Diagnostics replies count only
// from the kernel (port id 0) and with the request's sequence number.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/output.h"
#include "netconfig/netlink.h"

namespace kez {

// Blank-separated fields of one table line.
std::vector<std::string_view> tableFields(std::string_view line);

// HEX:PORT of an address field: the address as 32-bit words in the host's
// (little-endian) order, 4 or 16 bytes.
struct ProcSocketAddress {
  Bytes address;
  uint16_t port = 0;
};
std::optional<ProcSocketAddress> parseProcSocketAddress(std::string_view field);

// The name of a TCP state code as the kernel writes it ("0A" is LISTEN); a
// code not in the table comes back unchanged.
std::string socketState(std::string_view code);

// An address field as ss shows it.
std::string decodeSocketAddrMode(std::string_view field, bool v6Only);

// True when the field holds only the characters 0 and colon: no peer.
bool isUnsetPeer(std::string_view field);

// The 72-byte socket-diagnostics dump request.
Bytes sockDiagRequest(uint8_t family, uint8_t protocol, uint32_t sequence);
// One dump over a NETLINK_SOCK_DIAG socket: every reply message up to
// NLMSG_DONE; NLMSG_ERROR is "sock_diag is unavailable".
Result<std::vector<NetlinkMessage>> sockDiagDump(uint8_t family, uint8_t protocol);
// The reading half of a dump, over any transport (tests script it).
Result<std::vector<NetlinkMessage>> readSockDiagReplies(NetlinkTransport& t, uint32_t sequence);

// A reply message's inode and IPv6-only flag; nothing for data shorter than
// the 72-byte message head.
struct InetDiagInfo {
  uint32_t inode = 0;
  bool v6Only = false;
};
std::optional<InetDiagInfo> parseInetDiag(ByteView data);

// The dump as a seam: ss asks through it, tests count and script it.
using SockDiagDumper =
    std::function<Result<std::vector<NetlinkMessage>>(uint8_t family, uint8_t protocol)>;
// Inodes of IPv6-only TCP and UDP sockets; failed dumps add nothing.
std::set<uint64_t> v6OnlySockets(const SockDiagDumper& dump);

// ss's rows. The rows of one Internet table, or nothing when it cannot be
// read; v6Only is the IPv6-only set (nullptr: none).
void readSocketTable(Writer& out, std::string_view netid, const std::string& path,
                     bool listeningOnly, bool all, const std::set<uint64_t>* v6Only);
void readUnixSockets(Writer& out, const std::string& path, bool listeningOnly, bool all);

// The filter of both reports: listening only, everything, or (the default)
// only sockets that are not listening.
inline bool passesSocketFilter(bool listening, bool listeningOnly, bool all) {
  if (listeningOnly) return listening;
  return all || !listening;
}

// The output block of the reports when standard output is not a terminal.
inline constexpr size_t kReportBlock = 65536;

// Reads a whole small file into buf; the text read, or nothing when it
// cannot be read.
std::optional<std::string_view> readProcTable(const std::string& path, std::string* buf);

// Calls fn with every line of a table after its heading line, read in large
// blocks (the socket tables run to megabytes); a last line without a newline
// counts too. False when the file cannot be opened; a read error ends the
// lines early.
bool forEachTableLine(const std::string& path, const std::function<void(std::string_view)>& fn);

// The run of ss over a /proc/net directory (tests pass a fixture).
struct SsOptions {
  bool tcp = false, udp = false, unixSockets = false;
  bool listening = false, all = false;
};
void writeSsReport(Writer& out, const SsOptions& o, const std::string& procNet,
                   const SockDiagDumper& dump);

}  // namespace kez
