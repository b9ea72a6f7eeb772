// Removing names: one name, or a whole tree through directory descriptors.
#pragma once

#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// Removes one name: unlink, and when that fails rmdir, so an empty directory
// goes too. When both fail the error is rmdir's, unless rmdir reported
// ENOTDIR, in which case it is unlink's. The error's operation is "remove".
// A path whose last component is "." or ".." is refused with EINVAL.
Error removeOne(const std::string& path);
// Same for the entry name of the directory dirfd, shown as path.
Error removeOneAt(int dirfd, const char* name, std::string_view path);

// Removes path and everything below it, children first. Symbolic links are
// never followed inside the tree: every directory is opened relative to its
// parent's descriptor with O_NOFOLLOW|O_DIRECTORY, and every name is removed
// with unlinkat relative to its directory, so a link swapped in during the
// walk is removed as a link. Entries that can be removed are removed even
// when others fail; the first failure is returned. A missing path is no
// error. A path whose last component is "." or ".." (trailing slashes
// aside) is refused with EINVAL before anything is removed.
Error removeTree(const std::string& path);

}  // namespace kez
