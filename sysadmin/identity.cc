// Who and where the caller is, and the state of the system, in one line
// each. Names come from reading the account files directly: a name service
// reached over a socket would be killed by the filter these applets run
// under.
#include "sysadmin/identity.h"

#include <limits.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "frame/args.h"
#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/terminal.h"
#include "sysadmin/option_words.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

const char kUnameHelp[] =
    "Usage: uname [OPTION]...\n"
    "Display kernel and machine information.\n"
    "\n"
    "Options:\n"
    "  -a        print all fields\n"
    "  -s        kernel name\n"
    "  -n        network node hostname\n"
    "  -r        kernel release\n"
    "  -v        kernel version\n"
    "  -m        machine architecture\n"
    "  -o        operating system\n"
    "  --help    show this help";

const char kWhoamiHelp[] =
    "Usage: whoami\n"
    "Print the effective user's name.\n"
    "\n"
    "Options:\n"
    "  --help    show this help";

const char kHostnameHelp[] =
    "Usage: hostname [-s]\n"
    "Display the system hostname. Setting the hostname is intentionally unsupported.\n"
    "\n"
    "Options:\n"
    "  -s        display the name before the first dot\n"
    "  --help    show this help";

const char kTtyHelp[] =
    "Usage: tty\n"
    "Report stdin's terminal path, or print \"not a tty\".";

const char kIdHelp[] =
    "Usage: id [OPTION]... [USER]\n"
    "Display user and group identity information.\n"
    "\n"
    "Options:\n"
    "  -u        print only the user ID\n"
    "  -g        print only the primary group ID\n"
    "  -G        print all group IDs\n"
    "  -n        print names instead of numbers with -u, -g, or -G\n"
    "  --help    show this help";

const char kUptimeHelp[] =
    "Usage: uptime [-p]\n"
    "Display system uptime and load averages.";

const char kSyncHelp[] =
    "Usage: sync\n"
    "Flush filesystem buffers.";

namespace {

// One line to standard output; status unless the write fails.
int printLine(std::string_view applet, std::string_view text, int status = 0) {
  Writer out(1);
  out << text;
  out.put('\n');
  return finishOutput(applet, out, status);
}

std::vector<std::string> splitBlank(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '\r') j++;
    if (j > i) words.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// At most ten digits: a longer text is a name, even when its value fits.
std::optional<uint32_t> parseId32(std::string_view s) {
  uint32_t v = 0;
  if (s.size() > 10 || !parseUint32(s, &v)) return std::nullopt;
  return v;
}

Identity identityOf(const PasswdEntry& e) {
  return Identity{std::to_string(e.uid), std::to_string(e.gid), e.name};
}

bool envSet(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::string utsField(const char (&field)[_UTSNAME_LENGTH]) {
  size_t n = 0;
  while (n < sizeof field && field[n] != '\0') n++;
  return std::string(field, n);
}

std::string formatUptime(int64_t seconds) {
  int64_t days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60;
  if (days > 0) {
    return strf("%lld days, %02lld:%02lld", static_cast<long long>(days),
                static_cast<long long>(hours), static_cast<long long>(minutes));
  }
  return strf("%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes));
}

std::optional<int64_t> parseUptime(std::string_view text) {
  std::vector<std::string> fields = splitBlank(text);
  if (fields.empty()) return std::nullopt;
  double secs = 0;
  const std::string& f = fields[0];
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), secs);
  // Negative, endless or absurdly large counts are no uptime, and would
  // overflow the whole-second count.
  if (ec != std::errc() || end != f.data() + f.size() || !std::isfinite(secs) || secs < 0 ||
      secs >= 4.6e18) {
    return std::nullopt;
  }
  return static_cast<int64_t>(secs);
}

Result<Identity> lookupIdentity(std::string_view operand, const SystemRoots& roots) {
  if (operand.empty()) {
    uid_t uid = getuid();
    if (auto e = lookupUserById(uid, roots.passwdFile)) return identityOf(*e);
    bool user = envSet("USER"), home = envSet("HOME");
    if (user && home)
      return Identity{std::to_string(uid), std::to_string(getgid()), getenv("USER")};
    const char* missing = !user && !home ? "USER and HOME" : !user ? "USER" : "HOME";
    return Error::text(strf("user: unknown userid %u (%s not set)", uid, missing));
  }
  if (auto id = parseId32(operand)) {
    if (auto e = lookupUserById(*id, roots.passwdFile)) return identityOf(*e);
    std::string msg = "user: unknown userid ";
    msg.append(operand);
    return Error::text(msg);
  }
  if (auto e = lookupUserByName(operand, roots.passwdFile)) return identityOf(*e);
  std::string msg = "user: unknown user ";
  msg.append(operand);
  return Error::text(msg);
}

std::string groupNameString(std::string_view gid, AccountCache& groups) {
  if (auto id = parseId32(gid)) {
    if (const std::string* name = groups.groupName(*id)) return *name;
  }
  return std::string(gid);
}

std::vector<std::string> orderGroupIDs(const std::string& primary, std::vector<std::string> ids) {
  std::erase(ids, primary);
  auto value = [](const std::string& s) -> uint64_t {
    uint64_t v = 0;
    return parseUint64(s, &v) ? v : 0;
  };
  std::stable_sort(ids.begin(), ids.end(),
                   [&](const std::string& a, const std::string& b) { return value(a) < value(b); });
  ids.insert(ids.begin(), primary);
  return ids;
}

namespace {

// A long option is refused at its second character, as a cluster would be;
// permute off so an operand before a bad letter is the one reported.
const ArgSyntax kUnameSyntax{
    .letters = "asnrvmo", .permute = false, .invalidWord = "invalid option -- '-'"};

// Which of the six fields to print, in the order of kUnameOrder.
struct UnameOptions {
  bool selected[6] = {};
};

constexpr std::string_view kUnameOrder = "snrvmo";

Result<UnameOptions> parseUnameOptions(const Args& args) {
  ArgWalker w(args, kUnameSyntax);
  UnameOptions o;
  bool any = false;
  while (w.next()) {
    if (w.id() == 'a') {
      std::fill(std::begin(o.selected), std::end(o.selected), true);
    } else {
      o.selected[kUnameOrder.find(static_cast<char>(w.id()))] = true;
    }
    any = true;
  }
  if (w.failed()) return w.error();
  std::vector<std::string> extra = w.takeOperands();
  if (!extra.empty()) return Error::text("extra operand " + quote(extra[0]));
  if (!any) o.selected[0] = true;
  return o;
}

}  // namespace

int cmdUname(Args args) {
  Result<UnameOptions> o = parseUnameOptions(args);
  if (!o.ok()) return reportError("uname", o.err);
  struct utsname u;
  if (::uname(&u) != 0) return reportError("uname", Error::fromErrno());
  const std::string fields[6] = {utsField(u.sysname), utsField(u.nodename), utsField(u.release),
                                 utsField(u.version), utsField(u.machine),  "GNU/Linux"};
  std::string line;
  for (int k = 0; k < 6; k++) {
    if (!o.value.selected[k]) continue;
    if (!line.empty()) line.push_back(' ');
    line.append(fields[k]);
  }
  return printLine("uname", line);
}

int runWhoami(const Args& args, const SystemRoots& roots) {
  // No options: every word, "--" included, is an operand too many.
  if (!args.empty())
    return reportError("whoami", Error::text(strf("extra operand %s", quote(args[0]).c_str())));
  Result<Identity> who = lookupIdentity("", roots);
  if (!who.ok()) return reportError("whoami", who.err);
  return printLine("whoami", who.value.name);
}

int cmdWhoami(Args args) { return runWhoami(args, SystemRoots{}); }

namespace {

constexpr LongOption kHostnameLongs[] = {{"--short", 's'}};
// Only whole words: "-ss" is refused as it stands.
const ArgSyntax kHostnameSyntax{.letters = "s",
                                .longs = kHostnameLongs,
                                .clusters = false,
                                .permute = false,
                                .invalidWord = "unsupported operand %q"};

// Whether the short form was asked for.
Result<bool> parseHostnameOptions(const Args& args) {
  ArgWalker w(args, kHostnameSyntax);
  bool shortForm = false;
  while (w.next()) shortForm = true;
  if (w.failed()) return w.error();
  std::vector<std::string> extra = w.takeOperands();
  if (!extra.empty()) return Error::text("unsupported operand " + quote(extra[0]));
  return shortForm;
}

}  // namespace

int cmdHostname(Args args) {
  Result<bool> shortForm = parseHostnameOptions(args);
  if (!shortForm.ok()) return reportError("hostname", shortForm.err);
  struct utsname u;
  if (::uname(&u) != 0) return reportError("hostname", Error::fromErrno());
  std::string name = utsField(u.nodename);
  if (shortForm.value) name = name.substr(0, name.find('.'));
  return printLine("hostname", name);
}

int cmdTty(Args args) {
  // No options: every word, "--" included, is an operand too many.
  if (!args.empty())
    return reportError("tty", Error::text(strf("extra operand %s", quote(args[0]).c_str())));
  if (!isTerminal(0)) {
    return printLine("tty", "not a tty", 1);
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/fd/0", buf, sizeof buf);
  if (n < 0) return reportError("tty", Error::fromErrno("readlink", "/proc/self/fd/0"));
  return printLine("tty", std::string_view(buf, static_cast<size_t>(n)));
}

namespace {

// Operands in place, so the first fault in command-line order is the one
// reported; a long option is refused at its second character.
// "--" is a cluster like any other, and its second dash is no letter.
const ArgSyntax kIdSyntax{.letters = "ugGn",
                          .doubleDash = false,
                          .operandsInline = true,
                          .invalidWord = "invalid option -- '-'"};

struct IdOptions {
  char mode = 0;  // 'u', 'g', 'G' or 0 for the whole line
  bool names = false;
  std::string user;  // empty: the caller
};

Result<IdOptions> parseIdOptions(const Args& args) {
  ArgWalker w(args, kIdSyntax);
  IdOptions o;
  while (w.next()) {
    int c = w.id();
    if (c == kArgOperand) {
      if (!o.user.empty()) return Error::text("extra operand " + quote(w.value()));
      o.user = w.value();
    } else if (c == 'n') {
      o.names = true;
    } else {
      if (o.mode != 0 && o.mode != c)
        return Error::text("options -u, -g, and -G are mutually exclusive");
      o.mode = static_cast<char>(c);
    }
  }
  if (w.failed()) return w.error();
  for (const std::string& user : w.takeOperands()) {
    if (!o.user.empty()) return Error::text("extra operand " + quote(user));
    o.user = user;
  }
  if (o.names && o.mode == 0) return Error::text("-n requires -u, -g, or -G");
  return o;
}

// The report of id for one account, in the form the options ask for.
std::string idLine(const IdOptions& o, const Identity& id, const SystemRoots& roots) {
  const char mode = o.mode;
  const bool names = o.names;
  // An unreadable group file leaves the primary group alone, named by number.
  // The member groups are only looked for when they are shown.
  AccountCache groups(roots.passwdFile, roots.groupFile);
  std::vector<std::string> member;
  if (mode == 'G' || mode == 0) {
    std::optional<uint32_t> primary = parseId32(id.gid);
    for (gid_t gid : groups.memberGroupIds(id.name, primary.value_or(0)))
      member.push_back(std::to_string(gid));
  }
  std::vector<std::string> list = orderGroupIDs(id.gid, std::move(member));

  std::string line;
  switch (mode) {
    case 'G':
      for (const std::string& g : list) {
        if (!line.empty()) line.push_back(' ');
        line.append(names ? groupNameString(g, groups) : g);
      }
      break;
    case 'g': line = names ? groupNameString(id.gid, groups) : id.gid; break;
    case 'u': line = names ? id.name : id.uid; break;
    default: {
      std::string all;
      for (const std::string& g : list) {
        if (!all.empty()) all.push_back(',');
        all.append(g).append("(").append(groupNameString(g, groups)).append(")");
      }
      line = strf("uid=%s(%s) gid=%s(%s) groups=%s", id.uid.c_str(), id.name.c_str(),
                  id.gid.c_str(), groupNameString(id.gid, groups).c_str(), all.c_str());
    }
  }
  return line;
}

}  // namespace

int runId(const Args& args, const SystemRoots& roots) {
  Result<IdOptions> o = parseIdOptions(args);
  if (!o.ok()) return reportError("id", o.err);
  Result<Identity> who = lookupIdentity(o.value.user, roots);
  if (!who.ok()) return reportError("id", who.err);
  return printLine("id", idLine(o.value, who.value, roots));
}

int cmdId(Args args) { return runId(args, SystemRoots{}); }

namespace {

constexpr LongOption kUptimeLongs[] = {{"--pretty", 'p'}};

// "up 2 day(s), 3 hour(s), 4 minute(s)", leaving out zero days and hours.
std::string prettyUptime(int64_t whole) {
  int64_t days = whole / 86400, hours = whole / 3600 % 24, minutes = whole / 60 % 60;
  std::string line = "up ";
  if (days > 0) line.append(strf("%lld day(s), ", static_cast<long long>(days)));
  if (hours > 0) line.append(strf("%lld hour(s), ", static_cast<long long>(hours)));
  line.append(strf("%lld minute(s)", static_cast<long long>(minutes)));
  return line;
}

// The clock, the time since boot and the load averages ("?" when unreadable).
std::string uptimeLine(int64_t whole, const SystemRoots& roots) {
  std::string load = "?";
  Result<std::string> avg = readSmallFile(roots.procDir + "/loadavg", 64 * 1024);
  std::vector<std::string> loads = splitBlank(avg.ok() ? avg.value : std::string());
  if (loads.size() >= 3) load = loads[0] + ", " + loads[1] + ", " + loads[2];
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return strf(" %02d:%02d:%02d up %s, load average: %s", tm.tm_hour, tm.tm_min, tm.tm_sec,
              formatUptime(whole).c_str(), load.c_str());
}

}  // namespace

int runUptime(const Args& args, const SystemRoots& roots) {
  Result<std::vector<int>> options = readOptionWords(args, "p", kUptimeLongs);
  if (!options.ok()) return reportError("uptime", options.err);
  Result<std::string> text = readSmallFile(roots.procDir + "/uptime", 64 * 1024);
  if (!text.ok()) return reportError("uptime", text.err);
  std::optional<int64_t> seconds = parseUptime(text.value);
  if (!seconds) return 1;
  return printLine("uptime",
                   !options.value.empty() ? prettyUptime(*seconds) : uptimeLine(*seconds, roots));
}

int cmdUptime(Args args) { return runUptime(args, SystemRoots{}); }

int cmdSync(Args args) {
  // No options: every word, "--" included, is an operand too many.
  if (!args.empty())
    return reportError("sync", Error::text(strf("unexpected operand %s", quote(args[0]).c_str())));
  ::sync();
  return 0;
}

}  // namespace kez
