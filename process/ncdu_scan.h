// The disk-usage scan behind the ncdu applet: one directory tree read into
// memory once, with every directory's sizes and item count summed on the way,
// so that the browser (process/ncdu_browser.h) never walks the tree again.
//
// The scan reads and never changes anything. It runs on the shared tree
// walker (fileutils/tree_walk.h), which is iterative and opens each directory
// relative to its parent without following links; so only the tree itself
// bounds how deep the scan goes, and a link swapped in meanwhile cannot lead
// it elsewhere. The entries live in one arena owned by the scan and are
// released together, so a tree of any depth is also freed without recursion.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "fileutils/disk_usage.h"

namespace kez {

struct ncduOptions {
  bool apparent = false;              // weigh entries by their logical size, not their blocks
  bool oneFileSystem = false;         // leave out what lies on another device than the root
  bool si = false;                    // sizes in powers of 1000
  std::vector<std::string> excludes;  // matchesAnyPattern patterns, tried on names alone
};

// One file or directory of the scanned tree.
struct ncduEntry {
  // The last path component; for the root the absolute path scanned.
  std::string name;
  uint64_t size = 0;       // logical size; a directory's includes everything below it
  uint64_t disk = 0;       // allocated bytes; likewise summed for directories
  int64_t items = 0;       // entries below this one, at any depth
  bool directory = false;  // a link to a directory is none
  bool symlink = false;
  // The directory could not be listed, or one of its entries examined: its
  // sizes cover only what could be read.
  bool failed = false;
  // In the order the browser last sorted them (names in byte order after the
  // scan). The scan's arena owns them.
  std::vector<ncduEntry*> children;
  ncduEntry* parent = nullptr;  // none for the root

  // The root's name, then the names down to this entry joined with "/",
  // cleaned.
  std::string path() const;
  uint64_t weight(bool apparent) const { return apparent ? size : disk; }
};

// One scan: the options, the device of the root and the multiply-linked
// files already counted. Not copyable: the entries it hands out point into
// its arena and live as long as it does.
class ncduScan {
 public:
  ncduScan(const ncduScan&) = delete;
  ncduScan& operator=(const ncduScan&) = delete;

  // The entry of path (a directory or anything else, examined without
  // following a final link) with its whole subtree. The walk never fails:
  // what cannot be read marks the directory concerned failed. Never null.
  ncduEntry* walk(const std::string& path);

  ncduOptions options;
  uint64_t device = 0;  // of the root; 0 when it could not be examined
  std::unordered_set<DuIdentity, DuIdentityHash> seen;

 private:
  friend ncduScan newNcduScan(const std::string&, bool, bool, bool, std::vector<std::string>);
  friend class NcduVisitor;
  ncduScan() = default;
  ncduScan(ncduScan&&) = default;

  ncduEntry* newEntry(std::string name, const struct stat& st);

  std::deque<ncduEntry> arena_;
};

// A scan of root with the given options; device is root's (not followed).
ncduScan newNcduScan(const std::string& root, bool apparent, bool oneFileSystem, bool si,
                     std::vector<std::string> excludes);

// A size in a fixed layout: "%5.1f %*s", the value stepped down by 1024
// (1000 with si) while it is at least 1000, up to PiB (PB), with the unit in
// a field 3 (2 with si) wide: "  0.0   B", "  1.0 KiB", "117.7 MiB",
// "  1.0 kB".
std::string ncduSize(uint64_t bytes, bool si);

}  // namespace kez
