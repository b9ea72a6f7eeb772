// init as process 1: the start of the system and its main loop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "sysadmin/inittab.h"

namespace kez {

// Process 1's reading of its arguments: the inittab path, or the command to
// supervise. Errors: "-f requires exactly one path" (the option as
// written), "missing command after --".
struct SystemInitArgs {
  std::string inittab;
  std::vector<std::string> command;
};
Result<SystemInitArgs> parseSystemInitArgs(const std::vector<std::string>& args);

// Directory "/", umask 022, the environment defaults, and the console on
// whichever of descriptors 0 to 2 is closed (without a console they stay
// closed); then the console is adopted (adoptInitConsole).
void establishInitEnvironment();

// The host name a host-name file's text gives: trimmed, 1 to 64 bytes, no
// byte up to 0x20 (blank), "/" or 0x7F. The errors name source.
Result<std::string> initHostnameFromText(std::string_view text, const std::string& source);
// Writes the host name from source (trimmed, checked) to target.
Error setInitHostname(const std::string& source, const std::string& target);

// The boot, the services and the loop over signals and ticks; never returns.
[[noreturn]] void runSystemInit(const std::string& inittab);

}  // namespace kez
