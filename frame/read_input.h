// Whole inputs read into memory, for the applets that need all of an input
// at once (comparisons and dumps).
#pragma once

#include <cstdint>
#include <string>

#include "frame/error.h"
#include "frame/input.h"

namespace kez {

// The most one input may hold.
constexpr int64_t kReadInputLimit = int64_t{1} << 30;

// Reads all of name ("-" is standard input). An open error comes back as
// openInput gives it; a read error, or an input longer than limit (which is
// refused rather than cut short), comes back as a "read NAME: ..." error.
// The error for an input that goes beyond limit, as readInputBytes gives it;
// for readers that stream an input under the same bound.
Error inputTooLong(const std::string& name, int64_t limit = kReadInputLimit);

Result<std::string> readInputBytes(const std::string& name, int64_t limit = kReadInputLimit);

// The same for an input already open, from where it stands; it stays open.
Result<std::string> readInputFrom(Input& in, const std::string& name,
                                  int64_t limit = kReadInputLimit);

// The bytes left from the current position of a regular file, or -1 when
// the input is no regular file and its length is unknown.
int64_t remainingSize(const Input& in);

}  // namespace kez
