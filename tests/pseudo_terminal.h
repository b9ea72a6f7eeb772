// A pseudo-terminal for tests that put a program on a terminal of its own
// (as its controlling terminal, typically): the test types into the master
// side and reads what the program shows there; the program gets the slave.
//
// What is shown is awaited, never timed: awaitShown polls the master until
// the text appears, with the harness's thread-work hand-shake around each
// wait, so that a thread of the test may watch the screen while the main
// thread forks the program (tests/cli.h, threadWorkBegins): the thread that
// awaits is one whose work has begun.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "tests/cli.h"

namespace kez::test {

// The one check of a terminal's mode, by its local modes: a shell's line
// mode (line editing and echo), a full-screen program's raw mode (no line
// editing, echo or signal keys), a password prompt's echo off.
inline bool lineMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO); }
inline bool rawMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }
inline bool echoOff(const termios& t) { return (t.c_lflag & ECHO) == 0; }

// The settings of the terminal behind fd (either side of a pseudo-terminal
// gives the slave's); all zero when they cannot be read.
inline termios terminalSettingsOf(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) t = termios{};
  return t;
}

class PseudoTerminal {
 public:
  // Both sides open (ok()), output post-processing off on the slave side so
  // that what the program writes arrives as written.
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(slave_, TCSANOW, &t);
    }
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  ~PseudoTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // The test's copy of the slave goes (the program keeps its own); once the
  // program's are gone too, awaitShown sees the end.
  void closeSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }

  // Types bytes as a person at the keyboard would; whether all went in.
  bool type(std::string_view bytes) const {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Reads the screen until text shows after what earlier calls consumed,
  // and consumes up to its end; false at the deadline or when the terminal
  // ends first.
  bool awaitShown(std::string_view text, double deadlineSeconds = 60) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(deadlineSeconds * 1000));
    for (;;) {
      if (size_t at = shown_.find(text, from_); at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      threadWorkEnds();
      pollfd p{master_, POLLIN, 0};
      char buf[512];
      ssize_t n = -1;
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready > 0) n = read(master_, buf, sizeof buf);
      const int e = errno;
      threadWorkBegins();
      if (ready == 0 || (n < 0 && e == EINTR)) continue;
      if (n <= 0) return false;  // the end (EIO once no slave is open) or an error
      shown_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads what the terminal holds now and consumes all that was shown, so
  // that the next awaitShown finds only what shows from here on. For a
  // moment when nothing writes (the program stopped, say).
  void consumeShown() {
    char buf[512];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
    from_ = shown_.size();
  }
  // Sets the window size the program reads.
  bool setSize(unsigned short rows, unsigned short columns) const {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = columns;
    return ioctl(master_, TIOCSWINSZ, &ws) == 0;
  }

  // Everything the screen has shown so far (for failure messages).
  const std::string& shown() const { return shown_; }

  // The terminal's settings now.
  termios settings() const { return terminalSettingsOf(master_); }
  // Whether the terminal's local modes have ECHO now.
  bool echoes() const { return !echoOff(settings()); }

 private:
  int master_ = -1, slave_ = -1;
  std::string shown_;
  size_t from_ = 0;
};

}  // namespace kez::test
