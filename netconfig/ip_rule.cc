// ip rule: the kernel's policy-routing rules, listed, and one rule added or
// deleted.
#include "frame/output.h"
#include "frame/quote.h"
#include "netconfig/ip.h"
#include "netconfig/ip_literal.h"
#include "netconfig/routing_dump.h"

namespace kez {

namespace {

// The fixed header is eight single bytes and a 32-bit flags word; the attributes follow it.
constexpr size_t kFibRuleHdrSize = 12;
constexpr uint16_t kFraDst = 1, kFraSrc = 2, kFraPriority = 6, kFraTable = 15;
constexpr uint8_t kActionToTable = 1;
constexpr uint32_t kTableDefault = 253, kTableMain = 254, kTableLocal = 255;

// Width of an address in bits. Whatever is not IPv4 counts as 128, so the family has to be settled
// before the call.
int familyWidth(uint8_t family) { return family == kFamilyIPv4 ? 32 : 128; }

}  // namespace

// The reverse of parseRouteTable: the three named tables get their names, others their number, so
// 100 gives "100".
std::string routeTableName(uint32_t table) {
  switch (table) {
    case kTableDefault: return "default";
    case kTableMain: return "main";
    case kTableLocal: return "local";
  }
  return std::to_string(table);
}

// A number may use the full 32 bits, and "254" means the same table as "main".
Result<uint32_t> parseRouteTable(std::string_view text) {
  if (text == "local") return kTableLocal;
  if (text == "default") return kTableDefault;
  if (text == "main") return kTableMain;
  std::optional<uint32_t> n = parseDecimalU32(text);
  if (!n) return Error::text(strf("invalid route table %s", quote(text).c_str()));
  return *n;
}

// Accepts "all", a prefix or a bare address. "all" has length 0 and hands back the family it was
// given, which may still be open.
Result<RulePrefix> parseRulePrefix(std::string_view text, uint8_t family) {
  if (text == "all") return RulePrefix{{}, 0, family};
  RulePrefix p;
  if (text.find('/') != std::string_view::npos) {
    // An IPv4-mapped prefix is an IPv4 one, its length counted in 32 bits as
    // everywhere in ip.
    std::optional<IPPrefix> prefix = parseFamilyPrefix(text);
    if (!prefix) return Error::text(strf("invalid rule prefix %s", quote(text).c_str()));
    p.family = familyOfIP(prefix->address);
    p.length = static_cast<uint8_t>(prefix->length);
    p.address = maskedAddress(ipBytesForFamily(prefix->address, p.family), prefix->length);
  } else if (std::optional<Bytes> ip = parseIP(text)) {
    p.family = familyOfIP(*ip);
    // A bare address covers itself alone: length 32 for IPv4, 128 for IPv6.
    p.length = static_cast<uint8_t>(familyWidth(p.family));
    p.address = ipBytesForFamily(*ip, p.family);
  } else {
    return Error::text(strf("invalid rule prefix %s", quote(text).c_str()));
  }
  if (family != kFamilyAny && family != p.family)
    return Error::text("rule prefix has the wrong address family");
  return p;
}

Result<RuleSpec> parseRuleSpec(uint8_t family, IPWords words) {
  RuleSpec spec;
  spec.family = family;
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& option = words[i];
    if (i + 1 >= words.size())
      return Error::text(strf("missing value after %s", quote(option).c_str()));
    const std::string& value = words[i + 1];
    if (option == "from" || option == "to") {
      Result<RulePrefix> p = parseRulePrefix(value, spec.family);
      if (!p.ok()) return p.err;
      // An "all" read while the family is open leaves it open, so in "from all to 2001:db8::/32"
      // the second prefix still decides.
      if (p.value.family != kFamilyAny) spec.family = p.value.family;
      if (option == "from") {
        spec.source = std::move(p.value.address);
        spec.sourceLength = p.value.length;
      } else {
        spec.destination = std::move(p.value.address);
        spec.destinationLength = p.value.length;
      }
    } else if (option == "priority" || option == "pref") {
      std::optional<uint32_t> n = parseDecimalU32(value);
      if (!n) return Error::text(strf("invalid priority %s", quote(value).c_str()));
      spec.priority = n;
    } else if (option == "table" || option == "lookup") {
      Result<uint32_t> table = parseRouteTable(value);
      if (!table.ok()) return table.err;
      spec.table = table.value;
    } else {
      return Error::text(strf("unknown rule option %s", quote(option).c_str()));
    }
  }
  // Done after the loop, as a default set earlier would turn away a later IPv6 prefix.
  if (spec.family == kFamilyAny) spec.family = kFamilyIPv4;
  return spec;
}

NetlinkChange ruleChange(bool add, const RuleSpec& spec) {
  // The flags are request and acknowledge, plus create and exclusive for an add, so the kernel
  // refuses a rule that exists already.
  NetlinkChange c{add ? kRtmNewRule : kRtmDelRule, static_cast<uint16_t>(add ? 0x605 : 0x5), {}};
  // The header has one byte for the table. Table 100 goes there; table 1000 leaves 0 there and
  // travels in the attribute added at the end.
  const uint8_t headerTable = spec.table < 256 ? static_cast<uint8_t>(spec.table) : 0;
  // The destination length comes before the source length in this header, the same order in which
  // ruleListing reads them.
  c.payload = {spec.family, spec.destinationLength, spec.sourceLength, 0, headerTable, 0,
               0,           kActionToTable};
  appendU32(c.payload, 0);
  // A length of 0 means all addresses and is sent without an address attribute.
  if (spec.sourceLength != 0)
    appendNetlinkAttribute(c.payload, kFraSrc, ipBytesForFamily(spec.source, spec.family));
  if (spec.destinationLength != 0)
    appendNetlinkAttribute(c.payload, kFraDst, ipBytesForFamily(spec.destination, spec.family));
  // Left out when none was given: the kernel then picks a priority for an add and does not compare
  // it for a delete.
  if (spec.priority) appendNetlinkAttribute(c.payload, kFraPriority, bytesOf(&*spec.priority, 4));
  if (spec.table > 255) appendNetlinkAttribute(c.payload, kFraTable, bytesOf(&spec.table, 4));
  return c;
}

Error changeRule(bool add, const RuleSpec& spec) {
  return sendNetlinkChange(ruleChange(add, spec));
}

// The length alone decides on "all", so an address that is absent from the message is not
// formatted when the length is 0.
std::string formatRulePrefix(ByteView address, uint8_t length, uint8_t family) {
  if (length == 0) return "all";
  std::string out = formatIP(normalizeIP(address, family));
  out += '/';
  out += std::to_string(length);
  return out;
}

// Collects the whole text first, so a malformed message gives an error and no partial listing. A
// rule with priority 32766 and table 254 reads "32766:", a tab, then "from all lookup main".
Result<std::string> ruleListing(const std::vector<NetlinkMessage>& msgs, uint8_t family) {
  std::string out;
  for (const NetlinkMessage& m : msgs) {
    if (m.type != kRtmNewRule || m.data.size() < kFibRuleHdrSize) continue;
    const uint8_t ruleFamily = m.data[0], destinationLength = m.data[1], sourceLength = m.data[2];
    if (family != kFamilyAny && ruleFamily != family) continue;
    // Starting values for when the attributes are absent or shorter than four bytes: the table
    // byte of the header, and priority 0.
    uint32_t table = m.data[4], priority = 0;
    Result<std::vector<RawNetlinkAttribute>> attrs =
        parseRawNetlinkAttributes(ByteView(m.data).subspan(kFibRuleHdrSize));
    if (!attrs.ok()) return attrs.err;
    ByteView source, destination;
    for (const RawNetlinkAttribute& a : attrs.value) {
      switch (a.typeID) {
        case kFraDst: destination = a.value; break;
        case kFraSrc: source = a.value; break;
        case kFraPriority:
          if (a.value.size() >= 4) priority = readU32(a.value.data());
          break;
        case kFraTable:
          if (a.value.size() >= 4) table = readU32(a.value.data());
          break;
      }
    }
    out += std::to_string(priority);
    out += ":\tfrom ";
    out += formatRulePrefix(source, sourceLength, ruleFamily);
    // "from" is printed even for all addresses, "to" just when the rule limits the destination.
    if (destinationLength != 0) {
      out += " to ";
      out += formatRulePrefix(destination, destinationLength, ruleFamily);
    }
    out += " lookup ";
    out += routeTableName(table);
    out += '\n';
  }
  return out;
}

Error showRules(uint8_t family) {
  Result<std::vector<NetlinkMessage>> msgs = routingDump(kRtmGetRule, family);
  if (!msgs.ok()) return msgs.err;
  Result<std::string> text = ruleListing(msgs.value, family);
  if (!text.ok()) return text.err;
  // Created once the text is complete, so the errors above leave standard output untouched.
  Writer out(1, 4096);
  out.write(text.value);
  return out.flush();
}

Error ipRule(uint8_t family, IPWords words) {
  if (words.empty() || ipMatches(words[0], {"show", "list", "lst"})) {
    // The listing has no filter by device or table, so extra words are refused instead of being
    // ignored.
    if (words.size() > 1) return Error::text("rule show takes no arguments");
    return showRules(family);
  }
  bool add;
  // "add" and "delete" may be shortened as far as ipMatches allows, while "remove" has to be
  // written in full.
  if (ipMatches(words[0], {"add"})) {
    add = true;
  } else if (ipMatches(words[0], {"delete"}) || words[0] == "remove") {
    add = false;
  } else {
    return Error::text(strf("unknown rule command %s", quote(words[0]).c_str()));
  }
  Result<RuleSpec> spec = parseRuleSpec(family, words.subspan(1));
  if (!spec.ok()) return spec.err;
  return changeRule(add, spec.value);
}

}  // namespace kez
