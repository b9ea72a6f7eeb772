// mkfs.btrfs: the fixed-profile btrfs formatter.
#include "frame/applet.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "storage/btrfs_format.h"
#include "storage/format_target.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kMkfsBtrfsHelp[] =
    "Usage: mkfs.btrfs [-f [-f]] [-L LABEL] DEVICE [BLOCKS]\n"
    "Create a single-device btrfs with 16 KiB nodes, 4 KiB sectors, and unmirrored\n"
    "system, metadata, and data block groups. Checksums are CRC32C and the free\n"
    "space tree, quotas, and block group tree are off. The minimum size is 128 MiB.\n"
    "BLOCKS is expressed in 1 KiB units. -f is required for regular files.\n"
    "Mounted devices and active swap are rejected unless -f is given twice (-f -f\n"
    "or -ff).";

namespace {

constexpr std::string_view kApplet = "mkfs.btrfs";
constexpr size_t kBtrfsLabelLimit = 255;

}  // namespace

// The size is settled and the layout built before anything is handed to writeBtrfsFilesystem, so a
// bad size returns ahead of that call. The job must outlive the write, because a refers into it
// and the descriptor comes from its target.
int cmdMkfsBtrfs(Args args) {
  Result<FormatJob> job = openFormatJob(args, kBtrfsLabelLimit);
  if (!job.ok()) return reportError(kApplet, job.err);
  const FormatArgs& a = job.value.args;
  Result<uint64_t> requested = requestedFormatSize(job.value);
  if (!requested.ok()) return reportError(kApplet, requested.err);
  uint64_t size = requested.value;
  // This tests the size before rounding. The 128 MiB minimum is itself a whole number of sectors,
  // so rounding down cannot take an accepted size below it.
  if (size < kBtrfsMinBytes)
    return reportError(kApplet, Error::text(strf("filesystem must be at least %s",
                                                 humanSizeUint64(kBtrfsMinBytes).c_str())));
  // The division drops a partial last sector: 1073745919 bytes, which is 1 GiB plus 4095, becomes
  // 1073741824.
  Result<BtrfsLayout> layout = newBtrfsLayout(size / kBtrfsSectorSize * kBtrfsSectorSize, a.label);
  if (!layout.ok()) return reportError(kApplet, layout.err);
  if (Error e = writeBtrfsFilesystem(job.value.target.fd(), a.device, layout.value))
    return reportError(kApplet, Error::wrap(a.device, e));
  return 0;
}

}  // namespace kez
