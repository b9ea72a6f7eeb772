// ln: hard and symbolic links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileutils/fileutils_applets.h"
#include "fileutils/remove_tree.h"
#include "frame/applet.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/util.h"

namespace kez {

extern const char kLnHelp[] =
    "Usage: ln [OPTION]... TARGET [LINK_NAME]\n"
    "       ln [OPTION]... TARGET... DIRECTORY\n"
    "Create hard links, or symbolic links with -s.\n\nOptions:\n"
    "  -s        make symbolic links\n"
    "  -f        remove existing non-directory destinations\n"
    "  -n, --no-dereference\n"
    "            treat a destination symlink to a directory as a link name\n"
    "  -T        always treat the last operand as a link name\n"
    "  -v        print each link as it is created\n"
    "  --help    show this help";

// One link of ln. A symbolic link's text is source exactly as typed; a hard
// link links source itself, even when it is a symbolic link.
Error makeLink(const std::string& source, const std::string& linkName, bool symbolic, bool force) {
  struct stat src;
  bool haveSrc = ::lstat(source.c_str(), &src) == 0;
  if (!symbolic) {
    if (!haveSrc) return Error::fromErrno("lstat", source);
    struct stat dst;
    if (::lstat(linkName.c_str(), &dst) == 0 && dst.st_dev == src.st_dev &&
        dst.st_ino == src.st_ino)
      return Error::text("'" + source + "' and '" + linkName + "' are the same file");
  }
  if (force) {
    struct stat dst;
    if (::lstat(linkName.c_str(), &dst) == 0) {
      if (S_ISDIR(dst.st_mode)) return Error::text("cannot overwrite directory");
      if (Error e = removeOne(linkName)) return e;
    } else if (errno != ENOENT) {
      return Error::fromErrno("lstat", linkName);
    }
  }
  int r;
  do {
    r = symbolic ? ::symlinkat(source.c_str(), AT_FDCWD, linkName.c_str())
                 : ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, linkName.c_str(), 0);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::fromErrno(symbolic ? "symlink" : "link", source, linkName);
  return {};
}

int cmdLn(Args args) {
  bool symbolic = false, force = false, noDereference = false, noTargetDirectory = false,
       verbose = false;
  std::vector<std::string> operands;
  auto onLong = [&](std::string_view a) {
    if (a != "--no-dereference") return false;
    noDereference = true;
    return true;
  };
  auto onLetter = [&](char c) {
    switch (c) {
      case 's': symbolic = true; break;
      case 'f': force = true; break;
      case 'n': noDereference = true; break;
      case 'T': noTargetDirectory = true; break;
      case 'v': verbose = true; break;
      default: return false;
    }
    return true;
  };
  if (!parseFlags("ln", args, &operands, onLong, onLetter)) return 1;
  if (operands.empty()) {
    fatalf("ln", "missing file operand");
    return 1;
  }
  std::string dest = ".";
  if (operands.size() > 1) {
    dest = operands.back();
    operands.pop_back();
  }
  bool destIsDir = false;
  if (!noTargetDirectory) {
    struct stat st;
    int r = noDereference ? ::lstat(dest.c_str(), &st) : ::stat(dest.c_str(), &st);
    destIsDir = r == 0 && S_ISDIR(st.st_mode);
  }
  if (operands.size() > 1 && !destIsDir) {
    fatalf("ln", "target '%s' is not a directory", dest.c_str());
    return 1;
  }
  int status = 0;
  for (const std::string& source : operands) {
    std::string linkName = destIsDir ? joinPath(dest, baseName(cleanPath(source))) : dest;
    if (Error e = makeLink(source, linkName, symbolic, force)) {
      fatalf("ln", "failed to create link '%s': %s", linkName.c_str(), e.str().c_str());
      status = 1;
      continue;
    }
    if (verbose) {
      if (Error w = writeAll(1, "'" + linkName + "' -> '" + source + "'\n", stdName(1))) {
        fatalf("ln", "write error: %s", w.str().c_str());
        return 1;
      }
    }
  }
  return status;
}

}  // namespace kez
