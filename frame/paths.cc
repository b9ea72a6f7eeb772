/*
 * Works on paths as text alone and never asks the file system, so symbolic links play no part.
 * cleanPath is the base: joinPath, dirName and relativePath all send their input through it, while
 * baseName does its own trimming. relativePath depends on the cleaned form, since it compares two
 * paths element by element.
 */
#include "frame/paths.h"

#include <vector>

namespace kez {

namespace {

// Whether cleanPath would return path unchanged: no empty or "." element, a
// ".." only among the leading elements of a relative path, no trailing
// slash. Most paths are so, and are copied as they are.
bool alreadyClean(std::string_view path) {
  // The one clean path that ends in a slash, so it is settled before the trailing slash test.
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  bool rooted = path[0] == '/';
  bool leading = !rooted;  // still among the leading ".." elements
  size_t i = rooted ? 1 : 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") return false;
    if (e == "..") {
      // After a name, ".." would cancel that name; in a rooted path it would be dropped. So "../a"
      // is clean, but "a/.." and "/.." are not.
      if (!leading) return false;
    } else {
      leading = false;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Covers the root slash or the ".." elements already written. For "../a/.." it is 2 after the
  // first "..", so the last one cuts "../a" back to "..".
  size_t dotdotFloor = out.size();  // ".." may not remove below here
  size_t i = 0, n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      // A "." at the very end was taken by the branch above, so the test's look at path[i + 1]
      // stays in range.
      i += 2;
      if (out.size() > dotdotFloor) {
        // Cuts the last element with the slash before it, but never below the floor: "a/b" becomes
        // "a", "/a" becomes "/".
        size_t k = out.size() - 1;
        while (k > dotdotFloor && out[k] != '/') --k;
        out.resize(k);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdotFloor = out.size();
      }
    } else {
      // In a rooted path a length of 1 means only the root slash is there, and it already
      // separates.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = n;
      out.append(path, i, j - i);
      i = j;
    }
  }
  // Reached when a relative path cancels out, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // An empty part is left out, not joined: "" and "b" would otherwise give the absolute "/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

// Hot: part of every start (see kezMain).
[[gnu::hot]] std::string baseName(std::string_view path) {
  // Told apart before the slashes are stripped, because "///" also ends up empty but gives "/".
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece, so "/b" gives "/" and not an empty string, which would clean to
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

bool isAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

namespace {

// The elements of a cleaned path; "." and "/" have none.
std::vector<std::string_view> pathElements(std::string_view clean) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < clean.size()) {
    if (clean[i] == '/') {
      ++i;
      continue;
    }
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    std::string_view e = clean.substr(i, j - i);
    if (e != ".") out.push_back(e);
    i = j;
  }
  return out;
}

}  // namespace

Result<std::string> relativePath(std::string_view base, std::string_view target) {
  // The element lists below are views into these two strings, which must therefore outlive them.
  std::string b = cleanPath(base), t = cleanPath(target);
  if (isAbsPath(b) != isAbsPath(t)) return Error::text("cannot make " + t + " relative to " + b);
  std::vector<std::string_view> be = pathElements(b), te = pathElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    // Only a ".." outside the shared part fails: "../a" to "../b" works, ".." to "a" does not.
    if (be[i] == "..") return Error::text("cannot make " + t + " relative to " + b);
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace kez
