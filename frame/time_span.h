// The text form of a time span in messages: "0s", "250ms", "1.5s", "32s",
// "1m30s", "1h0m0s", "1.5ms", "2µs", "7ns". Below a second the largest unit
// under which the span is at least 1 stands; from a second on hours and
// minutes come first when there are any. The fraction has no trailing zeros
// and as many digits as the span needs.
#pragma once

#include <chrono>
#include <string>

namespace kez {

std::string spanText(std::chrono::nanoseconds span);

}  // namespace kez
