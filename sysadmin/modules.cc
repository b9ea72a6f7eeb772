// lsmod, insmod, rmmod and modprobe. modprobe reads the module lists of the
// running release: modules.dep gives each module's file and what it needs,
// modules.alias maps device names to modules by shell-style patterns, and
// modules.builtin names what is part of the kernel image already. A hostile
// list costs at most one 64 KiB line buffer per line and a dependency walk
// that visits every name once.
#include "sysadmin/modules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileutils/glob_match.h"
#include "frame/accounts.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/input.h"
#include "frame/lines.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "sysadmin/identity.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

const char kLsmodHelp[] =
    "Usage: lsmod\n"
    "Display loaded kernel modules from /proc/modules.";

const char kInsmodHelp[] =
    "Usage: insmod MODULE_FILE [PARAMETER=VALUE]...\n"
    "Insert a kernel module using finit_module, with an init_module fallback on old\n"
    "kernels. Requires CAP_SYS_MODULE.";

const char kRmmodHelp[] =
    "Usage: rmmod [-f] MODULE...\n"
    "Remove kernel modules. Requires CAP_SYS_MODULE; -f also requires kernel support\n"
    "for forced module unloading.";

const char kModprobeHelp[] =
    "Usage: modprobe [-qv] MODULE [PARAMETER=VALUE]...\n"
    "       modprobe -r [-qv] MODULE\n"
    "Load or remove a module and its dependencies using the running kernel's\n"
    "modules.dep, modules.alias, and modules.builtin files.";

namespace {

class KernelModuleCalls : public ModuleCalls {
 public:
  int finitModule(int fd, const char* params, int flags) override {
    return ::syscall(SYS_finit_module, fd, params, flags) == 0 ? 0 : errno;
  }
  int initModule(const void* image, size_t size, const char* params) override {
    return ::syscall(SYS_init_module, image, size, params) == 0 ? 0 : errno;
  }
  int deleteModule(const char* name, unsigned flags) override {
    return ::syscall(SYS_delete_module, name, flags) == 0 ? 0 : errno;
  }
};

// A fixed set, the same in each locale. '\r' belongs to it so that a list with CRLF line ends
// gives "baz.ko" as its last word and not a name with a stray '\r'.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !isBlank(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string joinPath(const std::string& root, std::string_view rel) {
  std::string p = root;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(rel);
  return p;
}

std::string joinWords(const Args& args, size_t from) {
  std::string s;
  for (size_t i = from; i < args.size(); i++) {
    if (i > from) s.push_back(' ');
    s.append(args[i]);
  }
  return s;
}

ModuleCalls& callsOf(const ModuleSetup& setup) {
  return setup.calls != nullptr ? *setup.calls : systemModuleCalls();
}

// Fills paths and deps, both keyed by normalised name. A scanner error shows only after the loop,
// when db already holds the earlier lines; both callers then return the error and drop db.
Error parseDep(const std::string& root, Reader& r, ModuleDatabase* db) {
  LineScanner scan = newShortLineScanner(r);
  std::string_view line;
  while (scan.next(&line)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view file = line.substr(0, colon);
    std::string name = moduleName(file);
    // A module's own line overwrites the path an earlier line gave it as a dependency; of two
    // lines for one module the later path wins.
    db->paths[name] = joinPath(root, file);
    std::vector<std::string>& deps = db->deps[name];
    for (std::string_view dep : words(line.substr(colon + 1))) {
      std::string depName = moduleName(dep);
      // A dependency may have no line of its own, so its path is noted here, yet without replacing
      // a known one.
      if (!db->paths.contains(depName)) db->paths[depName] = joinPath(root, dep);
      deps.push_back(std::move(depName));
    }
  }
  return scan.err();
}

void parseAliasAndBuiltin(std::string_view alias, std::string_view builtin, ModuleDatabase* db) {
  forEachLine(alias, [&](std::string_view line) {
    std::vector<std::string_view> f = words(line);
    // Exactly three words count: "alias fs-* ext4 extra" is dropped, as are comment lines that
    // start with "#".
    if (f.size() == 3 && f[0] == "alias") {
      // The pattern stays as written because resolve() matches it against the name as typed; the
      // module is normalised because it serves as a key into paths, deps and builtins.
      db->aliases.push_back(ModuleAlias{std::string(f[1]), moduleName(f[2])});
    }
  });
  for (std::string_view w : words(builtin)) db->builtins.insert(moduleName(w));
}

}  // namespace

ModuleCalls& systemModuleCalls() {
  static KernelModuleCalls calls;
  return calls;
}

std::string moduleName(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Each suffix is tried once, and the compression suffixes must come before ".ko": "foo.ko.xz"
  // loses ".xz" and then ".ko", while the reverse order would stop at "foo.ko".
  for (std::string_view suffix : {".zst", ".xz", ".gz", ".ko"}) {
    if (endsWith(name, suffix)) name.remove_suffix(suffix.size());
  }
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

Error insertModule(const std::string& path, const std::string& params, ModuleCalls& calls) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // c_str() hands over the text only up to the first NUL, so "a\0b" would reach the kernel as "a";
  // it is refused before a call is made.
  if (params.find('\0') != std::string::npos) return Error::sys(EINVAL);
  const int flags = endsWith(path, ".gz") || endsWith(path, ".xz") || endsWith(path, ".zst")
                        ? kModuleCompressedFile
                        : 0;
  int rc = calls.finitModule(fd, params.c_str(), flags);
  if (rc == 0) return {};
  // init_module gets the image as read, and nothing here unpacks it, so a compressed file returns
  // ENOSYS instead of taking the fallback. Any other error is the kernel's verdict and is final.
  if (rc != ENOSYS || flags != 0) return Error::sys(rc);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::sys(errno);
  if (st.st_size <= 0 || st.st_size > kMaxModuleImage) {
    return Error::text("module size is out of range");
  }
  std::string image(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // Goes on from got after a short read and repeats an interrupted one; bytes added after fstat
  // are left out.
  while (got < image.size()) {
    ssize_t n = ::pread(fd, image.data() + got, image.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys(errno);
    // A file that shrank under us is loaded as what is left of it.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Passes got, not image.size(): after an early end of file the rest of the buffer is only the
  // zero fill.
  rc = calls.initModule(image.data(), got, params.c_str());
  return rc == 0 ? Error{} : Error::sys(rc);
}

Error removeModule(std::string_view name, bool force, ModuleCalls& calls) {
  std::string normal = moduleName(name);
  if (normal.find('\0') != std::string::npos) return Error::sys(EINVAL);
  // 0x800 alone is 2048; with force it is 0x800 | 0x200 = 0xa00, or 2560.
  int rc = calls.deleteModule(normal.c_str(), kDeleteNonblock | (force ? kDeleteForce : 0));
  return rc == 0 ? Error{} : Error::sys(rc);
}

// Real modules and built-ins go before aliases, and the first matching alias in file order wins.
// Aliases see the name as typed, because "net-pf-*" would not match the normalised "net_pf_1". The
// module an alias gives is not looked up, so it may have no path.
std::string ModuleDatabase::resolve(std::string_view name) const {
  std::string normal = moduleName(name);
  if (paths.contains(normal) || builtins.contains(normal)) return normal;
  for (const ModuleAlias& a : aliases) {
    if (globMatch(a.pattern, name)) return a.module;
  }
  return {};
}

// Walks depth first and appends a module once its own list is used up. With "a: b c", "b: c d" and
// "c: a", the walk from a yields c, d, b, a. In such a cycle one module, here c, comes out before
// one it needs. A name without an entry yields just itself.
std::vector<std::string> ModuleDatabase::loadOrder(const std::string& name) const {
  // An explicit stack: a hostile modules.dep may chain thousands of modules.
  std::vector<std::string> order;
  std::set<std::string> visited;
  struct Frame {
    const std::string* name;
    size_t next;
  };
  static const std::vector<std::string> kNone;
  // The return type is spelled out as a reference: a deduced one would copy the vector, and the
  // name pointers kept on the stack would dangle.
  auto depsOf = [&](const std::string& n) -> const std::vector<std::string>& {
    auto it = deps.find(n);
    return it == deps.end() ? kNone : it->second;
  };
  std::vector<Frame> stack;
  visited.insert(name);
  stack.push_back({&name, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::vector<std::string>& d = depsOf(*top.name);
    if (top.next < d.size()) {
      const std::string& child = d[top.next++];
      // Marked when pushed, not when finished, so a cycle finds its members marked and ends.
      // push_back may move the stack and leave top dangling; nothing after it in this pass uses
      // top.
      if (visited.insert(child).second) stack.push_back({&child, 0});
      continue;
    }
    order.push_back(*top.name);
    stack.pop_back();
  }
  return order;
}

Result<ModuleDatabase> parseModuleDatabase(const std::string& root, std::string_view dep,
                                           std::string_view alias, std::string_view builtin) {
  ModuleDatabase db;
  db.root = root;
  TextReader r(dep);
  if (Error e = parseDep(root, r, &db)) return e;
  parseAliasAndBuiltin(alias, builtin, &db);
  return db;
}

Result<ModuleDatabase> readModuleDatabase(const std::string& root) {
  ModuleDatabase db;
  db.root = root;
  Result<Input> in = openInput(joinPath(root, "modules.dep"));
  if (in.err) return in.err;
  if (Error e = parseDep(root, in.value, &db)) return e;
  // The optional lists are read whole but bounded, like the account files.
  constexpr size_t kListLimit = 64 * 1024 * 1024;
  Result<std::string> alias = readSmallFile(joinPath(root, "modules.alias"), kListLimit);
  Result<std::string> builtin = readSmallFile(joinPath(root, "modules.builtin"), kListLimit);
  // A list that failed to read counts as empty text. The temporary strings live until the call
  // ends, which is enough because the parser copies what it keeps.
  parseAliasAndBuiltin(alias.ok() ? alias.value : std::string(),
                       builtin.ok() ? builtin.value : std::string(), &db);
  return db;
}

// The trailing comma of the user list is cut, and "-", which stands for no users, leaves the
// column out: the row for "foo 16384 0 - Live 0x0" ends after the 0. The widths are minimums, so a
// name over 20 characters shifts the later columns instead of being cut.
std::optional<std::string> lsmodRow(std::string_view line) {
  std::vector<std::string_view> f = words(line);
  if (f.size() < 4) return std::nullopt;
  std::string_view users = f[3];
  if (!users.empty() && users.back() == ',') users.remove_suffix(1);
  if (users == "-") users = {};
  const std::string name(f[0]), size(f[1]), count(f[2]);
  std::string row = strf("%-20s %8s  %s", name.c_str(), size.c_str(), count.c_str());
  if (!users.empty()) row.append(" ").append(users);
  row.push_back('\n');
  return row;
}

int runLsmod(const Args& args, const ModuleSetup& setup) {
  // No options: every word, "--" included, is an operand too many.
  if (!args.empty())
    return reportError("lsmod", Error::text(strf("unexpected operand %s", quote(args[0]).c_str())));
  Result<Input> in = openInput(setup.procModules);
  if (in.err) return reportError("lsmod", in.err);
  Writer out(1);
  out << "Module                  Size  Used by\n";
  LineScanner scan = newLineScanner(in.value);
  std::string_view line;
  while (scan.next(&line)) {
    if (std::optional<std::string> row = lsmodRow(line)) out << *row;
  }
  // Flushed before the scan error is looked at, so the rows read before a failure are still
  // written. When both fail, the read error is the one reported.
  Error werr = out.flush();
  if (scan.err()) return reportError("lsmod", scan.err());
  if (werr) return reportError("lsmod", writeError(werr));
  return 0;
}

int runInsmod(const Args& args, const ModuleSetup& setup) {
  // No options: the first word is the file, whatever it looks like, and the
  // rest are the module's parameters.
  if (args.empty()) return reportError("insmod", Error::text("missing module file"));
  if (Error e = insertModule(args[0], joinWords(args, 1), callsOf(setup)))
    return reportError("insmod", Error::wrap(args[0], e));
  return 0;
}

namespace {

struct RmmodOptions {
  bool force = false;
  std::vector<std::string> names;
};

// "-f" is an option only as the first word, and "--" only there or right
// after it; every other word is a module name.
RmmodOptions parseRmmodOptions(const Args& args) {
  constexpr LongOption kLongs[] = {{"--force", 'f'}};
  // The lambda reads this through its reference while the walker runs, and the loop sets it at the
  // first "-f". A second "-f" is therefore an operand: "-f -f" forces the removal of a module
  // named "_f".
  bool forceRead = false;
  auto special = [&](std::string_view word) {
    if (word == "--") return kArgPass;
    return !forceRead && (word == "-f" || word == "--force") ? kArgPass : kArgOperand;
  };
  const ArgSyntax syntax{
      .letters = "f", .longs = kLongs, .clusters = false, .permute = false, .special = special};
  ArgWalker w(args, syntax);
  RmmodOptions o;
  while (w.next()) o.force = forceRead = true;
  o.names = w.takeOperands();
  return o;
}

struct ModprobeOptions {
  bool quiet = false, remove = false, verbose = false;
  std::string module;
  std::string params;  // the words after the module, joined
};

// An id for "-" alone, refused like any unknown option.
constexpr int kLoneDash = kArgFirstFreeId;

constexpr LongOption kModprobeLongs[] = {{"--quiet", 'q'}, {"--remove", 'r'}, {"--verbose", 'v'}};
// One word each, from the front: the words after the module are its
// parameters.
const ArgSyntax kModprobeSyntax{
    .letters = "qrv",
    .longs = kModprobeLongs,
    .clusters = false,
    .permute = false,
    .special = [](std::string_view word) { return word == "-" ? kLoneDash : kArgPass; },
    .invalidWord = "unsupported option %q"};

Result<ModprobeOptions> parseModprobeOptions(const Args& args) {
  ArgWalker w(args, kModprobeSyntax);
  ModprobeOptions o;
  while (w.next()) {
    switch (w.id()) {
      case kLoneDash: return w.fail("unsupported option %q");
      case 'q': o.quiet = true; break;
      case 'r': o.remove = true; break;
      case 'v': o.verbose = true; break;
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> rest = w.takeOperands();
  if (rest.empty()) return Error::text("missing module name");
  o.module = rest[0];
  // Words after the module land here even when they look like options: "foo -v" loads foo with the
  // parameter "-v". With -r they are ignored.
  o.params = joinWords(rest, 1);
  return o;
}

// Removes the module and then what it depends on; ENOENT (not loaded, or
// built in) is passed over.
Error modprobeRemove(const ModprobeOptions& o, const std::vector<std::string>& order,
                     ModuleCalls& calls) {
  Writer out(1, 0);
  // loadOrder() puts dependencies first, so it is walked backwards: baz, bar, foo is removed as
  // foo, bar, baz, each user before what it uses.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (o.verbose) out.printf("rmmod %s\n", it->c_str());
    Error e = removeModule(*it, false, calls);
    // Any other error, such as EBUSY, ends the walk, and the modules still to come are left alone.
    if (!e || e.code() == ENOENT) continue;
    return Error::wrap(*it, e);
  }
  return {};
}

// Loads what the module depends on and then the module, with the parameters
// for the module alone; EEXIST (already loaded) is passed over.
Error modprobeLoad(const ModprobeOptions& o, const ModuleDatabase& db, const std::string& target,
                   const std::vector<std::string>& order, ModuleCalls& calls) {
  Writer out(1, 0);
  for (const std::string& m : order) {
    // Asked before paths, because a built-in named as a dependency in modules.dep has a path there
    // too, though no such file need exist.
    if (db.builtins.contains(m)) continue;
    auto path = db.paths.find(m);
    // Reached when an alias leads to a module without a path; it is passed over without an error.
    if (path == db.paths.end()) continue;
    if (o.verbose) out.printf("insmod %s\n", path->second.c_str());
    // target is normalised like the entries of order, so the comparison picks out the requested
    // module. A failure leaves the modules loaded before it in place.
    Error e = insertModule(path->second, m == target ? o.params : std::string(), calls);
    if (!e || e.code() == EEXIST) continue;
    return Error::wrap(m, e);
  }
  return {};
}

// Finds the module under dir and loads or removes it with what it needs.
Error modprobeRun(const ModprobeOptions& o, const std::string& dir, ModuleCalls& calls) {
  Result<ModuleDatabase> db = readModuleDatabase(dir);
  if (!db.ok()) return db.err;
  std::string target = db.value.resolve(o.module);
  if (target.empty())
    return Error::text(strf("module %s not found in %s", o.module.c_str(), dir.c_str()));
  std::vector<std::string> order = db.value.loadOrder(target);
  if (o.remove) return modprobeRemove(o, order, calls);
  return modprobeLoad(o, db.value, target, order, calls);
}

}  // namespace

int runRmmod(const Args& args, const ModuleSetup& setup) {
  RmmodOptions o = parseRmmodOptions(args);
  if (o.names.empty()) return reportError("rmmod", Error::text("missing module name"));
  int status = 0;
  for (const std::string& name : o.names) {
    // A failure does not stop the loop; the remaining modules are still tried, and the status
    // stays 1 even when they succeed.
    if (Error e = removeModule(name, o.force, callsOf(setup))) {
      fatalf("rmmod", "%s: %s", name.c_str(), e.str().c_str());
      status = 1;
    }
  }
  return status;
}

int runModprobe(const Args& args, const ModuleSetup& setup) {
  Result<ModprobeOptions> parsed = parseModprobeOptions(args);
  // Comes before -q is consulted, so a usage error is printed even then: "-q --" still reports the
  // missing module name.
  if (!parsed.ok()) return reportError("modprobe", parsed.err);
  const ModprobeOptions& o = parsed.value;
  std::string release = setup.release;
  if (release.empty()) {
    struct utsname u;
    if (::uname(&u) != 0) return reportError("modprobe", Error::fromErrno());
    release = utsField(u.release);
  }
  // Quiet: the status alone tells of a failure.
  if (Error e = modprobeRun(o, joinPath(setup.modulesDir, release), callsOf(setup)))
    return o.quiet ? 1 : reportError("modprobe", e);
  return 0;
}

// A default ModuleSetup means /proc/modules, /lib/modules, the running release and the kernel's
// own calls.
int cmdLsmod(Args args) { return runLsmod(args, ModuleSetup{}); }
int cmdInsmod(Args args) { return runInsmod(args, ModuleSetup{}); }
int cmdRmmod(Args args) { return runRmmod(args, ModuleSetup{}); }
int cmdModprobe(Args args) { return runModprobe(args, ModuleSetup{}); }

}  // namespace kez
