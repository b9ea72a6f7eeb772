#include "fileutils/glob_match.h"

#include <gtest/gtest.h>

#include "fileutils/mode_string.h"

namespace kez {
namespace {

TEST(GlobMatch, Table) {
  struct Row {
    std::vector<std::string> patterns;
    std::string name;
    bool want;
  };
  const Row rows[] = {
      {{}, "a", false},
      {{"*.c"}, "main.c", true},
      {{"*.c"}, "main.cc", false},
      {{"*"}, "a/b", false},
      {{"a?c"}, "abc", true},
      {{"a?c"}, "a/c", false},
      {{"a?c"}, "aéc", true},  // one code point, two bytes
      {{"[a-c]x"}, "bx", true},
      {{"[a-c]x"}, "dx", false},
      {{"[^a-c]x"}, "dx", true},
      {{"[!a]"}, "!", true},  // "!" is an ordinary class member
      {{"[\\]]"}, "]", true},
      {{"[\\-]"}, "-", true},
      {{"[a-]"}, "a", false},  // unescaped "-" at the end is malformed
      {{"[]"}, "]", false},
      {{"["}, "[", false},
      {{"ab\\"}, "ab\\", false},
      {{"\\*"}, "*", true},
      {{"\\*"}, "x", false},
      {{"a|b"}, "b", true},
      {{"a|b"}, "ab", false},
      {{"x|"}, "", true},  // an empty alternative matches the empty name
      {{"x|"}, "y", false},
      {{"[|b"}, "b", true},  // the malformed alternative is skipped
      {{"nope", "*.h"}, "x.h", true},
      {{"a*b*c*d*e*f*g*h*i*j*k"}, std::string(200, 'a'), false},
      {{"*x*"}, "abxcd", true},
      // A star may stop before a class that takes the "/"; a greedy
      // first choice would miss this.
      {{"a*[/b]*c"}, "ab/bxc", true},
      // Names without "/" take the backtracking path.
      {{"*"}, "", true},
      {{"?*"}, "", false},
      {{"*?"}, "é", true},
      {{"*a*b"}, "xaybab", true},
      {{"*a*b"}, "xaybax", false},
      {{"a*b?c"}, "aXbYbZc", true},
      {{"*.c"}, ".c", true},
      {{"*[^x]"}, "xxy", true},
      {{"*[^x]"}, "xyx", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(matchesAnyPattern(r.patterns, r.name), r.want);
  }
}

TEST(GlobMatch, CompiledGlob) {
  Glob g;
  EXPECT_FALSE(g.compile("a["));
  EXPECT_FALSE(g.matches("a["));
  ASSERT_TRUE(g.compile("*/x*"));
  EXPECT_TRUE(g.matches("a/xy"));
  EXPECT_FALSE(g.matches("a/b/xy"));
  EXPECT_FALSE(g.matches("axy"));
}

TEST(ModeString, TypesAndSpecialBits) {
  EXPECT_EQ(modeString(S_IFDIR | 01777), "drwxrwxrwt");
  EXPECT_EQ(modeString(S_IFREG | 04644), "-rwSr--r--");
  EXPECT_EQ(modeString(S_IFREG | 06755), "-rwsr-sr-x");
  EXPECT_EQ(modeString(S_IFDIR | 02755), "drwxr-sr-x");
  EXPECT_EQ(modeString(S_IFDIR | 01770), "drwxrwx--T");
  EXPECT_EQ(modeString(S_IFLNK | 0777), "lrwxrwxrwx");
  EXPECT_EQ(modeString(S_IFIFO | 0600), "prw-------");
  EXPECT_EQ(modeString(S_IFSOCK | 0755), "srwxr-xr-x");
  EXPECT_EQ(modeString(S_IFCHR | 0666), "crw-rw-rw-");
  EXPECT_EQ(modeString(S_IFBLK | 0660), "brw-rw----");
}

}  // namespace
}  // namespace kez
