// netstat's reports: sockets with their owners, the IPv4 routing table and
// the interface counters, each in its fixed columns.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "frame/output.h"
#include "netconfig/ip.h"

namespace kez {

struct NetstatOptions {
  bool tcp = false, udp = false, raw = false, unixSockets = false;
  bool listening = false, all = false, numeric = false, programs = false;
  bool route = false, interfaces = false;
};

// Where the reports read from: /proc and the link dump, or a test's fixtures.
struct NetstatSources {
  std::string proc = "/proc";
  std::function<Result<LinkTable>()> links = readLinks;
};

// Socket inode (decimal text) to "PID/name".
using SocketOwners = std::map<std::string, std::string, std::less<>>;

std::string netstatSocketState(std::string_view netid, std::string_view code);
std::string netstatAddress(std::string_view field);
// (receive queue, send queue) of a "TX:RX" field.
std::pair<uint64_t, uint64_t> splitSocketQueues(std::string_view field);
// The owners of every socket the caller may see; the notice for a caller
// that is not root goes to err.
SocketOwners socketOwners(const std::string& proc, Writer& err);
std::string processName(const std::string& proc, std::string_view pid);
std::string hexIPv4(std::string_view text);
std::string routeFlagNames(uint32_t flags);
std::string interfaceFlagNames(uint32_t flags);

void writeSocketReport(Writer& out, Writer& err, const NetstatOptions& o,
                       const NetstatSources& src);
// Both tables print nothing when their sources cannot be read.
Error writeRoutingTable(Writer& out, const NetstatOptions& o, const NetstatSources& src);
Error writeInterfaceTable(Writer& out, const NetstatSources& src);

}  // namespace kez
