// lsblk: the kernel's block devices from sysfs and the mount table, as a
// tree of whole devices with their partitions under them. No device is
// opened; attribute files that cannot be read give empty values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

struct BlockDevice {
  std::string name;        // the sysfs entry: sda, sda1, nvme0n1p2, dm-0
  std::string majorMinor;  // as its dev file states it ("8:1")
  std::string kind;        // disk, part, loop, rom, dm, lvm, crypt or an md level
  std::string mountpoint;  // every mount point, joined by ","
  std::string parent;      // the disk of a partition; empty otherwise
  bool removable = false;
  bool readOnly = false;
  uint64_t bytes = 0;
};

// Mount points in mount-table order, kept under the mount's device number
// and under the base name of its decoded source.
struct MountPointIndex {
  std::map<std::string, std::vector<std::string>> byDevice;
  std::map<std::string, std::vector<std::string>> bySourceName;
};

// Files one mountinfo line into index; lines of another shape are skipped.
void indexMountLine(std::string_view line, MountPointIndex* index);

// The devices under sysfsDir (/sys/class/block), sorted by name, with mount
// points from mountTable; only reading the directory can fail.
Result<std::vector<BlockDevice>> readBlockDevices(const std::string& sysfsDir,
                                                  const std::string& mountTable);

// The disk a partition name belongs to: nvme0n1p2 -> nvme0n1, sda1 -> sda.
std::string inferBlockParent(std::string_view name);

// A file's content without surrounding white space; empty when unreadable.
std::string readTrimmed(const std::string& path);

struct LsblkOptions {
  bool bytes = false;
  bool noHeadings = false;
  std::vector<std::string> columns;  // upper case, each a known column
};

Result<LsblkOptions> parseLsblkOptions(const Args& args);

// The listing: heading (unless turned off) and one row per printed device.
std::string renderLsblk(const LsblkOptions& options, const std::vector<BlockDevice>& devices);

}  // namespace kez
