// Writing to descriptors: whole writes, the buffered standard-output writer,
// printf-style formatting and the diagnostic line.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// printf-style formatting into a string. %q and %v of messages are rendered
// by the caller first (quote(), Error::str()) and passed as %s.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* format, va_list ap);

// Writes all of data to fd, retrying short writes and EINTR. name is the path
// used in the error ("/dev/stdout" for descriptor 1). A write to descriptor 1
// or 2 whose reader has gone ends the process by SIGPIPE, as an unhandled
// broken pipe would; on other descriptors it is an ordinary error. On a
// standard descriptor the caller closed (frame/descriptors.h) it fails with
// EBADF: "write /dev/stdout: bad file descriptor".
Error writeAll(int fd, std::string_view data, std::string_view name);

// Ends the process by SIGPIPE, as an unhandled broken pipe would; for code
// that writes to a standard descriptor without writeAll.
void dieOfBrokenPipe();

// The path under which errors on a standard descriptor are reported.
std::string_view stdName(int fd);

// A writer with a buffer of a given size (0: every piece goes straight out).
// The first failure sticks: later writes are dropped and err() reports it.
class Writer {
 public:
  explicit Writer(int fd, size_t bufferSize = 4096, std::string_view name = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();  // flushes; the error is lost, so callers flush() first

  Writer& write(std::string_view s);
  Writer& put(char c);
  Writer& operator<<(std::string_view s) { return write(s); }
  Writer& printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Error flush();
  const Error& err() const { return err_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  size_t cap_;
  std::string name_;
  std::string buf_;
  Error err_;
};

// The diagnostic line: "applet: message\n" on standard error in one write.
// Write failures are ignored.
void fatalf(std::string_view applet, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The one error exit of a handler: prints "applet: " and the error's plain
// form on standard error and gives back status, so that a handler ends with
// `return reportError(kApplet, err);` (or the status its applet uses).
int reportError(std::string_view applet, const Error& err, int status = 1);

// The two ways an applet says that its output was lost; each applet keeps
// the one it has always used. writeError puts "write error: " before the
// plain form ("write error: write /dev/stdout: no space left on device");
// writeErrorText before the system text alone ("write error: No space left
// on device"), for the applets whose messages name no operation and path.
Error writeError(const Error& e);
Error writeErrorText(const Error& e);

// The last step of a handler that printed through out: flushes it and gives
// back status, or, when any write failed, reports writeError (finishOutput)
// or writeErrorText (finishOutputText) and gives back failure, so no applet
// ends well after losing its output.
int finishOutput(std::string_view applet, Writer& out, int status, int failure = 1);
int finishOutputText(std::string_view applet, Writer& out, int status, int failure = 1);

// Makes a broken pipe a write error (EPIPE) instead of a silent death, so that
// writeAll can tell standard descriptors from the applet's own. Called once
// by the dispatcher; exec resets the handler for started programs.
void catchBrokenPipe();

}  // namespace kez
