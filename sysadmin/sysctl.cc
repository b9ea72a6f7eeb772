// sysctl: reads, writes and lists the settings under /proc/sys. Output lines
// go out one write each, unbuffered, as each setting is handled.
#include "sysadmin/sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "fileutils/tree_walk.h"
#include "frame/accounts.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

const char kSysctlHelp[] =
    "Usage: sysctl [-an] [-w] NAME[=VALUE]...\n"
    "Read or write Linux /proc/sys settings. -a lists all settings, -n prints values\n"
    "without names, and -w requires assignments.";

namespace {

bool componentByte(char c) {
  return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

// A component of the rules: "." and ".." never pass, since a dot is no
// component byte.
bool validComponent(std::string_view c) {
  return !c.empty() && std::all_of(c.begin(), c.end(), componentByte);
}

// Prints a line with one write, so lines and messages keep their order; a
// failure sticks in out.
void printLine(Writer& out, std::string_view a, std::string_view b, bool valuesOnly) {
  std::string line;
  if (!valuesOnly) {
    line.append(a);
    line.append(" = ");
  }
  line.append(b);
  line.push_back('\n');
  out << line;
}

class SysctlLister : public TreeVisitor {
 public:
  explicit SysctlLister(const std::string& root) : root_(root), prefix_(root.size() + 1) {}

  WalkAction visit(const WalkEntry& e) override {
    if (e.depth == 0) return WalkAction::kEnter;
    if (e.type == DT_DIR) {
      // Nothing below a directory the rules cannot name could be named.
      return validComponent(e.name) ? WalkAction::kEnter : WalkAction::kContinue;
    }
    if (e.type == DT_LNK) return WalkAction::kContinue;
    std::string_view rel = e.path.size() > prefix_ ? e.path.substr(prefix_) : std::string_view{};
    Result<std::string> value = readSysctl(root_, rel);
    // Write-only settings and names outside the rules are in every kernel's
    // tree; they are skipped, not a reason to list nothing.
    if (value.ok()) entries_.push_back({canonicalSysctlKey(rel), std::move(value.value)});
    return WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep step) override {
    // A setting that went away while the tree was read is one that cannot be read.
    if (step == WalkStep::kStat && e.depth > 0) return WalkAction::kContinue;
    err_ = err;
    return WalkAction::kStop;
  }

  std::string root_;
  size_t prefix_;
  std::vector<SysctlEntry> entries_;
  Error err_;
};

}  // namespace

namespace {

// An id for "-" alone, refused like any unknown option.
constexpr int kLoneDash = kArgFirstFreeId;

constexpr LongOption kSysctlLongs[] = {{"--all", 'a'}, {"--values", 'n'}, {"--write", 'w'}};
const ArgSyntax kSysctlSyntax{
    .letters = "aAnw",
    .longs = kSysctlLongs,
    .letterAsWord = true,
    .special = [](std::string_view word) { return word == "-" ? kLoneDash : kArgPass; },
    .invalidWord = "unsupported option %q"};

}  // namespace

Result<SysctlOptions> parseSysctlOptions(const Args& args) {
  ArgWalker w(args, kSysctlSyntax);
  SysctlOptions o;
  while (w.next()) {
    switch (w.id()) {
      case kLoneDash: return w.fail("unsupported option %q");
      case 'a':
      case 'A': o.all = true; break;
      case 'n': o.valuesOnly = true; break;
      case 'w': o.write = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.names = w.takeOperands();
  if (o.all && !o.names.empty()) return Error::text("-a cannot be combined with names");
  if (!o.all && o.names.empty()) return Error::text("missing name");
  return o;
}

Result<std::string> sysctlPath(std::string_view root, std::string_view name) {
  std::string path(root);
  if (name.empty() || name[0] == '.' || name[0] == '/') return Error::text("invalid name");
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find_first_of("./", at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view c = name.substr(at, end - at);
    if (!validComponent(c)) return Error::text("invalid name");
    path.push_back('/');
    path.append(c);
    at = end + 1;
  }
  return path;
}

std::string canonicalSysctlKey(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '/', '.');
  return key;
}

Result<std::string> readSysctl(std::string_view root, std::string_view name) {
  Result<std::string> path = sysctlPath(root, name);
  if (!path.ok()) return path.err;
  Result<std::string> text = readSmallFile(path.value, SIZE_MAX);
  if (!text.ok()) return text.err;
  std::string& value = text.value;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

Error writeSysctl(std::string_view root, std::string_view name, std::string_view value) {
  Result<std::string> path = sysctlPath(root, name);
  if (!path.ok()) return path.err;
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Error::text("value contains a line break");
  }
  int fd = ::open(path.value.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("open", path.value);
  std::string line(value);
  line.push_back('\n');
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A setting taken in part is not the value asked for.
  Error e = n < 0                                   ? Error::fromErrno("write", path.value)
            : static_cast<size_t>(n) != line.size() ? Error::sys(EIO, "write", path.value)
                                                    : Error();
  if (::close(fd) != 0 && !e) e = Error::fromErrno("close", path.value);
  return e;
}

Result<std::vector<SysctlEntry>> listSysctls(const std::string& root) {
  SysctlLister lister(root);
  TreeWalk walk(lister, WalkOptions{.links = WalkLinks::kOperands});
  (void)walk.walk(root);
  if (lister.err_) return lister.err_;
  std::sort(lister.entries_.begin(), lister.entries_.end(),
            [](const SysctlEntry& a, const SysctlEntry& b) { return a.key < b.key; });
  return std::move(lister.entries_);
}

namespace {

// Reads or writes one NAME or NAME=VALUE and prints its line; the failure,
// which names the argument, for the caller to report before going on.
Error sysctlOne(Writer& out, const std::string& arg, const SysctlOptions& o) {
  size_t eq = arg.find('=');
  std::string_view name = std::string_view(arg).substr(0, eq);
  if (eq == std::string::npos && o.write) return Error::text(arg + ": expected NAME=VALUE");
  std::string value;
  Error err;
  if (eq == std::string::npos) {
    Result<std::string> r = readSysctl(kSysctlRoot, name);
    err = r.err;
    value = std::move(r.value);
  } else {
    value = arg.substr(eq + 1);
    err = writeSysctl(kSysctlRoot, name, value);
  }
  if (err) return Error::wrap(name, err);
  printLine(out, canonicalSysctlKey(name), value, o.valuesOnly);
  return {};
}

}  // namespace

int cmdSysctl(Args args) {
  Result<SysctlOptions> parsed = parseSysctlOptions(args);
  if (!parsed.ok()) return reportError("sysctl", parsed.err);
  const SysctlOptions& o = parsed.value;
  if (o.all) {
    Result<std::vector<SysctlEntry>> entries = listSysctls(kSysctlRoot);
    if (!entries.ok()) return reportError("sysctl", entries.err);
    Writer out(1, 0);
    for (const SysctlEntry& e : entries.value) printLine(out, e.key, e.value, o.valuesOnly);
    return finishOutput("sysctl", out, 0);
  }
  Writer out(1, 0);
  int status = 0;
  for (const std::string& arg : o.names) {
    if (Error e = sysctlOne(out, arg, o)) status = reportError("sysctl", e);
  }
  return finishOutput("sysctl", out, status);
}

}  // namespace kez
