// mtr: the command line, the sweeps and their statistics, the name cache
// and the one-shot report. The live display is in mtr_live.cc.
#include "nettools/mtr.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include "frame/args.h"
#include "frame/clock.h"
#include "frame/numbers.h"
#include "frame/quote.h"
#include "frame/terminal.h"
#include "frame/terminal_guard.h"
#include "frame/unique_fd.h"
#include "netconfig/ip_literal.h"
#include "nettools/mtr_probe.h"
#include "nettools/nettools_applets.h"
#include "nettools/resolver.h"
#include "nettools/traceroute.h"

namespace kez {

// The numbers given here are set elsewhere: the report's 10 cycles in cmdMtr and the five silent
// hops in probeCycle. Change them together with this text.
extern const char kMtrHelp[] =
    "Usage: mtr [OPTION]... HOST\n"
    "Probe every hop on the route to HOST and keep loss and latency statistics for\n"
    "each one. On a terminal the display refreshes continuously in a full-screen\n"
    "view; redirected output and -r print a one-shot report instead.\n"
    "\n"
    "Options:\n"
    "  -r, --report            print a report instead of the live display\n"
    "  -w, --report-wide       report without truncating host names (implies -r)\n"
    "  -c, --report-cycles N   stop after N cycles (report 10, live unlimited)\n"
    "  -i, --interval SECONDS  delay between cycles (default 1)\n"
    "  -Z, --timeout SECONDS   time to wait for a reply (default 1)\n"
    "  -m, --max-ttl N         highest hop to probe (default 30)\n"
    "  -f, --first-ttl N       first hop to probe (default 1)\n"
    "  -s, --psize N           probe payload bytes (default 56)\n"
    "  -n, --no-dns            show addresses instead of names\n"
    "  -b, --show-ips          show names together with addresses\n"
    "  -u, --udp               probe with UDP instead of ICMP echo\n"
    "  -I, --icmp              fail rather than fall back to UDP probes\n"
    "  -4, -6                  force IPv4 or IPv6\n"
    "  --help                  show this help\n"
    "\n"
    "Probes are ICMP echo requests rather than UDP datagrams, because the high UDP ports\n"
    "traceroute uses are commonly filtered before the destination. Unprivileged\n"
    "ICMP datagram sockets are used where net.ipv4.ping_group_range permits them,\n"
    "otherwise probing falls back to Linux's UDP error queue. A sweep stops after\n"
    "five consecutive unanswered hops.\n"
    "\n"
    "Interactive keys: h help, n toggle DNS, p pause, SPACE resume, r restart\n"
    "statistics, q quit.";

// These are the options whose value may be attached to the word. The list must agree with the
// kSeparate entries of kMtrWords, or an option would take its value in one form only.
constexpr std::array<std::string_view, 12> mtrValueOptions = {
    "-c", "--report-cycles", "-m", "--max-ttl",  "-f", "--first-ttl",
    "-s", "--psize",         "-i", "--interval", "-Z", "--timeout",
};

// Splits a word that carries its value: "--psize=100" gives "--psize" and "100", and "-c5" gives
// "-c" and "5". Anything else returns with ok unset, including a bare "-c", whose value is the
// next word, and "-nr", since -n takes no value.
MtrSplitOption splitMtrOption(std::string_view word) {
  if (word.starts_with("--")) {
    size_t eq = word.find('=');
    // The name must match in full up to the first "=", and later ones belong to the value. An
    // empty value still splits and is left for the assigning functions to judge.
    if (eq != std::string_view::npos && std::ranges::count(mtrValueOptions, word.substr(0, eq)))
      return {std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)), true};
    return {};
  }
  if (word.size() > 2 && word[0] == '-' && std::ranges::count(mtrValueOptions, word.substr(0, 2)))
    return {std::string(word.substr(0, 2)), std::string(word.substr(2)), true};
  return {};
}

namespace {

Error invalidValue(std::string_view option, std::string_view value) {
  return Error::text(strf("invalid %.*s value %s", static_cast<int>(option.size()), option.data(),
                          quote(value).c_str()));
}

}  // namespace

// Both bounds are allowed. The check is made on the 64-bit number before it is narrowed, so
// 4294967297 is refused and cannot wrap to 1. On an error the field keeps its old value.
Error assignMtrCount(int* field, std::string_view option, std::string_view value, int lo, int hi) {
  int64_t n = 0;
  if (!parseInt64(value, &n) || n < lo || n > hi) return invalidValue(option, value);
  *field = static_cast<int>(n);
  return {};
}

Error assignMtrSeconds(std::chrono::nanoseconds* field, std::string_view option,
                       std::string_view value, double lo, double hi) {
  std::string_view digits = value;
  // One leading "+" is accepted and removed for the parser only; the error message still quotes
  // the value as it was typed.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  Result<std::chrono::nanoseconds> span = parseSeconds(digits);
  if (!span.ok()) return invalidValue(option, value);
  double seconds = static_cast<double>(span.value.count()) / 1e9;
  if (seconds < lo || seconds > hi) return invalidValue(option, value);
  *field = span.value;
  return {};
}

// The first hop and the highest hop are checked here each on its own, as either may come first on
// the command line. Their relation is checked in parseMtrOptions once all words are read.
Error applyMtrValue(MtrOptions* o, std::string_view option, std::string_view value) {
  if (option == "-c" || option == "--report-cycles")
    return assignMtrCount(&o->cycles, option, value, 1, 100000);
  if (option == "-m" || option == "--max-ttl")
    return assignMtrCount(&o->maxHops, option, value, 1, 255);
  if (option == "-f" || option == "--first-ttl")
    return assignMtrCount(&o->firstHop, option, value, 1, 255);
  if (option == "-s" || option == "--psize")
    return assignMtrCount(&o->packetSize, option, value, 16, 1400);
  if (option == "-i" || option == "--interval")
    return assignMtrSeconds(&o->interval, option, value, 0.01, 3600);
  // Every name not matched above ends here, so a new value option needs its own branch before this
  // line.
  return assignMtrSeconds(&o->timeout, option, value, 0.01, 60);  // -Z, --timeout
}

namespace {

enum { kMtrAttached = kArgFirstFreeId };  // a value option carrying its value

// Both spellings of an option share an id. The ids of the value options are not looked at one by
// one: applyMtrOption sends them all to its default branch, which goes by the option's text.
constexpr LongOption kMtrWords[] = {
    {"-c", 'c', ArgValue::kSeparate},
    {"--report-cycles", 'c', ArgValue::kSeparate},
    {"-m", 'm', ArgValue::kSeparate},
    {"--max-ttl", 'm', ArgValue::kSeparate},
    {"-f", 'f', ArgValue::kSeparate},
    {"--first-ttl", 'f', ArgValue::kSeparate},
    {"-s", 's', ArgValue::kSeparate},
    {"--psize", 's', ArgValue::kSeparate},
    {"-i", 'i', ArgValue::kSeparate},
    {"--interval", 'i', ArgValue::kSeparate},
    {"-Z", 'Z', ArgValue::kSeparate},
    {"--timeout", 'Z', ArgValue::kSeparate},
    {"-u", 'u'},
    {"--udp", 'u'},
    {"-I", 'I'},
    {"--icmp", 'I'},
    {"-n", 'n'},
    {"--no-dns", 'n'},
    {"-r", 'r'},
    {"--report", 'r'},
    {"-w", 'w'},
    {"--report-wide", 'w'},
    {"-b", 'b'},
    {"--show-ips", 'b'},
    {"-4", '4'},
    {"-6", '6'},
};
const ArgSyntax kMtrSyntax{
    .longs = kMtrWords,
    .operandsInline = true,
    .wholeWords = true,
    .special =
        [](std::string_view word) {
          // A lone "-" is taken as an operand, which makes it the host. A word with an attached
          // value gets its own id, and everything else goes on to the table.
          if (word == "-") return kArgOperand;
          return splitMtrOption(word).ok ? int{kMtrAttached} : kArgPass;
        },
    .invalidWord = "unsupported option %q",
    .missingLongValue = "%s requires a value",
};

// The flags, or the value options through applyMtrValue.
Error applyMtrOption(MtrOptions* o, const ArgWalker& w) {
  switch (w.id()) {
    case 'u': o->udp = true; break;
    case 'I': o->icmp = true; break;
    case 'n': o->numeric = true; break;
    case 'r': o->report = true; break;
    case 'w': o->report = o->wide = true; break;
    case 'b': o->showIPs = true; break;
    case '4':
    // The digit's character becomes the number 4 or 6. When both options are given, the last one
    // wins.
    case '6': o->family = w.id() - '0'; break;
    case kMtrAttached: {
      // The syntax callback could return only an id, so the word is split again here to get at its
      // two parts.
      MtrSplitOption s = splitMtrOption(w.value());
      return applyMtrValue(o, s.option, s.value);
    }
    default: return applyMtrValue(o, w.text(), w.value());
  }
  return {};
}

}  // namespace

// Resets *o before reading, so nothing the caller put there survives, and an error can leave it
// partly filled. Exactly one host is accepted, whether it stands before or after "--".
Result<std::string> parseMtrOptions(const std::vector<std::string>& args, MtrOptions* o) {
  *o = MtrOptions{};
  std::vector<std::string> hosts;
  ArgWalker w(args, kMtrSyntax);
  while (w.next()) {
    if (w.id() == kArgOperand) {
      if (!hosts.empty()) return w.fail("unexpected operand %q");
      hosts.push_back(w.value());
    } else if (Error e = applyMtrOption(o, w)) {
      return e;
    }
  }
  if (w.failed()) return w.error();
  for (std::string& h : w.takeOperands()) {  // after "--"
    if (!hosts.empty()) return Error::text(fillArgMessage("unexpected operand %q", h));
    hosts.push_back(std::move(h));
  }
  // These checks wait until every word is read, because options may come in any order. For
  // example, "-f 5 -m 3" passes each single range but fails here.
  if (hosts.empty()) return Error::text("missing host");
  if (o->udp && o->icmp) return Error::text("-u and -I are mutually exclusive");
  if (o->maxHops < o->firstHop)
    return Error::text(strf("first hop %d is past max hop %d", o->firstHop, o->maxHops));
  return hosts.front();
}

// ---- statistics ----

void MtrHop::record(std::string_view from, std::chrono::nanoseconds delay) {
  // The delay is cut to whole microseconds and then turned into milliseconds: 1234567 ns become
  // 1234 us and count as 1.234 ms.
  double ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) /
      1000.0;
  // The latest responder replaces the earlier one, while the figures go on adding up for the hop
  // whoever answered.
  address = from;
  ++received;
  last = ms;
  // The first reply always sets best; compared with a starting zero, no delay would ever be lower.
  if (received == 1 || ms < best) best = ms;
  if (ms > worst) worst = ms;
  total += ms;
  // Keeping the sum of squares lets stdev work without storing the single delays.
  totalOfSquares += ms * ms;
}

// Counts on sent being raised before the reply is recorded, as probeCycle does. Four sent and
// three received give 25 percent.
double MtrHop::loss() const {
  return sent == 0 ? 0 : static_cast<double>(sent - received) * 100 / sent;
}

double MtrHop::average() const { return received == 0 ? 0 : total / received; }

double MtrHop::stdev() const {
  if (received < 2) return 0;
  // This is the sample variance, divided by one less than the count. Delays of 1, 2 and 3 have
  // squares adding to 14 and a total of 6, so (14 - 36/3) / 2 = 1. Rounding can push nearly equal
  // delays just below zero, hence the test before the square root.
  double v = (totalOfSquares - total * total / received) / (received - 1);
  return v > 0 ? std::sqrt(v) : 0;
}

// The widths have to line up with kMtrStatsHeading, which the report prints above these columns.
std::string MtrHop::fields() const {
  return strf(" %4.1f%% %5d  %5.1f %5.1f %5.1f %5.1f %5.1f", loss(), sent, last, average(), best,
              worst, stdev());
}

// ---- names ----

std::shared_ptr<MtrResolver> newMtrResolver() {
  // The object must be owned by a shared_ptr, because name() calls shared_from_this for its
  // background task.
  auto r = std::make_shared<MtrResolver>();
  // The lookup tasks share the process's order of servers (under its
  // lock), so a server that fails one lookup is asked last by the next,
  // the target's own lookup included.
  r->reverse = [resolver = Resolver::system()](
                   const std::string& address) -> Result<std::vector<std::string>> {
    std::optional<Bytes> ip = parseIP(address);
    if (!ip) return Error::text("not an address");
    return resolver.lookupAddr(*ip, timeoutContext(std::chrono::seconds(5)));
  };
  return r;
}

// With wait set, an unknown address is looked up on the caller's thread. Without it the address
// itself is returned at once and a task fills the cache, so a later call can return the name.
std::string MtrResolver::name(const std::string& address, bool wait) {
  {
    // The lock has to be released before the lookup call at the end, which takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = names.find(address);
    if (it != names.end()) return it->second;
    if (!wait) {
      // insert reports true only the first time, so asking again for an address starts no second
      // task. The entry stays even when the thread could not be started.
      if (pending.insert(address).second) {
        // The task holds the cache, which may outlive the run. When no
        // thread can be had, the address stands for its name.
        // The live display's signal handlers run on its own thread only.
        GuardSignalsBlocked forTheTask;
        try {
          std::thread([self = shared_from_this(), address] {
            (void)self->lookup(address);
          }).detach();
        } catch (const std::system_error&) {
        }
      }
      return address;
    }
  }
  return lookup(address);
}

std::string MtrResolver::lookup(const std::string& address) {
  std::string shown = address;
  if (reverse) {
    // The lookup can take seconds, so it runs without the lock and other callers can still read
    // the cache meanwhile.
    Result<std::vector<std::string>> found = reverse(address);
    if (found.ok() && !found.value.empty() && !found.value.front().empty()) {
      shown = found.value.front();
      // "gw.lan." is shown as "gw.lan", while a name that is only "." is kept.
      if (shown.size() > 1 && shown.ends_with(".")) shown.pop_back();
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  // A failed lookup is stored too, with the address as its own name, so it is not asked again.
  names[address] = shown;
  return shown;
}

// ---- the run ----

std::string mtrSourceAddress(ByteView target) {
  socklen_t len;
  sockaddr_storage ss = socketAddress(target, 33434, &len);
  // Every failure in this function gives an empty string and no error, so the source address is
  // for display and must not be relied on to be there.
  if (len == 0) return "";
  UniqueFd fd(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return "";
  // A datagram connect only picks the route and the source; nothing is sent.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return "";
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return "";
  if (local.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    return formatIP(ByteView(p, 4));
  }
  if (local.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&local);
    const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    return formatIP(ByteView(p, 16));
  }
  return "";
}

MtrSession newMtrSession(std::string host, Bytes target, int family, const MtrOptions& opts) {
  MtrSession s;
  s.opts = opts;
  s.host = std::move(host);
  s.target = std::move(target);
  s.family = family;
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
  // terminated even if it was cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) s.localName = name;
  if (s.localName.empty()) s.localName = "localhost";
  s.localIP = mtrSourceAddress(s.target);
  // The hop with TTL t lives at index t - 1. limit starts at this size and probeCycle only lowers
  // it, which keeps the index in range.
  s.hops.assign(static_cast<size_t>(opts.maxHops), MtrHop{});
  s.limit = opts.maxHops;
  s.resolver = newMtrResolver();
  s.started = std::chrono::system_clock::now();
  return s;
}

// Sends one probe to each hop from the first up to limit. limit and found outlast the call, so
// once the target has answered at hop 7, later sweeps end there too.
Error MtrSession::probeCycle(MtrProber& prober, const std::function<bool()>& afterHop) {
  int silent = 0;
  for (int t = opts.firstHop; t <= limit; ++t) {
    // The sequence runs on across sweeps and wraps from 65535 to 0, staying within 16 bits.
    sequence = (sequence + 1) % 65536;
    TraceReply r = prober.probe(t, sequence, opts.timeout);
    // A prober error ends the sweep before the hop counts as sent, so it does not show up as loss.
    if (r.err) return r.err;
    MtrHop& hop = hops[static_cast<size_t>(t - 1)];
    ++hop.sent;
    if (r.ok) {
      hop.record(r.address, r.delay);
      if (r.reached) {
        found = true;
        // Lowering limit to the current hop also ends the loop.
        limit = t;
      }
      // Only silent hops in a row count. If hops 4 to 8 stay silent, limit becomes 8 and later
      // sweeps go no further; once the target has been found, silence no longer shortens the
      // route.
      silent = 0;
    } else if (++silent >= 5 && !found) {
      limit = t;
    }
    // The callback can stop a sweep early, and that is not an error.
    if (afterHop && !afterHop()) break;
  }
  return {};
}

void MtrSession::reset() {
  // Addresses survive a restart, so the hops keep their names while their figures start from zero.
  // The limit and the sequence number are left as they are.
  for (MtrHop& h : hops) h = MtrHop{.address = h.address};
  found = false;
  started = std::chrono::system_clock::now();
}

// Returns zero-based positions with end one past the last probed hop. With -f 3 and probes up to
// hop 7 that is {2, 7}; before any probe the two are equal and the range is empty.
std::pair<int, int> MtrSession::displayRange() const {
  int first = std::max(opts.firstHop - 1, 0);
  int end = first;
  for (int i = first; i < static_cast<int>(hops.size()); ++i)
    if (hops[static_cast<size_t>(i)].sent >= 1) end = i + 1;
  return {first, end};
}

std::string MtrSession::hopName(const MtrHop& hop) const {
  if (hop.address.empty()) return "???";
  if (opts.numeric) return hop.address;
  std::string name = resolver->name(hop.address, waitForNames);
  // The address is added only when a name was found, so it never appears twice.
  if (name != hop.address && opts.showIPs) return name + " (" + hop.address + ")";
  return name;
}

int MtrSession::hostColumn() const {
  int w = 28;
  if (!opts.wide) return w;
  // The report's "HOST: " is two characters shorter than the "  1.|-- " before each hop, so the
  // local name has two more columns than w.
  w = std::max(w, static_cast<int>(localName.size()) - 2);
  auto [first, end] = displayRange();
  for (int i = first; i < end; ++i)
    w = std::max(w, static_cast<int>(hopName(hops[static_cast<size_t>(i)]).size()));
  return w;
}

// ---- text ----

std::string mtrPad(std::string_view text, int width) {
  std::string s(text);
  if (static_cast<int>(s.size()) < width) s.append(static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

std::string mtrClip(std::string_view text, int width) {
  // A negative width would become a huge size_t in the cast below, so it is treated as zero.
  if (width < 0) width = 0;
  return std::string(text.substr(0, std::min(text.size(), static_cast<size_t>(width))));
}

std::string mtrCenter(std::string_view text, int width) {
  int n = static_cast<int>(text.size());
  if (n >= width) return mtrClip(text, width);
  // Only the left side is padded, rounded down: five characters in a width of ten get two spaces
  // in front.
  return std::string(static_cast<size_t>((width - n) / 2), ' ').append(text);
}

std::string mtrTime(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  return std::string(buf, n);
}

// ---- the report ----

Error writeMtrReport(Writer& out, const MtrSession& s) {
  int w = s.hostColumn();
  out.printf("Start: %s\n", mtrTime(s.started).c_str());
  out << "HOST: " << mtrClip(mtrPad(s.localName, w + 2), w + 2) << kMtrStatsHeading << "\n";
  auto [first, end] = s.displayRange();
  for (int i = first; i < end; ++i) {
    const MtrHop& h = s.hops[static_cast<size_t>(i)];
    out.printf("%3d.|-- ", i + 1);
    // Padding and then clipping makes the name exactly w bytes, so the figures start in the same
    // column on every row.
    out << mtrClip(mtrPad(s.hopName(h), w), w) << h.fields() << "\n";
  }
  return out.flush();
}

int runMtrReport(MtrSession& s, MtrProber& prober) {
  // A report is printed once, so it has to wait for names; there is no later redraw to show them.
  s.waitForNames = true;
  auto next = std::chrono::steady_clock::now();
  for (int c = 0; c < s.opts.cycles; ++c) {
    if (c > 0) sleepUntil(next);
    // The interval runs from the start of one sweep to the start of the next. With one second and
    // a sweep of 0.3 s the pause is 0.7 s; a sweep longer than the interval is followed at once.
    next = std::chrono::steady_clock::now() + s.opts.interval;
    if (Error e = s.probeCycle(prober)) return reportError(kMtrApplet, e);
  }
  Writer out(1, 64 * 1024);
  if (Error e = writeMtrReport(out, s)) return reportError(kMtrApplet, writeError(e));
  return 0;
}

int cmdMtr(Args args) {
  MtrOptions o;
  Result<std::string> host = parseMtrOptions(args, &o);
  if (!host.ok()) return reportError(kMtrApplet, host.err, 2);
  Result<TraceTarget> target = resolveTraceHost(host.value, o.family);
  if (!target.ok()) return reportError(kMtrApplet, target.err);
  // The family may have been left open on the command line; from here on it is the one of the
  // address chosen.
  o.family = target.value.family;
  // The live view needs the terminal both for drawing and for reading keys, so redirecting either
  // one gives the report.
  bool live = !o.report && isTerminal(1) && isTerminal(0);
  // Zero means that -c was not given, since the option accepts nothing below 1. The live display
  // keeps the zero and runs without a limit.
  if (!live && o.cycles == 0) o.cycles = 10;
  Result<std::unique_ptr<MtrProber>> prober = newMtrProber(target.value.address, o.family, o);
  if (!prober.ok()) return reportError(kMtrApplet, prober.err);
  MtrSession s = newMtrSession(host.value, target.value.address, o.family, o);
  int status = live ? runMtrLive(s, *prober.value) : runMtrReport(s, *prober.value);
  prober.value->close();
  return status;
}

}  // namespace kez
