// The changes that create accounts and groups on a loaded account database:
// free IDs, group look-ups, new lines, member lists and the new home. They
// run inside one withAccountDatabase cycle, so nothing reaches the files
// unless the whole change succeeds; each keeps the database's maps in step
// with the data it edits, so later steps see earlier ones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "sysadmin/account_database.h"

namespace kez {

struct UseraddOptions {
  std::string name;
  std::optional<uint32_t> uid;
  std::string group;  // name or GID; empty: a private group of the account's name
  std::vector<std::string> groups;
  std::string home;  // empty: the home root joined with the name
  std::string shell = "/bin/sh";
  std::string comment;
  bool createHome = false;
};

struct PlannedUser {
  std::string name, home;
  uint32_t uid = 0, gid = 0;
};

// The requested ID when it is in neither set ("N is already in use"), or
// without one the smallest free from 1000 up ("no available identifiers").
Result<uint32_t> chooseAccountID(std::optional<uint32_t> requested, const std::set<uint32_t>& used,
                                 const std::set<uint32_t>* alsoUsed);

// The group of that name, else of that GID (the first in file order when
// several share it); "unknown group NAME" (quoted) when there is none.
Result<AccountGroup> resolveGroup(const AccountDatabase& db, std::string_view nameOrGid);

// Adds the line "NAME:x:GID:".
void appendGroup(AccountDatabase& db, std::string_view name, uint32_t gid);

// Adds user to the member list of group's line; nothing when already there.
Error addUserToGroup(AccountDatabase& db, std::string_view user, std::string_view group);

// Every in-memory change for a new account: private group, memberships,
// passwd and shadow lines.
Result<PlannedUser> planUser(AccountDatabase& db, std::string_view homeRoot, time_t now,
                             const UseraddOptions& opts);

// Makes the empty home directory (mode 0700 less the umask) owned by uid and
// gid; nothing may exist at the path yet. The owner is set on the directory
// opened without following a link, so nothing swapped in at the path can be
// given away; the directory is removed again when that fails.
Error createAccountHome(const std::string& home, uint32_t uid, uint32_t gid);

// One cycle: plan, make the home when asked, commit; a home made for a
// cycle that then fails is removed again. The signals that would end the
// process are held from the home's making to that end, so that they leave
// the account with its home or neither.
Error createAccountUser(const AccountPaths& paths, const UseraddOptions& opts, time_t now);

}  // namespace kez
