// Fuzz target for lsblk's readers of outside text: the mount table (any user
// can shape mount points and sources) and device names with the parent
// links sysfs gives them. Nothing may crash, hang or read out of bounds;
// every mount line files one point under both keys or none; an inferred
// parent is a prefix of the name; the tree prints each device at most once,
// whatever cycles the parent links form.
//
// Input: the mount table up to a NUL byte, then lines "NAME PARENT" of
// devices (PARENT may be missing).
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && ./build-fuzz/lsblk_fuzz -max_total_time=300 fuzz/corpus/lsblk_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "storage/lsblk.h"

namespace {

size_t total(const std::map<std::string, std::vector<std::string>>& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += v.size();
  return n;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t pos = 0; pos < s.size();) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  std::string table(in.part());
  std::string devices(in.rest());
  if (table.size() > 8192 || devices.size() > 4096) return 0;

  kez::MountPointIndex index;
  for (std::string_view line : lines(table)) {
    size_t before = total(index.byDevice);
    KEZ_FUZZ_CHECK(before == total(index.bySourceName));
    kez::indexMountLine(line, &index);
    size_t after = total(index.byDevice);
    KEZ_FUZZ_CHECK(after == total(index.bySourceName));
    KEZ_FUZZ_CHECK(after == before || after == before + 1);
  }

  std::vector<kez::BlockDevice> list;
  for (std::string_view line : lines(devices)) {
    kez::BlockDevice d;
    size_t sp = line.find(' ');
    d.name = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) d.parent = std::string(line.substr(sp + 1));
    std::string p = kez::inferBlockParent(d.name);
    KEZ_FUZZ_CHECK(p.size() <= d.name.size() && d.name.compare(0, p.size(), p) == 0);
    list.push_back(std::move(d));
  }
  std::sort(list.begin(), list.end(),
            [](const kez::BlockDevice& a, const kez::BlockDevice& b) { return a.name < b.name; });
  kez::LsblkOptions o;
  o.noHeadings = true;
  o.columns = {"KNAME"};
  std::string out = kez::renderLsblk(o, list);
  KEZ_FUZZ_CHECK(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) <= list.size());
  return 0;
}
