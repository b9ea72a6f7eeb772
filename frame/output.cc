/*
 * Carries formatted text and buffered pieces to file descriptors. Writer gathers pieces and passes
 * blocks to writeAll, which does the system calls and judges their failures. The first error stays
 * in the Writer until finishOutput or finishOutputText flushes it and turns it into a diagnostic
 * line and an exit status. catchBrokenPipe must run before any output, or a lost reader kills the
 * process inside write and never appears as EPIPE.
 */
#include "frame/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kez {

std::string vstrf(const char* format, va_list ap) {
  char small[512];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass gets a copy and ap stays fresh for a
  // second.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminating NUL: 511 characters fit in small, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vstrf(format, ap);
  va_end(ap);
  return s;
}

std::string_view stdName(int fd) {
  switch (fd) {
    case 0: return "/dev/stdin";
    case 1: return "/dev/stdout";
    case 2: return "/dev/stderr";
    default: return "";
  }
}

// An empty handler rather than SIG_IGN, because an ignored signal would stay ignored across exec.
static void ignoreSignal(int) {}

// Hot: part of every start (see kezMain).
[[gnu::hot]] void catchBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = ignoreSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void dieOfBrokenPipe() {
  // The default action comes back before the unblocking, since a SIGPIPE already pending is
  // delivered at that moment. While blocked, a raised signal would only wait.
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
}

Error writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      if (code == EPIPE && (fd == 1 || fd == 2)) dieOfBrokenPipe();
      return Error::sys(code, "write", name.empty() ? stdName(fd) : name);
    }
    // A write that takes nothing would repeat for ever.
    if (n == 0) return Error::sys(EIO, "write", name.empty() ? stdName(fd) : name);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Writer::Writer(int fd, size_t bufferSize, std::string_view name)
    : fd_(fd),
      cap_(bufferSize),
      name_(name.empty() ? std::string(stdName(fd)) : std::string(name)) {
  if (cap_ > 0) buf_.reserve(cap_);
}

Writer::~Writer() { (void)flush(); }

Writer& Writer::write(std::string_view s) {
  if (err_) return *this;
  if (cap_ == 0) {
    err_ = writeAll(fd_, s, name_);
    return *this;
  }
  if (buf_.size() + s.size() <= cap_) {
    buf_.append(s);
    return *this;
  }
  if (!buf_.empty()) {
    // Fill the buffer first so writes go out in whole blocks.
    size_t room = cap_ - buf_.size();
    // With a cap of 4096, 4000 bytes held and 200 coming, 96 fill the block, 4096 go out and 104
    // start the next buffer.
    buf_.append(s.substr(0, room));
    s.remove_prefix(room);
    err_ = writeAll(fd_, buf_, name_);
    buf_.clear();
    if (err_) return *this;
  }
  // A rest of at least a whole buffer skips the copy and goes out directly.
  if (s.size() >= cap_) {
    err_ = writeAll(fd_, s, name_);
  } else {
    buf_.append(s);
  }
  return *this;
}

Writer& Writer::put(char c) {
  if (cap_ > 0 && buf_.size() < cap_ && !err_) {
    buf_.push_back(c);
    return *this;
  }
  return write(std::string_view(&c, 1));
}

Writer& Writer::printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vstrf(format, ap);
  va_end(ap);
  return write(s);
}

Error Writer::flush() {
  if (!err_ && !buf_.empty()) err_ = writeAll(fd_, buf_, name_);
  // Emptied even after a failure, so the destructor's flush does not send the same bytes again.
  buf_.clear();
  return err_;
}

void fatalf(std::string_view applet, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line(applet);
  line += ": ";
  line += vstrf(format, ap);
  va_end(ap);
  line += '\n';
  (void)writeAll(2, line, "/dev/stderr");
}

int reportError(std::string_view applet, const Error& err, int status) {
  fatalf(applet, "%s", err.str().c_str());
  return status;
}

Error writeError(const Error& e) { return Error::wrap("write error", e); }

Error writeErrorText(const Error& e) { return Error::wrap("write error", Error::text(errText(e))); }

int finishOutput(std::string_view applet, Writer& out, int status, int failure) {
  // flush returns the kept error, so a write that failed much earlier is reported here too.
  if (Error e = out.flush()) return reportError(applet, writeError(e), failure);
  return status;
}

int finishOutputText(std::string_view applet, Writer& out, int status, int failure) {
  if (Error e = out.flush()) return reportError(applet, writeErrorText(e), failure);
  return status;
}

}  // namespace kez
