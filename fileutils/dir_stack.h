// The chain of open directories of a depth-first walk.
//
// Walks that must never be led out of their tree by a symbolic link swapped
// in while they run open each directory relative to its parent's descriptor
// with O_NOFOLLOW and act on entries relative to the directory that holds
// them. Holding one descriptor per level would limit the depth to the
// descriptor limit, so only the deepest kMaxOpen levels stay open; a closed
// ancestor is reopened through ".." of its child when the walk comes back up,
// and must be the same directory (device and inode) it was, else the walk
// of that ancestor stops with an error.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "frame/error.h"

namespace kez {

class DirStack {
 public:
  static constexpr size_t kMaxOpen = 96;

  DirStack() = default;
  DirStack(const DirStack&) = delete;
  DirStack& operator=(const DirStack&) = delete;
  ~DirStack();

  // Takes over fd, an open directory with the given device and inode, or -1
  // for a level that could not be opened. openFlags are the flags to reopen
  // it with when it had to be closed.
  void push(int fd, dev_t dev, ino_t ino, int openFlags);
  // Closes the top level; the level below is open again afterwards, or the
  // error says why it could not be reopened (path names it in the error).
  Error pop(const std::string& parentPath);
  // The descriptor of the top level, or AT_FDCWD when the stack is empty.
  int top() const;
  // Closes every level.
  void clear();
  size_t size() const { return levels_.size(); }
  bool empty() const { return levels_.empty(); }
  // The device and inode of level i.
  dev_t dev(size_t i) const { return levels_[i].dev; }
  ino_t ino(size_t i) const { return levels_[i].ino; }

 private:
  struct Level {
    int fd;
    dev_t dev;
    ino_t ino;
    int flags;
  };
  std::vector<Level> levels_;
  size_t lowestOpen_ = 0;  // levels below this index are closed
};

// The cleaned path of the entry name of the cleaned directory path dir.
std::string childPath(const std::string& dir, const std::string& name);

// openat retried on EINTR.
int openAt(int dirfd, const char* name, int flags);

}  // namespace kez
