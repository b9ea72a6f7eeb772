#include "archive/archive_safety.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileutils/dir_stack.h"
#include "fileutils/make_all.h"
#include "fileutils/resolve_path.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/stat_fields.h"
#include "frame/temp_file.h"

namespace kez {

namespace {

bool climbs(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

Error mkdirAtRetry(int dirfd, const char* name, mode_t mode, std::string_view path) {
  int r;
  do {
    r = ::mkdirat(dirfd, name, mode);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Error() : Error::fromErrno("mkdir", path);
}

// The elements of a relative path from relativePath.
std::vector<std::string> splitRelative(const std::string& rel) {
  std::vector<std::string> out;
  if (rel == ".") return out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<WriteCloser>> createArchiveOutput(const std::string& path) {
  if (path == "-") return std::unique_ptr<WriteCloser>(new NopWriteCloser(1));
  const Error notRegular = Error::text("refusing to replace non-regular archive path");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return notRegular;
  } else if (errno != ENOENT) {
    return Error::fromErrno("lstat", path);
  }
  // O_NOFOLLOW and O_NONBLOCK keep a link or a pipe put there since the
  // look-up from being followed or from blocking the open; what was opened
  // is examined again before anything is written.
  Result<UniqueFd> opened =
      openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!opened.ok()) return opened.err.code() == ELOOP ? notRegular : opened.err;
  UniqueFd owned = std::move(opened.value);
  int fd = owned.get();
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat", path);
  if (!S_ISREG(st.st_mode)) return notRegular;
  if (::fcntl(fd, F_SETFL, O_WRONLY) != 0) return Error::fromErrno("fcntl", path);
  return std::unique_ptr<WriteCloser>(new FdWriter(owned.release(), path, true, 0));
}

Error validateTarCreateSources(const std::string& base, const TarOptions& o) {
  if (o.archive == "-") return {};
  Result<std::string> archive = resolveProspectivePath(o.archive);
  if (!archive.ok()) return archive.err;
  struct stat ast;
  bool archiveExists = ::stat(o.archive.c_str(), &ast) == 0;
  for (const std::string& operand : o.members) {
    std::string p = isAbsPath(operand) ? operand : joinPath(base, operand);
    struct stat lst;
    if (::lstat(p.c_str(), &lst) != 0) return Error::fromErrno("lstat", operand);
    struct stat fst;
    if (archiveExists && ::stat(p.c_str(), &fst) == 0 && sameFile(fst, ast))
      return Error::text(strf("archive output is also an input: %s", operand.c_str()));
    if (S_ISDIR(lst.st_mode)) {
      Result<std::string> dir = resolveAbsolutePath(p);
      if (!dir.ok()) return dir.err;
      Result<std::string> rel = relativePath(dir.value, archive.value);
      if (rel.ok() && !climbs(rel.value))
        return Error::text(strf("archive output %s is inside input directory %s",
                                quote(o.archive).c_str(), quote(operand).c_str()));
    } else {
      Result<std::string> abs = absolutePath(p);
      if (abs.ok() && abs.value == cleanPath(archive.value))
        return Error::text(strf("archive output is also an input: %s", operand.c_str()));
    }
  }
  return {};
}

std::string zipMemberName(std::string_view path) {
  std::string c = cleanPath(path);
  size_t i = 0;
  while (i < c.size() && c[i] == '/') ++i;
  return c.substr(i);
}

Result<std::string> safeTarTarget(const std::string& destination, const std::string& name) {
  if (isAbsPath(name)) return quotedError("unsafe absolute archive path %s", name);
  std::string clean = cleanPath(name);
  if (climbs(clean)) return quotedError("archive path escapes destination: %s", name);
  std::string target = joinPath(destination, clean);
  Result<std::string> rel = relativePath(destination, target);
  if (!rel.ok() || climbs(rel.value))
    return quotedError("archive path escapes destination: %s", name);
  return target;
}

Error validateTarSymlink(const std::string& memberName, const std::string& linkTarget) {
  if (isAbsPath(linkTarget)) return quotedError("unsafe absolute symbolic link %s", memberName);
  // Judging the joined text alone lets links lead out through each other
  // ("s" -> "." then "s/s/../.." climbs one level per "s"). So a text may
  // only climb first, and no higher than the link's own directory, and then
  // only descend: the link's directory is a real one at the member's depth
  // (its parents are never links), so its leading ".." steps end inside the
  // destination, and every name after them is either a plain entry or a link
  // that obeys the same rule from where it lies. By induction each link
  // resolves inside the destination, whatever order the members came in.
  // The member is cleaned first: a trailing "/" must not count as one more
  // level to climb from.
  std::string dir = dirName(cleanPath(memberName));
  size_t depth = 0;
  if (dir != ".")
    for (std::string_view c : splitRelative(dir))
      if (!c.empty() && c != ".") ++depth;
  bool descended = false;
  for (std::string_view c : splitRelative(linkTarget)) {
    if (c.empty() || c == ".") continue;
    if (c != "..") {
      descended = true;
      continue;
    }
    if (descended || depth == 0)
      return quotedError("symbolic link escapes destination: %s", memberName);
    --depth;
  }
  return {};
}

namespace {

// Whether files made in the directory dirfd get their modes from the
// umask alone: no default access list is set on it. false when that cannot
// be told (no /proc, for one).
bool plainModesIn(int dirfd) {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
  if (::getxattr(proc, "system.posix_acl_default", nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == EOPNOTSUPP;
}

mode_t processUmask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

}  // namespace

namespace {

bool memberLookupsForced = false;

// Whether no one but this process's user may change the entries of the
// directory fd: owned by the effective user, writable by no group or
// other, and no access list that could let someone else write.
bool onlyOwnerWrites(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return false;
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::getxattr(proc, "system.posix_acl_access", nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == EOPNOTSUPP;
}

}  // namespace

void forceMemberDirectoryLookups(bool on) { memberLookupsForced = on; }

Result<ExtractDestination> ExtractDestination::open(const std::string& dir) {
  Result<std::string> abs = absolutePath(dir);
  if (!abs.ok()) return abs.err;
  if (Error e = makeAll(abs.value, 0755)) return e;
  int fd = openAt(AT_FDCWD, abs.value.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Error::fromErrno("open", abs.value);
  ExtractDestination d;
  d.path_ = abs.value;
  d.fd_.reset(fd);
  d.umask_ = processUmask();
  d.plainModes_ = plainModesIn(fd);
  d.lookupEach_ = memberLookupsForced;
  d.closed_ = onlyOwnerWrites(fd);
  d.writing_ = std::make_unique<MemberWriting>();
  return d;
}

namespace {

// The directory rel below dirfd, reached by the kernel without following any
// link and without leaving dirfd; -1 when that fails for any reason. flags
// O_PATH or O_RDONLY.
int openBeneath(int dirfd, const std::string& rel, int flags = O_PATH) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// openBeneath of a clean relative path without "..", also one longer than
// the kernel takes in one call: in pieces, each reached below the last.
UniqueFd openBeneathLong(int dirfd, std::string_view rel, int flags) {
  constexpr size_t kPiece = 2048;
  UniqueFd owned;
  int at = dirfd;
  while (rel.size() > kPiece) {
    size_t cut = rel.rfind('/', kPiece);
    if (cut == std::string_view::npos || cut == 0) return {};
    UniqueFd next(openBeneath(at, std::string(rel.substr(0, cut))));
    if (!next.valid()) return {};
    owned = std::move(next);
    at = owned.get();
    rel.remove_prefix(cut + 1);
  }
  return UniqueFd(openBeneath(at, std::string(rel), flags));
}

// The components of a clean relative path other than ".".
std::vector<std::string_view> splitParts(std::string_view rel) {
  std::vector<std::string_view> out;
  if (rel == ".") return out;
  size_t i = 0;
  for (;;) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(rel.substr(i));
      return out;
    }
    out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
}

// The path of base joined with rel up to and including its component part
// (a view into rel), for messages.
std::string pathUpTo(const std::string& base, std::string_view rel, std::string_view part) {
  return joinPath(base, std::string(rel.substr(0, static_cast<size_t>(part.end() - rel.begin()))));
}

}  // namespace

size_t DirChain::reuse(const std::vector<std::string_view>& parts) {
  size_t k = 0;
  while (k < levels_.size() && k < parts.size() && levels_[k].name == parts[k]) ++k;
  levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(k), levels_.end());
  return k;
}

bool ExtractDestination::plainModesOf(int dirfd) const {
  struct stat st;
  if (::fstat(dirfd, &st) != 0) return false;
  auto [it, fresh] = plainDirs_.try_emplace({st.st_dev, st.st_ino}, false);
  if (fresh) it->second = plainModesIn(dirfd);
  return it->second;
}

bool isDestination(const ExtractDestination& dest, const std::string& target) {
  return target == dest.path();
}

namespace {

// The directory name in at, examined without following a link: a link is
// refused ("archive path traverses symbolic link %q"), so is a
// non-directory ("archive parent is not a directory: %q"), a missing one is
// made 0700. running() names it in messages.
template <typename Running>
Result<UniqueFd> openParentLevel(int at, const std::string& name, const Running& running) {
  int fd = openAt(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) return UniqueFd(fd);
  int openErr = errno;
  struct stat st;
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return quotedError("archive path traverses symbolic link %s", running());
    if (!S_ISDIR(st.st_mode))
      return quotedError("archive parent is not a directory: %s", running());
    if (openErr != ENOENT) return Error::sys(openErr, "open", running());
  } else if (errno == ENOENT) {
    if (Error e = mkdirAtRetry(at, name.c_str(), 0700, running())) return e;
  } else {
    return Error::fromErrno("lstat", running());
  }
  fd = openAt(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return Error::fromErrno("open", running());
  return UniqueFd(fd);
}

}  // namespace

Result<TargetDir> ensureTarParents(const ExtractDestination& dest, const std::string& target) {
  const std::string& d = dest.path();
  Result<std::string> rel = relativePath(d, dirName(target));
  if (!rel.ok()) return rel.err;
  // The destination itself (and anything outside it) has its directory
  // outside: nothing there is ever touched.
  if (target == d || climbs(rel.value))
    return quotedError("archive path escapes destination: %s", target);
  TargetDir t;
  t.fd = dest.fd();
  t.plainModes = dest.plainModes_;
  t.umask = dest.umask_;
  t.name = baseName(target);
  t.target = target;
  t.dir = d;
  t.writing = dest.writing_.get();
  if (rel.value == ".") return t;
  t.dir = joinPath(d, rel.value);
  const std::string_view r = rel.value;
  const std::vector<std::string_view> parts = splitParts(r);
  // The levels kept from the last member that this one shares are used as
  // they are; only the components below them are reached now. A level is
  // kept only where no one else can move it (DirChain), so what the last
  // member reached is still where it was. Members of the archive itself
  // cannot move one either: a directory is never replaced or removed by a
  // member (a file, link or directory member over it is refused or fails).
  DirChain& chain = dest.chain_;
  const bool keeping = !dest.lookupEach_ && dest.closed_;
  if (!keeping) chain.clear();
  const size_t k = keeping ? chain.reuse(parts) : 0;
  std::vector<DirChain::Level>& levels = chain.levels();
  int at = k ? levels[k - 1].fd->get() : dest.fd();
  bool pushing = keeping && (k == 0 || levels[k - 1].closed);
  std::shared_ptr<const UniqueFd> held = k ? levels[k - 1].fd : nullptr;
  if (k < parts.size()) {
    held.reset();
    // Where nothing below is kept, the kernel walks the rest in one call
    // (a few past PATH_MAX) that refuses any link on the way and never
    // leaves the directory it starts from; anything else (a missing
    // parent, a link, a file, an old kernel) takes the walk below, which
    // names what it found.
    if (!pushing) {
      UniqueFd found =
          openBeneathLong(at, r.substr(static_cast<size_t>(parts[k].begin() - r.begin())), O_PATH);
      if (found.valid()) held = std::make_shared<const UniqueFd>(std::move(found));
    }
    std::shared_ptr<const UniqueFd> walked;
    for (size_t i = k; !held && i < parts.size(); ++i) {
      Result<UniqueFd> next =
          openParentLevel(at, std::string(parts[i]), [&] { return pathUpTo(d, r, parts[i]); });
      if (!next.ok()) return next.err;
      auto level = std::make_shared<const UniqueFd>(std::move(next.value));
      at = level->get();
      walked = level;  // open until the one below it is
      if (i + 1 == parts.size()) held = level;
      if (pushing) {
        DirChain::Level l;
        l.name = std::string(parts[i]);
        l.fd = level;
        l.closed = onlyOwnerWrites(at);
        pushing = l.closed;
        levels.push_back(std::move(l));
      }
    }
  }
  t.fd = held->get();
  t.held = held;
  if (!levels.empty() && levels.back().fd == held) {
    DirChain::Level& l = levels.back();
    if (l.plain < 0) l.plain = dest.plainModesOf(t.fd) ? 1 : 0;
    t.plainModes = l.plain == 1;
  } else {
    t.plainModes = dest.plainModesOf(t.fd);
  }
  return t;
}

Error statTarget(const TargetDir& t, struct stat* st, bool* missing) {
  *missing = false;
  if (::fstatat(t.fd, t.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return {};
  if (errno == ENOENT) {
    *missing = true;
    return {};
  }
  return Error::fromErrno("lstat", t.target);
}

Error makeArchiveSymlink(const ExtractDestination& dest, const std::string& target,
                         const std::string& member, const std::string& text) {
  // The system would cut the text at a zero byte, and what it cut to was
  // never judged.
  if (text.find('\0') != std::string::npos)
    return quotedError("invalid symbolic link target for %s", member);
  if (Error e = validateTarSymlink(member, text)) return e;
  if (isDestination(dest, target))
    return quotedError("refusing to replace existing path %s with a symbolic link", member);
  Result<TargetDir> t = ensureTarParents(dest, target);
  if (!t.ok()) return t.err;
  struct stat st;
  bool missing;
  if (Error e = statTarget(t.value, &st, &missing)) return e;
  if (!missing)
    return quotedError("refusing to replace existing path %s with a symbolic link", member);
  int r;
  do {
    r = ::symlinkat(text.c_str(), t.value.fd, t.value.name.c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::fromErrno("symlink", text, target);
  return {};
}

namespace {

// One buffer for all members: a tree of small files must not pay for an
// allocation each.
constexpr size_t kMemberBuffer = 128 * 1024;
char* memberBuffer() {
  static std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kMemberBuffer]);
  return buf.get();
}

// Copies exactly size bytes from data to fd (path names fd in messages).
Error copyMemberData(Reader& data, int fd, int64_t size, std::string_view path) {
  char* buf = memberBuffer();
  Error err;
  int64_t left = size;
  while (left > 0 && !err) {
    size_t want =
        left < static_cast<int64_t>(kMemberBuffer) ? static_cast<size_t>(left) : kMemberBuffer;
    ssize_t n = data.read(buf, want, &err);
    if (n < 0) break;
    if (n == 0) {
      err = unexpectedEof();
      break;
    }
    err = writeAll(fd, std::string_view(buf, static_cast<size_t>(n)), path);
    left -= n;
  }
  return err;
}

// The mode (unless the file was made with it) and the times.
Error setMemberMetadata(int fd, const MemberFile& m, bool chmod, std::string_view path) {
  if (chmod && ::fchmod(fd, m.mode) != 0) return Error::fromErrno("chmod", path);
  if (m.setTimes) {
    struct timespec ts[2] = {m.atime, m.mtime};
    if (::futimens(fd, ts) != 0) return Error::fromErrno("utimes", path);
  }
  return {};
}

// What stands at the target: the refusals of m, or *missing when nothing.
Error checkMemberTarget(const TargetDir& t, const MemberFile& m, bool* missing) {
  struct stat st;
  if (Error e = statTarget(t, &st, missing)) return e;
  if (*missing) return {};
  if (m.keep) return quotedError("refusing to replace existing path %s", m.member);
  if (!S_ISREG(st.st_mode)) return quotedError("refusing to replace non-regular path %s", m.member);
  return {};
}

// Data above this is not written before the target was judged: a refused
// member must not cost its whole size first.
constexpr int64_t kJudgeFirstAbove = 64 * 1024;

}  // namespace

Error writeMemberFile(Reader& data, const TargetDir& t, const MemberFile& m) {
  MemberWriting& run = *t.writing;
  bool judged = false;
  bool missing = false;
  auto judge = [&]() -> Error {
    if (judged) return {};
    judged = true;
    Error e = checkMemberTarget(t, m, &missing);
    if (!e) run.lastTargetThere = !missing;
    return e;
  };
  // A file that will take a temporary name is judged before it is made.
  if (!run.files.unnamed() || run.lastTargetThere || m.size > kJudgeFirstAbove) {
    if (Error e = judge()) return e;
  }
  // The member is written into a pending file (frame/temp_file.h), which
  // has no name where the kernel allows until it is complete: it appears as
  // atomically as a rename would and leaves nothing behind when the run
  // fails or is cut short. A fresh target is judged only when its name
  // turns out to be taken, or when the data failed (its refusal comes
  // first). Made with its mode where the umask takes nothing from it,
  // which spares a change of mode per member.
  const bool withMode = t.plainModes && (m.mode & ~mode_t{0777}) == 0 && (m.mode & t.umask) == 0;
  const std::string_view shown = m.name.empty() ? std::string_view(t.target) : m.name;
  Result<PendingFile> pf =
      run.files.create(t.fd, t.dir, m.tempPrefix, withMode ? m.mode : 0600, shown);
  if (!pf.ok()) {
    Error e = judge();
    return e ? e : pf.err;
  }
  PendingFile& f = pf.value;
  if (!f.unnamed()) {
    if (Error e = judge()) return e;
  }
  Error err = copyMemberData(data, f.fd(), m.size, shown);
  if (!err) err = setMemberMetadata(f.fd(), m, !(withMode && f.unnamed()), shown);
  if (err) {
    Error e = judge();
    return e ? e : err;
  }
  // Judged and there: replaced. Otherwise it must still be free, else it
  // is judged now and, when that allows, replaced.
  err = f.publish(t.name, shown, judged && !missing);
  if (err.code() == EEXIST) {
    judged = false;
    if (Error e = judge()) return e;
    err = f.publish(t.name, shown, true);
  }
  return err;
}

Error extractArchiveRegular(Reader& data, const ExtractDestination& dest, const std::string& target,
                            const ArchiveMember& m, mode_t mode) {
  if (static_cast<uint64_t>(m.size) > static_cast<uint64_t>(kExtractionLimit))
    return Error::text("archive exceeds the 64 GiB extraction limit");
  if (isDestination(dest, target))
    return quotedError("refusing to replace non-regular path %s", target);
  Result<TargetDir> t = ensureTarParents(dest, target);
  if (!t.ok()) return t.err;
  MemberFile f;
  f.tempPrefix = kZipTempPrefix;
  f.member = target;
  f.name = m.name;
  f.size = m.size;
  f.mode = mode & 0777;
  f.setTimes = m.modified.has_value();
  if (m.modified) f.atime = f.mtime = *m.modified;
  return writeMemberFile(data, t.value, f);
}

Error Extraction::begin(const std::string& dir) {
  Result<ExtractDestination> d = ExtractDestination::open(dir);
  if (!d.ok()) return d.err;
  dest_ = std::move(d.value);
  return {};
}

Error Extraction::checkSize(int64_t size) const {
  if (size < 0 || size > kExtractionLimit - sum_)
    return Error::text("archive exceeds the 64 GiB extraction limit");
  return {};
}

Error Extraction::extractDirectory(const std::string& memberName, const std::string& target,
                                   mode_t mode, struct timespec modified) {
  // The destination was made (or found) when the extraction began, and
  // only gets the member's mode and time at the end.
  if (isDestination(dest_, target)) {
    if (dirPaths_.insert(target).second) dirs_.push_back({target, mode, modified});
    return {};
  }
  Result<TargetDir> t = ensureTarParents(dest_, target);
  if (!t.ok()) return t.err;
  // Made first and examined only when that fails: what the examination
  // would have said comes before the failure of the mkdir.
  Error made = mkdirAtRetry(t.value.fd, t.value.name.c_str(), 0700, target);
  if (made) {
    struct stat st;
    bool missing;
    if (Error e = statTarget(t.value, &st, &missing)) return e;
    if (missing) return made;
    if (!S_ISDIR(st.st_mode))
      return quotedError("refusing to replace non-directory path %s", memberName);
  }
  // Once per path: an archive repeating one directory must not grow the
  // list. The first record of a path is the one the final pass applied
  // last, so it stays the one that counts.
  if (dirPaths_.insert(target).second) dirs_.push_back({target, mode, modified});
  return {};
}

Error Extraction::finish() {
  // Each directory is reached again from the destination without following
  // links: what was made a directory may have been swapped meanwhile. Its
  // parents are kept from one to the next as a member's are
  // (ensureTarParents), the directory itself never: its mode changes here,
  // and with it whether what is below it may be kept.
  DirChain chain;
  bool keeping = !dest_.lookupEach_ && dest_.closed_;
  std::vector<DirChain::Level>& levels = chain.levels();
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    Result<std::string> rel = relativePath(dest_.path(), it->path);
    if (!rel.ok()) return rel.err;
    const std::string_view r = rel.value;
    int fd = dest_.fd();
    UniqueFd owned;
    if (r != ".") {
      std::vector<std::string_view> parts = splitParts(r);
      const std::string_view last = parts.back();
      parts.pop_back();
      const size_t k = keeping ? chain.reuse(parts) : 0;
      int at = k ? levels[k - 1].fd->get() : dest_.fd();
      bool pushing = keeping && (k == 0 || levels[k - 1].closed);
      const std::string_view rest =
          r.substr(static_cast<size_t>((k < parts.size() ? parts[k] : last).begin() - r.begin()));
      // One call where the kernel can refuse links on the whole way and
      // nothing is to be kept; the walk below, which names what it met,
      // where it cannot.
      if (!pushing) owned = openBeneathLong(at, rest, O_RDONLY);
      for (size_t i = k; !owned.valid() && i <= parts.size(); ++i) {
        const std::string_view part = i < parts.size() ? parts[i] : last;
        const bool final = i == parts.size();
        int nfd = openAt(at, std::string(part).c_str(),
                         (final ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW);
        if (nfd < 0) return Error::fromErrno("open", pathUpTo(dest_.path(), r, part));
        at = nfd;
        if (final) {
          owned.reset(nfd);
        } else {
          auto level = std::make_shared<const UniqueFd>(nfd);
          if (pushing) {
            DirChain::Level l;
            l.name = std::string(part);
            l.fd = level;
            l.closed = onlyOwnerWrites(nfd);
            pushing = l.closed;
            levels.push_back(std::move(l));
          } else {
            // Held until the next level is open below it.
            chain.hold(std::move(level));
          }
        }
      }
      fd = owned.get();
    }
    if (::fchmod(fd, it->mode) != 0) return Error::fromErrno("chmod", it->path);
    struct timespec ts[2] = {it->modified, it->modified};
    if (::futimens(fd, ts) != 0) return Error::fromErrno("utimes", it->path);
    // The destination's new mode may open it to others.
    if (fd == dest_.fd() && keeping && !onlyOwnerWrites(fd)) {
      keeping = false;
      chain.clear();
    }
  }
  dirs_.clear();
  dirPaths_.clear();
  return {};
}

}  // namespace kez
