/*
 * Fills a directory with fixed /proc text, and runs a body while such a directory is mounted over
 * /proc. The body's result leaves the namespace as plain output and exit status, from which the
 * returned result is rebuilt.
 */
#include "tests/fake_proc.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "tests/namespaces.h"

namespace kez::test {

void writeQuietProc(const std::string& dir) {
  const std::pair<const char*, const char*> files[] = {
      {"uptime", "100.50 200.00\n"},
      {"loadavg", "0.10 0.20 0.30 1/100 999\n"},
      {"stat", "cpu 10 0 10 80 0 0 0 0\ncpu0 10 0 10 80\n"},
      {"meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\nMemAvailable: 600 kB\n"},
  };
  for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
}

std::optional<RunResult> overFakeProc(const std::string& fake,
                                      const std::function<RunResult()>& body) {
  std::string real = fake + "/real";
  struct stat st;
  // An existing real means an earlier call prepared the tree, so it is reused. The links are
  // relative, so they still resolve once the tree sits at /proc.
  if (::stat(real.c_str(), &st) != 0) {
    if (::mkdir(real.c_str(), 0755) != 0 || symlink("real/self", (fake + "/self").c_str()) != 0 ||
        symlink("real/thread-self", (fake + "/thread-self").c_str()) != 0) {
      perror("fake /proc");
      return std::nullopt;
    }
  }
  return inNamespaces(CLONE_NEWNS, [&] {
    // Order matters: /proc must be bound inside fake before fake covers it, and MS_REC carries
    // that inner mount along.
    if (mount("/proc", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(fake.c_str(), "/proc", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      perror("bind mount");
      return 77;
    }
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    RunResult r = body();
    fwrite(r.out.data(), 1, r.out.size(), stdout);
    fwrite(r.err.data(), 1, r.err.size(), stderr);
    return r.status;
  });
}

}  // namespace kez::test
