#include "frame/paths.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kez
