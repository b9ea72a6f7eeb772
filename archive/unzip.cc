// The unzip applet: lists a ZIP archive's entries or extracts them under the
// shared extraction rules, in central-directory order.
//
// Entries made by systems without Unix modes carry only the MS-DOS bits,
// from which the reader makes 0777 or 0666; those are reduced by the umask
// here, as for any file a program creates without a mode of its own, so that
// an archive cannot hand out world-writable files.
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_applets.h"
#include "archive/archive_safety.h"
#include "archive/zip.h"
#include "archive/zip_format.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/terminal.h"

namespace kez {

extern const char kUnzipHelp[] =
    "Usage: unzip [-l] [-d DIRECTORY] ARCHIVE [MEMBER]...\n"
    "List or safely extract ZIP archives. -l prints member names; extraction\n"
    "rejects paths and symbolic links that escape DIRECTORY.";

namespace {

constexpr char kApplet[] = "unzip";

// A link text longer than the system's path limit is refused; one byte more
// than that is read to tell.
constexpr size_t kMaxLinkText = 4096;

enum : int { kLoneDash = kArgFirstFreeId, kDoubleDash };

constexpr LongOption kUnzipLongs[] = {
    {"-l", 'l'},
    {"--list", 'l'},
    {"-d", 'd', ArgValue::kSeparate, "option -d requires an argument"},
};

const ArgSyntax kUnzipSyntax{
    .letters = "l",
    .longs = kUnzipLongs,
    .clusters = false,
    .letterAsWord = true,
    .operandsInline = true,
    .special =
        [](std::string_view w) {
          if (w == "-") return int{kLoneDash};
          if (w == "--") return int{kDoubleDash};
          return kArgPass;
        },
    .invalidLetter = "unsupported option %q",
    .invalidWord = "unsupported option %q",
};

Error extractZipSymlink(ZipReader& zr, const ZipEntry& e, const ExtractDestination& dest,
                        const std::string& target) {
  Result<std::unique_ptr<ZipEntryReader>> data = zr.openEntry(e);
  if (!data.ok()) return data.err;
  std::string text(kMaxLinkText + 1, '\0');
  size_t got = 0;
  Error readErr = readFull(*data.value, text.data(), text.size(), &got);
  // A text shorter than the limit ends the data early, which is no fault.
  if (readErr && readErr.str() != unexpectedEof().str()) return readErr;
  if (got > kMaxLinkText) return quotedError("symbolic link target is too long for %s", e.name);
  text.resize(got);
  return makeArchiveSymlink(dest, target, e.name, text);
}

Error extractZipEntry(Extraction& ex, ZipReader& zr, const ZipEntry& e, mode_t umaskBits) {
  const ExtractDestination& dest = ex.destination();
  Result<std::string> target = safeTarTarget(dest.path(), e.name);
  if (!target.ok()) return target.err;
  mode_t mode = e.mode;
  if (!e.unixMode) mode &= ~umaskBits;
  if (S_ISDIR(mode) || e.name.back() == '/')
    return ex.extractDirectory(e.name, target.value, mode, e.modified);
  if (S_ISLNK(mode)) return extractZipSymlink(zr, e, dest, target.value);
  if ((mode & S_IFMT) != 0 && !S_ISREG(mode))
    return quotedError("unsupported archive member type for %s", e.name);
  Result<std::unique_ptr<ZipEntryReader>> data = zr.openEntry(e);
  if (!data.ok()) return data.err;
  ArchiveMember m;
  m.size = static_cast<int64_t>(e.size);
  if (e.hasTime) m.modified = e.modified;
  m.name = e.name;
  if (Error err = extractArchiveRegular(*data.value, dest, target.value, m, mode & 0777))
    return err;
  ex.addSize(m.size);
  return {};
}

}  // namespace

Result<UnzipOptions> parseUnzipOptions(const Args& args) {
  UnzipOptions o;
  bool haveArchive = false;
  auto operand = [&](const std::string& w) {
    if (!haveArchive) {
      o.archive = w;
      haveArchive = true;
    } else {
      o.members.insert(w);
    }
  };
  ArgWalker w(args, kUnzipSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'l': o.list = true; break;
      case 'd': o.directory = w.value(); break;
      case kLoneDash: return w.fail("unsupported option %q");
      case kArgOperand: operand(w.value()); break;
      case kDoubleDash: {
        size_t i = w.position();
        if (i == args.size() && !haveArchive) return Error::text("missing archive");
        for (; i < args.size(); ++i) operand(std::string(args[i]));
        return haveArchive && o.archive != "-"
                   ? Result<UnzipOptions>(std::move(o))
                   : Result<UnzipOptions>(Error::text("a regular archive file is required"));
      }
    }
  }
  if (w.failed()) return w.error();
  if (!haveArchive || o.archive == "-") return Error::text("a regular archive file is required");
  return o;
}

Error runUnzipFrom(ZipSource& src, const UnzipOptions& o, Writer& out) {
  Result<std::unique_ptr<ZipReader>> zr = ZipReader::open(src);
  if (!zr.ok()) return zr.err;
  Extraction ex;
  mode_t umaskBits = 0;
  const bool terminal = o.list && isTerminal(out.fd());
  if (!o.list) {
    if (Error e = checkZipLayout(src)) return e;
    if (Error e = ex.begin(o.directory)) return e;
    umaskBits = ex.destination().umask();
  }
  for (;;) {
    ZipEntry e;
    Result<bool> more = zr.value->next(&e);
    if (!more.ok()) return more.err;
    if (!more.value) break;
    if (!o.members.empty() && !o.members.contains(e.name)) continue;
    if (o.list) {
      writeListedName(out, e.name, terminal);
      if (out.err()) return out.err();
      continue;
    }
    if (e.size > static_cast<uint64_t>(kExtractionLimit) ||
        ex.checkSize(static_cast<int64_t>(e.size)))
      return Error::text("archive exceeds the 64 GiB extraction limit");
    if (Error err = extractZipEntry(ex, *zr.value, e, umaskBits)) return err;
  }
  return o.list ? Error() : ex.finish();
}

Error runUnzip(const UnzipOptions& o, Writer& out) {
  Result<std::unique_ptr<ZipFileSource>> src = ZipFileSource::open(o.archive);
  if (!src.ok()) return src.err;
  Error err = runUnzipFrom(*src.value, o, out);
  Error closeErr = src.value->close();
  return err ? err : closeErr;
}

int cmdUnzip(Args args) {
  Result<UnzipOptions> o = parseUnzipOptions(args);
  if (!o.ok()) return reportError(kApplet, o.err);
  // Names listed before a failure are shown before its message.
  Writer out(1);
  Error err = runUnzip(o.value, out);
  Error flushed = out.flush();
  if (Error e = err ? err : flushed) return reportError(kApplet, e);
  return 0;
}

}  // namespace kez
