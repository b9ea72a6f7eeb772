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

TEST(Paths, Relative) {
  struct Row {
    const char *base, *target, *want;  // want nullptr: an error
  };
  const Row rows[] = {
      {"/a/b", "/a/b", "."},     {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a", ".."},      {"/a/b", "/a/c/d", "../c/d"},
      {"/", "/x", "x"},          {"/x", "/", ".."},
      {".", "a/b", "a/b"},       {"a", ".", ".."},
      {"a//b/", "a/b/./c", "c"}, {"../a", "../b", "../b"},
      {"..", "a", nullptr},      {"/a", "b", nullptr},
      {"a", "/b", nullptr},      {"/ab", "/a", "../a"},
  };
  for (const Row& r : rows) {
    Result<std::string> got = relativePath(r.base, r.target);
    if (r.want == nullptr) {
      EXPECT_FALSE(got.ok()) << r.base << " -> " << r.target << " gave " << got.value;
    } else {
      EXPECT_TRUE(got.ok()) << r.base << " -> " << r.target << ": " << got.err.str();
      EXPECT_EQ(got.value, r.want) << r.base << " -> " << r.target;
    }
  }
}

}  // namespace
}  // namespace kez
