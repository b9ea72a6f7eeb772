// The applet table (name to handler) and the help table (name to help text).
// Both are constant data sorted by name, so look-ups are binary searches and
// nothing is built at start-up.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "frame/applet.h"
#include "frame/hardening.h"

namespace kez {

struct AppletEntry {
  std::string_view name;
  Applet handler;
  AppletProfile profile;
};

struct AppletHelpEntry {
  std::string_view name;
  const char* text;  // no trailing newline
};

std::span<const AppletEntry> applets();
std::span<const AppletHelpEntry> appletHelp();

// nullptr when the name is not an applet.
Applet findApplet(std::string_view name);
const char* findAppletHelp(std::string_view name);

// True for an applet whose row keeps the seccomp filter off.
bool appletNeedsUnrestrictedSyscalls(std::string_view name);

// The hardening for an applet name (or any word the dispatcher took as one:
// names that are no applet get the default) and the seccomp option.
HardeningProfile hardeningForApplet(std::string_view name, bool seccompOption, pid_t pid = -1);

}  // namespace kez
