// nslookup: one host name through the resolver, optionally directed at one
// server, within five seconds.
#include <chrono>

#include "frame/output.h"
#include "netconfig/ip_literal.h"
#include "nettools/nettools_applets.h"
#include "nettools/resolver.h"

namespace kez {

extern const char kNslookupHelp[] =
    "Usage: nslookup NAME [SERVER]\n"
    "Resolve a host name using DNS.";

namespace {

constexpr std::string_view kApplet = "nslookup";

struct NslookupQuery {
  std::string name;
  std::string server;  // host:port; "" for the system's resolver
};

// Operands only, no options: a word that begins with "-" (also "--") is a
// name or a server like any other.
Result<NslookupQuery> parseNslookupArgs(const Args& args) {
  if (args.empty() || args.size() > 2) return Error::text("expected NAME [SERVER]");
  NslookupQuery q{args[0], args.size() == 2 ? args[1] : ""};
  if (std::optional<ScopedIP> ip = parseScopedIP(q.server); ip && !ip->scope.empty())
    q.server = "[" + q.server + "]:53";  // its "%" tells it from HOST:PORT
  else if (!q.server.empty() && q.server.find(':') == std::string::npos)
    q.server.append(":53");
  return q;
}

}  // namespace

int cmdNslookup(Args args) {
  Result<NslookupQuery> q = parseNslookupArgs(args);
  if (!q.ok()) return reportError(kApplet, q.err);
  Resolver resolver = Resolver::system();
  if (args.size() == 2) resolver = Resolver::directed(q.value.server);
  Deadline deadline = timeoutContext(std::chrono::seconds(5));
  Result<HostAnswer> found = resolver.lookupHostAnswer(q.value.name, deadline);
  if (!found.ok()) return reportError(kApplet, found.err);
  Result<std::vector<Bytes>> addresses = found.value.whole();
  if (!addresses.ok()) return reportError(kApplet, addresses.err);
  // What came is shown; a question that went unanswered is then named, so
  // the half never passes for all the name has.
  Writer out(1);
  out.printf("Name:\t%s\n", q.value.name.c_str());
  for (const Bytes& ip : addresses.value) out.printf("Address:\t%s\n", formatIP(ip).c_str());
  Error missing = found.value.unanswered();
  int status = finishOutput(kApplet, out, missing ? 1 : 0);
  if (missing) (void)reportError(kApplet, missing);
  return status;
}

}  // namespace kez
