// mount, umount and mknod: small fixed grammars (mount takes no letter
// clusters, umount does, mknod knows -m only in first place), then one kernel
// call per operand.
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
#include "frame/args.h"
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

// "self" makes this the mount table of the calling process's own mount namespace. Both the listing
// and umount -a read it.
constexpr char kMounts[] = "/proc/self/mounts";

// One row of the option table. A word that undoes another has set 0 and the other's bit in clear,
// as "rw" does for "ro"; "defaults" has neither, yet its row matters, because a word missing from
// the table would go to the filesystem as data.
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

// Turns an error into an exit status. An empty text, as silent() or an empty missingValue gives,
// skips the report and yields a bare 1, so an error that should be seen must carry some text.
int fail(std::string_view applet, const Error& e) {
  return e.str().empty() ? 1 : reportError(applet, e);
}

// The parsed command line. type and options stay empty when not given, and a repeated -t or -o
// replaces the earlier value instead of adding to it.
struct MountArgs {
  bool readOnly = false;
  std::string type, options;
  std::vector<std::string> operands;
};

// An id for "-" alone: refused by mount, an empty cluster for umount.
constexpr int kLoneDash = kArgFirstFreeId;

// Claims the word "-" before the normal option rules see it; kArgPass leaves every other word to
// them.
int claimLoneDash(std::string_view word) { return word == "-" ? kLoneDash : kArgPass; }

// Only whole words; a missing value ends the applet without a message.
const ArgSyntax kMountSyntax{.letters = "rto",
                             .valueLetters = "to",
                             .clusters = false,
                             .special = claimLoneDash,
                             .invalidWord = "unsupported option %q",
                             .missingValue = ""};

Result<MountArgs> parseMountArgs(const Args& args) {
  ArgWalker w(args, kMountSyntax);
  MountArgs o;
  while (w.next()) {
    switch (w.id()) {
      // The walker puts the refused word in for %q, so the user reads: unsupported option "-".
      case kLoneDash: return w.fail("unsupported option %q");
      case 'r': o.readOnly = true; break;
      case 't': o.type = w.value(); break;
      case 'o': o.options = w.value(); break;
    }
  }
  // The loop ends both at the last word and at a refused one, so the failure has to be asked for
  // before the operands are taken.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

// flags goes to umount2 as it is; all and readOnly are handled by cmdUmount itself.
struct UmountArgs {
  bool all = false, readOnly = false;
  int flags = 0;
  std::vector<std::string> targets;
};

constexpr LongOption kUmountLongs[] = {
    {"--all", 'a'}, {"--force", 'f'}, {"--lazy", 'l'}, {"--read-only", 'r'}};
// "--" is no end of the options: it is refused like any unlisted long word.
const ArgSyntax kUmountSyntax{.letters = "aflr",
                              .longs = kUmountLongs,
                              .doubleDash = false,
                              .special = claimLoneDash,
                              .invalidLetter = "unsupported option -%s",
                              .invalidWord = "unsupported option %q"};

// The switch has no case for kLoneDash, so a "-" is dropped: "umount -" then fails for want of an
// operand, not for a bad option.
Result<UmountArgs> parseUmountArgs(const Args& args) {
  ArgWalker w(args, kUmountSyntax);
  UmountArgs o;
  while (w.next()) {
    switch (w.id()) {
      case 'a': o.all = true; break;
      // -f and -l add up, so "-fl" passes both bits in one umount2 call.
      case 'f': o.flags |= MNT_FORCE; break;
      case 'l': o.flags |= MNT_DETACH; break;
      case 'r': o.readOnly = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.targets = w.takeOperands();
  return o;
}

// A mode for mknod: octal digits only, within 32 bits.
std::optional<uint32_t> parseOctal32(std::string_view s) {
  // Without this check an empty text would pass the loop untouched and count as mode 0.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v is at most 32 bits wide before the next multiplication and the
    // 64-bit value cannot wrap. "37777777777" is exactly UINT32_MAX and passes; "40000000000" is
    // one more and is refused.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The kernel ignores source and type on a remount, so both are empty. On failure errno is left for
// the caller to report.
bool remountReadOnly(const char* target) {
  return ::mount("", target, "", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace

MountFlagsAndData parseMountOptions(std::string_view text) {
  MountFlagsAndData out;
  size_t at = 0;
  // at may equal the size, which is still a valid start for substr and gives an empty item; the
  // step past the comma then ends the loop. For "ro", at goes from 0 to 3 and stops; for "" it
  // goes from 0 to 1.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    const MountWord* word = nullptr;
    // No table word holds a "=", so such an item is data without a search: "ro=1" does not set
    // MS_RDONLY.
    if (item.find('=') == std::string_view::npos) {
      for (const MountWord& w : kMountWords) {
        if (w.word == item) word = &w;
      }
    }
    if (word != nullptr) {
      // Each word acts on the flags built so far, which makes the later of two opposites win:
      // "ro,rw" sets MS_RDONLY and clears it again, while "rw,ro" leaves it set.
      out.flags = (out.flags | word->set) & ~word->clear;
      continue;
    }
    // The comma is added between items alone, so skipped words and empty items leave no stray
    // separators: "mode=0755,ro,,foo" gives "mode=0755,foo".
    if (!out.data.empty()) out.data.push_back(',');
    out.data.append(item);
  }
  return out;
}

// Length stands in for depth: a mount point below another has that one's path as a prefix and is
// therefore longer. Duplicates stay in the list, so a directory with two mounts stacked on it gets
// one unmount call for each.
std::vector<std::string> umountAllTargets(std::vector<std::string> named, std::string_view table) {
  for (std::string& point : mountPointsOf(table)) {
    if (point != "/") named.push_back(std::move(point));
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return named;
}

// The minor's low 8 bits go to bits 0-7, the major's low 12 to bits 8-19, the minor's other 24 to
// bits 20-43 and the major's other 20 to bits 44-63. Major 8 and minor 1 give 0x801.
uint64_t linuxMakeDevice(uint32_t major, uint32_t minor) {
  // Widened before any shift, since the high parts would fall off the end of a 32-bit value.
  const uint64_t ma = major, mi = minor;
  return (mi & 0xff) | ((ma & 0xfff) << 8) | ((mi & ~uint64_t{0xff}) << 12) | ((ma >> 12) << 44);
}

int listMounts() {
  Result<UniqueFd> table = openFile(kMounts, O_RDONLY);
  if (!table.ok()) return fail("mount", table.err);
  const int fd = table.value.get();
  // The table is copied block by block, so its length has no limit here and a line may be split
  // between two writes without harm.
  std::string block(64 * 1024, '\0');
  int status = 0;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    // A signal that arrives before any data is no error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Blocks already copied stay on the output, so a status of 1 can follow a partial list.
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
  return status;
}

int cmdMount(Args args) {
  Result<MountArgs> parsed = parseMountArgs(args);
  if (!parsed.ok()) return fail("mount", parsed.err);
  const MountArgs& o = parsed.value;
  // Options do not matter here: "mount -r" with no operands lists the table too.
  if (o.operands.empty()) return listMounts();
  // A remount needs both operands as well: "-o remount,ro /" is refused for its missing DEVICE.
  if (o.operands.size() != 2) return fail("mount", Error::text("expected DEVICE DIRECTORY"));
  MountFlagsAndData m = parseMountOptions(o.options);
  // Applied after the option text, so -r wins over a "rw" in -o.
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
    // The whole table is read before the first unmount, because each unmount changes what the file
    // shows.
    Result<std::string> table = readSmallFile(kMounts, SIZE_MAX);
    if (!table.ok()) return fail("umount", table.err);
    o.targets = umountAllTargets(std::move(o.targets), table.value);
  }
  if (o.targets.empty()) return fail("umount", Error::text("missing operand"));
  int status = 0;
  // A failed target is reported and sets the status, but the remaining targets are still tried.
  for (const std::string& t : o.targets) {
    // c_str() would end at a zero byte and name another path, so such a target gets EINVAL without
    // reaching the kernel.
    int err = t.find('\0') != std::string::npos ? EINVAL : 0;
    if (err == 0 && ::umount2(t.c_str(), o.flags) != 0) err = errno;
    // With -r any failed unmount, not just a busy one, falls back to the remount. If that fails
    // too, the message still gives the unmount's error, which err has kept.
    if (err == 0 || (o.readOnly && t.find('\0') == std::string::npos && remountReadOnly(t.c_str())))
      continue;
    fatalf("umount", "%s: %s", t.c_str(), errnoText(err).c_str());
    status = 1;
  }
  // umountAllTargets leaves "/" out, so with -a and -r it is remounted here, after all the other
  // targets.
  if (o.all && o.readOnly && !remountReadOnly("/")) {
    fatalf("umount", "/: %s", errnoText(errno).c_str());
    status = 1;
  }
  return status;
}

namespace {

// 0666 applies when no -m is given; the kernel takes the umask off either mode, so umask 022 turns
// the default into 0644.
struct MknodArgs {
  mode_t mode = 0666;
  std::vector<std::string> operands;
};

// "-m" is an option only as the first word, or the word after it, "--";
// every other word is an operand, "-x" and a second "-m" included.
Result<MknodArgs> parseMknodArgs(const Args& args) {
  // Captured by reference, so the walker's next call of special sees the change once a mode is
  // read. In "-m 644 -m x" the second "-m" is therefore the NAME and "x" the TYPE.
  bool modeRead = false;
  auto special = [&](std::string_view word) {
    return word == "--" || (word == "-m" && !modeRead) ? kArgPass : kArgOperand;
  };
  const ArgSyntax syntax{.letters = "m",
                         .valueLetters = "m",
                         .clusters = false,
                         .permute = false,
                         .special = special,
                         .missingValue = ""};
  // A mode without both operands after it ends the applet silently.
  if (!args.empty() && args[0] == "-m" && args.size() < 3) return silent();
  ArgWalker w(args, syntax);
  MknodArgs o;
  while (w.next()) {
    // No switch on the id is needed: "m" is the sole letter in the syntax, and special turns other
    // words into operands.
    std::optional<uint32_t> m = parseOctal32(w.value());
    if (!m) return silent();
    o.mode = *m;
    modeRead = true;
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

// The type's file-type bits, or 0.
mode_t mknodType(std::string_view type) {
  if (type == "p") return S_IFIFO;
  if (type == "b") return S_IFBLK;
  // "u" is the traditional unbuffered device, which is made as a character device just like "c".
  if (type == "c" || type == "u") return S_IFCHR;
  return 0;
}

}  // namespace

int cmdMknod(Args args) {
  Result<MknodArgs> parsed = parseMknodArgs(args);
  if (!parsed.ok()) return fail("mknod", parsed.err);
  const Args& ops = parsed.value.operands;
  if (ops.size() < 2) return fail("mknod", Error::text("missing operand"));
  mode_t type = mknodType(ops[1]);
  // The type is judged before the operand count, since the count depends on it: "mknod x q"
  // complains about "q".
  if (type == 0) return fail("mknod", Error::text("invalid type " + quote(ops[1])));
  uint64_t dev = 0;
  // A FIFO takes NAME and TYPE alone, a device needs MAJOR and MINOR too. Any other count ends
  // with status 1 and no message.
  if (ops.size() != (type == S_IFIFO ? 2u : 4u)) return 1;
  if (type != S_IFIFO) {
    uint32_t major = 0, minor = 0;
    if (!parseUint32(ops[2], &major))
      return fail("mknod", Error::text("invalid major device number " + quote(ops[2])));
    if (!parseUint32(ops[3], &minor))
      return fail("mknod", Error::text("invalid minor device number " + quote(ops[3])));
    dev = linuxMakeDevice(major, minor);
  }
  if (ops[0].find('\0') != std::string::npos) return fail("mknod", Error::sys(EINVAL));
  // The type bits join the permission bits in one mode argument. For a FIFO dev stays 0.
  if (::mknodat(AT_FDCWD, ops[0].c_str(), parsed.value.mode | type, static_cast<dev_t>(dev)) != 0)
    return fail("mknod", Error::sys(errno));
  return 0;
}

}  // namespace kez
