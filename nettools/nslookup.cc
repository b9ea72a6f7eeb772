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

int cmdNslookup(Args args) {
  // No options: a word that begins with "-" is a name like any other.
  if (args.empty() || args.size() > 2) {
    fatalf("nslookup", "expected NAME [SERVER]");
    return 1;
  }
  const std::string& name = args[0];
  Resolver resolver = Resolver::system();
  if (args.size() == 2) {
    std::string server = args[1];
    if (server.find(':') == std::string::npos) server.append(":53");
    resolver = Resolver::directed(std::move(server));
  }
  Deadline deadline = timeoutContext(std::chrono::seconds(5));
  Result<std::vector<Bytes>> found = resolver.lookupHost(name, deadline);
  if (!found.ok()) {
    fatalf("nslookup", "%s", found.err.str().c_str());
    return 1;
  }
  Writer out(1);
  out.printf("Name:\t%s\n", name.c_str());
  for (const Bytes& ip : found.value) out.printf("Address:\t%s\n", formatIP(ip).c_str());
  if (Error e = out.flush()) {
    fatalf("nslookup", "write error: %s", e.str().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kez
