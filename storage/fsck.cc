// fsck, fsck.ext2, fsck.ext3 and fsck.ext4: the read-only ext checker's
// front end. Usage errors end with status 8 before any device is read; a
// device that fails sets bit 4 and the others are still checked.
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "storage/ext_check.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kFsckHelp[] =
    "Usage: fsck [-t ext2|ext3|ext4] [-nfpav] DEVICE...\n"
    "Validate ext-family superblock geometry, feature flags, group metadata, the\n"
    "root inode, and root directory structure. This checker is strictly read-only;\n"
    "it reports damage with fsck status bit 4 and never attempts repair.";

#define KEZ_FSCK_EXT_HELP(name) \
  "Usage: " name                \
  " [-nfpav] DEVICE...\n"       \
  "Read-only structural validation for ext2, ext3, and ext4 filesystems."

extern const char kFsckExt2Help[] = KEZ_FSCK_EXT_HELP("fsck.ext2");
extern const char kFsckExt3Help[] = KEZ_FSCK_EXT_HELP("fsck.ext3");
extern const char kFsckExt4Help[] = KEZ_FSCK_EXT_HELP("fsck.ext4");

namespace {

constexpr int kUsage = 8;
constexpr int kDamaged = 4;

}  // namespace

int fsckExt(std::string_view applet, const Args& args, std::string_view wanted) {
  std::vector<std::string> devices;
  // Every option is read before any device, so a usage error touches none.
  for (const std::string& a : expandShortOptions(args, "")) {
    if (a == "-a" || a == "-f" || a == "-n" || a == "-p" || a == "-v") continue;
    if (!a.empty() && a[0] == '-') {
      fatalf(applet, "unsupported option %s", quote(a).c_str());
      return kUsage;
    }
    devices.push_back(a);
  }
  if (devices.empty()) {
    fatalf(applet, "missing device");
    return kUsage;
  }
  Writer out(1);
  int status = 0;
  for (const std::string& d : devices) {
    if (Error e = checkExtFilesystem(d, wanted)) {
      // What was reported clean stands before the failure that follows it.
      if (Error w = out.flush()) break;
      fatalf(applet, "%s: %s", d.c_str(), e.str().c_str());
      status |= kDamaged;
      continue;
    }
    out << d << ": clean\n";
  }
  if (Error e = out.flush()) {
    fatalf(applet, "write error: %s", errText(e).c_str());
    return status | kUsage;
  }
  return status;
}

int cmdFsck(Args args) {
  std::string wanted;
  Args rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "-t" && args[i] != "--type") {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 == args.size()) {
      fatalf("fsck", "-t requires a filesystem type");
      return kUsage;
    }
    wanted = toLowerString(args[++i]);
  }
  if (!wanted.empty() && wanted != "ext2" && wanted != "ext3" && wanted != "ext4") {
    fatalf("fsck", "unsupported filesystem type %s (supported: ext2/ext3/ext4 validation)",
           quote(wanted).c_str());
    return kUsage;
  }
  return fsckExt("fsck", rest, wanted);
}

int cmdFsckExt2(Args args) { return fsckExt("fsck.ext2", args, ""); }
int cmdFsckExt3(Args args) { return fsckExt("fsck.ext3", args, ""); }
int cmdFsckExt4(Args args) { return fsckExt("fsck.ext4", args, ""); }

}  // namespace kez
