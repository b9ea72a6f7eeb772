// Helpers for the archive tests and fuzz targets: an output into memory, a
// listing of a directory's names, and a snapshot of a whole tree.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_io.h"

namespace kez::test {

// Everything written lands in data; close() does nothing.
class StringSink : public WriteCloser {
 public:
  std::string data;
  Error write(std::string_view d) override {
    data.append(d);
    return {};
  }
  Error close() override { return {}; }
};

// The names in a directory ("." and ".." left out, hidden ones kept),
// sorted in byte order and joined by blanks.
inline std::string dirListing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

namespace detail {

inline void snapshotAt(int fd, const std::string& rel, bool times,
                       std::vector<std::string>* lines) {
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own >= 0 ? ::fdopendir(own) : nullptr;
  if (!d) {
    if (own >= 0) ::close(own);
    lines->push_back(rel + " unreadable");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& n : names) {
    const std::string p = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      lines->push_back(p + " lstat failed");
      continue;
    }
    std::string line = p + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      char text[4096];
      ssize_t k = ::readlinkat(fd, n.c_str(), text, sizeof text);
      line += " -> " + std::string(text, k > 0 ? static_cast<size_t>(k) : 0);
    } else if (S_ISREG(st.st_mode)) {
      line += " " + (times ? std::to_string(st.st_mtim.tv_sec) : std::string("-")) + " ";
      int f = ::openat(fd, n.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[4096];
      for (ssize_t k; f >= 0 && (k = ::read(f, buf, sizeof buf)) > 0;)
        line.append(buf, static_cast<size_t>(k));
      if (f >= 0) ::close(f);
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        snapshotAt(sub, p, times, lines);
        ::close(sub);
      }
    }
    lines->push_back(line);
  }
  ::closedir(d);
}

}  // namespace detail

// Everything below root, one sorted line per entry: its path, type and
// permission bits, a regular file's modification time and content, a
// link's text. Reached relative to open directories, so trees deeper than
// PATH_MAX are shown too. Directory times are left out: they are set only
// after a clean run; without times, so are the files' (a member without a
// time keeps the time it was written).
inline std::string treeSnapshot(const std::string& root, bool times = true) {
  std::vector<std::string> lines;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "no root\n";
  detail::snapshotAt(fd, "", times, &lines);
  ::close(fd);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace kez::test
