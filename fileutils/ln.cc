// ln: hard and symbolic links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileutils/fileutils_applets.h"
#include "fileutils/remove_tree.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/stat_fields.h"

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

namespace {

// Whether a symbolic link with the text source, made at linkName, would lead
// to linkName's own file (existing, examined as dst): replacing linkName by
// that link would leave a link to itself where the file was.
bool linkLeadsTo(const std::string& source, const std::string& linkName, const struct stat& dst) {
  std::string target = source;
  // A relative text is read from the directory that holds the link.
  if (!isAbsPath(source)) {
    size_t slash = linkName.rfind('/');
    if (slash != std::string::npos) target = linkName.substr(0, slash + 1) + source;
  }
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && sameFile(st, dst)) return true;
  return ::stat(target.c_str(), &st) == 0 && sameFile(st, dst);
}

}  // namespace

// One link of ln. A symbolic link's text is source exactly as typed; a hard
// link links source itself, even when it is a symbolic link.
Error makeLink(const std::string& source, const std::string& linkName, bool symbolic, bool force) {
  struct stat src;
  bool haveSrc = ::lstat(source.c_str(), &src) == 0;
  if (!symbolic) {
    if (!haveSrc) return Error::fromErrno("lstat", source);
    struct stat dst;
    if (::lstat(linkName.c_str(), &dst) == 0 && sameFile(dst, src))
      return Error::text("'" + source + "' and '" + linkName + "' are the same file");
  }
  if (force) {
    struct stat dst;
    if (::lstat(linkName.c_str(), &dst) == 0) {
      if (S_ISDIR(dst.st_mode)) return Error::text("cannot overwrite directory");
      if (symbolic && linkLeadsTo(source, linkName, dst))
        return Error::text("'" + source + "' and '" + linkName + "' are the same file");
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

namespace {

struct LnOptions {
  bool symbolic = false, force = false, noDereference = false, noTargetDirectory = false,
       verbose = false;
  std::vector<std::string> operands;
};

constexpr LongOption kLnLongs[] = {{"--no-dereference", 'n'}};
// Any other "--" word is read as letters, so its first letter, '-', is the
// one reported.
const ArgSyntax kLnSyntax{
    .letters = "sfnTv", .longs = kLnLongs, .invalidWord = "invalid option -- '-'"};

Result<LnOptions> parseLnOptions(const Args& args) {
  ArgWalker w(args, kLnSyntax);
  LnOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 's': o.symbolic = true; break;
      case 'f': o.force = true; break;
      case 'n': o.noDereference = true; break;
      case 'T': o.noTargetDirectory = true; break;
      case 'v': o.verbose = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdLn(Args args) {
  Result<LnOptions> parsed = parseLnOptions(args);
  if (!parsed.ok()) return reportError("ln", parsed.err);
  LnOptions& o = parsed.value;
  std::vector<std::string>& operands = o.operands;
  if (operands.empty()) return reportError("ln", Error::text("missing file operand"));
  std::string dest = ".";
  if (operands.size() > 1) {
    dest = operands.back();
    operands.pop_back();
  }
  bool destIsDir = false;
  if (!o.noTargetDirectory) {
    struct stat st;
    int r = o.noDereference ? ::lstat(dest.c_str(), &st) : ::stat(dest.c_str(), &st);
    destIsDir = r == 0 && S_ISDIR(st.st_mode);
  }
  if (operands.size() > 1 && !destIsDir)
    return reportError("ln", Error::text(strf("target '%s' is not a directory", dest.c_str())));
  int status = 0;
  for (const std::string& source : operands) {
    std::string linkName = destIsDir ? joinPath(dest, baseName(cleanPath(source))) : dest;
    if (Error e = makeLink(source, linkName, o.symbolic, o.force)) {
      fatalf("ln", "failed to create link '%s': %s", linkName.c_str(), e.str().c_str());
      status = 1;
      continue;
    }
    if (o.verbose) {
      if (Error w = writeAll(1, "'" + linkName + "' -> '" + source + "'\n", stdName(1)))
        return reportError("ln", writeError(w));
    }
  }
  return status;
}

}  // namespace kez
