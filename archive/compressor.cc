#include "archive/compressor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "archive/archive_applets.h"
#include "archive/gzip_stream.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/temp_file.h"

namespace kez {

extern const char kGzipHelp[] =
    "Usage: gzip [OPTION]... [FILE]...\n"
    "Compress or decompress gzip streams, with Deflate from the zlib library.\n"
    "Decompressed output is limited to 64 GiB per input stream.\n"
    "\n"
    "Options:\n"
    "  -d        decompress\n"
    "  -c        write to standard output\n"
    "  -k        keep input files\n"
    "  -f        replace existing output files\n"
    "  --help    show this help";

extern const char kGunzipHelp[] =
    "Usage: gunzip [OPTION]... [FILE]...\n"
    "Decompress gzip streams. With no FILE, read stdin and write stdout.\n"
    "Decompressed output is limited to 64 GiB per input stream.\n"
    "\n"
    "Options:\n"
    "  -c        write to standard output\n"
    "  -k        keep input files\n"
    "  -f        replace existing output files\n"
    "  --help    show this help";

namespace {

// The output files' buffer: the copy hands over 32 KiB pieces, the disk
// takes larger ones better.
constexpr size_t kOutputBuffer = 128 * 1024;

// How one family of applets names, writes and reads its files.
struct FileFormat {
  std::function<Result<std::string>(const std::string& input)> decompressedName;
  std::string suffix;
  std::function<Result<std::unique_ptr<WriteCloser>>(WriteCloser& out, const std::string& input)>
      newWriter;
  std::function<Result<std::unique_ptr<Reader>>(Reader& in)> newReader;
};

char* copyBuffer() {
  static std::unique_ptr<char[]> buf(new char[kCodecCopyBlock]);
  return buf.get();
}

Error compressInto(Reader& in, WriteCloser& w) {
  char* buf = copyBuffer();
  Error err;
  for (;;) {
    ssize_t n = in.read(buf, kCodecCopyBlock, &err);
    if (n < 0) return err;
    if (n == 0) return {};
    if (Error e = w.write(std::string_view(buf, static_cast<size_t>(n)))) return e;
  }
}

}  // namespace

Error copyDecompressed(Reader& r, WriteCloser& out, uint64_t limit) {
  char* buf = copyBuffer();
  uint64_t copied = 0;
  Error err;
  for (;;) {
    uint64_t room = limit + 1 - copied;
    size_t want = room < kCodecCopyBlock ? static_cast<size_t>(room) : kCodecCopyBlock;
    if (want == 0) break;
    ssize_t n = r.read(buf, want, &err);
    if (n < 0) return err;
    if (n == 0) break;
    if (Error e = out.write(std::string_view(buf, static_cast<size_t>(n)))) return e;
    copied += static_cast<uint64_t>(n);
  }
  if (copied > limit) return Error::text("decompressed data exceeds the 64 GiB limit");
  return {};
}

namespace {

// Whether a derived output name can be a file of its own: "dir/.gz" would
// give "dir/", whose temporary file and rename would land on "dir/dir".
bool namesAFile(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

Error notRegular(const std::string& input) { return Error::text(input + " is not a regular file"); }

// A named input that becomes a file of its own must be a regular file: a
// device, FIFO or socket would be read (or waited on) and then removed. The
// one opener of such files (a last symbolic link followed) refuses them
// without waiting and before a byte is read: unopened when its look sees
// them, and on the open descriptor when the name changed between its look
// and its open. st gets the status of the file opened.
Result<Input> openRegularInput(const std::string& input, struct stat& st) {
  RegularFileResult fd = openRegularFile(input, LastLink::kFollow, &st);
  if (fd.failure == RegularFileFailure::kNotRegular) return notRegular(input);
  if (!fd.ok()) return fd.err;
  return Input(fd.value.release(), input, true);
}

// The finished output stands for its input: the input's permission bits
// (without set-user-ID and set-group-ID, which a copy must not carry), its
// modification time and, for root, its owner. They are set on the open
// file after its last byte, so the rename shows the output complete.
Error takeAttributes(FdWriter& out, const std::string& path, const struct stat& st) {
  if (Error e = out.flush()) return e;
  int fd = out.fd();
  // An owner the system cannot give (an unmapped id) leaves the file root's,
  // as a copy by anyone else would be; the data is not lost for it.
  if (::geteuid() == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
  if (::fchmod(fd, st.st_mode & 01777) != 0) return Error::fromErrno("chmod", path);
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::futimens(fd, times) != 0) return Error::fromErrno("utimes", path);
  return {};
}

Error transformFile(const FileFormat& f, const std::string& input, bool decompress, bool toStdout,
                    bool force, bool keep, PendingFiles& files) {
  // Set for a named regular input whose output is a file of its own.
  struct stat inputStat;
  bool fromFile = !toStdout && input != "-";
  Result<Input> in = fromFile ? openRegularInput(input, inputStat) : openInput(input);
  if (!in.ok()) return in.err;
  // A named file read while another writer changes it is said, and
  // neither its output nor its removal follows: the output would hold a
  // mixture, and the input is the only whole copy.
  bool watched = fromFile;
  if (!fromFile && input != "-")
    watched = ::fstat(in.value.fd(), &inputStat) == 0 && S_ISREG(inputStat.st_mode);
  std::string output;
  if (toStdout || input == "-") {
    output = "-";
  } else if (decompress) {
    Result<std::string> name = f.decompressedName(input);
    if (!name.ok()) return name.err;
    if (!namesAFile(name.value)) return quotedError("cannot derive an output name from %s", input);
    output = std::move(name.value);
  } else {
    output = input + f.suffix;
  }
  Result<CodecOutput> opened = openCodecOutput(output, force, files);
  if (!opened.ok()) return opened.err;
  CodecOutput& out = opened.value;

  Error err;
  if (decompress) {
    Result<std::unique_ptr<Reader>> r = f.newReader(in.value);
    if (!r.ok()) {
      err = r.err;
    } else {
      err = copyDecompressed(*r.value, *out.writer);
    }
  } else {
    Result<std::unique_ptr<WriteCloser>> w = f.newWriter(*out.writer, input);
    if (!w.ok()) {
      err = w.err;
    } else {
      err = compressInto(in.value, *w.value);
      Error closeErr = w.value->close();
      if (!err) err = closeErr;
    }
  }
  if (!err && watched) {
    FileChange change;
    err = fileChangeSince(in.value.fd(), input, inputStat, &change);
    if (!err && change != FileChange::kNone)
      err = Error::text(strf("input %s while being %s", fileChangeWord(change).data(),
                             decompress ? "decompressed" : "compressed"));
  }
  if (!err && fromFile) err = takeAttributes(*out.file, out.finalPath, inputStat);
  // The pending file's descriptor is its own: this only flushes.
  Error closeErr = out.writer->close();
  if (!err) err = closeErr;
  if (!err && out.pending.fd() >= 0) {
    // Without -f the output was absent when the run began; one that came
    // meanwhile is not replaced.
    err = out.pending.publish(out.finalName, out.finalPath, force);
    if (err.code() == EEXIST && !force) err = Error::text("output file exists");
  }
  // A pending file not published is removed with out.
  if (err) return err;
  if (input == "-" || output == "-" || keep) return {};
  if (Error e = in.value.close()) return e;
  if (::unlink(input.c_str()) != 0) return Error::fromErrno("remove", input);
  return {};
}

FileFormat codecFormat(const Codec& c) {
  FileFormat f;
  f.decompressedName = [&c](const std::string& input) { return codecOutputName(c, input); };
  f.suffix = c.suffix;
  f.newWriter = [&c](WriteCloser& out, const std::string&) { return c.newWriter(out); };
  f.newReader = c.newReader;
  return f;
}

Result<std::string> gzipOutputName(const std::string& input) {
  if (input.ends_with(".gz")) return input.substr(0, input.size() - 3);
  if (input.ends_with(".tgz")) return input.substr(0, input.size() - 4) + ".tar";
  return Error::text("unknown suffix -- use -c");
}

// The modification time a gzip header records for input: 0 for standard
// input, an input that cannot be examined, a time not after 1970, or one
// beyond what the field holds.
uint32_t gzipMtime(const std::string& input) {
  if (input == "-") return 0;
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0 || (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0)) return 0;
  if (st.st_mtim.tv_sec > static_cast<time_t>(UINT32_MAX)) return 0;
  return static_cast<uint32_t>(st.st_mtim.tv_sec);
}

const FileFormat& gzipFormat() {
  static const FileFormat f = [] {
    FileFormat g;
    g.decompressedName = gzipOutputName;
    g.suffix = ".gz";
    g.newWriter = [](WriteCloser& out,
                     const std::string& input) -> Result<std::unique_ptr<WriteCloser>> {
      std::string name = input == "-" ? std::string() : baseName(input);
      Result<std::unique_ptr<GzipWriter>> w = GzipWriter::create(out, name, gzipMtime(input));
      if (!w.ok()) return w.err;
      return std::unique_ptr<WriteCloser>(std::move(w.value));
    };
    g.newReader = [](Reader& in) -> Result<std::unique_ptr<Reader>> {
      Result<std::unique_ptr<GzipReader>> r = GzipReader::open(in);
      if (!r.ok()) return r.err;
      return std::unique_ptr<Reader>(std::move(r.value));
    };
    return g;
  }();
  return f;
}

struct CodecOptions {
  bool toStdout = false, decompress = false, force = false, keep = false;
  std::vector<std::string> operands;
};

constexpr int kDashWord = kArgFirstFreeId;

Result<CodecOptions> parseCodecOptions(const Args& args, bool decompress, bool quietLetter) {
  // "--name" is a cluster whose first letter is "-", which no applet knows.
  ArgSyntax syntax{.letters = quietLetter ? "cdfkq" : "cdfk"};
  syntax.special = [](std::string_view w) {
    return w.size() > 2 && w.starts_with("--") ? kDashWord : kArgPass;
  };
  ArgWalker w(args, syntax);
  CodecOptions o;
  o.decompress = decompress;
  while (w.next()) {
    switch (w.id()) {
      case 'c': o.toStdout = true; break;
      case 'd': o.decompress = true; break;
      case 'f': o.force = true; break;
      case 'k': o.keep = true; break;
      case kDashWord: return Error::text("invalid option -- '-'");
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  if (o.operands.empty()) {
    o.operands.push_back("-");
    o.toStdout = true;
  }
  return o;
}

int runCompressor(std::string_view applet, const FileFormat& f, bool decompress, bool quietLetter,
                  const Args& args) {
  Result<CodecOptions> parsed = parseCodecOptions(args, decompress, quietLetter);
  if (!parsed.ok()) return reportError(applet, parsed.err);
  const CodecOptions& o = parsed.value;
  int status = 0;
  PendingFiles files;
  for (const std::string& input : o.operands) {
    if (Error e = transformFile(f, input, o.decompress, o.toStdout, o.force, o.keep, files))
      status = reportError(applet, Error::wrap(input, e));
  }
  return status;
}

}  // namespace

Result<std::string> codecOutputName(const Codec& c, const std::string& input) {
  std::vector<const std::pair<std::string, std::string>*> keys;
  for (const auto& kv : c.suffixes) keys.push_back(&kv);
  std::stable_sort(keys.begin(), keys.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  for (const auto* kv : keys) {
    if (input.ends_with(kv->first))
      return input.substr(0, input.size() - kv->first.size()) + kv->second;
  }
  return Error::text("unknown suffix -- use -c");
}

Result<CodecOutput> openCodecOutput(const std::string& output, bool force, PendingFiles& files) {
  CodecOutput out;
  if (output == "-") {
    // Buffered like a file (decoders hand over small pieces); close()
    // flushes and leaves the descriptor open.
    out.writer = std::make_unique<FdWriter>(1, std::string(stdName(1)), false, kOutputBuffer);
    return out;
  }
  struct stat st;
  if (::lstat(output.c_str(), &st) == 0) {
    if (!force) return Error::text("output file exists");
  } else if (errno != ENOENT) {
    return Error::fromErrno("lstat", output);
  }
  std::string dir = dirName(output);
  Result<UniqueFd> dirFd = openFile(dir, O_PATH | O_DIRECTORY);
  if (!dirFd.ok()) return dirFd.err;
  out.dir = std::move(dirFd.value);
  out.finalName = baseName(output);
  out.finalPath = output;
  Result<PendingFile> pending = files.create(out.dir.get(), dir, kCompressorTempPrefix, 0600);
  if (!pending.ok()) return pending.err;
  out.pending = std::move(pending.value);
  auto file = std::make_unique<FdWriter>(out.pending.fd(), output, false, kOutputBuffer);
  out.file = file.get();
  out.writer = std::move(file);
  return out;
}

Error transformCodecFile(const Codec& c, const std::string& input, bool decompress, bool toStdout,
                         bool force, bool keep) {
  PendingFiles files;
  return transformFile(codecFormat(c), input, decompress, toStdout, force, keep, files);
}

Error transformGzipFile(const std::string& input, bool decompress, bool toStdout, bool keep,
                        bool force) {
  PendingFiles files;
  return transformFile(gzipFormat(), input, decompress, toStdout, force, keep, files);
}

int cmdCodec(std::string_view applet, const Codec& c, bool decompress, Args args) {
  return runCompressor(applet, codecFormat(c), decompress, true, args);
}

int cmdGzip(Args args) { return runCompressor("gzip", gzipFormat(), false, false, args); }

int cmdGunzip(Args args) {
  args.insert(args.begin(), "-d");
  return cmdGzip(std::move(args));
}

}  // namespace kez
