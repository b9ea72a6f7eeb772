// tar: the command line, creating from a tree walk, listing, and extracting
// by the shared safety rules (archive_safety.h).
#include "archive/tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/archive_applets.h"
#include "fileutils/dir_stack.h"
#include "fileutils/resolve_path.h"
#include "fileutils/tree_walk.h"
#include "frame/args.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/signal_end.h"
#include "frame/stat_fields.h"
#include "frame/temp_file.h"
#include "frame/terminal.h"

namespace kez {

extern const char kTarHelp[] =
    "Usage: tar -c|-x|-t [-kzv] [-f ARCHIVE] [-C DIR] [FILE]...\n"
    "Create, extract, or list tar archives. ARCHIVE '-' means stdin/stdout.\n"
    "Extraction rejects escaping paths and is limited to 64 GiB of regular data.\n"
    "\n"
    "Options:\n"
    "  -c        create an archive\n"
    "  -x        extract an archive\n"
    "  -t        list archive members\n"
    "  -f FILE   use FILE as the archive\n"
    "  -z        filter the archive through gzip\n"
    "  -v        list processed members\n"
    "  -k, --keep-old-files\n"
    "            keep existing files instead of replacing them while extracting\n"
    "  -C DIR    read or extract relative to DIR\n"
    "  --help    show this help";

namespace {

// Ids of the long operation options, which replace the operation without
// the letters' conflict check.
enum : int {
  // Numbered from the first free id, because the switch in parseTarOptions takes these and the
  // option letters side by side.
  kLongCreate = kArgFirstFreeId,
  kLongExtract,
  kLongList,
};

// Entries with a letter as their id run the same case as that letter. -f and -C have no long form.
constexpr LongOption kTarLongs[] = {
    {"--create", kLongCreate}, {"--extract", kLongExtract},
    {"--get", kLongExtract},   {"--list", kLongList},
    {"--gzip", 'z'},           {"--verbose", 'v'},
    {"--keep-old-files", 'k'},
};
// keyLetters admits the old style without a dash, as in "zxvf a.tgz".
const ArgSyntax kTarSyntax{.letters = "ctxzvfkC",
                           .valueLetters = "fC",
                           .longs = kTarLongs,
                           .keyLetters = true,
                           .missingValue = "option -%s requires an argument"};

}  // namespace

// Turns the command line into options and refuses combinations the rest of the code does not
// handle, so that runTar can count on exactly one operation, on operands for -c and on none for -x
// and -t.
Result<TarOptions> parseTarOptions(const Args& args) {
  ArgWalker w(args, kTarSyntax);
  TarOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 'c':
      case 't':
      case 'x': {
        char op = static_cast<char>(w.id());
        // Repeating a letter is fine, a different one is not: -c -c passes and -c -x fails. A long
        // option just overwrites, so -x --create creates, but --create -x meets the c already set
        // here and fails.
        if (o.op != 0 && o.op != op) return Error::text("multiple operations specified");
        o.op = op;
        break;
      }
      case kLongCreate: o.op = 'c'; break;
      case kLongExtract: o.op = 'x'; break;
      case kLongList: o.op = 't'; break;
      case 'z': o.gzip = true; break;
      case 'v': o.verbose = true; break;
      case 'k': o.keep = true; break;
      case 'f': o.archive = w.value(); break;
      case 'C': o.directory = w.value(); break;
    }
  }
  // next() also ends the loop on a bad option, so this comes before the checks below; otherwise a
  // mistyped option could be reported as a missing operation.
  if (w.failed()) return w.error();
  o.members = w.takeOperands();
  if (o.op == 0) return Error::text("one of -c, -x, or -t is required");
  if (o.op == 'c' && o.members.empty()) return Error::text("refusing to create an empty archive");
  if (o.op != 'c' && !o.members.empty()) return Error::text("member selection is not supported");
  return o;
}

namespace {

// The walk of one operand (addTarPath for each path).
class TarWalk : public TreeVisitor {
 public:
  // The writer, the account cache, the names and the note are held by reference and must outlive
  // the walk. root is cleaned because memberName measures it against the cleaned paths the walk
  // shows, while prefix is what replaces it in the archive.
  TarWalk(TarWriter& tw, AccountCache& accounts, Writer& names, const RunNote& note, bool verbose,
          std::string root, std::string prefix)
      : tw_(tw),
        accounts_(accounts),
        names_(names),
        note_(note),
        verbose_(verbose),
        root_(cleanPath(root)),
        prefix_(std::move(prefix)),
        readEmpty_(emptyFileReadsForced()) {}
  // The first failure, which also stops the walk. createTar reads it here and ignores what walk()
  // itself returns.
  Error err;

  WalkAction visit(const WalkEntry& e) override {
    // A directory's header waits until it could be read.
    if (S_ISDIR(e.st->st_mode)) return WalkAction::kEnter;
    err = addTarPath(e);
    return err ? WalkAction::kStop : WalkAction::kContinue;
  }

  // Second half of visit() for directories: the header is written once the directory has been read
  // and before its entries, so one that cannot be read leaves no header behind.
  WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>*) override {
    err = addTarPath(e);
    return err ? WalkAction::kStop : WalkAction::kContinue;
  }

  // One unreadable path ends the whole archive; nothing is skipped.
  WalkAction failed(const WalkEntry&, const Error& failure, WalkStep) override {
    err = failure;
    return WalkAction::kStop;
  }

 private:
  // Swaps the operand's path for its archive prefix. With the operand ./src/ the root is src, so
  // for src/a/b the cut is 4, and a/b is joined to the prefix.
  std::string memberName(const WalkEntry& e) const {
    if (e.depth == 0) return prefix_;
    // Below the operand the walk shows its cleaned path joined with the
    // names ("." and "/" add no slash of their own).
    std::string_view rel = e.path;
    // Root "." shows its entries bare (cut 0), and "/" is its own slash (cut 1); any other root is
    // followed by a slash that has to go as well.
    size_t cut = root_ == "." ? 0 : root_ == "/" ? 1 : root_.size() + 1;
    rel.remove_prefix(std::min(rel.size(), cut));
    return joinPath(prefix_, rel);
  }

  // Writes one member: header, name for -v, then data for a regular file. The header carries the
  // size from st, so the data has to match what the walk saw.
  Error addTarPath(const WalkEntry& e) {
    const struct stat& st = *e.st;
    std::string path(e.path);
    std::string link;
    if (S_ISLNK(st.st_mode)) {
      Result<std::string> t = readLinkTextAt(e.dirfd, e.name, path);
      if (!t.ok()) return t.err;
      link = std::move(t.value);
    }
    Result<TarHeader> h = tarHeaderFromStat(st, link, accounts_);
    if (!h.ok()) return h.err;
    std::string name = memberName(e);
    h.value.name = name;
    // The slash is added to the header's name only; the -v line prints name without it. A name
    // that already ends in one does not get a second.
    if (S_ISDIR(st.st_mode) && (name.empty() || name.back() != '/')) h.value.name += '/';
    if (Error er = tw_.writeHeader(h.value)) return er;
    if (verbose_) {
      names_ << name << "\n";
      if (names_.err()) return names_.err();
    }
    if (!S_ISREG(st.st_mode)) return {};

    // The file is compared with st on opening, because the path may lead to another file by now
    // and the header already written describes the first one.
    ExaminedFile file = openExaminedFile(e.dirfd, e.name, path, &st);
    if (file.changed) return Error::text(strf("file changed while archiving: %s", path.c_str()));
    if (file.err) return file.err;
    Error changed;
    // Two outcomes are kept apart: copy is a failure that ends the archive, while changed is a
    // remark about this file. The remark is passed on after the entry is finished, and archiving
    // goes on.
    Error copy = copyArchivedFile(
        file, path, st, readEmpty_, [this](std::string_view d) { return tw_.write(d); }, &changed);
    if (!copy) copy = tw_.finishEntry();
    if (copy) return copy;
    if (changed) note_(changed);
    return {};
  }

  TarWriter& tw_;
  AccountCache& accounts_;
  Writer& names_;
  const RunNote& note_;
  bool verbose_;
  std::string root_;
  std::string prefix_;
  bool readEmpty_;  // see forceEmptyFileReads
};

}  // namespace

// Chains TarWriter, a GzipWriter with -z, and the output, then walks the operands in the order
// given. The first error ends the loop, yet the whole chain is closed on that way too.
Error createTar(const TarOptions& o, Writer& names, const RunNote& note) {
  Result<std::string> base = absolutePath(o.directory);
  if (!base.ok()) return base.err;
  // Done before the output is created, so that a refusal here does not leave a new archive behind.
  if (Error e = validateTarCreateSources(base.value, o)) return e;
  Result<std::unique_ptr<WriteCloser>> out = createArchiveOutput(o.archive);
  if (!out.ok()) return out.err;
  WriteCloser* sink = out.value.get();
  std::unique_ptr<GzipWriter> gz;
  if (o.gzip) {
    // The empty name and the zero time keep both out of the gzip header, so it does not depend on
    // when or where the archive was made.
    Result<std::unique_ptr<GzipWriter>> g = GzipWriter::create(*sink, "", 0);
    if (!g.ok()) {
      (void)out.value->close();
      return g.err;
    }
    gz = std::move(g.value);
    sink = gz.get();
  }
  TarWriter tw(*sink);
  AccountCache accounts;
  // Operands are reached from the directory and named as they were typed.
  UniqueFd dir(openAt(AT_FDCWD, base.value.c_str(), O_PATH | O_DIRECTORY));
  Error err;
  // Not returned at once: the error skips the loop and reaches the common cleanup, which closes
  // the writers already open.
  if (!dir.valid()) err = Error::fromErrno("open", o.directory);
  for (size_t i = 0; !err && i < o.members.size(); ++i) {
    // An empty operand is walked as ".", but the member prefix is still taken from the operand as
    // typed.
    const std::string& operand = o.members[i];
    std::string shown = operand.empty() ? "." : operand;
    TarWalk visitor(tw, accounts, names, note, o.verbose, shown, zipMemberName(operand));
    // Symbolic links are stored as links and not followed, and sorted order makes the member order
    // independent of the file system's.
    TreeWalk walk(visitor, {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kFull});
    (void)walk.walk(isAbsPath(shown) ? AT_FDCWD : dir.get(), shown, shown);
    err = visitor.err;
  }
  // Closed from the inside out, as in the good case, with the results dropped so that the error
  // that began it is the one reported.
  if (err) {
    (void)tw.close();
    if (gz) (void)gz->close();
    (void)out.value->close();
    return err;
  }
  // The order is fixed: closing tw may still write to gz, and closing gz still writes to the
  // output. Each layer is closed even if one before it failed, and the earliest error wins.
  err = tw.close();
  if (gz) {
    Error e = gz->close();
    if (!err) err = e;
  }
  Error closeErr = out.value->close();
  return err ? err : closeErr;
}

// Builds the reading chain input, optional GzipReader, CombinedReadCloser, TarReader inside one
// heap object. The parts point at each other, so they have to stay in that object, and its close()
// releases the layers.
Result<std::unique_ptr<TarSource>> openTarReader(const TarOptions& o) {
  Result<Input> in = openInput(o.archive);
  if (!in.ok()) return in.err;
  auto src = std::make_unique<TarSource>();
  src->input = std::move(in.value);
  Reader* r = &src->input;
  // The closers capture this plain pointer and not src, which is moved out on return; the object
  // itself keeps its address.
  TarSource* s = src.get();
  if (o.gzip) {
    Result<std::unique_ptr<GzipReader>> g = GzipReader::open(src->input);
    if (!g.ok()) {
      (void)src->input.close();
      return g.err;
    }
    src->gzip = std::move(g.value);
    r = src->gzip.get();
    // The gzip layer is listed before the input it reads from.
    src->combined = std::make_unique<CombinedReadCloser>(
        r, std::vector<std::function<Error()>>{[s] { return s->gzip->close(); },
                                               [s] { return s->input.close(); }});
  } else {
    src->combined = std::make_unique<CombinedReadCloser>(
        r, std::vector<std::function<Error()>>{[s] { return s->input.close(); }});
  }
  src->tar = std::make_unique<TarReader>(*src->combined);
  return src;
}

// Writes one name per member. next() returns false both at the end and on damage, and err tells
// the two apart.
Error listTar(const TarOptions& o, Writer& out) {
  Result<std::unique_ptr<TarSource>> src = openTarReader(o);
  if (!src.ok()) return src.err;
  TarHeader h;
  Error err;
  const bool terminal = isTerminal(out.fd());
  while (src.value->tar->next(&h, &err)) {
    writeListedName(out, h.name, terminal);
    // Leaves err empty, so it is the flush after the loop that brings the write failure to the
    // caller.
    if (out.err()) break;
  }
  if (!err) err = out.flush();
  (void)src.value->close();
  return err;
}

Error extractTarRegular(Reader& data, const TargetDir& t, const TarHeader& h, mode_t mode,
                        bool keep) {
  MemberFile f;
  f.tempPrefix = kTarTempPrefix;
  f.keep = keep;
  f.member = h.name;
  f.name = h.name;
  f.size = h.size;
  f.mode = mode;
  f.setTimes = true;
  f.mtime = h.mtime;
  // An archive without access times gives the file its modification time for both.
  f.atime = h.hasAtime ? h.atime : h.mtime;
  return writeMemberFile(data, t, f);
}

// Makes the link under a reserved temporary name and renames it into place, so that an existing
// file is replaced in one step and stays if making the link fails.
Error extractTarSymlink(const TargetDir& t, const std::string& linkTarget,
                        const std::string& memberName, bool keep) {
  // The rename at the end would replace an existing name without a word, so -k has to look first.
  // statTarget reports a missing target through missing and not as an error.
  if (keep) {
    struct stat st;
    bool missing;
    if (Error e = statTarget(t, &st, &missing)) return e;
    if (!missing)
      return quotedError("refusing to replace existing path %s with a symbolic link", memberName);
  }
  // A name of the temporary pattern, reserved by making and removing a
  // file, with ".link" after it: nothing else takes it meanwhile. The
  // signals that would end the run wait until the link has its name.
  // Errors name the member, never the reserved name.
  EndingSignalsHeld hold;
  Result<TempFile> tmp = createTempFile(t.fd, t.dir, kTarTempPrefix);
  if (!tmp.ok())
    return tmp.err.code() != 0 ? Error::sys(tmp.err.code(), "open", memberName) : tmp.err;
  // Just the name is wanted, not the file. If closing fails the file is removed here, since no
  // later step would do it.
  if (tmp.value.fd.close() != 0) {
    Error e = Error::fromErrno("close", memberName);
    (void)removeAt(t.fd, tmp.value.name, tmp.value.path);
    return e;
  }
  if (Error e = removeAt(t.fd, tmp.value.name, tmp.value.path))
    return Error::sys(e.code(), "remove", memberName);
  std::string linkName = tmp.value.name + std::string(kTempLinkSuffix);
  std::string linkPath = tmp.value.path + std::string(kTempLinkSuffix);
  int r;
  do {
    r = ::symlinkat(linkTarget.c_str(), t.fd, linkName.c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::fromErrno("symlink", linkTarget, memberName);
  if (::renameat(t.fd, linkName.c_str(), t.fd, t.name.c_str()) != 0) {
    // The error is taken before the cleanup, whose own calls may change errno. A rename fails, for
    // instance, when a directory stands at the target name.
    Error e = Error::fromErrno("rename", memberName);
    (void)removeAt(t.fd, linkName, linkPath);
    return e;
  }
  return {};
}

namespace {

// The target of a hard-link member, reached below the destination without
// following links or making anything: it must be a regular file.
struct LinkSource {
  // The directory that holds name. It is borrowed: either the destination's own descriptor or the
  // one in owned, so it is good only while both the destination and this object live.
  int fd = -1;
  UniqueFd owned;
  std::string name;
};

// Goes down one name at a time, each relative to the directory opened before it. For d/sub/f it
// opens d and sub, and f is examined but not opened; the caller links it by descriptor and name.
Result<LinkSource> findLinkSource(const ExtractDestination& dest, const std::string& source,
                                  const std::string& linkName) {
  Error refused = quotedError("hard-link target is not a regular extracted file: %s", linkName);
  Result<std::string> rel = relativePath(dest.path(), source);
  if (!rel.ok()) return rel.err;
  // The source names the destination directory itself, which is no regular file.
  if (rel.value == ".") return refused;
  LinkSource s;
  s.fd = dest.fd();
  std::string running = dest.path();
  std::string_view rest = rel.value;
  for (;;) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    running = joinPath(running, part);
    struct stat st;
    // A missing name is the archive's fault and gets the refusal; other failures, such as a lack
    // of permission, are reported as system errors.
    if (::fstatat(s.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return refused;
      return Error::fromErrno("lstat", running);
    }
    if (slash == std::string_view::npos) {
      if (!S_ISREG(st.st_mode)) return refused;
      s.name = std::move(part);
      return s;
    }
    if (!S_ISDIR(st.st_mode)) return refused;
    // The name can change after the fstatat above, so the open refuses links and non-directories
    // by its own flags, and the errors that result count as the same refusal.
    int fd = openAt(s.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return refused;
      return Error::fromErrno("open", running);
    }
    // Closes the directory one level up, which is why it has to come after the openAt that still
    // used it.
    s.owned.reset(fd);
    s.fd = fd;
    rest.remove_prefix(slash + 1);
  }
}

// Older writers also put the file's type into the mode field (0100644 for
// a file, 040755 for a directory). The type flag alone says what a member
// is; the mode is taken for its low twelve bits when what lies above them
// is exactly one file type, and refused for any other bits.
bool acceptableTarMode(int64_t mode) {
  if (mode < 0) return false;
  // 0100644 leaves 0100000, which is S_IFREG, and passes. 0110644 leaves 0110000, which matches no
  // single type, and is refused.
  switch (mode & ~int64_t{07777}) {
    case 0:
    case S_IFIFO:
    case S_IFCHR:
    case S_IFDIR:
    case S_IFBLK:
    case S_IFREG:
    case S_IFLNK:
    case S_IFSOCK: return true;
    default: return false;
  }
}

// Extracts one member by its type flag. The name is checked against the destination before
// anything is printed or made, and an error from here ends the extraction.
Error extractMember(Extraction& ex, TarReader& tr, const TarHeader& h, const TarOptions& o,
                    Writer& names, bool namesTerminal) {
  const ExtractDestination& dest = ex.destination();
  Result<std::string> target = safeTarTarget(dest.path(), h.name);
  if (!target.ok()) return target.err;
  // Printed before the member is made, so when it fails its name is the last one shown.
  if (o.verbose) {
    writeListedName(names, h.name, namesTerminal);
    if (names.err()) return names.err();
  }
  if (!acceptableTarMode(h.mode)) return quotedError("invalid mode for archive member %s", h.name);
  mode_t mode = fileModeFromOctal(static_cast<uint32_t>(h.mode & 07777));
  switch (h.typeflag) {
    case '0': {
      // The size is checked before anything is written and added to the total only once the file
      // is complete, further down.
      if (Error e = ex.checkSize(h.size)) return e;
      // Data in a sparse layout would be written as stored, not as the file.
      if (h.sparse) return quotedError("unsupported archive member type for %s", h.name);
      // A name such as "." resolves to the destination itself, which a file cannot replace.
      if (isDestination(dest, target.value))
        return quotedError(o.keep ? "refusing to replace existing path %s"
                                  : "refusing to replace non-regular path %s",
                           h.name);
      Result<TargetDir> t = ensureTarParents(dest, target.value);
      if (!t.ok()) return t.err;
      // Owners are never restored, so set-user-ID and set-group-ID would
      // hand the archive's program to whoever extracts it.
      if (Error e = extractTarRegular(tr.data(), t.value, h, mode & ~(S_ISUID | S_ISGID), o.keep))
        return e;
      ex.addSize(h.size);
      return {};
    }
    case '1': {
      // A hard link's target is named from the archive's root, like a member, and not from the
      // directory the link is in, so it goes through the same check as a name.
      Result<std::string> source = safeTarTarget(dest.path(), h.linkname);
      if (!source.ok()) return source.err;
      // The destination is there, as any existing name would be.
      if (isDestination(dest, target.value))
        return Error::sys(EEXIST, "link", source.value, target.value);
      // Parents are made before the source is looked up, so a link refused below can leave new
      // directories behind.
      Result<TargetDir> t = ensureTarParents(dest, target.value);
      if (!t.ok()) return t.err;
      Result<LinkSource> s = findLinkSource(dest, source.value, h.linkname);
      if (!s.ok()) return s.err;
      int r;
      do {
        // linkat does not replace: an existing name fails with EEXIST whether or not -k is given.
        // With flags 0 it does not follow a link in the last name either.
        r = ::linkat(s.value.fd, s.value.name.c_str(), t.value.fd, t.value.name.c_str(), 0);
      } while (r != 0 && errno == EINTR);
      if (r != 0) return Error::fromErrno("link", source.value, target.value);
      return {};
    }
    case '2': {
      // Judged together with the member's name, before any parent directory is made. The text is
      // then stored in the link as the archive has it.
      if (Error e = validateTarSymlink(h.name, h.linkname)) return e;
      if (isDestination(dest, target.value))
        return quotedError("refusing to replace existing path %s with a symbolic link", h.name);
      Result<TargetDir> t = ensureTarParents(dest, target.value);
      if (!t.ok()) return t.err;
      return extractTarSymlink(t.value, h.linkname, h.name, o.keep);
    }
    case '5': return ex.extractDirectory(h.name, target.value, mode, h.mtime);
    default: return quotedError("unsupported archive member type for %s", h.name);
  }
}

}  // namespace

// Opens the archive before the destination, so an archive that cannot be opened leaves the
// destination untouched. Members are handled in archive order, and the first error stops the loop.
Error extractTar(const TarOptions& o, Writer& names) {
  Result<std::unique_ptr<TarSource>> src = openTarReader(o);
  if (!src.ok()) return src.err;
  TarSource& s = *src.value;
  Extraction ex;
  Error err = ex.begin(o.directory);
  TarHeader h;
  const bool namesTerminal = o.verbose && isTerminal(names.fd());
  while (!err && s.tar->next(&h, &err)) err = extractMember(ex, *s.tar, h, o, names, namesTerminal);
  // Runs only when every member went well; after an error, what was extracted so far stays as it
  // is.
  if (!err) err = ex.finish();
  (void)s.close();
  return err;
}

namespace {

Error runTar(const TarOptions& o, bool* noted) {
  // Names go to standard error because with -c standard output may be the archive itself.
  Writer names(2);
  // Notes go where the names go, so that each stands after its file's name.
  RunNote note = [&names, noted](const Error& e) {
    names << "tar: " << e.str() << "\n";
    *noted = true;
  };
  Error err;
  switch (o.op) {
    case 'c': err = createTar(o, names, note); break;
    case 'x': err = extractTar(o, names); break;
    // Only t is left here, as parseTarOptions lets no other operation through. The listing is the
    // command's result, so it goes to standard output.
    default: {
      Writer out(1);
      err = listTar(o, out);
      break;
    }
  }
  (void)names.flush();
  return err;
}

}  // namespace

int cmdTar(Args args) {
  Result<TarOptions> o = parseTarOptions(args);
  if (!o.ok()) return reportError("tar", o.err);
  // Set when a file changed while it was read: the archive is completed, but the run still ends
  // with status 1.
  bool noted = false;
  if (Error e = runTar(o.value, &noted)) return reportError("tar", e);
  return noted ? 1 : 0;
}

}  // namespace kez
