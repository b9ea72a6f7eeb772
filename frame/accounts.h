// Look-ups in the account files. The system's name-service functions are not
// used: they may reach a service over a socket, which the hardened applets
// must not open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.h"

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

// Reads and parses a whole account file (at most 16 MiB). The file must be
// a regular one ("not a regular file"), and it is opened without waiting: a
// named pipe or a device in its place is refused at once, so every look-up
// below treats it as a file it cannot read.
Result<std::vector<PasswdEntry>> readPasswdFile(const std::string& path = kPasswdFile);
Result<std::vector<GroupEntry>> readGroupFile(const std::string& path = kGroupFile);

// The first matching entry; nothing when the file has none or cannot be read
// (is missing, or is not a regular file).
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

// Names for ids and ids for names, each file read at most once per run (ls
// -l, stat, ps, chown).
class AccountCache {
 public:
  explicit AccountCache(std::string passwdFile = kPasswdFile, std::string groupFile = kGroupFile)
      : passwdFile_(std::move(passwdFile)), groupFile_(std::move(groupFile)) {}

  // The user or group name, or nullptr when the id has no entry.
  const std::string* userName(uid_t uid);
  const std::string* groupName(gid_t gid);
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
  std::string passwdFile_, groupFile_;
  bool usersLoaded_ = false, groupsLoaded_ = false;
  std::vector<PasswdEntry> users_;
  std::vector<GroupEntry> groups_;
};

}  // namespace kez
