#include "frame/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kez {
namespace {

TEST(Paths, Clean) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"./a/", "a"},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"/../a", "/a"},
      {"a/./b/../c", "a/c"},
      {"/a/..", "/"},
      {"..//../x", "../../x"},
      {"abc/def/..", "abc"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("", "x/"), "x");
  EXPECT_EQ(baseName("//a//b//"), "b");
  EXPECT_EQ(baseName("///"), "/");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("b"), ".");
}

TEST(Paths, ReadDirNamesSortedByBytes) {
  char tmpl[] = "/tmp/kez-paths-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string d = tmpl;
  for (const char* n : {"b", "B", "a", "\xc3\xa9", "_", ".hidden"})
    std::ofstream(d + "/" + n) << "";
  auto r = readDirNames(d);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, (std::vector<std::string>{".hidden", "B", "_", "a", "b", "\xc3\xa9"}));
  for (const auto& n : r.value) unlink((d + "/" + n).c_str());
  rmdir(d.c_str());
  EXPECT_EQ(readDirNames(d).err.str(), "open " + d + ": no such file or directory");
}

}  // namespace
}  // namespace kez
