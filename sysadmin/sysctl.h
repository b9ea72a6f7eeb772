// The kernel settings under /proc/sys, named by dotted or slashed paths, and
// the kernel message buffer. A name is checked component by component before
// it reaches the file system, so that no name leads out of the settings tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

inline constexpr char kSysctlRoot[] = "/proc/sys";

struct SysctlOptions {
  bool all = false, valuesOnly = false, write = false;
  std::vector<std::string> names;  // NAME or NAME=VALUE, as typed
};

// The command line after the short options are split; errors are the
// messages printed after the applet prefix.
Result<SysctlOptions> parseSysctlOptions(const Args& args);

// The file of a setting: "." and "/" both separate components, each of one
// or more of "-", "_", digits and ASCII letters. Otherwise "invalid name".
Result<std::string> sysctlPath(std::string_view root, std::string_view name);

// The name with every "/" made ".".
std::string canonicalSysctlKey(std::string_view name);

// The file's content without one final line feed.
Result<std::string> readSysctl(std::string_view root, std::string_view name);

// Writes value and a line feed in one call; a value with a line break is
// refused, so that one setting cannot carry a second line.
Error writeSysctl(std::string_view root, std::string_view name, std::string_view value);

struct SysctlEntry {
  std::string key, value;
};

// Every readable setting below root, sorted by key in byte order. Settings
// that cannot be read (write-only ones, names outside the rules) are left
// out; a directory that cannot be read ends the listing with its error.
Result<std::vector<SysctlEntry>> listSysctls(const std::string& root);

// The syslog calls of dmesg, so that tests need not touch the kernel log.
class KernelLog {
 public:
  virtual ~KernelLog() = default;
  // The call's result, or -1 with errno set.
  virtual int syslog(int action, char* buf, int len) = 0;
};

KernelLog& systemKernelLog();

int runDmesg(const Args& args, KernelLog& log);

}  // namespace kez
