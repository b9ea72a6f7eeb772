/*
 * Turns the text files of a /proc directory into ProcessInfo records, and decodes terminal
 * numbers, meminfo counters and PID lists. readProcesses collects the numeric directory names,
 * sorts them and has one ProcReader read them in turn. Within a record stat comes first and is
 * required; statm, status and cmdline then refine it. That order matters: statm replaces the rss
 * from stat, the user name needs the uid from status, and an empty command line falls back on the
 * name from stat.
 */
#include "process/proc_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "fileutils/dir_read.h"
#include "frame/accounts.h"
#include "frame/files.h"
#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/unicode.h"

namespace kez {

namespace {

// The whole string must be a number that fits: a sign, a blank, trailing text or an overflow gives
// false. *out may have been written even so ("12kB" leaves 12), so callers must go by the result.
bool parseU64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

uint64_t pageSize() {
  static const uint64_t size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : uint64_t{4096};
  }();
  return size;
}

// Reads the records of one directory standing for /proc. One reader serves a
// whole table, so the account file is read once per table, not per record.
class ProcReader {
 public:
  explicit ProcReader(std::string_view root) : root_(root) {}

  Result<ProcessInfo> read(int64_t pid) {
    Result<ProcessInfo> r;
    ProcessInfo& p = r.value;
    p.pid = pid;
    std::string dir = root_ + "/" + std::to_string(pid) + "/";
    std::string_view text;
    // text points into buf_, which the next readWholeFile overwrites, so each file is parsed, and
    // what is kept of it copied, before the next one is read.
    if (Error e = readWholeFile(dir + "stat", &buf_, &text)) {
      r.err = e;
      return r;
    }
    if (Error e = parseProcStat(text, pageSize(), &p)) {
      r.err = e;
      return r;
    }
    // If statm cannot be read, rss keeps the value that stat gave.
    if (readWholeFile(dir + "statm", &buf_, &text).ok()) applyProcStatm(text, pageSize(), &p);
    if (readWholeFile(dir + "status", &buf_, &text).ok()) applyProcStatus(text, &p);
    const std::string* name = accounts_.userName(p.uid);
    p.user = name ? *name : std::to_string(p.uid);
    // A command line that cannot be read counts as empty.
    (void)readWholeFile(dir + "cmdline", &buf_, &text);
    // After a failed read text is empty, as readWholeFile clears it first, and the result is the
    // bracketed name.
    p.args = commandLine(text, p.comm);
    return r;
  }

 private:
  std::string root_;
  AccountCache accounts_;
  std::string buf_;
};

}  // namespace

// Reads a whole file into *buf, which keeps its size between calls (so
// that it is not cleared again for every file); the text read is *text.
// /proc files report no size, so the buffer grows as the reads fill it.
Error readWholeFile(const std::string& path, std::string* buf, std::string_view* text) {
  *text = {};
  Result<UniqueFd> file = openFile(path, O_RDONLY);
  if (!file.ok()) return file.err;
  const int fd = file.value.get();
  Error err;
  size_t len = 0;
  for (;;) {
    // Leaves at least 4096 bytes free for each read: an empty buffer becomes 16384 bytes, and once
    // 13000 are filled it doubles to 32768. Resizing may move the bytes, so *text is set only
    // after the loop.
    if (buf->size() - len < 4096) buf->resize(std::max<size_t>(buf->size() * 2, 16384));
    ssize_t n = ::read(fd, buf->data() + len, buf->size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::fromErrno("read", path);
      break;
    }
    // Only a read of 0 bytes is the end; a short read is not.
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  if (err.ok()) *text = std::string_view(buf->data(), len);
  return err;
}

Error parseProcStat(std::string_view text, uint64_t pageSize, ProcessInfo* p) {
  // The name may hold blanks and parentheses itself: it ends at the last
  // ") ", which the kernel writes after it.
  size_t open = text.find('(');
  // In "7 (a) b) S 1" the last ") " stands before S, so the name is "a) b"; the first one would
  // cut it to "a".
  size_t close = text.rfind(") ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return Error::text("invalid stat data");
  std::vector<std::string_view> f;
  splitFields(text.substr(close + 2), &f);
  // 22 fields after the name reach from stat 3 to stat 24, the highest number used below. Up to
  // here *p is untouched.
  if (f.size() < 22) return Error::text("short stat data");
  p->comm.assign(text.substr(open + 1, close - open - 1));
  // f[i] is stat i + 3.
  auto sfield = [&](int n, int64_t* out) {
    if (!parseInt64(f[static_cast<size_t>(n - 3)], out)) *out = 0;
  };
  auto ufield = [&](int n, uint64_t* out) {
    if (!parseU64(f[static_cast<size_t>(n - 3)], out)) *out = 0;
  };
  p->state.assign(f[0]);
  sfield(4, &p->ppid);
  sfield(5, &p->pgrp);
  sfield(6, &p->session);
  sfield(7, &p->tty);
  sfield(8, &p->tpgid);
  ufield(14, &p->utime);
  ufield(15, &p->stime);
  ufield(16, &p->cutime);
  ufield(17, &p->cstime);
  sfield(18, &p->priority);
  sfield(19, &p->nice);
  sfield(20, &p->threads);
  ufield(22, &p->startTicks);
  ufield(23, &p->vsz);
  uint64_t pages;
  ufield(24, &pages);
  p->rss = pages * pageSize;
  return {};
}

void applyProcStatm(std::string_view text, uint64_t pageSize, ProcessInfo* p) {
  std::vector<std::string_view> f;
  splitFields(text, &f);
  uint64_t pages;
  // Each value is replaced only if its own field parses, so a short statm leaves the earlier one
  // in place.
  if (f.size() >= 2 && parseU64(f[1], &pages)) p->rss = pages * pageSize;
  if (f.size() >= 3 && parseU64(f[2], &pages)) p->shared = pages * pageSize;
}

void applyProcStatus(std::string_view text, ProcessInfo* p) {
  std::vector<std::string_view> f;
  forEachLine(text, [&](std::string_view line) {
    // Only two kinds of line matter; the others are not split at all.
    std::string_view start = trimSpace(line);
    if (!start.starts_with("Uid:") && !start.starts_with("VmLck:")) return;
    splitFields(line, &f);
    if (f.size() < 2) return;
    if (f[0] == "Uid:") {
      // The kernel writes the real, effective, saved and filesystem ids in this order: "Uid: 1000
      // 0 0 0" gives realUID 1000 and uid 0.
      uint32_t* ids[] = {&p->realUID, &p->uid, &p->savedUID, &p->fsUID};
      for (size_t i = 1; i < f.size() && i <= 4; ++i) (void)parseUint32(f[i], ids[i - 1]);
    } else if (f[0] == "VmLck:") {
      uint64_t v;
      p->locked = parseU64(f[1], &v) && v != 0;
    }
  });
}

std::string commandLine(std::string_view cmdline, std::string_view comm) {
  std::string s(cmdline);
  // Each argument ends in a NUL, so "sleep", NUL, "1001", NUL becomes "sleep 1001" once the last
  // blank is trimmed. A blank inside an argument can no longer be told from a separator.
  std::replace(s.begin(), s.end(), '\0', ' ');
  std::string_view t = trimSpace(s);
  if (!t.empty()) return std::string(t);
  std::string bracketed = "[";
  bracketed.append(comm);
  bracketed += ']';
  return bracketed;
}

Result<ProcessInfo> readProcess(int64_t pid, std::string_view procRoot) {
  return ProcReader(procRoot).read(pid);
}

Result<std::vector<ProcessInfo>> readProcesses(const PidSet& pids, std::string_view procRoot) {
  std::string root(procRoot);
  Result<UniqueFd> dir = openFile(root, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return dir.err;
  Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(dir.value.get(), root, false);
  if (!entries.ok()) return entries.err;

  std::vector<int64_t> list;
  for (const DirEntryInfo& e : entries.value) {
    int64_t pid;
    // Digits only: the record is read under the number's own spelling, so
    // a name such as "+1" would repeat process 1.
    if (!allDigits(e.name) || !parseInt64(e.name, &pid)) continue;
    if (!pids.empty() && !pids.contains(pid)) continue;
    list.push_back(pid);
  }
  // Sorted as numbers, so 9 comes before 10; pidof walks the table backwards to print the highest
  // PID first.
  std::sort(list.begin(), list.end());

  Result<std::vector<ProcessInfo>> r;
  r.value.reserve(list.size());
  ProcReader reader(root);
  for (int64_t pid : list) {
    Result<ProcessInfo> p = reader.read(pid);
    if (p.ok()) r.value.push_back(std::move(p.value));
  }
  return r;
}

std::map<uint64_t, std::string> readTTYDevices(std::string_view devRoot) {
  std::map<uint64_t, std::string> names;
  std::string root(devRoot);
  for (const std::string& dir : {root, joinPath(root, "pts")}) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(fd, dir, true);
    for (const DirEntryInfo& e : entries.value) {
      struct stat st;
      // Links are not followed, so a link to a terminal does not lend its name to the device.
      if (fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISCHR(st.st_mode))
        continue;
      std::string name = dir + "/" + e.name;
      // Cuts the root and its slash: "/dev/pts/3" becomes "pts/3". The min keeps substr from
      // throwing on a shorter name.
      names[st.st_rdev] = name.substr(std::min(name.size(), root.size() + 1));
    }
    ::close(fd);
  }
  return names;
}

std::string ttyName(int64_t device) {
  if (device == 0) return "?";
  uint64_t d = static_cast<uint64_t>(device);
  // The major number is in bits 8 to 19, the minor in bits 0 to 7 and 20 to 31. 34819 is 0x8803:
  // major 136, minor 3, hence "pts/3".
  uint64_t major = (d >> 8) & 0xfff;
  uint64_t minor = (d & 0xff) | ((d >> 12) & 0xfff00);
  if (major == 4)
    return minor < 64 ? strf("tty%llu", static_cast<unsigned long long>(minor))
                      : strf("ttyS%llu", static_cast<unsigned long long>(minor - 64));
  if (major == 5 && minor == 1) return "console";
  // Each of these majors holds 256 terminals: major 137, minor 2 is pts/258.
  if (major >= 136 && major <= 143)
    return strf("pts/%llu", static_cast<unsigned long long>((major - 136) * 256 + minor));
  static std::once_flag once;
  static std::map<uint64_t, std::string>* names;
  // Built once, even with several threads, and never freed. A device that appears later is not
  // found and gives "?".
  std::call_once(once, [] { names = new std::map<uint64_t, std::string>(readTTYDevices()); });
  auto it = names->find(d);
  return it == names->end() ? "?" : it->second;
}

Result<MemoryCounters> parseMeminfo(Reader& in) {
  Result<MemoryCounters> r;
  LineScanner sc = newShortLineScanner(in);
  std::string_view line;
  std::vector<std::string_view> f;
  while (sc.next(&line)) {
    splitFields(line, &f);
    uint64_t v;
    if (f.size() < 2 || !parseU64(f[1], &v)) continue;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    // "MemTotal: 16 kB" is stored as MemTotal, 16384; a repeated key keeps its last value.
    r.value.insert_or_assign(std::string(key), v * 1024);
  }
  r.err = sc.err();
  return r;
}

Result<MemoryCounters> readMeminfo(std::string_view procRoot) {
  Result<Input> in = openInput(std::string(procRoot) + "/meminfo");
  if (!in.ok()) return in.err;
  return parseMeminfo(in.value);
}

Error parsePIDList(std::string_view text, PidSet* pids) {
  for (;;) {
    size_t comma = text.find(',');
    // Without a comma the count is npos, which takes all the rest. A comma at the end leaves an
    // empty last piece, which is refused.
    std::string_view piece = text.substr(0, comma);
    int64_t pid;
    if (!parseInt64(piece, &pid) || pid < 1) return Error::text("invalid pid");
    pids->insert(pid);
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

}  // namespace kez
