#include "frame/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "frame/files.h"
#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/quote.h"

namespace kez {

namespace {

constexpr size_t kAccountFileLimit = 16 * 1024 * 1024;

// Each line that may hold an entry: without a '\r' before its end, neither
// empty nor a comment.
template <class F>
void forEachEntryLine(std::string_view text, F f) {
  forEachLine(text, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') return;
    f(line);
  });
}

}  // namespace

std::vector<std::string_view> splitAccountFields(std::string_view line, char sep) {
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    size_t p = line.find(sep, start);
    f.push_back(line.substr(start, p - start));
    if (p == std::string_view::npos) return f;
    start = p + 1;
  }
}

std::optional<PasswdEntry> parsePasswdLine(std::string_view line, const PasswdRules& rules) {
  std::vector<std::string_view> f = splitAccountFields(line);
  if (f.size() < 7 || (rules.exactFields && f.size() != 7) || f[0].empty()) return std::nullopt;
  uint32_t uid = 0, gid = 0;
  if (!parseUint32(f[2], &uid) || !parseUint32(f[3], &gid) || uid > rules.maxId ||
      gid > rules.maxId)
    return std::nullopt;
  return PasswdEntry{std::string(f[0]), std::string(f[1]), uid, gid, std::string(f[4]),
                     std::string(f[5]), std::string(f[6])};
}

std::vector<PasswdEntry> parsePasswd(std::string_view text) {
  std::vector<PasswdEntry> out;
  forEachEntryLine(text, [&](std::string_view line) {
    if (std::optional<PasswdEntry> e = parsePasswdLine(line)) out.push_back(std::move(*e));
  });
  return out;
}

std::vector<GroupEntry> parseGroup(std::string_view text) {
  std::vector<GroupEntry> out;
  forEachEntryLine(text, [&](std::string_view line) {
    auto f = splitAccountFields(line, ':');
    if (f.size() < 4 || f[0].empty()) return;
    uint32_t gid;
    if (!parseUint32(f[2], &gid)) return;
    GroupEntry e;
    e.name = f[0];
    e.passwd = f[1];
    e.gid = gid;
    if (!f[3].empty()) {
      for (auto m : splitAccountFields(f[3], ','))
        if (!m.empty()) e.members.emplace_back(m);
    }
    out.push_back(std::move(e));
  });
  return out;
}

std::vector<gid_t> memberGroupIds(std::string_view user, const std::vector<GroupEntry>& groups) {
  std::vector<gid_t> ids;
  for (const GroupEntry& g : groups) {
    for (const std::string& m : g.members) {
      if (m == user) {
        ids.push_back(g.gid);
        break;
      }
    }
  }
  return ids;
}

Result<std::vector<PasswdEntry>> readPasswdFile(const std::string& path) {
  Result<std::vector<PasswdEntry>> r;
  auto text = readRegularFile(path, kAccountFileLimit);
  if (text.err) {
    r.err = text.err;
    return r;
  }
  r.value = parsePasswd(text.value);
  return r;
}

Result<std::vector<GroupEntry>> readGroupFile(const std::string& path) {
  Result<std::vector<GroupEntry>> r;
  auto text = readRegularFile(path, kAccountFileLimit);
  if (text.err) {
    r.err = text.err;
    return r;
  }
  r.value = parseGroup(text.value);
  return r;
}

std::optional<PasswdEntry> lookupUserByName(std::string_view name, const std::string& path) {
  auto r = readPasswdFile(path);
  for (auto& e : r.value)
    if (e.name == name) return std::move(e);
  return std::nullopt;
}

std::optional<PasswdEntry> lookupUserById(uid_t uid, const std::string& path) {
  auto r = readPasswdFile(path);
  for (auto& e : r.value)
    if (e.uid == uid) return std::move(e);
  return std::nullopt;
}

std::optional<GroupEntry> lookupGroupByName(std::string_view name, const std::string& path) {
  auto r = readGroupFile(path);
  for (auto& e : r.value)
    if (e.name == name) return std::move(e);
  return std::nullopt;
}

std::optional<GroupEntry> lookupGroupById(gid_t gid, const std::string& path) {
  auto r = readGroupFile(path);
  for (auto& e : r.value)
    if (e.gid == gid) return std::move(e);
  return std::nullopt;
}

}  // namespace kez

namespace kez {

const std::vector<PasswdEntry>& AccountCache::users() {
  if (!usersLoaded_) {
    users_ = readPasswdFile(passwdFile_).value;
    usersLoaded_ = true;
  }
  return users_;
}

const std::vector<GroupEntry>& AccountCache::groups() {
  if (!groupsLoaded_) {
    groups_ = readGroupFile(groupFile_).value;
    groupsLoaded_ = true;
  }
  return groups_;
}

namespace {

bool accountId(std::string_view text, uint32_t* id) {
  int64_t v;
  if (!parseInt64(text, &v) || v < 0 || v > int64_t{kMaxOwnerId}) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

Result<uid_t> AccountCache::resolveUser(std::string_view nameOrId) {
  uint32_t id;
  if (accountId(nameOrId, &id)) return static_cast<uid_t>(id);
  for (const PasswdEntry& u : users())
    if (u.name == nameOrId) return u.uid;
  return Error::text("invalid user " + quote(nameOrId));
}

Result<gid_t> AccountCache::resolveGroup(std::string_view nameOrId) {
  uint32_t id;
  if (accountId(nameOrId, &id)) return static_cast<gid_t>(id);
  for (const GroupEntry& g : groups())
    if (g.name == nameOrId) return g.gid;
  return Error::text("invalid group " + quote(nameOrId));
}

Result<PasswdEntry> AccountCache::findUser(std::string_view nameOrId) {
  uint32_t id;
  bool byId = accountId(nameOrId, &id);
  for (const PasswdEntry& u : users())
    if (byId ? u.uid == id : u.name == nameOrId) return u;
  return Error::text("invalid user " + quote(nameOrId));
}

const std::string* AccountCache::userName(uid_t uid) {
  for (const auto& e : users())
    if (e.uid == uid) return &e.name;
  return nullptr;
}

const std::string* AccountCache::groupName(gid_t gid) {
  for (const auto& e : groups())
    if (e.gid == gid) return &e.name;
  return nullptr;
}

}  // namespace kez
