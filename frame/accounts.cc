// The account files are read as streams. A look-up reads runs of whole
// lines (LineRuns) and searches each run with a vector scan for what a
// matching line must hold: a name at a line's start ("\nNAME:"), the digits
// of an id followed by ':' (an id field may carry leading zeros, so the ':'
// before them is not required), or a member's name. Only the lines holding
// it are parsed, by the same line parsers as every other reader, so a line
// found is judged exactly as a whole-file parse would judge it, and the
// search stops at the first entry that matches. The plain way
// (forceAccountsPlainScan) reads line by line and parses every line.
#include "frame/accounts.h"

#include <atomic>
#include <cstring>

#include "frame/byte_scan.h"
#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/quote.h"

namespace kez {

namespace {

std::atomic<bool> accountsPlainForced{false};

// Whether a line as the line reader gives it (without its line end, one
// '\r' before that dropped) may hold an entry: neither empty nor a comment.
bool entryLine(std::string_view line) { return !line.empty() && line[0] != '#'; }

// Each line of a text held in memory that may hold an entry.
template <class F>
void forEachEntryLine(std::string_view text, F f) {
  forEachLine(text, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (entryLine(line)) f(line);
  });
}

// Every entry line of the input in file order, through the line reader,
// until take returns false.
template <class F>
void scanPlain(Reader& r, size_t maxLine, F take) {
  LineScanner lines(r, maxLine);
  std::string_view line;
  while (lines.next(&line))
    if (entryLine(line) && !take(line)) return;
}

// The entry lines of the input that hold a string finder finds, in file
// order, until take returns false. With lead 1 the strings begin with the
// newline before a line, so only strings at a line's start count (LineRuns
// keeps a newline before every run). A line holding several is taken once.
template <class Finder, class F>
void scanCandidates(Reader& r, size_t maxLine, const Finder& finder, size_t lead, F take) {
  LineRuns runs(r, maxLine);
  std::string_view run;
  while (runs.next(&run)) {
    const char* p = run.data();
    const char* end = p + run.size();
    while (p < end) {
      const char* from = p - lead;
      const char* hit = finder.find(from, static_cast<size_t>(end - from));
      if (hit == nullptr) break;
      // The string is longer than lead, so pos is inside the run.
      const char* pos = hit + lead;
      const void* before = memrchr(p, '\n', static_cast<size_t>(pos - p));
      const char* start = before ? static_cast<const char*>(before) + 1 : p;
      const void* after = std::memchr(pos, '\n', static_cast<size_t>(end - pos));
      const char* stop = after ? static_cast<const char*>(after) : end;
      std::string_view line(start, static_cast<size_t>(stop - start));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (entryLine(line) && !take(line)) return;
      if (stop == end) break;
      p = stop + 1;
    }
  }
}

// The first entry of the input that passes match, parsed by parse.
template <class Entry, class Parse, class Match>
std::optional<Entry> findEntry(Reader& r, size_t maxLine, const std::string& needle, size_t lead,
                               Parse parse, Match match) {
  std::optional<Entry> found;
  auto take = [&](std::string_view line) {
    std::optional<Entry> e = parse(line);
    if (!e || !match(*e)) return true;
    found = std::move(e);
    return false;
  };
  if (accountsPlainForced.load(std::memory_order_relaxed)) {
    scanPlain(r, maxLine, take);
  } else {
    scanCandidates(r, maxLine, LiteralFinder(needle), lead, take);
  }
  return found;
}

std::optional<PasswdEntry> passwdLine(std::string_view line) { return parsePasswdLine(line); }

// What a line with the name must hold at its start.
std::string nameAtStart(std::string_view name) {
  std::string needle = "\n";
  needle.append(name).push_back(':');
  return needle;
}

// What a line with the id must hold: its digits and the ':' after them.
std::string idDigits(uint32_t id) { return std::to_string(id) + ":"; }

bool listsMember(const GroupEntry& g, std::string_view user) {
  for (const std::string& m : g.members)
    if (m == user) return true;
  return false;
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

namespace {

// The first n fields of line split at sep into f (those past the last
// separator left as they are), and the count of all its fields: the
// splitting of splitAccountFields without a vector for every line.
template <size_t N>
size_t firstFields(std::string_view line, char sep, std::string_view (&f)[N]) {
  size_t count = 0;
  for (size_t start = 0;; ++count) {
    size_t p = line.find(sep, start);
    if (count < N) f[count] = line.substr(start, p - start);
    if (p == std::string_view::npos) return count + 1;
    start = p + 1;
  }
}

}  // namespace

std::optional<PasswdEntry> parsePasswdLine(std::string_view line, const PasswdRules& rules) {
  std::string_view f[7];
  const size_t count = firstFields(line, ':', f);
  if (count < 7 || (rules.exactFields && count != 7) || f[0].empty()) return std::nullopt;
  uint32_t uid = 0, gid = 0;
  if (!parseUint32(f[2], &uid) || !parseUint32(f[3], &gid) || uid > rules.maxId ||
      gid > rules.maxId)
    return std::nullopt;
  return PasswdEntry{std::string(f[0]), std::string(f[1]), uid, gid, std::string(f[4]),
                     std::string(f[5]), std::string(f[6])};
}

std::optional<GroupEntry> parseGroupLine(std::string_view line) {
  std::string_view f[4];
  if (firstFields(line, ':', f) < 4 || f[0].empty()) return std::nullopt;
  uint32_t gid;
  if (!parseUint32(f[2], &gid)) return std::nullopt;
  GroupEntry e;
  e.name = f[0];
  e.passwd = f[1];
  e.gid = gid;
  for (std::string_view rest = f[3]; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view m = rest.substr(0, comma);
    if (!m.empty()) e.members.emplace_back(m);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return e;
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
    if (std::optional<GroupEntry> e = parseGroupLine(line)) out.push_back(std::move(*e));
  });
  return out;
}

std::vector<gid_t> memberGroupIds(std::string_view user, const std::vector<GroupEntry>& groups) {
  std::vector<gid_t> ids;
  for (const GroupEntry& g : groups)
    if (listsMember(g, user)) ids.push_back(g.gid);
  return ids;
}

namespace {

// Every entry of the file, parsed by parse.
template <class Entry, class Parse>
Result<std::vector<Entry>> readEntries(const std::string& path, Parse parse) {
  Result<std::vector<Entry>> r;
  Result<Input> in = openRegularInput(path);
  if (!in.ok()) {
    r.err = in.err;
    return r;
  }
  scanPlain(in.value, LineScanner::kMaxLine, [&](std::string_view line) {
    if (std::optional<Entry> e = parse(line)) r.value.push_back(std::move(*e));
    return true;
  });
  return r;
}

// find over the file at path; nothing when it cannot be opened.
template <class Entry, class Find>
std::optional<Entry> findInFile(const std::string& path, Find find) {
  Result<Input> in = openRegularInput(path);
  if (!in.ok()) return std::nullopt;
  return find(in.value);
}

}  // namespace

Result<std::vector<PasswdEntry>> readPasswdFile(const std::string& path) {
  return readEntries<PasswdEntry>(path, passwdLine);
}

Result<std::vector<GroupEntry>> readGroupFile(const std::string& path) {
  return readEntries<GroupEntry>(path, parseGroupLine);
}

void forceAccountsPlainScan(bool plain) {
  accountsPlainForced.store(plain, std::memory_order_relaxed);
}

std::optional<PasswdEntry> findUserByName(Reader& r, std::string_view name, size_t maxLine) {
  return findEntry<PasswdEntry>(r, maxLine, nameAtStart(name), 1, passwdLine,
                                [&](const PasswdEntry& e) { return e.name == name; });
}

std::optional<PasswdEntry> findUserById(Reader& r, uid_t uid, size_t maxLine) {
  return findEntry<PasswdEntry>(r, maxLine, idDigits(uid), 0, passwdLine,
                                [&](const PasswdEntry& e) { return e.uid == uid; });
}

std::optional<GroupEntry> findGroupByName(Reader& r, std::string_view name, size_t maxLine) {
  return findEntry<GroupEntry>(r, maxLine, nameAtStart(name), 1, parseGroupLine,
                               [&](const GroupEntry& e) { return e.name == name; });
}

std::optional<GroupEntry> findGroupById(Reader& r, gid_t gid, size_t maxLine) {
  return findEntry<GroupEntry>(r, maxLine, idDigits(gid), 0, parseGroupLine,
                               [&](const GroupEntry& e) { return e.gid == gid; });
}

MemberGroups findMemberGroups(Reader& r, std::string_view user, gid_t primary, size_t maxLine) {
  MemberGroups out;
  auto take = [&](std::string_view line) {
    std::optional<GroupEntry> g = parseGroupLine(line);
    if (!g) return true;
    if (!out.primaryName && g->gid == primary) out.primaryName = g->name;
    if (listsMember(*g, user)) out.ids.push_back(g->gid);
    return true;
  };
  if (accountsPlainForced.load(std::memory_order_relaxed)) {
    scanPlain(r, maxLine, take);
    return out;
  }
  // A line that lists the user holds the name; one with the id its digits.
  // The strings are searched either case, each line found checked exactly.
  std::vector<std::string> needles = {idDigits(primary)};
  if (!user.empty()) {
    std::string folded(user);
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    needles.push_back(std::move(folded));
  }
  scanCandidates(r, maxLine, FoldedNeedles(needles), 0, take);
  return out;
}

std::optional<PasswdEntry> lookupUserByName(std::string_view name, const std::string& path) {
  return findInFile<PasswdEntry>(path, [&](Reader& r) { return findUserByName(r, name); });
}

std::optional<PasswdEntry> lookupUserById(uid_t uid, const std::string& path) {
  return findInFile<PasswdEntry>(path, [&](Reader& r) { return findUserById(r, uid); });
}

std::optional<GroupEntry> lookupGroupByName(std::string_view name, const std::string& path) {
  return findInFile<GroupEntry>(path, [&](Reader& r) { return findGroupByName(r, name); });
}

std::optional<GroupEntry> lookupGroupById(gid_t gid, const std::string& path) {
  return findInFile<GroupEntry>(path, [&](Reader& r) { return findGroupById(r, gid); });
}

}  // namespace kez

namespace kez {

AccountCache::AccountCache(std::string passwdFile, std::string groupFile)
    : passwdFile_(std::move(passwdFile)),
      groupFile_(std::move(groupFile)),
      plain_(accountsPlainForced.load(std::memory_order_relaxed)) {}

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

const std::string* AccountCache::userName(uid_t uid) {
  if (plain_) {
    for (const PasswdEntry& e : users())
      if (e.uid == uid) return &e.name;
    return nullptr;
  }
  auto it = userNames_.find(uid);
  if (it == userNames_.end()) {
    std::optional<PasswdEntry> e = lookupUserById(uid, passwdFile_);
    it = userNames_.emplace(uid, e ? std::optional(std::move(e->name)) : std::nullopt).first;
  }
  return it->second ? &*it->second : nullptr;
}

const std::string* AccountCache::groupName(gid_t gid) {
  if (plain_) {
    for (const GroupEntry& e : groups())
      if (e.gid == gid) return &e.name;
    return nullptr;
  }
  auto it = groupNames_.find(gid);
  if (it == groupNames_.end()) {
    std::optional<GroupEntry> e = lookupGroupById(gid, groupFile_);
    it = groupNames_.emplace(gid, e ? std::optional(std::move(e->name)) : std::nullopt).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::vector<gid_t> AccountCache::memberGroupIds(std::string_view user, gid_t primary) {
  if (plain_) return kez::memberGroupIds(user, groups());
  Result<Input> in = openRegularInput(groupFile_);
  MemberGroups found;
  if (in.ok()) found = findMemberGroups(in.value, user, primary);
  // The pass read the whole file (or as much of it as any look-up reads), so
  // it settles the primary group's name either way.
  groupNames_.try_emplace(primary, std::move(found.primaryName));
  return std::move(found.ids);
}

std::optional<uid_t> AccountCache::userId(std::string_view name) {
  if (plain_) {
    for (const PasswdEntry& u : users())
      if (u.name == name) return u.uid;
    return std::nullopt;
  }
  auto it = userIds_.find(std::string(name));
  if (it == userIds_.end()) {
    std::optional<PasswdEntry> e = lookupUserByName(name, passwdFile_);
    it = userIds_.emplace(name, e ? std::optional(e->uid) : std::nullopt).first;
  }
  return it->second;
}

std::optional<gid_t> AccountCache::groupId(std::string_view name) {
  if (plain_) {
    for (const GroupEntry& g : groups())
      if (g.name == name) return g.gid;
    return std::nullopt;
  }
  auto it = groupIds_.find(std::string(name));
  if (it == groupIds_.end()) {
    std::optional<GroupEntry> e = lookupGroupByName(name, groupFile_);
    it = groupIds_.emplace(name, e ? std::optional(e->gid) : std::nullopt).first;
  }
  return it->second;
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
  if (std::optional<uid_t> uid = userId(nameOrId)) return *uid;
  return Error::text("invalid user " + quote(nameOrId));
}

Result<gid_t> AccountCache::resolveGroup(std::string_view nameOrId) {
  uint32_t id;
  if (accountId(nameOrId, &id)) return static_cast<gid_t>(id);
  if (std::optional<gid_t> gid = groupId(nameOrId)) return *gid;
  return Error::text("invalid group " + quote(nameOrId));
}

Result<PasswdEntry> AccountCache::findUser(std::string_view nameOrId) {
  uint32_t id;
  bool byId = accountId(nameOrId, &id);
  if (plain_) {
    for (const PasswdEntry& u : users())
      if (byId ? u.uid == id : u.name == nameOrId) return u;
  } else if (std::optional<PasswdEntry> e =
                 byId ? lookupUserById(id, passwdFile_) : lookupUserByName(nameOrId, passwdFile_)) {
    return std::move(*e);
  }
  return Error::text("invalid user " + quote(nameOrId));
}

}  // namespace kez
