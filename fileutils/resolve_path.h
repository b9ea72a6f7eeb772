// Resolving symbolic links in paths.
#pragma once

#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// The target text of a symbolic link, of any length ("readlink PATH: ..."
// on failure).
Result<std::string> readLinkText(const std::string& path);
// Same for the link name in the directory dirfd, shown as path.
Result<std::string> readLinkTextAt(int dirfd, const char* name, std::string_view path);

// Replaces every symbolic link in path by its target, component by
// component, and cleans the result. Every component must exist: the first
// failing lstat ends the resolution with its error ("lstat PATH: ..."); a
// non-directory followed by more of the path gives the bare ENOTDIR error;
// the 256th link gives "too many links". A relative path may give a
// relative result.
Result<std::string> resolvePath(const std::string& path);

// path joined with the current directory when it is relative, cleaned.
Result<std::string> absolutePath(const std::string& path);

// resolvePath made absolute.
Result<std::string> resolveAbsolutePath(const std::string& path);

// The absolute form of a path that may not exist yet: its longest prefix
// that resolves is resolved, the remaining components are appended as they
// are, and the result is cleaned. A dangling link at the end keeps its own
// name. Fails only when not even "/" resolves or the current directory is
// unknown.
Result<std::string> resolveProspectivePath(const std::string& path);

}  // namespace kez
