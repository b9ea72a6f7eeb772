// mount, umount and mknod: thin fronts over the kernel's mount, umount2 and
// mknodat calls. Nothing here reads fstab, guesses a filesystem type or sets
// up loop devices; the words of an option text only ever become flag bits or
// the data text handed to the filesystem as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

// The flag word and the filesystem's data text of a -o option text.
struct MountFlagsAndData {
  unsigned long flags = 0;
  std::string data;  // empty: no data at all
};

// Cuts text at ","; empty items are skipped, the known flag words set or
// clear their bits from left to right, and every other item (anything with
// "=" included) joins the data text in its order.
MountFlagsAndData parseMountOptions(std::string_view text);

// The targets umount -a works through: the named ones, then each mount
// point (second field, decoded) of a mount-table text except "/" itself;
// all of them ordered longest first, equals in their order, so that a mount
// goes before the one it sits on.
std::vector<std::string> umountAllTargets(std::vector<std::string> named, std::string_view table);

// The 64-bit device number of a major and minor in the kernel's layout.
uint64_t linuxMakeDevice(uint32_t major, uint32_t minor);

// Copies /proc/self/mounts to standard output unchanged; the status.
int listMounts();

}  // namespace kez
