// The Bash completion script for kez, derived from the help texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"

namespace kez {

// The option words a help text mentions, with "--help", sorted by bytes.
std::vector<std::string> completionOptions(std::string_view helpText);
std::string bashSingleQuote(std::string_view text);
std::string bashCompletionScript();
int cmdCompletion(Args args);

}  // namespace kez
