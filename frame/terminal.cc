#include "frame/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "frame/output.h"

namespace kez {

Result<int> unixWinsize(int fd) {
  Result<int> r;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    r.err = Error::sys(errno);
    return r;
  }
  r.value = ws.ws_col;
  return r;
}

bool isTerminal(int fd) {
  TerminalSettings scratch{};
  return ioctl(fd, TCGETS, &scratch) == 0;
}

TerminalSettings rawSettings(const TerminalSettings& from) {
  TerminalSettings raw = from;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Parity stays as it was: only the character size is forced.
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

Result<TerminalSettings> terminalRaw(int fd) {
  TerminalSettings saved{};
  if (ioctl(fd, TCGETS, &saved) != 0) return Error::sys(errno);
  TerminalSettings raw = rawSettings(saved);
  if (ioctl(fd, TCSETS, &raw) != 0) return Error::sys(errno);
  return saved;
}

Result<TerminalSettings> terminalSettings(int fd) {
  TerminalSettings now{};
  if (ioctl(fd, TCGETS, &now) != 0) return Error::sys(errno);
  return now;
}

TerminalSettings echoOffSettings(const TerminalSettings& from) {
  TerminalSettings quiet = from;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  return quiet;
}

Result<TerminalSettings> terminalEchoOff(int fd) {
  TerminalSettings saved{};
  if (ioctl(fd, TCGETS, &saved) != 0) return Error::sys(errno);
  TerminalSettings quiet = echoOffSettings(saved);
  if (ioctl(fd, TCSETS, &quiet) != 0) return Error::sys(errno);
  return saved;
}

bool groupHasTerminal(int fd) {
  pid_t group = 0;
  if (ioctl(fd, TIOCGPGRP, &group) != 0) return true;
  return group == getpgrp();
}

void restoreTerminal(int fd, const TerminalSettings& saved) {
  // Nothing better can be done about a failure on the way out.
  (void)ioctl(fd, TCSETS, &saved);
}

TerminalDimensions terminalDimensions(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  TerminalDimensions d;
  d.rows = ws.ws_row;
  d.cols = ws.ws_col;
  d.ok = d.rows >= 3 && d.cols >= 1;
  return d;
}

Error endOfInput() { return Error::text("EOF"); }

namespace {

int namedFinal(uint8_t b) {
  switch (b) {
    case 'A': return editorKeyUp;
    case 'B': return editorKeyDown;
    case 'D': return editorKeyLeft;
    case 'C': return editorKeyRight;
    case 'H': return editorKeyHome;
    case 'F': return editorKeyEnd;
    default: return 27;
  }
}

// The keys sent as ESC "[" NUMBER "~". The console and tmux send Home and
// End as 1 and 4, other terminals as 7 and 8; Delete (3) and Insert (2)
// name no key of the editors.
int numberedKey(char number) {
  switch (number) {
    case '1':
    case '7': return editorKeyHome;
    case '4':
    case '8': return editorKeyEnd;
    case '5': return editorKeyPageUp;
    case '6': return editorKeyPageDown;
    default: return 27;
  }
}

}  // namespace

Result<int> decodeEditorKey(const KeyByteSource& nextByte) {
  Result<uint8_t> first = nextByte();
  if (!first.ok()) return Result<int>(0, first.err);
  if (first.value != 27) return static_cast<int>(first.value);

  // Inside a sequence a failed read is not reported: the caller meets it
  // again on its next read. A sequence is always read to its end, so that
  // no part of a key the table does not name arrives as typed text; an ESC
  // inside a sequence ends it and starts a new one (ESC right after ESC is
  // the ESC key followed by a lost byte, as any ESC and other byte).
  for (;;) {
    Result<uint8_t> second = nextByte();
    if (!second.ok()) return 27;
    if (second.value == 'O') {
      Result<uint8_t> last = nextByte();
      if (!last.ok()) return 27;
      if (last.value == 27) continue;
      return namedFinal(last.value);
    }
    if (second.value != '[') return 27;
    // Parameter and intermediate bytes up to the final byte; only a short
    // parameter text can name a key.
    char params[4];
    size_t count = 0;
    for (;;) {
      Result<uint8_t> b = nextByte();
      if (!b.ok()) return 27;
      if (b.value >= 0x20 && b.value <= 0x3f) {
        if (count < sizeof params) params[count] = static_cast<char>(b.value);
        ++count;
        continue;
      }
      if (b.value == 27) break;
      if (b.value < 0x40 || b.value > 0x7e) return 27;  // the sequence broke off
      std::string_view p(params, std::min(count, sizeof params));
      if (count == 0) return namedFinal(b.value);
      if (count == 1 && b.value == '~') return numberedKey(p[0]);
      return 27;
    }
  }
}

Result<uint8_t> readKeyByte(int fd) {
  for (;;) {
    uint8_t b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0) return endOfInput();
    if (errno != EINTR) return Error::fromErrno("read", stdName(fd));
  }
}

Result<int> readEditorKey() {
  // One byte per read, so a key never takes input beyond its own bytes.
  return decodeEditorKey([]() { return readKeyByte(0); });
}

}  // namespace kez
