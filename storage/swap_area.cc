// mkswap, swapon and swapoff.
#include "storage/swap_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/args.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "storage/block_io.h"
#include "storage/byte_order.h"
#include "storage/format_target.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kMkswapHelp[] =
    "Usage: mkswap [-f] [-L LABEL] DEVICE_OR_FILE\n"
    "Write a Linux version-1 swap header after validating the target and its size.\n"
    "Mounted targets and active swap are rejected unless explicitly forced.";

extern const char kSwaponHelp[] =
    "Usage: swapon [-a] [-p PRIORITY] [DEVICE]...\n"
    "Enable swap devices using the Linux swapon syscall. -a reads swap entries from\n"
    "/etc/fstab. Requires CAP_SYS_ADMIN.";

extern const char kSwapoffHelp[] =
    "Usage: swapoff [-a] [DEVICE]...\n"
    "Disable swap devices using the Linux swapoff syscall. -a reads /proc/swaps.\n"
    "Requires CAP_SYS_ADMIN.";

namespace {

// Header fields (the page's first 1024 bytes are the boot area, left zero).
constexpr size_t kSwapVersion = 1024, kSwapLastPage = 1028, kSwapBadPages = 1032, kSwapUuid = 1036,
                 kSwapLabel = 1052;
constexpr std::string_view kSwapMagic = "SWAPSPACE2";

}  // namespace

std::array<uint8_t, kSwapPageSize> buildSwapHeader(uint64_t size, const Uuid& uuid,
                                                   std::string_view label) {
  std::array<uint8_t, kSwapPageSize> page{};
  putLe32(&page[kSwapVersion], 1);
  putLe32(&page[kSwapLastPage], static_cast<uint32_t>(size / kSwapPageSize - 1));
  putLe32(&page[kSwapBadPages], 0);
  Uuid u = uuid;
  markUuidVersion4(&u);
  std::memcpy(&page[kSwapUuid], u.data(), u.size());
  std::memcpy(&page[kSwapLabel], label.data(), std::min(label.size(), kSwapLabelLimit));
  std::memcpy(&page[kSwapPageSize - kSwapMagic.size()], kSwapMagic.data(), kSwapMagic.size());
  return page;
}

int cmdMkswap(Args args) {
  constexpr std::string_view kApplet = "mkswap";
  bool force = false;
  std::string label;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "--force") {
      force = true;
    } else if (a == "-L" || a == "--label") {
      if (i + 1 == args.size()) {
        fatalf(kApplet, "-L requires a label");
        return 1;
      }
      label = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      fatalf(kApplet, "unsupported option %s", quote(a).c_str());
      return 1;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 1) {
    fatalf(kApplet, "expected exactly one device or file");
    return 1;
  }
  if (label.size() > kSwapLabelLimit || label.find('\0') != std::string::npos) {
    fatalf(kApplet, "label must contain at most %zu non-NUL bytes", kSwapLabelLimit);
    return 1;
  }
  const std::string& path = operands[0];
  // Unforced, a block device is also claimed exclusively, as the formatters
  // claim theirs: the kernel then refuses it while anything holds it, and
  // nothing can take it while the header is written.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | (force ? 0 : O_EXCL));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Error e = Error::fromErrno("open", path);
    struct stat st;
    if (e.code() == EBUSY && !force && ::stat(path.c_str(), &st) == 0 &&
        isBlockDevice(st.st_mode)) {
      fatalf(kApplet, "%s is mounted or active swap", path.c_str());
      return 1;
    }
    fatalf(kApplet, "%s: %s", path.c_str(), e.str().c_str());
    return 1;
  }
  UniqueFd target(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    fatalf(kApplet, "%s: %s", path.c_str(), Error::fromErrno("stat", path).str().c_str());
    return 1;
  }
  if (!S_ISREG(st.st_mode) && !isBlockDevice(st.st_mode)) {
    fatalf(kApplet, "%s is not a regular file or block device", path.c_str());
    return 1;
  }
  if (!force) {
    Result<bool> used = pathIsInUse(path);
    if (!used.ok()) {
      fatalf(kApplet, "cannot verify mount status: %s", used.err.str().c_str());
      return 1;
    }
    if (used.value) {
      fatalf(kApplet, "%s is mounted or active swap", path.c_str());
      return 1;
    }
  }
  Result<uint64_t> size = deviceSize(fd, path);
  // last_page, the number of the last whole page, has 32 bits.
  if (!size.ok() || size.value < kSwapMinSize || size.value / kSwapPageSize > (uint64_t{1} << 32)) {
    fatalf(kApplet, "%s has an unsupported size", path.c_str());
    return 1;
  }
  Result<Uuid> uuid = randomUuid();
  if (!uuid.ok()) {
    fatalf(kApplet, "%s", uuid.err.str().c_str());  // "generate UUID: ..."
    return 1;
  }
  std::array<uint8_t, kSwapPageSize> header = buildSwapHeader(size.value, uuid.value, label);
  Error e = writeFullAt(fd, header.data(), header.size(), 0, path);
  if (!e && size.value >= kSwapStaleSignatureOffset + kSwapPageSize) {
    static const std::array<uint8_t, kSwapPageSize> zeros{};
    e = writeFullAt(fd, zeros.data(), zeros.size(), kSwapStaleSignatureOffset, path);
  }
  if (!e) e = syncFile(fd, path);
  if (e) {
    fatalf(kApplet, "%s: %s", path.c_str(), e.str().c_str());
    return 1;
  }
  return 0;
}

Result<std::vector<std::string>> swapPathsFromFstab(const std::string& fstab) {
  Result<Input> in = openInput(fstab);
  if (!in.ok()) return in.err;
  LineScanner s = newShortLineScanner(in.value);
  std::vector<std::string> paths;
  std::vector<std::string_view> fields;
  std::string_view line;
  while (s.next(&line)) {
    splitFields(trimSpace(line.substr(0, line.find('#'))), &fields);
    if (fields.size() < 4 || fields[2] != "swap") continue;
    std::string options;
    options.append(",").append(fields[3]).append(",");
    if (options.find(",noauto,") != std::string::npos) continue;
    paths.emplace_back(fields[0]);
  }
  if (s.err()) return s.err();
  return paths;
}

const SwapCalls& systemSwapCalls() {
  static const SwapCalls calls{
      [](const char* path, int flags) { return ::swapon(path, flags) == 0 ? 0 : errno; },
      [](const char* path) { return ::swapoff(path) == 0 ? 0 : errno; },
  };
  return calls;
}

int swapCommand(std::string_view applet, const Args& args, bool on, const SwapCalls& calls) {
  bool all = false;
  int flags = 0;
  std::vector<std::string> paths;
  std::vector<std::string> words = expandShortOptions(args, "p");
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (a == "-a" || a == "--all") {
      all = true;
    } else if (a == "-p" || a == "--priority") {
      if (!on) {
        fatalf(applet, "priority is only valid for swapon");
        return 1;
      }
      if (i + 1 == words.size()) {
        fatalf(applet, "-p requires a priority");
        return 1;
      }
      const std::string& text = words[++i];
      int64_t priority = 0;
      if (!parseInt64(text, &priority) || priority < 0 || priority > kSwapMaxPriority) {
        fatalf(applet, "invalid priority %s", quote(text).c_str());
        return 1;
      }
      flags = kSwapFlagPrefer | static_cast<int>(priority);
    } else if (!a.empty() && a[0] == '-') {
      fatalf(applet, "unsupported option %s", quote(a).c_str());
      return 1;
    } else {
      paths.push_back(a);
    }
  }
  if (all) {
    if (!paths.empty()) {
      fatalf(applet, "cannot combine --all with explicit devices");
      return 1;
    }
    Result<std::vector<std::string>> list = on ? swapPathsFromFstab() : activeSwapPaths();
    if (!list.ok()) {
      fatalf(applet, "%s", list.err.str().c_str());
      return 1;
    }
    paths = std::move(list.value);
  } else if (paths.empty()) {
    fatalf(applet, "missing swap device");
    return 1;
  }
  int status = 0;
  for (const std::string& p : paths) {
    if (p.find('\0') != std::string::npos) {
      fatalf(applet, "%s: %s", quote(p).c_str(), errnoText(EINVAL).c_str());
      status = 1;
      continue;
    }
    int err = on ? calls.on(p.c_str(), flags) : calls.off(p.c_str());
    if (err != 0) {
      fatalf(applet, "%s: %s", p.c_str(), errnoText(err).c_str());
      status = 1;
    }
  }
  return status;
}

int cmdSwapon(Args args) { return swapCommand("swapon", args, true); }
int cmdSwapoff(Args args) { return swapCommand("swapoff", args, false); }

}  // namespace kez
