// Small helpers shared by the applets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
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

// The loop of a command line made of flags alone. A word before "--" that
// starts with '-' and has more bytes is an option word; every other word
// ("-" too, and all after "--") is appended to *operands. An option word that
// starts with "--" goes to onLong first (when given); a word it does not take
// is read as a cluster of letters like any other, so an unknown "--x" is the
// letter '-'. Each byte after the '-' goes to onLetter; on false,
// "APPLET: invalid option -- 'C'" is printed, C being the whole UTF-8
// character as typed (a stray byte alone), and the result is false.
bool parseFlags(std::string_view applet, const std::vector<std::string>& args,
                std::vector<std::string>* operands,
                const std::function<bool(std::string_view)>& onLong,
                const std::function<bool(char)>& onLetter);

// An optional sign and decimal digits, within 64 bits; false for anything
// else (empty, other bytes, out of range).
bool parseInt64(std::string_view s, int64_t* out);

// The number at the start of s: white space, an optional sign and decimal
// digits, within 64 bits; whatever follows the digits is ignored. False when
// there are no digits or the number is out of range.
bool parseLeadingInt64(std::string_view s, int64_t* out);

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

// Fills buf with n bytes from the kernel's cryptographically secure random
// source (getrandom, retried while interrupted).
Error randomBytes(void* buf, size_t n);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

}  // namespace kez
