// losetup. Every descriptor is opened close-on-exec, and a device whose
// status cannot be set is detached again, so a failure never leaves a
// half-configured device behind.
#include "storage/losetup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame/args.h"
#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"
#include "storage/lsblk.h"
#include "storage/storage_applets.h"

namespace kez {

// Turns a losetup command line into loop ioctls or sysfs reads. cmdLosetup parses the words into
// one LosetupOptions and then takes the first mode that applies: list, detach, find, show or
// attach. Listing and showing read only the backing_file attributes below sysBlock, while the
// other modes open device nodes with openLoopFile and send requests with loopIoctl. Both helpers
// return bare error numbers, so detach and attachLoop add the path to a failed open.
extern const char kLosetupHelp[] =
    "Usage: losetup -a\n"
    "       losetup -f [--show] [FILE]\n"
    "       losetup [-r] [-o OFFSET] [--sizelimit SIZE] LOOPDEV FILE\n"
    "       losetup -d LOOPDEV\n"
    "List, find, attach, inspect, or detach Linux loop devices.";

namespace {

constexpr std::string_view kApplet = "losetup";

// A failure is the bare error number: callers name the path themselves.
Result<UniqueFd> openLoopFile(const std::string& path, int flags) {
  Result<UniqueFd> fd = openFile(path, flags | O_NOCTTY);
  if (!fd.ok()) return Error::sys(fd.err.code());
  return fd;
}

// One loop request; a failure is the bare error number.
Result<int> loopIoctl(int fd, unsigned long request, unsigned long arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::sys(errno);
  // The value is kept because LOOP_CTL_GET_FREE answers through the return code: 7 stands for
  // /dev/loop7.
  return r;
}

// Callers write integer arguments as 0UL to reach the overload above; a plain 0 converts equally
// well to a pointer, and the call would not compile.
Result<int> loopIoctl(int fd, unsigned long request, void* arg) {
  return loopIoctl(fd, request, reinterpret_cast<unsigned long>(arg));
}

// An empty result means not attached: readTrimmed gives one for a missing attribute as well as for
// a blank one.
std::string backingFile(const std::string& sysBlock, const std::string& name) {
  return readTrimmed(sysBlock + "/" + name + "/loop/backing_file");
}

int detach(const std::string& device) {
  Result<UniqueFd> fd = openLoopFile(device, O_RDONLY);
  Error e = fd.err;
  if (e.ok()) e = loopIoctl(fd.value.get(), LOOP_CLR_FD, 0UL).err;
  if (e) return reportError(kApplet, Error::wrap(device, e));
  return 0;
}

}  // namespace

namespace {

enum : int { kShow = kArgFirstFreeId, kSizeLimit, kDash };

constexpr LongOption kLongs[] = {
    {"--all", 'a'},
    {"--detach", 'd', ArgValue::kSeparate},
    {"--find", 'f'},
    {"--show", kShow},
    {"--read-only", 'r'},
    {"--offset", 'o', ArgValue::kSeparate},
    {"--sizelimit", kSizeLimit, ArgValue::kSeparate},
};

const ArgSyntax kSyntax{
    .letters = "adfro",
    .valueLetters = "do",
    .longs = kLongs,
    .letterAsWord = true,
    .special = [](std::string_view w) { return w == "-" ? int{kDash} : kArgPass; },
    .invalidWord = "unsupported option %q",
    .missingValue = "option -%s requires an argument",
    .missingLongValue = "option %s requires an argument",
};

}  // namespace

Result<LosetupOptions> parseLosetupOptions(const Args& args) {
  LosetupOptions o;
  ArgWalker w(args, kSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'a': o.list = true; return o;  // the listing needs nothing else
      case 'd':
        o.detach = true;
        o.detachDevice = w.value();
        break;
      case 'f': o.find = true; break;
      case kShow: o.show = true; break;
      case 'r': o.readOnly = true; break;
      case 'o':
      case kSizeLimit: {
        // Sizes use dd's notation, where b is 512 and x multiplies: "3b" gives 1536, "2x512" gives
        // 1024, and "0x10" is 0 times 10, so 0.
        Result<int64_t> n = parseDDNumber(w.value());
        if (!n.ok()) return Error::text(fillArgMessage("invalid value %q", w.value()));
        (w.id() == 'o' ? o.offset : o.sizeLimit) = n.value;
        break;
      }
      default: return w.fail("unsupported option %q");
    }
  }
  // A failed walk leaves the loop just as a finished one does, so this check has to come before
  // the operands are used.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

Result<std::string> findFreeLoop() {
  if (Result<UniqueFd> ctl = openLoopFile("/dev/loop-control", O_RDWR); ctl.ok()) {
    Result<int> n = loopIoctl(ctl.value.get(), LOOP_CTL_GET_FREE, 0UL);
    if (n.ok() && n.value >= 0) return "/dev/loop" + std::to_string(n.value);
  }
  for (int i = 0; i < 256; ++i) {
    std::string path = "/dev/loop" + std::to_string(i);
    Result<UniqueFd> fd = openLoopFile(path, O_RDONLY);
    if (!fd.ok()) continue;
    loop_info64 info;
    std::memset(&info, 0, sizeof info);
    Result<int> r = loopIoctl(fd.value.get(), LOOP_GET_STATUS64, &info);
    // ENXIO is the driver's answer for a device with no backing file. Success means the device is
    // in use, and other errors prove nothing, so both move on.
    if (!r.ok() && r.err.code() == ENXIO) return path;
  }
  return Error::text("no unused loop device");
}

Error attachLoop(const std::string& device, const std::string& file, int64_t offset,
                 int64_t sizeLimit, bool readOnly) {
  int mode = readOnly ? O_RDONLY : O_RDWR;
  Result<UniqueFd> backing = openLoopFile(file, mode);
  if (!backing.ok()) return Error::wrap(file, backing.err);
  Result<UniqueFd> loop = openLoopFile(device, mode);
  if (!loop.ok()) return Error::wrap(device, loop.err);
  int fd = loop.value.get();
  // The kernel takes its own reference to the backing file, so both descriptors may close when
  // this function returns.
  Result<int> r = loopIoctl(fd, LOOP_SET_FD, static_cast<unsigned long>(backing.value.get()));
  // No detach here: a busy device fails at this step with EBUSY, and clearing it would cut off a
  // file that another caller attached.
  if (!r.ok()) return r.err;
  loop_info64 info;
  std::memset(&info, 0, sizeof info);
  info.lo_offset = static_cast<uint64_t>(offset);
  info.lo_sizelimit = static_cast<uint64_t>(sizeLimit);
  if (readOnly) info.lo_flags = LO_FLAGS_READ_ONLY;
  // The field holds 64 bytes. A shorter name is ended by the zeros from memset; a longer one is
  // cut, and the driver ends it, so 63 characters read back.
  std::memcpy(info.lo_file_name, file.data(), std::min(file.size(), sizeof info.lo_file_name));
  r = loopIoctl(fd, LOOP_SET_STATUS64, &info);
  if (!r.ok()) {
    (void)loopIoctl(fd, LOOP_CLR_FD, 0UL);
    return r.err;
  }
  return Error();
}

int listLoopDevices(Writer& out, const std::string& sysBlock) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(sysBlock.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n.starts_with("loop")) names.emplace_back(n);
    }
    ::closedir(dir);
  }
  // readdir promises no order. Comparing bytes puts loop10 before loop2.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string file = backingFile(sysBlock, n);
    if (!file.empty()) out.printf("/dev/%s: (%s)\n", n.c_str(), file.c_str());
  }
  return finishOutput(kApplet, out, 0);
}

int showLoopDevice(Writer& out, const std::string& device, const std::string& sysBlock) {
  // Only the last path component matters for the lookup: both /dev/loop3 and loop3 read the entry
  // loop3.
  std::string file = backingFile(sysBlock, baseName(device));
  if (file.empty()) return reportError(kApplet, Error::text(device + ": not configured"));
  out.printf("%s: (%s)\n", device.c_str(), file.c_str());
  return finishOutput(kApplet, out, 0);
}

int cmdLosetup(Args args) {
  Result<LosetupOptions> parsed = parseLosetupOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  LosetupOptions& o = parsed.value;
  Writer out(1);
  if (o.list) return listLoopDevices(out);
  if (o.detach) return detach(o.detachDevice);
  if (o.find) {
    Result<std::string> dev = findFreeLoop();
    if (!dev.ok()) return reportError(kApplet, dev.err);
    if (o.operands.empty()) {
      out << dev.value << "\n";
      return finishOutput(kApplet, out, 0);
    }
    // Puts the found device first, so "-f FILE" has the same shape as "LOOPDEV FILE" and one size
    // check serves both: "-f a b" becomes three operands and is refused.
    o.operands.insert(o.operands.begin(), dev.value);
  }
  if (o.operands.size() == 1 && !o.find) return showLoopDevice(out, o.operands[0]);
  if (o.operands.size() != 2) return reportError(kApplet, Error::text("expected LOOPDEV FILE"));
  if (Error e = attachLoop(o.operands[0], o.operands[1], o.offset, o.sizeLimit, o.readOnly))
    return reportError(kApplet, e);
  if (o.show) out << o.operands[0] << "\n";
  return finishOutput(kApplet, out, 0);
}

}  // namespace kez
