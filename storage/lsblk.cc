// lsblk. Rows are plain cells joined by single blanks; the tree shows only
// as indentation of the NAME cell. A partition whose disk is not listed is
// left out rather than shown as a whole device.
#include "storage/lsblk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "fileutils/mount_table.h"
#include "fileutils/resolve_path.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "storage/storage_applets.h"

namespace kez {

// Builds a text table of block devices in three steps that cmdLsblk runs in order: parse the
// options, gather the devices, render them. readBlockDevices first files the mount table into a
// MountPointIndex and then reads the attributes of each sorted sysfs entry, looking up its mount
// points on the way. The parent names it stores carry the tree to renderLsblk, which starts from
// devices without a parent and descends by name. Only the rendered string reaches the output, so a
// failure while gathering prints no partial table.
extern const char kLsblkHelp[] =
    "Usage: lsblk [-abn] [-o COLUMN,...]\n"
    "List Linux block devices from sysfs. Columns include NAME, KNAME, MAJ:MIN, RM,\n"
    "SIZE, RO, TYPE, MOUNTPOINT, and MOUNTPOINTS.";

namespace {

constexpr std::string_view kApplet = "lsblk";

constexpr std::string_view kColumns[] = {"NAME", "KNAME", "MAJ:MIN",    "RM",         "SIZE",
                                         "RO",   "TYPE",  "MOUNTPOINT", "MOUNTPOINTS"};

// The mount table is the kernel's and small; the cap only bounds a hostile
// stand-in.
constexpr size_t kMountTableLimit = 64 << 20;
constexpr size_t kAttributeLimit = 64 << 10;

// Up to limit bytes of path, opened without blocking (a stand-in may be a
// FIFO).
Result<std::string> readCapped(const std::string& path, size_t limit) {
  Result<UniqueFd> fd = openFile(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd.ok()) return fd.err;
  return readSmallFd(fd.value.get(), path, limit, Oversize::kTruncate);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string joinComma(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += ',';
    s += parts[i];
  }
  return s;
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

std::string cell(std::string_view column, const BlockDevice& d, size_t depth, bool bytes) {
  if (column == "NAME") return std::string(2 * depth, ' ') + d.name;
  if (column == "KNAME") return d.name;
  if (column == "MAJ:MIN") return d.majorMinor;
  if (column == "RM") return d.removable ? "1" : "0";
  if (column == "SIZE") return bytes ? std::to_string(d.bytes) : humanSizeUint64(d.bytes);
  if (column == "RO") return d.readOnly ? "1" : "0";
  if (column == "TYPE") return d.kind;
  // Every name not matched above ends here, so a column added to kColumns without a line of its
  // own would show mount points.
  return d.mountpoint;  // MOUNTPOINT and MOUNTPOINTS
}

}  // namespace

std::string readTrimmed(const std::string& path) {
  Result<std::string> read = readCapped(path, kAttributeLimit);
  if (!read.ok()) return {};
  const std::string& s = read.value;
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Tries the "p" form first: in nvme0n1p2 only digits follow the last p, so the name is cut there
// to nvme0n1. Otherwise trailing digits go, and sda1 becomes sda. The name must be a partition's,
// since the disk nvme0n1 would come out as nvme0n.
std::string inferBlockParent(std::string_view name) {
  size_t p = name.rfind('p');
  if (p != std::string_view::npos && p > 0 && p + 1 < name.size() &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p) + 1, name.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(name.substr(0, p));
  }
  size_t e = name.size();
  while (e > 0 && name[e - 1] >= '0' && name[e - 1] <= '9') --e;
  return std::string(name.substr(0, e));
}

void indexMountLine(std::string_view line, MountPointIndex* index) {
  std::vector<std::string_view> f;
  splitFields(line, &f);
  // The number of optional fields varies, so the separator is searched for and the source counted
  // from it. In "25 1 8:1 / /home rw - ext4 /dev/sda1 rw" the dash is f[6]: /home is filed under
  // "8:1" and, through f[8], under "sda1".
  size_t dash = 0;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash == f.size() || dash < 1 || dash + 2 >= f.size() || f.size() <= 4) return;
  std::string point = unescapeMountField(f[4]);
  index->byDevice[std::string(f[2])].push_back(point);
  index->bySourceName[baseName(unescapeMountField(f[dash + 2]))].push_back(std::move(point));
}

Result<std::vector<BlockDevice>> readBlockDevices(const std::string& sysfsDir,
                                                  const std::string& mountTable) {
  DIR* dir = ::opendir(sysfsDir.c_str());
  if (dir == nullptr) return Error::fromErrno("open", sysfsDir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved at once because closedir may change errno.
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return Error::sys(readErr, "readdirent", sysfsDir);
  std::sort(names.begin(), names.end());

  MountPointIndex mounts;
  // A mount table that cannot be read only leaves the mount points empty.
  if (Result<std::string> table = readCapped(mountTable, kMountTableLimit); table.ok())
    forEachLine(table.value, [&](std::string_view line) { indexMountLine(line, &mounts); });

  std::vector<BlockDevice> devices;
  devices.reserve(names.size());
  for (const std::string& name : names) {
    std::string p = sysfsDir + "/" + name;
    BlockDevice d;
    d.name = name;
    d.kind = "disk";
    d.majorMinor = readTrimmed(p + "/dev");
    // The device number is tried first. The source name helps where mountinfo shows a number of
    // the filesystem's own, as btrfs does.
    auto byDev = mounts.byDevice.find(d.majorMinor);
    if (byDev != mounts.byDevice.end() && !byDev->second.empty()) {
      d.mountpoint = joinComma(byDev->second);
    } else if (auto byName = mounts.bySourceName.find(name); byName != mounts.bySourceName.end()) {
      d.mountpoint = joinComma(byName->second);
    }
    uint64_t sectors = 0;
    // sysfs counts in units of 512 bytes whatever the device's sector size: 2048 becomes 1048576.
    // A size that does not parse leaves bytes at 0.
    if (parseUint64(readTrimmed(p + "/size"), &sectors)) d.bytes = sectors * 512;
    d.removable = readTrimmed(p + "/removable") == "1";
    d.readOnly = readTrimmed(p + "/ro") == "1";
    struct stat st;
    // Tested before the name prefixes, so loop0p1 becomes a part and not a loop.
    if (::lstat((p + "/partition").c_str(), &st) == 0) {
      d.kind = "part";
      Result<std::string> resolved = resolvePath(p);
      // The entry is normally a link into the device tree, where a partition's directory lies
      // inside its disk's: a path ending in block/sda/sda1 gives sda.
      if (resolved.ok()) d.parent = baseName(dirName(resolved.value));
      // Without such a link the directory above is only "block", which is no disk, so the name has
      // to serve.
      if (d.parent == name || d.parent == "block") d.parent = inferBlockParent(name);
    } else if (name.starts_with("loop")) {
      d.kind = "loop";
    } else if (name.starts_with("sr")) {
      d.kind = "rom";
    } else if (name.starts_with("dm-")) {
      d.kind = "dm";
      std::string uuid = readTrimmed(p + "/dm/uuid");
      // The uuid prefix tells which tool made the mapping; without a known one the kind stays dm.
      if (uuid.starts_with("LVM-")) {
        d.kind = "lvm";
      } else if (uuid.starts_with("CRYPT-")) {
        d.kind = "crypt";
      }
    } else if (std::string level = readTrimmed(p + "/md/level"); !level.empty()) {
      // For an md array the kind is its level, such as raid1; elsewhere the file is missing, level
      // is empty and disk stays.
      d.kind = level;
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

namespace {

constexpr LongOption kLongs[] = {
    {"--all", 'a'},
    {"--bytes", 'b'},
    {"--noheadings", 'n'},
    {"--output", 'o', ArgValue::kSeparate},
};

// Whole words only (no clusters, no "--output=LIST"), and no operands.
const ArgSyntax kSyntax{
    .letters = "abno",
    .valueLetters = "o",
    .longs = kLongs,
    .clusters = false,
    .letterAsWord = true,
    .operandsInline = true,
    .invalidWord = "unsupported option or operand %q",
    .missingValue = "-o requires a column list",
};

// "a,b" as upper-case column names, empty ones kept.
std::vector<std::string> columnList(std::string_view text) {
  std::string list = upper(text);
  std::vector<std::string> columns;
  for (size_t pos = 0;;) {
    size_t comma = list.find(',', pos);
    // "name,,size" gives NAME, an empty column and SIZE. The empty one is kept so that
    // parseLsblkOptions refuses it as unknown.
    columns.push_back(
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return columns;
}

}  // namespace

Result<LsblkOptions> parseLsblkOptions(const Args& args) {
  LsblkOptions o;
  o.columns = {"NAME", "MAJ:MIN", "RM", "SIZE", "RO", "TYPE", "MOUNTPOINTS"};
  ArgWalker w(args, kSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'a': break;  // every device is always listed
      case 'b': o.bytes = true; break;
      case 'n': o.noHeadings = true; break;
      case 'o': o.columns = columnList(w.value()); break;
      default: return w.fail("unsupported option or operand %q");
    }
  }
  if (w.failed()) return w.error();
  if (std::vector<std::string> rest = w.takeOperands(); !rest.empty())  // after "--"
    return Error::text(fillArgMessage("unsupported option or operand %q", rest[0]));
  // Checked after the walk, so a bad option is reported before a bad column, and only the last -o
  // list counts.
  for (const std::string& c : o.columns) {
    if (std::find(std::begin(kColumns), std::end(kColumns), c) == std::end(kColumns)) {
      return Error::text("unknown column " + quote(c));
    }
  }
  return o;
}

std::string renderLsblk(const LsblkOptions& options, const std::vector<BlockDevice>& devices) {
  std::string out;
  if (!options.noHeadings) {
    for (size_t i = 0; i < options.columns.size(); ++i) {
      if (i > 0) out += ' ';
      out += options.columns[i];
    }
    out += '\n';
  }
  // Children by parent name, each list in the devices' (name) order.
  std::map<std::string_view, std::vector<const BlockDevice*>> children;
  for (const BlockDevice& d : devices) {
    if (!d.parent.empty()) children[d.parent].push_back(&d);
  }
  // An explicit stack: a hostile tree cannot deepen the call stack, and a
  // device is printed at most once even if parents form a cycle.
  std::vector<std::pair<const BlockDevice*, size_t>> stack;
  std::map<const BlockDevice*, bool> printed;
  // Pushed in reverse because the stack pops from its end. With sda, sda1 and sdb, the roots go on
  // as sdb, sda; sda is printed, then sda1 goes on top and comes before sdb.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    if (it->parent.empty()) stack.emplace_back(&*it, 0);
  }
  while (!stack.empty()) {
    // Copies the pair, so d and depth stay valid after pop_back.
    auto [d, depth] = stack.back();
    stack.pop_back();
    if (printed[d]) continue;
    printed[d] = true;
    for (size_t i = 0; i < options.columns.size(); ++i) {
      if (i > 0) out += ' ';
      out += cell(options.columns[i], *d, depth, options.bytes);
    }
    out += '\n';
    auto kids = children.find(d->name);
    if (kids == children.end()) continue;
    for (auto k = kids->second.rbegin(); k != kids->second.rend(); ++k)
      stack.emplace_back(*k, depth + 1);
  }
  return out;
}

int cmdLsblk(Args args) {
  Result<LsblkOptions> o = parseLsblkOptions(args);
  if (!o.ok()) return reportError(kApplet, o.err);
  Result<std::vector<BlockDevice>> devices =
      readBlockDevices("/sys/class/block", "/proc/self/mountinfo");
  if (!devices.ok()) return reportError(kApplet, devices.err);
  Writer out(1);
  out << renderLsblk(o.value, devices.value);
  return finishOutput(kApplet, out, 0);
}

}  // namespace kez
