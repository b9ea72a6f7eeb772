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
    .doubleDash = false,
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
  bool haveDevice = false;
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
        if (haveDevice) return Error::text("expected exactly one device");
        o.device = w.value();
        haveDevice = true;
        break;
      default: return w.fail("unsupported option %q");
    }
  }
  if (w.failed()) return w.error();
  if (!haveDevice) return Error::text("missing device");
  return o;
}

Result<UniqueFd> openDevice(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", path);
  return UniqueFd(fd);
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
  size_t done = 0;
  while (done < sector->size()) {
    ssize_t r = ::pread(fd, sector->data() + done, sector->size() - done, static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return {};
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

int fail(const std::string& device, const Error& e) {
  fatalf(kApplet, "%s: %s", device.c_str(), e.str().c_str());
  return 1;
}

}  // namespace

int cmdSfdisk(Args args) {
  Result<SfdiskOptions> parsed = parseSfdiskOptions(args);
  if (!parsed.ok()) {
    fatalf(kApplet, "%s", parsed.err.str().c_str());
    return 1;
  }
  const SfdiskOptions& o = parsed.value;
  const std::string& dev = o.device;

  MbrSector old;
  uint64_t size = 0;
  uint32_t sectorSize = 512;
  {
    Result<UniqueFd> fd = openDevice(dev, O_RDONLY);
    if (!fd.ok()) return fail(dev, fd.err);
    Result<uint64_t> s = deviceSize(fd.value.get(), dev);
    if (!s.ok()) return fail(dev, s.err);
    size = s.value;
    if (Error e = readFirstSector(fd.value.get(), dev, &old)) return fail(dev, e);
    if (!o.dump && !o.list) {
      Result<uint32_t> ss = logicalSectorSize(fd.value.get());
      if (!ss.ok()) return fail(dev, ss.err);
      sectorSize = ss.value;
    }
  }
  if (o.dump || o.list) return printSfdisk(dev, size, old.data(), o.dump);

  uint64_t sectors = size / 512;
  if (size < 1024 || sectors > std::numeric_limits<uint32_t>::max()) {
    fatalf(kApplet, "%s: DOS partition tables require 1 KiB to 2 TiB devices", dev.c_str());
    return 1;
  }
  if (sectorSize != 512) {
    fatalf(kApplet, "%s: DOS partition tables require 512-byte logical sectors", dev.c_str());
    return 1;
  }
  if (!o.force) {
    if (mbrSignatureValid(old.data()) && mbrHasProtectiveEntry(old.data())) {
      fatalf(kApplet, "%s holds a GPT; --force bypasses this safeguard", dev.c_str());
      return 1;
    }
    Result<bool> inUse = pathIsInUse(dev);
    if (!inUse.ok()) {
      fatalf(kApplet, "cannot verify mount status: %s", inUse.err.str().c_str());
      return 1;
    }
    if (inUse.value) {
      fatalf(kApplet, "%s is mounted or active swap; --force bypasses this safeguard", dev.c_str());
      return 1;
    }
  }

  Input in(0, "-", false);
  Result<std::vector<MbrPartition>> parts = parseSfdiskScript(in, static_cast<uint32_t>(sectors));
  if (!parts.ok()) {
    fatalf(kApplet, "%s", parts.err.str().c_str());
    return 1;
  }
  if (Error e = writeSector(dev, buildMbrSector(old, parts.value))) return fail(dev, e);
  if (!o.noReread) {
    if (Error e = rereadTable(dev)) {
      fatalf(kApplet, "warning: the kernel still uses the old partition table: %s",
             e.str().c_str());
    }
  }
  return 0;
}

}  // namespace kez
