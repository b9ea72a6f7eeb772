/*
 * Checks the account applets at three depths. The first tests call the name rule and the two
 * argument parsers directly and compare error texts and parsed options. The next group runs the
 * changes on account files in a test directory with a fixed clock, comparing contents so that a
 * refused change is seen to leave them alone. The last group runs the built program as root in a
 * mount namespace where the fixture's etc and home cover /etc and /home; it also holds the lock,
 * damages the files and ends the tool by a signal at each open in turn.
 */
#include "sysadmin/account_add.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sysadmin/account_files_fixture.h"
#include "sysadmin/account_plan.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/open_hold.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// Day 20000 since the epoch plus 77 seconds. New shadow lines must show 20000, so the odd seconds
// have to be dropped by the division.
constexpr time_t kNow = 86400 * 20000 + 77;

// The long samples are 32 and 33 bytes, on either side of the limit. "é" fails on its first byte,
// which is outside a-z.
TEST(AccountNames, Rule) {
  for (std::string_view ok : std::vector<std::string_view>{
           "_svc", "a-b_1", "host$", "a", std::string_view("a2345678901234567890123456789012")})
    EXPECT_TRUE(validAccountName(ok)) << ok;
  for (std::string_view bad :
       std::vector<std::string_view>{"Alice", "1abc", "a.b", "a$b", "$", "-a", "", "é",
                                     std::string_view("a23456789012345678901234567890123")})
    EXPECT_FALSE(validAccountName(bad)) << bad;
}

TEST(AccountArgs, Groupadd) {
  struct Row {
    std::vector<std::string> args;
    std::string name;
    long gid;  // -1: none
    std::string error;
  };
  // An empty error means the line must parse. "--" ends the options, so in {"--", "-g"} the "-g"
  // is an operand and fails the name rule instead of asking for a value.
  const Row rows[] = {
      {{"g"}, "g", -1, ""},
      {{"-g", "1500", "g"}, "g", 1500, ""},
      {{"-g1500", "g"}, "g", 1500, ""},
      {{"--gid", "7", "g"}, "g", 7, ""},
      {{"--gid=8", "g"}, "g", 8, ""},
      {{"-g", "1500", "-g", "1600", "g"}, "g", 1600, ""},
      {{"--", "g"}, "g", -1, ""},
      {{"--", "-g"}, "", -1, "expected one valid group name"},
      {{"-"}, "", -1, "unsupported option \"-\""},
      {{"-x", "g"}, "", -1, "unsupported option \"-x\""},
      {{"-g"}, "", -1, "option -g requires an argument"},
      {{"g", "--gid"}, "", -1, "option --gid requires an argument"},
      {{"-g", "abc", "g"}, "", -1, "invalid gid \"abc\""},
      {{"--gid=", "g"}, "", -1, "invalid gid \"\""},
      {{}, "", -1, "expected one valid group name"},
      {{"a", "b"}, "", -1, "expected one valid group name"},
      {{"G"}, "", -1, "expected one valid group name"},
  };
  for (const Row& r : rows) {
    Result<GroupaddOptions> got = parseGroupaddArgs(r.args);
    EXPECT_EQ(got.err.str(), r.error) << ::testing::PrintToString(r.args);
    if (!r.error.empty()) continue;
    EXPECT_EQ(got.value.name, r.name);
    EXPECT_EQ(got.value.gid ? static_cast<long>(*got.value.gid) : -1, r.gid);
  }
}

TEST(AccountArgs, Useradd) {
  struct Row {
    std::vector<std::string> args;
    bool createHomeDefault;
    std::string error;
    std::string want;  // a summary of the options
  };
  // Brackets around each group make an empty piece visible: "-G a," comes out as [a][].
  auto summary = [](const UseraddOptions& o) {
    std::string s =
        o.name + " uid=" + (o.uid ? std::to_string(*o.uid) : "-") + " g=" + o.group + " G=";
    for (const std::string& g : o.groups) s += "[" + g + "]";
    return s + " d=" + o.home + " s=" + o.shell + " c=" + o.comment +
           (o.createHome ? " home" : " nohome");
  };
  // The rows pin down that later options override earlier ones, except -G, which adds up. In
  // {"-mc", "--", "x"} the "--" is the value of -c and not the end of the options. The uid
  // 2147483648 is 2^31, refused although it fits in 32 unsigned bits.
  const Row rows[] = {
      {{"x"}, false, "", "x uid=- g= G= d= s=/bin/sh c= nohome"},
      {{"x"}, true, "", "x uid=- g= G= d= s=/bin/sh c= home"},
      {{"-mu1500", "x"}, false, "", "x uid=1500 g= G= d= s=/bin/sh c= home"},
      {{"-mM", "x"}, false, "", "x uid=- g= G= d= s=/bin/sh c= nohome"},
      {{"-M", "--create-home", "x"}, false, "", "x uid=- g= G= d= s=/bin/sh c= home"},
      {{"--no-create-home", "x"}, true, "", "x uid=- g= G= d= s=/bin/sh c= nohome"},
      {{"-G", "wheel,audio", "--groups=video", "x"},
       false,
       "",
       "x uid=- g= G=[wheel][audio][video] d= s=/bin/sh c= nohome"},
      {{"-G", "a,", "x"}, false, "", "x uid=- g= G=[a][] d= s=/bin/sh c= nohome"},
      {{"-g", "users", "--gid=", "x"}, false, "", "x uid=- g= G= d= s=/bin/sh c= nohome"},
      {{"--uid", "0", "--home-dir=/h", "--shell", "/bin/zsh", "--comment=Mr X", "x"},
       false,
       "",
       "x uid=0 g= G= d=/h s=/bin/zsh c=Mr X nohome"},
      {{"-d", "/a", "-d", "", "x"}, false, "", "x uid=- g= G= d= s=/bin/sh c= nohome"},
      {{"--", "-x"}, false, "expected one valid user name", ""},
      {{"-u", "2147483648", "x"}, false, "invalid uid \"2147483648\"", ""},
      {{"-u", "abc", "x"}, false, "invalid uid \"abc\"", ""},
      {{"-u"}, false, "option -u requires an argument", ""},
      {{"x", "--shell"}, false, "option --shell requires an argument", ""},
      {{"-Z", "x"}, false, "unsupported option \"-Z\"", ""},
      {{"-mZ", "x"}, false, "unsupported option \"-Z\"", ""},
      {{"x", "-"}, false, "unsupported option \"-\"", ""},
      {{"-mc", "--", "x"}, false, "", "x uid=- g= G= d= s=/bin/sh c=-- home"},
      {{"--home=/h", "x"}, false, "unsupported option \"--home=/h\"", ""},
      {{"Alice"}, false, "expected one valid user name", ""},
      {{"a", "b", "c"}, true, "expected one valid user name", ""},
      {{"-c", "a:b", "x"}, false, "invalid account field", ""},
      {{"-d", "/h\n", "x"}, false, "invalid account field", ""},
      {{"-s", "/bin/sh\r", "x"}, false, "invalid account field", ""},
  };
  for (const Row& r : rows) {
    Result<UseraddOptions> got = parseUseraddArgs(r.args, r.createHomeDefault);
    EXPECT_EQ(got.err.str(), r.error) << ::testing::PrintToString(r.args);
    if (r.error.empty()) {
      EXPECT_EQ(summary(got.value), r.want) << ::testing::PrintToString(r.args);
    }
  }
}

class AccountPlanTest : public test::AccountFilesTest {
 protected:
  // Does what cmdUseradd does without the root check, on the fixture's files and at kNow, and
  // returns a parse error the same way as one from the database, so one table can hold both.
  Error useradd(const std::vector<std::string>& args, bool createHome = false) {
    Result<UseraddOptions> o = parseUseraddArgs(args, createHome);
    if (!o.ok()) return o.err;
    return createAccountUser(paths(), o.value, kNow);
  }
};

CLI_TEST_F(AccountPlanTest, NewAccounts) {
  // Ids 1000 and 1001 are taken both as uids and as gids, so the first free number is 1002 unless
  // a group holds that too.
  const std::string used = "a:x:1000:1000::/:/bin/sh\nb:x:1001:1001::/:/bin/sh\n";
  const std::string usedShadow = "a:!:1:0:99999:7:::\nb:!:1:0:99999:7:::\n";
  const std::string home = path("home");
  struct Row {
    std::vector<std::string> args;
    std::string passwd, shadow, group;
    std::string error;
    std::string wantPasswdTail, wantGroup;  // passwd's new last line; group file
  };
  // A private group gets the same number as its user, so the number must be free on both sides:
  // with g1002 present, carol skips to 1003 and "-u 1002" is refused. With -g no group is made and
  // uid 1002 is accepted. In "-G g1002,staff,50,staff" staff is meant three times, once by its
  // gid, but dave is listed once, and g1002, his primary group, does not list him.
  const Row rows[] = {
      {{"alice"},
       "",
       "",
       "",
       "",
       "alice:x:1000:1000::" + home + "/alice:/bin/sh",
       "alice:x:1000:\n"},
      {{"carol"},
       used,
       usedShadow,
       "g1002:x:1002:\n",
       "",
       "carol:x:1003:1003::" + home + "/carol:/bin/sh",
       "g1002:x:1002:\ncarol:x:1003:\n"},
      {{"-g", "g1002", "dave"},
       used,
       usedShadow,
       "g1002:x:1002:",
       "",
       "dave:x:1002:1002::" + home + "/dave:/bin/sh",
       "g1002:x:1002:"},
      {{"-g", "1002", "-G", "g1002,staff,50,staff", "-c", "D", "-d", "/d", "-s", "/bin/x", "dave"},
       "",
       "",
       "staff:x:50:\n#c\ng1002:x:1002:a\n",
       "",
       "dave:x:1000:1002:D:/d:/bin/x",
       "staff:x:50:dave\n#c\ng1002:x:1002:a\n"},
      {{"-u", "1002", "e"},
       used,
       usedShadow,
       "g1002:x:1002:\n",
       "uid: 1002 is already in use",
       "",
       ""},
      {{"-u", "1002", "-g", "g1002", "e"},
       used,
       usedShadow,
       "g1002:x:1002:\n",
       "",
       "e:x:1002:1002::" + home + "/e:/bin/sh",
       "g1002:x:1002:\n"},
      {{"-u", "0", "z"}, "", "", "", "", "z:x:0:0::" + home + "/z:/bin/sh", "z:x:0:\n"},
      {{"a"}, used, "", "", "user \"a\" already exists", "", ""},
      {{"a"}, "", usedShadow, "", "shadow entry for \"a\" already exists", "", ""},
      {{"a"}, "", "", "a:x:5:\n", "group \"a\" already exists", "", ""},
      {{"-g", "nogroup", "a"}, "", "", "", "unknown group \"nogroup\"", "", ""},
      {{"-G", "audio,", "a"}, "", "", "audio:x:63:\n", "empty supplementary group", "", ""},
      {{"-G", "video", "a"}, "", "", "audio:x:63:\n", "unknown group \"video\"", "", ""},
      {{"-d", "rel", "a"}, "", "", "", "home directory must be absolute", "", ""},
      {{"-s", "sh", "a"}, "", "", "", "shell must be an absolute path", "", ""},
      {{"-s", "", "a"}, "", "", "", "shell must be an absolute path", "", ""},
      // Already a member: the group line stays as it was, carriage return and all.
      {{"-G", "g", "a"},
       "",
       "",
       "g:x:60:a,,b\r\n",
       "",
       "a:x:1000:1000::" + home + "/a:/bin/sh",
       "g:x:60:a,,b\r\na:x:1000:\n"},
  };
  for (const Row& r : rows) {
    writeAll(r.passwd, r.shadow, r.group);
    Error e = useradd(r.args);
    EXPECT_EQ(e.str(), r.error) << ::testing::PrintToString(r.args);
    if (!r.error.empty()) {
      EXPECT_EQ(readFile("passwd"), r.passwd);
      EXPECT_EQ(readFile("shadow"), r.shadow);
      EXPECT_EQ(readFile("group"), r.group);
      continue;
    }
    std::string name = r.args.back();
    EXPECT_EQ(readFile("passwd"), appendAccountLine(r.passwd, r.wantPasswdTail))
        << ::testing::PrintToString(r.args);
    // The "!" is a password no hash can match, which locks the account; 20000 is the day of kNow.
    EXPECT_EQ(readFile("shadow"), appendAccountLine(r.shadow, name + ":!:20000:0:99999:7:::"));
    EXPECT_EQ(readFile("group"), r.wantGroup) << ::testing::PrintToString(r.args);
  }
  EXPECT_FALSE(exists("home"));
}

CLI_TEST_F(AccountPlanTest, Members) {
  struct Row {
    std::string user, group, groupFile, want, error;
  };
  // The number 60 picks the first entry with that gid, while the name h reaches the second. The
  // empty member in "a,,b" and a missing final newline are both kept, as the edit touches only the
  // end of the one line.
  const Row rows[] = {
      {"alice", "staff", "staff:x:50:\n", "staff:x:50:alice\n", ""},
      {"bob", "staff", "staff:x:50:alice\n", "staff:x:50:alice,bob\n", ""},
      {"c", "g", "g:x:60:a,,b", "g:x:60:a,,b,c", ""},
      {"c", "60", "#x\ng:x:60:\nh:x:60:\n", "#x\ng:x:60:c\nh:x:60:\n", ""},
      {"c", "h", "g:x:60:\nh:x:60:\n", "g:x:60:\nh:x:60:c\n", ""},
      {"alice", "alice", "alice:x:1000:\n", "alice:x:1000:alice\n", ""},
      {"nobody", "staff", "staff:x:50:\n", "", "unknown user \"nobody\""},
      {"alice", "none", "staff:x:50:\n", "", "unknown group \"none\""},
      {"alice", "51", "staff:x:50:\n", "", "unknown group \"51\""},
  };
  for (const Row& r : rows) {
    writeAll("alice:x:1000:1000:::\nbob:x:1001:1001:::\nc:x:1002:1002:::\n", "", r.groupFile);
    Error e = withAccountDatabase(
        paths(), [&](AccountDatabase& db) { return addAccountUserToGroup(db, r.user, r.group); });
    EXPECT_EQ(e.str(), r.error) << r.user << " " << r.group;
    EXPECT_EQ(readFile("group"), r.error.empty() ? r.want : r.groupFile)
        << r.user << " " << r.group;
  }
  // A member already there changes nothing: the file is not replaced.
  writeAll("alice:x:1000:1000:::\n", "", "staff:x:50:alice\n");
  // A file replaced by renaming a new one over it would get another inode number, so an equal
  // number shows it was left in place.
  ino_t before = info("group").st_ino;
  Error e = withAccountDatabase(
      paths(), [&](AccountDatabase& db) { return addAccountUserToGroup(db, "alice", "staff"); });
  EXPECT_TRUE(e.ok()) << e.str();
  EXPECT_EQ(info("group").st_ino, before);

  // groupadd's change.
  writeAll("u:x:1000:1000:::\n", "", "g:x:1001:\n");
  // Unlike the tables above, these four run on the same files one after the other, and the file at
  // the end holds what a and c added. a gets gid 1000 although user u has uid 1000: only gids are
  // compared for a group on its own.
  for (auto [name, gid, error] : {std::tuple<std::string, long, std::string>{"a", -1, ""},
                                  {"b", 1001, "gid: 1001 is already in use"},
                                  {"g", -1, "group \"g\" already exists"},
                                  {"c", 7, ""}}) {
    Error ge = withAccountDatabase(paths(), [&](AccountDatabase& db) {
      return createAccountGroup(db, name, gid < 0 ? std::nullopt : std::optional<uint32_t>(gid));
    });
    EXPECT_EQ(ge.str(), error) << name;
  }
  EXPECT_EQ(readFile("group"), "g:x:1001:\na:x:1000:\nc:x:7:\n");
}

CLI_TEST_F(AccountPlanTest, Homes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a home to another user";
  writeAll("", "", "");
  makeDir("home");
  // With mask 022 a plain mkdir would give 0755, so the 0700 below has to come from the tool. The
  // old mask is put back before the ASSERT, which may leave the test.
  const mode_t mask = umask(022);
  Error e = useradd({"bob"}, true);
  umask(mask);
  ASSERT_TRUE(e.ok()) << e.str();
  struct stat st = info("home/bob");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);

  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  writeFile("home/file", "");
  // The link leads to a directory that exists, yet the refusal must say "home path" and not "home
  // directory": the name itself is judged and the link is not followed.
  ASSERT_EQ(symlink("bob", path("home/link").c_str()), 0);
  const Row rows[] = {
      {{"bob2", "-d", path("home/bob")},
       "home directory \"" + path("home/bob") + "\" already exists"},
      {{"f", "-d", path("home/file")}, "home path \"" + path("home/file") + "\" already exists"},
      {{"l", "-d", path("home/link")}, "home path \"" + path("home/link") + "\" already exists"},
      {{"m", "-d", path("missing/m")},
       "mkdir " + path("missing/m") + ": no such file or directory"},
  };
  const std::string passwd = readFile("passwd");
  for (const Row& r : rows) {
    EXPECT_EQ(useradd(r.args, true).str(), r.error);
    EXPECT_EQ(readFile("passwd"), passwd);
  }

  // A commit that fails after the home was made takes the home away again.
  test::RunResult failed = test::runFunction([&] {
    // A file size limit of 0 makes every write that would grow a file fail, while mkdir still
    // works, so the home is made and the commit then fails. SIGXFSZ is ignored because it would
    // otherwise kill the process before EFBIG could be returned.
    struct rlimit none = {0, 0};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) return 3;
    Error ce = useradd({"carol"}, true);
    // 1 is the wanted failure, 2 some other error, 0 a success that should not happen, and 3 a
    // limit that could not be set.
    return ce ? (ce.code() == EFBIG ? 1 : 2) : 0;
  });
  EXPECT_EQ(failed.status, 1) << failed;
  EXPECT_FALSE(exists("home/carol"));
  EXPECT_EQ(readFile("passwd"), passwd);
}

// The applets themselves, run with /etc and /home of their own mount
// namespace bound to the test's directory.
class AccountAppletTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    makeDir("etc");
    makeDir("home");
    writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    writeFile("etc/shadow", "root:!:19000:0:99999:7:::\n", 0640);
    writeFile("etc/group", "root:x:0:\n");
  }
  // Gives no value when not root, after marking the test as skipped; callers must then return at
  // once, since marking a test does not stop it.
  std::optional<test::RunResult> run(const std::vector<std::string>& args,
                                     const std::string& in = {}) {
    if (geteuid() != 0) {
      skip();
      return std::nullopt;
    }
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string etc = path("etc"), home = path("home"), bin = test::kezBinary();
    return test::inNamespaces(
        CLONE_NEWNS,
        [&]() -> int {
          // The binds come before the exec, so the program finds the fixture under the absolute
          // paths /etc and /home. 120 and 122 tell a failed bind and a failed exec from the
          // program's own exit status.
          if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 ||
              mount(home.c_str(), "/home", nullptr, MS_BIND, nullptr) != 0)
            return 120;
          umask(022);
          std::vector<char*> p;
          for (const std::string& a : argv) p.push_back(const_cast<char*>(a.c_str()));
          p.push_back(nullptr);
          execv(bin.c_str(), p.data());
          return 122;
        },
        withDefaults({.in = in}));
  }
  static void skip() { GTEST_SKIP() << "needs root to bind a fixture over /etc and /home"; }
};

NAMESPACE_TEST_F(AccountAppletTest, CreateAndJoin) {
  const std::string day = std::to_string(time(nullptr) / 86400);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // The order matters: each row works on what the ones before left. Accounts take 1000 to 1003 in
  // turn, staff must exist before alice joins it by its gid 60, and the last three repeat names
  // already made.
  const Row rows[] = {
      {{"useradd", "alice"}, ""},
      {{"adduser", "bob"}, ""},
      {{"useradd", "-mM", "x"}, ""},
      {{"adduser", "-M", "y"}, ""},
      {{"groupadd", "-g", "60", "staff"}, ""},
      {{"adduser", "alice", "root"}, ""},
      {{"adduser", "alice", "60"}, ""},
      {{"groupadd", "staff"}, "groupadd: group \"staff\" already exists\n"},
      {{"useradd", "alice"}, "useradd: user \"alice\" already exists\n"},
      {{"adduser", "bob"}, "adduser: user \"bob\" already exists\n"},
  };
  for (const Row& r : rows) {
    std::optional<test::RunResult> got = run(r.args);
    if (!got) return;
    EXPECT_EQ(*got, (test::RunResult{"", r.err, r.err.empty() ? 0 : 1}))
        << ::testing::PrintToString(r.args);
  }
  EXPECT_EQ(readFile("etc/passwd"),
            "root:x:0:0:root:/root:/bin/sh\n"
            "alice:x:1000:1000::/home/alice:/bin/sh\n"
            "bob:x:1001:1001::/home/bob:/bin/sh\n"
            "x:x:1002:1002::/home/x:/bin/sh\n"
            "y:x:1003:1003::/home/y:/bin/sh\n");
  EXPECT_EQ(readFile("etc/group"),
            "root:x:0:alice\nalice:x:1000:\nbob:x:1001:\nx:x:1002:\ny:x:1003:\nstaff:x:60:alice\n");
  EXPECT_EQ(readFile("etc/shadow"),
            "root:!:19000:0:99999:7:::\nalice:!:" + day + ":0:99999:7:::\nbob:!:" + day +
                ":0:99999:7:::\nx:!:" + day + ":0:99999:7:::\ny:!:" + day + ":0:99999:7:::\n");
  struct stat st = info("home/bob");
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 1001u);
  // No home for alice, who had no -m, for x, where -M came after -m, or for y, whose -M overrides
  // adduser's default.
  EXPECT_FALSE(exists("home/alice"));
  EXPECT_FALSE(exists("home/x"));
  EXPECT_FALSE(exists("home/y"));
  EXPECT_EQ(info("etc/shadow").st_mode & 07777, 0640u);

  // Joining again changes nothing and replaces nothing.
  ino_t before = info("etc/group").st_ino;
  std::optional<test::RunResult> again = run({"adduser", "alice", "root"});
  if (!again) return;
  EXPECT_EQ(again->status, 0) << *again;
  EXPECT_EQ(info("etc/group").st_ino, before);
}

NAMESPACE_TEST_F(AccountAppletTest, Refusals) {
  const std::string group = readFile("etc/group");
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"groupadd", "-"}, "groupadd: unsupported option \"-\"\n"},
      {{"useradd", "-u", "2147483648", "x"}, "useradd: invalid uid \"2147483648\"\n"},
      {{"useradd", "Alice"}, "useradd: expected one valid user name\n"},
      {{"useradd", "-c", "a:b", "x"}, "useradd: invalid account field\n"},
      {{"useradd", "-G", "root,", "x"}, "useradd: empty supplementary group\n"},
      {{"adduser", "a", "b", "c"}, "adduser: expected one valid user name\n"},
      {{"adduser", "nobody", "root"}, "adduser: unknown user \"nobody\"\n"},
      {{"useradd", "-u"}, "useradd: option -u requires an argument\n"},
  };
  for (const Row& r : rows) {
    std::optional<test::RunResult> got = run(r.args);
    if (!got) return;
    EXPECT_EQ(*got, (test::RunResult{"", r.err, 1})) << ::testing::PrintToString(r.args);
  }
  EXPECT_EQ(readFile("etc/group"), group);

  // The root check comes before the arguments.
  test::RunOptions nobody;
  nobody.asNobody = true;
  // -Z is a bad option for all three, so getting the root message shows which check came first.
  for (const char* applet : {"useradd", "groupadd", "adduser"}) {
    test::RunResult r = kez({applet, "-Z"}, nobody);
    if (!r.refused.empty()) break;
    EXPECT_EQ(r, (test::RunResult{"", std::string(applet) + ": must be run as root\n", 1}));
  }

  // The cycle's own failures.
  int fd = open(path("etc/.pwd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open and not to the file's user, so the tool's own open cannot
  // take it and must give up with a message instead of waiting. The close below lets it go before
  // the next runs.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::optional<test::RunResult> busy = run({"groupadd", "g"});
  close(fd);
  if (!busy) return;
  EXPECT_EQ(*busy, (test::RunResult{"", "groupadd: password database is busy\n", 1}));

  // The leading spaces keep this from being a comment line, so it is read as a record with one
  // field; the "#c" line in NewAccounts is accepted.
  writeFile("etc/group", "  #x\n");
  std::optional<test::RunResult> invalid = run({"groupadd", "g"});
  if (!invalid) return;
  EXPECT_EQ(
      *invalid,
      (test::RunResult{
          "", "groupadd: invalid group database: /etc/group line 1: expected 4 fields, found 1\n",
          1}));
  writeFile("etc/group", group);
  const std::string passwd = readFile("etc/passwd");
  writeFile("etc/passwd", passwd + "+::::::\n");
  std::optional<test::RunResult> nis = run({"useradd", "carol"});
  if (!nis) return;
  EXPECT_EQ(*nis, (test::RunResult{"",
                                   "useradd: invalid passwd database: /etc/passwd line 2: NIS "
                                   "compatibility entries are not supported\n",
                                   1}));
  writeFile("etc/passwd", passwd);

  writeFile("etc/group", group);
  writeFile("shadow.real", readFile("etc/shadow"));
  // groupadd changes only the group file but reads shadow too, so a link there stops it. Too many
  // levels of symbolic links is ELOOP, the error of an open that declines to follow a link;
  // neither the link nor the group file may change.
  ASSERT_EQ(unlink(path("etc/shadow").c_str()), 0);
  ASSERT_EQ(symlink("../shadow.real", path("etc/shadow").c_str()), 0);
  std::optional<test::RunResult> linked = run({"groupadd", "g"});
  if (!linked) return;
  EXPECT_EQ(*linked,
            (test::RunResult{"", "groupadd: read shadow: too many levels of symbolic links\n", 1}));
  EXPECT_EQ(readFile("etc/group"), group);
  EXPECT_EQ(linkText("etc/shadow"), "../shadow.real");
}

// s cut at every c.
std::vector<std::string> piecesOf(const std::string& s, char c) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t end = s.find(c, start);
    // On the last piece end is npos and substr stops at the end of s. A separator at the very end
    // gives one more, empty piece: "a:b:" makes three.
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// A signal that would end an account tool, sent at any open it makes of the
// account files, of their directory or of the home it makes, leaves the
// files (and the home) all as they were or all changed, never some of
// each, and no other file; the next run then makes the change or says it
// is made. Every open in turn is the point, so the one right after the
// first file is replaced is among them.
NAMESPACE_TEST_F(AccountAppletTest, AnEndingSignalLeavesAllOldOrAllNew) {
  if (geteuid() != 0) return skip();
  const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  const std::string shadow = "root:!:19000:0:99999:7:::\n";
  const std::string group = "root:x:0:\nstaff:x:50:\n";
  struct Row {
    std::vector<std::string> args;
    std::string in;
    std::string done;      // standard output of a run that makes the change
    test::RunResult made;  // a run once the change is made
  };
  // Four rows refuse a second run because the account or group exists. Joining staff again and
  // setting a password again both succeed, so made is a success there.
  const Row rows[] = {
      {{"useradd", "carol"}, "", "", {"", "useradd: user \"carol\" already exists\n", 1}},
      {{"useradd", "-m", "-G", "staff", "carol"},
       "",
       "",
       {"", "useradd: user \"carol\" already exists\n", 1}},
      {{"adduser", "carol"}, "", "", {"", "adduser: user \"carol\" already exists\n", 1}},
      {{"adduser", "root", "staff"}, "", "", {"", "", 0}},
      {{"groupadd", "-g", "70", "crew"},
       "",
       "",
       {"", "groupadd: group \"crew\" already exists\n", 1}},
      {{"passwd", "root"},
       "new\nnew\n",
       "New password: Retype new password: Password changed.\n",
       {"New password: Retype new password: Password changed.\n", "", 0}},
  };
  // The account files with the day of a change and a new hash made
  // comparable between runs, whether the home is there, and every name in
  // etc but the lock file.
  auto state = [&] {
    std::string s = readFile("etc/passwd") + "--\n" + readFile("etc/group") + "--\n";
    for (const std::string& line : piecesOf(readFile("etc/shadow"), '\n')) {
      if (line.empty()) continue;
      std::vector<std::string> f = piecesOf(line, ':');
      if (f.size() == 9) {
        // A new hash has a new random salt, so its text differs between runs; only the "$6$"
        // prefix is kept.
        if (f[1].starts_with("$6$")) f[1] = "$6$";
        f[2] = "DAY";
      }
      for (size_t i = 0; i < f.size(); ++i) s += (i ? ":" : "") + f[i];
      s += "\n";
    }
    s += exists("home/carol") ? "home\n" : "no home\n";
    // Listing the names makes a leftover temporary file count as a difference.
    for (const auto& e : std::filesystem::directory_iterator(path("etc")))
      if (e.path().filename() != ".pwd.lock") s += e.path().filename().string() + " ";
    return s;
  };
  auto reset = [&] {
    writeFile("etc/passwd", passwd);
    writeFile("etc/shadow", shadow, 0640);
    writeFile("etc/group", group);
    if (exists("home/carol")) {
      // rmdir takes only an empty directory, so anything put into the home would fail the test
      // here.
      ASSERT_EQ(rmdir(path("home/carol").c_str()), 0);
    }
  };
  // Sent while the open waits: held back by the tool, or ending it there.
  auto endIt = [](pid_t pid) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The open is released only when this returns, so the wait makes sure the signal has taken
    // hold at that point. ShdPnd lists signals sent to the whole process that are pending, which
    // is where one held back by a mask shows; an empty or Z state means the process has ended.
    EXPECT_TRUE(test::waitUntil([&] {
      const std::string st = test::procStatusField(pid, "State");
      return st.empty() || st[0] == 'Z' || test::procStatusHasSignal(pid, "ShdPnd", SIGTERM);
    }));
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    reset();
    const std::string before = state();
    // A run left alone gives the wanted end state, and the check that it differs from the start
    // keeps a row that changes nothing from passing for free.
    std::optional<test::RunResult> first = run(r.args, r.in);
    if (!first || test::skipIfRefused(*first)) return;
    ASSERT_EQ(*first, (test::RunResult{r.done, "", 0}));
    const std::string after = state();
    ASSERT_NE(after, before);
    // The number of opens is not known beforehand, so nth rises until a run makes fewer than nth.
    for (int nth = 1;; ++nth) {
      ASSERT_LT(nth, 100) << "the opens never end";
      SCOPED_TRACE("ended at open " + std::to_string(nth));
      reset();
      // The nth open of /etc, /home or anything in them waits while the
      // signal goes; every other open goes on at once.
      test::OpenHold hold;
      // FAN_OPEN_PERM stops the opening process until it is answered. FAN_ONDIR adds opens of
      // directories, and FAN_EVENT_ON_CHILD those of the entries directly in the two marked ones.
      if (std::string refused = hold.start({path("etc"), path("home")},
                                           FAN_OPEN_PERM | FAN_ONDIR | FAN_EVENT_ON_CHILD,
                                           [&](int seen, pid_t opener) {
                                             if (seen == nth) endIt(opener);
                                           });
          !refused.empty())
        GTEST_SKIP() << refused;
      std::optional<test::RunResult> held = run(r.args, r.in);
      if (hold.stop() < nth) {
        // Fewer opens than that: the run went through untouched.
        ASSERT_TRUE(held && held->status == 0) << *held;
        break;
      }
      ASSERT_TRUE(held);
      // SIGTERM is 15, so 143. This holds also when the change went through: a signal held back
      // during the commit still ends the tool afterwards.
      EXPECT_EQ(held->status, 128 + SIGTERM) << *held;
      const std::string now = state();
      const bool changed = now == after;
      if (!changed) {
        EXPECT_EQ(now, before) << "neither all old nor all new";
      }
      // No reset before this run, so it starts from what the ended one left. From the old state it
      // makes the change as the first run did; from the new one it answers as made says; either
      // way the files end as after.
      std::optional<test::RunResult> again = run(r.args, r.in);
      ASSERT_TRUE(again);
      const test::RunResult madeNow{r.done, "", 0};
      EXPECT_EQ(*again, changed ? r.made : madeNow);
      EXPECT_EQ(state(), after);
    }
  }
}

}  // namespace
}  // namespace kez
