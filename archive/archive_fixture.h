// Helpers for the archive tests and fuzz targets: an output into memory and
// a listing of a directory's names.
#pragma once

#include <dirent.h>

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

}  // namespace kez::test
