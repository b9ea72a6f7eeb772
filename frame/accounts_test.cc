/*
 * Checks the passwd and group parsers, the look-ups over streams and AccountCache, mostly by
 * turning answers into short strings and comparing them. Fixed tables pin the line rules and the
 * results for names and numbers; generated texts then set the ways of answering against one
 * another. A Question goes through answer(), which scans a stream in one of two modes, and through
 * reference(), which parses the whole text. The mode is state shared between calls: code that
 * forces the plain scan has to switch it back before the next look-up.
 */
#include "frame/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "frame/quote.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"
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
  // Six lines give three entries: the comment, the uid that is no number and the line of three
  // fields are dropped, so index 1 is ann and index 2 is last.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[1].name, "ann");
  EXPECT_EQ(users[1].uid, 1000u);
  EXPECT_EQ(users[1].gecos, "Ann,,,");
  // The ann line ends in "\r\n", so an exact "/bin/sh" shows that the carriage return does not
  // stay in the last field.
  EXPECT_EQ(users[1].shell, "/bin/sh");
  EXPECT_EQ(users[2].uid, 4294967294u);

  // The member field must exist but may be empty: "empty:x:20:" gives a group without members,
  // while "bad:x:" has three fields and is dropped.
  auto groups = parseGroup("wheel:x:10:root,ann\nempty:x:20:\nbad:x:\n");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"root", "ann"}));
  EXPECT_TRUE(groups[1].members.empty());
}

TEST(Accounts, PasswdLineRules) {
  const PasswdRules strict{.exactFields = true, .maxId = 2147483647};
  // The default rules need seven fields, let an eighth pass, and take ids up to 4294967295, the
  // largest 32-bit number. The strict ones want exactly seven and refuse 2147483648, one above
  // maxId. A sign, a space or an empty id fails under both.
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
  // Joined with "|" so that a text landing in the wrong field changes the string; the closing "|"
  // is followed by the empty shell.
  EXPECT_EQ(e->name + "|" + e->passwd + "|" + e->gecos + "|" + e->home + "|" + e->shell,
            "ann|pw|Ann|/home/ann|");
  EXPECT_EQ(e->uid, 7u);
  EXPECT_EQ(e->gid, 8u);
}

TEST(Accounts, MissingFileFindsNothing) {
  // The look-up gives up the reason and answers nothing, while readPasswdFile keeps it as an error
  // that names the path.
  EXPECT_FALSE(lookupUserByName("root", "/nonexistent/passwd"));
  EXPECT_EQ(readPasswdFile("/nonexistent/passwd").err.str(),
            "open /nonexistent/passwd: no such file or directory");
}

// An account file that is not a regular one (a named pipe without a writer,
// a directory, a socket, a device) is read as a missing one: at once, and
// every look-up finds nothing, while a number still stands for itself.
class AccountFileKinds : public test::CliTest {};

CLI_TEST_F(AccountFileKinds, NothingButARegularFileIsRead) {
  // A plain open of a pipe for reading waits for a writer, and none comes here, so a reader that
  // did that would hang the test rather than fail it.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  makeDir("dir");
  makeSocket("socket");
  // The kind that counts is that of the link's target, a character device; linking to it needs no
  // privilege, unlike making a device node.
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
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/kez-accounts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string passwd = dir + "/passwd", group = dir + "/group";
  // The stream is a temporary: it is flushed and closed at the end of the statement, before the
  // cache can read the file.
  std::ofstream(passwd) << "root:x:0:0::/root:/bin/sh\nann:x:1000:100::/home/ann:/bin/sh\n"
                           "123:x:4000:4001::/:/bin/sh\n";
  std::ofstream(group) << "root:x:0:\nstaff:x:100:ann\n";
  AccountCache accounts(passwd, group);
  // The fixture has an account named 123 with uid 4000. The row "123" still expects the id 123,
  // and no entry, since nobody has uid 123: a valid number wins over an equal name.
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
  // The value callback picks the number to compare from a good result, so one helper serves plain
  // ids and whole entries; a failed result shows its message instead.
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
  // The files go first because rmdir removes only an empty directory.
  unlink(passwd.c_str());
  unlink(group.c_str());
  rmdir(dir.c_str());
}

// ---- look-ups that read the files as streams ----

std::string shown(const std::optional<PasswdEntry>& e) {
  // A bare "-" cannot be mistaken for an entry, which shows at least six colons.
  if (!e) return "-";
  return e->name + ":" + e->passwd + ":" + std::to_string(e->uid) + ":" + std::to_string(e->gid) +
         ":" + e->gecos + ":" + e->home + ":" + e->shell;
}

// A comma follows each member, so empty ones stay visible: no members ends the text in ":", one
// empty member ends it in ":,".
std::string shown(const std::optional<GroupEntry>& e) {
  if (!e) return "-";
  std::string s = e->name + ":" + e->passwd + ":" + std::to_string(e->gid) + ":";
  for (const std::string& m : e->members) s += m + ",";
  return s;
}

// The ids keep their order and repeats. "- 50" means that no group has the primary id and that
// group 50 lists the user.
std::string shown(const MemberGroups& g) {
  std::string s = g.primaryName ? *g.primaryName : "-";
  for (gid_t id : g.ids) s.append(" ").append(std::to_string(id));
  return s;
}

// A question of a look-up: 'n' a user by name, 'u' by uid, 'N' a group by
// name, 'g' by gid, 'm' the member groups of a user (key) with primary id.
struct Question {
  char kind;
  // A view that owns nothing: the questions here take it from string literals, which outlive every
  // copy of the question.
  std::string_view key;
  // Read for 'u', 'g' and 'm' only; a look-up by name ignores it.
  uint32_t id = 0;
};

std::string describe(const Question& q) {
  return std::string(1, q.kind) + " " + quote(q.key) + " " + std::to_string(q.id);
}

// The answer over text read in pieces of piece bytes, one way.
std::string answer(const std::string& text, const Question& q, bool plain, size_t piece = SIZE_MAX,
                   size_t maxLine = LineScanner::kMaxLine) {
  // Each call starts a new reader, since a look-up uses up the stream it reads.
  test::PieceReader in(text, piece);
  forceAccountsPlainScan(plain);
  std::string got;
  switch (q.kind) {
    case 'n': got = shown(findUserByName(in, q.key, maxLine)); break;
    case 'u': got = shown(findUserById(in, q.id, maxLine)); break;
    case 'N': got = shown(findGroupByName(in, q.key, maxLine)); break;
    case 'g': got = shown(findGroupById(in, q.id, maxLine)); break;
    default: got = shown(findMemberGroups(in, q.key, q.id, maxLine));
  }
  forceAccountsPlainScan(false);
  return got;
}

// The answer the whole text parsed at once gives.
std::string reference(const std::string& text, const Question& q) {
  if (q.kind == 'n' || q.kind == 'u') {
    for (const PasswdEntry& e : parsePasswd(text))
      if (q.kind == 'n' ? e.name == q.key : e.uid == q.id) return shown(e);
    return "-";
  }
  std::vector<GroupEntry> groups = parseGroup(text);
  if (q.kind == 'm') {
    MemberGroups g;
    for (const GroupEntry& e : groups) {
      // The first group with the primary id gives the name: for id 10 in the table below that is
      // wheel, although other has gid 10 as well.
      if (!g.primaryName && e.gid == q.id) g.primaryName = e.name;
    }
    g.ids = memberGroupIds(q.key, groups);
    return shown(g);
  }
  for (const GroupEntry& e : groups)
    if (q.kind == 'N' ? e.name == q.key : e.gid == q.id) return shown(e);
  return "-";
}

TEST(AccountLookups, FirstMatchingEntryWins) {
  // Near misses surround the real entries: uid 5 stands only in a comment and uid 10 only on a
  // line without a name, so both find nothing. Uid 7 skips the short broken line and finds ann,
  // written 007. The key "ann\nxann" must not match across a line end.
  const std::string passwd =
      "#root:x:5:5:::\n"
      "\n"
      "root:x:0:0:root:/root:/bin/sh\n"
      "broken:x:7\n"
      "ann:x:007:100:Ann:/home/ann:/bin/sh\r\n"
      "xann:x:8:8::/home/ann:\n"
      "root:x:9:9:second:/:\n"
      ":x:10:10:::\n"
      "ann:x:11:11:::\n"
      "bob:x:12:0:::\n"
      "last:x:4294967295:5:::";
  // For ann the ids are 10 29 11 10: wheel names her twice but counts once, audio has empty
  // members around her, and other repeats id 10 because it is a separate line. The commented line
  // gives nothing, and annie in staff is a different name.
  const std::string group =
      "root:x:0:\n"
      "#wheel:x:10:ann\n"
      "wheel:x:10:bob,ann,ann\n"
      "bad:x:\n"
      "audio:x:29:,ann,\r\n"
      "staff:x:0050:annie\n"
      "wheel:x:11:ann\n"
      "other:x:10:ann";
  struct Row {
    // A reference, so the rows share the two large texts; both outlive the table.
    const std::string& text;
    Question q;
    std::string want;
  };
  const Row rows[] = {
      {passwd, {'n', "root"}, "root:x:0:0:root:/root:/bin/sh"},
      {passwd, {'u', "", 0}, "root:x:0:0:root:/root:/bin/sh"},
      {passwd, {'n', "ann"}, "ann:x:7:100:Ann:/home/ann:/bin/sh"},
      {passwd, {'u', "", 7}, "ann:x:7:100:Ann:/home/ann:/bin/sh"},
      {passwd, {'u', "", 9}, "root:x:9:9:second:/:"},
      {passwd, {'u', "", 4294967295u}, "last:x:4294967295:5:::"},
      {passwd, {'n', "last"}, "last:x:4294967295:5:::"},
      {passwd, {'u', "", 5}, "-"},
      {passwd, {'u', "", 10}, "-"},
      {passwd, {'n', "#root"}, "-"},
      {passwd, {'n', "broken"}, "-"},
      {passwd, {'n', ""}, "-"},
      {passwd, {'n', "Ann"}, "-"},
      {passwd, {'n', "ann\nxann"}, "-"},
      {group, {'N', "wheel"}, "wheel:x:10:bob,ann,ann,"},
      {group, {'g', "", 11}, "wheel:x:11:ann,"},
      {group, {'g', "", 50}, "staff:x:50:annie,"},
      {group, {'N', "bad"}, "-"},
      {group, {'m', "ann", 0}, "root 10 29 11 10"},
      {group, {'m', "ann", 50}, "staff 10 29 11 10"},
      {group, {'m', "annie", 7}, "- 50"},
      {group, {'m', "ANN", 10}, "wheel"},
  };
  for (const Row& r : rows) {
    for (bool plain : {false, true})
      EXPECT_EQ(answer(r.text, r.q, plain), r.want) << describe(r.q) << (plain ? " plain" : "");
    // reference() has to meet the same table, because the random test below takes its answers as
    // right.
    EXPECT_EQ(reference(r.text, r.q), r.want) << describe(r.q);
  }
}

// An entry near the top is answered from the first block, however large
// the file; one at the bottom is found past what a whole-file read took.
TEST(AccountLookups, ReadingStopsAtTheAnswer) {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  for (int i = 0; passwd.size() < (17u << 20); ++i)
    passwd += "user" + std::to_string(i) + ":x:" + std::to_string(100000 + i) + ":100::/:\n";
  passwd += "last:x:99:99:::\n";
  for (bool plain : {false, true}) {
    forceAccountsPlainScan(plain);
    test::CountingReader top(passwd);
    EXPECT_EQ(shown(findUserById(top, 0)), "root:x:0:0:root:/root:/bin/sh");
    // At most 65536 bytes of more than 17 MiB may be taken, so a scan that ran on after its match
    // would break the bound.
    EXPECT_LE(top.handed, 64u << 10);
    test::CountingReader bottom(passwd);
    EXPECT_EQ(shown(findUserByName(bottom, "last")), "last:x:99:99:::");
    EXPECT_EQ(bottom.handed, passwd.size());
    forceAccountsPlainScan(false);
  }
}

// Random account texts: names, ids with leading zeros, malformed lines,
// comments, duplicates, "\r\n" ends, lines near the line limit.
class AccountTexts {
 public:
  explicit AccountTexts(unsigned seed) : rng_(seed) {}
  // Gives 0 to n - 1; n must not be zero. The engine's sequence is fixed by its seed, so a failing
  // round can be run again.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string name() {
    // "#a" turns its line into a comment and "" makes it malformed; "A" and "Ab" differ from "a"
    // and "ab" only in case. The bound of pick() must match the length of the list.
    static const char* kNames[] = {"a", "ab", "A", "root", "user1", "Ab", "#a", "", "a b", "ann"};
    return kNames[pick(10)];
  }
  std::string id() {
    // "7" and "007" are the same id, and "70" and "17" contain its digit, which a search for
    // digits alone would confuse. The last four-byte id is followed by the first that does not
    // fit.
    static const char* kIds[] = {"0", "7", "007", "1000", "4294967295", "4294967296",
                                 "x", "",  "+1",  "70",   "17",         "01000"};
    return kIds[pick(12)];
  }
  // One character repeated up to 29 times. When it is a colon, the junk adds fields to the line
  // around it.
  std::string junk() { return std::string(pick(30), "a:x,0#7\r "[pick(9)]); }
  std::string passwdLine() {
    if (pick(12) == 0) return junk();
    std::string l = name() + ":x:" + id() + ":" + id();
    // k starts at 2, 3 or 4 on top of the four fields above, so a line has six, seven or eight
    // fields, and more when junk brings colons. Six are too few for an entry.
    for (size_t k = 3 + pick(3) - 1; k > 0; --k)
      l.append(":").append(pick(4) == 0 ? name() : junk());
    if (pick(6) == 0) l += "\r";
    return l;
  }
  std::string groupLine() {
    if (pick(12) == 0) return junk();
    std::string l = name() + ":x:" + id() + ":";
    // Up to four member places, about one in five left empty: three places may give "a,,root". The
    // comma is left out after the last one.
    for (size_t k = pick(5); k > 0; --k) {
      if (pick(5) != 0) l.append(name());
      if (k > 1) l.push_back(',');
    }
    if (pick(5) == 0) l.append(":").append(junk());
    if (pick(6) == 0) l += "\r";
    return l;
  }
  std::string text(bool group, size_t size) {
    std::string t;
    // size is the least length before a final newline is dropped; the last line may run past it. A
    // long line has four fields, so it is a valid group but a malformed passwd entry.
    while (t.size() < size) {
      t += (group ? groupLine() : passwdLine()) + "\n";
      // Now and then a line longer than the reading's first buffer.
      if (size > 100000 && pick(400) == 0) t += name() + ":x:7:" + std::string(70000, 'm') + "\n";
    }
    // Half of the texts end without a newline, so that the last line is closed by the end of the
    // input.
    if (pick(2) == 0) t.pop_back();
    return t;
  }
  std::vector<Question> questions(bool group) {
    std::vector<Question> qs;
    const char* names[] = {"a", "ab", "A", "root", "user1", "#a", "", "ann", "a b"};
    // No generated line has the id 12, so that question checks a scan which finds nothing.
    const uint32_t ids[] = {0, 7, 70, 17, 1000, 4294967295u, 12};
    for (const char* n : names) qs.push_back({group ? 'N' : 'n', n});
    for (uint32_t i : ids) qs.push_back({group ? 'g' : 'u', "", i});
    if (group) {
      for (const char* n : names) qs.push_back({'m', n, ids[pick(7)]});
    }
    return qs;
  }

 private:
  std::mt19937 rng_;
};

// The way that searches each block first against the plain way that parses
// every line, read in pieces around the block size, and both against the
// whole text parsed at once (where no line stops the reading).
TEST(AccountLookups, BothWaysAgree) {
  AccountTexts gen(5609);
  const size_t pieces[] = {1, 7, 4095, 65535, 65536, 65537, 200000, SIZE_MAX};
  for (int round = 0; round < 24; ++round) {
    const bool group = round % 2 == 1;
    // Rounds 0, 1, 6, 7 and so on are large, a passwd text and a group text in each pair.
    const size_t size = round % 6 < 2 ? 200000 : 2000;
    const std::string text = gen.text(group, size);
    // Rounds 4, 9, 14 and 19 get a limit of 16 to 63 bytes, which generated lines can exceed.
    // reference() knows no limit, so there the two scans are only held against each other.
    const size_t maxLine = round % 5 == 4 ? 16 + gen.pick(48) : LineScanner::kMaxLine;
    for (const Question& q : gen.questions(group)) {
      const std::string plain = answer(text, q, true, SIZE_MAX, maxLine);
      if (maxLine == LineScanner::kMaxLine) {
        EXPECT_EQ(plain, reference(text, q)) << describe(q);
      }
      for (size_t piece : pieces) {
        // A small text already fits in a piece of 4095 bytes, so the larger sizes would only
        // repeat that read.
        if (size < 10000 && piece > 4095 && piece != SIZE_MAX) continue;
        EXPECT_EQ(answer(text, q, false, piece, maxLine), plain)
            << "round " << round << " piece " << piece << " " << describe(q);
      }
    }
  }
}

// A run's cache against the plain one that answers from the whole files,
// over random files and a run of questions that repeats itself.
TEST(AccountLookups, CacheAgreesWithTheWholeFiles) {
  char tmpl[] = "/tmp/kez-accounts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, passwd = dir + "/passwd", group = dir + "/group";
  AccountTexts gen(5610);
  for (int round = 0; round < 12; ++round) {
    std::ofstream(passwd) << gen.text(false, round < 4 ? 100000 : 1500);
    std::ofstream(group) << gen.text(true, round < 4 ? 100000 : 1500);
    std::vector<Question> qs = gen.questions(false);
    for (const Question& q : gen.questions(true)) qs.push_back(q);
    // Doubles the list with draws from itself, so questions return after others have been asked.
    // push_back accepts an element of its own vector even when it has to reallocate.
    for (size_t i = qs.size(); i > 0; --i) qs.push_back(qs[gen.pick(qs.size())]);
    std::string got[2];
    for (bool plain : {false, true}) {
      // The mode is forced only while the cache is constructed. The questions come after the
      // switch back, so the two caches can differ only by what the constructor took from it.
      forceAccountsPlainScan(plain);
      AccountCache cache(passwd, group);
      forceAccountsPlainScan(false);
      std::string& out = got[plain];
      // Copies the name at once, so nothing here depends on how long the cache keeps the string.
      auto name = [](const std::string* n) { return n ? *n : std::string("-"); };
      auto result = [](const auto& r) { return r.ok() ? std::to_string(r.value) : r.err.str(); };
      for (const Question& q : qs) {
        out += describe(q) + " ";
        switch (q.kind) {
          case 'u': out += name(cache.userName(q.id)); break;
          case 'g': out += name(cache.groupName(q.id)); break;
          case 'n': {
            // Two look-ups of one key in a row: the second meets a cache that the first has
            // already used.
            out += result(cache.resolveUser(q.key));
            Result<PasswdEntry> e = cache.findUser(q.key);
            out.append(" ").append(e.ok() ? shown(e.value) : e.err.str());
            break;
          }
          case 'N': out += result(cache.resolveGroup(q.key)); break;
          default:
            // The primary group's name is asked right after the ids, so it too is answered by a
            // cache that has just handled the same id.
            for (gid_t id : cache.memberGroupIds(q.key, q.id)) out += std::to_string(id) + " ";
            out += name(cache.groupName(q.id));
        }
        out += "\n";
      }
    }
    EXPECT_EQ(got[0], got[1]) << "round " << round;
  }
  unlink(passwd.c_str());
  unlink(group.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kez
