// The depth-first walk of directory trees that every recursive applet uses.
//
// The threat: a tree can change while it is walked. A directory replaced by a
// symbolic link, or moved elsewhere, between the moment the walk sees it and
// the moment it goes in or comes back must not lead the walk, or what the
// caller does there (remove, change modes or owners, copy), out of the tree.
//
// The design: below the operand nothing is reached through a whole path. Each
// directory is opened relative to its parent's descriptor with
// O_NOFOLLOW|O_DIRECTORY, and every entry is handed to the caller as
// (directory descriptor, name) to act on with the *at calls. The open
// directories form a DirStack, which keeps at most openDirLimit() of them open
// and reopens a closed ancestor through ".." of its child on the way back up,
// checking that it is the same directory. That reopen and the O_NOFOLLOW open
// are the whole guard against swapped-in links; no walk keeps a copy of its
// own. Symbolic links inside the tree are never followed (no walk needs it,
// and a followed link's ".." is not the directory above it, which the reopen
// relies on); an operand may be followed.
//
// Entries come sorted by name, each directory read whole when it is entered
// (so a caller sees all of a directory's entries before any of them, and may
// reorder or drop them), or in the directory's own order, read in large
// batches as the walk goes (for removal, which empties the directory it
// reads). Types come from the directory read; lstat is called only when the
// caller asks for it or the filesystem gives no type.
//
// The walker prints nothing: the visitor gets every entry and every failure,
// the failure as an Error value, and words its own messages.
//
// What it guarantees: any depth, with at most openDirLimit() directory
// descriptors (plus one while a closed ancestor is reopened); any path length,
// since the kernel only ever sees one name, while the printed path is kept
// whole in one buffer whose prefixes are the paths of the levels above.
// Memory per level is a couple of hundred bytes plus, while the level is
// open, the entries of that directory not yet walked (sorted order) or the
// unread rest of its last batch (directory order). A closed level keeps only
// its position: in directory order the offset to seek back to; in sorted order
// with WalkClosed::kReread the last name walked, the directory being read
// again when the walk comes back and resumed after that name. Visitors that
// reorder or cut the entries (their own order cannot be resumed by name) use
// WalkClosed::kKeep, and a closed level keeps its entries not yet walked.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/dir_read.h"
#include "fileutils/dir_stack.h"
#include "frame/error.h"

namespace kez {

// Which symbolic links are followed.
enum class WalkLinks : uint8_t {
  kNever,     // none, the operand included
  kOperands,  // the operand itself (stat and open follow it), none below it
};

enum class WalkOrder : uint8_t {
  kSorted,     // by name in byte order; a directory is read whole when entered
  kDirectory,  // as the directory gives them, read batch by batch
};

// When the walker calls lstat on an entry before showing it.
enum class WalkStat : uint8_t {
  kNone,  // never: the type is the directory read's, DT_UNKNOWN included
  kType,  // only when the directory read gives no type
  kFull,  // always
};

// What failed.
enum class WalkStep : uint8_t {
  kStat,    // the lstat (or, for a followed operand, stat) of the entry
  kOpen,    // opening the directory to enter it
  kRead,    // reading the directory: in sorted order before entered(), which
            // then does not come; in directory order its entries end there
  kReturn,  // getting back into the directory (reopened and not the same, or
            // not openable); the rest of the operand is abandoned
};

enum class WalkAction : uint8_t {
  kContinue,  // go on
  kEnter,     // visit(): open the entry as a directory and walk it
  kSkip,      // entered(): do not walk the directory's entries
  kStop,      // end the walk of this operand now; no further calls
  kRetry,     // failed(kOpen): try the open once more (the visitor fixed something)
  kRepeat,    // left(), directory order: walk the entries again; the visitor
              // has moved e.fd's offset back to the start
};

// How the walk of an operand ended.
enum class WalkEnd : uint8_t { kDone, kStopped, kLost };

// What a level of a sorted walk keeps while it is closed.
enum class WalkClosed : uint8_t {
  kKeep,    // its entries not yet walked, in the order entered() left them
  kReread,  // the last name walked only; for visitors that leave the entries
            // as read (their positions then match the directory read again)
};

struct WalkOptions {
  WalkLinks links = WalkLinks::kNever;
  WalkOrder order = WalkOrder::kSorted;
  WalkStat stat = WalkStat::kType;
  WalkClosed closed = WalkClosed::kKeep;
};

// An entry as the visitor sees it. Pointers and views are valid during the
// call only.
struct WalkEntry {
  // The directory that holds the entry (the caller's for an operand).
  int dirfd = AT_FDCWD;
  // The name to use with dirfd: the operand as given at the top.
  const char* name = nullptr;
  // The path to print: the operand as given at the top, below it the cleaned
  // operand joined with the names. In failed(kReturn) every directory, the
  // operand too, is named by its cleaned path.
  std::string_view path;
  size_t depth = 0;                 // 0 for the operand
  size_t index = 0;                 // position among the entries of its directory as walked
  unsigned char type = DT_UNKNOWN;  // DT_*; a directory is DT_DIR
  // The lstat (or stat) of the entry when the walker made one: in visit(),
  // entered() and failed() of that entry; never in left().
  const struct stat* st = nullptr;
  int fd = -1;           // entered(), left(), failed(kRead): the directory's own descriptor
  bool retried = false;  // failed(kOpen): the open was already retried
  // left(): the walk cannot get back into the directory that holds this one
  // (dirfd is -1; failed(kReturn) follows).
  bool lost = false;
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Every entry, in pre-order: kEnter to walk a directory, kContinue to pass
  // on, kStop to end the walk.
  virtual WalkAction visit(const WalkEntry& e) = 0;
  // A directory was opened and, in sorted order, read: entries (null in
  // directory order) are walked next and may be reordered or cut (not under
  // WalkClosed::kReread); the types of those kept are used to enter them.
  // kSkip walks none of them.
  virtual WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>* entries);
  // After the entries of a directory that entered() saw, whatever it
  // returned: kContinue, kStop, or in directory order kRepeat.
  virtual WalkAction left(const WalkEntry& e);
  // A failure at e: the walk goes on after it unless kStop is returned (or
  // the step was kReturn); for kOpen, kRetry tries once more.
  virtual WalkAction failed(const WalkEntry& e, const Error& err, WalkStep step) = 0;
};

class TreeWalk {
 public:
  TreeWalk(TreeVisitor& visitor, const WalkOptions& options);
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Walks the tree of root, a path from the working directory.
  WalkEnd walk(const std::string& root) { return walk(AT_FDCWD, root, root); }
  // Walks the tree of name in dirfd, shown as shown.
  WalkEnd walk(int dirfd, const std::string& name, const std::string& shown);
  // The directories kept open at most.
  size_t openLimit() const { return dirs_.maxOpen(); }

 private:
  struct Level {
    size_t pathLen = 0;  // path_[0, pathLen) is the directory's path (the operand's prefix)
    bool slash = false;  // a "/" goes between pathLen and an entry's name
    size_t depth = 0, index = 0;
    size_t counter = 0;  // entries shown so far
    // Sorted order; once closed under WalkClosed::kReread, entries is empty
    // and resumeAfter the last name walked.
    std::vector<DirEntryInfo> entries;
    size_t next = 0;
    std::string resumeAfter;
    bool reread = false;
    // Directory order: records read ahead while deeper levels were walked,
    // and the position after the last record taken.
    std::string rest;
    size_t restPos = 0;
    int64_t cookie = 0;
    bool eof = false;
  };

  void present(WalkEntry& e);
  void enter(WalkEntry& e);
  int openDir(int dirfd, const char* name, int flags);
  void step();
  bool nextEntry(Level& l, const char** name, unsigned char* type);
  void leave();
  void noteClosed(size_t before);
  [[nodiscard]] Error rereadLevel(size_t i);
  void release(Level& l);
  std::string cleanLevelPath(size_t i) const;
  void setLevelPath(size_t i);
  void childPathAt(const Level& l, const char* name);

  TreeVisitor& v_;
  WalkOptions o_;
  DirStack dirs_;
  std::vector<Level> levels_;
  size_t depth_ = 0;  // levels in use
  std::string path_;  // the entry at hand; the open levels' paths are prefixes of it
  int rootDirfd_ = AT_FDCWD;
  std::string rootName_, rootShown_, rootClean_;
  struct stat st_ {};
  std::unique_ptr<char[]> batch_;  // directory order: the top level's batch
  size_t batchPos_ = 0, batchLen_ = 0;
  WalkEnd end_ = WalkEnd::kDone;
};

}  // namespace kez
