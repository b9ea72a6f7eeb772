// Image files for the partition-table tests: MBR sectors built byte by
// byte, GPT images from the generator tests/gpt_image.py.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "storage/byte_order.h"
#include "tests/cli.h"

namespace kez::test {

class PartitionImageTest : public CliTest {
 protected:
  // An image of size bytes (sparse) whose sector 0 is sector.
  void image(const std::string& name, const std::string& sector, off_t size) {
    writeFile(name, sector);
    ASSERT_EQ(truncate(path(name).c_str(), size), 0);
  }
  // Sector 0 with the given slot filled (1-based), signature set.
  static void setSlot(std::string& s, int slot, uint8_t boot, uint8_t type, uint32_t start,
                      uint32_t count) {
    s.resize(512, '\0');
    char* e = s.data() + 446 + 16 * (slot - 1);
    e[0] = static_cast<char>(boot);
    e[4] = static_cast<char>(type);
    putLe32(e + 8, start);
    putLe32(e + 12, count);
    s[510] = '\x55';
    s[511] = '\xAA';
  }
  // A GPT image made by the generator; false, with nothing made, when the
  // machine has no python3 (the caller skips).
  bool gpt(const std::string& name, const std::vector<std::string>& args) {
    const std::string python = test::systemTool("python3");
    if (python.empty()) return false;
    std::string cmd =
        python + " '" + test::sourcePath("tests/gpt_image.py") + "' '" + path(name) + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return true;
  }
  // The first bytes of a file.
  std::string head(const std::string& name, size_t n = 512) const {
    std::ifstream f(path(name), std::ios::binary);
    std::string s(n, '\0');
    f.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(f.gcount()));
    return s;
  }
};

}  // namespace kez::test
