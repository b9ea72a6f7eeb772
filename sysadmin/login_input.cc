#include "sysadmin/login_input.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/signal_end.h"
#include "frame/terminal.h"
#include "frame/terminal_guard.h"
#include "sysadmin/account_database.h"

namespace kez {

namespace {

constexpr size_t kPasswordLineMax = 1024;

Error tooLong() { return Error::text("input line is too long"); }

// Moves a line read (without its line feed) into out, less a carriage
// return at its end, and wipes it from the buffer. Too long: more than limit
// bytes as read, or more than max without the carriage return.
void takeLine(std::span<unsigned char> line, size_t limit, size_t max, LoginLine* out) {
  size_t n = line.size();
  if (n > 0 && line[n - 1] == '\r') --n;
  if (line.size() > limit || n > max) {
    out->err = tooLong();
  } else {
    out->bytes = SecretBytes(line.first(n));
  }
  clearBytes(line);
}

// SIGTSTP ignored while it lives, and its disposition from before put back
// after: the stop key, or kill -TSTP, at a secret's prompt stops nothing,
// so the rest of the secret, typed at once, reaches the prompt and never
// the shell that would have the terminal after a stop. The guard, made
// meanwhile, leaves an ignored stop signal alone.
class StopKeyIgnored {
 public:
  StopKeyIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    changed_ = sigaction(SIGTSTP, &ignore, &previous_) == 0;
  }
  StopKeyIgnored(const StopKeyIgnored&) = delete;
  StopKeyIgnored& operator=(const StopKeyIgnored&) = delete;
  ~StopKeyIgnored() {
    if (changed_) (void)sigaction(SIGTSTP, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
  bool changed_ = false;
};

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

void SecretBytes::wipe() {
  clearBytes(bytes_);
  bytes_.clear();
}

LoginReader::~LoginReader() { clearBytes(std::span(buf_)); }

ssize_t LoginReader::fill(Error* err) {
  if (start_ > 0) {
    memmove(buf_, buf_ + start_, end_ - start_);
    clearBytes(std::span(buf_ + end_ - start_, start_));
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    ssize_t n = 0;
    if (terminal_ != nullptr) {
      // Every read of a secret: the group has the terminal and the mode is
      // in force there, taken up again (and the prompt shown again)
      // otherwise.
      Result<ssize_t> got = terminal_->read(buf_ + end_, kBufferSize - end_);
      if (!got.ok()) {
        *err = Error::sys(got.err.code(), "read", "standard input");
        return -1;
      }
      if (got.value == RawModeGuard::kCameBack) {
        (void)writeAll(STDOUT_FILENO, prompt_, "standard output");
        continue;
      }
      n = got.value;
    } else {
      n = ::read(fd_, buf_ + end_, kBufferSize - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = Error::fromErrno("read", "standard input");
        return -1;
      }
    }
    end_ += static_cast<size_t>(n);
    return n;
  }
}

LoginLine readLoginLine(LoginReader& r, size_t max) {
  LoginLine out;
  // Bytes after start_ already searched for a line feed; relative, since
  // fill() moves what it holds to the front.
  size_t searched = 0;
  for (;;) {
    unsigned char* nl = static_cast<unsigned char*>(
        memchr(r.buf_ + r.start_ + searched, '\n', r.end_ - r.start_ - searched));
    if (nl != nullptr) {
      size_t lineEnd = static_cast<size_t>(nl - r.buf_) + 1;
      std::span<unsigned char> line(r.buf_ + r.start_, lineEnd - r.start_);
      r.start_ = lineEnd;
      takeLine(line.first(line.size() - 1), max, max, &out);
      clearBytes(line);
      return out;
    }
    searched = r.end_ - r.start_;
    if (r.end_ - r.start_ == LoginReader::kBufferSize) {
      // Full without a line feed: drop the rest of the line, unread.
      for (;;) {
        clearBytes(std::span(r.buf_));
        r.start_ = r.end_ = 0;
        Error err;
        ssize_t got = r.fill(&err);
        if (got <= 0) {
          out.err = tooLong();
          return out;
        }
        if (void* p = memchr(r.buf_, '\n', r.end_)) {
          size_t after = static_cast<size_t>(static_cast<unsigned char*>(p) - r.buf_) + 1;
          clearBytes(std::span(r.buf_, after));
          r.start_ = after;
          out.err = tooLong();
          return out;
        }
      }
    }
    Error err;
    ssize_t got = r.fill(&err);
    if (got < 0) {
      out.err = err;
      return out;
    }
    if (got == 0) {
      std::span<unsigned char> line(r.buf_ + r.start_, r.end_ - r.start_);
      r.start_ = r.end_;
      if (line.empty()) {
        out.end = true;
        return out;
      }
      takeLine(line, max + 1, max, &out);
      return out;
    }
  }
}

LoginLine readLoginPassword(LoginReader& reader, std::string_view prompt, bool leadsSession) {
  // A signal that ends the process at the prompt (^C, a hang-up, a kill)
  // must not leave the terminal typing blind for whoever comes next: the
  // guard restores the settings before the signal takes its course; and a
  // stop must not leave the password to be typed in clear after the job
  // goes on: the guard turns echo off again. The guard stands before echo
  // goes off, so no signal falls between the switch and the guard.
  //
  // A job in the background (started with "&") must not set the terminal
  // under the shell that has it, nor read there: the guard takes echo off
  // once its group has the terminal, waiting as a stopped job until then.
  //
  // While the secret is read, the stop key stops nothing (StopKeyIgnored).
  // A SIGSTOP, which nothing can catch, stops the process with echo still
  // off; when it goes on, the guard checks the mode and the prompt comes
  // again.
  //
  // A login that leads the terminal's session has no shell above it to
  // take the terminal back, and the person at it types on after any end
  // (a hang-up, a kill, an alarm): every ending signal leaves echo off, so
  // the rest of a secret never shows; the next take of the terminal puts
  // echo back.
  Result<TerminalSettings> now = terminalSettings(reader.fd());
  Error failed = now.err;
  std::optional<StopKeyIgnored> stopKey;
  std::optional<RawModeGuard> guard;
  if (now.ok()) {
    stopKey.emplace();
    guard.emplace(reader.fd(), echoOffSettings);
    if (leadsSession) guard->keepModeOn(endingSignals());
    failed = guard->takeMode();
    if (failed) guard.reset();
  }
  const bool onTerminal = guard.has_value();
  if (!onTerminal && failed.code() != ENOTTY) {
    LoginLine out;
    out.err = Error::wrap("disable terminal echo", failed);
    return out;
  }
  if (guard) {
    // Echo goes off before the first byte of the prompt shows, so that a
    // secret typed the moment it shows (by a person ahead of the screen,
    // or a program that waits for the prompt) is never echoed; what was
    // typed before stays as the line discipline had it, since the mode is
    // put on without flushing input.
    reader.terminal_ = &*guard;
    reader.prompt_ = prompt;
  }
  (void)writeAll(STDOUT_FILENO, prompt, "standard output");
  LoginLine line = readLoginLine(reader, kPasswordLineMax);
  reader.terminal_ = nullptr;
  reader.prompt_ = {};
  if (onTerminal) {
    ssize_t w;
    do {
      w = ::write(STDOUT_FILENO, "\n", 1);
    } while (w < 0 && errno == EINTR);
    guard.reset();
  }
  return line;
}

Result<ShadowAccount> findShadowAccount(const std::string& path, std::string_view name) {
  Result<Input> in = openRegularInput(path);
  if (!in.ok()) return in.err;
  return parseShadowAccount(in.value, name);
}

Result<ShadowAccount> parseShadowAccount(Reader& in, std::string_view name) {
  LineScanner scanner = newLineScanner(in);
  std::string_view line;
  while (scanner.next(&line)) {
    std::vector<std::string_view> f = splitAccountFields(line);
    if (f.size() < 2 || f[0] != name) continue;
    ShadowAccount a;
    a.found = true;
    a.hash = f[1];
    if (f.size() >= 8 && !f[7].empty()) {
      int64_t day = 0;
      if (!parseInt64(f[7], &day) || day < 0) {
        std::string m = "invalid shadow entry for ";
        return Error::text(m.append(name));
      }
      a.expiry = day;
    }
    return a;
  }
  if (scanner.err()) return scanner.err();
  return ShadowAccount{};
}

}  // namespace kez
