// ip neigh: the kernel's IPv4 and IPv6 neighbour tables, listed, and single
// entries added, replaced and deleted.
#include <cctype>

#include "frame/output.h"
#include "frame/quote.h"
#include "netconfig/hardware_address.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip.h"
#include "netconfig/ip_literal.h"
#include "netconfig/routing_dump.h"

namespace kez {

namespace {

// The fixed header before the attributes: family in byte 0, interface index at 4, state at 8,
// flags at 10 and type at 11. neighborChange writes this layout and neighborListing reads it.
constexpr size_t kNdmsgSize = 12;
// Attribute types of the neighbour's IP address and its link-layer address.
constexpr uint16_t kNdaDst = 1, kNdaLladdr = 2;
constexpr uint16_t kStatePermanent = 128;
constexpr uint8_t kTypeUnicast = 1;

enum class NeighborCommand { kAdd, kReplace, kDelete };

}  // namespace

// Each state is a single bit. parseNeighborSpec and neighborStateName share the table, so a row is
// both accepted after nud and printed by name. The names must be lower case, because the parser
// lowers its input before comparing.
constexpr NeighborState neighborStates[8] = {
    {"incomplete", 1}, {"reachable", 2}, {"stale", 4},  {"delay", 8},
    {"probe", 16},     {"failed", 32},   {"noarp", 64}, {"permanent", 128},
};

// Only an exact match gets a name. A value with no bit or several bits falls through to
// hexadecimal, so 0x82 prints as 0x82 although 0x80 and 2 have names of their own.
std::string neighborStateName(uint16_t state) {
  for (const NeighborState& s : neighborStates) {
    if (s.value != state) continue;
    std::string name(s.name);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }
  return strf("0x%x", state);
}

// Reads the address and then pairs of option and value in any order; of a repeated option the last
// one counts. Setting replace is left to the caller, and a missing lladdr is accepted here because
// a delete does without it.
Result<NeighborSpec> parseNeighborSpec(uint8_t family, IPWords words) {
  if (words.empty()) return Error::text("missing neighbor address");
  std::optional<Bytes> address = parseIP(words[0]);
  if (!address) return Error::text(strf("invalid neighbor address %s", quote(words[0]).c_str()));
  NeighborSpec spec;
  spec.family = familyOfIP(*address);
  // The family is taken from the address; the requested one can only refuse it.
  if (family != kFamilyAny && family != spec.family)
    return Error::text("neighbor has the wrong address family");
  spec.address = std::move(*address);
  bool hasDevice = false;
  // The address is word 0, so options sit at odd indexes. A value is not taken for an option even
  // when spelled like one: "dev nud" names a device called nud.
  for (size_t i = 1; i < words.size(); i += 2) {
    const std::string& option = words[i];
    if (i + 1 >= words.size())
      return Error::text(strf("missing value after %s", quote(option).c_str()));
    const std::string& value = words[i + 1];
    if (option == "dev") {
      spec.device = value;
      hasDevice = true;
    } else if (option == "nud") {
      std::string lower = value;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool known = false;
      for (const NeighborState& s : neighborStates) {
        if (s.name != lower) continue;
        spec.state = s.value;
        known = true;
      }
      if (!known) return Error::text(strf("invalid neighbor state %s", quote(value).c_str()));
    } else if (option == "lladdr") {
      std::optional<Bytes> hw = parseHardwareAddress(value);
      if (!hw) return Error::text(strf("invalid link-layer address %s", quote(value).c_str()));
      spec.linkAddress = std::move(*hw);
    } else {
      return Error::text(strf("unknown neighbor option %s", quote(option).c_str()));
    }
  }
  if (!hasDevice) return Error::text("neighbor requires dev IFACE");
  return spec;
}

NetlinkChange neighborChange(bool add, const NeighborSpec& spec, int index) {
  NetlinkChange c;
  c.type = add ? kRtmNewNeigh : kRtmDelNeigh;
  // A plain add (0x605) fails when the entry exists, while a replace (0x505) overwrites it; either
  // creates a missing one.
  c.flags = !add ? 0x5 : spec.replace ? 0x505 : 0x605;
  // The header fields are appended in order up to 12 bytes, and the attributes must follow them.
  c.payload = {spec.family, 0, 0, 0};
  appendU32(c.payload, static_cast<uint32_t>(index));
  appendU16(c.payload, spec.state);
  c.payload.push_back(0);
  c.payload.push_back(kTypeUnicast);
  // The parsed address has 16 bytes but goes out in the size of its family, four bytes for IPv4.
  appendNetlinkAttribute(c.payload, kNdaDst, ipBytesForFamily(spec.address, spec.family));
  if (!spec.linkAddress.empty()) appendNetlinkAttribute(c.payload, kNdaLladdr, spec.linkAddress);
  return c;
}

// The device name is resolved first, so an unknown device ends the change before anything is sent.
Result<NetlinkChange> planNeighborChange(bool add, const NeighborSpec& spec) {
  Result<int> index = ipDeviceIndex(spec.device);
  if (!index.ok()) return index.err;
  return neighborChange(add, spec, index.value);
}

Error changeNeighbor(bool add, const NeighborSpec& spec) {
  Result<NetlinkChange> c = planNeighborChange(add, spec);
  if (!c.ok()) return c.err;
  return sendNetlinkChange(c.value);
}

Result<std::string> neighborListing(const std::vector<NetlinkMessage>& msgs, uint8_t family,
                                    int index, const std::map<int, std::string>& names) {
  std::string out;
  for (const NetlinkMessage& m : msgs) {
    // The size check has to precede the reads at offsets 4 and 8, which it keeps within the
    // message.
    if (m.type != kRtmNewNeigh || m.data.size() < kNdmsgSize) continue;
    const uint8_t entryFamily = m.data[0];
    const int entryIndex = static_cast<int32_t>(readU32(m.data.data() + 4));
    const uint16_t state = readU16(m.data.data() + 8);
    // Filtering comes before the attributes are parsed, so a malformed entry of another family or
    // device does not end the listing.
    if (family != kFamilyAny && entryFamily != family) continue;
    if (index >= 0 && entryIndex != index) continue;
    Result<std::vector<RawNetlinkAttribute>> attrs =
        parseRawNetlinkAttributes(ByteView(m.data).subspan(kNdmsgSize));
    if (!attrs.ok()) return attrs.err;
    ByteView destination, link;
    // The last attribute of a type wins. Without a destination the view stays empty and the line
    // starts with <nil>.
    for (const RawNetlinkAttribute& a : attrs.value) {
      if (a.typeID == kNdaDst) destination = a.value;
      if (a.typeID == kNdaLladdr) link = a.value;
    }
    out += formatIP(normalizeIP(destination, entryFamily));
    out += " dev ";
    auto name = names.find(entryIndex);
    // An interface can vanish between the dump and the name lookup; its number is printed instead.
    out += name != names.end() ? name->second : std::to_string(entryIndex);
    if (!link.empty()) {
      out += " lladdr ";
      out += formatHardwareAddress(link);
    }
    out += ' ';
    out += neighborStateName(state);
    out += '\n';
  }
  return out;
}

Error showNeighbors(uint8_t family, const std::string& device) {
  int index = -1;
  if (!device.empty()) {
    Result<int> found = ipDeviceIndex(device);
    if (!found.ok()) return found.err;
    index = found.value;
  }
  Result<std::vector<NetlinkMessage>> msgs = routingDump(kRtmGetNeigh, family);
  if (!msgs.ok()) return msgs.err;
  Result<std::map<int, std::string>> names = interfaceNames();
  if (!names.ok()) return names.err;
  // An entry that does not read ends the listing with nothing written.
  Result<std::string> text = neighborListing(msgs.value, family, index, names.value);
  if (!text.ok()) return text.err;
  Writer out(1, 4096);
  out.write(text.value);
  return out.flush();
}

Error ipNeighbor(uint8_t family, IPWords words) {
  if (words.empty() || ipMatches(words[0], {"show", "list", "lst"})) {
    // subspan(1) needs at least one word, so an empty list is passed on as it is.
    Result<std::string> device = parseShowDev(words.empty() ? words : words.subspan(1));
    if (!device.ok()) return device.err;
    return showNeighbors(family, device.value);
  }
  NeighborCommand command;
  // Abbreviations such as a, r or d are matched, but remove must be written in full, as it shares
  // its first letters with replace.
  if (ipMatches(words[0], {"add"})) {
    command = NeighborCommand::kAdd;
  } else if (ipMatches(words[0], {"replace"})) {
    command = NeighborCommand::kReplace;
  } else if (ipMatches(words[0], {"delete"}) || words[0] == "remove") {
    command = NeighborCommand::kDelete;
  } else {
    return Error::text(strf("unknown neighbor command %s", quote(words[0]).c_str()));
  }
  Result<NeighborSpec> spec = parseNeighborSpec(family, words.subspan(1));
  if (!spec.ok()) return spec.err;
  spec.value.replace = command == NeighborCommand::kReplace;
  // A delete finds its entry by address and device, so only add and replace need the link-layer
  // address.
  if (command != NeighborCommand::kDelete && spec.value.linkAddress.empty())
    return Error::text(strf("neighbor %s requires lladdr ADDRESS",
                            command == NeighborCommand::kAdd ? "add" : "replace"));
  // Add and replace both go out as an add; spec.value.replace tells them apart.
  return changeNeighbor(command != NeighborCommand::kDelete, spec.value);
}

}  // namespace kez
