// dig's command line, apart from the applet so tests can parse in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

struct DigOptions {
  std::string name;
  uint16_t type = 1;   // A
  std::string server;  // as typed after "@"; "" for the first of /etc/resolv.conf
  bool shortOutput = false;
  bool tcp = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
};

// The words in any order: "@SERVER", "+short", "+tcp", "+time=N", the first
// type word as the type, one NAME.
Result<DigOptions> parseDigOptions(const Args& args);

// SERVER as host:port: kept when it splits so, else ":53" added, around
// brackets for a bare IPv6 address.
std::string digServerAddress(std::string_view server);

}  // namespace kez
