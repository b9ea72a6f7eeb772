// mkdir: creating directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "fileutils/fileutils_applets.h"
#include "fileutils/make_all.h"
#include "fileutils/step_failed.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/stat_fields.h"

namespace kez {

extern const char kMkdirHelp[] =
    "Usage: mkdir [OPTION]... DIRECTORY...\nCreate directories.\n\nOptions:\n"
    "  -p        create missing parents; ignore existing directories\n"
    "  -m MODE   set the new final directory's octal mode\n"
    "  --help    show this help";

namespace {

// Starts again when a signal interrupts the call; any other failure is returned with the errno of
// the last try.
Error mkdirRetry(const std::string& path, mode_t mode) {
  int r;
  do {
    r = ::mkdirat(AT_FDCWD, path.c_str(), mode);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Error() : Error::fromErrno("mkdir", path);
}

// With follow false a symbolic link to a directory does not count as one. A failing stat gives
// false too.
bool isDirectory(const std::string& path, bool follow) {
  struct stat st;
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// With "a" present, "a/b/c" collects the lengths 5 and 3 and then creates "a/b" and "a/b/c" in
// that order. Slashes at the end or doubled are skipped, and an empty path or "/" leaves nothing
// to create and succeeds.
Error makeAll(const std::string& path, mode_t mode) {
  // Find the deepest prefix that exists, then create downwards.
  std::vector<size_t> ends;  // prefix lengths still to create, deepest first
  size_t i = path.size();
  for (;;) {
    while (i > 0 && path[i - 1] == '/') --i;
    if (i == 0) break;
    std::string prefix = path.substr(0, i);
    struct stat st;
    // This follows links, so a link to a directory serves as a parent. Any failure, not just a
    // missing name, counts as still to create; mkdir then reports the real reason.
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return Error::sys(ENOTDIR, "mkdir", prefix);
    }
    ends.push_back(i);
    while (i > 0 && path[i - 1] != '/') --i;
  }
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    std::string prefix = path.substr(0, *it);
    if (Error e = mkdirRetry(prefix, mode)) {
      // "a/." and races with another creator end up here.
      if (isDirectory(prefix, false)) continue;
      return e;
    }
  }
  return {};
}

namespace {

struct MkdirOptions {
  bool parents = false, modeSet = false;
  mode_t mode = 0777;
  std::vector<std::string> operands;
};

constexpr LongOption kMkdirLongs[] = {
    {"--parents", 'p'},
    {"--mode", 'm', ArgValue::kSeparate},
};
const ArgSyntax kMkdirSyntax{
    .letters = "pm", .valueLetters = "m", .longs = kMkdirLongs, .letterAsWord = true};

// An octal mode up to 07777, digits only.
Result<mode_t> parseMkdirMode(const std::string& v) {
  // The number has to use up the whole string: "8" has no octal digit, "10000" is 4096 and so
  // above 07777 (4095), and "77777777777" does not fit 32 bits.
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 8);
  if (v.empty() || v[0] == '+' || v[0] == '-' || ec != std::errc() || end != v.data() + v.size() ||
      n > 07777)
    return Error::text(strf("invalid mode: %s", quote(v).c_str()));
  return fileModeFromOctal(n);
}

Result<MkdirOptions> parseMkdirOptions(const Args& args) {
  ArgWalker w(args, kMkdirSyntax);
  MkdirOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 'p': o.parents = true; break;
      case 'm': {
        Result<mode_t> mode = parseMkdirMode(w.value());
        if (!mode.ok()) return mode.err;
        o.mode = mode.value;
        // A later -m replaces an earlier one, and the flag tells an explicit mode from the default
        // 0777.
        o.modeSet = true;
        break;
      }
    }
  }
  // next() also ends the loop on a bad word, so this has to be asked before the operands are used.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdMkdir(Args args) {
  Result<MkdirOptions> parsed = parseMkdirOptions(args);
  if (!parsed.ok()) return reportError("mkdir", parsed.err);
  const MkdirOptions& o = parsed.value;
  if (o.operands.empty()) return reportError("mkdir", Error::text("missing operand"));
  int status = 0;
  for (const std::string& op : o.operands) {
    struct stat st;
    // Must be known before creating: -p succeeds on a directory that is already there, and its
    // mode must then stay untouched.
    bool existedBefore = ::stat(op.c_str(), &st) == 0;
    Error e = o.parents ? makeAll(op, o.mode) : mkdirRetry(op, o.mode);
    if (e) {
      fatalf("mkdir", "%s", stepText("cannot create directory", op, e).c_str());
      status = 1;
      continue;
    }
    // mkdir cuts the mode by the umask: 01777 under 077 would leave 01700. Only the final
    // directory is corrected; parents made by -p keep the cut mode.
    if (o.modeSet && !existedBefore && ::chmod(op.c_str(), o.mode & 07777) != 0) {
      fatalf("mkdir", "%s", stepText("cannot set mode on", op, Error::fromErrno()).c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace kez
