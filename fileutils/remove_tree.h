// Removing names: one name, or a whole tree through directory descriptors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.h"

namespace kez {

// Removes one name: unlink, and when that fails rmdir, so an empty directory
// goes too. When both fail the error is rmdir's, unless rmdir reported
// ENOTDIR, in which case it is unlink's. The error's operation is "remove".
// A path whose last component is "." or ".." is refused with EINVAL.
Error removeOne(const std::string& path);
// Same for the entry name of the directory dirfd, shown as path.
Error removeOneAt(int dirfd, const char* name, std::string_view path);

// Removes path and everything below it, children first. Symbolic links are
// never followed inside the tree: every directory is opened relative to its
// parent's descriptor with O_NOFOLLOW|O_DIRECTORY, and every name is removed
// with unlinkat relative to its directory, so a link swapped in during the
// walk is removed as a link. Entries that can be removed are removed even
// when others fail; the first failure is returned. A missing path is no
// error. A path whose last component is "." or ".." (trailing slashes
// aside) is refused with EINVAL before anything is removed.
Error removeTree(const std::string& path);

// What a copy carried: for every entry, by its path as the copy's walk
// showed it, the file as it was copied. A move across file systems removes
// from its source only what this record holds, so whatever came into the
// tree or changed in it meanwhile stays where it is.
//
// A file's identity is its device, inode, change time and modification
// time, read from the descriptor its data was read from before the first
// read, and its size, which is the count of bytes copied (a size that can
// match nothing, -1, when the file's size after the copy differs): a write
// during the copy or after it shows as a change as far as it moves one of
// those on, and a copy that carried fewer or more bytes than the file holds
// never passes for the file. The times are stamped from the file system's
// clock, which moves in ticks (a few milliseconds on most; a second or more
// on some); so a write that keeps the size, made in the same tick as the
// write before it and after the copy looked, is not seen. A directory is
// known by device and inode alone, since taking its entries away changes
// its times. Paths are kept as 64-bit hashes: two paths with
// one hash can only make an entry look changed when it is not, never the
// other way round, since its identity must match as well.
class CarriedRecord {
 public:
  // The entry at path was carried as st says.
  void note(std::string_view path, const struct stat& st);
  enum class Match : uint8_t {
    kSame,     // what was carried there, unchanged
    kChanged,  // something was carried there, but not this file as it is now
    kNone,     // nothing was carried there
  };
  // The entry at path, now as st says, against what was carried there. A
  // file whose change time alone moved on since is still the same when one
  // of its other names was unlinked by this removal (noteUnlinked): the
  // kernel moves the change time of a file on each unlink of a name.
  Match match(std::string_view path, const struct stat& st);
  // A name of the file st, which has other names, was unlinked.
  void noteUnlinked(const struct stat& st);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t path;
    dev_t dev;
    ino_t ino;
    struct timespec ctime, mtime;
    off_t size;
    bool dir;
  };
  std::vector<Entry> entries_;
  bool sorted_ = true;
  std::vector<std::pair<dev_t, ino_t>> unlinked_;  // sorted
};

// Why an entry stayed in the source.
enum class KeptWhy : uint8_t {
  kAppeared,  // nothing was carried at its path: it came after the copy looked
  kChanged,   // its name leads to another file, or one changed since its copy
};

struct KeptEntry {
  std::string path;
  KeptWhy why;
  // Not empty when the file stays under this other name: it was set aside
  // to be removed, and something else took its name before it could go back.
  std::string aside;
};

// What the removal of a move's source left.
struct CarriedRemoval {
  std::vector<KeptEntry> kept;  // in the order the walk met them
  Error err;                    // the first removal that failed
};

// Removes from the tree at path what record says was carried, walking as
// removeTree does (directory descriptors, no link followed, every name
// removed relative to its directory). Each name is looked at with lstat and
// removed only when it still leads to the very file that was carried there,
// unchanged; so that no other file renamed onto the name after that look is
// unlinked in its place, the name is renamed aside in its directory, looked
// at once more there and only then unlinked (on a file system that cannot
// rename without replacing, the lstat right before the unlink is all). From
// the rename aside until the unlink or the way back, the ending signals
// (endingSignals) wait and act right after: no signal ends the process
// while a file is under its name aside. A directory goes only when it is
// the directory carried there and, once its entries are gone, empty (one
// rmdir, which leaves a non-empty one alone). Everything else stays and is
// listed; a directory that stays because of an entry listed is not listed
// itself. Removals that fail do not stop the rest.
CarriedRemoval removeCarried(const std::string& path, CarriedRecord& record);

}  // namespace kez
