#include "frame/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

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

Result<TerminalSettings> terminalRaw(int fd) {
  TerminalSettings saved{};
  if (ioctl(fd, TCGETS, &saved) != 0) return Error::sys(errno);
  TerminalSettings raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Parity stays as it was: only the character size is forced.
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS, &raw) != 0) return Error::sys(errno);
  return saved;
}

Result<TerminalSettings> terminalEchoOff(int fd) {
  TerminalSettings saved{};
  if (ioctl(fd, TCGETS, &saved) != 0) return Error::sys(errno);
  TerminalSettings quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (ioctl(fd, TCSETS, &quiet) != 0) return Error::sys(errno);
  return saved;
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

Result<int> decodeEditorKey(const KeyByteSource& nextByte) {
  Result<uint8_t> first = nextByte();
  if (!first.ok()) return Result<int>(0, first.err);
  if (first.value != 27) return static_cast<int>(first.value);

  // Inside a sequence a failed read is not reported: the caller meets it
  // again on its next read.
  Result<uint8_t> second = nextByte();
  if (!second.ok() || (second.value != '[' && second.value != 'O')) return 27;
  Result<uint8_t> third = nextByte();
  if (!third.ok()) return 27;
  switch (third.value) {
    case 'A': return editorKeyUp;
    case 'B': return editorKeyDown;
    case 'D': return editorKeyLeft;
    case 'C': return editorKeyRight;
    case 'H': return editorKeyHome;
    case 'F': return editorKeyEnd;
    case '5':
    case '6': {
      // The closing byte (normally "~") is taken whatever it is.
      Result<uint8_t> last = nextByte();
      if (!last.ok()) return 27;
      return third.value == '5' ? editorKeyPageUp : editorKeyPageDown;
    }
    default: return 27;
  }
}

Result<int> readEditorKey() {
  // One byte per read, so a key never takes input beyond its own bytes.
  return decodeEditorKey([]() -> Result<uint8_t> {
    for (;;) {
      uint8_t b = 0;
      ssize_t n = ::read(0, &b, 1);
      if (n == 1) return b;
      if (n == 0) return endOfInput();
      if (errno != EINTR) return Error::fromErrno("read", stdName(0));
    }
  });
}

}  // namespace kez
