#include "process/ncdu_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "fileutils/glob_match.h"
#include "fileutils/tree_walk.h"
#include "frame/output.h"
#include "frame/paths.h"

namespace kez {

std::string ncduEntry::path() const {
  // Names are collected upwards and joined once, so a deep entry costs one
  // pass over its path.
  std::vector<const std::string*> names;
  for (const ncduEntry* e = this; e; e = e->parent) names.push_back(&e->name);
  std::string joined;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) joined.push_back('/');
    joined.append(**it);
  }
  return cleanPath(joined);
}

ncduEntry* ncduScan::newEntry(std::string name, const struct stat& st) {
  ncduEntry& e = arena_.emplace_back();
  e.name = std::move(name);
  e.directory = S_ISDIR(st.st_mode);
  e.symlink = S_ISLNK(st.st_mode);
  e.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  int64_t disk = allocatedBytes(&st);
  e.disk = disk > 0 ? static_cast<uint64_t>(disk) : 0;
  // A file with several names is counted where the walk meets it first;
  // its other names stay items of their own, weighing nothing.
  if (!e.directory && st.st_nlink > 1 && !seen.insert(duIdentity(st)).second) {
    e.size = 0;
    e.disk = 0;
  }
  return &e;
}

// Builds the entries as the walker presents them. The directories entered
// and not yet left form a stack; a directory's totals go up into its parent
// when it is left, so each entry is added once.
class NcduVisitor : public TreeVisitor {
 public:
  explicit NcduVisitor(ncduScan& scan) : s_(scan) {}

  ncduEntry* root = nullptr;

  WalkAction visit(const WalkEntry& e) override {
    const struct stat& st = *e.st;
    if (e.depth > 0 && s_.options.oneFileSystem && static_cast<uint64_t>(st.st_dev) != s_.device)
      return WalkAction::kContinue;
    ncduEntry* n = s_.newEntry(e.depth == 0 ? baseName(e.path) : std::string(e.name), st);
    if (e.depth == 0) {
      root = n;
    } else {
      n->parent = open_.back();
      open_.back()->children.push_back(n);
    }
    if (n->directory) {
      entering_ = n;
      return WalkAction::kEnter;
    }
    addToParent(n);
    return WalkAction::kContinue;
  }

  WalkAction entered(const WalkEntry&, std::vector<DirEntryInfo>* entries) override {
    if (!s_.options.excludes.empty()) {
      std::erase_if(*entries, [&](const DirEntryInfo& d) {
        return matchesAnyPattern(s_.options.excludes, d.name);
      });
    }
    entering_->children.reserve(entries->size());
    open_.push_back(entering_);
    return WalkAction::kContinue;
  }

  WalkAction left(const WalkEntry&) override {
    ncduEntry* n = open_.back();
    open_.pop_back();
    addToParent(n);
    return WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error&, WalkStep step) override {
    switch (step) {
      case WalkStep::kStat:
        if (e.depth > 0) {
          open_.back()->failed = true;
        } else {
          // The root vanished after it was examined.
          struct stat none {};
          none.st_mode = S_IFDIR;
          root = s_.newEntry(baseName(e.path), none);
          root->failed = true;
        }
        break;
      case WalkStep::kOpen:
      case WalkStep::kRead:
        // Not listable: it counts itself only.
        entering_->failed = true;
        addToParent(entering_);
        break;
      case WalkStep::kReturn:
        // The walk ends here; finish() closes what is still open.
        break;
    }
    return WalkAction::kContinue;
  }

  // Closes the directories the walk could not get back into, marking them
  // failed, since what lay after the break was never read.
  void finish() {
    while (!open_.empty()) {
      ncduEntry* n = open_.back();
      open_.pop_back();
      n->failed = true;
      addToParent(n);
    }
  }

 private:
  void addToParent(ncduEntry* n) {
    ncduEntry* p = n->parent;
    if (!p) return;
    p->size += n->size;
    p->disk += n->disk;
    p->items += n->items + 1;
  }

  ncduScan& s_;
  std::vector<ncduEntry*> open_;
  ncduEntry* entering_ = nullptr;
};

ncduEntry* ncduScan::walk(const std::string& path) {
  NcduVisitor v(*this);
  // Levels keep their unwalked entries while closed, since the excluded
  // names are cut from them.
  TreeWalk w(v, {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kFull, WalkClosed::kKeep});
  (void)w.walk(path);
  v.finish();
  return v.root;
}

ncduScan newNcduScan(const std::string& root, bool apparent, bool oneFileSystem, bool si,
                     std::vector<std::string> excludes) {
  ncduScan s;
  s.options.apparent = apparent;
  s.options.oneFileSystem = oneFileSystem;
  s.options.si = si;
  s.options.excludes = std::move(excludes);
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0) s.device = static_cast<uint64_t>(st.st_dev);
  return s;
}

std::string ncduSize(uint64_t bytes, bool si) {
  static const char* const kBinary[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  static const char* const kDecimal[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  const char* const* names = si ? kDecimal : kBinary;
  const double step = si ? 1000 : 1024;
  double x = static_cast<double>(bytes);
  size_t unit = 0;
  while (x >= 1000 && unit < 5) {
    x /= step;
    ++unit;
  }
  return strf("%5.1f %*s", x, si ? 2 : 3, names[unit]);
}

}  // namespace kez
