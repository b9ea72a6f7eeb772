// mktemp: a new file or directory under a name nobody can predict.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/random.h"
#include "frame/temp_file.h"

namespace kez {

extern const char kMktempHelp[] =
    "Usage: mktemp [-d] [-p DIRECTORY] [TEMPLATE]\n"
    "Create a securely named temporary file or directory. TEMPLATE must contain a\n"
    "run of at least three X characters, which are replaced -- exactly those, and no\n"
    "others -- by random alphanumerics. Text after the run is kept as a suffix.";

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kAttempts = 101;

// A name is lead + prefix + random characters + suffix.
struct Pattern {
  std::string lead;  // the directory with its "/", or nothing
  std::string prefix;
  size_t xs = 0;
  std::string suffix;
};

std::string tmpDir() {
  const char* t = getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// Splits the template; an empty dir means no directory was chosen.
Result<Pattern> mktempPattern(const std::string& tmpl, const std::string& dir) {
  Pattern p;
  size_t slash = tmpl.rfind('/');
  std::string name = slash == std::string::npos ? tmpl : tmpl.substr(slash + 1);
  if (!dir.empty()) {
    std::string d = dir;
    if (d.back() == '/') d.pop_back();
    p.lead = d + "/";
  } else if (slash != std::string::npos) {
    p.lead = cleanPath(std::string_view(tmpl).substr(0, slash + 1)) + "/";
  }
  size_t end = name.rfind('X');
  size_t start = end;
  if (end != std::string::npos) {
    while (start > 0 && name[start - 1] == 'X') --start;
  }
  if (end == std::string::npos || end - start + 1 < 3)
    return Error::text(strf("too few X's in template '%s'", tmpl.c_str()));
  p.prefix = name.substr(0, start);
  p.xs = end - start + 1;
  p.suffix = name.substr(end + 1);
  return p;
}

Result<std::string> createTemp(const Pattern& p, bool directory) {
  Result<std::string> r;
  std::string rnd(p.xs, '\0');
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (Error e = randomBytes(rnd.data(), rnd.size())) {
      r.err = e;
      return r;
    }
    for (char& c : rnd) c = kAlphabet[static_cast<unsigned char>(c) % 62];
    std::string path = p.lead + p.prefix + rnd + p.suffix;
    int rc;
    if (directory) {
      do {
        rc = ::mkdir(path.c_str(), 0700);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) r.err = Error::fromErrno("mkdir", path);
    } else {
      Result<UniqueFd> fd = openFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
      rc = fd.ok() ? 0 : -1;
      if (!fd.ok()) {
        r.err = fd.err;
      } else if (fd.value.close() != 0) {
        // A file the caller is never told of must not stay behind.
        r.err = Error::fromErrno("close", path);
        (void)::unlink(path.c_str());
        return r;
      }
    }
    if (rc >= 0) {
      r.err = {};
      r.value = path;
      return r;
    }
    if (r.err.code() != EEXIST) return r;
  }
  return r;
}

// Writes the made path and a newline on standard output (through a copy of
// the descriptor, so that a broken pipe is an error here rather than the end).
Error printMade(const std::string& path) {
  int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Error::fromErrno("write", stdName(1));
  Error e = writeAll(fd, path + "\n", stdName(1));
  ::close(fd);
  return e;
}

struct MktempOptions {
  bool directory = false;
  std::string dir, tmpl;
};

constexpr int kDashAlone = 256;  // not a letter of this syntax
constexpr LongOption kMktempLongs[] = {
    {"--directory", 'd'},
    {"--tmpdir", 'p', ArgValue::kSeparate},
};
// Every dash word is an option here, "-" too.
const ArgSyntax kMktempSyntax{
    .letters = "dpt",
    .valueLetters = "p",
    .longs = kMktempLongs,
    .clusters = false,
    .letterAsWord = true,
    .operandsInline = true,
    .special = [](std::string_view word) { return word == "-" ? kDashAlone : kArgPass; },
    .invalidWord = "unsupported option %q",
    .missingValue = "-p requires a directory",
};

Result<MktempOptions> parseMktempOptions(const Args& args) {
  ArgWalker w(args, kMktempSyntax);
  MktempOptions o;
  // An empty template stands for none, so it can be replaced.
  auto setTemplate = [&o](const std::string& word) -> Error {
    if (!o.tmpl.empty()) return Error::text(strf("extra operand %s", quote(word).c_str()));
    o.tmpl = word;
    return {};
  };
  while (w.next()) {
    switch (w.id()) {
      case 'd': o.directory = true; break;
      case 'p': o.dir = w.value(); break;
      case 't':
        if (o.dir.empty()) o.dir = tmpDir();
        break;
      case kDashAlone: return w.fail(kMktempSyntax.invalidWord);
      case kArgOperand:
        if (Error e = setTemplate(w.value())) return e;
        break;
    }
  }
  if (w.failed()) return w.error();
  for (const std::string& word : w.takeOperands())
    if (Error e = setTemplate(word)) return e;
  return o;
}

}  // namespace

int cmdMktemp(Args args) {
  Result<MktempOptions> parsed = parseMktempOptions(args);
  if (!parsed.ok()) return reportError("mktemp", parsed.err);
  MktempOptions& o = parsed.value;
  if (o.tmpl.empty()) {
    if (o.dir.empty()) o.dir = tmpDir();
    o.tmpl = "tmp.XXXXXXXXXX";
  }

  Result<Pattern> pattern = mktempPattern(o.tmpl, o.dir);
  if (!pattern.ok()) return reportError("mktemp", pattern.err);
  const Pattern& p = pattern.value;
  Result<std::string> made = createTemp(p, o.directory);
  if (!made.ok()) {
    return reportError(
        "mktemp", Error::text(strf("failed to create %s via template '%s%s%s': %s",
                                   o.directory ? "directory" : "file", (p.lead + p.prefix).c_str(),
                                   std::string(p.xs, 'X').c_str(), p.suffix.c_str(),
                                   errText(made.err).c_str())));
  }
  if (Error e = printMade(made.value)) {
    // The caller cannot learn the name, so nothing may be left under it.
    if (o.directory)
      (void)::rmdir(made.value.c_str());
    else
      (void)::unlink(made.value.c_str());
    if (e.code() == EPIPE) dieOfBrokenPipe();
    return reportError("mktemp", writeError(e));
  }
  return 0;
}

}  // namespace kez
