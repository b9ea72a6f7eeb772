// top's command line. The splitter runs first so that the walk sees one
// option per word; a value is always the next word taken whole, which is
// why "-n -5" reads -5 as the count rather than as an option.
#include "process/top_options.h"

#include <cmath>
#include <utility>

#include "frame/accounts.h"
#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/quote.h"

namespace kez {

// Ends without a newline because cmdTop appends one before writing it.
extern const char kTopHelp[] =
    "Usage: top [OPTION]...\n"
    "Display a live Linux process monitor, or a script-friendly batch report.\n"
    "\n"
    "Options:\n"
    "  -b, --batch, --batch-mode     write reports without terminal control\n"
    "  -n, --iterations N            stop after N reports\n"
    "  -d, --delay SECONDS           wait between reports (default: 3)\n"
    "  -p, --pid PID[,PID...]        restrict the task list (may be repeated)\n"
    "  -u, --filter-only-euser USER  restrict to an effective user\n"
    "  -U, --filter-any-user USER    match any saved/real/effective user ID\n"
    "  -o, --sort-override FIELD     sort by PID, %CPU, %MEM, TIME+, VIRT, RES, ...\n"
    "  -O, --list-fields             list sortable field names and exit\n"
    "  -c, --cmdline-toggle          show full command lines\n"
    "  -H, --threads-show            show individual threads\n"
    "  -i, --idle-toggle             hide idle tasks after the first refresh\n"
    "  -S, --accum-time-toggle       include waited-for child CPU time\n"
    "  -E, --scale-summary-mem UNIT  summary unit: k, m, g, t, p, or e\n"
    "  -e, --scale-task-mem UNIT     task-memory unit: k, m, g, t, or p\n"
    "  -w, --width [COLUMNS]         limit report width (at most 512 columns)\n"
    "  -1, --single-cpu-toggle       print one CPU summary per core\n"
    "  -s, --secure-mode             accepted; kez's display is always secure\n"
    "  -A, --apply-defaults          accepted alone; kez has no saved top config\n"
    "  -V, --version                 print the kez top identity\n"
    "\n"
    "On a terminal, q quits; SPACE refreshes; c, i, S, and 1 toggle their matching\n"
    "views; P, M, N, and T choose CPU, memory, PID, or time ordering; R reverses it.\n"
    "Redirected top emits one report unless -b or -n requests a longer run.";

TopOptions topDefaults() { return {}; }

// cmdTop prints these one per line for -O. Each must have a row in parseTopSort's kNames; nTH
// finds its row NTH because the text is put into upper case before the search.
constexpr std::array<std::string_view, 16> kTopFieldNames = {
    "PID",  "PPID",  "UID",  "USER", "PR",  "NI",  "nTH", "%CPU",
    "TIME", "TIME+", "%MEM", "VIRT", "RES", "SHR", "S",   "COMMAND"};

// value is the index parseTopMemoryUnit found in "kmgtpe", so kLabels and the suffix letters must
// keep that order: "m" gives 1, hence MiB here and 'm' in suffix().
std::string_view TopMemoryUnit::label() const {
  static constexpr std::string_view kLabels[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return value < 6 ? kLabels[value] : "?";
}

// The bound matters although the array is longer: index 6 is the string's terminating NUL, which
// would end up in the report as a character.
char TopMemoryUnit::suffix() const {
  static constexpr char kSuffixes[] = "kmgtpe";
  return value < 6 ? kSuffixes[value] : '?';
}

// The last comparison acts as an exclusive or. For a process with effective UID 0 and real UID
// 1000, a filter for 1000 matches only when any is set; with invert set as well, that same process
// is left out.
bool TopUserFilter::matches(const ProcessInfo& p) const {
  bool m = p.uid == uid || (any && (p.realUID == uid || p.savedUID == uid || p.fsUID == uid));
  return m != invert;
}

namespace {

// The splitter copies the word after one of these unsplit. The list has to agree with the long
// names in kOptNames that take a value. --width is absent since its value is optional and
// parseTopOptions decides on the next word.
constexpr std::string_view kLongValueOptions[] = {"--pid",
                                                  "--delay",
                                                  "--iterations",
                                                  "--sort-override",
                                                  "--scale-task-mem",
                                                  "--filter-any-user",
                                                  "--filter-only-euser",
                                                  "--scale-summary-mem"};

// Letters whose value may follow in the same cluster.
bool clusterValueLetter(char c) {
  // Differs from topShortOptionNeedsValue by 'w': -w100 carries its width in the word, while a
  // bare -w makes no claim on the next one.
  return std::string_view("EUdenopuw").find(c) != std::string_view::npos;
}

enum class Opt {
  kBatch,
  kCmdline,
  kDelay,
  kSummaryUnit,
  kTaskUnit,
  kThreads,
  kIdle,
  kIterations,
  kListFields,
  kSort,
  kPid,
  kCumulative,
  kSecure,
  kAnyUser,
  kEffectiveUser,
  kWidth,
  kPerCPU,
  kVersion,
  kHelp,
  // Has to stay last: kDashAlone and kWidthValue are numbered from it, and an enumerator added
  // below would share their ids.
  kApplyDefaults,
};

// Shifted past the walker's own ids, so that parseTopOptions can tell by a plain comparison
// whether an id belongs to this table. optOf undoes the shift and is valid only for ids made here.
constexpr int optId(Opt o) { return kArgFirstFreeId + static_cast<int>(o); }
Opt optOf(int id) { return static_cast<Opt>(id - kArgFirstFreeId); }

// Each option once short, taking its value from the next word, and once or
// twice long, where a value may also follow "=".
constexpr LongOption optionWords(std::string_view name, Opt o, bool takesValue) {
  bool isLong = name.starts_with("--");
  ArgValue v = !takesValue ? ArgValue::kNone : isLong ? ArgValue::kRequired : ArgValue::kSeparate;
  // The table lists both spellings of width as taking no value. The short one stays that way,
  // since the splitter has already made -w100 into two words; the long one must still accept
  // --width=100.
  if (o == Opt::kWidth && isLong) v = ArgValue::kOptional;  // the next word is checked apart
  return {name, optId(o), v};
}

// An option added here with a value must also be known to the splitter, through
// topShortOptionNeedsValue and clusterValueLetter for a letter or kLongValueOptions for a long
// name. Otherwise a value such as -15 would be cut into -1 and -5 before the walk sees it.
constexpr LongOption kOptNames[] = {
    optionWords("-b", Opt::kBatch, false),
    optionWords("--batch", Opt::kBatch, false),
    optionWords("--batch-mode", Opt::kBatch, false),
    optionWords("-c", Opt::kCmdline, false),
    optionWords("--cmdline-toggle", Opt::kCmdline, false),
    optionWords("-d", Opt::kDelay, true),
    optionWords("--delay", Opt::kDelay, true),
    optionWords("-E", Opt::kSummaryUnit, true),
    optionWords("--scale-summary-mem", Opt::kSummaryUnit, true),
    optionWords("-e", Opt::kTaskUnit, true),
    optionWords("--scale-task-mem", Opt::kTaskUnit, true),
    optionWords("-H", Opt::kThreads, false),
    optionWords("--threads-show", Opt::kThreads, false),
    optionWords("-i", Opt::kIdle, false),
    optionWords("--idle-toggle", Opt::kIdle, false),
    optionWords("-n", Opt::kIterations, true),
    optionWords("--iterations", Opt::kIterations, true),
    optionWords("-O", Opt::kListFields, false),
    optionWords("--list-fields", Opt::kListFields, false),
    optionWords("-o", Opt::kSort, true),
    optionWords("--sort-override", Opt::kSort, true),
    optionWords("-p", Opt::kPid, true),
    optionWords("--pid", Opt::kPid, true),
    optionWords("-S", Opt::kCumulative, false),
    optionWords("--accum-time-toggle", Opt::kCumulative, false),
    optionWords("-s", Opt::kSecure, false),
    optionWords("--secure-mode", Opt::kSecure, false),
    optionWords("-U", Opt::kAnyUser, true),
    optionWords("--filter-any-user", Opt::kAnyUser, true),
    optionWords("-u", Opt::kEffectiveUser, true),
    optionWords("--filter-only-euser", Opt::kEffectiveUser, true),
    optionWords("-w", Opt::kWidth, false),
    optionWords("--width", Opt::kWidth, false),
    optionWords("-1", Opt::kPerCPU, false),
    optionWords("--single-cpu-toggle", Opt::kPerCPU, false),
    optionWords("-V", Opt::kVersion, false),
    optionWords("--version", Opt::kVersion, false),
    optionWords("-h", Opt::kHelp, false),
    optionWords("-?", Opt::kHelp, false),
    optionWords("--help", Opt::kHelp, false),
    optionWords("-A", Opt::kApplyDefaults, false),
    optionWords("--apply-defaults", Opt::kApplyDefaults, false),
};

constexpr int kDashAlone = optId(Opt::kApplyDefaults) + 1;
// Returned by parseTopOptions' special hook for a word that is the width after -w or --width; the
// loop there maps it back to Opt::kWidth.
constexpr int kWidthValue = kDashAlone + 1;

// After the splitter every option is a word of its own; "-" is an
// unsupported option and any other operand an unexpected one.
const ArgSyntax kTopSyntax{
    .longs = kOptNames,
    .clusters = false,
    .letterAsWord = true,
    .operandsInline = true,
    .invalidWord = "unsupported option %q",
    .missingLongValue = "option %s requires an argument",
};

// Stores one parsed value, or returns the parser's error, which ends the walk. Scalar options
// given twice keep the last value, whereas PIDs add up.
Error applyValue(TopOptions* o, Opt opt, std::string_view value, int64_t selfPid,
                 const std::string& passwdPath) {
  switch (opt) {
    case Opt::kDelay: {
      Result<int64_t> r = parseTopDelay(value);
      if (r.ok()) o->delay = r.value;
      return r.err;
    }
    case Opt::kSummaryUnit:
    case Opt::kTaskUnit: {
      // Only the summary may use exbibytes, so the same parser gets a different limit for -E and
      // -e.
      Result<TopMemoryUnit> r = parseTopMemoryUnit(value, opt == Opt::kSummaryUnit);
      if (!r.ok()) return r.err;
      (opt == Opt::kSummaryUnit ? o->summaryUnit : o->taskUnit) = r.value;
      return {};
    }
    case Opt::kIterations: {
      Result<int64_t> r = parseTopIterations(value);
      if (r.ok()) o->iterations = r.value;
      return r.err;
    }
    case Opt::kSort: {
      Result<TopSort> r = parseTopSort(value);
      if (!r.ok()) return r.err;
      // Field and direction are replaced together, so a later -o leaves nothing of an earlier one.
      o->sortField = r.value.key;
      o->sortDescending = r.value.descending;
      return {};
    }
    // The flag is kept apart from the set so that parseTopOptions can detect -p together with a
    // user filter.
    case Opt::kPid: o->pidsGiven = true; return addTopPIDs(&o->pids, value, selfPid);
    case Opt::kAnyUser:
    case Opt::kEffectiveUser: {
      Result<TopUserFilter> r = parseTopUserFilter(value, opt == Opt::kAnyUser, passwdPath);
      if (!r.ok()) return r.err;
      // -u and -U share this one slot: the later of the two replaces the earlier, including its
      // any and invert settings.
      o->user = std::make_shared<const TopUserFilter>(r.value);
      return {};
    }
    case Opt::kWidth: {
      o->widthGiven = true;
      Result<int64_t> r = parseTopWidth(value);
      if (r.ok()) o->width = r.value;
      return r.err;
    }
    default: return {};
  }
}

// The view options flip their setting, so -cc leaves it as it was, while -b, -O, -V, -h and -A
// only ever switch on.
void applyFlag(TopOptions* o, Opt opt) {
  switch (opt) {
    case Opt::kBatch: o->batch = true; break;
    case Opt::kCmdline: o->commandLines = !o->commandLines; break;
    case Opt::kThreads: o->threads = !o->threads; break;
    case Opt::kIdle: o->hideIdle = !o->hideIdle; break;
    case Opt::kListFields: o->listFields = true; break;
    case Opt::kCumulative: o->cumulative = !o->cumulative; break;
    case Opt::kPerCPU: o->perCPU = !o->perCPU; break;
    case Opt::kVersion: o->version = true; break;
    case Opt::kHelp: o->help = true; break;
    case Opt::kApplyDefaults: o->applyDefaults = true; break;
    // -s ends here: it is accepted and changes nothing.
    default: break;
  }
}

// Touches ASCII letters only, so the result does not depend on the locale and bytes such as '%'
// and '+' pass unchanged.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

}  // namespace

bool topShortOptionNeedsValue(std::string_view arg) {
  return arg.size() == 2 && arg[0] == '-' &&
         std::string_view("ndEeopUu").find(arg[1]) != std::string_view::npos;
}

// Compares the whole word, so --delay=5, which brings its value along, does not claim the word
// after it.
bool topLongOptionNeedsValue(std::string_view arg) {
  for (std::string_view l : kLongValueOptions)
    if (l == arg) return true;
  return false;
}

// Rewrites the arguments for the walker, one option or value per word: {"-bn5", "-p", "-1"}
// becomes -b, -n, 5, -p, -1. It reports no errors; unknown letters are split like the others and
// left for the walk to refuse.
std::vector<std::string> expandTopShortOptions(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool pending = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A word owed to the previous option is copied whole, even when it is "--" or looks like a
    // cluster.
    if (pending) {
      out.push_back(a);
      pending = false;
      continue;
    }
    // The "--" is copied too, since the walker needs it to treat the words behind it as operands.
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (topLongOptionNeedsValue(a)) {
      out.push_back(a);
      pending = true;
      continue;
    }
    // Words that are no cluster pass unchanged: operands, long options, "-" and single letters.
    // The size test comes first, so an empty word is never indexed.
    if (a.size() < 3 || a[0] != '-' || a[1] == '-') {
      out.push_back(a);
      pending = topShortOptionNeedsValue(a);
      continue;
    }
    for (size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      std::string opt(1, '-');
      opt.push_back(c);
      out.push_back(std::move(opt));
      if (!clusterValueLetter(c)) continue;
      if (j + 1 == a.size()) {
        // A value letter at the end of the cluster, as in -bn, takes the next word. For w that
        // choice is left to the walk, which looks at how the next word begins.
        pending = c != 'w';
      } else {
        size_t rest = j + 1;
        // -n=5 and -n5 both yield 5. After -n= nothing is left, and the empty word pushed then is
        // refused by the value's parser instead of the next argument being used up.
        if (a[rest] == '=') ++rest;
        out.push_back(a.substr(rest));
      }
      // The rest of the word was the value, so its characters must not be read as further letters.
      break;
    }
  }
  return out;
}

// Splits, walks and then checks the options against each other. An error comes with the options
// read so far, but cmdTop looks at the error first, so -h does not help a command line that is
// wrong elsewhere.
Result<TopOptions> parseTopOptions(const std::vector<std::string>& args, int64_t selfPid,
                                   const std::string& passwdPath) {
  TopOptions o = topDefaults();
  const std::vector<std::string> list = expandTopShortOptions(args);
  // -w takes the next word as its value only when it cannot be an option.
  bool widthPending = false;
  ArgSyntax syntax = kTopSyntax;
  auto special = [&widthPending](std::string_view word) {
    // The exchange clears the flag on whatever word comes next, so only the word directly after
    // the option can be its width. In "-w -b 80", -b clears it and 80 becomes an unexpected
    // operand. An empty word counts as a value, so that -w= is refused as an invalid width.
    bool value = std::exchange(widthPending, false) && (word.empty() || word[0] != '-');
    return value ? kWidthValue : word == "-" ? kDashAlone : kArgPass;
  };
  syntax.special = special;
  ArgWalker w(list, syntax);
  while (w.next()) {
    if (w.id() == kArgOperand) return {o, Error::text("unexpected operand " + quote(w.value()))};
    if (w.id() == kDashAlone || w.id() < kArgFirstFreeId) return {o, w.unknown()};
    Opt opt = w.id() == kWidthValue ? Opt::kWidth : optOf(w.id());
    // Records a width request without a number; if the next word turns out to be the value, it
    // arrives as kWidthValue and goes through applyValue.
    if (opt == Opt::kWidth && !w.hasValue()) {
      o.widthGiven = true;
      widthPending = true;
    } else if (w.hasValue()) {
      if (Error e = applyValue(&o, opt, w.value(), selfPid, passwdPath)) return {o, e};
    } else {
      applyFlag(&o, opt);
    }
  }
  if (w.failed()) return {o, w.error()};
  std::vector<std::string> rest = w.takeOperands();  // those after "--"
  if (!rest.empty()) return {o, Error::text("unexpected operand " + quote(rest[0]))};
  // Counts the words after splitting, so -Ab is refused although it is a single argument, and so
  // is -A given twice.
  if (o.applyDefaults && list.size() > 1) return {o, Error::text("-A must be used by itself")};
  if (o.pidsGiven && o.user)
    return {o, Error::text("conflicting process selections (-p and -u/-U)")};
  return o;
}

Result<int64_t> parseTopDelay(std::string_view text) {
  // The longest span a signed 64-bit count of nanoseconds holds.
  constexpr double kMaxSeconds = 9223372036.854776;
  double seconds;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused along
  // with negative and infinite values.
  if (!parseFloatText(text, &seconds) || !(seconds >= 0 && seconds <= kMaxSeconds))
    return Error::text("invalid delay " + quote(text));
  // Fractions of a nanosecond are dropped: 0.25 gives 250000000 and 1e-10 gives 0, which
  // waitTopDelay treats as no pause and the interactive loop replaces by a 100 ms tick.
  double ns = std::trunc(seconds * 1e9);
  // The top of the range rounds to 2^63, one past the largest count.
  if (ns >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(ns);
}

Result<int64_t> parseTopIterations(std::string_view text) {
  int64_t n;
  // 0 is refused because in the options it stands for a run without limit, which is had by leaving
  // -n out.
  if (!parseInt64(text, &n) || n < 1) return Error::text("invalid iteration count " + quote(text));
  return n;
}

Result<int64_t> parseTopWidth(std::string_view text) {
  int64_t n;
  if (!parseInt64(text, &n) || n < 1 || n > 512) return Error::text("invalid width " + quote(text));
  return n;
}

// Adds to the set rather than replacing it, so repeated -p options accumulate. With selfPid 500,
// "12,0" inserts 12 and 500. The pieces before a bad one are already in the set when the error
// returns.
Error addTopPIDs(PidSet* pids, std::string_view text, int64_t selfPid) {
  if (text.empty()) return Error::text("invalid PID list");
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    int64_t pid;
    if (!parseInt64(piece, &pid) || pid < 0) return Error::text("invalid PID " + quote(piece));
    pids->insert(pid == 0 ? selfPid : pid);
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

Result<TopUserFilter> parseTopUserFilter(std::string_view text, bool any,
                                         const std::string& passwdPath) {
  TopUserFilter f;
  f.any = any;
  if (text.starts_with("!")) {
    f.invert = true;
    text.remove_prefix(1);
  }
  // Tested after the "!" is removed, so that a lone "!" is refused as well.
  if (text.empty()) return Error::text("invalid user");
  uint64_t id;
  // Numbers win over names: an account whose name is all digits cannot be chosen by that name. A
  // number beyond 32 bits is not cut down to fit but looked up as a name.
  if (parseUint64(text, &id) && id <= UINT32_MAX) {
    f.uid = static_cast<uint32_t>(id);
    return f;
  }
  std::optional<PasswdEntry> e = lookupUserByName(text, passwdPath);
  if (!e) return Error::text("invalid user " + quote(text));
  f.uid = static_cast<uint32_t>(e->uid);
  return f;
}

Result<TopMemoryUnit> parseTopMemoryUnit(std::string_view text, bool allowExa) {
  constexpr std::string_view kLetters = "kmgtpe";
  size_t at = std::string_view::npos;
  // Longer words such as "mb" keep the not-found position, as does an empty one.
  if (text.size() == 1) {
    char c = text[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    at = kLetters.find(c);
  }
  if (at == std::string_view::npos) return Error::text("invalid memory scale " + quote(text));
  // Position 5 is 'e', which exists as a unit but only for the summary, hence the separate
  // message.
  if (at == 5 && !allowExa) return Error::text("invalid task memory scale " + quote(text));
  return TopMemoryUnit{static_cast<uint8_t>(at)};
}

Result<TopSort> parseTopSort(std::string_view text) {
  static const std::pair<std::string_view, TopSortKey> kNames[] = {
      {"%CPU", TopSortKey::kCPU},          {"CPU", TopSortKey::kCPU},
      {"PCPU", TopSortKey::kCPU},          {"PID", TopSortKey::kPID},
      {"PPID", TopSortKey::kPPID},         {"UID", TopSortKey::kUID},
      {"USER", TopSortKey::kUser},         {"PR", TopSortKey::kPriority},
      {"PRIORITY", TopSortKey::kPriority}, {"NI", TopSortKey::kNice},
      {"NICE", TopSortKey::kNice},         {"NTH", TopSortKey::kThreads},
      {"THREADS", TopSortKey::kThreads},   {"TIME", TopSortKey::kTime},
      {"TIME+", TopSortKey::kTime},        {"%MEM", TopSortKey::kMemory},
      {"MEM", TopSortKey::kMemory},        {"PMEM", TopSortKey::kMemory},
      {"VIRT", TopSortKey::kVirt},         {"VSZ", TopSortKey::kVirt},
      {"RES", TopSortKey::kRes},           {"RSS", TopSortKey::kRes},
      {"SHR", TopSortKey::kShared},        {"SHARED", TopSortKey::kShared},
      {"S", TopSortKey::kState},           {"STAT", TopSortKey::kState},
      {"STATE", TopSortKey::kState},       {"COMMAND", TopSortKey::kCommand},
      {"CMD", TopSortKey::kCommand},       {"COMM", TopSortKey::kCommand},
      {"ARGS", TopSortKey::kCommand},
  };
  if (text.empty()) return Error::text("missing sort field");
  TopSort s;
  if (text[0] == '+' || text[0] == '-') {
    // "+mem" sorts by memory in descending order, "-mem" in ascending order; without a sign
    // TopSort's own default stays. Only a leading sign is removed, so "time+" still finds TIME+.
    s.descending = text[0] == '+';
    text.remove_prefix(1);
  }
  std::string u = upper(text);
  for (const auto& [name, key] : kNames) {
    if (name == u) {
      s.key = key;
      return s;
    }
  }
  // Also reached by a sign with no name behind it. The text is quoted without its sign but in the
  // case the user typed.
  return Error::text("unrecognized field name " + quote(text));
}

}  // namespace kez
