// Lexical path rules of dirname.
#pragma once

#include <string>
#include <string_view>

namespace kez {

// Everything before the last component of name: trailing slashes dropped,
// then the part before the last slash without its own trailing slashes.
// "." when no slash is left (or name is empty), "/" when only the root is;
// leading slashes stay ("//a//b//" gives "//a").
std::string parentPath(std::string_view name);

}  // namespace kez
