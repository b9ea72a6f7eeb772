// blkid and file: filesystem signatures and file kinds, on standard output.
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "fileutils/dir_read.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"
#include "storage/probe.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kBlkidHelp[] =
    "Usage: blkid [DEVICE]...\n"
    "Probe common filesystem signatures, labels, and UUIDs.";

extern const char kFileHelp[] =
    "Usage: file [-b] FILE...\n"
    "Identify filesystem objects and common data formats using metadata and magic\n"
    "bytes. -b omits file names from output.";

namespace {

constexpr LongOption kFileLongs[] = {{"--brief", 'b'}};

// The block device nodes directly under /dev, in name order. Character
// devices are never candidates: opening one can block or set off its
// driver (a watchdog starts counting).
std::vector<std::string> blockDevicesInDev() {
  std::vector<std::string> out;
  UniqueFd dir(open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return out;
  Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(dir.get(), "/dev");
  if (!entries.ok()) return out;
  for (const DirEntryInfo& e : entries.value) {
    std::string path("/dev/");
    path.append(e.name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    out.push_back(std::move(path));
  }
  return out;
}

// blkid has no options: every dash word, "--" too, is refused, with a hint.
const ArgSyntax kBlkidSyntax{
    .clusters = false,
    .doubleDash = false,
    .letterAsWord = true,
    .invalidWord = "unrecognized option '%s'",
};

Result<std::vector<std::string>> parseBlkidOptions(const Args& args) {
  ArgWalker w(args, kBlkidSyntax);
  if (w.next()) return w.unknown();
  if (w.failed()) return w.error();
  return w.takeOperands();
}

// Writes "PATH: [LABEL=..] [UUID=..] TYPE=.." for each recognised path; 0, or
// 2 when one could not be opened or recognised.
int probePaths(const std::vector<std::string>& paths) {
  Writer out(1);
  int status = 0;
  for (const std::string& p : paths) {
    Result<ProbeResult> r = probeFilesystem(p);
    if (!r.ok() || r.value.type.empty()) {
      status = 2;
      continue;
    }
    out << p << ":";
    if (!r.value.label.empty()) out << " LABEL=" << quote(r.value.label);
    if (!r.value.uuid.empty()) out << " UUID=" << quote(r.value.uuid);
    out << " TYPE=" << quote(r.value.type) << "\n";
  }
  return finishOutput("blkid", out, status);
}

struct FileOptions {
  bool brief = false;
  std::vector<std::string> files;
};

Result<FileOptions> parseFileOptions(const Args& args) {
  // Only the first word can be an option: a later "-b", "--" or any other
  // dash word names a file.
  bool first = true;
  auto special = [&first](std::string_view w) {
    bool wasFirst = std::exchange(first, false);
    return wasFirst && (w == "-b" || w == "--brief") ? kArgPass : kArgOperand;
  };
  const ArgSyntax syntax{
      .letters = "b",
      .longs = kFileLongs,
      .permute = false,
      .special = special,
  };
  FileOptions o;
  ArgWalker w(args, syntax);
  while (w.next()) o.brief = true;
  if (w.failed()) return w.error();
  o.files = w.takeOperands();
  if (o.files.empty()) return Error::text("missing file operand");
  return o;
}

// Writes "FILE: DESCRIPTION" (the description alone when brief) for each
// file; 0, or 1 when one could not be opened.
int describeFiles(const FileOptions& o) {
  Writer out(1);
  int status = 0;
  for (const std::string& f : o.files) {
    Result<std::string> d = describeFile(f);
    std::string text = d.value;
    if (!d.ok()) {
      text.assign("cannot open: ").append(d.err.str());
      status = 1;
    }
    if (!o.brief) out << f << ": ";
    out << text << "\n";
  }
  return finishOutput("file", out, status);
}

}  // namespace

int cmdBlkid(Args args) {
  Result<std::vector<std::string>> paths = parseBlkidOptions(args);
  if (!paths.ok()) {
    reportError("blkid", paths.err);
    Writer err(2);
    err << "Try 'blkid --help' for more information.\n";
    (void)err.flush();
    return 1;
  }
  return probePaths(paths.value.empty() ? blockDevicesInDev() : paths.value);
}

int cmdFile(Args args) {
  Result<FileOptions> o = parseFileOptions(args);
  if (!o.ok()) return reportError("file", o.err);
  return describeFiles(o.value);
}

}  // namespace kez
