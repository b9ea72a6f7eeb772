// blkid and file: filesystem signatures and file kinds, on standard output.
#include <fcntl.h>
#include <sys/stat.h>

#include "fileutils/dir_read.h"
#include "frame/applet.h"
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

}  // namespace

int cmdBlkid(Args args) {
  for (const std::string& a : args) {
    if (a.size() >= 2 && a[0] == '-') {
      fatalf("blkid", "unrecognized option '%s'", a.c_str());
      Writer err(2);
      err << "Try 'blkid --help' for more information.\n";
      (void)err.flush();
      return 1;
    }
  }
  std::vector<std::string> paths = args.empty() ? blockDevicesInDev() : args;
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
  if (Error e = out.flush()) {
    fatalf("blkid", "write error: %s", e.str().c_str());
    return 1;
  }
  return status;
}

int cmdFile(Args args) {
  bool brief = false;
  size_t first = 0;
  if (!args.empty() && (args[0] == "-b" || args[0] == "--brief")) {
    brief = true;
    first = 1;
  }
  if (first == args.size()) {
    fatalf("file", "missing file operand");
    return 1;
  }
  Writer out(1);
  int status = 0;
  for (size_t i = first; i < args.size(); ++i) {
    Result<std::string> d = describeFile(args[i]);
    std::string text = d.value;
    if (!d.ok()) {
      text.assign("cannot open: ").append(d.err.str());
      status = 1;
    }
    if (!brief) out << args[i] << ": ";
    out << text << "\n";
  }
  if (Error e = out.flush()) {
    fatalf("file", "write error: %s", e.str().c_str());
    return 1;
  }
  return status;
}

}  // namespace kez
