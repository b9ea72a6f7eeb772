// ip link: the link reader behind the listing (and netstat's interface
// table), and the link changes: creating a bond or a VLAN, deleting a link,
// and setting a link's state, MTU, address, alias, name or bond membership.
//
// Every change is checked whole and its names resolved before the one
// request goes out, so a refused word leaves the kernel untouched.
#include <net/if.h>

#include <algorithm>

#include "frame/output.h"
#include "frame/quote.h"
#include "netconfig/hardware_address.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip.h"
#include "netconfig/routing_dump.h"

namespace kez {

namespace {

// Size of the fixed header that begins a link message: four bytes of family, padding and device
// type, then index, flags and change mask of four bytes each. Attributes start right behind it, so
// it serves as the minimum message length and as the offset of the first attribute.
constexpr size_t kIfinfomsgSize = 16;
constexpr uint16_t kRtmDelLink = 17;
constexpr uint16_t kIflaAddress = 1, kIflaIfname = 3, kIflaMtu = 4, kIflaLink = 5, kIflaMaster = 10,
                   kIflaOperstate = 16, kIflaLinkinfo = 18, kIflaIfalias = 20;
// Attribute numbers count anew inside each nest. The number 1 is the address at the top level, the
// kind inside the link information, and the mode or the VLAN ID inside the details, so details can
// be read only once the kind is known.
constexpr uint16_t kIflaInfoKind = 1, kIflaInfoData = 2;
constexpr uint16_t kIflaBondMode = 1, kIflaBondMiimon = 3, kIflaVlanId = 1;
// Set in the type of an attribute whose value is itself a list of attributes.
constexpr uint16_t kNested = 0x8000;
constexpr uint32_t kIffLowerUp = 0x10000;
// The exclusive bit makes the kernel refuse an add whose name is already taken instead of changing
// the existing link.
constexpr uint16_t kFlagsCreate = 0x605;  // request, acknowledgement, exclusive, create
constexpr uint16_t kFlagsChange = 0x5;    // request, acknowledgement
// Counted in bytes, without the terminating zero that textValue adds.
constexpr size_t kMaxAlias = 255;

// The terminating zero is part of the value, so even an empty string yields one byte. That is what
// lets an empty alias travel as an attribute of its own.
Bytes textValue(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

Bytes u32Value(uint32_t v) {
  Bytes b;
  appendU32(b, v);
  return b;
}

// The fixed header of a link change.
Bytes ifinfomsg(int index, uint32_t flags, uint32_t change) {
  // Family, padding and device type stay zero; the three words that follow complete the 16 bytes
  // in the order parseLinkDetails reads them.
  Bytes b = {0, 0, 0, 0};
  appendU32(b, static_cast<uint32_t>(index));
  appendU32(b, flags);
  // The change mask names the flag bits the request is about. With flags and mask both zero the
  // link's state is left as it is.
  appendU32(b, change);
  return b;
}

Error missingValueAfter(std::string_view word) {
  return Error::text(strf("missing value after %s", quote(word).c_str()));
}

}  // namespace

// Serves lookups in both directions: bondModeName goes from number to name, parseBondMode from
// name to number. A mode added here also needs the numeric limit of 6 in parseBondMode raised.
constexpr BondMode bondModes[7] = {
    {"balance-rr", 0}, {"active-backup", 1}, {"balance-xor", 2}, {"broadcast", 3},
    {"802.3ad", 4},    {"balance-tlb", 5},   {"balance-alb", 6},
};

// The order of the table is the order of the output. Bits without an entry are left out, so 0x1403
// shows as UP,BROADCAST,MULTICAST and its 0x400 bit vanishes.
std::string rawLinkFlags(uint32_t flags) {
  static const FlagName kNames[] = {
      {IFF_UP, "UP"},
      {IFF_BROADCAST, "BROADCAST"},
      {IFF_LOOPBACK, "LOOPBACK"},
      {IFF_POINTOPOINT, "POINTOPOINT"},
      {IFF_RUNNING, "RUNNING"},
      {IFF_MULTICAST, "MULTICAST"},
      {kIffLowerUp, "LOWER_UP"},
  };
  return flagNames(flags, kNames);
}

// The state number is the index into the table, so the entries must keep their order. A number
// past the end is shown in decimal: 7 gives "7".
std::string linkStateName(uint8_t state) {
  static const char* const kNames[] = {"UNKNOWN", "NOTPRESENT", "DOWN", "LOWERLAYERDOWN",
                                       "TESTING", "DORMANT",    "UP"};
  if (state < std::size(kNames)) return kNames[state];
  return std::to_string(state);
}

std::string bondModeName(uint8_t mode) {
  for (const BondMode& m : bondModes)
    if (m.number == mode) return std::string(m.name);
  return std::to_string(mode);
}

// Works in two passes, because the meaning of the details depends on the kind and the kind may
// come after them. It only sets fields and never clears them, so the caller resets them first.
Error parseLinkInfo(LinkDetails& link, ByteView info) {
  Result<std::vector<RawNetlinkAttribute>> attrs = parseRawNetlinkAttributes(info);
  if (!attrs.ok()) return attrs.err;
  ByteView data;
  for (const RawNetlinkAttribute& a : attrs.value) {
    if (a.typeID == kIflaInfoKind) link.kind = netlinkString(a.value);
    if (a.typeID == kIflaInfoData) data = a.value;
  }
  // A kind without details is complete as it is, for example a bond reported by its kind alone.
  if (data.empty()) return {};
  Result<std::vector<RawNetlinkAttribute>> details = parseRawNetlinkAttributes(data);
  if (!details.ok()) return details.err;
  for (const RawNetlinkAttribute& a : details.value) {
    if (link.kind == "bond") {
      // A value too short for its field is passed over and leaves the optional unset, so the
      // listing omits that word.
      if (a.typeID == kIflaBondMode && !a.value.empty()) link.bondMode = a.value[0];
      if (a.typeID == kIflaBondMiimon && a.value.size() >= 4) link.miimon = readU32(a.value.data());
    } else if (link.kind == "vlan") {
      if (a.typeID == kIflaVlanId && a.value.size() >= 2) link.vlanID = readU16(a.value.data());
    }
  }
  return {};
}

// Attributes are applied in message order, so of a repeated one the last counts: MTU 9000 followed
// by 1500 gives 1500. Too short a number is ignored, while a malformed list is an error for the
// whole message.
Result<LinkDetails> parseLinkDetails(ByteView data) {
  if (data.size() < kIfinfomsgSize) return Error::text("short link message");
  LinkDetails link;
  // The first four header bytes are skipped; the index sits at offset 4 and the flags at offset 8.
  link.index = static_cast<int32_t>(readU32(data.data() + 4));
  link.flags = readU32(data.data() + 8);
  Result<std::vector<RawNetlinkAttribute>> attrs =
      parseRawNetlinkAttributes(data.subspan(kIfinfomsgSize));
  if (!attrs.ok()) return attrs.err;
  for (const RawNetlinkAttribute& a : attrs.value) {
    switch (a.typeID) {
      case kIflaAddress: link.address.assign(a.value.begin(), a.value.end()); break;
      case kIflaIfname: link.name = netlinkString(a.value); break;
      case kIflaMtu:
        if (a.value.size() >= 4) link.mtu = readU32(a.value.data());
        break;
      case kIflaOperstate:
        if (!a.value.empty()) link.state = a.value[0];
        break;
      case kIflaMaster:
        if (a.value.size() >= 4) link.master = readU32(a.value.data());
        break;
      case kIflaLink:
        if (a.value.size() >= 4) link.parent = readU32(a.value.data());
        break;
      case kIflaIfalias: link.alias = netlinkString(a.value); break;
      case kIflaLinkinfo: {
        // The last link information counts whole, not merged with an earlier one.
        link.kind.clear();
        link.vlanID.reset();
        link.bondMode.reset();
        link.miimon.reset();
        if (Error e = parseLinkInfo(link, a.value)) return e;
        break;
      }
    }
  }
  return link;
}

// Builds the table from a finished dump. Messages of another type, short ones and links without a
// name are skipped, but a malformed attribute list fails the whole table, so callers get either a
// full reading or none.
Result<LinkTable> linkTableOf(const std::vector<NetlinkMessage>& msgs) {
  LinkTable t;
  for (const NetlinkMessage& m : msgs) {
    if (m.type != kRtmNewLink || m.data.size() < kIfinfomsgSize) continue;
    Result<LinkDetails> link = parseLinkDetails(m.data);
    if (!link.ok()) return link.err;
    if (link.value.name.empty()) continue;
    // The name is copied before the next line moves the link, which would leave nothing dependable
    // to copy from.
    t.names[link.value.index] = link.value.name;
    t.links.push_back(std::move(link.value));
  }
  // A dump need not arrive in index order. The stable sort keeps links that share an index in the
  // order they came.
  std::stable_sort(t.links.begin(), t.links.end(),
                   [](const LinkDetails& a, const LinkDetails& b) { return a.index < b.index; });
  return t;
}

Result<LinkTable> readLinks() {
  Result<std::vector<NetlinkMessage>> msgs = routingDump(kRtmGetLink, 0);
  if (!msgs.ok()) return msgs.err;
  return linkTableOf(msgs.value);
}

// An empty name selects every link. Parent and master names come from the unfiltered table, so
// showing one VLAN can still name the parent that is not listed.
Result<std::string> linkListing(const LinkTable& table, const std::string& name, bool upOnly) {
  std::string out;
  bool found = false;
  auto nameOf = [&](uint32_t index) -> const std::string* {
    // Index 0 means there is no such link. A nonzero index missing from the table also gives null,
    // and the caller then leaves the word out.
    if (index == 0) return nullptr;
    auto it = table.names.find(static_cast<int>(index));
    return it == table.names.end() ? nullptr : &it->second;
  };
  for (const LinkDetails& l : table.links) {
    if (!name.empty() && l.name != name) continue;
    // Set before the state filter, so an existing link that is down gives empty output under
    // upOnly, not the error for a missing device.
    found = true;
    if (upOnly && !(l.flags & IFF_UP)) continue;
    out += std::to_string(l.index);
    out += ": ";
    out += l.name;
    // Only a VLAN shows its parent. Other kinds can carry a link index too, such as a veth end
    // with that of its peer, which is no parent.
    if (const std::string* parent = nameOf(l.parent); parent && l.kind == "vlan") {
      out += '@';
      out += *parent;
    }
    out += ": <";
    out += rawLinkFlags(l.flags);
    out += "> mtu ";
    out += std::to_string(l.mtu);
    if (const std::string* master = nameOf(l.master)) {
      out += " master ";
      out += *master;
    }
    out += " state ";
    out += linkStateName(l.state);
    if (!l.address.empty()) {
      out += " address ";
      out += formatHardwareAddress(l.address);
    }
    if (!l.alias.empty()) {
      out += " alias ";
      out += quote(l.alias);
    }
    if (!l.kind.empty()) {
      out += " type ";
      out += l.kind;
    }
    if (l.vlanID) {
      out += " id ";
      out += std::to_string(*l.vlanID);
    }
    if (l.bondMode) {
      out += " mode ";
      out += bondModeName(*l.bondMode);
    }
    if (l.miimon) {
      out += " miimon ";
      out += std::to_string(*l.miimon);
    }
    out += '\n';
  }
  if (!name.empty() && !found)
    return Error::text(strf("device %s does not exist", quote(name).c_str()));
  return out;
}

// The text is built in full before any of it is written, so a failed dump or an unknown device
// prints no partial listing. A write error comes back through the flush.
Error showLinks(const std::string& name, bool upOnly) {
  Result<LinkTable> table = readLinks();
  if (!table.ok()) return table.err;
  Result<std::string> text = linkListing(table.value, name, upOnly);
  if (!text.ok()) return text.err;
  Writer out(1, 4096);
  out.write(text.value);
  return out.flush();
}

// The kernel's name field has 16 bytes including the terminating zero, which leaves 15. A zero
// byte inside would end the name early once textValue has sent it.
Error validateLinkName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.find('\0') != std::string_view::npos)
    return Error::text(strf("invalid link name %s", quote(name).c_str()));
  return {};
}

// Names are tried first and must match exactly, then a decimal number from 0 to 6. So "802.3ad"
// and "4" both give 4, while "802.3AD" and "7" are refused.
Result<uint8_t> parseBondMode(std::string_view text) {
  for (const BondMode& m : bondModes)
    if (m.name == text) return m.number;
  std::optional<uint32_t> n = parseDecimalU32(text);
  if (n && *n <= 6) return static_cast<uint8_t>(*n);
  return Error::text(strf("invalid bond mode %s", quote(text).c_str()));
}

// Accepts [link PARENT] [name] NAME type KIND and then the options of that kind. The index i never
// passes the end of the words, which keeps the later size subtractions from wrapping.
Result<LinkAddSpec> parseLinkAdd(IPWords words) {
  if (words.empty()) return Error::text("missing link name");
  LinkAddSpec spec;
  size_t i = 0;
  bool hasParent = false;
  // A leading "link" is read as the keyword, so a link of that very name has to be written as
  // "name link".
  if (words[0] == "link") {
    if (words.size() < 2) return Error::text("missing parent after link");
    spec.parent = words[1];
    hasParent = true;
    i = 2;
  }
  // With "link lo" and nothing after it, the name stays empty and validateLinkName reports it.
  if (i < words.size()) {
    if (words[i] == "name") {
      if (i + 1 >= words.size()) return Error::text("missing link name");
      spec.name = words[i + 1];
      i += 2;
    } else {
      spec.name = words[i++];
    }
  }
  if (Error e = validateLinkName(spec.name)) return e;
  // The count is tested first, so words[i] is not read past the end.
  if (words.size() - i < 2 || words[i] != "type")
    return Error::text("expected 'type bond' or 'type vlan'");
  spec.kind = words[i + 1];
  i += 2;
  if (spec.kind == "bond") {
    if (hasParent) return Error::text("a bond cannot have a parent link");
    // Options come in pairs and may repeat. A later one replaces the earlier, so "miimon 5 miimon
    // 100" gives 100.
    for (; i < words.size(); i += 2) {
      const std::string& option = words[i];
      if (i + 1 >= words.size()) return missingValueAfter(option);
      const std::string& value = words[i + 1];
      if (option == "mode") {
        Result<uint8_t> mode = parseBondMode(value);
        if (!mode.ok()) return mode.err;
        spec.bondMode = mode.value;
      } else if (option == "miimon") {
        std::optional<uint32_t> ms = parseDecimalU32(value);
        if (!ms) return Error::text(strf("invalid miimon value %s", quote(value).c_str()));
        spec.miimon = ms;
      } else {
        return Error::text(strf("unknown bond option %s", quote(option).c_str()));
      }
    }
    return spec;
  }
  if (spec.kind == "vlan") {
    if (!hasParent) return Error::text("a VLAN requires 'link PARENT'");
    if (words.size() - i != 2 || words[i] != "id")
      return Error::text("a VLAN requires 'id VLAN_ID'");
    std::optional<uint32_t> id = parseDecimalU32(words[i + 1]);
    // The ID field has 12 bits, and 802.1Q reserves its lowest and highest values, 0 and 4095.
    if (!id || *id < 1 || *id > 4094)
      return Error::text(strf("invalid VLAN ID %s", quote(words[i + 1]).c_str()));
    spec.vlanID = static_cast<uint16_t>(*id);
    return spec;
  }
  return Error::text(strf("unsupported link type %s", quote(spec.kind).c_str()));
}

// Builds the message from a checked spec without asking the kernel anything, so its bytes depend
// on the arguments alone. The header's index is 0 because the kernel picks one for the new link.
// The parent index matters only for a VLAN.
NetlinkChange linkAddChange(const LinkAddSpec& spec, int parentIndex) {
  NetlinkChange c{kRtmNewLink, kFlagsCreate, ifinfomsg(0, 0, 0)};
  appendNetlinkAttribute(c.payload, kIflaIfname, textValue(spec.name));
  Bytes data;
  if (spec.kind == "vlan") {
    appendNetlinkAttribute(c.payload, kIflaLink, u32Value(static_cast<uint32_t>(parentIndex)));
    if (spec.vlanID) {
      uint16_t id = *spec.vlanID;
      appendNetlinkAttribute(data, kIflaVlanId, bytesOf(&id, 2));
    }
  } else {
    if (spec.bondMode) appendNetlinkAttribute(data, kIflaBondMode, Bytes{*spec.bondMode});
    if (spec.miimon) appendNetlinkAttribute(data, kIflaBondMiimon, u32Value(*spec.miimon));
  }
  // The nest is built from the inside out, since each attribute starts with its own length. For a
  // plain bond the kind takes 4 + 5 bytes, padded to 12, and the enclosing attribute is 16 long.
  Bytes info = netlinkAttribute(kIflaInfoKind, textValue(spec.kind));
  // Without options the details are left out altogether, and the kernel's defaults apply.
  if (!data.empty()) appendNetlinkAttribute(info, kNested | kIflaInfoData, data);
  appendNetlinkAttribute(c.payload, kNested | kIflaLinkinfo, info);
  return c;
}

// Resolves the parent's name to its index; a bond needs no lookup and passes 0.
Result<NetlinkChange> planLinkAdd(const LinkAddSpec& spec) {
  int parentIndex = 0;
  if (spec.kind == "vlan") {
    Result<NetInterface> parent = interfaceByName(spec.parent);
    if (!parent.ok()) return Error::wrap("parent device " + quote(spec.parent), parent.err);
    parentIndex = parent.value.index;
  }
  return linkAddChange(spec, parentIndex);
}

Error addLink(const LinkAddSpec& spec) {
  Result<NetlinkChange> c = planLinkAdd(spec);
  if (!c.ok()) return c.err;
  return sendNetlinkChange(c.value);
}

Result<std::string> parseLinkName(IPWords words) {
  // A lone "dev" is taken as the name itself, so the keyword is dropped only when another word
  // follows it.
  if (words.size() > 1 && words[0] == "dev") words = words.subspan(1);
  if (words.size() != 1) return Error::text("expected one link name");
  if (Error e = validateLinkName(words[0])) return e;
  return words[0];
}

// The link is named by its index in the header, so the payload is those 16 bytes with no
// attributes.
Result<NetlinkChange> planLinkDelete(const std::string& name) {
  Result<int> index = ipDeviceIndex(name);
  if (!index.ok()) return index.err;
  return NetlinkChange{kRtmDelLink, kFlagsChange, ifinfomsg(index.value, 0, 0)};
}

Error deleteLink(const std::string& name) {
  Result<NetlinkChange> c = planLinkDelete(name);
  if (!c.ok()) return c.err;
  return sendNetlinkChange(c.value);
}

// Collects any number of options into one spec. Where words contradict each other the last one
// wins, as in "up down", which sets the link down.
Result<LinkSetSpec> parseLinkSet(IPWords words) {
  if (!words.empty() && words[0] == "dev") words = words.subspan(1);
  if (words.size() < 2) return Error::text("usage: ip link set dev IFACE OPTION");
  LinkSetSpec spec;
  spec.name = words[0];
  if (Error e = validateLinkName(spec.name)) return e;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& option = words[i];
    if (option == "up" || option == "down") {
      spec.up = option == "up";
      continue;
    }
    if (option == "nomaster") {
      spec.noMaster = true;
      // "master" and "nomaster" cancel each other. Clearing the name also means planLinkSet does
      // not look up a master that was overridden.
      spec.master.clear();
      continue;
    }
    const bool valued = option == "mtu" || option == "address" || option == "alias" ||
                        option == "name" || option == "master";
    // Tested before the missing value, so an unknown last word is reported as unknown.
    if (!valued) return Error::text(strf("unknown link set option %s", quote(option).c_str()));
    if (i + 1 >= words.size()) {
      if (option == "master") return Error::text("missing bond name after master");
      return Error::text(strf("missing value after %s", option.c_str()));
    }
    // Steps over the value, so the loop does not read it as the next option.
    const std::string& value = words[++i];
    if (option == "mtu") {
      std::optional<uint32_t> mtu = parseDecimalU32(value);
      if (!mtu || *mtu == 0) return Error::text(strf("invalid MTU %s", quote(value).c_str()));
      spec.mtu = mtu;
    } else if (option == "address") {
      std::optional<Bytes> hw = parseHardwareAddress(value);
      if (!hw) return Error::text(strf("invalid link address %s", quote(value).c_str()));
      spec.address = std::move(*hw);
    } else if (option == "alias") {
      // An empty alias passes, and it removes the present one. The optional field tells that apart
      // from no alias word at all.
      if (value.size() > kMaxAlias || value.find('\0') != std::string::npos)
        return Error::text("invalid link alias");
      spec.alias = value;
    } else if (option == "name") {
      if (Error e = validateLinkName(value)) return e;
      spec.newName = value;
    } else {
      if (Error e = validateLinkName(value)) return e;
      spec.master = value;
      spec.noMaster = false;
    }
  }
  return spec;
}

NetlinkChange linkSetChange(const LinkSetSpec& spec, int index, uint32_t masterIndex) {
  // "up" gives flags 1 and mask 1, "down" gives 0 and 1, and neither word gives 0 and 0.
  uint32_t flags = spec.up.value_or(false) ? IFF_UP : 0;
  uint32_t change = spec.up ? IFF_UP : 0;
  NetlinkChange c{kRtmNewLink, kFlagsChange, ifinfomsg(index, flags, change)};
  // Master index 0 releases the link from its bond. No attribute at all leaves the membership
  // alone.
  if (!spec.master.empty() || spec.noMaster)
    appendNetlinkAttribute(c.payload, kIflaMaster, u32Value(spec.noMaster ? 0 : masterIndex));
  if (spec.mtu) appendNetlinkAttribute(c.payload, kIflaMtu, u32Value(*spec.mtu));
  if (!spec.address.empty()) appendNetlinkAttribute(c.payload, kIflaAddress, spec.address);
  if (spec.alias) appendNetlinkAttribute(c.payload, kIflaIfalias, textValue(*spec.alias));
  // An empty newName means no rename; validateLinkName refuses empty names, so the two cannot be
  // confused. The link is addressed by index, so the rename can share a request with the other
  // changes.
  if (!spec.newName.empty())
    appendNetlinkAttribute(c.payload, kIflaIfname, textValue(spec.newName));
  return c;
}

// Both names are turned into indexes here, the link's own and the master's, so linkSetChange can
// work from numbers alone.
Result<NetlinkChange> planLinkSet(const LinkSetSpec& spec) {
  Result<int> index = ipDeviceIndex(spec.name);
  if (!index.ok()) return index.err;
  uint32_t masterIndex = 0;
  if (!spec.master.empty()) {
    Result<NetInterface> master = interfaceByName(spec.master);
    if (!master.ok()) return Error::wrap("master device " + quote(spec.master), master.err);
    masterIndex = static_cast<uint32_t>(master.value.index);
  }
  return linkSetChange(spec, index.value, masterIndex);
}

Error setLink(const LinkSetSpec& spec) {
  Result<NetlinkChange> c = planLinkSet(spec);
  if (!c.ok()) return c.err;
  return sendNetlinkChange(c.value);
}

// Commands may be shortened, so the order of these tests matters: "s" is taken by set before show
// is tried, and it takes "sh" to reach the listing.
Error ipLink(IPWords words) {
  if (words.empty()) return showLinks("", false);
  const std::string& command = words[0];
  IPWords rest = words.subspan(1);
  if (ipMatches(command, {"add"})) {
    Result<LinkAddSpec> spec = parseLinkAdd(rest);
    if (!spec.ok()) return spec.err;
    return addLink(spec.value);
  }
  if (ipMatches(command, {"set", "change"})) {
    Result<LinkSetSpec> spec = parseLinkSet(rest);
    if (!spec.ok()) return spec.err;
    return setLink(spec.value);
  }
  if (ipMatches(command, {"delete"})) {
    Result<std::string> name = parseLinkName(rest);
    if (!name.ok()) return name.err;
    return deleteLink(name.value);
  }
  if (ipMatches(command, {"show", "list", "lst"})) {
    // "up" is a filter only as the last word. It is cut off before parseShowDev sees the rest, so
    // "show up dev lo" is refused.
    const bool upOnly = !rest.empty() && rest.back() == "up";
    if (upOnly) rest = rest.first(rest.size() - 1);
    Result<std::string> name = parseShowDev(rest);
    if (!name.ok()) return name.err;
    return showLinks(name.value, upOnly);
  }
  return Error::text(strf("unknown link command %s", quote(command).c_str()));
}

}  // namespace kez
