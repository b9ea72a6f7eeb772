// mkfs: hands its arguments to the formatter of the type named by -t.
#include <string>

#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "storage/ext_image.h"
#include "storage/format_target.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kMkfsHelp[] =
    "Usage: mkfs -t ext2|ext3|ext4|xfs|btrfs [OPTION]... DEVICE [BLOCKS]\n"
    "Create a filesystem by handing the rest to the chosen type's formatter. Each one\n"
    "writes a single carefully bounded profile rather than a configurable layout.\n"
    "Mounted devices and active swap are rejected unless forced twice (-F -F).";

namespace {

constexpr std::string_view kApplet = "mkfs";
constexpr char kSupported[] = "ext2, ext3, ext4, xfs, btrfs";

}  // namespace

// Errors found here carry the name mkfs; once the remaining arguments are handed over, the chosen
// formatter reports under its own name and its status is returned as it is.
int cmdMkfs(Args args) {
  Result<TypedArgs> parsed = takeTypeOption(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  const TypedArgs& o = parsed.value;
  // A missing -t and an empty type, as in -t "", both end here.
  if (o.type.empty())
    return reportError(
        kApplet, Error::text(strf("filesystem type is required (supported: %s)", kSupported)));
  // The ext types are looked up in the profile table, so they share one formatter. The joined
  // applet name is a temporary that lives until mkfsExt returns, which its string_view parameter
  // needs.
  if (const ExtProfile* profile = findExtProfile(o.type))
    return mkfsExt("mkfs." + o.type, o.rest, *profile);
  if (o.type == "xfs") return cmdMkfsXfs(o.rest);
  if (o.type == "btrfs") return cmdMkfsBtrfs(o.rest);
  return reportError(kApplet, Error::text(strf("unsupported filesystem type %s (supported: %s)",
                                               quote(o.type).c_str(), kSupported)));
}

}  // namespace kez
