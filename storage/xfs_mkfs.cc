// mkfs.xfs: the fixed-profile XFS formatter.
#include "frame/applet.h"
#include "frame/output.h"
#include "storage/format_target.h"
#include "storage/storage_applets.h"
#include "storage/xfs_format.h"

namespace kez {

extern const char kMkfsXfsHelp[] =
    "Usage: mkfs.xfs [-f [-f]] [-L LABEL] DEVICE [BLOCKS]\n"
    "Create a version 5 XFS with 4 KiB blocks, 512-byte inodes, four allocation\n"
    "groups, and a 64 MiB internal log left clean by an unmount record. Reverse\n"
    "mapping, reflink, the free inode btree, and sparse inodes are all off.\n"
    "Supported sizes are 320 MiB through 4 TiB and labels are at most 12 bytes.\n"
    "BLOCKS is expressed in 1 KiB units. -f is required for regular files.\n"
    "Mounted devices and active swap are rejected unless -f is given twice (-f -f\n"
    "or -ff).";

namespace {

constexpr std::string_view kApplet = "mkfs.xfs";
// The superblock's name field is 12 bytes long, so a label of exactly 12 fills it and leaves no
// room for a closing NUL.
constexpr size_t kXfsLabelLimit = 12;

}  // namespace

int cmdMkfsXfs(Args args) {
  Result<FormatJob> job = openFormatJob(args, kXfsLabelLimit);
  if (!job.ok()) return reportError(kApplet, job.err);
  // A reference into job, which also holds the open target, so job must outlive the write below.
  const FormatArgs& a = job.value.args;
  Result<uint64_t> requested = requestedFormatSize(job.value);
  if (!requested.ok()) return reportError(kApplet, requested.err);
  uint64_t size = requested.value;
  // The division drops a partial last block: 335560703 bytes make 81923 blocks of 4 KiB. A size
  // refused here does not reach the writer.
  Result<XfsGeometry> g = newXfsGeometry(size / kXfsBlockSize, a.label);
  if (!g.ok()) return reportError(kApplet, g.err);
  if (Error e = writeXfsFilesystem(job.value.target.fd(), a.device, g.value))
    return reportError(kApplet, Error::wrap(a.device, e));
  return 0;
}

}  // namespace kez
