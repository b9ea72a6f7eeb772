#include "frame/terminal.h"
#include "frame/terminal_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kez {
namespace {

// A pseudo-terminal: the test types into master, the code under test sees slave.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void type(const std::string& bytes) const {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void setSize(unsigned short rows, unsigned short cols) const {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
  }
};

// readEditorKey always reads descriptor 0: this puts fd there for a scope.
struct StdinFrom {
  int saved;
  explicit StdinFrom(int fd) : saved(dup(0)) { dup2(fd, 0); }
  ~StdinFrom() {
    dup2(saved, 0);
    close(saved);
  }
};

// readEditorKey, once input is waiting: a test that went wrong fails
// instead of blocking for ever.
Result<int> nextKey() {
  struct pollfd p = {0, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return Error::text("no input within a minute");
  return readEditorKey();
}

TerminalSettings settingsOf(int fd) {
  TerminalSettings t{};
  EXPECT_EQ(ioctl(fd, TCGETS, &t), 0);
  return t;
}

bool sameSettings(const TerminalSettings& a, const TerminalSettings& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

std::string printable(const std::string& s) {
  std::string o;
  for (unsigned char c : s) o += c >= 32 && c < 127 ? std::string(1, c) : "\\x" + std::to_string(c);
  return o;
}

TEST(RawTerminal, KeysOnARawTerminal) {
  // After the keys, a sentinel typed next must be the next key: what a
  // sequence consumed is gone and nothing more.
  struct Row {
    std::string typed;
    std::vector<int> keys;
  } rows[] = {
      {"a", {'a'}},
      {"\x7f\xff\x01", {127, 255, 1}},
      {"\x1b[A\x1b[B\x1b[D\x1b[C\x1b[H\x1b[F",
       {editorKeyUp, editorKeyDown, editorKeyLeft, editorKeyRight, editorKeyHome, editorKeyEnd}},
      {"\x1bOA\x1bOB\x1bOD\x1bOC\x1bOH\x1bOF",
       {editorKeyUp, editorKeyDown, editorKeyLeft, editorKeyRight, editorKeyHome, editorKeyEnd}},
      {"\x1b[5~\x1b[6~", {editorKeyPageUp, editorKeyPageDown}},
      // Home and End as the console and tmux send them, and as others do.
      {"\x1b[1~\x1b[4~", {editorKeyHome, editorKeyEnd}},
      {"\x1b[7~\x1b[8~", {editorKeyHome, editorKeyEnd}},
      // Whole sequences that no key names go as one ESC: Delete, Insert,
      // modified keys, other finals.
      {"\x1b[3~", {27}},
      {"\x1b[2~\x1b[3~x", {27, 27, 'x'}},
      {"\x1b[1;2~\x1b[14~\x1b[41~", {27, 27, 27}},
      {"\x1b[1;5A\x1b[5;2~\x1b[15~\x1b[?1h\x1b[ @", {27, 27, 27, 27, 27}},
      {"\x1b[5X\x1b[55~\x1b[5;~", {27, 27, 27}},
      {"\x1bO6\x1bOP\x1bO~", {27, 27, 27}},
      {"\x1b[Z", {27}},
      {"\x1bx", {27}},
      // A byte that cannot go on ends the sequence and is gone with it; an
      // ESC starts the next one.
      {"\x1b[1\x01", {27}},
      {"\x1b[1\x1b[A\x1bO\x1b[B", {editorKeyUp, editorKeyDown}},
      {"\x1b\x1b[A", {27, '[', 'A'}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(printable(r.typed));
    Pty pty;
    ASSERT_GE(pty.slave, 0) << strerror(errno);
    Result<TerminalSettings> saved = terminalRaw(pty.slave);
    ASSERT_TRUE(saved.ok()) << saved.err.str();
    StdinFrom in(pty.slave);
    pty.type(r.typed + "!");
    for (int want : r.keys) {
      Result<int> k = nextKey();
      EXPECT_TRUE(k.ok()) << k.err.str();
      EXPECT_EQ(k.value, want);
    }
    Result<int> sentinel = nextKey();
    EXPECT_EQ(sentinel.value, '!');
  }
}

TEST(RawTerminal, EndOfInput) {
  // In line mode the terminal's end-of-file character ends the input.
  Pty pty;
  ASSERT_GE(pty.slave, 0) << strerror(errno);
  StdinFrom in(pty.slave);
  pty.type("\x04");
  Result<int> k = nextKey();
  EXPECT_EQ(k.value, 0);
  EXPECT_EQ(k.err.str(), "EOF");

  // The end inside a sequence is the key ESC; the end shows on the next read.
  // (The first end-of-file character only ends the line holding the ESC.)
  pty.type("\x1b\x04\x04");
  k = nextKey();
  EXPECT_TRUE(k.ok()) << k.err.str();
  EXPECT_EQ(k.value, 27);
  pty.type("\x04");
  k = nextKey();
  EXPECT_EQ(k.value, 0);
  EXPECT_EQ(k.err.str(), "EOF");
}

TEST(RawTerminal, RawModeAndRestore) {
  Pty pty;
  ASSERT_GE(pty.slave, 0) << strerror(errno);
  const TerminalSettings before = settingsOf(pty.slave);

  Result<TerminalSettings> saved = terminalRaw(pty.slave);
  ASSERT_TRUE(saved.ok()) << saved.err.str();
  EXPECT_TRUE(sameSettings(saved.value, before));
  TerminalSettings raw = settingsOf(pty.slave);
  EXPECT_EQ(raw.c_iflag, before.c_iflag & ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON));
  EXPECT_EQ(raw.c_oflag, before.c_oflag & ~tcflag_t(OPOST));
  EXPECT_EQ(raw.c_cflag, before.c_cflag | CS8);
  EXPECT_EQ(raw.c_lflag, before.c_lflag & ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_TRUE(isTerminal(pty.slave));

  restoreTerminal(pty.slave, saved.value);
  EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));

  {
    Result<TerminalSettings> again = terminalRaw(pty.slave);
    ASSERT_TRUE(again.ok());
    RawModeGuard guard(pty.slave, again.value);
    EXPECT_FALSE(sameSettings(settingsOf(pty.slave), before));
  }
  EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
}

TEST(RawTerminal, Dimensions) {
  struct Row {
    unsigned short rows, cols;
    bool ok;
  } rows[] = {{24, 80, true}, {3, 1, true}, {2, 80, false}, {24, 0, false}, {65535, 65535, true}};
  Pty pty;
  ASSERT_GE(pty.slave, 0) << strerror(errno);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.rows) + "x" + std::to_string(r.cols));
    pty.setSize(r.rows, r.cols);
    TerminalDimensions d = terminalDimensions(pty.slave);
    EXPECT_EQ(d.rows, r.rows);
    EXPECT_EQ(d.cols, r.cols);
    EXPECT_EQ(d.ok, r.ok);
  }
}

TEST(RawTerminal, NotATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int file = memfd_create("regular", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  for (int fd : {p[0], p[1], file}) {
    SCOPED_TRACE(fd);
    EXPECT_FALSE(isTerminal(fd));
    TerminalDimensions d = terminalDimensions(fd);
    EXPECT_EQ(d.rows, 0);
    EXPECT_EQ(d.cols, 0);
    EXPECT_FALSE(d.ok);
    Result<TerminalSettings> r = terminalRaw(fd);
    EXPECT_EQ(r.err.code(), ENOTTY);
    EXPECT_EQ(r.err.str(), "inappropriate ioctl for device");
  }
  close(p[0]);
  close(p[1]);
  close(file);
}

TEST(UnixWinsize, ColumnsOrNoTerminal) {
  Pty pty;
  ASSERT_GE(pty.slave, 0) << strerror(errno);
  pty.setSize(24, 132);
  Result<int> cols = unixWinsize(pty.slave);
  ASSERT_TRUE(cols.ok()) << cols.err.str();
  EXPECT_EQ(cols.value, 132);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(unixWinsize(p[0]).err.code(), ENOTTY);
  close(p[0]);
  close(p[1]);
}

TEST(EchoOff, HidesTheSecretAndRestores) {
  Pty pty;
  ASSERT_GE(pty.slave, 0) << strerror(errno);
  const TerminalSettings before = settingsOf(pty.slave);
  {
    Result<TerminalSettings> saved = terminalEchoOff(pty.slave);
    ASSERT_TRUE(saved.ok()) << saved.err.str();
    RawModeGuard guard(pty.slave, saved.value);
    EXPECT_TRUE(sameSettings(saved.value, before));
    TerminalSettings quiet = settingsOf(pty.slave);
    EXPECT_EQ(quiet.c_lflag, before.c_lflag & ~tcflag_t(ECHO | ECHONL));
    // Line editing stays: the line arrives whole after Enter, and nothing of
    // it comes back to the screen.
    EXPECT_TRUE(quiet.c_lflag & ICANON);
    pty.type("secret\n");
    char buf[64];
    ssize_t n = read(pty.slave, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "secret\n");
  }
  EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
  // With echo back, the next line is the first thing the screen shows.
  pty.type("x\n");
  char buf[64];
  ASSERT_GT(read(pty.slave, buf, sizeof buf), 0);
  ssize_t n = read(pty.master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf[0], 'x') << std::string(buf, static_cast<size_t>(n));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(terminalEchoOff(p[0]).err.code(), ENOTTY);
  close(p[0]);
  close(p[1]);
}

// A SIGCONT while a guard lives (here for a terminal that is not the
// process's controlling terminal, so job control does not reach it): the
// settings changed meanwhile by someone else give way to the guard's mode
// again, and awaitInput comes back false, once, for the caller to draw
// again; then it waits for input as before. Once the guard is gone, SIGCONT
// has its old disposition and changes nothing.
TEST(RawTerminal, GuardTakesItsModeUpAfterAContinue) {
  Pty pty;
  ASSERT_GE(pty.slave, 0) << strerror(errno);
  const TerminalSettings before = settingsOf(pty.slave);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGCONT, nullptr, &old), 0);
  {
    Result<TerminalSettings> saved = terminalRaw(pty.slave);
    ASSERT_TRUE(saved.ok());
    const TerminalSettings raw = settingsOf(pty.slave);
    RawModeGuard guard(pty.slave, saved.value);
    ASSERT_GE(guard.resumeFd(), 0);
    EXPECT_FALSE(guard.returnToForeground());
    // What a shell does while the job is stopped.
    ASSERT_EQ(ioctl(pty.slave, TCSETS, &before), 0);
    ASSERT_EQ(kill(getpid(), SIGCONT), 0);
    EXPECT_FALSE(guard.awaitInput(pty.slave));
    EXPECT_TRUE(sameSettings(settingsOf(pty.slave), raw));
    pty.type("k");
    EXPECT_TRUE(guard.awaitInput(pty.slave));
    char k = 0;
    EXPECT_EQ(read(pty.slave, &k, 1), 1);
    EXPECT_EQ(k, 'k');
    EXPECT_FALSE(guard.returnToForeground());
  }
  EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGCONT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, old.sa_handler);
  ASSERT_EQ(kill(getpid(), SIGCONT), 0);
  EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
}

// Before every wait for input the guard's mode must be in force: settings
// changed under a running guard (a shell that put its own on the terminal
// before it handed it over, no continue sent) give way to the mode, and
// awaitInput comes back false for the caller to draw or prompt again. A
// guard made without a mode set (in the background) takes its mode up at
// its first wait and gives back the settings the terminal had then.
TEST(RawTerminal, GuardPutsItsModeOnBeforeAWait) {
  Pty pty;
  ASSERT_GE(pty.slave, 0) << strerror(errno);
  const TerminalSettings before = settingsOf(pty.slave);
  {
    Result<TerminalSettings> saved = terminalRaw(pty.slave);
    ASSERT_TRUE(saved.ok());
    const TerminalSettings raw = settingsOf(pty.slave);
    RawModeGuard guard(pty.slave, saved.value);
    EXPECT_FALSE(guard.returnToForeground());
    ASSERT_EQ(ioctl(pty.slave, TCSETS, &before), 0);
    EXPECT_FALSE(guard.awaitInput(pty.slave));
    EXPECT_TRUE(sameSettings(settingsOf(pty.slave), raw));
    pty.type("k");
    EXPECT_TRUE(guard.awaitInput(pty.slave));
  }
  EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
  {
    RawModeGuard guard(pty.slave, echoOffSettings);
    // Nothing set until the guard looks.
    EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
    EXPECT_FALSE(guard.awaitInput(pty.slave));
    EXPECT_TRUE(sameSettings(settingsOf(pty.slave), echoOffSettings(before)));
    EXPECT_FALSE(guard.returnToForeground());
  }
  EXPECT_TRUE(sameSettings(settingsOf(pty.slave), before));
  {
    // Gone before it looked: nothing to give back.
    RawModeGuard guard(pty.slave, echoOffSettings);
    TerminalSettings other = before;
    other.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    ASSERT_EQ(ioctl(pty.slave, TCSETS, &other), 0);
  }
  EXPECT_FALSE(settingsOf(pty.slave).c_lflag & ICANON);
}

// The wait under the full-screen loops and the key readers, over any
// descriptors: input (or its end) is for the read; a resume said first is
// for the caller to draw again, and is taken whole.
TEST(TerminalInput, WaitsForInputOrAResume) {
  struct Row {
    const char* name;
    std::string typed;
    bool closed;  // the input ended
    int resumes;  // resumes said before the wait
    bool input;   // awaitTerminalInput's answer
    int byte;     // readTerminalByte's: the byte, -1 for a resume, -2 for the end
  } rows[] = {
      {"a key", "k", false, 0, true, 'k'},
      {"a resume", "", false, 1, false, -1},
      {"two resumes, taken as one", "", false, 2, false, -1},
      {"a resume before a key", "k", false, 1, false, -1},
      {"the end of input", "", true, 0, true, -2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool byRead : {false, true}) {
      int in[2], resume[2];
      ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(resume, O_CLOEXEC | O_NONBLOCK), 0);
      ASSERT_EQ(write(in[1], r.typed.data(), r.typed.size()), static_cast<ssize_t>(r.typed.size()));
      if (r.closed) close(in[1]);
      for (int i = 0; i < r.resumes; ++i) ASSERT_EQ(write(resume[1], "", 1), 1);
      if (byRead) {
        Result<int> got = readTerminalByte(in[0], resume[0]);
        EXPECT_EQ(got.ok() ? got.value : -2, r.byte);
        if (!got.ok()) {
          EXPECT_EQ(got.err.str(), endOfInput().str());
        }
      } else {
        EXPECT_EQ(awaitTerminalInput(in[0], resume[0]), r.input);
      }
      EXPECT_FALSE(takeResumed(resume[0]));  // nothing left of what was said
      close(in[0]);
      if (!r.closed) close(in[1]);
      close(resume[0]);
      close(resume[1]);
    }
  }
  EXPECT_FALSE(takeResumed(-1));
}

// A thread started under GuardSignalsBlocked leaves the guard's signals to
// the thread that started it, whose own mask comes back afterwards.
TEST(TerminalInput, ReaderThreadsBlockTheGuardsSignals) {
  sigset_t before, inThread;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  {
    GuardSignalsBlocked forTheReader;
    std::thread([&] { pthread_sigmask(SIG_BLOCK, nullptr, &inThread); }).join();
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
    SCOPED_TRACE(sig);
    EXPECT_TRUE(sigismember(&inThread, sig));
  }
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  for (int sig = 1; sig < SIGRTMIN; ++sig)
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

}  // namespace
}  // namespace kez
