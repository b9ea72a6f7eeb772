// mkdir: creating directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "fileutils/fileutils_applets.h"
#include "fileutils/make_all.h"
#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/util.h"

namespace kez {

extern const char kMkdirHelp[] =
    "Usage: mkdir [OPTION]... DIRECTORY...\nCreate directories.\n\nOptions:\n"
    "  -p        create missing parents; ignore existing directories\n"
    "  -m MODE   set the new final directory's octal mode\n"
    "  --help    show this help";

namespace {

int mkdirRetry(const std::string& path, mode_t mode) {
  int r;
  do {
    r = ::mkdirat(AT_FDCWD, path.c_str(), mode);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool isDirectory(const std::string& path, bool follow) {
  struct stat st;
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error makeAll(const std::string& path, mode_t mode) {
  // Find the deepest prefix that exists, then create downwards.
  std::vector<size_t> ends;  // prefix lengths still to create, deepest first
  size_t i = path.size();
  for (;;) {
    while (i > 0 && path[i - 1] == '/') --i;
    if (i == 0) break;
    std::string prefix = path.substr(0, i);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return Error::sys(ENOTDIR, "mkdir", prefix);
    }
    ends.push_back(i);
    while (i > 0 && path[i - 1] != '/') --i;
  }
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    std::string prefix = path.substr(0, *it);
    if (mkdirRetry(prefix, mode) != 0) {
      Error e = Error::fromErrno("mkdir", prefix);
      // "a/." and races with another creator end up here.
      if (isDirectory(prefix, false)) continue;
      return e;
    }
  }
  return {};
}

int cmdMkdir(Args args) {
  std::vector<std::string> words = expandShortOptions(args, "m");
  bool parents = false, modeSet = false, optionsDone = false;
  mode_t mode = 0777;
  std::vector<std::string> operands;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "-p" || a == "--parents") {
      parents = true;
    } else if (a == "-m" || a == "--mode") {
      if (i + 1 >= words.size()) {
        fatalf("mkdir", "option requires an argument -- 'm'");
        return 1;
      }
      const std::string& v = words[++i];
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 8);
      if (v.empty() || v[0] == '+' || v[0] == '-' || ec != std::errc() ||
          end != v.data() + v.size() || n > 07777) {
        fatalf("mkdir", "invalid mode: %s", quote(v).c_str());
        return 1;
      }
      mode = fileModeFromOctal(n);
      modeSet = true;
    } else {
      fatalf("mkdir", "invalid option %s", quote(a).c_str());
      return 1;
    }
  }
  if (operands.empty()) {
    fatalf("mkdir", "missing operand");
    return 1;
  }
  int status = 0;
  for (const std::string& op : operands) {
    struct stat st;
    bool existedBefore = ::stat(op.c_str(), &st) == 0;
    Error e;
    if (parents) {
      e = makeAll(op, mode);
    } else if (mkdirRetry(op, mode) != 0) {
      e = Error::fromErrno("mkdir", op);
    }
    if (e) {
      fatalf("mkdir", "cannot create directory '%s': %s", op.c_str(), errText(e).c_str());
      status = 1;
      continue;
    }
    if (modeSet && !existedBefore && ::chmod(op.c_str(), mode & 07777) != 0) {
      fatalf("mkdir", "cannot set mode on '%s': %s", op.c_str(),
             errText(Error::fromErrno()).c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace kez
