// What the authenticating applets read: lines typed at their prompts (a
// password with the terminal's echo off) and the entries of the account
// files they look up.
//
// Typed secrets are held in SecretBytes, which wipes them when it goes; the
// reader wipes its own copy of every line as soon as the line is handed on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"
#include "sysadmin/sha_crypt.h"

namespace kez {

class RawModeGuard;

// A buffer of secret bytes, wiped when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : bytes_(b.begin(), b.end()) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  ByteView view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Overwrites the bytes with zeros and empties the buffer.
  void wipe();

 private:
  std::vector<unsigned char> bytes_;
};

// One buffered reader over a descriptor for every prompt of a run, so that
// an answer typed (or piped) ahead is read by the next prompt.
class LoginReader {
 public:
  static constexpr size_t kBufferSize = 1026;
  explicit LoginReader(int fd) : fd_(fd) {}
  ~LoginReader();
  LoginReader(const LoginReader&) = delete;
  LoginReader& operator=(const LoginReader&) = delete;
  int fd() const { return fd_; }

 private:
  friend struct LoginLine readLoginLine(LoginReader& reader, size_t max);
  friend struct LoginLine readLoginPassword(LoginReader& reader, std::string_view prompt,
                                            bool leadsSession);
  // Reads more into the buffer after the bytes held: the count, 0 at the
  // end, or -1 with *err set. While a password is read, every read waits
  // until the group has the terminal with echo off there; a wait that a
  // stop, or echo taken off again, cuts short prints the prompt again first.
  ssize_t fill(Error* err);
  int fd_;
  const RawModeGuard* terminal_ = nullptr;
  std::string_view prompt_;
  unsigned char buf_[kBufferSize] = {};
  size_t start_ = 0, end_ = 0;
};

// The result of reading one line: the bytes without their line end, or
// end (nothing was left to read), or an error.
struct LoginLine {
  SecretBytes bytes;
  bool end = false;
  Error err;
};

// One line of at most max bytes after its line feed and then one carriage
// return are removed; a longer line (or one that does not fit the reader's
// buffer) is read to its end, wiped, and fails with "input line is too
// long". A last line without line feed is a line.
LoginLine readLoginLine(LoginReader& reader, size_t max);

// Prints prompt on standard output (unbuffered) and reads one line of at
// most 1024 bytes from reader. When the reader's descriptor is a terminal,
// echo goes off before the first byte of prompt is written and comes back
// after the read, however it ends (a newline then goes to standard output
// for the Enter that was not echoed); what was typed before the prompt
// stays as the terminal had it. An ending signal during the read (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, and every other of endingSignals) ends the
// process as it would, after the settings are back (RawModeGuard); but
// with leadsSession (the caller leads the session of the terminal, where
// no shell waits to get it back) every one of them leaves echo off, so that
// what is typed after ^C, ^\, a hang-up or a kill never shows (the next
// take of the terminal puts echo back). The stop key (^Z) and SIGTSTP stop
// nothing during the read (it is ignored meanwhile), so the rest of a
// secret typed after ^Z reaches the prompt. A SIGSTOP, which nothing can
// catch, stops the process with echo still off; when it goes on, echo is
// put off again if someone turned it on meanwhile, and prompt is printed
// once more.
// Nothing is prompted or read while the process's group is in the
// background or echo is on: a job started in the background leaves the
// terminal alone and waits (stopped, as a read would stop it, or where that
// cannot be, asleep) until it has the terminal, takes echo off there and
// only then prints prompt.
LoginLine readLoginPassword(LoginReader& reader, std::string_view prompt,
                            bool leadsSession = false);

// The account as found in a passwd file.
struct LoginAccount {
  std::string name, password, home, shell;
  uint32_t uid = 0, gid = 0;
};

// The first shadow entry named name: its hash and its expiry day (-1 when it
// sets none). A non-numeric or negative expiry day fails with "invalid shadow
// entry for NAME"; an unreadable file with the open or read error, a file
// that is not a regular one with "not a regular file" (it is opened without
// waiting, so a named pipe never holds the reader).
struct ShadowAccount {
  std::string hash;
  int64_t expiry = -1;
  bool found = false;
};
Result<ShadowAccount> findShadowAccount(const std::string& path, std::string_view name);
Result<ShadowAccount> parseShadowAccount(Reader& in, std::string_view name);

}  // namespace kez
