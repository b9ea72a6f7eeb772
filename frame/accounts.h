// Look-ups in the account files. The system's name-service functions are not
// used: they may reach a service over a socket, which the hardened applets
// must not open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"

namespace kez {

struct PasswdEntry {
  std::string name, passwd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos, home, shell;
};

struct GroupEntry {
  std::string name, passwd;
  gid_t gid = 0;
  std::vector<std::string> members;
};

inline constexpr const char* kPasswdFile = "/etc/passwd";
inline constexpr const char* kGroupFile = "/etc/group";

// How strictly a passwd line is read: the look-ups pass over what they
// cannot use, while the tools that trust or rewrite the files want every
// line whole.
struct PasswdRules {
  bool exactFields = false;     // exactly seven fields, not seven or more
  uint32_t maxId = UINT32_MAX;  // the largest uid and gid taken
};

// One passwd line, without its line end, as an entry: nothing when the name
// is empty, a field is missing (or, with exactFields, one too many), or the
// uid or gid is not decimal digits within maxId.
std::optional<PasswdEntry> parsePasswdLine(std::string_view line, const PasswdRules& rules = {});

// The fields of an account file line split at every sep (one field more than
// separators).
std::vector<std::string_view> splitAccountFields(std::string_view line, char sep = ':');

// Parses the text of a passwd or group file. Malformed lines are skipped.
std::vector<PasswdEntry> parsePasswd(std::string_view text);
std::vector<GroupEntry> parseGroup(std::string_view text);

// One group line, without its line end, as an entry: nothing when the name
// is empty, a field is missing or the gid is not decimal digits of 32 bits.
// Empty members are dropped.
std::optional<GroupEntry> parseGroupLine(std::string_view line);

// Reads and parses a whole account file. The file must be a regular one
// ("not a regular file"), and it is opened without waiting: a named pipe or
// a device in its place is refused at once, so every look-up below treats it
// as a file it cannot read. The file is read as a stream, of any size; a line
// of 64 MiB or more ends the reading as the line reader's limit does, and so
// does a read error: what came before counts.
Result<std::vector<PasswdEntry>> readPasswdFile(const std::string& path = kPasswdFile);
Result<std::vector<GroupEntry>> readGroupFile(const std::string& path = kGroupFile);

// The look-ups read the file as a stream in blocks and stop at the answer:
// the first matching entry, malformed lines passed over as the parsers above
// pass them over. Only the lines that hold what is looked for (the name at
// a line's start, the digits of the id before a ':', a member's name) are
// parsed. forceAccountsPlainScan(true) makes them read line by line and parse
// every line in full instead, and makes each AccountCache made after it
// answer from the whole files, read once: the plain ways the fast ones are
// tested against. A run reads the switch when its cache is made.
void forceAccountsPlainScan(bool plain);

// The first matching entry of the passwd or group text read from r; nothing
// when there is none. A line of maxLine bytes or more ends the reading.
std::optional<PasswdEntry> findUserByName(Reader& r, std::string_view name,
                                          size_t maxLine = LineScanner::kMaxLine);
std::optional<PasswdEntry> findUserById(Reader& r, uid_t uid,
                                        size_t maxLine = LineScanner::kMaxLine);
std::optional<GroupEntry> findGroupByName(Reader& r, std::string_view name,
                                          size_t maxLine = LineScanner::kMaxLine);
std::optional<GroupEntry> findGroupById(Reader& r, gid_t gid,
                                        size_t maxLine = LineScanner::kMaxLine);

// What one pass over a group text tells of a user: the ids of the groups
// whose member list names the user, in file order (a group listing the user
// twice counts once), and the name of the first group with the id primary.
struct MemberGroups {
  std::vector<gid_t> ids;
  std::optional<std::string> primaryName;
};
MemberGroups findMemberGroups(Reader& r, std::string_view user, gid_t primary,
                              size_t maxLine = LineScanner::kMaxLine);

// The first matching entry of the file; nothing when the file has none or
// cannot be read (is missing, or is not a regular file).
std::optional<PasswdEntry> lookupUserByName(std::string_view name,
                                            const std::string& path = kPasswdFile);
std::optional<PasswdEntry> lookupUserById(uid_t uid, const std::string& path = kPasswdFile);
std::optional<GroupEntry> lookupGroupByName(std::string_view name,
                                            const std::string& path = kGroupFile);
std::optional<GroupEntry> lookupGroupById(gid_t gid, const std::string& path = kGroupFile);

// The ids of the groups whose member list names the user, in file order.
std::vector<gid_t> memberGroupIds(std::string_view user, const std::vector<GroupEntry>& groups);

}  // namespace kez

namespace kez {

// The largest owner (user or group id) given as a number to the tools that
// set or show owners: ids are 32 bits and all ones means "no change" to the
// kernel.
inline constexpr uint32_t kMaxOwnerId = 4294967294u;

// Names for ids and ids for names for one run (ls -l, stat, ps, tar, chown,
// id): each id or name is looked up once, by a look-up that stops at its
// answer, and the answer kept; so memory grows with what is asked, never
// with the files.
class AccountCache {
 public:
  explicit AccountCache(std::string passwdFile = kPasswdFile, std::string groupFile = kGroupFile);

  // The user or group name, or nullptr when the id has no entry; valid as
  // long as the cache.
  const std::string* userName(uid_t uid);
  const std::string* groupName(gid_t gid);
  // The ids of the groups whose member list names the user, in file order;
  // the name of the group primary is learnt on the way.
  std::vector<gid_t> memberGroupIds(std::string_view user, gid_t primary);
  // The whole files, read once.
  const std::vector<PasswdEntry>& users();
  const std::vector<GroupEntry>& groups();

  // The id a user or group is given by: a number (an optional sign and
  // decimal digits, 0 through kMaxOwnerId) is the id itself, whether or
  // not anyone has it; anything else is looked up as a name. The error is
  // "invalid user NAME" ("invalid group NAME"), the name quoted.
  Result<uid_t> resolveUser(std::string_view nameOrId);
  Result<gid_t> resolveGroup(std::string_view nameOrId);
  // The entry of a user given by name or by number (which must then be the
  // id of a user in the file); the error as for resolveUser.
  Result<PasswdEntry> findUser(std::string_view nameOrId);

 private:
  std::optional<uid_t> userId(std::string_view name);
  std::optional<gid_t> groupId(std::string_view name);

  std::string passwdFile_, groupFile_;
  bool plain_;  // answers from the whole files (forceAccountsPlainScan)
  bool usersLoaded_ = false, groupsLoaded_ = false;
  std::vector<PasswdEntry> users_;
  std::vector<GroupEntry> groups_;
  std::unordered_map<uid_t, std::optional<std::string>> userNames_;
  std::unordered_map<gid_t, std::optional<std::string>> groupNames_;
  std::unordered_map<std::string, std::optional<uid_t>> userIds_;
  std::unordered_map<std::string, std::optional<gid_t>> groupIds_;
};

}  // namespace kez
