// mount, umount and mknod. Each handler parses its words by hand, since the
// three have small fixed grammars of their own (mount takes no letter
// clusters, umount does, mknod knows -m only in first place), and then makes
// one kernel call per operand.
#include "sysadmin/mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "fileutils/mount_table.h"
#include "frame/accounts.h"
#include "frame/error.h"
#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

const char kMountHelp[] =
    "Usage: mount [-t TYPE] [-o OPTIONS] DEVICE DIRECTORY\n"
    "Mount a filesystem, or list mounts with no operands.";

const char kUmountHelp[] =
    "Usage: umount [-aflr] [TARGET]...\n"
    "Unmount filesystems. -a processes all mounted filesystems and -r remounts\n"
    "busy filesystems read-only.";

const char kMknodHelp[] =
    "Usage: mknod [-m MODE] NAME TYPE [MAJOR MINOR]\n"
    "Create a FIFO, block device, or character device.";

namespace {

constexpr char kMounts[] = "/proc/self/mounts";

struct MountWord {
  std::string_view word;
  unsigned long set;    // bits the word adds
  unsigned long clear;  // bits the word removes
};

// "atime" clears only MS_NOATIME: the relatime and strictatime choices are
// the kernel's default policy and stay as they are.
constexpr std::array<MountWord, 30> kMountWords = {{
    {"ro", MS_RDONLY, 0},
    {"rw", 0, MS_RDONLY},
    {"nosuid", MS_NOSUID, 0},
    {"suid", 0, MS_NOSUID},
    {"nodev", MS_NODEV, 0},
    {"dev", 0, MS_NODEV},
    {"noexec", MS_NOEXEC, 0},
    {"exec", 0, MS_NOEXEC},
    {"sync", MS_SYNCHRONOUS, 0},
    {"remount", MS_REMOUNT, 0},
    {"dirsync", MS_DIRSYNC, 0},
    {"nosymfollow", 256, 0},
    {"noatime", MS_NOATIME, 0},
    {"atime", 0, MS_NOATIME},
    {"nodiratime", MS_NODIRATIME, 0},
    {"diratime", 0, MS_NODIRATIME},
    {"bind", MS_BIND, 0},
    {"rbind", MS_BIND | MS_REC, 0},
    {"silent", MS_SILENT, 0},
    {"relatime", MS_RELATIME, 0},
    {"strictatime", MS_STRICTATIME, 0},
    {"defaults", 0, 0},
    {"unbindable", MS_UNBINDABLE, 0},
    {"runbindable", MS_UNBINDABLE | MS_REC, 0},
    {"private", MS_PRIVATE, 0},
    {"rprivate", MS_PRIVATE | MS_REC, 0},
    {"slave", MS_SLAVE, 0},
    {"rslave", MS_SLAVE | MS_REC, 0},
    {"shared", MS_SHARED, 0},
    {"rshared", MS_SHARED | MS_REC, 0},
}};

// A silent failure: the status is 1 and nothing is printed.
Error silent() { return Error::text(""); }

int fail(std::string_view applet, const Error& e) {
  if (!e.str().empty()) fatalf(applet, "%s", e.str().c_str());
  return 1;
}

struct MountArgs {
  bool readOnly = false;
  std::string type, options;
  std::vector<std::string> operands;
};

Result<MountArgs> parseMountArgs(const Args& args) {
  MountArgs o;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (optionsDone || a.empty() || a[0] != '-') {
      o.operands.push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "-r") {
      o.readOnly = true;
    } else if (a == "-t" || a == "-o") {
      if (i + 1 >= args.size()) return silent();
      (a == "-t" ? o.type : o.options) = args[++i];
    } else {
      return Error::text("unsupported option " + quote(a));
    }
  }
  return o;
}

struct UmountArgs {
  bool all = false, readOnly = false;
  int flags = 0;
  std::vector<std::string> targets;
};

Result<UmountArgs> parseUmountArgs(const Args& args) {
  UmountArgs o;
  for (const std::string& a : args) {
    if (a.starts_with("--")) {
      if (a == "--all") {
        o.all = true;
      } else if (a == "--force") {
        o.flags |= MNT_FORCE;
      } else if (a == "--lazy") {
        o.flags |= MNT_DETACH;
      } else if (a == "--read-only") {
        o.readOnly = true;
      } else {
        return Error::text("unsupported option " + quote(a));
      }
    } else if (a.starts_with("-")) {
      for (size_t i = 1; i < a.size(); i++) {
        switch (a[i]) {
          case 'a': o.all = true; break;
          case 'f': o.flags |= MNT_FORCE; break;
          case 'l': o.flags |= MNT_DETACH; break;
          case 'r': o.readOnly = true; break;
          default: return Error::text(strf("unsupported option -%c", a[i]));
        }
      }
    } else {
      o.targets.push_back(a);
    }
  }
  return o;
}

// A mode for mknod: octal digits only, within 32 bits.
std::optional<uint32_t> parseOctal32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> parseDecimal32(std::string_view s) {
  uint64_t v = 0;
  if (!parseUint64(s, &v) || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool remountReadOnly(const char* target) {
  return ::mount("", target, "", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace

MountFlagsAndData parseMountOptions(std::string_view text) {
  MountFlagsAndData out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    const MountWord* word = nullptr;
    if (item.find('=') == std::string_view::npos) {
      for (const MountWord& w : kMountWords) {
        if (w.word == item) word = &w;
      }
    }
    if (word != nullptr) {
      out.flags = (out.flags | word->set) & ~word->clear;
      continue;
    }
    if (!out.data.empty()) out.data.push_back(',');
    out.data.append(item);
  }
  return out;
}

std::vector<std::string> umountAllTargets(std::vector<std::string> named, std::string_view table) {
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(at, end - at);
    at = end + 1;
    // The second field, after runs of blanks.
    auto blank = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t i = 0;
    while (i < line.size() && blank(line[i])) i++;
    while (i < line.size() && !blank(line[i])) i++;
    while (i < line.size() && blank(line[i])) i++;
    size_t j = i;
    while (j < line.size() && !blank(line[j])) j++;
    if (j == i) continue;
    std::string point = decodeMountField(line.substr(i, j - i));
    if (point != "/") named.push_back(std::move(point));
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return named;
}

uint64_t linuxMakeDevice(uint32_t major, uint32_t minor) {
  const uint64_t ma = major, mi = minor;
  return (mi & 0xff) | ((ma & 0xfff) << 8) | ((mi & ~uint64_t{0xff}) << 12) | ((ma >> 12) << 44);
}

int listMounts() {
  int fd = ::open(kMounts, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("mount", Error::fromErrno("open", kMounts));
  std::string block(64 * 1024, '\0');
  int status = 0;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = fail("mount", Error::fromErrno("read", kMounts));
      break;
    }
    if (n == 0) break;
    Error e = writeAll(1, std::string_view(block.data(), static_cast<size_t>(n)), stdName(1));
    if (e) {
      status = fail("mount", e);
      break;
    }
  }
  ::close(fd);
  return status;
}

int cmdMount(Args args) {
  Result<MountArgs> parsed = parseMountArgs(args);
  if (!parsed.ok()) return fail("mount", parsed.err);
  const MountArgs& o = parsed.value;
  if (o.operands.empty()) return listMounts();
  if (o.operands.size() != 2) return fail("mount", Error::text("expected DEVICE DIRECTORY"));
  MountFlagsAndData m = parseMountOptions(o.options);
  if (o.readOnly) m.flags |= MS_RDONLY;
  // A zero byte would cut a name short and mount something else.
  for (const std::string* s :
       {&o.operands[0], &o.operands[1], &o.type, static_cast<const std::string*>(&m.data)}) {
    if (s->find('\0') != std::string::npos) return fail("mount", Error::sys(EINVAL));
  }
  if (::mount(o.operands[0].c_str(), o.operands[1].c_str(), o.type.c_str(), m.flags,
              m.data.empty() ? nullptr : m.data.c_str()) != 0) {
    return fail("mount", Error::sys(errno));
  }
  return 0;
}

int cmdUmount(Args args) {
  Result<UmountArgs> parsed = parseUmountArgs(args);
  if (!parsed.ok()) return fail("umount", parsed.err);
  UmountArgs& o = parsed.value;
  if (o.all) {
    Result<std::string> table = readSmallFile(kMounts, SIZE_MAX);
    if (!table.ok()) return fail("umount", table.err);
    o.targets = umountAllTargets(std::move(o.targets), table.value);
  }
  if (o.targets.empty()) return fail("umount", Error::text("missing operand"));
  int status = 0;
  for (const std::string& t : o.targets) {
    int err = t.find('\0') != std::string::npos ? EINVAL : 0;
    if (err == 0 && ::umount2(t.c_str(), o.flags) != 0) err = errno;
    if (err == 0 || (o.readOnly && t.find('\0') == std::string::npos && remountReadOnly(t.c_str())))
      continue;
    fatalf("umount", "%s: %s", t.c_str(), errnoText(err).c_str());
    status = 1;
  }
  if (o.all && o.readOnly && !remountReadOnly("/")) {
    fatalf("umount", "/: %s", errnoText(errno).c_str());
    status = 1;
  }
  return status;
}

int cmdMknod(Args args) {
  mode_t mode = 0666;
  size_t first = 0;
  if (!args.empty() && args[0] == "-m") {
    if (args.size() < 3) return 1;
    std::optional<uint32_t> m = parseOctal32(args[1]);
    if (!m) return 1;
    mode = *m;
    first = 2;
  }
  Args ops(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  if (ops.size() < 2) return fail("mknod", Error::text("missing operand"));
  mode_t type = 0;
  if (ops[1] == "p") {
    type = S_IFIFO;
  } else if (ops[1] == "b") {
    type = S_IFBLK;
  } else if (ops[1] == "c" || ops[1] == "u") {
    type = S_IFCHR;
  } else {
    return fail("mknod", Error::text("invalid type " + quote(ops[1])));
  }
  uint64_t dev = 0;
  if (type == S_IFIFO) {
    if (ops.size() != 2) return 1;
  } else {
    if (ops.size() != 4) return 1;
    std::optional<uint32_t> major = parseDecimal32(ops[2]), minor = parseDecimal32(ops[3]);
    if (!major || !minor) return 1;
    dev = linuxMakeDevice(*major, *minor);
  }
  if (ops[0].find('\0') != std::string::npos) return fail("mknod", Error::sys(EINVAL));
  if (::mknodat(AT_FDCWD, ops[0].c_str(), mode | type, static_cast<dev_t>(dev)) != 0) {
    return fail("mknod", Error::sys(errno));
  }
  return 0;
}

}  // namespace kez
