// mkfs.ext2, mkfs.ext3 and mkfs.ext4: the fixed-profile ext formatters.
#include "frame/applet.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "storage/ext_image.h"
#include "storage/format_target.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kMkfsExt2Help[] =
    "Usage: mkfs.ext2 [-F [-F]] [-L LABEL] DEVICE [BLOCKS]\n"
    "Create a revision-1 ext2 filesystem with 4 KiB blocks, one block group, a root\n"
    "directory, and lost+found. Supported sizes are 1 MiB through 128 MiB. BLOCKS\n"
    "is expressed in 1 KiB units. -F is required for regular files. Mounted devices\n"
    "and active swap are rejected unless -F is given twice (-F -F or -FF).";

extern const char kMkfsExt3Help[] =
    "Usage: mkfs.ext3 [-F [-F]] [-L LABEL] DEVICE [BLOCKS]\n"
    "Create the ext2 profile plus a 4 MiB JBD2 journal in reserved inode 8, marked\n"
    "clean so no recovery is needed at first mount. Supported sizes are 8 MiB\n"
    "through 128 MiB. BLOCKS is expressed in 1 KiB units. -F is required for\n"
    "regular files. Mounted devices and active swap are rejected unless -F is\n"
    "given twice (-F -F or -FF).";

extern const char kMkfsExt4Help[] =
    "Usage: mkfs.ext4 [-F [-F]] [-L LABEL] DEVICE [BLOCKS]\n"
    "Create the ext3 profile with 256-byte inodes and extent-mapped files, which is\n"
    "the feature set that identifies a filesystem as ext4. Supported sizes are\n"
    "8 MiB through 128 MiB. BLOCKS is expressed in 1 KiB units. -F is required for\n"
    "regular files. Mounted devices and active swap are rejected unless -F is\n"
    "given twice (-F -F or -FF).";

namespace {

// The volume name field of an ext superblock is 16 bytes wide, and a label may fill it without a
// terminator.
constexpr size_t kExtLabelLimit = 16;

}  // namespace

// Shared by the three applets below and by mkfs; applet only sets the name in front of messages.
// Every size check comes before the first write, so a refused job leaves the target as it was.
int mkfsExt(std::string_view applet, const Args& args, const ExtProfile& profile) {
  Result<FormatJob> job = openFormatJob(args, kExtLabelLimit);
  if (!job.ok()) return reportError(applet, job.err);
  // Both references point into job, which therefore has to stay in scope until writing is done.
  const FormatArgs& a = job.value.args;
  const FormatTarget& target = job.value.target;

  uint64_t n = target.size() / kExtBlockSize;  // a tail under one block is ignored
  // Zero means that BLOCKS was not given; a literal "0" is refused while the arguments are parsed.
  if (a.blocks != 0) {
    // BLOCKS counts 1 KiB units, four to a filesystem block. On an 8 MiB target 1026 fails the
    // first test and 8196 the second, since only 8192 units fit.
    if (a.blocks % 4 != 0 || a.blocks > target.size() / 1024)
      return reportError(applet, Error::text(strf("invalid 1 KiB block count %llu",
                                                  static_cast<unsigned long long>(a.blocks))));
    n = a.blocks / 4;
  }
  // This also bounds n before it is narrowed to 32 bits below.
  if (n < profile.minBlocks || n > kExtMaxBlocks) {
    return reportError(
        applet, Error::text(strf(
                    "supported %s size is %s through 128 MiB", std::string(profile.name).c_str(),
                    humanSizeUint64(uint64_t{profile.minBlocks} * kExtBlockSize).c_str())));
  }
  if (Error e =
          writeExtFilesystem(target.fd(), a.device, static_cast<uint32_t>(n), a.label, profile))
    return reportError(applet, Error::wrap(a.device, e));
  return 0;
}

// The indexes rely on the order of extProfiles: ext2, ext3, ext4. Reordering that table would make
// these applets write another type than their name says.
int cmdMkfsExt2(Args args) { return mkfsExt("mkfs.ext2", args, extProfiles[0]); }
int cmdMkfsExt3(Args args) { return mkfsExt("mkfs.ext3", args, extProfiles[1]); }
int cmdMkfsExt4(Args args) { return mkfsExt("mkfs.ext4", args, extProfiles[2]); }

}  // namespace kez
