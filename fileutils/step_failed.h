// How the file applets word a failed step on a path, so that every one of
// them says it the same way: "cannot create directory 'd': Permission denied".
#pragma once

#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// before, the path in single quotes, after, ": " and the system's text of e
// (errText): "cannot move 'a' to 'b': Permission denied" is
// stepText("cannot move", "a", e, " to 'b'").
std::string stepText(std::string_view before, std::string_view path, const Error& e,
                     std::string_view after = {});

// stepText as an error; an error without a system error number already says
// where it happened (a directory moved away meanwhile) and passes unchanged.
Error stepFailed(std::string_view before, std::string_view path, const Error& e,
                 std::string_view after = {});

}  // namespace kez
