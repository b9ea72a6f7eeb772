// sfdisk: lists, dumps or rewrites the DOS/MBR table of sector 0.
//
// Writing replaces only the four partition slots and the signature, in one
// 512-byte write after every check has passed: the device's size, its
// logical sector size (a table in 512-byte units on a disk of larger
// sectors would name other places than the ones written), that sector 0 is
// not a GPT's protective MBR (rewriting it would orphan the GPT's
// partitions), that the device is not in use, and the whole script.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "frame/args.h"
#include "frame/files.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/unique_fd.h"
#include "storage/block_io.h"
#include "storage/format_target.h"
#include "storage/partition_table.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kSfdiskHelp[] =
    "Usage: sfdisk [--force] DEVICE\n"
    "       sfdisk --dump DEVICE\n"
    "       sfdisk --list DEVICE\n"
    "Read or write a DOS/MBR partition table. Write mode accepts up to four lines\n"
    "from standard input with start=, size=, type=, and bootable fields. Units are\n"
    "512-byte sectors; K, M, and G suffixes are accepted. All ranges and overlaps\n"
    "are validated before the single-sector write. GPT and extended partitions are\n"
    "intentionally unsupported.";

namespace {

constexpr std::string_view kApplet = "sfdisk";

enum : int { kDump = kArgFirstFreeId, kList, kForce, kNoReread, kOther };

constexpr LongOption kLongs[] = {
    {"--dump", kDump},
    {"--list", kList},
    {"--force", kForce},
    {"--no-reread", kNoReread},
};

const ArgSyntax kSyntax = {
    .letters = "dlf",
    .longs = kLongs,
    .clusters = false,
    .doubleDash = false,  // refused like any other unlisted dash word
    .letterAsWord = true,
    .operandsInline = true,
    .special = [](std::string_view w) { return w == "-" ? kOther : kArgPass; },
    .invalidWord = "unsupported option %q",
};

struct SfdiskOptions {
  bool dump = false;
  bool list = false;
  bool force = false;
  bool noReread = false;
  std::string device;
};

Result<SfdiskOptions> parseSfdiskOptions(const Args& args) {
  SfdiskOptions o;
  std::vector<std::string> devices;
  ArgWalker w(args, kSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'd':
      case kDump: o.dump = true; break;
      case 'l':
      case kList: o.list = true; break;
      case 'f':
      case kForce: o.force = true; break;
      case kNoReread: o.noReread = true; break;
      case kArgOperand:
        if (!devices.empty()) return Error::text("expected exactly one device");
        devices.push_back(w.value());
        break;
      default: return w.fail("unsupported option %q");
    }
  }
  if (w.failed()) return w.error();
  for (std::string& d : w.takeOperands()) devices.push_back(std::move(d));  // after "--"
  if (devices.size() > 1) return Error::text("expected exactly one device");
  if (devices.empty()) return Error::text("missing device");
  o.device = std::move(devices[0]);
  return o;
}

Result<UniqueFd> openDevice(const std::string& path, int flags) {
  return openFile(path, flags | O_NOCTTY);
}

// The device's logical sector size: the kernel's for a block device, 512
// for an image file.
Result<uint32_t> logicalSectorSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat");
  if (!isBlockDevice(st.st_mode)) return 512u;
  int size = 0;
  if (Error e = ioctlPointer(fd, BLKSSZGET, &size)) return e;
  return static_cast<uint32_t>(size);
}

// Sector 0 as it is now: 512 bytes, zero past the end of a shorter image.
Error readFirstSector(int fd, const std::string& path, MbrSector* sector) {
  sector->fill(0);
  return readUpTo(fd, sector->data(), sector->size(), 0, path).err;
}

Error writeSector(const std::string& path, const MbrSector& sector) {
  Result<UniqueFd> fd = openDevice(path, O_RDWR);
  if (!fd.ok()) return fd.err;
  if (Error e = writeFullAt(fd.value.get(), sector.data(), sector.size(), 0, path)) return e;
  if (Error e = syncFile(fd.value.get(), path)) return e;
  if (fd.value.close() != 0) return Error::fromErrno("close", path);
  return {};
}

// Asks the kernel to read the new table of a block device; a refusal leaves
// the old partitions in use, which the caller must hear about.
Error rereadTable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !isBlockDevice(st.st_mode)) return {};
  Result<UniqueFd> fd = openDevice(path, O_RDONLY);
  if (!fd.ok()) return fd.err;
  return ioctlNoArg(fd.value.get(), BLKRRPART);
}

struct DeviceState {
  MbrSector old;
  uint64_t size = 0;          // in bytes
  uint32_t sectorSize = 512;  // logical; only read for a write
};

Result<DeviceState> readDeviceState(const std::string& dev, bool forWrite) {
  DeviceState s;
  Result<UniqueFd> fd = openDevice(dev, O_RDONLY);
  if (!fd.ok()) return Error::wrap(dev, fd.err);
  Result<uint64_t> size = deviceSize(fd.value.get(), dev);
  if (!size.ok()) return Error::wrap(dev, size.err);
  s.size = size.value;
  if (Error e = readFirstSector(fd.value.get(), dev, &s.old)) return Error::wrap(dev, e);
  if (forWrite) {
    Result<uint32_t> ss = logicalSectorSize(fd.value.get());
    if (!ss.ok()) return Error::wrap(dev, ss.err);
    s.sectorSize = ss.value;
  }
  return s;
}

// What must hold before a table is written: a size and sectors a DOS table
// can describe and, unless forced, no GPT to orphan and no user of the device.
// Any sector with the signature and a protective entry stops the write, even
// one that would not list as a DOS table: when unsure, refusing is the safe
// side.
Error checkWritable(const std::string& dev, const DeviceState& s, bool force) {
  if (s.size < 1024 || s.size / 512 > std::numeric_limits<uint32_t>::max())
    return Error::text(dev + ": DOS partition tables require 1 KiB to 2 TiB devices");
  if (s.sectorSize != 512)
    return Error::text(dev + ": DOS partition tables require 512-byte logical sectors");
  if (force) return {};
  if (mbrSignatureValid(s.old.data()) && mbrHasProtectiveEntry(s.old.data()))
    return Error::text(dev + " holds a GPT; --force bypasses this safeguard");
  Result<bool> inUse = pathIsInUse(dev);
  if (!inUse.ok()) return Error::wrap("cannot verify mount status", inUse.err);
  if (inUse.value)
    return Error::text(dev + " is mounted or active swap; --force bypasses this safeguard");
  return {};
}

// Reads the script from standard input and writes the new sector 0.
Error writeTable(const std::string& dev, const DeviceState& s) {
  Input in(0, "-", false);
  Result<std::vector<MbrPartition>> parts =
      parseSfdiskScript(in, static_cast<uint32_t>(s.size / 512));
  if (!parts.ok()) return parts.err;
  if (Error e = writeSector(dev, buildMbrSector(s.old, parts.value))) return Error::wrap(dev, e);
  return {};
}

}  // namespace

int cmdSfdisk(Args args) {
  Result<SfdiskOptions> parsed = parseSfdiskOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  const SfdiskOptions& o = parsed.value;
  bool reads = o.dump || o.list;
  Result<DeviceState> s = readDeviceState(o.device, !reads);
  if (!s.ok()) return reportError(kApplet, s.err);
  if (reads) return printSfdisk(o.device, s.value.size, s.value.old.data(), o.dump);
  if (Error e = checkWritable(o.device, s.value, o.force)) return reportError(kApplet, e);
  if (Error e = writeTable(o.device, s.value)) return reportError(kApplet, e);
  if (!o.noReread) {
    if (Error e = rereadTable(o.device))
      fatalf(kApplet, "warning: the kernel still uses the old partition table: %s",
             e.str().c_str());
  }
  return 0;
}

}  // namespace kez
