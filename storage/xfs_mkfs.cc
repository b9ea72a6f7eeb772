// mkfs.xfs: the fixed-profile XFS formatter.
#include "frame/applet.h"
#include "frame/output.h"
#include "storage/format_target.h"
#include "storage/storage_applets.h"
#include "storage/xfs_format.h"

namespace kez {

extern const char kMkfsXfsHelp[] =
    "Usage: mkfs.xfs [-f] [-L LABEL] DEVICE [BLOCKS]\n"
    "Create a version 5 XFS with 4 KiB blocks, 512-byte inodes, four allocation\n"
    "groups, and a 64 MiB internal log left clean by an unmount record. Reverse\n"
    "mapping, reflink, the free inode btree, and sparse inodes are all off.\n"
    "Supported sizes are 320 MiB through 4 TiB and labels are at most 12 bytes.\n"
    "BLOCKS is expressed in 1 KiB units. -f is required for regular files.";

namespace {

constexpr std::string_view kApplet = "mkfs.xfs";
constexpr size_t kXfsLabelLimit = 12;

}  // namespace

int cmdMkfsXfs(Args args) {
  Result<FormatArgs> parsed = parseFormatArgs(args, kXfsLabelLimit);
  if (!parsed.ok()) {
    fatalf(kApplet, "%s", parsed.err.str().c_str());
    return 1;
  }
  const FormatArgs& a = parsed.value;
  Result<FormatTarget> target = openFormatTarget(a.device, a.force);
  if (!target.ok()) {
    fatalf(kApplet, "%s", target.err.str().c_str());
    return 1;
  }
  uint64_t size = target.value.size();
  if (a.blocks != 0) {
    if (a.blocks > size / 1024) {
      fatalf(kApplet, "requested %llu KiB but the target holds %llu KiB",
             static_cast<unsigned long long>(a.blocks),
             static_cast<unsigned long long>(size / 1024));
      return 1;
    }
    size = a.blocks * 1024;
  }
  Result<XfsGeometry> g = newXfsGeometry(size / kXfsBlockSize, a.label);
  if (!g.ok()) {
    fatalf(kApplet, "%s", g.err.str().c_str());
    return 1;
  }
  if (Error e = writeXfsFilesystem(target.value.fd(), a.device, g.value)) {
    fatalf(kApplet, "%s: %s", a.device.c_str(), e.str().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kez
