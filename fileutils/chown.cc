// chown and chgrp, and the walker they share with chmod.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "fileutils/change_paths.h"
#include "fileutils/dir_read.h"
#include "fileutils/dir_stack.h"
#include "fileutils/fileutils_applets.h"
#include "frame/accounts.h"
#include "frame/applet.h"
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

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;

// One path met by the recursive walk.
struct Entry {
  std::string path;
  int64_t parent;  // index of the directory holding it; -1 for the operand
  uint32_t depth;
  uint32_t nameLen;  // the name is the end of path (all of it for the operand)
  mode_t mode;
  dev_t dev;
  ino_t ino;
};

class TreeChange {
 public:
  TreeChange(std::string_view applet, const ChangeAction& action)
      : applet_(applet), action_(action) {}

  // Collects the tree of path, then changes it; false when anything failed.
  bool run(const std::string& path) {
    entries_.clear();
    collect(path);
    change();
    return ok_;
  }

 private:
  struct Frame {
    std::string path;  // cleaned
    std::vector<DirEntryInfo> names;
    size_t next = 0;
    int64_t index;
  };

  void cannotAccess(const std::string& path, const Error& e) {
    fatalf(applet_, "cannot access '%s': %s", path.c_str(), e.str().c_str());
    ok_ = false;
  }

  // Lists the directory entry at index (open relative to dirfd as name);
  // on failure reports it and drops the entry, which is the last one.
  void enter(int dirfd, const char* name, int64_t index) {
    const Entry& e = entries_[index];
    int fd = openAt(dirfd, name, kListFlags);
    if (fd < 0) {
      cannotAccess(e.path, Error::fromErrno("open", e.path));
      entries_.pop_back();
      return;
    }
    Result<std::vector<DirEntryInfo>> list = readDirEntriesAt(fd, e.path);
    if (!list.ok()) {
      ::close(fd);
      cannotAccess(e.path, list.err);
      entries_.pop_back();
      return;
    }
    dirs_.push(fd, e.dev, e.ino, kListFlags);
    frames_.push_back({index == 0 ? cleanPath(e.path) : e.path, std::move(list.value), 0, index});
  }

  void collect(const std::string& top) {
    struct stat st;
    if (::fstatat(AT_FDCWD, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      cannotAccess(top, Error::fromErrno("lstat", top));
      return;
    }
    entries_.push_back(
        {top, -1, 0, static_cast<uint32_t>(top.size()), st.st_mode, st.st_dev, st.st_ino});
    if (!S_ISDIR(st.st_mode)) return;
    enter(AT_FDCWD, top.c_str(), 0);
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next == f.names.size()) {
        frames_.pop_back();
        Error e = dirs_.pop(frames_.empty() ? std::string() : frames_.back().path);
        if (e) {
          // The walk cannot get back to the directory it came from; what is
          // left of it stays unvisited.
          cannotAccess(frames_.back().path, e);
          frames_.clear();
          dirs_.clear();
        }
        continue;
      }
      const DirEntryInfo& de = f.names[f.next++];
      const std::string& name = de.name;
      int dirfd = dirs_.top();
      std::string path = childPath(f.path, name);
      if (de.type != DT_UNKNOWN && de.type != DT_DIR) {
        // The listing's type is all the change needs of a non-directory;
        // examining each file again would double the work of a large tree.
        const Entry& parent = entries_[f.index];
        entries_.push_back({std::move(path), f.index, parent.depth + 1,
                            static_cast<uint32_t>(name.size()),
                            static_cast<mode_t>(DTTOIF(de.type)), 0, 0});
        continue;
      }
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        cannotAccess(path, Error::fromErrno("lstat", path));
        continue;
      }
      const Entry& parent = entries_[f.index];
      entries_.push_back({std::move(path), f.index, parent.depth + 1,
                          static_cast<uint32_t>(name.size()), st.st_mode, st.st_dev, st.st_ino});
      if (S_ISDIR(st.st_mode))
        enter(dirfd, name.c_str(), static_cast<int64_t>(entries_.size() - 1));
    }
  }

  // Makes the open chain end at directory entry index p; the descriptor of
  // p is then dirs_.top(), or -1 with chainErr_.back() telling why.
  void reach(int64_t p) {
    std::vector<int64_t> missing;
    int64_t x = p;
    while (x >= 0 && !(entries_[x].depth < chain_.size() && chain_[entries_[x].depth] == x)) {
      missing.push_back(x);
      x = entries_[x].parent;
    }
    size_t keep = x < 0 ? 0 : entries_[x].depth + 1;
    while (chain_.size() > keep) {
      chain_.pop_back();
      chainErr_.pop_back();
      Error e = dirs_.pop(chain_.empty() ? std::string() : entries_[chain_.back()].path);
      if (e && !chain_.empty()) chainErr_.back() = e;
    }
    for (size_t i = missing.size(); i-- > 0;) {
      const Entry& d = entries_[missing[i]];
      Error err = chainErr_.empty() ? Error() : chainErr_.back();
      int fd = -1;
      if (!err) {
        const char* name =
            d.parent < 0 ? d.path.c_str() : d.path.c_str() + d.path.size() - d.nameLen;
        fd = openAt(dirs_.top(), name, kPathFlags);
        struct stat st;
        if (fd < 0) {
          err = Error::fromErrno("open", d.path);
        } else if (::fstat(fd, &st) != 0 || st.st_dev != d.dev || st.st_ino != d.ino) {
          err = Error::text("directory replaced during the walk: " + d.path);
          ::close(fd);
          fd = -1;
        }
      }
      dirs_.push(fd, d.dev, d.ino, kPathFlags);
      chain_.push_back(missing[i]);
      chainErr_.push_back(err);
    }
  }

  void change() {
    for (size_t i = entries_.size(); i-- > 0;) {
      const Entry& e = entries_[i];
      Error err;
      if (e.parent < 0) {
        reach(-1);
        err = action_(AT_FDCWD, e.path.c_str(), e.path, e.mode);
      } else {
        reach(e.parent);
        if (chainErr_.back()) {
          err = chainErr_.back();
        } else {
          err = action_(dirs_.top(), e.path.c_str() + e.path.size() - e.nameLen, e.path, e.mode);
        }
      }
      if (err) {
        fatalf(applet_, "cannot change '%s': %s", e.path.c_str(), err.str().c_str());
        ok_ = false;
      }
    }
    chain_.clear();
    chainErr_.clear();
    dirs_.clear();
  }

  std::string applet_;
  const ChangeAction& action_;
  std::vector<Entry> entries_;
  std::vector<Frame> frames_;
  DirStack dirs_;
  std::vector<int64_t> chain_;  // entry indexes of the open directories
  std::vector<Error> chainErr_;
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

// Option parsing of chown and chgrp; prints the message when it fails.
bool parseOwnerOptions(std::string_view applet, const Args& args, bool* recursive,
                       bool* noDereference, std::vector<std::string>* operands) {
  bool optionsDone = false;
  for (const std::string& a : args) {
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      operands->push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "-R" || a == "--recursive") {
      *recursive = true;
    } else if (a == "-h" || a == "--no-dereference") {
      *noDereference = true;
    } else {
      fatalf(applet, "invalid option %s", quote(a).c_str());
      return false;
    }
  }
  return true;
}

// A decimal number of at most 64 bits with an optional sign that is 0 or more.
Result<uint64_t> parseNonnegativeID(std::string_view text) {
  Result<uint64_t> r;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v < 0 ||
      (negative && v != 0)) {
    r.err = Error::text("invalid id");
    return r;
  }
  r.value = static_cast<uint64_t>(v);
  return r;
}

namespace {

// The kernel's ids are 32 bits and all ones means "no change", so larger
// numbers are no ids.
constexpr uint64_t kMaxId = 4294967294u;

std::optional<uint32_t> numericId(std::string_view text) {
  Result<uint64_t> n = parseNonnegativeID(text);
  if (!n.ok() || n.value > kMaxId) return std::nullopt;
  return static_cast<uint32_t>(n.value);
}

}  // namespace

Result<PasswdEntry> lookupUser(AccountCache& accounts, std::string_view text) {
  Result<PasswdEntry> r;
  Result<uint64_t> n = parseNonnegativeID(text);
  for (const PasswdEntry& u : accounts.users()) {
    if (n.ok() ? u.uid == n.value : u.name == text) {
      r.value = u;
      return r;
    }
  }
  r.err = Error::text("invalid user " + quote(text));
  return r;
}

Result<uid_t> resolveUser(AccountCache& accounts, std::string_view text) {
  Result<uid_t> r;
  if (std::optional<uint32_t> id = numericId(text)) {
    r.value = *id;
    return r;
  }
  for (const PasswdEntry& u : accounts.users()) {
    if (u.name == text) {
      r.value = u.uid;
      return r;
    }
  }
  r.err = Error::text("invalid user " + quote(text));
  return r;
}

Result<gid_t> resolveGroup(AccountCache& accounts, std::string_view text) {
  Result<gid_t> r;
  if (std::optional<uint32_t> id = numericId(text)) {
    r.value = *id;
    return r;
  }
  for (const GroupEntry& g : accounts.groups()) {
    if (g.name == text) {
      r.value = g.gid;
      return r;
    }
  }
  r.err = Error::text("invalid group " + quote(text));
  return r;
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
    Result<uid_t> u = resolveUser(accounts, owner);
    if (!u.ok()) {
      r.err = u.err;
      return r;
    }
    r.value.uid = u.value;
  }
  if (colon == std::string_view::npos) return r;
  if (!group.empty()) {
    Result<gid_t> g = resolveGroup(accounts, group);
    if (!g.ok()) {
      r.err = g.err;
      return r;
    }
    r.value.gid = g.value;
  } else {
    Result<PasswdEntry> u = lookupUser(accounts, owner);
    if (!u.ok()) {
      r.err = u.err;
      return r;
    }
    r.value.gid = u.value.gid;
  }
  return r;
}

namespace {

// The change of owner and group. Inside a recursive walk nothing is ever
// followed; the operation is still named after what the file was.
ChangeAction ownerAction(OwnerIds ids, bool recursive, bool noDereference) {
  return [=](int dirfd, const char* name, const std::string& path, mode_t mode) -> Error {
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
  bool recursive = false, noDereference = false;
  std::vector<std::string> operands;
  if (!parseOwnerOptions("chown", args, &recursive, &noDereference, &operands)) return 1;
  if (operands.size() < 2) {
    fatalf("chown", "missing owner or file operand");
    return 1;
  }
  AccountCache accounts;
  Result<OwnerIds> ids = parseOwnerSpec(accounts, operands[0]);
  if (!ids.ok()) {
    fatalf("chown", "%s", ids.err.str().c_str());
    return 1;
  }
  operands.erase(operands.begin());
  return changePaths("chown", operands, recursive,
                     ownerAction(ids.value, recursive, noDereference));
}

int cmdChgrp(Args args) {
  bool recursive = false, noDereference = false;
  std::vector<std::string> operands;
  if (!parseOwnerOptions("chgrp", args, &recursive, &noDereference, &operands)) return 1;
  if (operands.size() < 2) {
    fatalf("chgrp", "missing group or file operand");
    return 1;
  }
  AccountCache accounts;
  Result<gid_t> gid = resolveGroup(accounts, operands[0]);
  if (!gid.ok()) {
    fatalf("chgrp", "%s", gid.err.str().c_str());
    return 1;
  }
  OwnerIds ids;
  ids.gid = gid.value;
  operands.erase(operands.begin());
  return changePaths("chgrp", operands, recursive, ownerAction(ids, recursive, noDereference));
}

}  // namespace kez
