/*
 * Checks both renderings of an Error, bare and wrapped, and that EXDEV is still found beneath a
 * context.
 */
#include "frame/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kez {
namespace {

TEST(ErrText, CapitalisesSystemTextOnly) {
  Error open = Error::sys(ENOENT, "open", "x");
  EXPECT_EQ(open.str(), "open x: no such file or directory");
  EXPECT_EQ(errText(open), "No such file or directory");
  Error wrapped = Error::wrap("configure lease", Error::sys(EACCES, "open", "/etc/x"));
  EXPECT_EQ(wrapped.str(), "configure lease: open /etc/x: permission denied");
  EXPECT_EQ(errText(wrapped), "Permission denied");
  EXPECT_EQ(errText(Error::text("plain words")), "plain words");
  // 4000 has no system text, so errnoText falls back to "errno 4000" and errText raises the first
  // letter.
  EXPECT_EQ(errText(Error::sys(4000)), "Errno 4000");
  EXPECT_EQ(Error::sys(EXDEV, "link", "a", "b").str(), "link a b: invalid cross-device link");
  EXPECT_TRUE(isCrossDevice(Error::wrap("mv", Error::sys(EXDEV, "rename", "a", "b"))));
  EXPECT_FALSE(isCrossDevice(Error::sys(ENOENT)));
  // An Error converts to true when set, so the default one reads as success.
  EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace kez
