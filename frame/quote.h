#pragma once

#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// The %q form of messages: s in double quotes; '"' and '\' escaped; \a \b \f
// \n \r \t \v for those controls, \xNN for other control bytes and for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// code points. Printable runes stand as they are.
std::string quote(std::string_view s);

// An error whose text is format with its one "%s" replaced by the %q form
// of s: quotedError("no such member %s", name).
Error quotedError(const char* format, std::string_view s);

// One byte as a single-quoted character for messages about program text:
// 'y', '\n', '\'', '\x01'; a byte of 0x80 or more stands for the code point
// of that number ('\u0085' when that is not printable).
std::string quoteByte(unsigned char c);

// s as a listing shows it on a terminal: each byte below 0x20, 0x7F, each
// C1 control (U+0080 to U+009F, as one "?") and each byte that is not part of
// valid UTF-8 becomes "?", so that a name cannot
// carry control sequences to the terminal or break the layout. Everything
// else stands as it is.
std::string terminalSafe(std::string_view s);

}  // namespace kez
