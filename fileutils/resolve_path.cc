/*
 * Rewrites a path without symbolic links by walking it one component at a time. The text still to
 * be walked is kept apart from the prefix already resolved, and a link's target is put in front of
 * the remaining text and walked in turn. The other entry points build on this walk: one joins its
 * result to the current directory, another repeats it on shorter prefixes until one resolves.
 */
#include "fileutils/resolve_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "frame/paths.h"

namespace kez {

Result<std::string> readLinkText(const std::string& path) {
  return readLinkTextAt(AT_FDCWD, path.c_str(), path);
}

Result<std::string> readLinkTextAt(int dirfd, const char* name, std::string_view path) {
  Result<std::string> r;
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) {
      r.err = Error::fromErrno("readlink", path);
      return r;
    }
    // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
    // part of it. Only n below the size proves the target whole: one of 256 bytes fills the first
    // buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      r.value.assign(buf.data(), static_cast<size_t>(n));
      return r;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

constexpr int kMaxLinks = 255;

// Position of the slash before the last component of dest, at or after
// floor, or npos when the result has no component there.
size_t lastSlash(const std::string& dest, size_t floor) {
  for (size_t r = dest.size(); r > floor; --r)
    if (dest[r - 1] == '/') return r - 1;
  return std::string::npos;
}

}  // namespace

Result<std::string> resolvePath(const std::string& input) {
  Result<std::string> res;
  std::string path = input;
  // The length of the root at the start of dest, which no later step may cut away: 1 for "/", 0
  // for a relative path.
  size_t volLen = !path.empty() && path[0] == '/' ? 1 : 0;
  std::string dest = path.substr(0, volLen);
  int links = 0;
  size_t start = volLen, end = volLen;
  while (start < path.size()) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    std::string_view comp(path.data() + start, end - start);
    if (comp == ".") {
      start = end;
      continue;
    }
    if (comp == "..") {
      // The components so far are resolved, so dropping the last one is
      // exact; with none left (or only kept ".."s) the ".." stays.
      size_t r = lastSlash(dest, volLen);
      size_t compStart = r == std::string::npos ? volLen : r + 1;
      if (dest.size() == volLen || dest.compare(compStart, std::string::npos, "..") == 0) {
        if (dest.size() > volLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(r == std::string::npos ? volLen : r);
      }
      start = end;
      continue;
    }
    if (dest.size() > volLen && dest.back() != '/') dest += '/';
    dest.append(comp);

    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) {
      res.err = Error::fromErrno("lstat", dest);
      return res;
    }
    if (!S_ISLNK(st.st_mode)) {
      // A trailing slash counts as more path too, so "file/" fails just like "file/x".
      if (!S_ISDIR(st.st_mode) && end < path.size()) {
        res.err = Error::sys(ENOTDIR);
        return res;
      }
      start = end;
      continue;
    }
    if (++links > kMaxLinks) {
      res.err = Error::text("too many links");
      return res;
    }
    Result<std::string> link = readLinkText(dest);
    if (!link.ok()) {
      res.err = link.err;
      return res;
    }
    // The remainder is empty or begins with a slash, so it can follow the target directly. With t
    // linking to "data/t", "/t/x" becomes "data/t/x", dest falls back to "/" and the walk restarts
    // at 0.
    path = link.value + path.substr(end);
    if (!link.value.empty() && link.value[0] == '/') {
      dest.assign(1, '/');
      volLen = 1;
      start = 1;
    } else {
      size_t r = lastSlash(dest, volLen);
      dest.resize(r == std::string::npos ? volLen : r);
      start = 0;
    }
  }
  res.value = cleanPath(dest);
  return res;
}

Result<std::string> absolutePath(const std::string& path) {
  Result<std::string> r;
  if (isAbsPath(path)) {
    r.value = cleanPath(path);
    return r;
  }
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      r.err = Error::fromErrno("getwd");
      return r;
    }
    buf.resize(buf.size() * 2);
  }
  r.value = joinPath(buf.data(), path);
  return r;
}

Result<std::string> resolveAbsolutePath(const std::string& path) {
  Result<std::string> r = resolvePath(path);
  if (!r.ok()) return r;
  // getcwd returns a path without links, so ".."s leading a relative result can be cancelled as
  // text.
  return absolutePath(r.value);
}

Result<std::string> resolveProspectivePath(const std::string& path) {
  Result<std::string> r = absolutePath(path);
  if (!r.ok()) return r;
  std::string cur = r.value;
  std::vector<std::string> missing;  // in reverse order
  for (;;) {
    // Whatever the error, the last component is set aside and the parent is tried next.
    Result<std::string> resolved = resolvePath(cur);
    if (resolved.ok()) {
      std::string out = resolved.value;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out += "/" + *it;
      r.value = cleanPath(out);
      return r;
    }
    std::string parent = dirName(cur);
    if (parent == cur) {
      r.err = resolved.err;
      return r;
    }
    missing.push_back(baseName(cur));
    cur = parent;
  }
}

}  // namespace kez
