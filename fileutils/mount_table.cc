/*
 * Turns the text of mount tables into entries and finds the entry that holds a path. readMountInfo
 * feeds each line of a file to parseMountInfoLine, which splits it, decodes the escaped fields and
 * appends to a list; findMount then searches such a list. mountPointsOf reads the simpler layout
 * whose second field is the mount point. Fields are split before they are decoded in both, so a
 * decoded space never parts a field.
 */
#include "fileutils/mount_table.h"

#include <sys/sysmacros.h>

#include <algorithm>

#include "fileutils/resolve_path.h"
#include "frame/input.h"
#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/paths.h"

namespace kez {

// The binary search below needs byte order. The count must match the entries here and in the
// header: too large a count would add empty strings at the end and break that order.
constexpr std::string_view pseudoFilesystemTypes[19] = {
    "autofs", "binfmt_misc", "bpf",        "cgroup",    "cgroup2", "configfs", "debugfs",
    "devpts", "fuse.portal", "fusectl",    "hugetlbfs", "mqueue",  "nsfs",     "proc",
    "pstore", "rpc_pipefs",  "securityfs", "sysfs",     "tracefs",
};

bool isPseudoFilesystemType(std::string_view type) {
  return std::binary_search(std::begin(pseudoFilesystemTypes), std::end(pseudoFilesystemTypes),
                            type);
}

std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash. "\04" at the end of a field has only two, so it
    // is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view code = field.substr(i + 1, 3);
      char c = 0;
      if (code == "040")
        c = ' ';
      else if (code == "011")
        c = '\t';
      else if (code == "012")
        c = '\n';
      else if (code == "134")
        c = '\\';
      // None of the four codes decodes to a zero byte, so zero can mean that the code is unknown.
      if (c != 0) {
        out += c;
        // With the loop's own step this passes four characters. "\134040" gives a backslash, and
        // the "040" after it is then copied as plain text.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string> mountPointsOf(std::string_view mounts) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> points;
  forEachLine(mounts, [&](std::string_view line) {
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    while (i < line.size() && !blank(line[i])) ++i;
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) points.push_back(unescapeMountField(line.substr(start, i - start)));
  });
  return points;
}

bool parseDeviceNumber(std::string_view text, dev_t* out) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint32_t major = 0, minor = 0;
  // A second colon is left in the minor part, so "8:1:2" fails there. *out is written only when
  // both parts parse.
  if (!parseUint32(text.substr(0, colon), &major) || !parseUint32(text.substr(colon + 1), &minor))
    return false;
  *out = makedev(major, minor);
  return true;
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void parseMountInfoLine(std::string_view line, std::vector<MountInfo>* out) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  // The number of optional fields before "-" varies, so type and source are counted from it. In
  // "36 35 98:0 /mnt1 /mnt/a rw master:1 - ext3 /dev/root rw" it is field 7, the type 8 and the
  // source 9.
  size_t dash = 0;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash == fields.size() || fields.size() < 6 || dash + 2 >= fields.size()) return;
  dev_t device = 0;
  // A device number that does not parse does not cost the entry; it is kept with 0.
  if (!parseDeviceNumber(fields[2], &device)) device = 0;
  out->push_back({unescapeMountField(fields[dash + 2]), unescapeMountField(fields[4]),
                  std::string(fields[dash + 1]), device});
}

Result<std::vector<MountInfo>> readMountInfo(const std::string& path) {
  Result<std::vector<MountInfo>> r;
  Result<Input> in = openInput(path);
  if (!in.ok()) {
    r.err = in.err;
    return r;
  }
  LineScanner s = newLineScanner(in.value);
  std::string_view line;
  while (s.next(&line)) parseMountInfoLine(line, &r.value);
  // Set after the loop, so entries read before an error stay in r.value beside it.
  r.err = s.err();
  return r;
}

MountInfo findMount(const std::string& path, const std::vector<MountInfo>& mounts) {
  const MountInfo* best = nullptr;
  size_t bestLen = 0;
  for (const MountInfo& m : mounts) {
    // Cleaned so that "/data/" and "/data" compare alike and have the same length.
    std::string mp = cleanPath(m.mountpoint);
    // The character after the prefix must be a slash: "/data" holds "/data/x" but not "/database".
    bool holds =
        mp == "/" || path == mp ||
        (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
    // Strictly longer, so the first listed of equal mount points is kept.
    if (holds && (best == nullptr || mp.size() > bestLen)) {
      best = &m;
      bestLen = mp.size();
    }
  }
  if (best == nullptr) return {"-", "/", ""};
  return *best;
}

std::string canonicalDevice(const std::string& source) {
  if (source.size() < 5 || source.compare(0, 5, "/dev/") != 0) return source;
  Result<std::string> r = resolvePath(source);
  return r.ok() ? r.value : source;
}

}  // namespace kez
