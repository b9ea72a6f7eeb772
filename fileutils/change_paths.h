// The walker that chmod, chown and chgrp share.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace kez {

// Changes one file: the entry name in the directory dirfd (AT_FDCWD with the
// path itself for an operand), shown as path, whose lstat file type and bits
// are mode. Returns the error of the change.
using ChangeAction =
    std::function<Error(int dirfd, const char* name, std::string_view path, mode_t mode)>;

// Applies action to each path (recursive: to each path and everything below
// it, every directory after its contents, the operand last), reporting
// failures as applet. Returns 0, or 1 when anything failed.
//
// A recursive walk first collects an operand's whole tree, then changes it;
// every change goes through directory descriptors opened without following
// links and checked to be the directories the walk met, and never follows a
// link at the last component, so a link swapped into the tree meanwhile
// leads nowhere outside it.
int changePaths(std::string_view applet, const std::vector<std::string>& paths, bool recursive,
                const ChangeAction& action);

// Sets modes without following a link at the last component. What it learns
// of the kernel holds for the run that owns it: one per run, never shared.
class NoFollowChmod {
 public:
  // Sets the mode of name in dirfd without following a link there: a link
  // gives EOPNOTSUPP. 0 or -1 with errno set, as chmod.
  int change(int dirfd, const char* name, mode_t mode);

 private:
  // Until the kernel says it lacks fchmodat2, which then is not tried again.
  bool haveFchmodat2_ = true;
};

}  // namespace kez
