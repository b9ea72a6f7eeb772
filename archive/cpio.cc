/*
 * Writes newc cpio archives from a list of paths on standard input, and lists or extracts such
 * archives. cmdCpio parses the options and hands over to createCpio or readCpio. Writing goes path
 * by path through writeCpioPath into a CpioSink, whose first error sticks, and a successful run
 * ends with a trailer record. Reading loops in readCpioFrom over header, data and padding; all
 * three must be consumed exactly, or the next header is read from the wrong place. During
 * extraction CpioLinkSets carries state from member to member, so that names of one inode can end
 * as hard links.
 */
#include "archive/cpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "archive/archive_applets.h"
#include "archive/archive_safety.h"
#include "archive/tar_options.h"
#include "fileutils/dir_stack.h"
#include "fileutils/resolve_path.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/quote.h"
#include "frame/stat_fields.h"
#include "frame/temp_file.h"
#include "frame/terminal.h"
#include "frame/unique_fd.h"

namespace kez {

extern const char kCpioHelp[] =
    "Usage: cpio -o|-i|-t [-v] [-F ARCHIVE] [-H newc]\n"
    "Create, extract, or list newc cpio archives. Create mode reads one input path\n"
    "per line from standard input; extraction rejects escaping paths.";

namespace {

constexpr char kApplet[] = "cpio";
constexpr std::string_view kMagic = "070701";

// Zero bytes needed to reach the next multiple of 4. The outer modulo turns the 4 that an aligned
// count would give into 0: 114 gives 2, 116 gives 0.
uint64_t paddingAfter(uint64_t count) { return (4 - count % 4) % 4; }

}  // namespace

// ---- options ----

namespace {

// Numbered from the first free id, so that these never collide with the option letters, which are
// their own ids in the switch of parseCpioOptions.
enum : int { kOptFile = kArgFirstFreeId, kOptFormat };

// -F and -H stand here as whole words because they take a value; the entries without one map onto
// the letter that means the same. The last field is the message for a missing value.
constexpr LongOption kCpioLongs[] = {
    {"-F", kOptFile, ArgValue::kSeparate, "option %s requires an argument"},
    {"--file", kOptFile, ArgValue::kSeparate, "option %s requires an argument"},
    {"-H", kOptFormat, ArgValue::kSeparate, "only the newc format is supported"},
    {"--format", kOptFormat, ArgValue::kSeparate, "only the newc format is supported"},
    {"--make-directories", 'd'},
    {"--verbose", 'v'},
    {"--create", 'o'},
    {"--extract", 'i'},
    {"--list", 't'},
};

// The words come split byte by byte (expandShortOptions), so each is one
// letter or one whole word, and an unknown one is named as the byte it was.
// Operands are reported in place: before "--" they are unsupported options,
// after it unexpected.
const ArgSyntax kCpioSyntax{
    .letters = "oitvd",
    .longs = kCpioLongs,
    .clusters = false,
    .operandsInline = true,
    .invalidWord = "unsupported option %q",
};

}  // namespace

// Reduces the operation letters to one: 't' wins over 'i' in either order, so "-it" and "-ti" both
// list, while 'o' together with 'i' or 't' is refused. Repeating a letter is harmless.
Result<CpioOptions> parseCpioOptions(const Args& args) {
  Args words = expandShortOptions(args, "FH");
  ArgWalker w(words, kCpioSyntax);
  CpioOptions o;
  const Error multiple = Error::text("multiple operations specified");
  while (w.next()) {
    switch (w.id()) {
      case kOptFile: o.archive = w.value(); break;
      case kOptFormat:
        if (w.value() != "newc") return Error::text("only the newc format is supported");
        break;
      case 'd': break;  // Parent directories are always made.
      case 'v': o.verbose = true; break;
      case 'o':
        if (o.op != 0 && o.op != 'o') return multiple;
        o.op = 'o';
        break;
      case 'i':
        if (o.op == 'o') return multiple;
        // Set only when nothing was chosen yet, so that -i after -t does not turn a listing into
        // an extraction.
        if (o.op == 0) o.op = 'i';
        break;
      case 't':
        if (o.op == 'o') return multiple;
        o.op = 't';
        break;
      case kArgOperand: return w.fail(kCpioSyntax.invalidWord);
    }
  }
  // The loop ends in the same way for the last word and for a bad one, so the failure has to be
  // asked for before the result is used.
  if (w.failed()) return w.error();
  if (std::vector<std::string> rest = w.takeOperands(); !rest.empty())
    return quotedError("unexpected operand %s", rest[0]);
  if (o.op == 0) return Error::text("one of -o, -i, or -t is required");
  return o;
}

// ---- writing ----

bool nextCpioInputPath(LineScanner& lines, std::string_view* path) {
  std::string_view line;
  while (lines.next(&line)) {
    // One carriage return is dropped, so lists with CRLF line ends work; a line that held nothing
    // else becomes empty and is passed over like a blank one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) {
      *path = line;
      return true;
    }
  }
  // Also reached when reading failed: callers must look at lines.err() to tell that from the end
  // of the list.
  return false;
}

Result<std::vector<std::string>> cpioInputPaths(Reader& r) {
  std::vector<std::string> paths;
  LineScanner lines = newLineScanner(r);
  std::string_view path;
  while (nextCpioInputPath(lines, &path)) paths.emplace_back(path);
  // A read error discards the paths gathered so far, so a partial list is never taken for the
  // whole one.
  if (lines.err()) return lines.err();
  return paths;
}

std::string cpioMemberName(std::string_view path) { return zipMemberName(path); }

CpioSink::CpioSink(WriteCloser& out, size_t bufferSize) : out_(out), cap_(bufferSize) {
  buf_.reserve(cap_);
}

// Keeps the bytes in order: what is held goes out before a piece that does not fit. With a
// capacity of 10 and 8 bytes held, 5 more flush the 8 and are then held; 2 more would just fill
// the buffer and stay. After a failure nothing more is written and the same error comes back.
Error CpioSink::write(std::string_view data) {
  if (err_) return err_;
  if (buf_.size() + data.size() > cap_) {
    if (Error e = flush()) return e;
    // The buffer is empty here, so a piece of at least its size can go straight out without a copy
    // and without overtaking anything.
    if (data.size() >= cap_) {
      err_ = out_.write(data);
      return err_;
    }
  }
  buf_.append(data);
  return {};
}

// The buffer is emptied even on failure, since err_ blocks later writes anyway. Calling this again
// after an error returns that error without another attempt.
Error CpioSink::flush() {
  if (!err_ && !buf_.empty()) err_ = out_.write(buf_);
  buf_.clear();
  return err_;
}

Result<uint32_t> cpioUint32(uint64_t v, std::string_view what) {
  // The largest 32-bit value itself still fits: 4294967295 passes and 4294967296 fails.
  if (v > UINT32_MAX) {
    return Error::text(
        strf("%.*s exceeds the newc format limit", static_cast<int>(what.size()), what.data()));
  }
  return static_cast<uint32_t>(v);
}

Result<uint32_t> cpioInt64ToUint32(int64_t v, std::string_view what) {
  // Tested before the cast, which would turn -1 into a huge number and report it as too large
  // instead of negative.
  if (v < 0) {
    return Error::text(strf("%.*s is negative", static_cast<int>(what.size()), what.data()));
  }
  return cpioUint32(static_cast<uint64_t>(v), what);
}

Result<uint32_t> cpioIntToUint32(int v, std::string_view what) {
  return cpioInt64ToUint32(v, what);
}

Error writeCpioPadding(CpioSink& out, uint64_t count) {
  static constexpr char kZeros[4] = {};
  return out.write(std::string_view(kZeros, paddingAfter(count)));
}

// Writes the fixed part, the name with its NUL and the padding, which leaves the output ready for
// the member's data. Used for the trailer too.
Error writeCpioHeader(CpioSink& out, const CpioHeader& h) {
  // The NUL is counted in the stored length, so a name must stay one byte below the maximum;
  // readCpioHeader accepts a stored length up to the maximum itself.
  if (h.name.empty() || h.name.size() >= kCpioMaxNameSize)
    return Error::text("invalid cpio member name");
  uint32_t nameSize = static_cast<uint32_t>(h.name.size() + 1);
  // The order is that of the archive; readCpioHeader picks the values out by the same positions,
  // so the two must change together.
  const uint32_t fields[13] = {h.ino,       h.mode,     h.uid,      h.gid,      h.nlink,
                               h.mtime,     h.filesize, h.devmajor, h.devminor, h.rdevmajor,
                               h.rdevminor, nameSize,   0};
  char head[kCpioHeaderSize + 1];
  memcpy(head, kMagic.data(), kMagic.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  char* p = head + kMagic.size();
  for (uint32_t v : fields) {
    // Eight digits from the highest four bits down, leading zeros included: 10 becomes 0000000A.
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(v >> shift) & 0xf];
  }
  if (Error e = out.write(std::string_view(head, kCpioHeaderSize))) return e;
  if (Error e = out.write(std::string_view(h.name.c_str(), h.name.size() + 1))) return e;
  // Header and name are padded as one run, not separately. For the name "abc" that is 110 + 4 =
  // 114 bytes, so 2 zeros follow.
  return writeCpioPadding(out, kCpioHeaderSize + nameSize);
}

// Archives one path under the given member name. The checks on type and field ranges and the
// opening of the file come before the header, so a path refused by them leaves no bytes in the
// archive. A later failure can leave a partial member.
Error writeCpioPath(CpioSink& out, const std::string& path, const std::string& name, bool verbose,
                    bool readEmpty, Error* changed) {
  struct stat st;
  // lstat, so that a symbolic link is archived as a link and not as the file it points to.
  if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("lstat", path);
  CpioHeader h;
  h.name = name;
  // The range checks know only the field's name; this puts the path in front of it.
  auto fail = [&](const Error& e) {
    return Error::text(strf("%s: %s", path.c_str(), e.str().c_str()));
  };
  Result<uint32_t> v = cpioUint32(st.st_ino, "inode number");
  if (!v.ok()) return fail(v.err);
  h.ino = v.value;
  v = cpioUint32(st.st_nlink, "link count");
  if (!v.ok()) return fail(v.err);
  h.nlink = v.value;
  v = cpioInt64ToUint32(st.st_mtim.tv_sec, "modification time");
  if (!v.ok()) return fail(v.err);
  h.mtime = v.value;
  uint64_t dev = st.st_dev;
  // Splits the device number into major and minor: 0x801 gives 8 and 1. Bits 8 to 19 are the
  // major; the minor takes the low 8 bits and bits 20 to 31, moved down next to them. Together
  // with the inode number the pair identifies a hard-linked file on extraction.
  h.devmajor = static_cast<uint32_t>((dev >> 8) & 0xfff);
  h.devminor = static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & 0xfff00));
  h.mode = st.st_mode;
  h.uid = st.st_uid;
  h.gid = st.st_gid;

  std::string linkText;
  ExaminedFile file;
  if (S_ISDIR(st.st_mode)) {
    h.filesize = 0;
  } else if (S_ISLNK(st.st_mode)) {
    Result<std::string> t = readLinkTextAt(AT_FDCWD, path.c_str(), path);
    if (!t.ok()) return t.err;
    linkText = std::move(t.value);
    // The size of the text actually read, not st_size, so that the header agrees with the bytes
    // that follow it.
    h.filesize = static_cast<uint32_t>(linkText.size());
  } else if (!S_ISREG(st.st_mode)) {
    return quotedError("unsupported file type for %s", path);
  } else {
    // Checked before the cast, which would otherwise store a file of 4 GiB with size 0.
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX)
      return quotedError("file is too large for newc: %s", path);
    h.filesize = static_cast<uint32_t>(st.st_size);
    file = openExaminedFile(AT_FDCWD, path.c_str(), path, &st);
    if (file.changed) return Error::text(strf("file changed while archiving: %s", path.c_str()));
    if (file.err) return file.err;
  }

  // From here the size is fixed in the output: a reader finds the next header by counting filesize
  // bytes and their padding.
  if (Error e = writeCpioHeader(out, h)) return e;
  // Only a regular file has a descriptor. The other branch serves links and directories; for a
  // directory linkText is empty and nothing is added.
  if (file.fd.valid()) {
    if (Error e = copyArchivedFile(
            file, path, st, readEmpty, [&out](std::string_view d) { return out.write(d); },
            changed))
      return e;
  } else if (Error e = out.write(linkText)) {
    return e;
  }
  if (Error e = writeCpioPadding(out, h.filesize)) return e;
  if (verbose) {
    std::string line = name;
    line.push_back('\n');
    // The names go to standard error because standard output may be carrying the archive.
    if (Error e = writeAll(2, line, "/dev/stderr")) return e;
  }
  return {};
}

// Two ways to feed one loop: paths collected and checked beforehand, or taken from the scanner as
// they arrive. A path that fails ends the run; a file that only changed is passed to note and the
// run continues.
Error createCpio(const CpioOptions& o, const RunNote& note) {
  Input in(0, "-", false);
  LineScanner lines = newLineScanner(in);
  // Into a file, the whole list is judged before the archive is made, so
  // that a refused archive is never made or cut. To standard output each
  // path is archived as its line comes, while the program that lists them
  // still walks its tree.
  std::vector<std::string> listed;
  const bool streamed = o.archive == "-";
  if (!streamed) {
    Result<std::vector<std::string>> paths = cpioInputPaths(in);
    if (!paths.ok()) return paths.err;
    listed = std::move(paths.value);
    if (listed.empty()) return Error::text("no input paths");
    // Borrows tar's check of create sources; only the archive name and the member list are filled
    // in for it.
    TarOptions check;
    check.archive = o.archive;
    check.members = listed;
    if (Error e = validateTarCreateSources(".", check)) return e;
  }
  Result<std::unique_ptr<WriteCloser>> output = createArchiveOutput(o.archive);
  if (!output.ok()) return output.err;
  CpioSink out(*output.value);
  Error err;
  const bool readEmpty = emptyFileReadsForced();
  size_t count = 0;
  std::string path;
  for (;;) {
    if (streamed) {
      std::string_view line;
      if (!nextCpioInputPath(lines, &line)) {
        err = lines.err();
        break;
      }
      path.assign(line);
    } else if (count < listed.size()) {
      path = std::move(listed[count]);
    } else {
      break;
    }
    ++count;
    Error changed;
    err = writeCpioPath(out, path, cpioMemberName(path), o.verbose, readEmpty, &changed);
    if (err) break;
    if (changed) note(changed);
  }
  // Only the streamed way can get here with no paths, as an empty collected list was refused
  // earlier. A read error on the list takes precedence.
  if (!err && count == 0) err = Error::text("no input paths");
  // The trailer is written only after success, so an archive cut short by a failure lacks it and
  // readCpioFrom reports it as missing.
  if (!err) {
    CpioHeader trailer;
    trailer.name = kCpioTrailerName;
    err = writeCpioHeader(out, trailer);
  }
  // What was written stays, also in front of a failure.
  Error flushed = out.flush();
  // The first error is the one returned; flushing and closing still happen after it, and their own
  // errors count only when nothing failed before.
  if (!err) err = flushed;
  Error closed = output.value->close();
  return err ? err : closed;
}

// ---- reading ----

CpioSource::CpioSource(Reader& in, size_t bufferSize)
    : in_(in), buf_(new char[bufferSize]), cap_(bufferSize) {}

// May return fewer bytes than asked for, as it hands out what is buffered before reading again.
// Callers that need an exact count loop, as skip does, or use readFull.
ssize_t CpioSource::read(char* buf, size_t n, Error* err) {
  if (n == 0) return 0;
  if (pos_ == len_) {
    // Nothing is buffered at this point, so a large request can read straight into the caller's
    // memory without losing the order.
    if (n >= cap_) return in_.read(buf, n, err);
    ssize_t got = in_.read(buf_.get(), cap_, err);
    if (got <= 0) return got;
    pos_ = 0;
    len_ = static_cast<size_t>(got);
  }
  size_t k = std::min(n, len_ - pos_);
  memcpy(buf, buf_.get() + pos_, k);
  pos_ += k;
  return static_cast<ssize_t>(k);
}

// Moves forward by reading and discarding, which also works on a pipe. Input that ends before n
// bytes are passed is an error, while n = 0 reads nothing.
Error CpioSource::skip(uint64_t n) {
  char scratch[4096];
  while (n > 0) {
    // The minimum is taken in 64 bits and narrowed afterwards, so a large n cannot be cut on the
    // way.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    Error err;
    ssize_t got = read(scratch, want, &err);
    if (got < 0) return err;
    if (got == 0) return unexpectedEof();
    n -= static_cast<uint64_t>(got);
  }
  return {};
}

Error skipCpioPadding(CpioSource& in, uint64_t count) { return in.skip(paddingAfter(count)); }

Error skipCpioData(CpioSource& in, uint64_t size) {
  if (Error e = in.skip(size)) return e;
  return skipCpioPadding(in, size);
}

// Reads one header, its name and the padding after them, leaving the input at the member's data.
// *end is set only when the input stops before the first byte of a header; stopping inside one is
// an error.
Error readCpioHeader(CpioSource& in, CpioHeader* h, bool* end) {
  *end = false;
  char head[kCpioHeaderSize];
  size_t got = 0;
  if (Error e = readFull(in, head, sizeof head, &got, true)) {
    // Both conditions matter: with some bytes already read, the end of input means a header cut
    // short.
    if (got == 0 && e.str() == eofError().str()) {
      *end = true;
      return {};
    }
    return e;
  }
  if (std::string_view(head, kMagic.size()) != kMagic)
    return Error::text("unsupported cpio format");
  uint32_t fields[13];
  for (size_t f = 0; f < 13; ++f) {
    uint32_t v = 0;
    for (size_t k = 0; k < 8; ++k) {
      // Field f starts at byte 6 + 8 * f, so the name length, field 11, starts at 94. Eight digits
      // fill 32 bits exactly and v cannot overflow.
      int d = hexDigitValue(head[kMagic.size() + f * 8 + k]);
      if (d < 0) return Error::text("invalid cpio header");
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    fields[f] = v;
  }
  *h = CpioHeader{};
  h->ino = fields[0];
  h->mode = fields[1];
  h->uid = fields[2];
  h->gid = fields[3];
  h->nlink = fields[4];
  h->mtime = fields[5];
  h->filesize = fields[6];
  h->devmajor = fields[7];
  h->devminor = fields[8];
  h->rdevmajor = fields[9];
  h->rdevminor = fields[10];
  uint32_t nameSize = fields[11];
  // Bounds the length before memory is set aside for the name. The smallest value is 1, for the
  // NUL alone, which the test for an empty name refuses afterwards.
  if (nameSize < 1 || nameSize > kCpioMaxNameSize)
    return Error::text("invalid cpio member name length");
  std::string name(nameSize, '\0');
  if (Error e = readFull(in, name.data(), nameSize)) return e;
  if (name.back() != '\0') return Error::text("unterminated cpio member name");
  name.pop_back();
  // A NUL inside would make the name end early wherever it is passed on as a C string, so the name
  // checked and the name used could differ.
  if (name.empty() || name.find('\0') != std::string::npos)
    return Error::text("invalid cpio member name");
  h->name = std::move(name);
  return skipCpioPadding(in, kCpioHeaderSize + nameSize);
}

namespace {

// A symbolic link member, made directly at its target and only where
// nothing exists.
Error extractCpioSymlink(CpioSource& in, const ExtractDestination& dest, const std::string& target,
                         const CpioHeader& h) {
  // The text is held in memory as a whole, so its size is limited before the string is made. Only
  // the data is consumed here; the padding is left to readCpioFrom.
  if (h.filesize > kCpioMaxLinkText)
    return quotedError("symbolic link target is too long for %s", h.name);
  std::string text(h.filesize, '\0');
  if (Error e = readFull(in, text.data(), text.size())) return e;
  return makeArchiveSymlink(dest, target, h.name, text);
}

// Writers store a hard-linked file's data once, with one of its names
// (commonly the last, some the first), and its other names as empty members
// of the same inode. An empty name that comes before the data is extracted
// as it comes and remembered; when a name of the same inode brings the
// data, each of them is replaced by a hard link to the file that received
// it. An empty name that comes after the data is made a hard link to that
// file at once. So every name ends as one file with the data, whatever the
// order. Names that carry data of their own stay files of their own.
class CpioLinkSets {
 public:
  // Called before a regular member is extracted: a later empty name of a set
  // whose data is on disk already becomes a link to that file (*done).
  // Anything but a regular file at target is left to the extraction, which
  // refuses it.
  Error linkToData(const ExtractDestination& dest, const CpioHeader& h, const std::string& target,
                   bool* done) {
    *done = false;
    // Leaves to the normal extraction whatever is not an empty name of a set: files with one link,
    // names that bring data, and the destination itself.
    if (h.nlink < 2 || h.filesize != 0 || isDestination(dest, target)) return {};
    auto it = data_.find(keyOf(h));
    if (it == data_.end()) return {};
    const OnDisk& data = it->second;
    // The recorded path is looked up afresh, because members extracted in the meantime may have
    // changed what stands there.
    Result<TargetDir> s = ensureTarParents(dest, data.target);
    if (!s.ok()) return s.err;
    struct stat st;
    bool missing;
    if (Error e = statTarget(s.value, &st, &missing)) return e;
    // A later member put something else there: the name waits as the ones
    // before the data do.
    if (missing || st.st_dev != data.dev || st.st_ino != data.ino) {
      data_.erase(it);
      return {};
    }
    Result<TargetDir> t = ensureTarParents(dest, target);
    if (!t.ok()) return t.err;
    if (Error e = statTarget(t.value, &st, &missing)) return e;
    if (!missing && !S_ISREG(st.st_mode)) return {};
    *done = true;
    if (!missing) {
      // The target is the data's file already, for instance when the same name is repeated without
      // data. Removing it could take away the last name of that file.
      if (st.st_dev == data.dev && st.st_ino == data.ino) return {};
      // linkat does not replace an existing name, so the old file has to go first.
      if (Error e = removeAt(t.value.fd, t.value.name, target)) return e;
    }
    return linkAt(s.value, t.value, data.target, target);
  }

  // Called after a regular member was extracted at target.
  Error extracted(const ExtractDestination& dest, const CpioHeader& h, const std::string& target) {
    // Example: empty "a" and "b" with link count 3 are put in waiting_; then "c" of the same inode
    // brings 5 bytes, is recorded in data_, and "a" and "b" become links to it. A later empty "d"
    // would be handled by linkToData.
    if (h.nlink < 2) return {};
    Key key = keyOf(h);
    Result<TargetDir> t = ensureTarParents(dest, target);
    if (!t.ok()) return t.err;
    struct stat st;
    bool missing;
    if (Error e = statTarget(t.value, &st, &missing)) return e;
    if (missing) return {};
    if (h.filesize == 0) {
      waiting_[key].push_back({target, st.st_dev, st.st_ino});
      return {};
    }
    // A later name with data of its own takes over the record, so empty names after it are linked
    // to the newest file.
    data_[key] = {target, st.st_dev, st.st_ino};
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return {};
    // Taken out of the map before linking, so a second data member of the same inode does not go
    // through these names again.
    std::vector<OnDisk> names = std::move(it->second);
    waiting_.erase(it);
    return linkAll(dest, t.value, target, names);
  }

 private:
  // Inode numbers are unique only within one device, hence all three values. The comparison gives
  // the order that std::map needs.
  struct Key {
    uint32_t major, minor, ino;
    auto operator<=>(const Key&) const = default;
  };
  // A name extracted, and the file it was when extracted.
  struct OnDisk {
    std::string target;
    dev_t dev;
    ino_t ino;
  };

  static Key keyOf(const CpioHeader& h) { return {h.devmajor, h.devminor, h.ino}; }

  static Error linkAt(const TargetDir& s, const TargetDir& t, const std::string& source,
                      const std::string& target) {
    int r;
    do {
      // Works relative to the two open directories, and flag 0 means that a symbolic link at the
      // source is not followed. The full paths serve only the error message.
      r = ::linkat(s.fd, s.name.c_str(), t.fd, t.name.c_str(), 0);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return Error::fromErrno("link", source, target);
    return {};
  }

  // s: the directory of the data's file, held open while it lives, whatever
  // the look-ups below keep.
  static Error linkAll(const ExtractDestination& dest, const TargetDir& s,
                       const std::string& source, const std::vector<OnDisk>& names) {
    for (const OnDisk& w : names) {
      // The data can arrive under a name that was waiting itself. Removing that name would remove
      // the file the others are to be linked to.
      if (w.target == source) continue;
      Result<TargetDir> t = ensureTarParents(dest, w.target);
      if (!t.ok()) return t.err;
      struct stat st;
      bool missing;
      if (Error e = statTarget(t.value, &st, &missing)) return e;
      // A later member put something else there: that one stays.
      if (missing || st.st_dev != w.dev || st.st_ino != w.ino) continue;
      if (Error e = removeAt(t.value.fd, t.value.name, w.target)) return e;
      if (Error e = linkAt(s, t.value, source, w.target)) return e;
    }
    return {};
  }

  std::map<Key, std::vector<OnDisk>> waiting_;  // empty names before the data
  std::map<Key, OnDisk> data_;                  // the file that holds the data
};

// Consumes the member's data but not its padding, which the caller skips. Any failure ends the
// whole extraction.
Error extractCpioMember(Extraction& ex, CpioSource& in, const CpioHeader& h, CpioLinkSets& sets) {
  const ExtractDestination& dest = ex.destination();
  Result<std::string> target = safeTarTarget(dest.path(), h.name);
  if (!target.ok()) return target.err;
  mode_t mode = fileModeFromOctal(h.mode);
  struct timespec modified = {static_cast<time_t>(h.mtime), 0};
  // The type bits of the mode choose the way; anything but a directory, regular file or symbolic
  // link, such as a device or FIFO, is refused.
  switch (h.mode & 0170000) {
    case 0040000:
      if (h.filesize != 0) return quotedError("directory member has data: %s", h.name);
      return ex.extractDirectory(h.name, target.value, mode, modified);
    case 0100000: {
      bool linked;
      if (Error e = sets.linkToData(dest, h, target.value, &linked)) return e;
      // A linked name is always an empty member, so there is no data to consume and no size to
      // add.
      if (linked) return {};
      ArchiveMember m;
      m.size = h.filesize;
      m.modified = modified;
      m.name = h.name;
      if (Error e = extractArchiveRegular(in, dest, target.value, m, mode)) return e;
      ex.addSize(h.filesize);
      return sets.extracted(dest, h, target.value);
    }
    case 0120000: return extractCpioSymlink(in, dest, target.value, h);
    default: return quotedError("unsupported archive member type for %s", h.name);
  }
}

}  // namespace

// Lists for 't' and extracts for 'i' in the same loop, so both apply the same header, size and
// trailer checks.
Error readCpioFrom(Reader& raw, const CpioOptions& o, Writer& out) {
  CpioSource in(raw);
  Extraction ex;
  CpioLinkSets sets;
  bool extract = o.op == 'i';
  const bool terminal = !extract && isTerminal(out.fd());
  if (extract) {
    if (Error e = ex.begin(o.directory)) return e;
  }
  for (;;) {
    CpioHeader h;
    bool end = false;
    if (Error e = readCpioHeader(in, &h, &end)) return e;
    // An input that ends neatly between two members still counts as cut short, because only the
    // trailer marks the end.
    if (end) return Error::text("missing cpio trailer");
    if (h.name == kCpioTrailerName) {
      if (h.filesize != 0) return Error::text("invalid cpio trailer");
      // Parsing stops here; members placed after the trailer are not looked at.
      break;
    }
    // Asked before the data is skipped or extracted, and for listings as well.
    if (Error e = ex.checkSize(h.filesize)) return e;
    if (!extract) {
      writeListedName(out, h.name, terminal);
      // Stops at the first failed write instead of reading the rest of the archive for a listing
      // nobody receives.
      if (out.err()) return out.err();
      if (Error e = skipCpioData(in, h.filesize)) return e;
      continue;
    }
    if (Error e = extractCpioMember(ex, in, h, sets)) return e;
    // Extraction has consumed the data already, so only the padding is left; the listing above has
    // to skip both.
    if (Error e = skipCpioPadding(in, h.filesize)) return e;
  }
  // Reached only after a valid trailer: a failed extraction returns earlier and does not go
  // through finish.
  return extract ? ex.finish() : Error();
}

Error readCpio(const CpioOptions& o, Writer& out) {
  Result<Input> in = openInput(o.archive);
  if (!in.ok()) return in.err;
  Error err = readCpioFrom(in.value, o, out);
  (void)in.value.close();
  return err;
}

int cmdCpio(Args args) {
  Result<CpioOptions> o = parseCpioOptions(args);
  if (!o.ok()) return reportError(kApplet, o.err);
  if (o.value.op == 'o') {
    bool noted = false;
    // The message appears when the file is met and archiving goes on; noted only makes the final
    // status 1.
    RunNote note = [&noted](const Error& e) {
      fatalf(kApplet, "%s", e.str().c_str());
      noted = true;
    };
    if (Error e = createCpio(o.value, note)) return reportError(kApplet, e);
    return noted ? 1 : 0;
  }
  // Names listed before a failure are shown before its message.
  Writer out(1);
  Error err = readCpio(o.value, out);
  Error flushed = out.flush();
  // A read error takes precedence over a failed flush, so one message at most is reported.
  if (Error e = err ? err : flushed) return reportError(kApplet, e);
  return 0;
}

}  // namespace kez
