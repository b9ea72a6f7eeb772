// netstat: sockets, the routing table or the interface counters from /proc,
// in fixed columns.
#include "nettools/netstat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "fileutils/dir_read.h"
#include "fileutils/resolve_path.h"
#include "frame/args.h"
#include "frame/lines.h"
#include "frame/paths.h"
#include "frame/unique_fd.h"
#include "netconfig/ip_literal.h"
#include "nettools/nettools_applets.h"
#include "nettools/socket_tables.h"
#include "process/proc_model.h"

namespace kez {

// Besides --help only the short letters are listed. The parser also takes the long spellings in
// kNetstatLongs, and it accepts -e, -v and -W, which change nothing in the reports.
extern const char kNetstatHelp[] =
    "Usage: netstat [-tuwxlanp] [-r] [-i]\n"
    "Display sockets, the routing table, or interface counters from /proc in fixed columns.\n"
    "Short options may be bundled, so -tulpn is -t -u -l -p -n.\n"
    "\n"
    "Options:\n"
    "  -t/-u/-w/-x   select TCP, UDP, raw, or Unix sockets (default: all four)\n"
    "  -l            list only listening sockets\n"
    "  -a            list listening and connected sockets\n"
    "  -n            numeric output; addresses are never resolved\n"
    "  -p            show the PID and program holding each socket\n"
    "  -r            display the IPv4 routing table instead\n"
    "  -i            display the interface table instead\n"
    "  --help        show this help\n"
    "\n"
    "-p can only name processes the caller owns, unless netstat runs as root.";

namespace {

// Succeeds only when the whole text is a number that fits T, so "12x" and an overflowing value are
// both refused. For "12x" from_chars has already stored 12 in *out, so a caller must go by the
// result and not read *out after false. In base 16 a "0x" prefix is refused too, as parsing stops
// at the x.
template <typename T>
bool parseNumber(std::string_view s, T* out, int base) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// For columns where a malformed field may stand as 0. The result is a fresh T{} on failure,
// because v may hold the digits read before the bad character.
template <typename T>
T numberOrZero(std::string_view s, int base) {
  T v{};
  return parseNumber(s, &v, base) ? v : T{};
}

// Picks the process directories out of /proc, where names such as "self" and "net" stand beside
// the numeric ones. The empty test is needed because all_of is true for an empty range.
bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A null map and an inode without an entry both give "-". The map's std::less<> lets find take the
// string_view without building a string first.
std::string ownerOf(const SocketOwners* owners, std::string_view inode) {
  if (owners) {
    auto it = owners->find(inode);
    if (it != owners->end()) return it->second;
  }
  return "-";
}

// The title word of both sections; -l over -a, as the rows go.
const char* titleWord(const NetstatOptions& o) {
  if (o.listening) return "only servers";
  if (o.all) return "servers and established";
  return "w/o servers";
}

// The addresses, state, queues and inode come from fields 1 to 4 and 9 of each row. A null owners
// leaves the program column out altogether, whereas an empty map keeps it and shows "-".
void writeInternetSockets(Writer& out, std::string_view netid, const std::string& path,
                          const SocketOwners* owners, const NetstatOptions& o) {
  bool tcp = netid.starts_with("tcp");
  std::string netidText(netid);
  forEachTableLine(path, [&](std::string_view line) {
    std::vector<std::string_view> f = tableFields(line);
    // The inode is field 9, the highest index used below, so a row with fewer than ten fields is
    // dropped before it is indexed.
    if (f.size() < 10) return;
    std::string state = netstatSocketState(netid, f[3]);
    // Only TCP has a LISTEN state. A UDP or raw socket counts as listening while its peer is
    // unset, as with 00000000:0000.
    bool listening = state == "LISTEN" || (!tcp && isUnsetPeer(f[2]));
    if (!passesSocketFilter(listening, o.listening, o.all)) return;
    auto [receive, send] = splitSocketQueues(f[4]);
    // The address columns are 23 wide, which is the longest text netstatAddress makes from an
    // address it can parse, so the columns after them stay aligned.
    std::string row =
        strf("%-6s%6llu %6llu %-23s %-23s %-11s", netidText.c_str(),
             static_cast<unsigned long long>(receive), static_cast<unsigned long long>(send),
             netstatAddress(f[1]).c_str(), netstatAddress(f[2]).c_str(), state.c_str());
    // The owner is both padded and cut to 19 characters. With the blank on either side that makes
    // 21, the width of the " PID/Program name    " heading.
    if (owners) row.append(strf(" %-19.19s ", ownerOf(owners, f[9]).c_str()));
    row.push_back('\n');
    out.write(row);
  });
}

// Matches the field as text, so the four-digit zero-padded form is required; a bare "1" would give
// UNKNOWN.
std::string_view unixTypeName(std::string_view type) {
  if (type == "0001") return "STREAM";
  if (type == "0002") return "DGRAM";
  if (type == "0005") return "SEQPACKET";
  return "UNKNOWN";
}

// State 01, unconnected, has no word and leaves the column blank, as does a code not listed here.
// Listening sockets don't get this far, since writeUnixSockets names them from their flags.
std::string_view unixStateName(std::string_view state) {
  if (state == "00") return "FREE";
  if (state == "02") return "CONNECTING";
  if (state == "03") return "CONNECTED";
  if (state == "04") return "DISCONNECTING";
  return "";
}

// The numeric fields are hexadecimal: a reference count of 0000000B prints as 11. The inode is
// kept as text, because that is the key used in SocketOwners.
void writeUnixSockets(Writer& out, const std::string& path, const SocketOwners* owners,
                      const NetstatOptions& o) {
  forEachTableLine(path, [&](std::string_view line) {
    std::vector<std::string_view> f = tableFields(line);
    // Seven fields reach up to the inode. The path is an eighth that unnamed sockets lack, so it
    // must not be required here.
    if (f.size() < 7) return;
    // Bit 0x10000 is the kernel's mark for a socket that accepts connections. It decides the
    // filter, the [ ACC ] flag and the LISTENING state together, so the three can't disagree.
    bool listening = (numberOrZero<uint64_t>(f[3], 16) & 0x10000) != 0;
    if (!passesSocketFilter(listening, o.listening, o.all)) return;
    std::string type(unixTypeName(f[4]));
    std::string state(listening ? "LISTENING" : unixStateName(f[5]));
    std::string inode(f[6]);
    std::string row =
        strf("unix  %-6llu %-11s %-10s %-13s %-8s",
             static_cast<unsigned long long>(numberOrZero<uint64_t>(f[1], 16)),
             listening ? "[ ACC ]" : "[ ]", type.c_str(), state.c_str(), inode.c_str());
    // Cut at 19 but padded to 20, so the column is as wide as in the Internet section and a long
    // name still leaves a blank before the path.
    if (owners) row.append(strf(" %-20.19s", ownerOf(owners, f[6]).c_str()));
    row.push_back(' ');
    if (f.size() > 7) row.append(f[7]);
    row.push_back('\n');
    out.write(row);
  });
}

// A file that can't be read gives the same empty string as an empty file. The text is copied into
// a string of its own because buf ends with this call.
std::string readSmallProcFile(const std::string& path) {
  std::string buf;
  std::optional<std::string_view> text = readProcTable(path, &buf);
  return text ? std::string(*text) : std::string();
}

}  // namespace

// The netid is matched by prefix, so "tcp6" and "raw6" follow their IPv4 forms. Raw sockets show
// the code as a decimal number, "0A" as "10", or unchanged when it isn't hexadecimal. UDP has a
// word only for a connected socket, and its other codes leave the column blank.
std::string netstatSocketState(std::string_view netid, std::string_view code) {
  if (netid.starts_with("raw")) {
    unsigned v;
    return parseNumber(code, &v, 16) ? std::to_string(v) : std::string(code);
  }
  if (netid.starts_with("udp")) return code == "01" ? "ESTABLISHED" : "";
  // Codes are compared as two-digit uppercase text, so "0a" would not match "0A" and would end as
  // UNKNOWN.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kStates = {{
      {"01", "ESTABLISHED"},
      {"02", "SYN_SENT"},
      {"03", "SYN_RECV"},
      {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},
      {"06", "TIME_WAIT"},
      {"07", "CLOSE"},
      {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},
      {"0A", "LISTEN"},
      {"0B", "CLOSING"},
  }};
  for (const auto& [c, name] : kStates) {
    if (c == code) return std::string(name);
  }
  return "UNKNOWN";
}

// A field that can't be parsed is returned unchanged, so the row still shows what the kernel
// wrote. Port 0 becomes "*".
std::string netstatAddress(std::string_view field) {
  std::optional<ProcSocketAddress> a = parseProcSocketAddress(field);
  if (!a) return std::string(field);
  std::string port = a->port == 0 ? "*" : std::to_string(a->port);
  std::string address = formatIP(a->address);
  // Address, colon and port share 23 characters, and the address gives way so that the port stays
  // whole. With port 54321 the limit is 22 - 5 = 17, which cuts 2001:db8:0:1234:0:5678:0:1 to
  // 2001:db8:0:1234:0.
  long limit = 22 - static_cast<long>(port.size());
  if (limit > 0 && address.size() > static_cast<size_t>(limit)) address.resize(limit);
  address.push_back(':');
  address.append(port);
  return address;
}

// The field has the send queue first while the report prints the receive queue first, so the
// halves are swapped: "0000000A:00000010" gives {16, 10}. Without a colon the number is taken as
// the send queue, and a malformed half counts as 0.
std::pair<uint64_t, uint64_t> splitSocketQueues(std::string_view field) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return {0, numberOrZero<uint64_t>(field, 16)};
  return {numberOrZero<uint64_t>(field.substr(colon + 1), 16),
          numberOrZero<uint64_t>(field.substr(0, colon), 16)};
}

// Prefers the base name of the first command-line argument and falls back to comm when the command
// line is empty or unreadable, as for kernel threads. "-" means comm couldn't be read either; a
// comm of blanks alone gives an empty name.
std::string processName(const std::string& proc, std::string_view pid) {
  std::string dir = proc;
  dir.append("/").append(pid);
  std::string cmdline = readSmallProcFile(dir + "/cmdline");
  // Arguments are separated by NUL, so this keeps the first one. When there is no NUL, find
  // returns npos and min leaves the text at its full size.
  cmdline.resize(std::min(cmdline.size(), cmdline.find('\0')));
  if (!cmdline.empty()) return baseName(cmdline);
  std::string buf;
  std::optional<std::string_view> comm = readProcTable(dir + "/comm", &buf);
  if (!comm) return "-";
  std::string_view name = *comm;
  const char* blank = " \t\n\r\v\f";
  size_t first = name.find_first_not_of(blank);
  if (first == std::string_view::npos) return "";
  size_t last = name.find_last_not_of(blank);
  return std::string(name.substr(first, last - first + 1));
}

// Walks the fd links of each numeric directory under proc and records the inode of each
// "socket:[...]" link. If proc itself can't be opened or listed the map is empty and no notice is
// written.
SocketOwners socketOwners(const std::string& proc, Writer& err) {
  SocketOwners owners;
  UniqueFd dir(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return owners;
  Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(dir.get(), proc, true);
  if (!entries.ok()) return owners;
  if (geteuid() != 0) {
    err.write(
        "(Not all processes could be identified, non-owned process info\n"
        " will not be shown, you would have to be root to see it all.)\n");
    (void)err.flush();
  }
  for (const DirEntryInfo& e : entries.value) {
    if (!isDecimal(e.name)) continue;
    std::string fdPath = proc;
    fdPath.append("/").append(e.name).append("/fd");
    UniqueFd fds(::open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failure is ordinary here: the process may belong to another user or have exited since the
    // listing. Its sockets then show "-" unless another process holds them too.
    if (!fds.valid()) continue;
    Result<std::vector<DirEntryInfo>> links = readDirEntriesAt(fds.get(), fdPath, true);
    if (!links.ok()) continue;
    // Filled at the first socket found, so a process without sockets costs no reads of cmdline or
    // comm, and one with many is named just once.
    std::string owner;
    for (const DirEntryInfo& l : links.value) {
      Result<std::string> text = readLinkTextAt(fds.get(), l.name.c_str(), fdPath);
      if (!text.ok() || !text.value.starts_with("socket:[")) continue;
      // Skips the eight characters of "socket:[", and the next line drops the bracket:
      // "socket:[111]" becomes "111", the text the tables carry in their inode field.
      std::string inode = text.value.substr(8);
      if (!inode.empty() && inode.back() == ']') inode.pop_back();
      if (owner.empty()) {
        owner = e.name;
        owner.append("/").append(processName(proc, e.name));
      }
      // emplace leaves an existing entry alone, so a socket shared by several processes is
      // credited to the first one in the directory listing.
      owners.emplace(std::move(inode), owner);
    }
  }
  return owners;
}

// The route file prints the address as one 32-bit number whose lowest byte is the first octet on a
// little-endian machine: 0100007F gives 127.0.0.1. Text that isn't such a number is returned as it
// came.
std::string hexIPv4(std::string_view text) {
  uint32_t v;
  if (!parseNumber(text, &v, 16)) return std::string(text);
  return strf("%u.%u.%u.%u", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
}

// Letters come out in table order, not bit order by rule, so reordering the table changes the
// output. 0x0003 gives "UG"; bits without an entry are dropped silently.
std::string routeFlagNames(uint32_t flags) {
  static constexpr std::pair<char, uint32_t> kFlags[] = {{'U', 1},  {'G', 2},  {'H', 4},  {'R', 8},
                                                         {'D', 16}, {'M', 32}, {'!', 512}};
  std::string out;
  for (auto [letter, bit] : kFlags) {
    if (flags & bit) out.push_back(letter);
  }
  return out;
}

// Up has the lowest bit but stands last in the table, so a running loopback reads "LRU". P is
// point-to-point (16); promiscuous mode (256) has no letter.
std::string interfaceFlagNames(uint32_t flags) {
  static constexpr std::pair<char, uint32_t> kFlags[] = {
      {'A', 512}, {'B', 2},  {'D', 4},    {'L', 8},    {'M', 4096}, {'N', 32},
      {'O', 128}, {'P', 16}, {'s', 2048}, {'m', 1024}, {'R', 64},   {'U', 1}};
  std::string out;
  for (auto [letter, bit] : kFlags) {
    if (flags & bit) out.push_back(letter);
  }
  return out;
}

void writeSocketReport(Writer& out, Writer& err, const NetstatOptions& o,
                       const NetstatSources& src) {
  NetstatOptions sel = o;
  // With no family chosen, the four are switched on in the copy; the caller's options stay as
  // given.
  if (!o.tcp && !o.udp && !o.raw && !o.unixSockets) {
    sel.tcp = sel.udp = sel.raw = sel.unixSockets = true;
  }
  SocketOwners owners;
  // Collected before the first heading and only for -p, since the scan opens the fd directory of
  // each process it can.
  if (o.programs) owners = socketOwners(src.proc, err);
  const SocketOwners* ownersOrNone = o.programs ? &owners : nullptr;
  std::string title = titleWord(o);
  std::string net = src.proc + "/net/";
  if (sel.tcp || sel.udp || sel.raw) {
    out.printf("Active Internet connections (%s)\n", title.c_str());
    std::string heading =
        "Proto Recv-Q Send-Q Local Address           Foreign Address         State      ";
    if (o.programs) heading.append(" PID/Program name    ");
    heading.push_back('\n');
    out.write(heading);
    // Pairs each option with its IPv4 and IPv6 tables, and this order is the order of the rows.
    // The file names double as the Proto column, so they can't be changed alone.
    static constexpr std::pair<bool NetstatOptions::*, std::array<std::string_view, 2>> kTables[] =
        {{&NetstatOptions::tcp, {"tcp", "tcp6"}},
         {&NetstatOptions::udp, {"udp", "udp6"}},
         {&NetstatOptions::raw, {"raw", "raw6"}}};
    for (const auto& [selected, netids] : kTables) {
      if (!(sel.*selected)) continue;
      for (std::string_view netid : netids) {
        std::string path = net;
        path.append(netid);
        writeInternetSockets(out, netid, path, ownersOrNone, o);
      }
    }
  }
  if (sel.unixSockets) {
    out.printf("Active UNIX domain sockets (%s)\n", title.c_str());
    std::string heading = "Proto RefCnt Flags       Type       State         I-Node  ";
    if (o.programs) heading.append(" PID/Program name    ");
    heading.append(" Path\n");
    out.write(heading);
    writeUnixSockets(out, net + "unix", ownersOrNone, o);
  }
}

// The file is read before the first write, so a failure returns its error with nothing printed.
Error writeRoutingTable(Writer& out, const NetstatOptions& o, const NetstatSources& src) {
  std::string buf;
  std::string_view text;
  if (Error e = readWholeFile(src.proc + "/net/route", &buf, &text)) return e;
  out.write("Kernel IP routing table\n");
  out.write("Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n");
  bool heading = true;
  forEachLine(text, [&](std::string_view line) {
    if (heading) {
      heading = false;
      return;
    }
    std::vector<std::string_view> f = tableFields(line);
    if (f.size() < 11) return;
    uint32_t flags;
    // Bit 1 marks a route that is up. Routes without it, and rows whose flags can't be parsed, are
    // left out.
    if (!parseNumber(f[3], &flags, 16) || !(flags & 1)) return;
    std::string destination = hexIPv4(f[1]), gateway = hexIPv4(f[2]), mask = hexIPv4(f[7]);
    if (!o.numeric && destination == "0.0.0.0" && mask == "0.0.0.0") destination = "default";
    std::string iface(f[0]);
    out.printf("%-15s %-15s %-15s %-6s %4lld %-6lld %5lld %s\n", destination.c_str(),
               gateway.c_str(), mask.c_str(), routeFlagNames(flags).c_str(),
               numberOrZero<long long>(f[8], 10), numberOrZero<long long>(f[9], 10),
               numberOrZero<long long>(f[10], 10), iface.c_str());
  });
  return {};
}

// Joins two sources by interface name: the counters from net/dev, and the MTU and flags from the
// link dump. Both are fetched before anything is written, so an error from either leaves the
// output empty.
Error writeInterfaceTable(Writer& out, const NetstatSources& src) {
  std::string buf;
  std::string_view text;
  if (Error e = readWholeFile(src.proc + "/net/dev", &buf, &text)) return e;
  Result<LinkTable> links = src.links();
  if (!links.ok()) return links.err;
  // Holds pointers into links.value.links, so that vector must neither change nor go away while
  // the rows are built.
  std::map<std::string, const LinkDetails*, std::less<>> byName;
  for (const LinkDetails& l : links.value.links) byName.emplace(l.name, &l);
  std::vector<std::string> rows;
  // net/dev starts with two heading lines.
  int skip = 2;
  forEachLine(text, [&](std::string_view line) {
    if (skip > 0) {
      --skip;
      return;
    }
    // Splitting at the colon rather than at blanks also handles a first counter that follows the
    // colon directly, as in "lo:1000".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::vector<std::string_view> name = tableFields(line.substr(0, colon));
    std::vector<std::string_view> c = tableFields(line.substr(colon + 1));
    if (name.size() != 1 || c.size() < 16) return;
    // An interface missing from the link dump still gets a row, with MTU 0 and no flag letters.
    uint32_t mtu = 0, flags = 0;
    auto it = byName.find(name[0]);
    if (it != byName.end()) {
      mtu = it->second->mtu;
      flags = it->second->flags;
    }
    auto n = [&](size_t i) {
      return static_cast<unsigned long long>(numberOrZero<uint64_t>(c[i], 10));
    };
    std::string iface(name[0]);
    // Counters 0 to 7 are received and 8 to 15 sent, each half starting with bytes, which aren't
    // shown. Packets, errors, drops and overruns are therefore 1 to 4 and 9 to 12.
    rows.push_back(strf("%-16s%5u%9llu%7llu%7llu %-6llu%9llu%7llu%7llu%7llu %s", iface.c_str(), mtu,
                        n(1), n(2), n(3), n(4), n(9), n(10), n(11), n(12),
                        interfaceFlagNames(flags).c_str()));
  });
  // Each row begins with its name, so sorting the finished text sorts by name, byte by byte: eth10
  // comes before eth2.
  std::sort(rows.begin(), rows.end());
  out.write("Kernel Interface table\n");
  out.write(
      "Iface             MTU    RX-OK RX-ERR RX-DRP RX-OVR    TX-OK TX-ERR TX-DRP TX-OVR Flg\n");
  for (std::string& r : rows) {
    r.push_back('\n');
    out.write(r);
  }
  return {};
}

namespace {

// Each long option stands for a short letter. --inet shares the letter of --extend and so has no
// effect on its own.
constexpr LongOption kNetstatLongs[] = {
    {"--tcp", 't'},           {"--udp", 'u'},           {"--raw", 'w'},
    {"--unix", 'x'},          {"--listening", 'l'},     {"--all", 'a'},
    {"--numeric", 'n'},       {"--numeric-hosts", 'n'}, {"--numeric-ports", 'n'},
    {"--numeric-users", 'n'}, {"--programs", 'p'},      {"--route", 'r'},
    {"--interfaces", 'i'},    {"--extend", 'e'},        {"--verbose", 'v'},
    {"--wide", 'W'},          {"--inet", 'e'},
};

const ArgSyntax kNetstatSyntax = {
    .letters = "tuwxlanpriveW",
    .longs = kNetstatLongs,
    .doubleDash = false,
    .operandsInline = true,
    // A long option that is not listed is refused by its second dash.
    .invalidWord = "invalid option -- '-'",
};

// Options may repeat and come in any order, since each one only sets a flag. The walker's failure
// is looked at after the loop, and the flags set before it are then discarded.
Result<NetstatOptions> parseNetstatOptions(const Args& args) {
  NetstatOptions o;
  ArgWalker w(args, kNetstatSyntax);
  while (w.next()) {
    switch (w.id()) {
      case kArgOperand: return w.fail("unsupported operand %q");
      case 't': o.tcp = true; break;
      case 'u': o.udp = true; break;
      case 'w': o.raw = true; break;
      case 'x': o.unixSockets = true; break;
      case 'l': o.listening = true; break;
      case 'a': o.all = true; break;
      case 'n': o.numeric = true; break;
      case 'p': o.programs = true; break;
      case 'r': o.route = true; break;
      case 'i': o.interfaces = true; break;
      default:  // -e, -v, -W and --inet change nothing
        break;
    }
  }
  if (w.failed()) return w.error();
  return o;
}

}  // namespace

// -r wins over -i, and either one replaces the socket report. Only those two tables can return an
// error here; writeSocketReport has no result.
int cmdNetstat(Args args) {
  Result<NetstatOptions> o = parseNetstatOptions(args);
  if (!o.ok()) return reportError("netstat", o.err);
  // On a terminal each heading and row is its own write; elsewhere they go
  // out in large blocks, the same bytes in the same order (the owners'
  // notice on standard error comes before any of them).
  Writer out(1, isatty(1) ? 0 : kReportBlock);
  Writer err(2, 0);
  NetstatSources src;
  Error e;
  if (o.value.route) {
    e = writeRoutingTable(out, o.value, src);
  } else if (o.value.interfaces) {
    e = writeInterfaceTable(out, src);
  } else {
    writeSocketReport(out, err, o.value, src);
  }
  if (e) {
    (void)out.flush();
    return reportError("netstat", e);
  }
  return finishOutput("netstat", out, 0);
}

}  // namespace kez
