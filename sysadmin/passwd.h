// The steps of passwd, for the applet and its tests.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "sysadmin/login_input.h"

namespace kez {

// The account named by the operand, or "" for the caller's own; the error
// is the message to print ("extra operand ...", "invalid user name").
Result<std::string> parsePasswdArgs(const std::vector<std::string>& args);

// The first passwd line named name (or, when name is empty, with the UID
// realUid); found is false when there is none. The file is read line by
// line and through symbolic links, and only when it is a regular file ("not
// a regular file": it is opened without waiting); a bad ID fails only on the
// named account's line ("invalid passwd entry for NAME").
struct PasswdTarget {
  LoginAccount account;
  bool found = false;
};
Result<PasswdTarget> findPasswdTarget(const std::string& path, std::string_view name,
                                      uid_t realUid);

// Equal lengths and equal bytes, in time independent of where they differ.
bool constantTimeBytesEqual(ByteView a, ByteView b);

// content with field 2 of name's line set to hash (and, in shadow, field 3
// to the day of now); every other byte kept. Any line ending in a carriage
// return, a second line for name, a passwd line of other than 7 fields or a
// shadow line of more than 9 fail; so does a content without name.
Result<std::string> updatedPasswordDatabase(std::string_view content, std::string_view name,
                                            std::string_view hash, bool isShadow, time_t now);

// Under the writers' lock: reads the account file at path (no symbolic link,
// a regular file of at most 64 MiB), updates name's line and replaces the
// file, keeping its owner, group and permission bits.
Error replacePasswordRecord(const std::string& path, std::string_view name, std::string_view hash,
                            bool isShadow, time_t now);

}  // namespace kez
