/*
 * Checks the path functions with tables of chosen cases and with an exhaustive comparison. The
 * comparison runs cleanPath and a second, simpler implementation over every short string of three
 * characters. That second one keeps a list of elements, where cleanPath edits its output string in
 * place, so the two are unlikely to share a mistake.
 */
#include "frame/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // An empty first part must not turn the result into an absolute path.
  EXPECT_EQ(joinPath("", "x/"), "x");
  EXPECT_EQ(baseName("//a//b//"), "b");
  EXPECT_EQ(baseName("///"), "/");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("b"), ".");
}

// Element by element, as the rules read: the reference for every path of
// up to 8 characters made of "/", "." and "a".
std::string referenceClean(const std::string& p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> kept;
  size_t i = 0;
  // Running up to and including the size gives "" and a trailing slash one last empty element,
  // which is then skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e != "..") {
      kept.push_back(e);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      // A rooted path takes neither branch when nothing is left to remove, which drops the "..".
      kept.push_back(e);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) out += (k ? "/" : "") + kept[k];
  return out.empty() ? "." : out;
}

TEST(Paths, CleanAgreesWithTheRules) {
  std::vector<std::string> paths = {""};
  // Each round extends the paths of the previous length, found between start and end, by one
  // character. Lengths 0 to 8 make 9,841 paths. The end is fixed before the loop, since the vector
  // grows inside it.
  for (size_t start = 0, len = 0; len < 8; ++len) {
    size_t end = paths.size();
    for (size_t k = start; k < end; ++k)
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[k] + c);
    start = end;
  }
  // Stops at the first mismatch, so one broken rule does not print thousands of failures.
  for (const std::string& p : paths) ASSERT_EQ(cleanPath(p), referenceClean(p)) << p;
}

TEST(Paths, Relative) {
  struct Row {
    const char *base, *target, *want;  // want nullptr: an error
  };
  // "/ab" to "/a" guards against comparing by characters, which would see a shared prefix where no
  // element is shared.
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
    // Decided first, because comparing a std::string with a null pointer is undefined.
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
