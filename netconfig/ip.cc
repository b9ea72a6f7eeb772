// ip: links, addresses, routes, neighbours and rules over rtnetlink. This
// file holds the front end: the leading options, the choice of the object and
// the one line every failure prints.
#include <string>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip.h"
#include "netconfig/netconfig_applets.h"

namespace kez {

// A const at namespace scope is private to its file by default; extern makes this text reachable
// from others.
extern const char kIpHelp[] =
    "Usage: ip [OPTION]... OBJECT COMMAND [ARG]...\n"
    "Show or change Linux links, addresses, neighbors, routes, and rules using rtnetlink.\n"
    "\n"
    "Objects and commands may be abbreviated to any unambiguous prefix, resolved in\n"
    "the fixed order address, route, rule, neighbor, link: \"ip r s\" is \"ip route show\" "
    "and \"ip l s eth0 up\" is\n"
    "\"ip link set eth0 up\". Use \"ip l sh\" for a link listing.\n"
    "\n"
    "Options:\n"
    "  -4, -6        restrict the output to IPv4 or IPv6\n"
    "  -c[=WHEN]     accepted for compatibility; output is never colored\n"
    "\n"
    "Objects and commands:\n"
    "  ip link [show] [dev IFACE] [up]\n"
    "  ip link add NAME type bond [mode MODE] [miimon MS]\n"
    "  ip link add link PARENT name NAME type vlan id VLAN_ID\n"
    "  ip link set dev IFACE up|down\n"
    "  ip link set dev IFACE master BOND\n"
    "  ip link set dev IFACE nomaster\n"
    "  ip link set dev IFACE mtu MTU\n"
    "  ip link set dev IFACE address LLADDR\n"
    "  ip link set dev IFACE alias TEXT\n"
    "  ip link set dev IFACE name NEWNAME\n"
    "  ip link delete NAME\n"
    "  ip addr [show] [dev IFACE]\n"
    "  ip addr add ADDRESS dev IFACE\n"
    "  ip addr del ADDRESS dev IFACE\n"
    "  ip neigh [show] [dev IFACE]\n"
    "  ip neigh add|replace ADDRESS dev IFACE lladdr LLADDR [nud STATE]\n"
    "  ip neigh del ADDRESS dev IFACE\n"
    "  ip route [show]\n"
    "  ip route get ADDRESS\n"
    "  ip route add PREFIX [via GATEWAY] [dev IFACE] [metric NUM]\n"
    "  ip route del PREFIX [via GATEWAY] [dev IFACE] [metric NUM]\n"
    "  ip rule [show]\n"
    "  ip rule add|del [from PREFIX] [to PREFIX] [priority NUM] [table TABLE]\n"
    "  --help    show this help";

// Ten digits are enough for the largest value, 4294967295. The length test also refuses padded
// numbers such as 00000000001, and v is read only after parseUint32 has succeeded.
std::optional<uint32_t> parseDecimalU32(std::string_view s) {
  uint32_t v;
  if (s.size() > 10 || !parseUint32(s, &v)) return std::nullopt;
  return v;
}

// With IFF_UP (1) and IFF_BROADCAST (2) in the table, flags of 3 give "UP,BROADCAST". Bits without
// a table entry are left out silently.
std::string flagNames(uint32_t flags, std::span<const FlagName> table) {
  std::string out;
  for (const FlagName& f : table) {
    if (!(flags & f.bit)) continue;
    if (!out.empty()) out += ',';
    out += f.name;
  }
  return out;
}

bool ipMatches(std::string_view word, std::initializer_list<std::string_view> candidates) {
  // matchPrefix answers with a candidate's position, or a negative number for no match. Position 0
  // is a match, hence the comparison with >= 0.
  return matchPrefix(word, std::span(candidates.begin(), candidates.size())) >= 0;
}

// Requests to the kernel name a device by its index, so the plan functions translate the name here
// first. Every call reads a full link dump.
Result<int> ipDeviceIndex(const std::string& name) {
  Result<NetInterface> ifc = interfaceByName(name);
  if (!ifc.ok()) return Error::wrap("device " + quote(name), ifc.err);
  return ifc.value.index;
}

Result<std::string> parseShowDev(IPWords words) {
  // The empty string stands for no filter, which the listing functions take as every interface.
  if (words.empty()) return std::string();
  if (words.size() == 2 && words[0] == "dev") return words[1];
  return Error::text("expected 'dev IFACE'");
}

// The plan functions only build a change; this is where it goes to the kernel, so a plan can be
// examined without altering anything.
Error sendNetlinkChange(const NetlinkChange& change) {
  return netlinkRequest(change.type, change.flags, change.payload);
}

namespace {

struct IPOptions {
  uint8_t family = kFamilyAny;
  std::vector<std::string> words;  // the object word and what follows
};

// These ids are returned by the same function as kArgPass and kArgOperand, so they start at the
// first id left free for an applet.
enum : int { kOptIPv4 = kArgFirstFreeId, kOptIPv6, kOptColor };

// Only leading words are options, each tested whole; the first other word
// ends them and stays ("--" ends them and goes).
const ArgSyntax kIpSyntax{
    .clusters = false,
    .permute = false,
    .special =
        [](std::string_view w) {
          if (w == "-4") return static_cast<int>(kOptIPv4);
          if (w == "-6") return static_cast<int>(kOptIPv6);
          // Just these spellings count as the color option. Something like "-co" is an operand, so
          // it ends the options and is then reported as an unknown object.
          if (w == "-c" || w == "-color" || w.starts_with("-c=") || w.starts_with("-color="))
            return static_cast<int>(kOptColor);
          return w == "--" ? kArgPass : kArgOperand;
        },
};

IPOptions parseIPOptions(const Args& args) {
  ArgWalker w(args, kIpSyntax);
  IPOptions o;
  // The later of -4 and -6 wins. The color option has no branch here, which is how it is accepted
  // without effect.
  while (w.next()) {
    if (w.id() == kOptIPv4) o.family = kFamilyIPv4;
    if (w.id() == kOptIPv6) o.family = kFamilyIPv6;
  }
  o.words = w.takeOperands();
  return o;
}

// In the order abbreviations resolve: "r" is route, "ru" rule.
constexpr std::string_view kObjects[] = {"address",  "route",     "rule",
                                         "neighbor", "neighbour", "link"};

// The caller must have made sure that there is at least one word. rest is a view into o.words, so
// the handlers may use it only while o lives.
Error runObject(const IPOptions& o) {
  const std::string& object = o.words[0];
  IPWords rest = IPWords(o.words).subspan(1);
  // The case numbers are positions in kObjects, so a change to that table's order must be made
  // here too. Positions 3 and 4 are two spellings of one object: "neighbou" begins only the
  // second, while "n" finds the first.
  switch (matchPrefix(object, kObjects)) {
    case 0: return ipAddress(o.family, rest);
    case 1: return ipRoute(o.family, rest);
    case 2: return ipRule(o.family, rest);
    case 3:
    case 4: return ipNeighbor(o.family, rest);
    // Links have no address family, so -4 and -6 do not reach this handler.
    case 5: return ipLink(rest);
    default: return Error::text(strf("unknown object %s", quote(object).c_str()));
  }
}

}  // namespace

int cmdIP(Args args) {
  IPOptions o = parseIPOptions(args);
  if (o.words.empty())
    return reportError("ip",
                       Error::text("missing object (expected addr, link, neigh, route, or rule)"));
  // An Error tests true when it holds a failure. Handlers return theirs unprinted, so each failure
  // is reported once, here.
  if (Error e = runObject(o)) return reportError("ip", e);
  return 0;
}

}  // namespace kez
