#include "sysadmin/account_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "fileutils/dir_read.h"
#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/signal_end.h"
#include "frame/temp_file.h"

namespace kez {

namespace {

constexpr std::string_view kLockName = ".pwd.lock";

Error duplicate(std::string_view file, std::string_view name) {
  std::string m = "duplicate ";
  m.append(file).append(" entry for ").append(quote(name));
  return Error::text(m);
}

// Why a line makes its whole file refused: "invalid passwd database:
// /etc/passwd line 3: ...", the line counted from 1 among all lines of the
// file (comments and blank lines too), as an editor shows it.
Error invalid(std::string_view kind, const AccountFile& file, size_t index, std::string_view why) {
  std::string m = "invalid ";
  m.append(kind).append(" database: ").append(file.path).append(" line ");
  m.append(std::to_string(index + 1)).append(": ").append(why);
  return Error::text(m);
}

// What is wrong with the start and the field count of an entry line, or
// "" when nothing is. A line beginning with "+" or "-" asks to include or
// exclude entries of a network directory; none is reached here, so such a
// line is refused rather than taken as an account of that name.
std::string shapeProblem(const std::vector<std::string_view>& f, size_t count) {
  if (!f[0].empty() && (f[0][0] == '+' || f[0][0] == '-'))
    return "NIS compatibility entries are not supported";
  if (f.size() != count)
    return "expected " + std::to_string(count) + " fields, found " + std::to_string(f.size());
  if (f[0].empty()) return "empty name";
  return {};
}

// What is wrong with an ID field (what is "uid" or "gid"), or "".
std::string idProblem(std::string_view what, std::string_view text) {
  if (parseAccountID(text).ok()) return {};
  std::string m(what);
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos)
    return m.append(" ")
        .append(text)
        .append(" is above ")
        .append(std::to_string(kMaxAccountFileId));
  return "invalid " + m.append(" ").append(quote(text));
}

// Calls f with every line that is not ignorable, stopping at the first
// error.
template <class F>
Error forEachEntry(std::string_view data, F f) {
  bool endsWithNewline = false;
  std::vector<std::string_view> lines = accountLines(data, &endsWithNewline);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (ignorableAccountLine(lines[i])) continue;
    if (Error e = f(lines[i], i)) return e;
  }
  return {};
}

// Removes what writers ended between naming their new file and renaming it
// over the account file left in the directory dfd: a caller may stop its own
// set-user-ID passwd there and kill it, and each run draws a new name, so
// without this such copies of the shadow file would pile up. Only under the
// lock, which every writer holds while its file has that name: no such file
// then belongs to a writer still at work. Only regular files of exactly that
// name go, each removed by its name in dfd (unlinkat removes a link itself,
// never what it leads to). Removing them is a courtesy to the directory: a
// failure leaves them for the next writer and does not stop this change.
void removeLeftoverTemporaryFiles(int dfd, const std::string& dir) {
  Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(dfd, dir, false);
  if (!entries.ok()) return;
  for (const DirEntryInfo& e : entries.value) {
    if (!isTempNameOf(e.name, kPasswdTempPrefix)) continue;
    struct stat st;
    if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    (void)removeAt(dfd, e.name, joinPath(dir, e.name));
  }
}

int retryEintr(const std::function<int()>& call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

AccountPaths currentAccountPaths() {
  return AccountPaths{"/etc/passwd", "/etc/shadow", "/etc/group", "/home"};
}

std::vector<std::string_view> accountLines(std::string_view data, bool* endsWithNewline) {
  *endsWithNewline = !data.empty() && data.back() == '\n';
  if (*endsWithNewline) data.remove_suffix(1);
  if (data.empty()) return {};
  return splitAccountFields(data, '\n');
}

std::string joinAccountLines(const std::vector<std::string_view>& lines, bool endsWithNewline) {
  std::string out;
  size_t size = lines.size() + 1;
  for (std::string_view l : lines) size += l.size();
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  if (endsWithNewline) out.push_back('\n');
  return out;
}

std::string appendAccountLine(std::string_view data, std::string_view line) {
  std::string out;
  out.reserve(data.size() + line.size() + 2);
  out.append(data);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(line).push_back('\n');
  return out;
}

bool ignorableAccountLine(std::string_view line) { return line.empty() || line[0] == '#'; }

Result<uint32_t> parseAccountID(std::string_view text) {
  uint32_t v = 0;
  if (parseUint32(text, &v) && v <= kMaxAccountFileId) return v;
  std::string m = "invalid ID ";
  return Error::text(m.append(quote(text)));
}

Error AccountDatabase::parsePasswd() {
  return forEachEntry(passwd.data, [&](std::string_view line, size_t index) -> Error {
    std::vector<std::string_view> f = splitAccountFields(line);
    std::string why = shapeProblem(f, 7);
    if (why.empty()) why = idProblem("uid", f[2]);
    if (why.empty()) why = idProblem("gid", f[3]);
    if (!why.empty()) return invalid("passwd", passwd, index, why);
    std::optional<PasswdEntry> e = parsePasswdLine(line, kAccountPasswdRules);
    if (!e) return invalid("passwd", passwd, index, "malformed entry");
    if (users.count(e->name)) return duplicate("passwd", e->name);
    uids.insert(e->uid);
    users.emplace(e->name, AccountUser{e->name, e->uid, e->gid});
    return {};
  });
}

Error AccountDatabase::parseShadow() {
  return forEachEntry(shadow.data, [&](std::string_view line, size_t index) -> Error {
    std::vector<std::string_view> f = splitAccountFields(line);
    if (std::string why = shapeProblem(f, 9); !why.empty())
      return invalid("shadow", shadow, index, why);
    if (!shadowNames.emplace(f[0]).second) return duplicate("shadow", f[0]);
    return {};
  });
}

Error AccountDatabase::parseGroup() {
  return forEachEntry(group.data, [&](std::string_view text, size_t line) -> Error {
    std::vector<std::string_view> f = splitAccountFields(text);
    std::string why = shapeProblem(f, 4);
    if (why.empty()) why = idProblem("gid", f[2]);
    if (!why.empty()) return invalid("group", group, line, why);
    const uint32_t gid = parseAccountID(f[2]).value;
    std::string name(f[0]);
    if (groups.count(name)) return duplicate("group", name);
    AccountGroup g{name, gid, {}, line};
    for (size_t start = 0; !f[3].empty();) {
      size_t p = f[3].find(',', start);
      g.members.emplace_back(f[3].substr(start, p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    gids.insert(gid);
    groups.emplace(std::move(name), std::move(g));
    return {};
  });
}

Error AccountDatabase::commit() {
  // The files change as one: a signal that would end the process waits
  // until the last of them is replaced, so that no run ends with a shadow
  // line whose passwd and group lines never came (which would also refuse
  // every later attempt at that account).
  EndingSignalsHeld held;
  for (AccountFile* f : {&shadow, &group, &passwd}) {
    if (f->data == f->original) continue;
    if (Error e = atomicReplacePasswdFile(f->path, f->data, f->info)) return e;
  }
  return {};
}

Result<UniqueFd> openPasswdDatabase(const std::string& path, struct stat* info) {
  RegularFileResult fd = openRegularFile(path, LastLink::kRefuse, info);
  // The open's own failure is said as the system's message alone; "not a
  // regular file" and a failed status query (which names its path) as they
  // are.
  if (fd.failure == RegularFileFailure::kOpen) return Error::sys(fd.err.code());
  return fd;
}

Result<AccountFile> readAccountFile(const std::string& path, size_t limit) {
  AccountFile f;
  f.path = path;
  Result<UniqueFd> fd = openPasswdDatabase(path, &f.info);
  if (!fd.ok()) return fd.err;
  Result<std::string> data = readSmallFd(fd.value.get(), path, limit);
  if (!data.ok()) return data.err;
  f.data = std::move(data.value);
  f.original = f.data;
  return f;
}

Result<AccountDatabase> loadAccountDatabase(const AccountPaths& paths) {
  AccountDatabase db;
  struct Slot {
    const std::string* path;
    AccountFile* file;
    const char* context;
  };
  for (const Slot& s : {Slot{&paths.passwd, &db.passwd, "read passwd"},
                        Slot{&paths.shadow, &db.shadow, "read shadow"},
                        Slot{&paths.group, &db.group, "read group"}}) {
    Result<AccountFile> f = readAccountFile(*s.path);
    if (!f.ok()) return Error::wrap(s.context, f.err);
    *s.file = std::move(f.value);
  }
  if (Error e = db.parsePasswd()) return e;
  if (Error e = db.parseShadow()) return e;
  if (Error e = db.parseGroup()) return e;
  return db;
}

PasswdDatabaseLock& PasswdDatabaseLock::operator=(PasswdDatabaseLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void PasswdDatabaseLock::release() {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<PasswdDatabaseLock> lockPasswdDatabase(const std::string& path) {
  std::string lockPath = joinPath(dirName(path), kLockName);
  // Never waiting, also not in the open: whatever stands at the lock's name
  // (a named pipe, a device) must not hold up the writer.
  Result<UniqueFd> opened =
      openFile(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (!opened.ok())
    return Error::wrap("open password database lock", Error::sys(opened.err.code()));
  UniqueFd owned = std::move(opened.value);
  const int fd = owned.get();
  if (retryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return Error::text("password database is busy");
    return Error::wrap("lock password database", Error::fromErrno());
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  if (retryEintr([&] { return ::fcntl(fd, F_SETLK, &whole); }) != 0) {
    if (errno == EACCES || errno == EAGAIN) return Error::text("password database is busy");
    return Error::wrap("lock password database", Error::fromErrno());
  }
  PasswdDatabaseLock lock;
  lock.fd_ = std::move(owned);
  return lock;
}

Error atomicReplacePasswdFile(const std::string& path, std::string_view data,
                              const struct stat& info) {
  const std::string dir = dirName(path);
  Result<UniqueFd> dirFd = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!dirFd.ok()) return dirFd.err;
  const int dfd = dirFd.value.get();

  removeLeftoverTemporaryFiles(dfd, dir);
  // The new content has no name until it is complete, so nothing of it
  // stays in the directory however the run ends: a copy of every hash left
  // beside the shadow file by a killed writer would be one more to guard.
  PendingFiles run;
  Result<PendingFile> made = run.create(dfd, dir, kPasswdTempPrefix, 0600);
  if (!made.ok()) return made.err;
  PendingFile& tmp = made.value;
  const int fd = tmp.fd();
  if (Error e = writeAll(fd, data, path)) return e;
  if (::fsync(fd) != 0) return Error::fromErrno("sync", path);
  if (::fchown(fd, info.st_uid, info.st_gid) != 0) return Error::fromErrno("chown", path);
  if (::fchmod(fd, info.st_mode & 0777) != 0) return Error::fromErrno("chmod", path);
  if (::fsync(fd) != 0) return Error::fromErrno("sync", path);
  if (Error e = tmp.publish(baseName(path), path, true)) return e;
  if (Error e = tmp.close(path)) return e;
  if (::fsync(dfd) != 0) return Error::fromErrno("sync", dir);
  if (dirFd.value.close() != 0) return Error::fromErrno("close", dir);
  return {};
}

Error withAccountDatabase(const AccountPaths& paths,
                          const std::function<Error(AccountDatabase&)>& change) {
  Result<PasswdDatabaseLock> lock = lockPasswdDatabase(paths.passwd);
  if (!lock.ok()) return lock.err;
  Result<AccountDatabase> db = loadAccountDatabase(paths);
  if (!db.ok()) return db.err;
  if (Error e = change(db.value)) return e;
  return db.value.commit();
}

}  // namespace kez
