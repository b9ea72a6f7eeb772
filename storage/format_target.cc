/*
 * Opens the file or block device that a formatter is about to overwrite and refuses it when it
 * appears to be in use; nothing is written here. openFormatJob runs the whole sequence: the
 * arguments are parsed first, then openFormatTarget opens and checks the device, and the resulting
 * job owns the descriptor. requestedFormatSize afterwards turns the optional block count into
 * bytes. The in-use tests read the mount table, the swap list and sysfs through the paths in
 * SystemTables, and a mount or swap list that cannot be read is an error, not a "no".
 */
#include "storage/format_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fileutils/dir_read.h"
#include "fileutils/mount_table.h"
#include "fileutils/resolve_path.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/stat_fields.h"
#include "frame/unicode.h"

namespace kez {

namespace {

enum : int { kForce = kArgFirstFreeId, kForceTwice, kLabel, kDash };

// Clusters are off, so each doubled spelling needs its own entry. "-FFF" has none and is rejected.
constexpr LongOption kFormatLongs[] = {
    {"-F", kForce},
    {"-f", kForce},
    {"--force", kForce},
    {"-FF", kForceTwice},
    {"-ff", kForceTwice},
    {"-Ff", kForceTwice},
    {"-fF", kForceTwice},
    {"-L", kLabel, ArgValue::kSeparate, "%s requires a label"},
    {"--label", kLabel, ArgValue::kSeparate, "%s requires a label"},
};

// Only the listed words are options, each as a whole: clusters, "-", "--"
// and "--label=x" are all unsupported.
const ArgSyntax kFormatSyntax{
    .longs = kFormatLongs,
    .clusters = false,
    .doubleDash = false,
    .letterAsWord = true,
    .special = [](std::string_view word) { return word == "-" ? int{kDash} : kArgPass; },
    .invalidWord = "unsupported option %q",
};

enum : int { kType = kArgFirstFreeId };

constexpr LongOption kTypeLongs[] = {
    {"-t", kType, ArgValue::kSeparate, "-t requires a filesystem type"},
    {"--type", kType, ArgValue::kSeparate, "-t requires a filesystem type"},
};

// Every word but the type option is the chosen applet's, "--" too, so it is
// handed on in place and the type may follow it.
const ArgSyntax kTypeSyntax{
    .longs = kTypeLongs,
    .clusters = false,
    .operandsInline = true,
    .special =
        [](std::string_view word) {
          // kArgPass leaves the word to be matched against kTypeLongs; kArgOperand settles it
          // here, so an option of the chosen applet is not reported as unknown.
          return word == "-t" || word == "--type" ? kArgPass : kArgOperand;
        },
};

}  // namespace

// Separates the type from the words meant for the applet, keeping their order: "-F -t EXT4 disk"
// gives type "ext4" and rest "-F", "disk". If the option is repeated, the last type wins.
Result<TypedArgs> takeTypeOption(const Args& args) {
  TypedArgs t;
  ArgWalker w(args, kTypeSyntax);
  while (w.next()) {
    switch (w.id()) {
      case kType: t.type = toLowerString(w.value()); break;
      default: t.rest.push_back(w.value());
    }
  }
  if (w.failed()) return w.error();
  return t;
}

Result<FormatArgs> parseFormatArgs(const Args& args, size_t labelLimit) {
  ArgWalker w(args, kFormatSyntax);
  FormatArgs a;
  while (w.next()) {
    switch (w.id()) {
      case kForce: a.force = forcedOnceMore(a.force); break;
      case kForceTwice: a.force = Force::kTwice; break;
      case kLabel: a.label = w.value(); break;
      // A lone "-" has its own id so that it is refused as an option and not taken as the device
      // name.
      case kDash: return w.fail("unsupported option %q");
      default: return w.unknown();
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> operands = w.takeOperands();
  if (operands.empty() || operands.size() > 2) return Error::text("expected DEVICE [BLOCKS]");
  // The limit counts bytes, not characters: under a limit of 16, eight two-byte UTF-8 letters just
  // fit.
  if (a.label.size() > labelLimit || a.label.find('\0') != std::string::npos)
    return Error::text("label must contain at most " + std::to_string(labelLimit) +
                       " non-NUL bytes");
  // Zero blocks is how requestedFormatSize recognizes that no count was given, so an explicit 0
  // must be refused here or it would select the whole device.
  if (operands.size() == 2 && (!parseUint64(operands[1], &a.blocks) || a.blocks == 0))
    return Error::text(fillArgMessage("invalid 1 KiB block count %q", operands[1]));
  a.device = std::move(operands[0]);
  return a;
}

// The source gives up its descriptor by taking -1, which its destructor leaves alone; otherwise
// both objects would close the same number.
FormatTarget::FormatTarget(FormatTarget&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), size_(o.size_), block_(o.block_) {
  o.fd_ = -1;
}

FormatTarget& FormatTarget::operator=(FormatTarget&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and then lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    size_ = o.size_;
    block_ = o.block_;
    o.fd_ = -1;
  }
  return *this;
}

FormatTarget::~FormatTarget() {
  if (fd_ >= 0) ::close(fd_);
}

// Force has three levels here. Without any, a regular file is refused; with one, it is accepted;
// kTwice also drops the exclusive claim and the mount and swap check of a block device. The loop
// check of a regular file runs at every level.
Result<FormatTarget> openFormatTarget(const std::string& path, Force force,
                                      const SystemTables& tables) {
  auto inUse = [&] { return Error::text(path + " is mounted or active swap"); };
  const bool checkUse = force != Force::kTwice;
  // O_EXCL claims a block device for as long as it stays open; the kernel
  // refuses the claim while a mount or swap holds the device, its disk or a
  // partition of it, and no mount can take it while the formatter writes.
  int flags = O_RDWR | O_NOCTTY | (checkUse ? O_EXCL : 0);
  Result<UniqueFd> opened = openFile(path, flags);
  if (!opened.ok()) {
    const Error& openErr = opened.err;
    struct stat st;
    // A refused claim gets the same message as a hit in the tables below. EBUSY on anything but a
    // block device, or without O_EXCL, stays an ordinary open error.
    if (openErr.code() == EBUSY && checkUse && ::stat(path.c_str(), &st) == 0 &&
        isBlockDevice(st.st_mode))
      return inUse();
    return Error::wrap(path, openErr);
  }
  int fd = opened.value.release();
  FormatTarget target(fd, path);  // closed on every way out below
  struct stat st;
  // Asks the open descriptor, not the path, so the type is that of the object which will be
  // written even if the name has since been changed.
  if (::fstat(fd, &st) != 0) return Error::wrap(path, Error::fromErrno("stat", path));
  bool block = isBlockDevice(st.st_mode);
  if (!S_ISREG(st.st_mode) && !block)
    return Error::text(path + " is not a regular file or block device");
  // On Linux the O_EXCL claim means nothing for a regular file, so a filesystem mounted from it
  // through a loop device has to be found through sysfs.
  if (!block) {
    Result<bool> used = backsLoopInUse(st, tables);
    if (!used.ok()) return Error::wrap("cannot verify mount status", used.err);
    if (used.value) return inUse();
  }
  if (block && checkUse) {
    Result<bool> used = pathIsInUse(path, tables);
    if (!used.ok()) return Error::wrap("cannot verify mount status", used.err);
    if (used.value) return inUse();
  }
  // Comes after the in-use tests, so that a file found in use is not answered with advice to add
  // -F.
  if (!block && force == Force::kNone)
    return Error::text(path + " is a regular file; use -F to confirm formatting");
  Result<uint64_t> size = deviceSize(fd, path);
  if (!size.ok()) return Error::wrap(path, size.err);
  target.size_ = size.value;
  target.block_ = block;
  return target;
}

// Bad arguments are reported before the device is touched. The arguments are moved into the job
// only after openFormatTarget has used the device name in them.
Result<FormatJob> openFormatJob(const Args& args, size_t labelLimit) {
  Result<FormatArgs> parsed = parseFormatArgs(args, labelLimit);
  if (!parsed.ok()) return parsed.err;
  Result<FormatTarget> target = openFormatTarget(parsed.value.device, parsed.value.force);
  if (!target.ok()) return target.err;
  FormatJob job;
  job.args = std::move(parsed.value);
  job.target = std::move(target.value);
  return job;
}

// Without a count the exact byte size is returned, not rounded to KiB. For a target of 1049000
// bytes that is 1049000, while the largest accepted count, 1024, gives 1048576.
Result<uint64_t> requestedFormatSize(const FormatJob& job) {
  uint64_t size = job.target.size();
  if (job.args.blocks == 0) return size;
  // Comparing in KiB before multiplying keeps a huge count from overflowing: once it passes,
  // blocks * 1024 is at most size.
  if (job.args.blocks > size / 1024) {
    return Error::text(strf("requested %llu KiB but the target holds %llu KiB",
                            static_cast<unsigned long long>(job.args.blocks),
                            static_cast<unsigned long long>(size / 1024)));
  }
  return job.args.blocks * 1024;
}

// A regular file's size comes from st_size. Everything else is asked with BLKGETSIZE64, which
// answers in bytes and fails on what is not a block device.
Result<uint64_t> deviceSize(int fd, std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat", name);
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t size = 0;
  if (Error e = ioctlPointer(fd, BLKGETSIZE64, &size)) return e;
  return size;
}

namespace {

// A path as the in-use test compares it: resolved through symbolic links,
// or cleaned lexically when it does not resolve.
std::string comparablePath(const std::string& path) {
  // Failing to resolve is no error, since the source column of a mount table may hold a word such
  // as "tmpfs" that is no path.
  Result<std::string> r = resolvePath(path);
  return r.ok() ? r.value : cleanPath(path);
}

// The device number in a sysfs "dev" file ("MAJOR:MINOR\n").
bool readDeviceFile(const std::string& path, dev_t* out) {
  Result<std::string> read = readSmallFile(path, 64, Oversize::kTruncate);
  if (!read.ok() || read.value.empty()) return false;
  std::string_view text = read.value;
  if (text.back() == '\n') text.remove_suffix(1);
  return parseDeviceNumber(text, out);
}

// Any failure of stat counts as absent, a denied permission too.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool contains(const std::vector<dev_t>& devices, dev_t d) {
  return std::find(devices.begin(), devices.end(), d) != devices.end();
}

}  // namespace

// Lists the devices whose use would conflict with writing to this one, itself first. A partition
// brings in its disk, and a disk its partitions: 8:1 gives 8:1 and 8:0, while 8:0 gives 8:0, 8:1,
// 8:2 and so on. Sibling partitions are left out, so a mounted 8:2 does not block 8:1.
std::vector<dev_t> relatedBlockDevices(dev_t device, const std::string& devBlock) {
  std::vector<dev_t> out{device};
  // In sysfs this entry is a symbolic link to the device's real directory. The kernel follows it
  // before applying "..", which is why "/../dev" below reaches the disk and not devBlock.
  std::string dir =
      devBlock + "/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  dev_t other = 0;
  if (pathExists(dir + "/partition")) {
    // The directory of a partition lies inside its disk's.
    if (readDeviceFile(dir + "/../dev", &other)) out.push_back(other);
    return out;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Without a sysfs directory only the device itself can be compared.
  if (fd < 0) return out;
  Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(fd, dir);
  ::close(fd);
  for (const DirEntryInfo& e : entries.value) {
    // A filesystem may not report entry types, so DT_UNKNOWN goes on to the test for a "partition"
    // file, which decides.
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
    std::string sub = dir + "/" + e.name;
    if (pathExists(sub + "/partition") && readDeviceFile(sub + "/dev", &other) &&
        !contains(out, other))
      out.push_back(other);
  }
  return out;
}

namespace {

// Whether a mount or an active swap area holds one of devices.
Result<bool> devicesInUse(const std::vector<dev_t>& devices, const SystemTables& tables) {
  Result<std::vector<MountInfo>> mounts = readMountInfo(tables.mountinfo);
  if (!mounts.ok()) return mounts.err;
  for (const MountInfo& m : mounts.value)
    if (m.device != 0 && contains(devices, m.device)) return true;
  Result<std::vector<std::string>> swaps = activeSwapPaths(tables);
  if (!swaps.ok()) return swaps.err;
  for (const std::string& s : swaps.value) {
    struct stat ss;
    // Swap files are passed over, as only block devices are asked about here; so is a swap path
    // that no longer resolves.
    if (::stat(s.c_str(), &ss) == 0 && isBlockDevice(ss.st_mode) && contains(devices, ss.st_rdev))
      return true;
  }
  return false;
}

// Whether the loop device named name (a directory under sysBlock) is backed
// by the file st describes. The backing path may lead elsewhere (another
// mount namespace, a file since replaced), so the loop's own record of the
// file's device and inode decides when the path does not match.
bool loopBacks(const std::string& name, const struct stat& st, const SystemTables& tables) {
  Result<std::string> backing =
      readSmallFile(tables.sysBlock + "/" + name + "/loop/backing_file", 8192, Oversize::kTruncate);
  if (!backing.ok() || backing.value.empty()) return false;  // not attached
  std::string file = backing.value;
  // Removes just the one newline sysfs appends, as a file name may itself end in one.
  if (file.back() == '\n') file.pop_back();
  struct stat bs;
  if (::stat(file.c_str(), &bs) == 0 && sameFile(bs, st)) return true;
  int fd = ::open((tables.dev + "/" + name).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct loop_info64 info {};
  bool match = ioctlPointer(fd, LOOP_GET_STATUS64, &info).ok() && info.lo_device == st.st_dev &&
               info.lo_inode == st.st_ino;
  ::close(fd);
  return match;
}

}  // namespace

// Follows the file to each loop device it backs, then to that loop's partitions, then to the
// mounts and swaps. A loop that is attached but unused does not count, and the search goes on
// after it because one file may back several loops.
Result<bool> backsLoopInUse(const struct stat& st, const SystemTables& tables) {
  int fd = ::open(tables.sysBlock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;  // no loop devices to look at
  Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(fd, tables.sysBlock);
  ::close(fd);
  if (!entries.ok()) return false;
  for (const DirEntryInfo& e : entries.value) {
    if (!e.name.starts_with("loop") || !loopBacks(e.name, st, tables)) continue;
    dev_t loop = 0;
    if (!readDeviceFile(tables.sysBlock + "/" + e.name + "/dev", &loop)) continue;
    Result<bool> used = devicesInUse(relatedBlockDevices(loop, tables.devBlock), tables);
    if (!used.ok() || used.value) return used;
  }
  return false;
}

// Compares by device number, by resolved path and, for swap files, by file identity, because each
// can miss a use the others find. A path that cannot be examined is still compared by name.
Result<bool> pathIsInUse(const std::string& path, const SystemTables& tables) {
  std::string target = comparablePath(path);
  struct stat st;
  bool known = ::stat(path.c_str(), &st) == 0;
  bool block = known && isBlockDevice(st.st_mode);
  bool regular = known && S_ISREG(st.st_mode);
  std::vector<dev_t> devices;
  if (block) devices = relatedBlockDevices(st.st_rdev, tables.devBlock);

  Result<std::vector<MountInfo>> mounts = readMountInfo(tables.mountinfo);
  if (!mounts.ok()) return mounts.err;
  for (const MountInfo& m : mounts.value) {
    // Catches a mount of a related device, such as a partition of the disk asked about, whose
    // source path differs from the target.
    if (block && m.device != 0 && contains(devices, m.device)) return true;
    if (comparablePath(m.source) == target) return true;
  }

  Result<std::vector<std::string>> swaps = activeSwapPaths(tables);
  if (!swaps.ok()) return swaps.err;
  for (const std::string& s : swaps.value) {
    if (comparablePath(s) == target) return true;
    struct stat ss;
    if (!known || ::stat(s.c_str(), &ss) != 0) continue;
    if (block && isBlockDevice(ss.st_mode) && contains(devices, ss.st_rdev)) return true;
    // Finds an active swap file reached under another name, such as a hard link, which resolving
    // paths would not reveal.
    if (regular && S_ISREG(ss.st_mode) && sameFile(ss, st)) return true;
  }
  return false;
}

// Splits before unescaping: a blank inside the path is written as an octal escape, so
// "/my\040swap" stays one field and then becomes "/my swap".
std::string swapPathOfLine(std::string_view line) {
  std::vector<std::string_view> fields;
  splitFields(line, &fields);
  return fields.empty() ? std::string() : unescapeMountField(fields[0]);
}

Result<std::vector<std::string>> activeSwapPaths(const SystemTables& tables) {
  Result<Input> in = openInput(tables.swaps);
  if (!in.ok()) return in.err;
  LineScanner s = newShortLineScanner(in.value);
  std::vector<std::string> paths;
  std::string_view line;
  for (bool heading = true; s.next(&line); heading = false) {
    // The first line holds the column titles and would otherwise be read as a swap path.
    if (heading) continue;
    std::string p = swapPathOfLine(line);
    if (!p.empty()) paths.push_back(std::move(p));
  }
  // A read error discards the paths collected so far, since a partial list could make an active
  // swap look unused.
  if (s.err()) return s.err();
  return paths;
}

bool isBlockDevice(mode_t mode) { return S_ISBLK(mode); }

// Repeats a call interrupted by a signal. The error carries only errno, so callers add the device
// name where they want it.
Error ioctlPointer(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? Error::sys(errno) : Error();
}

Error ioctlNoArg(int fd, unsigned long request) {
  int r;
  do {
    r = ::ioctl(fd, request, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? Error::sys(errno) : Error();
}

}  // namespace kez
