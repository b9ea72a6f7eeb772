// The identity and state reports: uname, whoami, id, hostname, tty, uptime
// and sync. Each report that reads the account files or /proc takes a
// SystemRoots, so tests can point it at fixture files; the applets use the
// system's own.
#pragma once

#include <sys/utsname.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/accounts.h"
#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

struct SystemRoots {
  std::string passwdFile = kPasswdFile;
  std::string groupFile = kGroupFile;
  std::string procDir = "/proc";
};

// A field of the kernel's uname record: the bytes before the first NUL, all
// of them when there is none.
std::string utsField(const char (&field)[_UTSNAME_LENGTH]);

// The uptime of the default report: "D days, HH:MM" or "HH:MM".
std::string formatUptime(int64_t seconds);

// The whole seconds of the first field of /proc/uptime; nothing when there
// is no field or it is no plausible count of seconds.
std::optional<int64_t> parseUptime(std::string_view text);

// The account record a report names.
struct Identity {
  std::string uid, gid, name;
};

// The account of an operand: empty is the process's real user (falling back
// to USER when that uid has no entry and USER and HOME are both set); a
// decimal number of at most 32 bits is a user id only; anything else a name.
Result<Identity> lookupIdentity(std::string_view operand, const SystemRoots& roots);

// The name of the group with that id, or the id text itself.
std::string groupNameString(std::string_view gid, AccountCache& groups);

// The primary id first, then the others without it, ascending by value (a
// text that is no number counts as 0).
std::vector<std::string> orderGroupIDs(const std::string& primary, std::vector<std::string> ids);

int runId(const Args& args, const SystemRoots& roots);
int runWhoami(const Args& args, const SystemRoots& roots);
int runUptime(const Args& args, const SystemRoots& roots);

}  // namespace kez
