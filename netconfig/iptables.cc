// iptables: a small IPv4 filter in the one nf_tables table kez keeps. The
// command line, the listing and the changes other than appending a rule.
#include <optional>
#include <string>
#include <vector>

#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "netconfig/ip_literal.h"
#include "netconfig/iptables.h"
#include "netconfig/iptables_rule.h"
#include "netconfig/netconfig_applets.h"

namespace kez {

// const alone would give the string internal linkage; extern lets other files link to it. The
// parser also takes long spellings, and accepts -v and -4 without effect.
extern const char kIptablesHelp[] =
    "Usage: iptables COMMAND [CHAIN] [RULE]\n"
    "Manage a focused IPv4 filter ruleset through the kernel nftables API.\n"
    "\n"
    "Commands:\n"
    "  -L [CHAIN]             list rules\n"
    "  -A CHAIN RULE          append a rule\n"
    "  -D CHAIN RULE|NUMBER   delete a matching rule or rule number\n"
    "  -F [CHAIN]             flush rules\n"
    "  -P CHAIN ACCEPT|DROP   set the base-chain policy\n"
    "\n"
    "Rule matches:\n"
    "  -p all|tcp|udp|icmp\n"
    "  -s ADDRESS[/PREFIX]    source network\n"
    "  -d ADDRESS[/PREFIX]    destination network\n"
    "  --sport PORT           TCP/UDP source port\n"
    "  --dport PORT           TCP/UDP destination port\n"
    "  -j ACCEPT|DROP|REJECT  rule target\n"
    "\n"
    "Options:\n"
    "  -n                     numeric output (the default)\n"
    "  --line-numbers         show rule numbers\n"
    "  --help                 show this help";

namespace {

constexpr uint16_t kNewChain = 3, kGetChain = 4, kGetRule = 7, kDeleteRule = 8;
// Attribute numbers belong to one kind of message: 3 is the name in a chain message but the handle
// in a rule message, while 1 is the table in both.
constexpr uint16_t kTableAttr = 1, kChainNameAttr = 3, kChainPolicyAttr = 5;
constexpr uint16_t kRuleChainAttr = 2, kRuleHandleAttr = 3;

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

std::string lower(std::string_view s) {
  std::string l(s);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l;
}

// Case matters: -D deletes and -d is a destination, -P sets a policy and -p a protocol. 0 means
// the word is no command.
char commandLetter(std::string_view w) {
  if (w == "-L" || w == "--list") return 'L';
  if (w == "-A" || w == "--append") return 'A';
  if (w == "-D" || w == "--delete") return 'D';
  if (w == "-F" || w == "--flush") return 'F';
  if (w == "-P" || w == "--policy") return 'P';
  return 0;
}

enum class Value { None, Protocol, Source, Destination, SourcePort, DestinationPort, Target };

Value valueOption(std::string_view w) {
  if (w == "-p" || w == "--protocol") return Value::Protocol;
  if (w == "-s" || w == "--source") return Value::Source;
  if (w == "-d" || w == "--destination") return Value::Destination;
  if (w == "--sport" || w == "--source-port") return Value::SourcePort;
  if (w == "--dport" || w == "--destination-port") return Value::DestinationPort;
  if (w == "-j" || w == "--jump") return Value::Target;
  return Value::None;
}

// A decimal integer above 0 with an optional sign; a number too long for 64
// bits counts as the largest one, which no chain reaches.
std::optional<uint64_t> parseRuleNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') return std::nullopt;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap. Once at UINT64_MAX the value
    // stays there, however many digits follow.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  // In IptablesCommand, rule number 0 means that none was given, so it cannot be asked for.
  if (v == 0) return std::nullopt;
  return v;
}

Error textError(const char* format, std::string_view word) {
  return Error::text(strf(format, quote(word).c_str()));
}

// Stands in front of the attributes in every nf_tables request built here: family 2 is IPv4, then
// version and resource id, both 0.
Bytes nfgenmsg() { return Bytes{2, 0, 0, 0}; }

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

Result<std::optional<IptablesNetwork>> parseIptablesNetwork(std::string_view text) {
  if (text == "anywhere" || text == "0.0.0.0/0") return std::optional<IptablesNetwork>{};
  std::string full(text);
  if (full.find('/') == std::string::npos) full.append("/32");
  std::optional<IPPrefix> prefix = parseIPPrefix(full);
  // Only IPv4 notation: a prefix written over an IPv6 form would count its
  // length in 128 bits.
  if (!prefix || prefix->bits != 32 || prefix->address.size() != 16 ||
      !isIPv4Mapped(prefix->address))
    return textError("invalid IPv4 network %s", full);
  IptablesNetwork n;
  for (int i = 0; i < 4; ++i) n.address[i] = prefix->address[12 + i];
  // Length 0 is split off because shifting a 32-bit value by 32 is undefined. For /20 the shift is
  // 12, the mask 0xfffff000 and the bytes 255, 255, 240, 0.
  uint32_t mask = prefix->length == 0 ? 0 : ~uint32_t{0} << (32 - prefix->length);
  for (int i = 0; i < 4; ++i) n.mask[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
  return std::optional<IptablesNetwork>{n};
}

Result<uint16_t> parseIptablesPort(std::string_view text) {
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return textError("invalid port %s", text);
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v at 65535 or less before the next multiplication, so long
    // input cannot overflow. Leading zeros do not matter: 0080 is 80.
    if (v > 65535) return textError("invalid port %s", text);
  }
  if (text.empty() || v == 0) return textError("invalid port %s", text);
  return static_cast<uint16_t>(v);
}

// A rule is a grammar, not options: commands take chains, rule numbers and
// policies by position, so it keeps its own reader rather than the walker.
Result<IptablesCommand> parseIptables(const Args& args) {
  // Walks the words once, each branch taking its own values by moving i. Checks that involve
  // several options wait until the loop ends, so --dport may come before -p. A repeated match or
  // -j replaces the earlier value.
  IptablesCommand c;
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& w = args[i];
    // Accepted only as the last word; anything after it is reported as an operand.
    if (w == "--") {
      if (i + 1 == n) continue;
      return textError("unexpected operand %s", args[i + 1]);
    }
    if (char letter = commandLetter(w)) {
      if (c.command) return Error::text("only one command may be specified");
      c.command = letter;
      if (letter == 'L' || letter == 'F') {
        // The chain is optional, so the next word is consumed only if it names one. In "-L -n" the
        // -n is left for the next turn, and an unknown chain ends there as an unsupported operand.
        if (i + 1 < n && isIptablesChain(upper(args[i + 1]))) c.chain = upper(args[++i]);
        continue;
      }
      if (i + 1 >= n) return Error::text(strf("%s requires an argument", w.c_str()));
      c.chain = upper(args[++i]);
      if (!isIptablesChain(c.chain)) return textError("unsupported chain %s", args[i]);
      // A rule number counts only as the last word: "-D INPUT 3" sets ruleNumber, while in "-D
      // INPUT -p tcp -j DROP" more words follow and the loop reads them as a rule.
      if (letter == 'D' && i + 2 == n) {
        if (std::optional<uint64_t> number = parseRuleNumber(args[i + 1])) {
          c.ruleNumber = *number;
          ++i;
        }
      }
      if (letter == 'P') {
        if (i + 1 >= n) return Error::text(strf("%s requires an argument", w.c_str()));
        c.target = upper(args[++i]);
        if (c.target != "ACCEPT" && c.target != "DROP")
          return Error::text("policy must be ACCEPT or DROP");
      }
      continue;
    }
    if (Value v = valueOption(w); v != Value::None) {
      if (i + 1 >= n) return Error::text(strf("%s requires an argument", w.c_str()));
      const std::string& value = args[++i];
      switch (v) {
        case Value::Protocol: {
          std::string p = lower(value);
          if (p != "all" && p != "tcp" && p != "udp" && p != "icmp")
            return textError("unsupported protocol %s", value);
          c.protocol = p;
          break;
        }
        case Value::Target: {
          std::string t = upper(value);
          if (t != "ACCEPT" && t != "DROP" && t != "REJECT")
            return textError("unsupported target %s", value);
          c.target = t;
          break;
        }
        case Value::Source:
        case Value::Destination: {
          Result<std::optional<IptablesNetwork>> net = parseIptablesNetwork(value);
          if (!net.ok()) return net.err;
          (v == Value::Source ? c.source : c.destination) = net.value;
          break;
        }
        case Value::SourcePort:
        case Value::DestinationPort: {
          Result<uint16_t> port = parseIptablesPort(value);
          if (!port.ok()) return port.err;
          (v == Value::SourcePort ? c.sourcePort : c.destinationPort) = port.value;
          break;
        }
        case Value::None: break;
      }
      continue;
    }
    if (w == "--line-numbers") {
      c.lineNumbers = true;
      continue;
    }
    if (w == "-n" || w == "--numeric" || w == "-v" || w == "--verbose" || w == "-4") continue;
    return textError("unsupported option or operand %s", w);
  }
  if (!c.command) return Error::text("one of -L, -A, -D, -F, or -P is required");
  // -A always describes a rule, -D only when no number was given. These need a target, and the
  // other commands may not carry matches.
  const bool rule = c.command == 'A' || (c.command == 'D' && c.ruleNumber == 0);
  if (rule && c.target.empty()) return Error::text("a rule requires -j TARGET");
  // Reached when -j REJECT follows a valid -P, because both store into c.target; "-P INPUT REJECT"
  // is refused earlier, in the loop.
  if (c.command == 'P' && c.target == "REJECT")
    return Error::text("REJECT is not a valid chain policy");
  if ((c.sourcePort || c.destinationPort) && c.protocol != "tcp" && c.protocol != "udp")
    return Error::text("ports require -p tcp or -p udp");
  if (!rule) {
    // "-p all" equals the default protocol, so it cannot be told from an absent -p and passes.
    const bool match =
        c.source || c.destination || c.sourcePort || c.destinationPort || c.protocol != "all";
    if (match || (c.command != 'P' && !c.target.empty()))
      return Error::text("rule matches are not valid with this command");
  }
  return c;
}

// Fetches the rules of the whole table, not of one chain; callers filter by chain and count
// positions in the order returned.
Result<std::vector<NftRuleRecord>> getIptablesRules() {
  Bytes p = nfgenmsg();
  append(p, nftStringAttr(kTableAttr, kIptablesTable));
  Result<std::vector<NetlinkMessage>> replies = nftDump(kGetRule, p);
  if (!replies.ok()) return replies.err;
  return readIptablesRules(replies.value);
}

Result<IptablesPolicies> getIptablesPolicies() {
  Bytes p = nfgenmsg();
  append(p, nftStringAttr(kTableAttr, kIptablesTable));
  Result<std::vector<NetlinkMessage>> replies = nftDump(kGetChain, p);
  if (!replies.ok()) return replies.err;
  return readIptablesPolicies(replies.value);
}

// Both dumps finish before anything is printed, so a failed one leaves standard output empty.
Error listIptables(const IptablesCommand& command) {
  Result<std::vector<NftRuleRecord>> rules = getIptablesRules();
  if (!rules.ok()) return rules.err;
  Result<IptablesPolicies> policies = getIptablesPolicies();
  if (!policies.ok()) return policies.err;
  std::vector<std::string> chains;
  if (!command.chain.empty())
    chains.push_back(command.chain);
  else
    chains = {"INPUT", "FORWARD", "OUTPUT"};
  Writer out(1, 4096);
  bool first = true;
  for (const std::string& chain : chains) {
    if (!first) out.put('\n');
    first = false;
    out.printf("Chain %s (policy %s)\n", chain.c_str(), policies.value[chain].c_str());
    if (command.lineNumbers) out.write("num  rule\n");
    int number = 0;
    for (const NftRuleRecord& r : rules.value) {
      if (r.chain != chain) continue;
      // Untagged rules are counted too, so the printed numbers agree with the ones
      // deleteIptablesRule counts.
      ++number;
      if (command.lineNumbers) out.printf("%-4d ", number);
      // The listed text is read back from the rule's user data after the tag, not rebuilt from its
      // expressions. A rule without the tag shows only its handle.
      if (std::string_view(r.userdata).starts_with(kIptablesTag))
        out.write(std::string_view(r.userdata).substr(kIptablesTag.size()));
      else
        out.printf("[unmanaged nft rule handle %llu]", static_cast<unsigned long long>(r.handle));
      out.put('\n');
    }
  }
  return out.flush();
}

// The handle names a rule to the kernel and, unlike a position, does not shift when others are
// removed.
Error deleteIptablesHandle(std::string_view chain, uint64_t handle) {
  Bytes p = nfgenmsg();
  append(p, nftStringAttr(kTableAttr, kIptablesTable));
  append(p, nftStringAttr(kRuleChainAttr, chain));
  append(p, nftU64Attr(kRuleHandleAttr, handle));
  return nftTransaction(kDeleteRule, 0, p);
}

// Deletes the first match only, so of two identical rules the later one stays. Text is matched as
// the tag plus iptablesRuleText against the stored user data, so an untagged rule can be deleted
// by number but not by text. Numbers count within the chain: for number 2 in INPUT and records
// INPUT, OUTPUT, INPUT, the third is deleted.
Error deleteIptablesRule(const IptablesCommand& command) {
  Result<std::vector<NftRuleRecord>> rules = getIptablesRules();
  if (!rules.ok()) return rules.err;
  std::string wanted(kIptablesTag);
  wanted.append(iptablesRuleText(command));
  uint64_t count = 0;
  for (const NftRuleRecord& r : rules.value) {
    if (r.chain != command.chain) continue;
    ++count;
    if (command.ruleNumber != 0 ? count == command.ruleNumber : r.userdata == wanted)
      return deleteIptablesHandle(r.chain, r.handle);
  }
  return Error::text("matching rule does not exist");
}

Error flushIptablesRules(std::string_view chain) {
  Result<std::vector<NftRuleRecord>> rules = getIptablesRules();
  if (!rules.ok()) return rules.err;
  // Each deletion is its own transaction: after a failure the rules already removed stay removed.
  // An empty chain name selects every chain, and having no rules is success.
  for (const NftRuleRecord& r : rules.value) {
    if (!chain.empty() && r.chain != chain) continue;
    if (Error e = deleteIptablesHandle(r.chain, r.handle)) return e;
  }
  return {};
}

Error setIptablesPolicy(std::string_view chain, std::string_view policy) {
  Bytes p = nfgenmsg();
  append(p, nftStringAttr(kTableAttr, kIptablesTable));
  append(p, nftStringAttr(kChainNameAttr, chain));
  // 1 is accept and 0 is drop; parseIptables lets no other policy through. A new-chain message
  // that names an existing chain updates it.
  append(p, nftU32Attr(kChainPolicyAttr, policy == "ACCEPT" ? 1 : 0));
  return nftTransaction(kNewChain, 0, p);
}

namespace {

Error runIptables(const IptablesCommand& c) {
  // Runs before every command, listing included, and its failure keeps the command from starting.
  if (Error e = ensureIptablesRuleset()) return e;
  switch (c.command) {
    case 'A': return appendIptablesRule(c);
    case 'D': return deleteIptablesRule(c);
    case 'F': return flushIptablesRules(c.chain);
    case 'L': return listIptables(c);
    case 'P': return setIptablesPolicy(c.chain, c.target);
  }
  return {};
}

}  // namespace

int cmdIptables(Args args) {
  Result<IptablesCommand> parsed = parseIptables(args);
  // Command line errors exit with 2 and are found before any kernel request; later failures use
  // reportError's default status.
  if (!parsed.ok()) return reportError("iptables", parsed.err, 2);
  if (Error e = runIptables(parsed.value)) return reportError("iptables", e);
  return 0;
}

}  // namespace kez
