// The applet table (name to handler) and the help table (name to help text).
// Both are constant data sorted by name, so look-ups are binary searches and
// nothing is built at start-up.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "frame/applet.h"

namespace kez {

struct AppletEntry {
  std::string_view name;
  Applet handler;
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

}  // namespace kez
