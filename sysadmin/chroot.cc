// chroot and switch_root: change the root directory, then replace this
// process with a program found inside the new root. A returned status always
// means failure: 1 for a step before the program look-up, 127 when the
// look-up finds no executable file, 126 when the exec itself fails.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "frame/error.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "process/command_runners.h"
#include "process/program_start.h"
#include "sysadmin/sysadmin_applets.h"

extern char** environ;

namespace kez {

const char kChrootHelp[] =
    "Usage: chroot NEW_ROOT [COMMAND [ARG]...]\n"
    "Run COMMAND with NEW_ROOT as the filesystem root. The default command is\n"
    "/bin/sh -i. Requires appropriate privilege.";

const char kSwitchRootHelp[] =
    "Usage: switch_root NEW_ROOT NEW_INIT [ARG]...\n"
    "As PID 1, pivot to NEW_ROOT, move API filesystem mounts, detach the old root,\n"
    "and execute NEW_INIT. NEW_ROOT must be a usable root filesystem.";

namespace {

constexpr char kOldRootName[] = ".kez-old-root";
constexpr char kOldRoot[] = "/.kez-old-root";

bool hasZero(const std::string& s) { return s.find('\0') != std::string::npos; }

// Where the program of the first word is, in the root as it is now: a word
// with "/" is that path, any other is searched through PATH. Either way it
// must be an executable file.
Result<std::string> lookupProgram(const std::string& word) {
  if (word.find('/') == std::string::npos) {
    bool notFound = false;
    return findProgram(word, &notFound);
  }
  // A zero byte would cut the path short and name another file.
  if (hasZero(word)) return Error::sys(ENOENT, "exec", word);
  struct stat st;
  if (::stat(word.c_str(), &st) != 0) return Error::fromErrno("exec", word);
  if (!executableFile(word)) return Error::sys(EACCES, "exec", word);
  return word;
}

// Looks the program up and replaces this process with it; returns only on
// failure, with the status.
int execCommand(std::string_view applet, const std::vector<std::string>& words) {
  Result<std::string> path = lookupProgram(words[0]);
  if (!path.ok()) {
    fatalf(applet, "%s", path.err.str().c_str());
    return 127;
  }
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  ::execve(path.value.c_str(), argv.data(), environ);
  Error e = Error::fromErrno("exec", path.value);
  fatalf(applet, "%s", e.str().c_str());
  return 126;
}

}  // namespace

int cmdChroot(Args args) {
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  if (args.empty()) {
    fatalf("chroot", "missing new root");
    return 1;
  }
  const std::string root = args[0];
  std::vector<std::string> command(args.begin() + 1, args.end());
  if (command.empty()) command = {"/bin/sh", "-i"};
  if (hasZero(root) || ::chroot(root.c_str()) != 0) {
    int err = hasZero(root) ? EINVAL : errno;
    fatalf("chroot", "%s: %s", root.c_str(), errnoText(err).c_str());
    return 1;
  }
  if (::chdir("/") != 0) {
    fatalf("chroot", "%s", Error::fromErrno("chdir", "/").str().c_str());
    return 1;
  }
  return execCommand("chroot", command);
}

int cmdSwitchRoot(Args args) {
  constexpr char kApplet[] = "switch_root";
  if (args.size() < 2) {
    fatalf(kApplet, "expected NEW_ROOT NEW_INIT [ARG]...");
    return 1;
  }
  if (::getpid() != 1) {
    fatalf(kApplet, "must be run as PID 1");
    return 1;
  }
  const std::string root = cleanPath(args[0]);
  struct stat st;
  if (hasZero(root) || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fatalf(kApplet, "%s is not a directory", root.c_str());
    return 1;
  }
  // pivot_root wants the new root to be a mount point of its own.
  if (::mount(root.c_str(), root.c_str(), "", MS_BIND | MS_REC, nullptr) != 0) {
    fatalf(kApplet, "make new root a mount point: %s", errnoText(errno).c_str());
    return 1;
  }
  const std::string oldRoot = joinPath(root, kOldRootName);
  // An old-root directory left by an earlier attempt may hold anything, so
  // it is refused rather than reused.
  if (::mkdir(oldRoot.c_str(), 0700) != 0) {
    fatalf(kApplet, "%s", Error::fromErrno("mkdir", oldRoot).str().c_str());
    return 1;
  }
  if (::syscall(SYS_pivot_root, root.c_str(), oldRoot.c_str()) != 0) {
    fatalf(kApplet, "pivot root: %s", errnoText(errno).c_str());
    return 1;
  }
  if (::chdir("/") != 0) {
    fatalf(kApplet, "%s", Error::fromErrno("chdir", "/").str().c_str());
    return 1;
  }
  // The kernel's own filesystems come along where the old root had them;
  // a missing one (an early environment without /run) is no failure.
  for (const char* name : {"dev", "proc", "sys", "run"}) {
    std::string from = std::string(kOldRoot) + "/" + name;
    std::string to = std::string("/") + name;
    struct stat s;
    if (::stat(from.c_str(), &s) != 0) continue;
    if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) continue;
    (void)::mount(from.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr);
  }
  if (::umount2(kOldRoot, MNT_DETACH) != 0) {
    fatalf(kApplet, "detach old root: %s", errnoText(errno).c_str());
    return 1;
  }
  (void)::rmdir(kOldRoot);
  std::vector<std::string> command(args.begin() + 1, args.end());
  return execCommand(kApplet, command);
}

}  // namespace kez
