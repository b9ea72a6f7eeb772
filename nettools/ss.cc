// ss: TCP, UDP and Unix sockets from the kernel's text tables.
#include <unistd.h>

#include "frame/args.h"
#include "frame/output.h"
#include "nettools/nettools_applets.h"
#include "nettools/socket_tables.h"

namespace kez {

extern const char kSsHelp[] =
    "Usage: ss [-atuxlnp]\n"
    "Display TCP, UDP, and Unix sockets from /proc. Short options may be bundled.\n"
    "An unset port and an unspecified IPv6 address are shown as *.";

namespace {

constexpr LongOption kSsLongs[] = {
    {"--tcp", 't'}, {"--udp", 'u'}, {"--unix", 'x'}, {"--listening", 'l'}, {"--all", 'a'},
};

const ArgSyntax kSsSyntax = {
    .letters = "tuxlanp",
    .longs = kSsLongs,
    .doubleDash = false,
    .operandsInline = true,
    .invalidLetter = "unsupported option -%s",
    // Every other long option, "--" too, is refused by its second dash.
    .invalidWord = "unsupported option --",
};

Result<SsOptions> parseSsOptions(const Args& args) {
  SsOptions o;
  ArgWalker w(args, kSsSyntax);
  while (w.next()) {
    switch (w.id()) {
      case kArgOperand: return w.fail("unsupported operand %q");
      case 't': o.tcp = true; break;
      case 'u': o.udp = true; break;
      case 'x': o.unixSockets = true; break;
      case 'l': o.listening = true; break;
      case 'a': o.all = true; break;
      default:  // -n and -p change nothing
        break;
    }
  }
  if (w.failed()) return w.error();
  return o;
}

}  // namespace

int cmdSs(Args args) {
  Result<SsOptions> o = parseSsOptions(args);
  if (!o.ok()) return reportError("ss", o.err);
  // On a terminal each row is its own write; elsewhere the rows go out in
  // large blocks, the same bytes in the same order.
  Writer out(1, isatty(1) ? 0 : kReportBlock);
  writeSsReport(out, o.value, "/proc/net", sockDiagDump);
  return finishOutput("ss", out, 0);
}

}  // namespace kez
