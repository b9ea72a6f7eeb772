// fsck, fsck.ext2, fsck.ext3 and fsck.ext4: the read-only ext checker's
// front end. Usage errors end with status 8 before any device is read; a
// device that fails sets bit 4 and the others are still checked.
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "storage/ext_check.h"
#include "storage/format_target.h"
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

enum : int { kDash = kArgFirstFreeId };

// The letters ask for what the checker always does (a full, read-only,
// unattended check), so they are accepted and change nothing. "--" is
// refused like every other word that is not one of them.
const ArgSyntax kSyntax{
    .letters = "afnpv",
    .doubleDash = false,
    .letterAsWord = true,
    .special = [](std::string_view w) { return w == "-" ? int{kDash} : kArgPass; },
    .invalidWord = "unsupported option %q",
};

// The devices; every option is read before any device, so a usage error
// touches none.
Result<Args> parseFsckOptions(const Args& args) {
  ArgWalker w(args, kSyntax);
  while (w.next()) {
    if (w.id() == kDash) return w.fail("unsupported option %q");
  }
  if (w.failed()) return w.error();
  Args devices = w.takeOperands();
  if (devices.empty()) return Error::text("missing device");
  return devices;
}

// Checks each device in turn; 0, or kDamaged when one failed (the others are
// still checked).
int checkDevices(std::string_view applet, const Args& devices, std::string_view wanted) {
  Writer out(1);
  int status = 0;
  for (const std::string& d : devices) {
    if (Error e = checkExtFilesystem(d, wanted)) {
      // What was reported clean stands before the failure that follows it.
      if (Error w = out.flush()) break;
      reportError(applet, Error::wrap(d, e));
      status |= kDamaged;
      continue;
    }
    out << d << ": clean\n";
  }
  return finishOutputText(applet, out, status, status | kUsage);
}

}  // namespace

int fsckExt(std::string_view applet, const Args& args, std::string_view wanted) {
  Result<Args> devices = parseFsckOptions(args);
  if (!devices.ok()) return reportError(applet, devices.err, kUsage);
  return checkDevices(applet, devices.value, wanted);
}

int cmdFsck(Args args) {
  Result<TypedArgs> parsed = takeTypeOption(args);
  if (!parsed.ok()) return reportError("fsck", parsed.err, kUsage);
  const std::string& wanted = parsed.value.type;
  if (!wanted.empty() && wanted != "ext2" && wanted != "ext3" && wanted != "ext4") {
    return reportError("fsck",
                       Error::text(strf("unsupported filesystem type %s (supported: "
                                        "ext2/ext3/ext4 validation)",
                                        quote(wanted).c_str())),
                       kUsage);
  }
  return fsckExt("fsck", parsed.value.rest, wanted);
}

int cmdFsckExt2(Args args) { return fsckExt("fsck.ext2", args, ""); }
int cmdFsckExt3(Args args) { return fsckExt("fsck.ext3", args, ""); }
int cmdFsckExt4(Args args) { return fsckExt("fsck.ext4", args, ""); }

}  // namespace kez
