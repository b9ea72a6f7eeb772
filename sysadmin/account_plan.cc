/*
 * Creates an account by editing the loaded passwd, shadow and group texts in memory, then making
 * its home. createAccountUser runs planUser and, when asked, createAccountHome inside the
 * withAccountDatabase callback, where a returned error fails the cycle. planUser settles the UID
 * first, as a private group takes the same number, then the groups, and last the passwd and shadow
 * lines. Look-ups go through the maps while edits go by line index into the text, so both must
 * change together. A plan that fails midway leaves its earlier edits in the database, which must
 * then be dropped.
 */
#include "sysadmin/account_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "frame/files.h"
#include "frame/quote.h"
#include "frame/signal_end.h"
#include "frame/unique_fd.h"

namespace kez {

namespace {

// Bounds the automatic choice alone: a requested ID below it is accepted.
constexpr uint32_t kFirstAutomaticID = 1000;

Error quoted(std::string_view before, std::string_view name, std::string_view after = {}) {
  std::string m(before);
  m.append(quote(name)).append(after);
  return Error::text(m);
}

// Each part must be something std::string::append takes by itself, so numbers go through
// std::to_string and a colon is passed as a string, not a char.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

}  // namespace

Result<uint32_t> chooseAccountID(std::optional<uint32_t> requested, const std::set<uint32_t>& used,
                                 const std::set<uint32_t>* alsoUsed) {
  auto taken = [&](uint32_t id) { return used.count(id) || (alsoUsed && alsoUsed->count(id)); };
  if (requested) {
    if (taken(*requested)) {
      std::string m = std::to_string(*requested);
      return Error::text(m.append(" is already in use"));
    }
    return *requested;
  }
  // Walk the used numbers of both sets in order from 1000: the first gap is
  // the answer, in time linear in the number of accounts.
  uint32_t id = kFirstAutomaticID;
  auto a = used.lower_bound(id);
  // Without alsoUsed this iterator belongs to no set, so each use below tests alsoUsed first. With
  // used {1000, 1001, 1003} and alsoUsed {1002}, id climbs past all four and 1004 is returned.
  auto b = alsoUsed ? alsoUsed->lower_bound(id) : std::set<uint32_t>::const_iterator();
  for (;;) {
    bool moved = false;
    while (a != used.end() && *a < id) ++a;
    if (alsoUsed)
      while (b != alsoUsed->end() && *b < id) ++b;
    if (a != used.end() && *a == id) moved = true;
    if (alsoUsed && b != alsoUsed->end() && *b == id) moved = true;
    if (!moved) return id;
    // Tested before the increment, so the highest ID can still be given out when free but id never
    // passes it.
    if (id == kMaxAccountFileId) return Error::text("no available identifiers");
    ++id;
  }
}

// A name wins over a number: "100" finds a group called 100 before the group with GID 100.
Result<AccountGroup> resolveGroup(const AccountDatabase& db, std::string_view nameOrGid) {
  auto it = db.groups.find(std::string(nameOrGid));
  if (it != db.groups.end()) return it->second;
  Result<uint32_t> gid = parseAccountID(nameOrGid);
  const AccountGroup* first = nullptr;
  if (gid.ok() && db.gids.count(gid.value)) {
    for (const auto& [name, g] : db.groups)
      if (g.gid == gid.value && (!first || g.line < first->line)) first = &g;
  }
  if (!first) return quoted("unknown group ", nameOrGid);
  return *first;
}

// Does not check for a taken name, which would replace the map entry while the old line stayed in
// the text; planUser refuses that case beforehand.
void appendGroup(AccountDatabase& db, std::string_view name, uint32_t gid) {
  db.group.data = appendAccountLine(
      db.group.data,
      concat(name, std::string_view(":x:"), std::to_string(gid), std::string_view(":")));
  bool nl = false;
  size_t lines = accountLines(db.group.data, &nl).size();
  // The new group is the last line, so its zero-based index is the count less one: the sixth line
  // gets 5.
  db.groups[std::string(name)] = AccountGroup{std::string(name), gid, {}, lines - 1};
  db.gids.insert(gid);
}

Error addUserToGroup(AccountDatabase& db, std::string_view user, std::string_view group) {
  auto it = db.groups.find(std::string(group));
  if (it == db.groups.end()) return quoted("unknown group ", group);
  AccountGroup& g = it->second;
  for (const std::string& m : g.members)
    if (m == user) return {};
  bool nl = false;
  std::vector<std::string_view> lines = accountLines(db.group.data, &nl);
  if (g.line >= lines.size()) return Error::text("invalid group database");
  std::vector<std::string_view> f = splitAccountFields(lines[g.line]);
  if (f.size() != 4) return quoted("invalid group entry for ", g.name);
  std::string members;
  // A comma follows each present member, so a and b plus c give "a,b,c", and an empty list gives
  // just "c".
  for (const std::string& m : g.members) members.append(m).push_back(',');
  members.append(user);
  f[3] = members;
  std::string line;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) line.push_back(':');
    line.append(f[i]);
  }
  lines[g.line] = line;
  // The entries of lines are views into db.group.data and line, so both must stay untouched until
  // the join is done, and lines must not be used after the assignment. Replacing a line in place
  // keeps the other groups' indexes valid.
  std::string data = joinAccountLines(lines, nl);
  db.group.data = std::move(data);
  g.members.emplace_back(user);
  return {};
}

Result<PlannedUser> planUser(AccountDatabase& db, std::string_view homeRoot, time_t now,
                             const UseraddOptions& opts) {
  const std::string& name = opts.name;
  if (db.users.count(name)) return quoted("user ", name, " already exists");
  if (db.shadowNames.count(name)) return quoted("shadow entry for ", name, " already exists");
  const bool privateGroup = opts.group.empty();
  // A private group needs one number free as both UID and GID: with UID 1000 free but GID 1000
  // taken, the search moves on to 1001.
  Result<uint32_t> uid = chooseAccountID(opts.uid, db.uids, privateGroup ? &db.gids : nullptr);
  if (!uid.ok()) return Error::wrap("uid", uid.err);

  uint32_t gid = uid.value;
  if (!privateGroup) {
    Result<AccountGroup> g = resolveGroup(db, opts.group);
    if (!g.ok()) return g.err;
    gid = g.value.gid;
  } else {
    if (db.groups.count(name)) return quoted("group ", name, " already exists");
    appendGroup(db, name, gid);
  }

  for (const std::string& s : opts.groups) {
    if (s.empty()) return Error::text("empty supplementary group");
    Result<AccountGroup> g = resolveGroup(db, s);
    if (!g.ok()) return g.err;
    // The passwd line already gives the primary group. The test is by GID, so another group name
    // sharing that number is skipped too.
    if (g.value.gid == gid) continue;
    // Takes the resolved name because addUserToGroup looks up names only, while s may be a GID.
    if (Error e = addUserToGroup(db, name, g.value.name)) return e;
  }

  PlannedUser p{name, opts.home, uid.value, gid};
  if (p.home.empty()) p.home = concat(homeRoot, std::string_view("/"), name);
  if (p.home.empty() || p.home[0] != '/') return Error::text("home directory must be absolute");
  if (opts.shell.empty() || opts.shell[0] != '/')
    return Error::text("shell must be an absolute path");

  const std::string colon = ":";
  db.passwd.data =
      appendAccountLine(db.passwd.data, concat(name, std::string_view(":x:"), std::to_string(p.uid),
                                               colon, std::to_string(p.gid), colon, opts.comment,
                                               colon, p.home, colon, opts.shell));
  // The date field counts whole days since the epoch: 1700000000 / 86400 gives 19675. The "!"
  // matches no password hash, so the account starts without a usable password.
  db.shadow.data = appendAccountLine(
      db.shadow.data, concat(name, std::string_view(":!:"), std::to_string(now / 86400),
                             std::string_view(":0:99999:7:::")));
  db.users[name] = AccountUser{name, p.uid, p.gid};
  db.uids.insert(p.uid);
  db.shadowNames.insert(name);
  return p;
}

Error createAccountHome(const std::string& home, uint32_t uid, uint32_t gid) {
  struct stat st;
  // lstat rather than stat, so even a dangling link counts as something at the path.
  if (::lstat(home.c_str(), &st) == 0) {
    return quoted(S_ISDIR(st.st_mode) ? "home directory " : "home path ", home, " already exists");
  }
  // Any other failure, such as a parent that may not be searched, does not show that the path is
  // free.
  if (errno != ENOENT) return Error::fromErrno("lstat", home);
  int r;
  do {
    r = ::mkdir(home.c_str(), 0700);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::fromErrno("mkdir", home);
  // The owner goes to the directory itself: a link swapped in at the path
  // since the mkdir fails the open instead of handing its target over.
  Result<UniqueFd> dir = openFile(home, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir.ok()) {
    Error e = Error::sys(dir.err.code(), "chown", home);
    ::rmdir(home.c_str());
    return e;
  }
  do {
    r = ::fchown(dir.value.get(), uid, gid);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Built before the rmdir, which may overwrite errno.
    Error e = Error::fromErrno("chown", home);
    ::rmdir(home.c_str());
    return e;
  }
  return {};
}

Error createAccountUser(const AccountPaths& paths, const UseraddOptions& opts, time_t now) {
  std::string madeHome;
  // The home is part of the change: from its making until the account files
  // hold the account, or the home is gone again, a signal that would end the
  // process waits, so that no home is left without its account.
  std::optional<EndingSignalsHeld> held;
  Error e = withAccountDatabase(paths, [&](AccountDatabase& db) -> Error {
    Result<PlannedUser> p = planUser(db, paths.home, now, opts);
    if (!p.ok()) return p.err;
    if (opts.createHome) {
      held.emplace();
      if (Error h = createAccountHome(p.value.home, p.value.uid, p.value.gid)) return h;
      // Set only once the home was made here, so a directory that was already there, and made the
      // step fail, is not removed below.
      madeHome = p.value.home;
    }
    return {};
  });
  // Reached with a home when the cycle fails after the callback succeeded. rmdir removes only an
  // empty directory, and held still defers the signals until the function returns.
  if (e && !madeHome.empty()) ::rmdir(madeHome.c_str());
  return e;
}

}  // namespace kez
