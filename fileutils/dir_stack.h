// The chain of open directories of a depth-first walk.
//
// Walks that must never be led out of their tree by a symbolic link swapped
// in while they run open each directory relative to its parent's descriptor
// with O_NOFOLLOW and act on entries relative to the directory that holds
// them. Holding one descriptor per level would limit the depth to the
// descriptor limit, so only the deepest levels stay open (at most maxOpen(),
// by default openDirLimit()); a closed ancestor is reopened through ".." of
// its child when the walk comes back up, and must be the same directory
// (device and inode, read from its descriptor when it was closed) it was,
// else the walk of that ancestor stops with an error. openSameDir is that
// check, for walks that reopen directories their own way.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/unique_fd.h"

namespace kez {

// The directories one walk keeps open at most: half of what the descriptor
// limit leaves after a reserve for the caller's own descriptors (standard
// streams, the files it reads and writes), at least 1 and at most 256.
size_t openDirLimit();

class DirStack {
 public:
  explicit DirStack(size_t maxOpen = openDirLimit());
  DirStack(const DirStack&) = delete;
  DirStack& operator=(const DirStack&) = delete;
  ~DirStack();

  // Takes over fd, an open directory, or -1 for a level that could not be
  // opened; openFlags are the flags to reopen it with when it had to be
  // closed. The oldest open levels are closed beyond maxOpen().
  void push(int fd, int openFlags);
  // Same, with the device and inode it must have when reopened.
  void push(int fd, dev_t dev, ino_t ino, int openFlags);
  // Makes the level below the top open again, through ".." of the top, when
  // it was closed; the error says why it could not be (parentPath names it).
  [[nodiscard]] Error reopenParent(const std::string& parentPath);
  // Closes the top level.
  void drop();
  // reopenParent, then drop.
  [[nodiscard]] Error pop(const std::string& parentPath);
  // Closes the oldest open level below the top; false when there is none
  // (or its identity cannot be read, in which case it stays open).
  bool closeOldest();
  // The descriptor of the top level, or AT_FDCWD when the stack is empty.
  int top() const;
  // The descriptor of level i, -1 while it is closed.
  int fd(size_t i) const { return levels_[i].fd; }
  // Levels below this index are closed.
  size_t lowestOpen() const { return lowestOpen_; }
  // Closes every level.
  void clear();
  size_t size() const { return levels_.size(); }
  bool empty() const { return levels_.empty(); }
  size_t maxOpen() const { return maxOpen_; }

 private:
  struct Level {
    int fd;
    dev_t dev;
    ino_t ino;
    int flags;
    bool known;  // dev and ino are set
  };
  std::vector<Level> levels_;
  size_t lowestOpen_ = 0;
  size_t maxOpen_;
};

// Opens name in dirfd with flags plus O_DIRECTORY|O_NOFOLLOW and returns the
// descriptor when it is the directory with device dev and inode ino. A
// failed open or stat is an error naming path; another directory is the
// error movedText followed by path.
Result<int> openSameDir(int dirfd, const char* name, int flags, dev_t dev, ino_t ino,
                        std::string_view path, std::string_view movedText);

// What openExaminedFile found at an entry.
struct ExaminedFile {
  UniqueFd fd;           // open read-only (and non-blocking) when it is the file examined
  bool changed = false;  // it is not: now a symbolic link, another file, or not regular
  Error err;             // the open failed for another reason (naming path)
  off_t size = -1;       // the file's size when it was opened
  struct stat st {};     // the open file's own fstat, taken before any read
};

// Opens the entry name of dirfd that a walk examined (as examined, or when
// that is null only by its type, a regular file) to read it. Between the
// look and the open the entry may have been swapped: a symbolic link is not
// followed, a FIFO does not block the open, and anything but the same
// regular file (device and inode) is reported as changed.
ExaminedFile openExaminedFile(int dirfd, const char* name, std::string_view path,
                              const struct stat* examined = nullptr);

// The cleaned path of the entry name of the cleaned directory path dir.
std::string childPath(const std::string& dir, const std::string& name);

// openat with O_CLOEXEC added, retried on EINTR; mode is for O_CREAT.
int openAt(int dirfd, const char* name, int flags, mode_t mode = 0);

}  // namespace kez
