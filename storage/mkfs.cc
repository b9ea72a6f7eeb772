// mkfs: hands its arguments to the formatter of the type named by -t.
#include <optional>
#include <string>

#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "storage/ext_image.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kMkfsHelp[] =
    "Usage: mkfs -t ext2|ext3|ext4|xfs|btrfs [OPTION]... DEVICE [BLOCKS]\n"
    "Create a filesystem by handing the rest to the chosen type's formatter. Each one\n"
    "writes a single carefully bounded profile rather than a configurable layout.";

namespace {

constexpr std::string_view kApplet = "mkfs";
constexpr char kSupported[] = "ext2, ext3, ext4, xfs, btrfs";

struct MkfsOptions {
  std::optional<std::string> type;  // lower-cased
  Args rest;                        // everything else, in order, for the formatter
};

// -t and --type may stand anywhere and take the next word whatever it is;
// nothing else (not even "--") is mkfs's own.
Result<MkfsOptions> parseMkfsOptions(const Args& args) {
  MkfsOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "-t" || w == "--type") {
      if (i + 1 == args.size()) return Error::text("-t requires a filesystem type");
      o.type = toLowerString(args[++i]);
      continue;
    }
    o.rest.emplace_back(w);
  }
  return o;
}

}  // namespace

int cmdMkfs(Args args) {
  Result<MkfsOptions> parsed = parseMkfsOptions(args);
  if (!parsed.ok()) {
    fatalf(kApplet, "%s", parsed.err.str().c_str());
    return 1;
  }
  const MkfsOptions& o = parsed.value;
  if (!o.type || o.type->empty()) {
    fatalf(kApplet, "filesystem type is required (supported: %s)", kSupported);
    return 1;
  }
  const std::string& type = *o.type;
  if (const ExtProfile* profile = findExtProfile(type)) {
    std::string applet("mkfs.");
    applet.append(type);
    return mkfsExt(applet, o.rest, *profile);
  }
  if (type == "xfs") return cmdMkfsXfs(o.rest);
  if (type == "btrfs") return cmdMkfsBtrfs(o.rest);
  fatalf(kApplet, "unsupported filesystem type %s (supported: %s)", quote(type).c_str(),
         kSupported);
  return 1;
}

}  // namespace kez
