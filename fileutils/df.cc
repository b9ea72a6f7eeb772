// df: size, use and free space of mounted filesystems.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <unordered_set>

#include "fileutils/fileutils_applets.h"
#include "fileutils/mount_table.h"
#include "fileutils/resolve_path.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/output.h"

namespace kez {

// A const at namespace scope is private to its source file by default; extern lets other files
// refer to it.
extern const char kDfHelp[] =
    "Usage: df [OPTION]... [FILE]...\nShow filesystem space usage for FILEs, or all mounted "
    "filesystems.\n\n"
    "Options:\n"
    "  -h        human-readable sizes\n"
    "  -k        display 1K blocks (default)\n"
    "  -a        include pseudo-filesystems and duplicate mounts\n"
    "  -P        portable output layout\n"
    "  --help    show this help";

// One line of the table, with its numbers already formatted as text. The test file declares the
// same struct again, so members and their order must be changed in both places.
struct DfRow {
  std::string source, size, used, available, percent, target;
};

namespace {

// Without human, bytes are rounded up to whole 1K blocks: 1536 gives (1536 + 1023) >> 10 = 2. Only
// zero bytes give "0", which cmdDf relies on to drop empty filesystems.
std::string dfSize(uint64_t bytes, bool human) {
  if (human) return humanSizeUint64(bytes);
  return std::to_string((bytes + 1023) >> 10);
}

}  // namespace

// The row of the filesystem holding path, from its block counts.
DfRow dfRowFromCounts(uint64_t blocks, uint64_t free, uint64_t avail, uint64_t blockSize,
                      const std::string& source, const std::string& fstype,
                      const std::string& mountpoint, bool human) {
  uint64_t total = blocks * blockSize;
  // Blocks reserved for root are in free but not in avail. They count neither as used nor as
  // available, so used and available may add up to less than total.
  uint64_t used = (blocks - free) * blockSize;
  uint64_t available = avail * blockSize;
  uint64_t sum = used + available;
  // The percentage of used in sum, rounded up: 101 * used + available - 1 equals 100 * used + sum
  // - 1. With used 2 and available 1 this is 202 / 3 = 67, where plain division would give 66. An
  // empty filesystem has a sum of 0 and shows 0%.
  uint64_t percent = sum == 0 ? 0 : (101 * used + available - 1) / sum;
  return {source.empty() ? fstype : source, dfSize(total, human),          dfSize(used, human),
          dfSize(available, human),         std::to_string(percent) + "%", mountpoint};
}

// Only path is measured; source, mountpoint and fstype merely label the row. A call interrupted by
// a signal is repeated.
Result<DfRow> filesystemUsage(const std::string& path, const std::string& source,
                              const std::string& mountpoint, const std::string& fstype,
                              bool human) {
  Result<DfRow> r;
  struct statfs fs;
  int rc;
  do {
    rc = ::statfs(path.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    r.err = Error::fromErrno("statfs", path);
    return r;
  }
  // The block counts are taken in units of the fragment size, with f_bsize standing in when that
  // is zero.
  uint64_t bsize =
      fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  r.value = dfRowFromCounts(fs.f_blocks, fs.f_bfree, fs.f_bavail, bsize, source, fstype, mountpoint,
                            human);
  return r;
}

Error writeDfRows(Writer& w, const std::vector<DfRow>& rows, bool human) {
  DfRow header{"Filesystem", human ? "Size" : "1K-blocks",
               "Used",       human ? "Avail" : "Available",
               "Use%",       "Mounted on"};
  // Minimum widths, which the header and then every row can widen before anything is printed. The
  // mount point comes last on the line and needs no width.
  size_t wd[5] = {14, 5, 5, 5, 4};
  auto grow = [&](const DfRow& r) {
    wd[0] = std::max(wd[0], r.source.size());
    wd[1] = std::max(wd[1], r.size.size());
    wd[2] = std::max(wd[2], r.used.size());
    wd[3] = std::max(wd[3], r.available.size());
    wd[4] = std::max(wd[4], r.percent.size());
  };
  grow(header);
  for (const DfRow& r : rows) grow(r);
  auto line = [&](const DfRow& r) {
    w.printf("%-*s %*s %*s %*s %*s %s\n", static_cast<int>(wd[0]), r.source.c_str(),
             static_cast<int>(wd[1]), r.size.c_str(), static_cast<int>(wd[2]), r.used.c_str(),
             static_cast<int>(wd[3]), r.available.c_str(), static_cast<int>(wd[4]),
             r.percent.c_str(), r.target.c_str());
  };
  line(header);
  for (const DfRow& r : rows) {
    // Stops at the first failed write; the error is returned after the loop.
    if (w.err()) break;
    line(r);
  }
  return w.err();
}

namespace {

struct DfOptions {
  bool human = false, all = false;
  std::vector<std::string> operands;
};

constexpr LongOption kDfLongs[] = {
    {"--human-readable", 'h'},
    {"--all", 'a'},
};
const ArgSyntax kDfSyntax{
    .letters = "hakP", .longs = kDfLongs, .clusters = false, .letterAsWord = true};

Result<DfOptions> parseDfOptions(const Args& args) {
  ArgWalker w(args, kDfSyntax);
  DfOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 'h': o.human = true; break;
      case 'a': o.all = true; break;
      default: break;  // -k and -P name the only layout there is
    }
  }
  // The loop ends both after the last argument and at a bad option, so only this check tells them
  // apart.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdDf(Args args) {
  Result<DfOptions> parsed = parseDfOptions(args);
  if (!parsed.ok()) return reportError("df", parsed.err);
  const DfOptions& o = parsed.value;

  // Both modes need the mount table, so failing to read it ends the command even when operands are
  // given.
  Result<std::vector<MountInfo>> mounts = readMountInfo();
  if (!mounts.ok()) return reportError("df", mounts.err);

  std::vector<DfRow> rows;
  int status = 0;
  if (!o.operands.empty()) {
    // A failing operand is reported and sets the status, but the others still get their rows.
    // Nothing is merged here: two files on one filesystem give two rows.
    for (const std::string& op : o.operands) {
      Result<std::string> abs = resolveAbsolutePath(op);
      if (!abs.ok()) {
        fatalf("df", "%s: %s", op.c_str(), errText(abs.err).c_str());
        status = 1;
        continue;
      }
      // The mount is looked up by absolute path, while the usage call and messages keep the
      // operand as typed.
      MountInfo m = findMount(abs.value, mounts.value);
      Result<DfRow> row = filesystemUsage(op, m.source, m.mountpoint, m.fstype, o.human);
      if (!row.ok()) {
        fatalf("df", "%s: %s", op.c_str(), errText(row.err).c_str());
        status = 1;
        continue;
      }
      rows.push_back(std::move(row.value));
    }
  } else {
    // Devices already listed. The first mount of a device in table order gets the row; later ones,
    // such as bind mounts, are left out unless -a is given.
    std::unordered_set<dev_t> seen;
    for (const MountInfo& m : mounts.value) {
      if (!o.all && isPseudoFilesystemType(m.fstype)) continue;
      Result<DfRow> row = filesystemUsage(m.mountpoint, m.source, m.mountpoint, m.fstype, o.human);
      // A mount that cannot be queried is left out silently and does not change the exit status,
      // unlike a failing operand.
      if (!row.ok()) continue;
      // Dropped before its device is recorded, so an empty mount cannot take the place of a later
      // one.
      if (!o.all && row.value.size == "0") continue;
      struct stat st;
      // If stat fails the row is kept, since there is no device number to compare.
      if (::stat(m.mountpoint.c_str(), &st) == 0 && !o.all) {
        if (!seen.insert(st.st_dev).second) continue;
      }
      row.value.source = canonicalDevice(row.value.source);
      rows.push_back(std::move(row.value));
    }
  }

  Writer out(1, 0);
  // Rows are printed only after all have been gathered, so operand errors come before the table.
  // With no rows left, the header still appears.
  if (Error e = writeDfRows(out, rows, o.human)) return reportError("df", writeError(e));
  return status;
}

}  // namespace kez
