// Fuzz target for the kernel-state files the module and report applets read:
// modules.dep, modules.alias and modules.builtin (with the name look-up and
// the dependency walk over them), /proc/modules rows and /proc/uptime. The
// walk lists each module once and the asked-for one last; an lsmod row is one
// line; an uptime is never negative; nothing may crash, hang or read out of
// bounds.
//
// Input: the name to resolve, then modules.dep, modules.alias and
// modules.builtin, separated by NUL bytes; the dep text also serves as
// /proc/modules and /proc/uptime.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/module_lists_fuzz && ./build-fuzz/module_lists_fuzz
//   \
//     -max_total_time=300 build-fuzz/corpus/module_lists_fuzz fuzz/corpus/module_lists_fuzz
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "sysadmin/identity.h"
#include "sysadmin/modules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  std::string_view name = in.part();
  std::string_view dep = in.part();
  std::string_view alias = in.part();
  std::string_view builtin = in.rest();
  if (size > 256 * 1024) return 0;

  kez::Result<kez::ModuleDatabase> db = kez::parseModuleDatabase("/m", dep, alias, builtin);
  if (db.ok()) {
    std::string target = db.value.resolve(name);
    if (!target.empty()) {
      std::vector<std::string> order = db.value.loadOrder(target);
      KEZ_FUZZ_CHECK(!order.empty() && order.back() == target);
      std::set<std::string> seen(order.begin(), order.end());
      KEZ_FUZZ_CHECK(seen.size() == order.size());
      for (const std::string& m : order) {
        KEZ_FUZZ_CHECK(m == target || db.value.deps.contains(m) || db.value.paths.contains(m) ||
                       db.value.builtins.contains(m));
      }
    }
    for (const auto& [module, path] : db.value.paths) {
      KEZ_FUZZ_CHECK(path.starts_with("/m/"));
      KEZ_FUZZ_CHECK(module.find('-') == std::string::npos);
    }
  }

  size_t start = 0;
  while (start <= dep.size()) {
    size_t end = dep.find('\n', start);
    if (end == std::string_view::npos) end = dep.size();
    if (std::optional<std::string> row = kez::lsmodRow(dep.substr(start, end - start))) {
      KEZ_FUZZ_CHECK(row->size() >= 33 && row->back() == '\n');
      KEZ_FUZZ_CHECK(row->find('\n') == row->size() - 1);
    }
    start = end + 1;
  }

  if (std::optional<int64_t> up = kez::parseUptime(dep)) KEZ_FUZZ_CHECK(*up >= 0);
  std::string hm = kez::formatUptime(static_cast<int64_t>(size) * 7919);
  KEZ_FUZZ_CHECK(hm.size() >= 5);
  return 0;
}
