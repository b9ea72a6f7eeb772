// The zip applet: files and directory trees into a ZIP archive, entries in
// the order given and each directory's entries sorted by name, symbolic
// links stored as links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/archive_applets.h"
#include "archive/archive_safety.h"
#include "archive/tar_options.h"
#include "archive/zip.h"
#include "archive/zip_format.h"
#include "fileutils/dir_stack.h"
#include "fileutils/resolve_path.h"
#include "fileutils/tree_walk.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"

namespace kez {

// Parses the command line, then streams each operand through one ZipWriter into the archive.
// createZip checks the sources before it opens the output, then calls addZipPath for one operand
// after another; there a ZipWalk visitor turns what the tree walk reports into a header followed
// by data. The first failure stops the walk, travels back through ZipWalk::err and ends the loop
// over the operands. The writer and the output are closed even then, in that order, because
// closing the writer still sends bytes to the output.
extern const char kZipHelp[] =
    "Usage: zip [-r] [-0] ARCHIVE FILE...\n"
    "Create ZIP archives. -r descends into directories and -0 stores rather than\n"
    "deflates regular file data.";

namespace {

constexpr char kApplet[] = "zip";

enum : int { kLoneDash = kArgFirstFreeId };

constexpr LongOption kZipLongs[] = {
    {"-0", '0'},
    {"--store", '0'},
    {"-r", 'r'},
    {"--recurse-paths", 'r'},
};

const ArgSyntax kZipSyntax{
    .letters = "0r",
    .longs = kZipLongs,
    .clusters = false,
    .letterAsWord = true,
    // "-" names no standard stream here: it is an unknown option.
    .special = [](std::string_view w) { return w == "-" ? int{kLoneDash} : kArgPass; },
    .invalidLetter = "unsupported option %q",
    .invalidWord = "unsupported option %q",
};

// Copies an open file into the current entry until its end.
Error copyFileInto(ZipWriter& zw, int fd, const std::string& path) {
  constexpr size_t kBuf = 256 * 1024;
  // Allocated on the first call and shared by all later ones, so two copies must not run at the
  // same time.
  static std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kBuf]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path);
    }
    // The copy ends where read does, not at the size seen earlier, so a file that grew or shrank
    // is stored as it was read.
    if (n == 0) return {};
    if (Error e = zw.write(std::string_view(buf.get(), static_cast<size_t>(n)))) return e;
  }
}

// The walk of one operand: addZipPath for it and, with recurse, its tree.
class ZipWalk : public TreeVisitor {
 public:
  ZipWalk(ZipWriter& zw, std::string prefix, bool recurse, bool store)
      : zw_(zw), prefix_(std::move(prefix)), recurse_(recurse), store_(store) {}
  Error err;

  WalkAction visit(const WalkEntry& e) override {
    // Each visit overwrites err; stopping at once on a failure is what keeps that failure in place
    // for addZipPath.
    err = addZipEntry(e);
    if (err) return WalkAction::kStop;
    return S_ISDIR(e.st->st_mode) && recurse_ ? WalkAction::kEnter : WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry&, const Error& failure, WalkStep) override {
    err = failure;
    return WalkAction::kStop;
  }

 private:
  // The member names of the directories above the entry, by depth.
  std::string memberName(const WalkEntry& e) {
    // With prefix "src", the directory "lib" below it is recorded as parents_[1] = "src/lib", and
    // its file "a.c" at depth 2 becomes "src/lib/a.c". This relies on a directory being visited
    // before its contents.
    std::string name = e.depth == 0 ? prefix_ : cleanPath(joinPath(parents_[e.depth - 1], e.name));
    if (S_ISDIR(e.st->st_mode)) {
      // Resizing also drops the deeper names left over from a sibling tree already walked.
      parents_.resize(e.depth + 1);
      parents_[e.depth] = name;
    }
    return name;
  }

  Error addZipEntry(const WalkEntry& e) {
    const struct stat& st = *e.st;
    std::string path(e.path);
    ZipFileHeader h;
    h.name = memberName(e);
    h.mode = st.st_mode;
    h.modified = st.st_mtim.tv_sec;
    // Only a hint: it decides whether the local header announces zip64, while the recorded sizes
    // are counted from the bytes written.
    h.sizeHint = static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) {
      // The trailing slash marks a directory for readers; it goes on the header's name, not on the
      // copy in parents_. Testing for empty first keeps back() off an empty string.
      if (h.name.empty() || h.name.back() != '/') h.name.push_back('/');
      return zw_.create(h);
    }
    if (S_ISLNK(st.st_mode)) {
      // The link's target text is the entry's data, and the mode already in the header says that
      // it is a link.
      h.method = kZipStore;
      if (Error er = zw_.create(h)) return er;
      Result<std::string> t = readLinkTextAt(e.dirfd, e.name, path);
      if (!t.ok()) return t.err;
      return zw_.write(t.value);
    }
    if (!S_ISREG(st.st_mode)) return quotedError("unsupported file type for %s", path);
    h.method = store_ ? kZipStore : kZipDeflate;
    if (Error er = zw_.create(h)) return er;
    // The walk's stat goes along so that a file replaced since then is reported as changed instead
    // of being stored under the old mode.
    ExaminedFile file = openExaminedFile(e.dirfd, e.name, path, &st);
    if (file.changed) return Error::text(strf("file changed while archiving: %s", path.c_str()));
    if (file.err) return file.err;
    Error copy = copyFileInto(zw_, file.fd.get(), path);
    // The file is closed whether or not the copy worked, and a copy error takes precedence over a
    // close error.
    Error closeErr = file.fd.close() != 0 ? Error::fromErrno("close", path) : Error();
    return copy ? copy : closeErr;
  }

  ZipWriter& zw_;
  std::string prefix_;
  std::vector<std::string> parents_;
  bool recurse_, store_;
};

}  // namespace

Result<ZipOptions> parseZipOptions(const Args& args) {
  ZipOptions o;
  ArgWalker w(args, kZipSyntax);
  while (w.next()) {
    switch (w.id()) {
      case '0': o.store = true; break;
      case 'r': o.recurse = true; break;
      case kLoneDash: return w.fail("unsupported option %q");
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> operands = w.takeOperands();
  // The first operand is the archive and the rest are sources: "-r out.zip a b" gives archive
  // "out.zip" and files "a" and "b".
  if (operands.size() < 2) return Error::text("expected ARCHIVE and at least one file");
  o.archive = operands[0];
  o.files.assign(operands.begin() + 1, operands.end());
  return o;
}

Error addZipPath(ZipWriter& zw, const std::string& path, const std::string& name, bool recurse,
                 bool store) {
  ZipWalk visitor(zw, name, recurse, store);
  TreeWalk walk(visitor, {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kFull});
  (void)walk.walk(path);
  // The outcome is what visit() and failed() recorded, not the walk's own return value.
  return visitor.err;
}

Error createZip(const ZipOptions& o) {
  // Standard output has no path to compare with the sources. For a named archive the check comes
  // before createArchiveOutput, so a refused command leaves the output unopened.
  if (o.archive != "-") {
    TarOptions check;
    check.archive = o.archive;
    check.members = o.files;
    if (Error e = validateTarCreateSources(".", check)) return e;
  }
  Result<std::unique_ptr<WriteCloser>> output = createArchiveOutput(o.archive);
  if (!output.ok()) return output.err;
  ZipWriter zw(*output.value, 4096);
  Error err;
  for (const std::string& file : o.files) {
    err = addZipPath(zw, file, zipMemberName(file), o.recurse, o.store);
    if (err) break;
  }
  // The entries written so far stay readable: the central directory is
  // written after a failure too.
  Error closed = zw.close();
  // The earliest error is the one reported: an entry's, then the writer's, then the output's. An
  // unreadable source does not set the writer's own error, which is why close() can still write
  // the directory after it.
  if (!err) err = closed;
  Error outClosed = output.value->close();
  return err ? err : outClosed;
}

int cmdZip(Args args) {
  Result<ZipOptions> o = parseZipOptions(args);
  if (!o.ok()) return reportError(kApplet, o.err);
  if (Error e = createZip(o.value)) return reportError(kApplet, e);
  return 0;
}

}  // namespace kez
