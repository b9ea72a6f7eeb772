// The local account files (passwd, shadow, group) as their writers see them.
//
// Threats: the files are edited by privileged applets in a directory others
// may be able to plant files in, and a crash in the middle of a write must
// never leave a half-written account file. Hence every account file is
// opened without following a symbolic link and must be a regular file; a
// change reaches the disk only as a whole new file, written beside the old
// one, synced, given the old file's owner and permission bits, and renamed
// over it; every writer holds both a BSD and a POSIX lock on ".pwd.lock"
// beside the files, and neither lock waits, so two writers never
// interleave and a stuck one is reported at once.
//
// Every line a writer does not change is kept byte for byte (comments,
// blank lines, a carriage return at the end of a line, the presence or
// absence of a final newline).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frame/accounts.h"
#include "frame/error.h"
#include "frame/unique_fd.h"

namespace kez {

struct AccountPaths {
  std::string passwd, shadow, group;
  std::string home;  // where default home directories are made
};

// /etc/passwd, /etc/shadow, /etc/group and /home.
AccountPaths currentAccountPaths();

// The most an account file may hold when it is read whole for editing.
inline constexpr size_t kAccountFileLimit = 16 * 1024 * 1024;

struct AccountFile {
  std::string path;      // read from, and replaced at
  std::string data;      // the working content
  std::string original;  // the content as read; never changed
  struct stat info {};   // of the file as opened: owner and mode for the replacement
};

struct AccountUser {
  std::string name;
  uint32_t uid = 0, gid = 0;
};

struct AccountGroup {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;
  size_t line = 0;  // index among accountLines(group data), comments counted
};

// The three files and what they hold; the maps describe `data`, and whoever
// edits one keeps the other in step.
struct AccountDatabase {
  AccountFile passwd, shadow, group;
  std::unordered_map<std::string, AccountUser> users;
  std::set<uint32_t> uids;
  std::unordered_set<std::string> shadowNames;
  std::unordered_map<std::string, AccountGroup> groups;
  std::set<uint32_t> gids;

  // Fill the maps from `data`. The first bad line ends the parse: "invalid
  // passwd database: PATH line N: WHY" (shadow, group; N counts every line
  // from 1) for a line beginning with "+" or "-" (a compatibility entry of a
  // network directory), a wrong field count, an empty name or an ID that is
  // not decimal digits up to kMaxAccountFileId; "duplicate passwd entry for
  // NAME" (quoted) for a name seen before.
  Error parsePasswd();
  Error parseShadow();
  Error parseGroup();

  // Replaces, in the order shadow, group, passwd, each file whose data
  // differs from what was read; the first failure stops it. The signals
  // that would end the process (endingSignals, frame/signal_end.h) are held
  // over all of it and act once it is done, so that such a signal leaves
  // the files all as they were or all changed (SIGKILL aside).
  Error commit();
};

// Opens an account file for reading as the writers do: read-only, no
// symbolic link as the last component, close-on-exec, without waiting (a
// named pipe or a device in its place never holds the open, nor the lock a
// writer holds meanwhile), and only a regular file ("not a regular file");
// info, when given, gets its status. The open error is the system's message
// alone; a failed status query names the operation and path.
Result<UniqueFd> openPasswdDatabase(const std::string& path, struct stat* info = nullptr);

// Reads a whole account file: opened as above, a regular file of at most
// limit bytes ("not a regular file", "file is too large"); a failed status
// query or read names the operation and path.
Result<AccountFile> readAccountFile(const std::string& path, size_t limit = kAccountFileLimit);

// Reads passwd, shadow and group ("read passwd: ..." for the first failure)
// and parses them.
Result<AccountDatabase> loadAccountDatabase(const AccountPaths& paths);

// The line rules. accountLines drops one final "\n" and splits the rest at
// every "\n" (nothing for empty data); endsWithNewline says whether there
// was that "\n". joinAccountLines is its inverse.
std::vector<std::string_view> accountLines(std::string_view data, bool* endsWithNewline);
std::string joinAccountLines(const std::vector<std::string_view>& lines, bool endsWithNewline);
// data with line and "\n" added, after a "\n" when data lacks its final one.
std::string appendAccountLine(std::string_view data, std::string_view line);
// An empty line, or one whose first byte is "#".
bool ignorableAccountLine(std::string_view line);
// The largest user or group ID the account tools take or give, and the
// largest they read in the account files.
inline constexpr uint32_t kMaxAccountFileId = 2147483647;
// A non-empty run of decimal digits (leading zeros allowed) of at most
// kMaxAccountFileId.
Result<uint32_t> parseAccountID(std::string_view text);
// How the account tools read a passwd line: seven fields, no more, and ids
// that parseAccountID takes.
inline constexpr PasswdRules kAccountPasswdRules{.exactFields = true, .maxId = kMaxAccountFileId};

// The writers' lock, held from lockPasswdDatabase until the object goes;
// then it is released (flock LOCK_UN, close). The lock file stays.
class PasswdDatabaseLock {
 public:
  PasswdDatabaseLock() = default;
  PasswdDatabaseLock(PasswdDatabaseLock&&) = default;
  PasswdDatabaseLock& operator=(PasswdDatabaseLock&& o) noexcept;
  ~PasswdDatabaseLock() { release(); }
  void release();

 private:
  friend Result<PasswdDatabaseLock> lockPasswdDatabase(const std::string& path);
  UniqueFd fd_;
};

// Takes the lock on ".pwd.lock" in the directory of path, the account file
// about to be changed: created with mode 0600 if missing (never through a
// symbolic link), then flock and an fcntl write lock over the whole file,
// neither waiting. "password database is busy" while another process holds
// either; "open password database lock: ..." and "lock password database:
// ..." for other failures.
Result<PasswdDatabaseLock> lockPasswdDatabase(const std::string& path);

// Replaces the file at path by data: a new file in the same directory,
// without a name while it is written whole, synced, given the owner, group
// and permission bits (mode & 0777) of info and synced again, then named
// ".kez-passwd-NNNNNNNNNN" and at once renamed over path, then the
// directory synced. A failure before the directory sync (or an end by any
// catchable signal) leaves path unchanged and no other file behind; on a
// file system that cannot make a file without a name, the new file has its
// temporary name from the start (frame/temp_file.h, PendingFile).
// Called with the writers' lock held: it first removes the temporary files
// (regular files named with kPasswdTempPrefix, isTempNameOf) that writers
// killed between naming and renaming left in path's directory.
Error atomicReplacePasswdFile(const std::string& path, std::string_view data,
                              const struct stat& info);

// Locks, loads, runs change on the database and commits when it succeeds;
// the lock is released on every way out. Nothing is written when change
// fails. A change that makes something beyond the files (a home directory)
// holds the ending signals itself from then on, past the end of this call,
// until that thing is taken away again after a failed commit; the commit's
// own hold nests inside it.
Error withAccountDatabase(const AccountPaths& paths,
                          const std::function<Error(AccountDatabase&)>& change);

}  // namespace kez
