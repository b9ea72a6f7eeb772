// Look-ups in the account files. The system's name-service functions are not
// used: they may reach a service over a socket, which the hardened applets
// must not open.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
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

// Parses the text of a passwd or group file. Malformed lines are skipped.
std::vector<PasswdEntry> parsePasswd(std::string_view text);
std::vector<GroupEntry> parseGroup(std::string_view text);

// Reads and parses a whole account file (at most 16 MiB).
Result<std::vector<PasswdEntry>> readPasswdFile(const std::string& path = kPasswdFile);
Result<std::vector<GroupEntry>> readGroupFile(const std::string& path = kGroupFile);

// The first matching entry; nothing when the file has none or cannot be read.
std::optional<PasswdEntry> lookupUserByName(std::string_view name,
                                            const std::string& path = kPasswdFile);
std::optional<PasswdEntry> lookupUserById(uid_t uid, const std::string& path = kPasswdFile);
std::optional<GroupEntry> lookupGroupByName(std::string_view name,
                                            const std::string& path = kGroupFile);
std::optional<GroupEntry> lookupGroupById(gid_t gid, const std::string& path = kGroupFile);

// Reads a whole file of at most limit bytes ("file is too large" beyond).
Result<std::string> readSmallFile(const std::string& path, size_t limit);

}  // namespace kez

namespace kez {

// Names for ids, each file read at most once per run (ls -l, stat, ps).
class AccountCache {
 public:
  // The user or group name, or nullptr when the id has no entry.
  const std::string* userName(uid_t uid);
  const std::string* groupName(gid_t gid);
  const std::vector<PasswdEntry>& users();
  const std::vector<GroupEntry>& groups();

 private:
  bool usersLoaded_ = false, groupsLoaded_ = false;
  std::vector<PasswdEntry> users_;
  std::vector<GroupEntry> groups_;
};

}  // namespace kez
