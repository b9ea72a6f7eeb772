// tee: one unbuffered 32 KiB read at a time, written whole to every output
// still open before the next read, so a failing output drops out alone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/output.h"

namespace kez {

extern const char kTeeHelp[] =
    "Usage: tee [OPTION]... [FILE]...\n"
    "Copy standard input to standard output and each FILE.\n\n"
    "Options:\n"
    "  -a        append instead of overwriting\n"
    "  -i        ignore interrupt signals\n"
    "  --help    show this help";

namespace {

struct Output {
  std::string name;  // as shown in messages
  std::string path;  // as named in system errors
  int file = -1;
  bool open = true;
};

// Writes all of data; a write that takes no bytes is a short write. A broken
// pipe on standard output ends the process, as on any applet's output.
Error writeTeeChunk(const Output& o, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(o.file, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && o.file == 1) dieOfBrokenPipe();
      return Error::fromErrno("write", o.path);
    }
    if (n == 0) return Error::text("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Restores the default action of SIGINT when tee returns.
struct InterruptGuard {
  bool active = false;
  ~InterruptGuard() {
    if (active) signal(SIGINT, SIG_DFL);
  }
};

struct TeeOptions {
  bool append = false, ignoreInterrupts = false;
  std::vector<std::string> files;
};

constexpr LongOption kTeeLongs[] = {
    {"--append", 'a'},
    {"--ignore-interrupts", 'i'},
};
const ArgSyntax kTeeSyntax{.letters = "ai", .longs = kTeeLongs, .letterAsWord = true};

Result<TeeOptions> parseTeeOptions(const Args& args) {
  ArgWalker w(args, kTeeSyntax);
  TeeOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 'a': o.append = true; break;
      case 'i': o.ignoreInterrupts = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.files = w.takeOperands();
  return o;
}

}  // namespace

int cmdTee(Args args) {
  Result<TeeOptions> parsed = parseTeeOptions(args);
  if (!parsed.ok()) return reportError("tee", parsed.err);
  const TeeOptions& o = parsed.value;

  InterruptGuard guard;
  if (o.ignoreInterrupts) {
    signal(SIGINT, SIG_IGN);
    guard.active = true;
  }

  bool failed = false;
  std::vector<Output> outputs;
  outputs.push_back(Output{"standard output", "/dev/stdout", 1, true});
  const int flags = O_WRONLY | O_CREAT | (o.append ? O_APPEND : O_TRUNC);
  for (const std::string& f : o.files) {
    Result<UniqueFd> fd = openFile(f, flags, 0666);
    if (!fd.ok()) {
      fatalf("tee", "%s: %s", f.c_str(), fd.err.str().c_str());
      failed = true;
      continue;
    }
    outputs.push_back(Output{f, f, fd.value.release(), true});
  }

  constexpr size_t kChunk = 32 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(0, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fatalf("tee", "read error: %s", Error::fromErrno("read", "/dev/stdin").str().c_str());
      failed = true;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    for (Output& o : outputs) {
      if (!o.open) continue;
      if (Error e = writeTeeChunk(o, chunk)) {
        fatalf("tee", "%s: %s", o.name.c_str(), e.str().c_str());
        failed = true;
        o.open = false;
      }
    }
  }

  for (Output& o : outputs) {
    if (o.file == 1) continue;
    if (::close(o.file) != 0) {
      std::string line = "tee: " + o.name + ": " + Error::fromErrno("close", o.path).str() + "\n";
      (void)writeAll(2, line, "/dev/stderr");
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace kez
