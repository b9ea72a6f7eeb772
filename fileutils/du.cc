// du: disk space allocated below each operand.
//
// The walk is the shared tree walker's: each directory opened relative to its
// parent without following links, each entry examined relative to its
// directory, a directory's size printed after its entries.
#include <sys/stat.h>

#include <unordered_set>

#include "fileutils/disk_usage.h"
#include "fileutils/fileutils_applets.h"
#include "fileutils/tree_walk.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/output.h"

namespace kez {

extern const char kDuHelp[] =
    "Usage: du [OPTION]... [FILE]...\nEstimate allocated disk usage recursively.\n\n"
    "Options:\n"
    "  -a        print sizes for files as well as directories\n"
    "  -s        report one total per operand\n"
    "  -h        human-readable sizes\n"
    "  -k        display 1K blocks (default)\n"
    "  --help    show this help";

namespace {

class DuRun : public TreeVisitor {
 public:
  bool human = false, summarize = false, all = false;
  int status = 0;
  // Unbuffered, so lines and messages about unreadable entries keep their order.
  Writer out{1, 0};

  void print(uint64_t bytes, std::string_view path) {
    std::string line = human ? humanSizeUint64(bytes) : std::to_string((bytes + 1023) >> 10);
    line += '\t';
    line += path;
    line += '\n';
    out << line;
  }

  // The bytes below path, printing as it goes; 0 when the walk lost its way.
  uint64_t walk(const std::string& path) {
    total_ = 0;
    lost_ = false;
    sums_.clear();
    (void)walk_.walk(path);
    return lost_ ? 0 : total_;
  }

  WalkAction visit(const WalkEntry& e) override {
    uint64_t bytes = static_cast<uint64_t>(allocatedBytes(e.st));
    if (!firstSight(*e.st)) return WalkAction::kContinue;
    if (e.type == DT_DIR) {
      entering_ = bytes;
      return WalkAction::kEnter;
    }
    if (e.depth == 0) {
      if (all || !summarize) print(bytes, e.path);
      total_ = bytes;
    } else {
      if (all) print(bytes, e.path);
      sums_.back() += bytes;
    }
    return WalkAction::kContinue;
  }

  WalkAction entered(const WalkEntry&, std::vector<DirEntryInfo>*) override {
    sums_.push_back(entering_);
    return WalkAction::kContinue;
  }

  WalkAction left(const WalkEntry& e) override {
    uint64_t sum = sums_.back();
    sums_.pop_back();
    if (!summarize) print(sum, e.path);
    if (sums_.empty())
      total_ = sum;
    else
      sums_.back() += sum;
    return WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep step) override {
    fatalf("du", "%s: %s", std::string(e.path).c_str(), err.str().c_str());
    status = 1;
    if (step == WalkStep::kOpen || step == WalkStep::kRead) {
      // A directory that cannot be listed still counts itself.
      if (sums_.empty())
        total_ = entering_;
      else
        sums_.back() += entering_;
    } else if (step == WalkStep::kReturn) {
      // The rest of this operand is not counted.
      lost_ = true;
    }
    return WalkAction::kContinue;
  }

 private:
  // Counts a non-directory once per identity; false when already counted.
  bool firstSight(const struct stat& st) {
    if (st.st_nlink <= 1 || S_ISDIR(st.st_mode)) return true;
    return seen_.insert(duIdentity(st)).second;
  }

  std::unordered_set<DuIdentity, DuIdentityHash> seen_;
  TreeWalk walk_{*this,
                 {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kFull, WalkClosed::kReread}};
  std::vector<uint64_t> sums_;  // of the directories entered, so far
  uint64_t entering_ = 0;       // the size of the directory being entered
  uint64_t total_ = 0;
  bool lost_ = false;
};

}  // namespace

namespace {

struct DuOptions {
  bool all = false, summarize = false, human = false;
  std::vector<std::string> operands;
};

const ArgSyntax kDuSyntax{.letters = "ashk", .invalidWord = "invalid option -- '-'"};

Result<DuOptions> parseDuOptions(const Args& args) {
  DuOptions o;
  ArgWalker w(args, kDuSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'a': o.all = true; break;
      case 's': o.summarize = true; break;
      case 'h': o.human = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdDu(Args args) {
  Result<DuOptions> o = parseDuOptions(args);
  if (!o.ok()) return reportError("du", o.err);
  if (o.value.summarize && o.value.all)
    return reportError("du", Error::text("options -a and -s are mutually exclusive"));
  DuRun run;
  run.all = o.value.all;
  run.summarize = o.value.summarize;
  run.human = o.value.human;
  std::vector<std::string>& operands = o.value.operands;
  if (operands.empty()) operands.push_back(".");
  for (const std::string& op : operands) {
    uint64_t total = run.walk(op);
    if (run.summarize) run.print(total, op);
  }
  return finishOutput("du", run.out, run.status);
}

}  // namespace kez
