#include "tests/fake_proc.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/namespaces.h"

namespace kez::test {

std::optional<RunResult> overFakeProc(const std::string& fake,
                                      const std::function<RunResult()>& body) {
  std::string real = fake + "/real";
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) {
    if (::mkdir(real.c_str(), 0755) != 0 || symlink("real/self", (fake + "/self").c_str()) != 0 ||
        symlink("real/thread-self", (fake + "/thread-self").c_str()) != 0) {
      perror("fake /proc");
      return std::nullopt;
    }
  }
  return inNamespaces(CLONE_NEWNS, [&] {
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
