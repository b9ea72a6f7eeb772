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

#include "frame/temp_file.h"
#include "sysadmin/account_files_fixture.h"
#include "sysadmin/passwd.h"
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
