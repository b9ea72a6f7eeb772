// The mount table of /proc/self/mountinfo and the decoding of its fields.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace kez {

struct MountInfo {
  std::string source;      // unescaped
  std::string mountpoint;  // unescaped
  std::string fstype;      // as read
  // The device number of the third field (MAJOR:MINOR); 0 when it does not
  // read as one, which never names a block device.
  dev_t device = 0;
};

// A device number written as MAJOR:MINOR in decimal, each part within 32
// bits, as the kernel writes it in mountinfo and in sysfs "dev" files; false
// for anything else.
bool parseDeviceNumber(std::string_view text, dev_t* out);

// Decodes "\040" (space), "\011" (tab), "\012" (newline) and "\134"
// (backslash) in one left-to-right pass; decoded text is never decoded
// again, and every other byte stays as it is.
std::string unescapeMountField(std::string_view field);
// The same decoder under the name the shutdown and umount -a use.
inline std::string decodeMountField(std::string_view field) { return unescapeMountField(field); }

// The mount points of a /proc/self/mounts text, decoded, in file order: the
// second field of each line, fields parted by runs of blanks (space, tab,
// CR, VT, FF). A line without a second field gives none.
std::vector<std::string> mountPointsOf(std::string_view mounts);

// The filesystem types that hold no storage of their own, sorted by bytes.
extern const std::string_view pseudoFilesystemTypes[19];
bool isPseudoFilesystemType(std::string_view type);

// Parses the lines of a mountinfo text; malformed lines are skipped.
// Appends to out.
void parseMountInfoLine(std::string_view line, std::vector<MountInfo>* out);

// The mount table in file order. A read error is returned with the lines
// read before it.
Result<std::vector<MountInfo>> readMountInfo(const std::string& path = "/proc/self/mountinfo");

// The entry whose mount point holds the absolute clean path: the longest
// mount point wins, the first listed among equals. Without any: source "-",
// mount point "/", no type.
MountInfo findMount(const std::string& path, const std::vector<MountInfo>& mounts);

// A source under /dev/ with its symbolic links resolved; anything else, or
// a source that does not resolve, as it is.
std::string canonicalDevice(const std::string& source);

}  // namespace kez
