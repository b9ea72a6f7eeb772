#include "frame/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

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

TEST(Accounts, PasswdLineRules) {
  const PasswdRules strict{.exactFields = true, .maxId = 2147483647};
  const struct {
    std::string_view line;
    bool lenient, strict;
  } cases[] = {
      {"a:x:1:2:g:/h:/bin/sh", true, true},  {"a:x:1:2:::", true, true},
      {"a:x:1:2::::x", true, false},  // an eighth field
      {"a:x:1:2::", false, false},           {":x:1:2:::", false, false},
      {"a:x:2147483648:2:::", true, false},  {"a:x:1:4294967295:::", true, false},
      {"a:x:1:4294967296:::", false, false}, {"a:x:+1:2:::", false, false},
      {"a:x:1: 2:::", false, false},         {"a:x::2:::", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePasswdLine(c.line).has_value(), c.lenient) << c.line;
    EXPECT_EQ(parsePasswdLine(c.line, strict).has_value(), c.strict) << c.line;
  }
  std::optional<PasswdEntry> e = parsePasswdLine("ann:pw:7:8:Ann:/home/ann:");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name + "|" + e->passwd + "|" + e->gecos + "|" + e->home + "|" + e->shell,
            "ann|pw|Ann|/home/ann|");
  EXPECT_EQ(e->uid, 7u);
  EXPECT_EQ(e->gid, 8u);
}

TEST(Accounts, MissingFileFindsNothing) {
  EXPECT_FALSE(lookupUserByName("root", "/nonexistent/passwd"));
  EXPECT_EQ(readPasswdFile("/nonexistent/passwd").err.str(),
            "open /nonexistent/passwd: no such file or directory");
}

// An account file that is not a regular one (a named pipe without a writer,
// a directory, a socket, a device) is read as a missing one: at once, and
// every look-up finds nothing, while a number still stands for itself.
class AccountFileKinds : public test::CliTest {};

CLI_TEST_F(AccountFileKinds, NothingButARegularFileIsRead) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  makeDir("dir");
  makeSocket("socket");
  ASSERT_EQ(symlink("/dev/null", path("device").c_str()), 0);
  for (const char* kind : {"fifo", "dir", "socket", "device"}) {
    SCOPED_TRACE(kind);
    const std::string p = path(kind);
    EXPECT_EQ(readPasswdFile(p).err.str(), "not a regular file");
    EXPECT_EQ(readGroupFile(p).err.str(), "not a regular file");
    EXPECT_FALSE(lookupUserByName("root", p));
    EXPECT_FALSE(lookupUserById(0, p));
    EXPECT_FALSE(lookupGroupByName("root", p));
    EXPECT_FALSE(lookupGroupById(0, p));
    AccountCache accounts(p, p);
    EXPECT_EQ(accounts.userName(0), nullptr);
    EXPECT_EQ(accounts.groupName(0), nullptr);
    EXPECT_EQ(accounts.resolveUser("0").value, 0u);
    EXPECT_EQ(accounts.resolveGroup("root").err.str(), "invalid group \"root\"");
  }
}

// Names and numbers through a cache over fixture files.
TEST(Accounts, ResolvesNamesAndNumbers) {
  char tmpl[] = "/tmp/kez-accounts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string passwd = dir + "/passwd", group = dir + "/group";
  std::ofstream(passwd) << "root:x:0:0::/root:/bin/sh\nann:x:1000:100::/home/ann:/bin/sh\n"
                           "123:x:4000:4001::/:/bin/sh\n";
  std::ofstream(group) << "root:x:0:\nstaff:x:100:ann\n";
  AccountCache accounts(passwd, group);
  struct Row {
    std::string text;
    std::string user, group, entry;  // the uid or error, the gid or error, the entry's uid or error
  } rows[] = {
      {"ann", "1000", "invalid group \"ann\"", "1000"},
      {"staff", "invalid user \"staff\"", "100", "invalid user \"staff\""},
      {"0", "0", "0", "0"},
      {"+0", "0", "0", "0"},
      {"-0", "0", "0", "0"},
      // A number is an id as it is; for an entry it must be somebody's.
      {"1000", "1000", "1000", "1000"},
      {"77", "77", "77", "invalid user \"77\""},
      {"123", "123", "123", "invalid user \"123\""},
      {"4294967294", "4294967294", "4294967294", "invalid user \"4294967294\""},
      // Beyond what the kernel takes, or no number: a name.
      {"4294967295", "invalid user \"4294967295\"", "invalid group \"4294967295\"",
       "invalid user \"4294967295\""},
      {"-1", "invalid user \"-1\"", "invalid group \"-1\"", "invalid user \"-1\""},
      {"--0", "invalid user \"--0\"", "invalid group \"--0\"", "invalid user \"--0\""},
      {"", "invalid user \"\"", "invalid group \"\"", "invalid user \"\""},
  };
  auto show = [](const auto& r, auto value) {
    return r.ok() ? std::to_string(value(r.value)) : r.err.str();
  };
  auto id = [](unsigned v) { return v; };
  for (const Row& row : rows) {
    EXPECT_EQ(show(accounts.resolveUser(row.text), id), row.user) << row.text;
    EXPECT_EQ(show(accounts.resolveGroup(row.text), id), row.group) << row.text;
    EXPECT_EQ(show(accounts.findUser(row.text), [](const PasswdEntry& e) { return e.uid; }),
              row.entry)
        << row.text;
  }
  unlink(passwd.c_str());
  unlink(group.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kez
