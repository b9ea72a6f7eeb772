// The terminal layer: facts about the terminal behind a descriptor, raw mode
// under the full-screen and terminal-aware applets, echo off for secrets,
// and the keys they read.
//
// A caller switches a terminal to raw mode with terminalRaw (or turns echo
// off with terminalEchoOff), keeps the settings it hands back and puts them
// back with restoreTerminal on every way out; the terminal guard
// (frame/terminal_guard.h) does the latter from a scope, on the ending
// signals and around stops too. What was saved lives with the caller; this
// layer keeps no state. Raw mode here means no echo, no line editing, no
// signals from keys, no output processing (so writers place rows
// themselves) and reads that return as soon as one byte is there.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "frame/error.h"

namespace kez {

// The terminal's column count (TIOCGWINSZ); an error also means the
// descriptor is no terminal.
Result<int> unixWinsize(int fd);

// Keys above the byte range, as readEditorKey reports them.
inline constexpr int editorKeyUp = 1000;
inline constexpr int editorKeyDown = 1001;
inline constexpr int editorKeyLeft = 1002;
inline constexpr int editorKeyRight = 1003;
inline constexpr int editorKeyHome = 1004;
inline constexpr int editorKeyEnd = 1005;
inline constexpr int editorKeyPageUp = 1006;
inline constexpr int editorKeyPageDown = 1007;

// Terminal settings as TCGETS fills them (the fields past the kernel's
// record stay zero).
using TerminalSettings = struct termios;

// Whether TCGETS succeeds on fd.
bool isTerminal(int fd);

// The settings of raw mode, made from the settings from: the input, output
// and local modes that raw mode turns off cleared, 8-bit characters, reads
// that return as soon as one byte is there.
TerminalSettings rawSettings(const TerminalSettings& from);

// Puts the terminal on fd into raw mode at once (no drain, no flush) and
// returns the settings it replaced. On failure the error is the bare error
// number of the failing ioctl (ENOTTY for no terminal) and nothing changed.
Result<TerminalSettings> terminalRaw(int fd);

// The terminal's settings now (TCGETS); the bare error number on failure
// (ENOTTY for no terminal).
Result<TerminalSettings> terminalSettings(int fd);

// The settings for a secret to be typed: ECHO and ECHONL cleared, line
// editing kept.
TerminalSettings echoOffSettings(const TerminalSettings& from);

// Turns echo off on the terminal on fd (echoOffSettings) and returns the
// settings it replaced; the error as for terminalRaw.
Result<TerminalSettings> terminalEchoOff(int fd);

// Whether the process's group has the terminal on fd in the foreground, or
// job control does not reach it there (it is no controlling terminal of
// the process). A group in the background that reads is stopped (or, where
// it cannot be, refused with EIO), and one that sets the terminal changes
// it under the job that has it now.
bool groupHasTerminal(int fd);

// Writes saved settings back; a failure is ignored.
void restoreTerminal(int fd, const TerminalSettings& saved);

struct TerminalDimensions {
  int rows = 0;
  int cols = 0;
  bool ok = false;  // at least 3 rows and 1 column
};

// The window size of the terminal on fd; (0, 0, false) when the ioctl fails.
TerminalDimensions terminalDimensions(int fd);

// One byte of input: its value, or an error (the end of input included).
using KeyByteSource = std::function<Result<uint8_t>()>;

// Reads one key from standard input, one byte per read: a byte is its own
// code, the cursor-key sequences after ESC "[" or ESC "O" give the codes
// above. A sequence is read whole: after ESC "[" the parameter and
// intermediate bytes (0x20 to 0x3F) up to one final byte (0x40 to 0x7E),
// after ESC "O" one byte. Home and End come as final "H" and "F" or as
// ESC "[" 1, 7 (Home), 4 or 8 (End) and "~"; Page Up and Down as 5 and 6 and
// "~". A sequence that breaks off or that no key names
// gives 27 (ESC) and whatever of it was read is gone; ESC and a byte other
// than "[" or "O" gives 27 and loses that byte. Only a failure of the first
// read is returned as an error, with key 0.
Result<int> readEditorKey();

// readEditorKey over another source of bytes.
Result<int> decodeEditorKey(const KeyByteSource& nextByte);

// The end of input as readEditorKey reports it.
Error endOfInput();

// One byte of fd, one read: its value, or the read's error (the end of
// input as endOfInput()). The byte source of readEditorKey.
Result<uint8_t> readKeyByte(int fd);

}  // namespace kez
