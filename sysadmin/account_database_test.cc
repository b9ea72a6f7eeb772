#include "sysadmin/account_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frame/accounts.h"
#include "frame/temp_file.h"
#include "sysadmin/account_files_fixture.h"
#include "sysadmin/account_plan.h"
#include "sysadmin/login.h"
#include "sysadmin/passwd.h"
#include "sysadmin/sha_crypt.h"
#include "tests/account_files.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class AccountDatabaseTest : public test::AccountFilesTest {
 protected:
  // text with $P, $S and $G replaced by the paths of passwd, shadow and
  // group.
  std::string withPaths(std::string text) const {
    for (const auto& [token, file] :
         {std::pair<std::string, std::string>{"$P", "passwd"}, {"$S", "shadow"}, {"$G", "group"}}) {
      for (size_t at; (at = text.find(token)) != std::string::npos;)
        text.replace(at, token.size(), path(file));
    }
    return text;
  }

  // The writers' temporary names in dir().
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir().c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (isTempNameOf(e->d_name, kPasswdTempPrefix)) out.emplace_back(e->d_name);
    if (d) closedir(d);
    return out;
  }
};

TEST(AccountLines, Rules) {
  struct Row {
    std::string data;
    std::vector<std::string> lines;
    bool endsWithNewline;
  };
  const Row rows[] = {
      {"", {}, false},
      {"\n", {}, true},
      {"a", {"a"}, false},
      {"a\n\n", {"a", ""}, true},
      {"a\r\nb\r\n", {"a\r", "b\r"}, true},
      {"#c\n\nx:y", {"#c", "", "x:y"}, false},
  };
  for (const Row& r : rows) {
    bool nl = false;
    std::vector<std::string_view> got = accountLines(r.data, &nl);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), r.lines) << r.data;
    EXPECT_EQ(nl, r.endsWithNewline) << r.data;
    EXPECT_EQ(joinAccountLines(got, nl), r.data);
  }

  struct Append {
    std::string data, line, want;
  };
  const Append appends[] = {{"", "u:x", "u:x\n"},
                            {"a", "u:x", "a\nu:x\n"},
                            {"a\n", "u:x", "a\nu:x\n"},
                            {"a\r\n", "u:x", "a\r\nu:x\n"}};
  for (const Append& a : appends) EXPECT_EQ(appendAccountLine(a.data, a.line), a.want) << a.data;

  for (std::string_view line : {"", "#", "#x:y"}) EXPECT_TRUE(ignorableAccountLine(line)) << line;
  for (std::string_view line : {" #", "  #x", "x#"})
    EXPECT_FALSE(ignorableAccountLine(line)) << line;

  struct Id {
    std::string text;
    bool ok;
    uint32_t value;
  };
  const Id ids[] = {{"0", true, 0},
                    {"00042", true, 42},
                    {"2147483647", true, 2147483647},
                    {"0002147483647", true, 2147483647},
                    {"2147483648", false, 0},
                    {"99999999999999999999999", false, 0},
                    {"", false, 0},
                    {"+1", false, 0},
                    {"-1", false, 0},
                    {" 1", false, 0},
                    {"1 ", false, 0},
                    {"0x1", false, 0}};
  for (const Id& i : ids) {
    Result<uint32_t> got = parseAccountID(i.text);
    EXPECT_EQ(got.ok(), i.ok) << i.text;
    if (i.ok) {
      EXPECT_EQ(got.value, i.value) << i.text;
    }
  }
}

CLI_TEST_F(AccountDatabaseTest, Loading) {
  const std::string root = "root:x:0:0:root:/root:/bin/sh\n";
  const std::string rootShadow = "root:!:20000:0:99999:7:::\n";
  const std::string rootGroup = "root:x:0:\n";
  struct Row {
    std::string passwd, shadow, group, error;
  };
  // In the errors, $P, $S and $G stand for the paths of passwd, shadow and
  // group.
  const Row rows[] = {
      {"", "", "", ""},
      {"#c\n\n" + root, rootShadow, "#c\nwheel:x:10:a,b\n", ""},
      {root + "toor:x:0:0::/:/bin/sh", rootShadow, rootGroup, ""},
      {"root:x:00042:0:::\n", "", "", ""},
      {"root:x:2147483648:0:::\n", "", "",
       "invalid passwd database: $P line 1: uid 2147483648 is above 2147483647"},
      {"root:x:0:0::\n", "", "", "invalid passwd database: $P line 1: expected 7 fields, found 6"},
      {"root:x:0:0::::\n", "", "",
       "invalid passwd database: $P line 1: expected 7 fields, found 8"},
      {":x:0:0:::\n", "", "", "invalid passwd database: $P line 1: empty name"},
      {"root:x:0:-1:::\n", "", "", "invalid passwd database: $P line 1: invalid gid \"-1\""},
      {root + root, "", "", "duplicate passwd entry for \"root\""},
      {" #x\n", "", "", "invalid passwd database: $P line 1: expected 7 fields, found 1"},
      {root, "root:!:1:0:99999:7::\n", "",
       "invalid shadow database: $S line 1: expected 9 fields, found 8"},
      {root, rootShadow + rootShadow, "", "duplicate shadow entry for \"root\""},
      {root, rootShadow, "  #x\n", "invalid group database: $G line 1: expected 4 fields, found 1"},
      {root, rootShadow, "g:x::\n", "invalid group database: $G line 1: invalid gid \"\""},
      {root, rootShadow, "g:x:1\n",
       "invalid group database: $G line 1: expected 4 fields, found 3"},
      {root, rootShadow, "g:x:1:\ng:y:2:\n", "duplicate group entry for \"g\""},
      // The first bad file in passwd, shadow, group order wins.
      {"bad\n", "bad\n", "bad\n", "invalid passwd database: $P line 1: expected 7 fields, found 1"},
  };
  for (const Row& r : rows) {
    writeAll(r.passwd, r.shadow, r.group);
    Result<AccountDatabase> db = loadAccountDatabase(paths());
    EXPECT_EQ(db.err.str(), withPaths(r.error)) << r.passwd << "|" << r.shadow << "|" << r.group;
  }

  writeAll(root + "toor:x:0:7::/:/bin/sh\r\n", rootShadow, "#c\nwheel:x:10:a,b\r\nnone:x:11:\n");
  Result<AccountDatabase> db = loadAccountDatabase(paths());
  ASSERT_TRUE(db.ok()) << db.err.str();
  EXPECT_EQ(db.value.users.size(), 2u);
  EXPECT_EQ(db.value.users["toor"].gid, 7u);
  EXPECT_EQ(db.value.uids, (std::set<uint32_t>{0}));
  EXPECT_EQ(db.value.shadowNames.count("root"), 1u);
  const AccountGroup& wheel = db.value.groups["wheel"];
  EXPECT_EQ(wheel.gid, 10u);
  EXPECT_EQ(wheel.line, 1u);
  EXPECT_EQ(wheel.members, (std::vector<std::string>{"a", "b\r"}));
  EXPECT_TRUE(db.value.groups["none"].members.empty());
  EXPECT_EQ(db.value.gids, (std::set<uint32_t>{10, 11}));
  EXPECT_EQ(db.value.passwd.path, path("passwd"));
  EXPECT_EQ(db.value.passwd.data, db.value.passwd.original);
}

// A line that makes its whole file refused is named by file and line, the
// line counted among all lines (comments and blank lines too); the other
// files are read as they are.
CLI_TEST_F(AccountDatabaseTest, RefusedLinesNameTheirFileAndLine) {
  const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n# local\n\n";
  const std::string shadow = "root:*:19000:0:99999:7:::\n# local\n\n";
  const std::string group = "root:x:0:\n# local\n\n";
  const std::string nis = "NIS compatibility entries are not supported";
  struct Row {
    int file;  // 0 passwd, 1 shadow, 2 group: the file the line is added to
    std::string line, why;
  };
  const Row rows[] = {
      {0, "+", nis},
      {0, "-", nis},
      {0, "+::::::", nis},
      {0, "+@staff::::::", nis},
      {0, "+alice", nis},
      {0, "-bob:::::::", nis},
      {0, "nobody:x:4294967294:65534::/:/bin/false", "uid 4294967294 is above 2147483647"},
      {0, "nobody:x:65534:4294967295::/:/bin/false", "gid 4294967295 is above 2147483647"},
      {0, "big:x:99999999999999999999:1::/:/bin/sh",
       "uid 99999999999999999999 is above 2147483647"},
      {0, "u:x:+1:1::/:/bin/sh", "invalid uid \"+1\""},
      {0, "u:x:1:1::/", "expected 7 fields, found 6"},
      {1, "+", nis},
      {1, "+@staff::::::::", nis},
      {1, "-bob", nis},
      {1, "alice:!:19000:0:99999:7::", "expected 9 fields, found 8"},
      {2, "+", nis},
      {2, "+:::", nis},
      {2, "-wheel", nis},
      {2, "nogroup:x:4294967294:", "gid 4294967294 is above 2147483647"},
      {2, "g:x:1", "expected 4 fields, found 3"},
  };
  const char* const kinds[] = {"passwd", "shadow", "group"};
  for (const Row& r : rows) {
    std::string files[3] = {passwd, shadow, group};
    files[r.file] += r.line + "\n";
    writeAll(files[0], files[1], files[2]);
    const std::string want = std::string("invalid ") + kinds[r.file] +
                             " database: " + path(kinds[r.file]) + " line 4: " + r.why;
    EXPECT_EQ(loadAccountDatabase(paths()).err.str(), want) << r.line;
    // The tools refuse to change a file that holds such a line.
    EXPECT_EQ(withAccountDatabase(paths(), [](AccountDatabase&) { return Error(); }).str(), want);
  }
  EXPECT_TRUE(leftovers().empty());
}

// Account files as the account tools of a current distribution write them:
// system accounts with "*", "!*", "!" and "!!" hashes, a locked hash, a hash
// of a scheme not understood here, ageing fields set, empty or 0, an
// expiry day, a final newline, and no comments. Every reader takes every
// line: the editors load and extend them keeping every other byte, the
// password updater changes one line, login admits exactly the accounts it
// should, and the look-ups of the other applets find every name.
CLI_TEST_F(AccountDatabaseTest, ReadsWhatTheStandardToolsWrite) {
  const std::string hash = test::kAliceHash;  // "Hello world!"
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
      "_backup:x:34:34:backup:/var/backups:/usr/sbin/nologin\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
      "svc-net:x:998:998:Network Service:/:/usr/sbin/nologin\n"
      "alice:x:1000:1000:Alice Example,,,:/home/alice:/bin/bash\n"
      "ycrypt:x:1001:1001::/home/ycrypt:/bin/sh\n"
      "fresh:x:1002:1002::/home/fresh:/bin/sh\n"
      "rhel:x:1003:1003::/home/rhel:/bin/sh\n"
      "locked:x:1004:1004::/home/locked:/bin/sh\n"
      "change:x:1005:1005::/home/change:/bin/sh\n"
      "expired:x:1006:1006::/home/expired:/bin/sh\n"
      "later:x:1007:1007::/home/later:/bin/sh\n"
      "bare:x:1008:1008::/home/bare:/bin/sh\n"
      "aged:x:1009:1009::/home/aged:/bin/sh\n";
  const std::string shadow =
      "root:*:19700:0:99999:7:::\n"
      "daemon:*:19700:0:99999:7:::\n"
      "_backup:*:19700:0:99999:7:::\n"
      "nobody:*:19700:0:99999:7:::\n"
      "svc-net:!*:19700::::::\n"
      "alice:" +
      hash +
      ":19710:0:99999:7:::\n"
      "ycrypt:$y$j9T$F5Jx5fExrKuJdvqF7DfQW.$ieT.Jg1kQ1C6kqNcrYgcyJ2JxRL4xiUOcRzYzmq2Ag6:19710:0:"
      "99999:7:::\n"
      "fresh:!:19710:0:99999:7:::\n"
      "rhel:!!:19710:0:99999:7:::\n"
      "locked:!" +
      hash +
      ":19710:0:99999:7:::\n"
      "change:" +
      hash +
      ":0:0:99999:7:::\n"
      "expired:" +
      hash +
      ":19710:0:99999:7::19999:\n"
      "later:" +
      hash +
      ":19710:0:99999:7:14:20001:\n"
      "bare:" +
      hash +
      ":::::::\n"
      "aged:" +
      hash + ":100:1:30:7:3::\n";
  const std::string group =
      "root:x:0:\n"
      "daemon:x:1:\n"
      "sudo:x:27:alice\n"
      "users:x:100:alice,fresh\n"
      "nogroup:x:65534:\n"
      "svc-net:x:998:\n"
      "alice:x:1000:\n";
  writeAll(passwd, shadow, group);

  // The editors: every line loads; a new account goes at the ends, after
  // every byte that was there.
  Result<AccountDatabase> db = loadAccountDatabase(paths());
  ASSERT_TRUE(db.ok()) << db.err.str();
  EXPECT_EQ(db.value.users.size(), 15u);
  EXPECT_EQ(db.value.shadowNames.size(), 15u);
  EXPECT_EQ(db.value.groups["users"].members, (std::vector<std::string>{"alice", "fresh"}));
  Error added = withAccountDatabase(paths(), [&](AccountDatabase& d) -> Error {
    UseraddOptions o;
    o.name = "carol";
    o.groups = {"users", "sudo"};
    return planUser(d, path("home"), 86400 * 20000, o).err;
  });
  ASSERT_TRUE(added.ok()) << added.str();
  EXPECT_EQ(readFile("passwd"), passwd + "carol:x:1010:1010::" + path("home/carol") + ":/bin/sh\n");
  EXPECT_EQ(readFile("shadow"), shadow + "carol:!:20000:0:99999:7:::\n");
  std::string joined = group;
  joined.replace(joined.find("alice\nusers"), 5, "alice,carol");
  joined.replace(joined.find("alice,fresh"), 11, "alice,fresh,carol");
  EXPECT_EQ(readFile("group"), joined + "carol:x:1010:\n");

  // The password updater: one line changes, every other byte stays.
  for (const char* name : {"svc-net", "ycrypt", "rhel", "bare", "aged"}) {
    Result<std::string> updated =
        updatedPasswordDatabase(shadow, name, "$6$new$hash", true, 86400 * 20000);
    ASSERT_TRUE(updated.ok()) << name << ": " << updated.err.str();
    std::vector<std::string> before, after;
    for (std::string_view l : splitAccountFields(shadow, '\n')) before.emplace_back(l);
    for (std::string_view l : splitAccountFields(updated.value, '\n')) after.emplace_back(l);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
      std::vector<std::string_view> was = splitAccountFields(before[i]);
      if (was[0] != name) {
        EXPECT_EQ(after[i], before[i]);
        continue;
      }
      std::vector<std::string_view> now = splitAccountFields(after[i]);
      ASSERT_EQ(now.size(), 9u) << after[i];
      EXPECT_EQ(now[1], "$6$new$hash");
      EXPECT_EQ(now[2], "20000");
      for (size_t k = 3; k < 9; ++k) EXPECT_EQ(now[k], was[k]) << after[i];
    }
  }

  // login: only the accounts with a hash of this system, unlocked and not
  // expired, are admitted; a last change of 0 and a password past its
  // maximum age are not enforced.
  writeAll(passwd, shadow, group);
  const time_t now = 86400 * 20000 + 500;
  struct Row {
    std::string name;
    bool admitted;
    std::string error;
  };
  const Row rows[] = {
      {"root", false, ""},
      {"daemon", false, ""},
      {"_backup", false, ""},
      {"nobody", false, ""},
      {"svc-net", false, ""},
      {"alice", true, ""},
      {"ycrypt", false, "unsupported password hash"},
      {"fresh", false, ""},
      {"rhel", false, ""},
      {"locked", false, ""},
      {"change", true, ""},
      {"expired", false, ""},
      {"later", true, ""},
      {"bare", true, ""},
      {"aged", true, ""},
  };
  for (const Row& r : rows) {
    Result<std::optional<LoginAccount>> got = authenticateLoginFiles(
        path("passwd"), path("shadow"), r.name, bytesOf("Hello world!"), now);
    EXPECT_EQ(got.err.str(), r.error) << r.name;
    EXPECT_EQ(got.ok() && got.value.has_value(), r.admitted) << r.name;
  }

  // The look-ups of the other applets.
  AccountCache accounts(path("passwd"), path("group"));
  EXPECT_EQ(accounts.users().size(), 15u);
  EXPECT_EQ(accounts.groups().size(), 7u);
  for (const auto& [id, name] : {std::pair<uid_t, const char*>{34, "_backup"},
                                 {998, "svc-net"},
                                 {65534, "nobody"},
                                 {1009, "aged"}}) {
    const std::string* got = accounts.userName(id);
    EXPECT_EQ(got ? *got : "", name) << id;
  }
  const std::string* nogroup = accounts.groupName(65534);
  EXPECT_EQ(nogroup ? *nogroup : "", "nogroup");
}

CLI_TEST_F(AccountDatabaseTest, ReadFailures) {
  writeAll("", "", "");
  ASSERT_EQ(symlink("passwd", path("link").c_str()), 0);
  makeDir("dir");
  struct Row {
    std::string passwd, shadow, group, error;
  };
  const Row rows[] = {
      {"missing", "shadow", "group", "read passwd: no such file or directory"},
      {"passwd", "link", "group", "read shadow: too many levels of symbolic links"},
      {"passwd", "shadow", "dir", "read group: not a regular file"},
  };
  for (const Row& r : rows) {
    AccountPaths p{path(r.passwd), path(r.shadow), path(r.group), path("home")};
    Result<AccountDatabase> db = loadAccountDatabase(p);
    EXPECT_EQ(db.err.str(), r.error) << r.passwd << " " << r.shadow << " " << r.group;
    // Nothing is written when the load fails.
    Error e = withAccountDatabase(p, [](AccountDatabase& d) {
      d.passwd.data = appendAccountLine(d.passwd.data, "u:x:1:1:::");
      return Error();
    });
    EXPECT_EQ(e.str(), r.error);
  }
  EXPECT_EQ(readFile("passwd"), "");
  EXPECT_EQ(linkText("link"), "passwd");
  EXPECT_TRUE(leftovers().empty());
}

CLI_TEST_F(AccountDatabaseTest, SizeLimit) {
  // Comment lines of 1 MiB each, so the file still parses.
  std::string big;
  std::string line(1024 * 1024, 'x');
  line.front() = '#';
  line.back() = '\n';
  for (int i = 0; i < 16; ++i) big += line;
  ASSERT_EQ(big.size(), kAccountFileLimit);
  writeAll(big, "", "");
  Result<AccountDatabase> db = loadAccountDatabase(paths());
  ASSERT_TRUE(db.ok()) << db.err.str();
  EXPECT_EQ(db.value.passwd.data.size(), kAccountFileLimit);
  writeAll(big + "\n", "", "");
  EXPECT_EQ(loadAccountDatabase(paths()).err.str(), "read passwd: file is too large");
  EXPECT_EQ(readAccountFile(path("passwd"), 64 * 1024 * 1024).value.data.size(),
            kAccountFileLimit + 1);
}

CLI_TEST_F(AccountDatabaseTest, ChangesKeepEveryOtherByte) {
  const std::string passwd = "# comment\r\n\nroot:x:0:0:root:/root:/bin/sh\r\nbin:x:1:1:::";
  const std::string shadow = "root:!:20000:0:99999:7:::\r\n";
  const std::string group = "root:x:0:\r\nwheel:x:10:root\r\n";
  writeAll(passwd, shadow, group);
  const ino_t passwdInode = info("passwd").st_ino, shadowInode = info("shadow").st_ino;

  // No change: nothing replaced, nothing left behind.
  ASSERT_TRUE(withAccountDatabase(paths(), [](AccountDatabase&) { return Error(); }).ok());
  EXPECT_EQ(info("passwd").st_ino, passwdInode);
  EXPECT_EQ(info("shadow").st_ino, shadowInode);
  EXPECT_TRUE(leftovers().empty());

  // A change that fails writes nothing.
  Error failed = withAccountDatabase(paths(), [](AccountDatabase& db) {
    db.passwd.data += "x";
    return Error::text("no");
  });
  EXPECT_EQ(failed.str(), "no");
  EXPECT_EQ(readFile("passwd"), passwd);

  // Appending to passwd replaces only passwd; the missing final newline
  // comes first and the carriage returns stay.
  ino_t groupInode = info("group").st_ino;
  Error e = withAccountDatabase(paths(), [](AccountDatabase& db) {
    db.passwd.data = appendAccountLine(db.passwd.data, "new:x:1000:1000::/home/new:/bin/sh");
    return Error();
  });
  ASSERT_TRUE(e.ok()) << e.str();
  EXPECT_EQ(readFile("passwd"), passwd + "\nnew:x:1000:1000::/home/new:/bin/sh\n");
  EXPECT_EQ(readFile("shadow"), shadow);
  EXPECT_EQ(readFile("group"), group);
  EXPECT_NE(info("passwd").st_ino, passwdInode);
  EXPECT_EQ(info("shadow").st_ino, shadowInode);
  EXPECT_EQ(info("group").st_ino, groupInode);
  EXPECT_TRUE(leftovers().empty());
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(modeOf(".pwd.lock"), 0600u & ~mask);

  // Lines split and joined again give the file back byte for byte.
  Result<AccountDatabase> db = loadAccountDatabase(paths());
  ASSERT_TRUE(db.ok()) << db.err.str();
  for (AccountFile* f : {&db.value.passwd, &db.value.shadow, &db.value.group}) {
    bool nl = false;
    std::vector<std::string_view> lines = accountLines(f->data, &nl);
    EXPECT_EQ(joinAccountLines(lines, nl), f->original) << f->path;
  }
}

CLI_TEST_F(AccountDatabaseTest, ReplacementKeepsOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  writeAll("", "", "");
  ASSERT_EQ(chown(path("shadow").c_str(), 0, 42), 0);
  ASSERT_EQ(chmod(path("shadow").c_str(), 06640), 0);
  Error e = withAccountDatabase(paths(), [](AccountDatabase& db) {
    db.shadow.data = appendAccountLine(db.shadow.data, "u:!:1:0:99999:7:::");
    return Error();
  });
  ASSERT_TRUE(e.ok()) << e.str();
  struct stat st = info("shadow");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // set-ID bits are not carried over
  EXPECT_EQ(readFile("shadow"), "u:!:1:0:99999:7:::\n");
}

CLI_TEST_F(AccountDatabaseTest, FailedReplacementLeavesNothing) {
  // A non-empty directory cannot be renamed over.
  makeDir("target");
  writeFile("target/keep", "k");
  struct stat st {};
  st.st_uid = geteuid();
  st.st_gid = getegid();
  st.st_mode = 0644;
  Error e = atomicReplacePasswdFile(path("target"), "data\n", st);
  EXPECT_EQ(e.code(), EISDIR) << e.str();
  EXPECT_TRUE(e.str().starts_with("rename " + dir() + "/.kez-passwd-")) << e.str();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(readFile("target/keep"), "k");

  e = atomicReplacePasswdFile(path("missing/passwd"), "data\n", st);
  EXPECT_EQ(e.str(), "open " + path("missing") + ": no such file or directory");
}

// A writer ended while it writes (here by its own file-size limit, as a
// user may lower it before starting a set-user-ID passwd) leaves the file
// as it was and nothing beside it, with a file that has no name and with a
// temporary name alike.
CLI_TEST_F(AccountDatabaseTest, AWriterEndedWhileWritingLeavesNothing) {
  const std::string old = "root:!:19000:0:99999:7:::\n";
  const std::string data = old + std::string(8000, '#') + "\n";
  for (bool named : {false, true}) {
    for (rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{old.size()}, rlim_t{data.size() - 1}}) {
      SCOPED_TRACE(std::string(named ? "named" : "unnamed") + " limit " + std::to_string(limit));
      writeFile("shadow", old, 0640);
      struct stat st = info("shadow");
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        forceTemporaryNames(named);
        struct rlimit small {
          limit, limit
        };
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(120);
        Error e = atomicReplacePasswdFile(path("shadow"), data, st);
        _exit(e ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      EXPECT_EQ(readFile("shadow"), old);
      EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
    }
  }
}

// A writer ended between naming its new file and renaming it (stopped and
// killed by the caller of a set-user-ID passwd) leaves that file behind; the
// next writer, under the lock, removes every such file in the directory of
// the file it replaces, and nothing else: not names that only look alike, not
// what is no regular file, not what a link leads to, not below the directory.
CLI_TEST_F(AccountDatabaseTest, WritersRemoveLeftoverTemporaryFiles) {
  const std::vector<std::string> leftover = {".kez-passwd-0000000001", ".kez-passwd-42",
                                             ".kez-passwd-9999999999"};
  const std::vector<std::string> kept = {
      ".kez-passwd-",   ".kez-passwd-12345678901", ".kez-passwd-12a",  ".kez-passwd--1",
      ".kez-passwd-+1", ".kez-passwd-1 ",          "x.kez-passwd-1",   ".kez-passwd-1.bak",
      ".kez-passwdx-1", ".KEZ-PASSWD-1",           "sub/.kez-passwd-1"};
  struct Row {
    const char* writer;
    std::function<Error()> run;
    std::string shadow;  // afterwards
  };
  const Row rows[] = {
      {"the database cycle",
       [&] {
         return withAccountDatabase(paths(), [](AccountDatabase& db) {
           db.shadow.data = appendAccountLine(db.shadow.data, "v:!:1:0:99999:7:::");
           return Error();
         });
       },
       "u:!:1:0:99999:7:::\nv:!:1:0:99999:7:::\n"},
      {"the password updater",
       [&] { return replacePasswordRecord(path("shadow"), "u", "H", true, 86400 * 20000); },
       "u:H:20000:0:99999:7:::\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writer);
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      std::filesystem::remove_all(e.path());
    writeAll("", "u:!:1:0:99999:7:::\n", "");
    makeDir("sub");
    for (const std::string& n : leftover) writeFile(n, "old hashes", 0640);
    for (const std::string& n : kept) writeFile(n, "kept");
    writeFile("victim", "victim");
    ASSERT_EQ(symlink("victim", path(".kez-passwd-5").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path(".kez-passwd-8").c_str()), 0);
    makeDir(".kez-passwd-6");
    writeFile(".kez-passwd-6/f", "kept");
    ASSERT_EQ(mkfifo(path(".kez-passwd-7").c_str(), 0600), 0);

    Error e = row.run();
    ASSERT_TRUE(e.ok()) << e.str();
    EXPECT_EQ(readFile("shadow"), row.shadow);
    for (const std::string& n : leftover) EXPECT_FALSE(exists(n)) << n;
    for (const std::string& n : kept) EXPECT_EQ(readFile(n), "kept") << n;
    EXPECT_EQ(readFile("victim"), "victim");
    EXPECT_EQ(linkText(".kez-passwd-5"), "victim");
    EXPECT_EQ(linkText(".kez-passwd-8"), "nowhere");
    EXPECT_EQ(readFile(".kez-passwd-6/f"), "kept");
    EXPECT_TRUE(S_ISFIFO(info(".kez-passwd-7").st_mode));
  }
}

// Holds a lock on dir/.pwd.lock in a child process until the returned pipe
// is closed; flock when bsd, else an fcntl write lock over the whole file.
struct LockHolder {
  pid_t pid = -1;
  int release = -1;
  ~LockHolder() {
    if (release >= 0) close(release);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

void holdLock(const std::string& lockPath, bool bsd, LockHolder* h) {
  int ready[2], hold[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  h->pid = fork();
  ASSERT_GE(h->pid, 0);
  if (h->pid == 0) {
    close(ready[0]);
    close(hold[1]);
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    bool locked = fd >= 0 && (bsd ? flock(fd, LOCK_EX) == 0 : fcntl(fd, F_SETLK, &whole) == 0);
    char c = locked ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  h->release = hold[1];
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
}

CLI_TEST_F(AccountDatabaseTest, BusyLock) {
  writeAll("", "", "");
  for (bool bsd : {true, false}) {
    {
      LockHolder holder;
      holdLock(path(".pwd.lock"), bsd, &holder);
      if (HasFatalFailure()) return;
      bool ran = false;
      Error e = withAccountDatabase(paths(), [&](AccountDatabase&) {
        ran = true;
        return Error();
      });
      EXPECT_EQ(e.str(), "password database is busy") << (bsd ? "flock" : "fcntl");
      EXPECT_FALSE(ran);
    }
    // Free again once the holder is gone; and after each cycle, failed or not.
    for (int i = 0; i < 2; ++i) {
      Error e = withAccountDatabase(
          paths(), [&](AccountDatabase&) { return i ? Error::text("fail") : Error(); });
      EXPECT_EQ(e.str(), i ? "fail" : "") << (bsd ? "flock" : "fcntl");
    }
  }
  EXPECT_TRUE(exists(".pwd.lock"));

  // The lock file is never followed through a symbolic link.
  makeDir("linked");
  ASSERT_EQ(symlink(path("elsewhere").c_str(), path("linked/.pwd.lock").c_str()), 0);
  Result<PasswdDatabaseLock> l = lockPasswdDatabase(path("linked/passwd"));
  EXPECT_EQ(l.err.str(), "open password database lock: too many levels of symbolic links");
  EXPECT_FALSE(exists("elsewhere"));
}

}  // namespace
}  // namespace kez
