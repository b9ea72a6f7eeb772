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

#include "frame/args.h"
#include "frame/error.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"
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

// Looks the program up and replaces this process with it by the start rule
// of every runner (a text file without an interpreter line runs in this
// system's shell, self: this executable opened before the root changed);
// returns only on failure, with the status.
int execCommand(std::string_view applet, const std::vector<std::string>& words, int self) {
  Result<std::string> path = lookupProgram(words[0]);
  if (!path.ok()) return reportError(applet, path.err, 127);
  std::vector<char*> slots = execSlots(words);
  const int err = execByStartRule({.path = path.value.c_str(),
                                   .slots = slots.data(),
                                   .envp = environ,
                                   .selfFd = self,
                                   .startedBy = startedByPath()});
  return reportError(applet, Error::sys(err, "exec", path.value), 126);
}

}  // namespace

namespace {

// No options: only a first "--" is taken away, so a word such as -x is
// NEW_ROOT.
const ArgSyntax kChrootSyntax{.permute = false, .special = [](std::string_view word) {
                                return word == "--" ? kArgPass : kArgOperand;
                              }};

// Makes root the root of the whole mount tree, with the kernel's own file
// systems moved over and the old root detached.
Error pivotToNewRoot(const std::string& root) {
  struct stat st;
  if (hasZero(root) || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::text(root + " is not a directory");
  // pivot_root wants the new root to be a mount point of its own.
  if (::mount(root.c_str(), root.c_str(), "", MS_BIND | MS_REC, nullptr) != 0)
    return Error::text("make new root a mount point: " + errnoText(errno));
  const std::string oldRoot = joinPath(root, kOldRootName);
  // An old-root directory left by an earlier attempt may hold anything, so
  // it is refused rather than reused.
  if (::mkdir(oldRoot.c_str(), 0700) != 0) return Error::fromErrno("mkdir", oldRoot);
  if (::syscall(SYS_pivot_root, root.c_str(), oldRoot.c_str()) != 0)
    return Error::text("pivot root: " + errnoText(errno));
  if (::chdir("/") != 0) return Error::fromErrno("chdir", "/");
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
  if (::umount2(kOldRoot, MNT_DETACH) != 0)
    return Error::text(std::string("detach old root: ") + errnoText(errno));
  (void)::rmdir(kOldRoot);
  return {};
}

}  // namespace

int cmdChroot(Args args) {
  ArgWalker w(args, kChrootSyntax);
  while (w.next()) {
  }
  std::vector<std::string> words = w.takeOperands();
  if (words.empty()) return reportError("chroot", Error::text("missing new root"));
  const std::string root = words[0];
  std::vector<std::string> command(words.begin() + 1, words.end());
  if (command.empty()) command = {"/bin/sh", "-i"};
  // Opened while its paths still lead to it: inside the new root they may
  // not (no /proc there, another file at the same path).
  UniqueFd self(openOwnExecutable());
  if (hasZero(root) || ::chroot(root.c_str()) != 0) {
    int err = hasZero(root) ? EINVAL : errno;
    return reportError("chroot", Error::wrap(root, Error::sys(err)));
  }
  if (::chdir("/") != 0) return reportError("chroot", Error::fromErrno("chdir", "/"));
  return execCommand("chroot", command, self.get());
}

int cmdSwitchRoot(Args args) {
  constexpr char kApplet[] = "switch_root";
  // No options: NEW_ROOT and the command are taken as they stand.
  if (args.size() < 2)
    return reportError(kApplet, Error::text("expected NEW_ROOT NEW_INIT [ARG]..."));
  if (::getpid() != 1) return reportError(kApplet, Error::text("must be run as PID 1"));
  UniqueFd self(openOwnExecutable());
  if (Error e = pivotToNewRoot(cleanPath(args[0]))) return reportError(kApplet, e);
  std::vector<std::string> command(args.begin() + 1, args.end());
  return execCommand(kApplet, command, self.get());
}

}  // namespace kez
