#include "frame/accounts.h"

#include <gtest/gtest.h>

namespace kez {
namespace {

TEST(Accounts, ParsesAndSkipsMalformedLines) {
  auto users = parsePasswd(
      "root:x:0:0:root:/root:/bin/sh\n"
      "# comment\n"
      "broken:x:notanumber:0::/:/bin/sh\n"
      "short:x:1\n"
      "ann:x:1000:100:Ann,,,:/home/ann:/bin/sh\r\n"
      "last:x:4294967294:5:::");
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[1].name, "ann");
  EXPECT_EQ(users[1].uid, 1000u);
  EXPECT_EQ(users[1].gecos, "Ann,,,");
  EXPECT_EQ(users[1].shell, "/bin/sh");
  EXPECT_EQ(users[2].uid, 4294967294u);

  auto groups = parseGroup("wheel:x:10:root,ann\nempty:x:20:\nbad:x:\n");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"root", "ann"}));
  EXPECT_TRUE(groups[1].members.empty());
}

TEST(Accounts, MissingFileFindsNothing) {
  EXPECT_FALSE(lookupUserByName("root", "/nonexistent/passwd"));
  EXPECT_EQ(readPasswdFile("/nonexistent/passwd").err.str(),
            "open /nonexistent/passwd: no such file or directory");
}

}  // namespace
}  // namespace kez
