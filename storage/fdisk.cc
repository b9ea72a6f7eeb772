// fdisk: read-only listings of DOS/MBR and GPT tables. It never opens a
// device for writing; editing tables is left to sfdisk's checked script.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileutils/dir_read.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/terminal.h"
#include "frame/unique_fd.h"
#include "storage/block_io.h"
#include "storage/format_target.h"
#include "storage/partition_table.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kFdiskHelp[] =
    "Usage: fdisk -l [DEVICE]...\n"
    "List DOS/MBR or GPT partition tables without modifying them. With no DEVICE,\n"
    "inspect whole block devices found through /sys/class/block. GPT header and\n"
    "entry-array checksums and all partition bounds are validated. Interactive\n"
    "partition editing is intentionally unsupported.";

namespace {

constexpr std::string_view kApplet = "fdisk";
constexpr std::string_view kSysBlock = "/sys/class/block";

enum : int { kList = kArgFirstFreeId, kOther };

constexpr LongOption kLongs[] = {
    {"--list", kList},
};

const ArgSyntax kSyntax = {
    .letters = "l",
    .longs = kLongs,
    .clusters = false,
    .letterAsWord = true,
    .operandsInline = true,
    .special = [](std::string_view w) { return w == "-" ? kOther : kArgPass; },
    .invalidWord = "only read-only -l/--list mode is supported",
};

struct FdiskOptions {
  bool list = false;
  std::vector<std::string> devices;
};

Result<FdiskOptions> parseFdiskOptions(const Args& args) {
  FdiskOptions o;
  ArgWalker w(args, kSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'l':
      case kList: o.list = true; break;
      case kArgOperand: o.devices.push_back(w.value()); break;
      default: return Error::text("only read-only -l/--list mode is supported");
    }
  }
  if (w.failed()) return w.error();
  for (std::string& d : w.takeOperands()) o.devices.push_back(std::move(d));  // after "--"
  if (!o.list) return Error::text("interactive editing is unsupported; use fdisk -l [DEVICE]");
  return o;
}

// The whole disks of the machine: entries of the sysfs block class that are
// not partitions and have a device node.
Result<std::vector<std::string>> wholeDisks() {
  std::string dir(kSysBlock);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open", dir);
  Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(fd.get(), dir);
  if (!entries.ok()) return entries.err;
  std::vector<std::string> disks;
  struct stat st;
  for (const DirEntryInfo& e : entries.value) {
    if (::fstatat(fd.get(), (e.name + "/partition").c_str(), &st, 0) == 0) continue;
    std::string node = "/dev/" + e.name;
    if (::stat(node.c_str(), &st) == 0) disks.push_back(std::move(node));
  }
  return disks;
}

// One device's listing on out; errors are left to the caller, after the
// lines that were already printed.
Error listFDiskDevice(const std::string& path, Writer& out, bool toTerminal) {
  Result<UniqueFd> opened = openFile(path, O_RDONLY | O_NOCTTY);
  if (!opened.ok()) return opened.err;
  UniqueFd fd = std::move(opened.value);
  Result<uint64_t> size = deviceSize(fd.get(), path);
  if (!size.ok()) return size.err;
  uint32_t sectorSize = 512;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && isBlockDevice(st.st_mode)) {
    int logical = 0;
    if (ioctlPointer(fd.get(), BLKSSZGET, &logical).ok() && logical >= 512) {
      sectorSize = static_cast<uint32_t>(logical);
    }
  }
  DiskReader read = [&](uint64_t offset, void* buf, size_t n) {
    return readFullAt(fd.get(), buf, n, offset, path);
  };
  std::string text;
  Error e = listPartitionTable(read, path, size.value, sectorSize, &text, toTerminal);
  out << text;
  return e;
}

// Lists each device in turn; 0, or 1 when one could not be listed (the
// others still are).
int listDevices(const std::vector<std::string>& devices) {
  Writer out(1);
  const bool toTerminal = isTerminal(1);
  int status = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out << "\n";
    if (Error e = listFDiskDevice(devices[i], out, toTerminal)) {
      // The lines already listed come first, as a reader of both streams expects.
      (void)out.flush();
      status = reportError(kApplet, Error::wrap(devices[i], e));
    }
  }
  return finishOutput(kApplet, out, status);
}

}  // namespace

int cmdFdisk(Args args) {
  Result<FdiskOptions> parsed = parseFdiskOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  FdiskOptions& o = parsed.value;
  if (o.devices.empty()) {
    Result<std::vector<std::string>> disks = wholeDisks();
    if (!disks.ok()) return reportError(kApplet, disks.err);
    o.devices = std::move(disks.value);
  }
  return listDevices(o.devices);
}

}  // namespace kez
