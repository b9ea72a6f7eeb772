// Lexical path handling.
#pragma once

#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// The shortest equivalent path by lexical processing: repeated slashes
// collapse, "." elements go, ".." removes the element before it (and is
// dropped after the root); "" becomes ".". Trailing slashes are removed.
std::string cleanPath(std::string_view path);

// Joins non-empty elements with "/" and cleans the result ("" if all empty).
std::string joinPath(std::string_view a, std::string_view b);

// The last element after trailing slashes are removed; "" gives ".", a path
// of slashes gives "/".
std::string baseName(std::string_view path);

// All but the last element, cleaned ("." when there is no slash).
std::string dirName(std::string_view path);

bool isAbsPath(std::string_view path);

// The path that leads from base to target, lexically: both are cleaned, the
// elements they share are dropped, and each remaining element of base becomes
// "..". "." when they are the same. Fails when one is absolute and the other
// not, or when base climbs ("..") further than target does, since the name
// of the directory left behind is not known.
Result<std::string> relativePath(std::string_view base, std::string_view target);

}  // namespace kez
