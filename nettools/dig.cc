// dig: one DNS question to one server through kez's own message codec,
// over UDP with one TCP repetition of a truncated reply, or over TCP alone.
#include "nettools/dig.h"

#include <chrono>

#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "nettools/dns_message.h"
#include "nettools/nettools_applets.h"
#include "nettools/resolver.h"

namespace kez {

extern const char kDigHelp[] =
    "Usage: dig [@SERVER] [TYPE] NAME [+short] [+tcp] [+time=SECONDS]\n"
    "Query DNS over UDP with automatic TCP retry for truncated replies. Supported\n"
    "types are A, AAAA, CNAME, MX, NS, PTR, SOA, TXT, and ANY. Compressed names and\n"
    "response bounds are validated before records are displayed.";

// A query grammar, not options: "@SERVER", "+word" and a type word mix with
// the name in any order, and a word starting with "-" is a name like any other.
Result<DigOptions> parseDigOptions(const Args& args) {
  DigOptions o;
  bool haveType = false, haveName = false;
  for (const std::string& a : args) {
    if (a.starts_with("@")) {
      o.server = a.substr(1);
    } else if (a == "+short") {
      o.shortOutput = true;
    } else if (a == "+tcp") {
      o.tcp = true;
    } else if (a.starts_with("+time=")) {
      uint64_t n = 0;
      if (!parseUint64(std::string_view(a).substr(6), &n) || n < 1 || n > 60)
        return Error::text(strf("invalid timeout %s", quote(a).c_str()));
      o.timeout = std::chrono::seconds(n);
    } else if (a.starts_with("+")) {
      return Error::text(strf("unsupported option %s", quote(a).c_str()));
    } else if (std::optional<uint16_t> t = !haveType ? dnsTypeCode(a) : std::nullopt) {
      o.type = *t;
      haveType = true;
    } else if (haveName) {
      return Error::text(strf("unexpected operand %s", quote(a).c_str()));
    } else {
      o.name = a;
      haveName = true;
    }
  }
  if (o.name.empty()) return Error::text("missing name");
  return o;
}

std::string digServerAddress(std::string_view server) {
  std::string out;
  if (splitHostPort(server)) return out.append(server);
  bool bareIPv6 = server.find(':') != std::string_view::npos;
  if (bareIPv6) out.push_back('[');
  out.append(server);
  if (bareIPv6) out.push_back(']');
  return out.append(":53");
}

namespace {

constexpr std::string_view kApplet = "dig";

// The reply to the query: over UDP with one TCP repetition of a truncated
// reply, or over TCP alone; a reply with another code than NOERROR fails.
Result<DnsResponse> askServer(const DigOptions& o, const std::string& server) {
  Result<DnsQuery> query = buildDNSQuery(o.name, o.type);
  if (!query.ok()) return query.err;
  Result<Bytes> raw = exchangeDNS(server, query.value.message, o.timeout, o.tcp);
  if (!raw.ok()) return raw.err;
  // A malformed reply fails before its TC flag is looked at.
  Result<DnsResponse> reply = parseDNSResponse(raw.value, query.value.id);
  if (reply.ok() && reply.value.truncated && !o.tcp) {
    raw = exchangeDNS(server, query.value.message, o.timeout, true);
    if (!raw.ok()) return raw.err;
    reply = parseDNSResponse(raw.value, query.value.id);
  }
  if (!reply.ok()) return reply.err;
  if (reply.value.rcode != 0)
    return Error::text("DNS server returned " + dnsRCodeName(reply.value.rcode));
  return reply;
}

Error writeDigAnswer(const DigOptions& o, const DnsResponse& reply) {
  Writer out(1, 0);
  if (!o.shortOutput) out.printf(";; ANSWER SECTION (%zu records):\n", reply.records.size());
  for (const DnsRecord& r : reply.records) {
    if (o.shortOutput) {
      out.write(r.value).put('\n');
    } else {
      out.printf("%s\t%u\tIN\t%s\t%s\n", r.name.c_str(), r.ttl, r.kind.c_str(), r.value.c_str());
    }
  }
  if (Error e = out.flush()) return writeError(e);
  return {};
}

}  // namespace

int cmdDig(Args args) {
  Result<DigOptions> parsed = parseDigOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  const DigOptions& o = parsed.value;
  std::string server = o.server.empty() ? firstNameServer(readResolvConf()) : o.server;
  if (server.empty()) return reportError(kApplet, Error::text("no DNS server configured"));
  Result<DnsResponse> reply = askServer(o, digServerAddress(server));
  if (!reply.ok()) return reportError(kApplet, reply.err);
  if (Error e = writeDigAnswer(o, reply.value)) return reportError(kApplet, e);
  return 0;
}

}  // namespace kez
