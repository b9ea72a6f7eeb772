// The front end every formatter shares: reading its command line, opening
// the target, finding its size, and deciding whether the target is in use.
//
// The threat: formatting a device that holds a mounted filesystem or active
// swap destroys live data, and a device can be reached under many names
// (symbolic links, a second device node, the disk that holds a partition or
// a partition of a disk). So the in-use test compares resolved paths and
// device numbers, including the disk/partition relation found in sysfs; an
// unforced block device is also opened exclusively, which the kernel refuses
// while the device, its disk or one of its partitions is claimed by a mount
// or by swap; and a system table that cannot be read refuses the target
// (the test fails closed). Force given once (-F) lets a regular file be
// formatted; only force given twice (-F -F, -FF) skips the in-use test and
// the claim, since users type -F by habit for every image file and one -F
// must never cost a mounted filesystem. Regular files are only ever
// refused without force, never tested (but a file behind a loop device in
// use is refused however forced).
//
// Nothing here prints; errors carry the full message for the applet's line.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

// How often force was given: once lets a regular file be formatted; twice
// also passes the in-use test of a device.
enum class Force { kNone, kOnce, kTwice };

// Force given once more than f (a third time changes nothing).
constexpr Force forcedOnceMore(Force f) { return f == Force::kNone ? Force::kOnce : Force::kTwice; }

struct FormatArgs {
  Force force = Force::kNone;
  std::string label;  // empty when no -L was given
  std::string device;
  uint64_t blocks = 0;  // the second operand in 1 KiB units; 0 when there is none
};

// Reads "-F", "-f", "--force" (each counts once; "-FF", "-ff", "-Ff" and
// "-fF" count twice), "-L LABEL", "--label LABEL" and one or two operands
// (DEVICE [BLOCKS]) in any order, up to "--"; every other dash word is an
// unsupported option. The label may hold at most labelLimit bytes and no NUL.
Result<FormatArgs> parseFormatArgs(const Args& args, size_t labelLimit);

// The command line of an applet that picks a formatter or checker by type.
struct TypedArgs {
  std::string type;  // lower-cased; empty when none was given
  Args rest;         // every other word, in order, for the applet picked
};

// Takes "-t TYPE" and "--type TYPE" wherever they stand (the next word is the
// type whatever it is; the last one counts). "--" ends the search and is
// handed on with the words after it, so that they stay operands there too.
Result<TypedArgs> takeTypeOption(const Args& args);

// Where the in-use test reads the system's tables; tests point them at
// fixtures instead.
struct SystemTables {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string swaps = "/proc/swaps";
  std::string devBlock = "/sys/dev/block";  // MAJOR:MINOR links to each block device's directory
  std::string sysBlock = "/sys/block";      // one directory per disk, loop devices among them
  std::string dev = "/dev";                 // the device nodes, for a loop's status
};

// An open target, closed when the object goes (a failing close is not
// reported: the formatter has flushed before).
class FormatTarget {
 public:
  FormatTarget() = default;
  // Takes ownership of fd.
  FormatTarget(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  FormatTarget(FormatTarget&& o) noexcept;
  FormatTarget& operator=(FormatTarget&& o) noexcept;
  FormatTarget(const FormatTarget&) = delete;
  FormatTarget& operator=(const FormatTarget&) = delete;
  ~FormatTarget();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }  // in bytes
  bool isBlock() const { return block_; }

 private:
  friend Result<FormatTarget> openFormatTarget(const std::string& path, Force force,
                                               const SystemTables& tables);
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
  bool block_ = false;
};

// Opens an existing regular file or block device for reading and writing,
// never creating or truncating it. A regular file backing a loop device in
// use is refused, however forced; otherwise, without force, a regular file
// is refused (the hint names -F), and unless forced twice a block device
// must not be in use.
Result<FormatTarget> openFormatTarget(const std::string& path, Force force,
                                      const SystemTables& tables = {});

// The opening every formatter shares: its arguments and its open target.
struct FormatJob {
  FormatArgs args;
  FormatTarget target;
};
Result<FormatJob> openFormatJob(const Args& args, size_t labelLimit);

// The bytes to format: the whole target, or BLOCKS KiB when given, which
// must fit ("requested %d KiB but the target holds %d KiB").
Result<uint64_t> requestedFormatSize(const FormatJob& job);

// The size in bytes of an open regular file (its length) or block device
// (BLKGETSIZE64); name is for errors.
Result<uint64_t> deviceSize(int fd, std::string_view name);

// Whether path names a mounted filesystem's source or an active swap area:
// by its resolved path (a path that does not resolve is cleaned lexically),
// and, when it is a block device, by device number against the mount table's
// devices and the swap devices, its disk or partitions included; a regular
// file also by device and inode against active swap files. An error means a
// table could not be read.
Result<bool> pathIsInUse(const std::string& path, const SystemTables& tables = {});

// Whether the regular file st describes backs a loop device (by device and
// inode, against each loop's backing file or, where that path does not lead
// to it, the loop's status) that is mounted or active swap, its partitions
// included. A loop that is only attached does not count. An error means a
// table could not be read.
Result<bool> backsLoopInUse(const struct stat& st, const SystemTables& tables = {});

// The paths of the active swap areas, in the order of the swap table, with
// the kernel's escapes decoded.
Result<std::vector<std::string>> activeSwapPaths(const SystemTables& tables = {});

// The path a line of the swap table (after its heading) names: its first
// field (fields are separated by white space), decoded; empty for a line
// without fields.
std::string swapPathOfLine(std::string_view line);

// The block devices whose use makes device unsafe to format: device itself,
// the disk holding it when it is a partition, and its partitions when it is
// a whole disk, as the MAJOR:MINOR directories under devBlock show them.
std::vector<dev_t> relatedBlockDevices(dev_t device, const std::string& devBlock);

bool isBlockDevice(mode_t mode);

// One ioctl with a pointer (or 0) as its argument; a failure is the bare
// error number.
Error ioctlPointer(int fd, unsigned long request, void* arg);
Error ioctlNoArg(int fd, unsigned long request);

}  // namespace kez
