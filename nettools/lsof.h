// lsof's pieces: the open files of processes read from /proc, and the names
// of the TCP and UDP sockets among them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/accounts.h"
#include "frame/bytes.h"
#include "frame/error.h"
#include "process/proc_model.h"

namespace kez {

struct OpenFileRecord {
  std::string command;
  std::string user;
  std::string fd;
  std::string kind;  // the TYPE word
  std::string name;
  int64_t pid = 0;
};

// The first name of an address (without a final "."), or nothing.
using AddressNamer = std::function<std::optional<std::string>(ByteView ip)>;
// The system resolver's reverse lookup (the hosts file, then DNS) for one
// run: each address is asked once, the run's repeats answered from what
// the first ask gave.
AddressNamer resolverAddressNamer();

// "socket:[INODE]" to the socket's description.
using SocketNames = std::map<std::string, std::string, std::less<>>;

// An address field of a /proc/net table as lsof shows it; namer is asked
// unless it is empty (numeric).
std::string decodeProcSocketAddress(std::string_view field, bool ipv6Table,
                                    const AddressNamer& namer);
SocketNames readSocketNames(const std::string& procNet, const AddressNamer& namer);

// The name of the real user of the process whose status file that is (its
// uid when no account has it, "?" without a uid), asked of the run's cache.
std::string procUserName(const std::string& statusPath, AccountCache& accounts);
std::string lsofFDMode(const std::string& fdinfoPath);
std::pair<std::string, std::string> lsofTarget(const std::string& link, const SocketNames& names);
bool lsofPathMatches(std::string_view path, const std::set<std::string>& files);

struct LsofSelection {
  PidSet pids;
  bool inetOnly = false;
  std::set<std::string> files;  // absolute and clean
};
Result<std::vector<OpenFileRecord>> collectOpenFiles(const std::string& proc,
                                                     const LsofSelection& sel,
                                                     const SocketNames& names);

}  // namespace kez
