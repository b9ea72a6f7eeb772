// free: the memory and swap counters of /proc/meminfo in three lines.
#include <string_view>

#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "process/process_applets.h"
#include "process/signal_tools.h"

namespace kez {

namespace {
constexpr char kApplet[] = "free";
}  // namespace

// Without extern a const at namespace scope has internal linkage, and code in another file could
// not link to the text.
extern const char kFreeHelp[] =
    "Usage: free [OPTION]\n"
    "Display physical and swap memory usage from /proc/meminfo.\n"
    "\n"
    "Options:\n"
    "  -h        human-readable sizes\n"
    "  -b/-k/-m/-g\n"
    "            display bytes, KiB, MiB, or GiB\n"
    "  --help    show this help";

namespace {

constexpr LongOption kFreeLongs[] = {{"--human", 'h'}};
// Every option is a word of its own ("-mk" is none); free takes no
// operands, so a word that is no option is as wrong as an unknown one.
const ArgSyntax kFreeSyntax{.letters = "hbkmg",
                            .longs = kFreeLongs,
                            .clusters = false,
                            .operandsInline = true,
                            .invalidWord = "invalid option %q"};

}  // namespace

// Options apply from left to right, so the last unit wins: "-g -h -k" leaves 1024. The human flag
// is kept apart from the unit and does not reset it.
Result<FreeOptions> parseFreeOptions(const Args& args) {
  FreeOptions o;
  ArgWalker w(args, kFreeSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'h': o.human = true; break;
      case 'b': o.unit = 1; break;
      case 'k': o.unit = 1024; break;
      case 'm': o.unit = 1024 * 1024; break;
      case 'g': o.unit = 1024 * 1024 * 1024; break;
      // Operands arrive in their place among the options, so an empty word before "-x" is the one
      // reported.
      default: return w.unknown();  // an operand
    }
  }
  // The loop also ends when the walker fails, so its end alone does not mean the options were
  // good.
  if (w.failed()) return w.error();
  std::vector<std::string> rest = w.takeOperands();  // those after "--"
  if (!rest.empty()) return Error::text("invalid option " + quote(rest[0]));
  return o;
}

// Scales by powers of 1024 until the quotient is below 1024 or the units run out. A one-digit
// quotient gets a decimal, a larger one is cut to a whole number: 1536 gives "1.5Ki", 15 GiB gives
// "15Gi".
std::string scaleMemory(uint64_t bytes) {
  static constexpr std::string_view kUnits[] = {"B", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  int p = 0;
  uint64_t scale = 1;
  // 6 is the index of the last unit. Stopping there also keeps scale at 2^60, since another factor
  // of 1024 would overflow 64 bits.
  while (p < 6 && bytes / scale >= 1024) {
    scale *= 1024;
    ++p;
  }
  uint64_t d = bytes / scale;
  const char* unit = kUnits[p].data();
  if (p == 0 || d > 9) return strf("%llu%s", static_cast<unsigned long long>(d), unit);
  // The choice above uses the truncated quotient, so one byte less than 10 GiB has d = 9 and is
  // rounded here to "10.0Gi".
  return strf("%.1f%s", static_cast<double>(bytes) / static_cast<double>(scale), unit);
}

namespace {

// The counters come from a file: sums stop at the largest value rather than
// wrap round to a small one.
uint64_t addCapped(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

std::string freeReport(const MemoryCounters& counters, const FreeOptions& options) {
  // A missing counter counts as 0, which is how an absent MemAvailable is recognised below.
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = counters.find(key);
    return it == counters.end() ? 0 : it->second;
  };
  uint64_t total = get("MemTotal"), free = get("MemFree"), shared = get("Shmem");
  uint64_t buffCache = addCapped(addCapped(get("Buffers"), get("Cached")), get("SReclaimable"));
  uint64_t available = get("MemAvailable");
  uint64_t used = 0;
  if (available != 0 && available < total) {
    used = total - available;
  } else if (addCapped(free, buffCache) < total) {
    // This cannot wrap: the sum was just found to be less than total, and a capped sum fails that
    // test.
    used = total - free - buffCache;
  }
  uint64_t swapTotal = get("SwapTotal"), swapFree = get("SwapFree");
  uint64_t swapUsed = swapFree < swapTotal ? swapTotal - swapFree : 0;

  auto cell = [&](uint64_t v) {
    // Human-readable output takes precedence over any unit chosen.
    if (options.human) return strf("%12s", scaleMemory(v).c_str());
    return strf("%12llu", static_cast<unsigned long long>(v / options.unit));
  };
  std::string out = strf("%-8s%12s%12s%12s%12s%12s%12s\n", "", "total", "used", "free", "shared",
                         "buff/cache", "available");
  out += strf("%-8s", "Mem:");
  for (uint64_t v : {total, used, free, shared, buffCache, available}) out += cell(v);
  out += '\n';
  out += strf("%-8s", "Swap:");
  for (uint64_t v : {swapTotal, swapUsed, swapFree}) out += cell(v);
  out += '\n';
  return out;
}

// Taking the root as a parameter lets a caller read the counters from a directory other than
// /proc.
Result<std::string> freeText(const FreeOptions& options, std::string_view procRoot) {
  Result<MemoryCounters> counters = readMeminfo(procRoot);
  if (!counters.ok()) return counters.err;
  return freeReport(counters.value, options);
}

int cmdFree(Args args) {
  Result<FreeOptions> parsed = parseFreeOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  Result<std::string> text = freeText(parsed.value);
  if (!text.ok()) return reportError(kApplet, text.err);
  if (Error e = writeAll(1, text.value, stdName(1))) return reportError(kApplet, writeError(e));
  return 0;
}

}  // namespace kez
