// The fixture of the copy and move tests that cross file systems: a
// directory on another file system than the test's own (other_), and
// helpers that write and describe files at absolute paths. /dev/shm is
// usually a tmpfs while the test directory is not; the test is skipped
// when they share one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli.h"

namespace kez {

class CrossDeviceTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    char tmpl[] = "/dev/shm/kez-cp-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm to move across filesystems";
    other_ = tmpl;
    if (info(other_).st_dev == info("").st_dev)
      GTEST_SKIP() << "/dev/shm is on the test directory's filesystem";
  }
  void TearDown() override {
    if (!other_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(other_, ec);
    }
    CliTest::TearDown();
  }
  // Writes text to the file at an absolute path.
  static void put(const std::string& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    ASSERT_TRUE(f.good()) << p;
  }
  // The content of the file at an absolute path.
  static std::string contentOf(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // What p holds, in short: "-" when nothing, "file:TEXT", "dir[NAMES]"
  // (sorted, comma-separated), "other".
  std::string holds(const std::string& p) const {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return "-";
    if (S_ISREG(st.st_mode)) return "file:" + contentOf(p);
    if (!S_ISDIR(st.st_mode)) return "other";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out = "dir[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
    return out + "]";
  }
  std::string other_;
};

}  // namespace kez
