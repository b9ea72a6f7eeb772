// Small helpers shared by the applets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace kez {

// Splits clustered short options: "-abc" becomes "-a" "-b" "-c" (digits too).
// After a letter from valueLetters the rest of the word, if any, becomes the
// next argument ("-m755" -> "-m" "755"). Words shorter than three bytes,
// words not starting with "-", long options and everything from "--" on pass
// unchanged.
std::vector<std::string> expandShortOptions(const std::vector<std::string>& args,
                                            std::string_view valueLetters);

// Sizes in powers of 1024 with K, M, G, T, P, E, rounded up ("1.1K", "10K").
std::string humanSize(int64_t n);
std::string humanSizeUint64(uint64_t n);

// A file's access time.
struct timespec atimeOf(const struct stat& st);

// The terminal's column count (TIOCGWINSZ); an error also means the
// descriptor is no terminal.
Result<int> unixWinsize(int fd);

// Asks the kernel to back a large, freshly allocated buffer with memory in one
// go instead of one page fault per page (much cheaper for buffers of many
// MiB). Best effort; small buffers are left alone.
void prefaultForWrite(void* p, size_t n);

// Permission, set-user-ID, set-group-ID and sticky bits of an octal mode.
mode_t fileModeFromOctal(uint32_t n);

}  // namespace kez
