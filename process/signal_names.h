// Signal names and numbers: the names the process applets accept and print.
#pragma once

#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

struct SignalNumber {
  std::string_view name;  // upper case, without "SIG"
  int number;             // as on Linux for x86-64
};

// The named signals. Numbers without a name here (5, 7, 16, 23 and above)
// are accepted only as numbers and named by their decimal form.
extern const SignalNumber signalNumbers[19];

// A signal given by name (any case, with or without "SIG") or by a number
// from 0 to 127 (an optional sign allowed); the error is "unknown signal %q",
// quoting the upper-cased text after any "SIG".
Result<int> parseSignal(std::string_view text);

// The name without "SIG", or the number's decimal form.
std::string signalName(int number);

}  // namespace kez
