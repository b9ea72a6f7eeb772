// The pieces behind env, which and xargs: environment lists, the
// executable test of which, xargs' option values and input words, and one
// program run to its end by the shared start rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"
#include "process/program_start.h"

namespace kez {

// Drops every entry of list that begins with name followed by "=".
void removeEnvironment(std::vector<std::string>& list, std::string_view name);

// Replaces the entries for the name of assignment (its text before the first
// "=") by assignment itself, appended at the end.
void setEnvironment(std::vector<std::string>& list, std::string_view assignment);

// True when path (symbolic links followed) can be examined, is no directory
// and has at least one execute permission bit. Only the bits count, not
// whether this process may run the file.
bool executableFile(const std::string& path);

// The value of the option at args[index]: names are the short form ("-n")
// then the long one ("--max-args"). An argument equal to a name takes the
// next argument; a long name also matches "NAME=VALUE", a short one any
// argument it begins ("-n5"). ok is false when nothing matches or the value
// would be a next argument that does not exist.
struct OptionArgumentResult {
  std::string value;
  size_t next = 0;
  bool ok = false;
};
OptionArgumentResult optionArgument(const Args& args, size_t index, std::string_view shortName,
                                    std::string_view longName);

// The items of xargs' default input mode: blanks and newlines end items,
// single and double quotes take everything up to their partner literally, a
// backslash takes the next byte literally. Quotes make an item even when
// empty. Fails on a quote without its partner: "unterminated Q quote in
// input; use -0 for data that contains them".
Result<std::vector<std::string>> splitXargsInput(std::string_view text);

// Runs the program args names (looked up through this process's PATH as it
// is now) on this process's standard files with env as its whole
// environment (null: this process's), and waits for its end. True when it
// ended with status 0; otherwise *failure says why.
bool runCommand(const std::vector<std::string>& args, const std::vector<std::string>* env,
                ProgramFailure* failure);

}  // namespace kez
