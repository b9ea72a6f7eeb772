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

int cmdDig(Args args) {
  Result<DigOptions> parsed = parseDigOptions(args);
  if (!parsed.ok()) {
    fatalf("dig", "%s", parsed.err.str().c_str());
    return 1;
  }
  const DigOptions& o = parsed.value;
  std::string server = o.server.empty() ? firstNameServer(readResolvConf()) : o.server;
  if (server.empty()) {
    fatalf("dig", "no DNS server configured");
    return 1;
  }
  server = digServerAddress(server);

  Result<DnsQuery> query = buildDNSQuery(o.name, o.type);
  if (!query.ok()) {
    fatalf("dig", "%s", query.err.str().c_str());
    return 1;
  }
  Result<Bytes> raw = exchangeDNS(server, query.value.message, o.timeout, o.tcp);
  if (!raw.ok()) {
    fatalf("dig", "%s", raw.err.str().c_str());
    return 1;
  }
  // A malformed reply fails before its TC flag is looked at.
  Result<DnsResponse> reply = parseDNSResponse(raw.value, query.value.id);
  if (reply.ok() && reply.value.truncated && !o.tcp) {
    raw = exchangeDNS(server, query.value.message, o.timeout, true);
    if (!raw.ok()) {
      fatalf("dig", "%s", raw.err.str().c_str());
      return 1;
    }
    reply = parseDNSResponse(raw.value, query.value.id);
  }
  if (!reply.ok()) {
    fatalf("dig", "%s", reply.err.str().c_str());
    return 1;
  }
  if (reply.value.rcode != 0) {
    fatalf("dig", "DNS server returned %s", dnsRCodeName(reply.value.rcode).c_str());
    return 1;
  }

  Writer out(1, 0);
  if (!o.shortOutput) out.printf(";; ANSWER SECTION (%zu records):\n", reply.value.records.size());
  for (const DnsRecord& r : reply.value.records) {
    if (o.shortOutput) {
      out.write(r.value).put('\n');
    } else {
      out.printf("%s\t%u\tIN\t%s\t%s\n", r.name.c_str(), r.ttl, r.kind.c_str(), r.value.c_str());
    }
  }
  if (Error e = out.flush()) {
    fatalf("dig", "write error: %s", e.str().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kez
