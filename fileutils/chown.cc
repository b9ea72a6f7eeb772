// chown and chgrp, and the walker they share with chmod.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileutils/change_paths.h"
#include "fileutils/dir_stack.h"
#include "fileutils/fileutils_applets.h"
#include "fileutils/tree_walk.h"
#include "frame/accounts.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"

namespace kez {

extern const char kChownHelp[] =
    "Usage: chown [OPTION]... OWNER[:GROUP] FILE...\n"
    "Set file ownership. OWNER and GROUP accept names or numeric IDs.\n\n"
    "Options:\n"
    "  -R        operate recursively\n"
    "  -h        act on symlinks themselves, not on what they point to\n"
    "  --help    show this help";

extern const char kChgrpHelp[] =
    "Usage: chgrp [OPTION]... GROUP FILE...\n"
    "Set the owning group of each FILE. GROUP may be a name or numeric ID.\n\n"
    "Options:\n"
    "  -R        operate recursively\n"
    "  -h        act on symlinks themselves, not on what they point to\n"
    "  --help    show this help";

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;

// The recursive change: the walker collects an operand's whole tree first,
// then the entries are changed in reverse, each through the directory that
// holds it, reopened by name and checked to be the directory the walk met.
// An entry keeps its name only: the paths of the directories open on the way
// back are prefixes of one buffer, so a deep tree costs no path per entry.
class TreeChange : public TreeVisitor {
 public:
  TreeChange(std::string_view applet, const ChangeAction& action)
      : applet_(applet), action_(action) {}

  // Collects the tree of path, then changes it; false when anything failed.
  bool run(const std::string& path) {
    entries_.clear();
    parents_.clear();
    (void)walk_.walk(path);
    change();
    return ok_;
  }

  WalkAction visit(const WalkEntry& e) override {
    // The listing's type is all the change needs of a non-directory;
    // examining each file again would double the work of a large tree.
    Entry n{e.depth == 0 ? std::string(e.path) : std::string(e.name),
            parents_.empty() ? -1 : parents_.back(),
            static_cast<uint32_t>(e.depth),
            e.st ? e.st->st_mode : static_cast<mode_t>(DTTOIF(e.type)),
            e.st ? e.st->st_dev : 0,
            e.st ? e.st->st_ino : 0};
    entries_.push_back(std::move(n));
    return e.type == DT_DIR ? WalkAction::kEnter : WalkAction::kContinue;
  }

  WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>*) override {
    Entry& d = entries_.back();
    struct stat st;
    if (::fstat(e.fd, &st) != 0) {
      cannotAccess(e.path, Error::fromErrno("stat", e.path));
      entries_.pop_back();
      parents_.push_back(-1);  // for left()
      return WalkAction::kSkip;
    }
    d.mode = st.st_mode;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    parents_.push_back(static_cast<int64_t>(entries_.size() - 1));
    return WalkAction::kContinue;
  }

  WalkAction left(const WalkEntry&) override {
    parents_.pop_back();
    return WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep step) override {
    cannotAccess(e.path, err);
    // A directory that cannot be listed is left out; after kReturn what is
    // left of the operand stays unvisited.
    if (step == WalkStep::kOpen || step == WalkStep::kRead) entries_.pop_back();
    return WalkAction::kContinue;
  }

 private:
  // One path met by the walk.
  struct Entry {
    std::string name;  // the operand as given, or the entry's name
    int64_t parent;    // index of the directory holding it; -1 for the operand
    uint32_t depth;
    mode_t mode;
    dev_t dev;
    ino_t ino;
  };

  void cannotAccess(std::string_view path, const Error& e) {
    fatalf(applet_, "cannot access '%s': %s", std::string(path).c_str(), e.str().c_str());
    ok_ = false;
  }

  // The path of the open directory at chain level k, as the walk showed it.
  std::string chainPath(size_t k) const {
    if (k == 0) return entries_[chain_[0]].name;
    return prefix_.substr(0, prefixLens_[k] - 1);
  }

  // Makes the open chain end at directory entry index p; the descriptor of
  // p is then dirs_.top(), or -1 with chainErr_.back() telling why; its
  // entries' paths are prefix_ up to prefixLens_.back() and their names.
  void reach(int64_t p) {
    std::vector<int64_t> missing;
    int64_t x = p;
    while (x >= 0 && !(entries_[x].depth < chain_.size() && chain_[entries_[x].depth] == x)) {
      missing.push_back(x);
      x = entries_[x].parent;
    }
    size_t keep = x < 0 ? 0 : entries_[x].depth + 1;
    while (chain_.size() > keep) {
      size_t n = chain_.size();
      Error e;
      // The directory below is made open again only when it had been closed.
      if (n >= 2 && dirs_.fd(n - 2) < 0) e = dirs_.reopenParent(chainPath(n - 2));
      dirs_.drop();
      chain_.pop_back();
      chainErr_.pop_back();
      prefixLens_.pop_back();
      if (e && !chain_.empty()) chainErr_.back() = e;
    }
    for (size_t i = missing.size(); i-- > 0;) {
      const Entry& d = entries_[missing[i]];
      if (chain_.empty()) {
        std::string clean = cleanPath(d.name);
        prefix_ = clean == "." ? std::string() : clean == "/" ? clean : clean + "/";
      } else {
        prefix_.resize(prefixLens_.back());
        prefix_ += d.name;
        prefix_ += '/';
      }
      prefixLens_.push_back(prefix_.size());
      chain_.push_back(missing[i]);
      Error err = chainErr_.empty() ? Error() : chainErr_.back();
      int fd = -1;
      if (!err) {
        std::string path = chainPath(chain_.size() - 1);
        Result<int> r = openSameDir(dirs_.top(), d.name.c_str(), kPathFlags, d.dev, d.ino, path,
                                    "directory replaced during the walk: ");
        if (r.ok())
          fd = r.value;
        else
          err = r.err;
      }
      dirs_.push(fd, d.dev, d.ino, kPathFlags);
      chainErr_.push_back(err);
    }
  }

  void change() {
    for (size_t i = entries_.size(); i-- > 0;) {
      const Entry& e = entries_[i];
      Error err;
      std::string_view path = e.name;
      if (e.parent < 0) {
        reach(-1);
        err = action_(AT_FDCWD, e.name.c_str(), path, e.mode);
      } else {
        reach(e.parent);
        prefix_.resize(prefixLens_.back());
        prefix_ += e.name;
        path = prefix_;
        if (chainErr_.back()) {
          err = chainErr_.back();
        } else {
          err = action_(dirs_.top(), e.name.c_str(), path, e.mode);
        }
      }
      if (err) {
        fatalf(applet_, "cannot change '%s': %s", std::string(path).c_str(), err.str().c_str());
        ok_ = false;
      }
    }
    chain_.clear();
    chainErr_.clear();
    prefixLens_.clear();
    dirs_.clear();
  }

  std::string applet_;
  const ChangeAction& action_;
  std::vector<Entry> entries_;
  std::vector<int64_t> parents_;  // entry indexes of the directories being walked
  TreeWalk walk_{*this,
                 {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kType, WalkClosed::kReread}};
  DirStack dirs_;
  std::vector<int64_t> chain_;  // entry indexes of the open directories
  std::vector<Error> chainErr_;
  std::string prefix_;  // the chain's paths, each with a "/" after it
  std::vector<size_t> prefixLens_;
  bool ok_ = true;
};

}  // namespace

int changePaths(std::string_view applet, const std::vector<std::string>& paths, bool recursive,
                const ChangeAction& action) {
  int status = 0;
  if (recursive) {
    TreeChange walk(applet, action);
    for (const std::string& p : paths)
      if (!walk.run(p)) status = 1;
    return status;
  }
  for (const std::string& p : paths) {
    struct stat st;
    Error err;
    if (::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = Error::fromErrno("lstat", p);
    } else {
      err = action(AT_FDCWD, p.c_str(), p, st.st_mode);
    }
    if (err) {
      fatalf(applet, "cannot change '%s': %s", p.c_str(), err.str().c_str());
      status = 1;
    }
  }
  return status;
}

namespace {

// The options chown and chgrp share.
struct OwnerOptions {
  bool recursive = false, noDereference = false;
  std::vector<std::string> operands;
};

constexpr LongOption kOwnerLongs[] = {{"--recursive", 'R'}, {"--no-dereference", 'h'}};
// Options are whole words: "-Rh" is no cluster but an unknown option.
const ArgSyntax kOwnerSyntax{.letters = "Rh", .longs = kOwnerLongs, .clusters = false};

Result<OwnerOptions> parseOwnerOptions(const Args& args) {
  OwnerOptions o;
  ArgWalker w(args, kOwnerSyntax);
  while (w.next()) (w.id() == 'R' ? o.recursive : o.noDereference) = true;
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

struct OwnerIds {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

Result<OwnerIds> parseOwnerSpec(AccountCache& accounts, std::string_view text) {
  Result<OwnerIds> r;
  size_t colon = text.find(':');
  std::string_view owner = text.substr(0, colon);
  std::string_view group =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (owner.empty() && group.empty()) {
    r.err = Error::text("invalid owner: " + quote(text));
    return r;
  }
  if (!owner.empty()) {
    Result<uid_t> u = accounts.resolveUser(owner);
    if (!u.ok()) {
      r.err = u.err;
      return r;
    }
    r.value.uid = u.value;
  }
  if (colon == std::string_view::npos) return r;
  if (!group.empty()) {
    Result<gid_t> g = accounts.resolveGroup(group);
    if (!g.ok()) {
      r.err = g.err;
      return r;
    }
    r.value.gid = g.value;
  } else {
    Result<PasswdEntry> u = accounts.findUser(owner);
    if (!u.ok()) {
      r.err = u.err;
      return r;
    }
    r.value.gid = u.value.gid;
  }
  return r;
}

// The change of owner and group. Inside a recursive walk nothing is ever
// followed; the operation is still named after what the file was.
ChangeAction ownerAction(OwnerIds ids, bool recursive, bool noDereference) {
  return [=](int dirfd, const char* name, std::string_view path, mode_t mode) -> Error {
    bool linkItself = noDereference || (recursive && S_ISLNK(mode));
    int flags = linkItself || recursive ? AT_SYMLINK_NOFOLLOW : 0;
    int rc;
    do {
      rc = ::fchownat(dirfd, name, ids.uid, ids.gid, flags);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    return Error::fromErrno(linkItself ? "lchown" : "chown", path);
  };
}

}  // namespace

int cmdChown(Args args) {
  Result<OwnerOptions> o = parseOwnerOptions(args);
  if (!o.ok()) return reportError("chown", o.err);
  std::vector<std::string>& operands = o.value.operands;
  if (operands.size() < 2)
    return reportError("chown", Error::text("missing owner or file operand"));
  AccountCache accounts;
  Result<OwnerIds> ids = parseOwnerSpec(accounts, operands[0]);
  if (!ids.ok()) return reportError("chown", ids.err);
  operands.erase(operands.begin());
  return changePaths("chown", operands, o.value.recursive,
                     ownerAction(ids.value, o.value.recursive, o.value.noDereference));
}

int cmdChgrp(Args args) {
  Result<OwnerOptions> o = parseOwnerOptions(args);
  if (!o.ok()) return reportError("chgrp", o.err);
  std::vector<std::string>& operands = o.value.operands;
  if (operands.size() < 2)
    return reportError("chgrp", Error::text("missing group or file operand"));
  AccountCache accounts;
  Result<gid_t> gid = accounts.resolveGroup(operands[0]);
  if (!gid.ok()) return reportError("chgrp", gid.err);
  OwnerIds ids;
  ids.gid = gid.value;
  operands.erase(operands.begin());
  return changePaths("chgrp", operands, o.value.recursive,
                     ownerAction(ids, o.value.recursive, o.value.noDereference));
}

}  // namespace kez
