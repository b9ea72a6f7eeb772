/*
 * Walks a directory tree depth first with its own stack of levels instead of recursion, telling a
 * visitor about each step. walk() presents the root and then repeats step(), which takes the next
 * entry of the deepest level or leaves a level that is used up; the visitor's answer decides
 * whether a level is pushed. The descriptors in dirs_ run parallel to levels_, but older ones may
 * be closed and are reopened on the way back up. path_ and the read batch are single buffers
 * shared by all levels, so each level records what it needs to go on with them.
 */
#include "fileutils/tree_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "frame/paths.h"

namespace kez {

WalkAction TreeVisitor::entered(const WalkEntry&, std::vector<DirEntryInfo>*) {
  return WalkAction::kContinue;
}

WalkAction TreeVisitor::left(const WalkEntry&) { return WalkAction::kContinue; }

TreeWalk::TreeWalk(TreeVisitor& visitor, const WalkOptions& options) : v_(visitor), o_(options) {
  // Only directory order reads in batches; sorted order needs the whole listing and keeps it in
  // the level.
  if (o_.order == WalkOrder::kDirectory) batch_ = std::make_unique<char[]>(kDirBatchBytes);
}

// System calls use name relative to dirfd, while shown is the text for messages and for the root's
// own path. Failure to examine the root ends the walk before any level exists, as kDone unless the
// visitor stops it.
WalkEnd TreeWalk::walk(int dirfd, const std::string& name, const std::string& shown) {
  rootDirfd_ = dirfd;
  rootName_ = name;
  rootShown_ = shown;
  rootClean_ = cleanPath(shown);
  // The operand's entries are its cleaned path joined with their names.
  if (rootClean_ == ".")
    path_.clear();
  else if (rootClean_ == "/")
    path_.assign(1, '/');
  else
    path_ = rootClean_ + "/";
  end_ = WalkEnd::kDone;

  WalkEntry e;
  e.dirfd = dirfd;
  e.name = rootName_.c_str();
  e.path = rootShown_;
  if (o_.stat != WalkStat::kNone) {
    bool follow = o_.links == WalkLinks::kOperands;
    if (::fstatat(dirfd, e.name, &st_, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      Error err = Error::fromErrno(follow ? "stat" : "lstat", shown);
      return v_.failed(e, err, WalkStep::kStat) == WalkAction::kStop ? WalkEnd::kStopped
                                                                     : WalkEnd::kDone;
    }
    e.type = IFTODT(st_.st_mode);
    e.st = &st_;
  }
  present(e);
  while (depth_ > 0 && end_ == WalkEnd::kDone) step();
  // After a stop or a lost parent there are still levels on the stack. They are freed here without
  // a call to left().
  dirs_.clear();
  for (size_t i = 0; i < depth_; ++i) release(levels_[i]);
  depth_ = 0;
  batchPos_ = batchLen_ = 0;
  return end_;
}

void TreeWalk::present(WalkEntry& e) {
  WalkAction a = v_.visit(e);
  if (a == WalkAction::kStop)
    end_ = WalkEnd::kStopped;
  else if (a == WalkAction::kEnter)
    enter(e);
}

int TreeWalk::openDir(int dirfd, const char* name, int flags) {
  int fd = openAt(dirfd, name, flags);
  // Out of descriptors: give up ancestors (they are reopened later) while
  // there are any to give up.
  while (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Closing a descriptor may change errno, and the caller must see the code of the failed open.
    int code = errno;
    size_t before = dirs_.lowestOpen();
    if (!dirs_.closeOldest()) {
      errno = code;
      break;
    }
    noteClosed(before);
    fd = openAt(dirfd, name, flags);
  }
  return fd;
}

void TreeWalk::enter(WalkEntry& e) {
  int flags = O_RDONLY | O_DIRECTORY;
  // Below the root, a name that has become a symbolic link since it was read makes the open fail
  // instead of leading the walk elsewhere.
  if (e.depth > 0 || o_.links == WalkLinks::kNever) flags |= O_NOFOLLOW;
  int fd;
  for (;;) {
    fd = openDir(e.dirfd, e.name, flags);
    if (fd >= 0) break;
    WalkAction a = v_.failed(e, Error::fromErrno("open", e.path), WalkStep::kOpen);
    if (a == WalkAction::kStop) end_ = WalkEnd::kStopped;
    // One retry at most: a second request is treated as giving up on the directory.
    if (a != WalkAction::kRetry || e.retried) return;
    e.retried = true;
  }
  // Slots are reused and levels_ never shrinks, so the fields left by an earlier directory have to
  // be reset below.
  if (depth_ == levels_.size()) levels_.emplace_back();
  Level& l = levels_[depth_];
  l.entries.clear();
  l.reread = false;
  if (o_.order == WalkOrder::kSorted) {
    Result<std::vector<DirEntryInfo>> read = readDirEntriesAt(fd, std::string(e.path));
    if (!read.ok()) {
      // The descriptor is lent to the visitor for this call only. dirs_ does not own it yet, so it
      // is closed here.
      e.fd = fd;
      if (v_.failed(e, read.err, WalkStep::kRead) == WalkAction::kStop) end_ = WalkEnd::kStopped;
      e.fd = -1;
      ::close(fd);
      return;
    }
    l.entries = std::move(read.value);
  } else if (depth_ > 0) {
    // The level above keeps what it read ahead; the batch now belongs to
    // this level.
    Level& up = levels_[depth_ - 1];
    // With 120 of 300 bytes used, the other 180 move to the parent's rest. If the batch is used
    // up, rest is left alone, since the current entry may have come from it and more may follow.
    if (batchPos_ < batchLen_) {
      up.rest.assign(batch_.get() + batchPos_, batchLen_ - batchPos_);
      up.restPos = 0;
    }
    batchPos_ = batchLen_ = 0;
  }
  // The root's prefix already ends in a slash or is empty, deeper ones do not. For root "p" it is
  // "p/" with length 2; for "p/sub" it is 5, and a slash is added before the child's name.
  l.pathLen = e.depth == 0 ? path_.size() : e.path.size();
  l.slash = e.depth > 0;
  l.depth = e.depth;
  l.index = e.index;
  l.counter = 0;
  l.next = 0;
  l.rest.clear();
  l.restPos = 0;
  l.cookie = 0;
  l.eof = false;
  ++depth_;
  // The push may close older descriptors, so the lowest open level is noted first and the levels
  // closed in between are updated.
  size_t before = dirs_.lowestOpen();
  dirs_.push(fd, flags);
  noteClosed(before);

  e.fd = fd;
  // In sorted order the visitor may filter or reorder the list in place, and the walk then follows
  // it.
  WalkAction a = v_.entered(e, o_.order == WalkOrder::kSorted ? &l.entries : nullptr);
  if (a == WalkAction::kStop) {
    end_ = WalkEnd::kStopped;
  } else if (a == WalkAction::kSkip) {
    // An emptied level is left by the next step in the usual way, so left() is still called for a
    // skipped directory.
    l.entries.clear();
    l.eof = true;
  }
}

void TreeWalk::noteClosed(size_t before) {
  for (size_t i = before; i < dirs_.lowestOpen(); ++i) {
    Level& l = levels_[i];
    if (o_.order == WalkOrder::kDirectory) {
      // A closed level reads on from its position when it is reopened.
      std::string().swap(l.rest);
      l.restPos = 0;
      l.eof = false;
    } else if (o_.closed == WalkClosed::kReread && !l.reread && l.next > 0) {
      // A deeper level exists only below an entry taken from this one, the
      // last taken: the walk resumes after its name.
      l.resumeAfter = std::move(l.entries[l.next - 1].name);
      std::vector<DirEntryInfo>().swap(l.entries);
      l.next = 0;
      l.reread = true;
    }
  }
}

Error TreeWalk::rereadLevel(size_t i) {
  Level& l = levels_[i];
  Result<std::vector<DirEntryInfo>> read = readDirEntriesAt(dirs_.fd(i), cleanLevelPath(i));
  if (!read.ok()) return read.err;
  std::vector<DirEntryInfo>& all = read.value;
  // Searching by name works even if the entry was removed meanwhile: after "b", both a, b, c and
  // a, c resume at "c". The list is the directory's own in name order, so changes made by
  // entered() are not kept; counter is not reset and indexes go on.
  auto from = std::upper_bound(
      all.begin(), all.end(), l.resumeAfter,
      [](const std::string& name, const DirEntryInfo& e) { return name < e.name; });
  all.erase(all.begin(), from);
  l.entries = std::move(all);
  l.next = 0;
  l.reread = false;
  std::string().swap(l.resumeAfter);
  return {};
}

// Swapping with an empty object gives the memory back, which clear() would not do, as the slot
// itself stays in levels_.
void TreeWalk::release(Level& l) {
  std::vector<DirEntryInfo>().swap(l.entries);
  std::string().swap(l.rest);
  std::string().swap(l.resumeAfter);
  l.reread = false;
}

void TreeWalk::childPathAt(const Level& l, const char* name) {
  path_.resize(l.pathLen);
  if (l.slash) path_ += '/';
  path_ += name;
}

void TreeWalk::step() {
  Level& l = levels_[depth_ - 1];
  const char* name;
  unsigned char type;
  if (!nextEntry(l, &name, &type)) {
    // A read error that the visitor answers with a stop also ends up here, and then the level is
    // not left.
    if (end_ == WalkEnd::kDone) leave();
    return;
  }
  childPathAt(l, name);
  WalkEntry e;
  e.dirfd = dirs_.top();
  // The name is the tail of path_, so both views hold only until path_ changes.
  e.name = path_.c_str() + l.pathLen + (l.slash ? 1 : 0);
  e.path = path_;
  e.depth = l.depth + 1;
  // Counted before the entry is examined, so a failure does not shift the indexes after it;
  // visitors use them to look up their own lists.
  e.index = l.counter++;
  e.type = type;
  if (o_.stat == WalkStat::kFull || (o_.stat == WalkStat::kType && type == DT_UNKNOWN)) {
    if (::fstatat(e.dirfd, e.name, &st_, AT_SYMLINK_NOFOLLOW) != 0) {
      Error err = Error::fromErrno("lstat", e.path);
      if (v_.failed(e, err, WalkStep::kStat) == WalkAction::kStop) end_ = WalkEnd::kStopped;
      return;
    }
    e.type = IFTODT(st_.st_mode);
    e.st = &st_;
  }
  // May add a level: l is not used after this.
  present(e);
}

// In directory order the level's saved rest comes first, then the shared batch, and only then a
// new read. This keeps entries in order after a return from a subdirectory.
bool TreeWalk::nextEntry(Level& l, const char** name, unsigned char* type) {
  if (o_.order == WalkOrder::kSorted) {
    if (l.next == l.entries.size()) return false;
    const DirEntryInfo& de = l.entries[l.next++];
    *name = de.name.c_str();
    *type = de.type;
    return true;
  }
  DirRecord r;
  for (;;) {
    if (!l.rest.empty()) {
      if (nextDirRecord(l.rest.data(), l.rest.size(), &l.restPos, &r)) break;
      l.rest.clear();
      l.restPos = 0;
    }
    if (batchPos_ < batchLen_) {
      if (nextDirRecord(batch_.get(), batchLen_, &batchPos_, &r)) break;
    }
    if (l.eof) return false;
    long n = readDirBatch(dirs_.top(), batch_.get(), kDirBatchBytes);
    if (n <= 0) {
      // A read error ends the level like its real end. It is reported for the directory itself, so
      // path_ is first cut back from the last child's path.
      l.eof = true;
      if (n < 0) {
        int code = errno;
        setLevelPath(depth_ - 1);
        WalkEntry e;
        e.dirfd = -1;
        e.path = depth_ == 1 ? std::string_view(rootShown_) : std::string_view(path_);
        e.depth = l.depth;
        e.index = l.index;
        e.type = DT_DIR;
        e.fd = dirs_.top();
        if (v_.failed(e, Error::sys(code, "readdirent", e.path), WalkStep::kRead) ==
            WalkAction::kStop)
          end_ = WalkEnd::kStopped;
      }
      return false;
    }
    batchPos_ = 0;
    batchLen_ = static_cast<size_t>(n);
  }
  // The position after this entry, from which a closed and reopened directory reads on.
  l.cookie = r.cookie;
  *name = r.name;
  *type = r.type;
  return true;
}

void TreeWalk::setLevelPath(size_t i) {
  if (i > 0) path_.resize(levels_[i].pathLen);
}

std::string TreeWalk::cleanLevelPath(size_t i) const {
  if (i == 0) return rootClean_;
  return path_.substr(0, levels_[i].pathLen);
}

void TreeWalk::leave() {
  size_t n = depth_;
  Error err;
  // The parent is made usable again before left(), because the visitor receives its descriptor. If
  // that fails, left() is still called, with dirfd -1 and lost set.
  if (n >= 2 && dirs_.fd(n - 2) < 0) {
    err = dirs_.reopenParent(cleanLevelPath(n - 2));
    if (!err && o_.order == WalkOrder::kDirectory &&
        ::lseek(dirs_.fd(n - 2), levels_[n - 2].cookie, SEEK_SET) < 0)
      err = Error::fromErrno("seek", cleanLevelPath(n - 2));
    if (!err && levels_[n - 2].reread) err = rereadLevel(n - 2);
  }
  Level& l = levels_[n - 1];
  setLevelPath(n - 1);
  WalkEntry e;
  e.depth = l.depth;
  e.index = l.index;
  e.type = DT_DIR;
  e.fd = dirs_.top();
  if (n == 1) {
    e.dirfd = rootDirfd_;
    e.name = rootName_.c_str();
    e.path = rootShown_;
  } else {
    const Level& up = levels_[n - 2];
    e.dirfd = err ? -1 : dirs_.fd(n - 2);
    e.lost = static_cast<bool>(err);
    e.name = path_.c_str() + up.pathLen + (up.slash ? 1 : 0);
    e.path = path_;
  }
  WalkAction a = v_.left(e);
  // A repeat needs directory order and a usable parent. The level stays on the stack with its
  // read-ahead forgotten and its indexes starting from 0.
  if (a == WalkAction::kRepeat && !err && o_.order == WalkOrder::kDirectory) {
    l.rest.clear();
    l.restPos = 0;
    l.cookie = 0;
    l.eof = false;
    l.counter = 0;
    batchPos_ = batchLen_ = 0;
    return;
  }
  dirs_.drop();
  --depth_;
  release(l);
  // What remains in the batch belongs to the directory just left; the parent goes on from its own
  // rest or a new read.
  batchPos_ = batchLen_ = 0;
  // Without its parent the walk cannot go on, so the failure is reported for the parent, the
  // answer is ignored and the walk ends as kLost.
  if (err) {
    WalkEntry up;
    std::string upPath = cleanLevelPath(n - 2);
    up.dirfd = -1;
    up.path = upPath;
    up.depth = levels_[n - 2].depth;
    up.index = levels_[n - 2].index;
    up.type = DT_DIR;
    (void)v_.failed(up, err, WalkStep::kReturn);
    end_ = WalkEnd::kLost;
    return;
  }
  if (a == WalkAction::kStop) end_ = WalkEnd::kStopped;
}

}  // namespace kez
