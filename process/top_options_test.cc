/*
 * Checks the option code of top with tables, each row pairing an input with the exact result
 * wanted. Cluster splitting is compared word for word on its own, then whole command lines go
 * through parseTopOptions, which yields either an error text or a record that a small predicate
 * inspects. User lookups read an account file the fixture writes, so the machine's own accounts
 * don't affect the results. The user filter and the memory units are tested directly, without
 * parsing.
 */
#include "process/top_options.h"

#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using Words = std::vector<std::string>;

// Stands in for the caller's own PID; the row for "-p 0" expects the set to hold 4242, not 0.
constexpr int64_t kSelf = 4242;

// The rows fix where splitting has to stop. A value is copied whole even when it looks like a
// cluster: in "-bo -pid -ic" the -o takes "-pid", and splitting resumes at "-ic". The -w option
// takes a value only when it is attached, so "-cw -b" leaves "-b" an option. One "=" after the
// letter is dropped, and words after "--" stay untouched.
TEST(TopOptionsTest, SplitsClusters) {
  struct Row {
    Words in, out;
  };
  const Row rows[] = {
      {{"-bn5"}, {"-b", "-n", "5"}},
      {{"-d=2.5"}, {"-d", "2.5"}},
      {{"-cd", "1"}, {"-c", "-d", "1"}},
      {{"-w80"}, {"-w", "80"}},
      {{"-cw", "-b"}, {"-c", "-w", "-b"}},
      {{"-12"}, {"-1", "-2"}},
      {{"-n", "-5"}, {"-n", "-5"}},
      {{"--pid", "-bc"}, {"--pid", "-bc"}},
      {{"--", "-bc"}, {"--", "-bc"}},
      {{"-bo", "-pid", "-ic"}, {"-b", "-o", "-pid", "-i", "-c"}},
  };
  for (const Row& r : rows) EXPECT_EQ(expandTopShortOptions(r.in), r.out) << r.in[0];
}

// One row per command line: the error it gives, or, when that is empty, a
// check of the record it gives.
class TopOptionsFileTest : public CliTest {};

// Error texts are compared exactly, so rewording a message means changing its row. Several rows
// depend on order: "-V -n 0" still fails, so asking for the version doesn't stop checking, and "-n
// 0 -Ab" reports the count rather than the misuse of -A. A repeated -c switches the setting back,
// while a bare -w after "-w 80" keeps 80.
CLI_TEST_F(TopOptionsFileTest, ParsesOptions) {
  writeFile("passwd", "root:x:0:0::/root:/bin/sh\nzed:x:1000:1000::/home/zed:/bin/sh\n");
  const std::string passwd = path("passwd");
  struct Row {
    Words args;
    std::string err;
    std::function<bool(const TopOptions&)> check;
  };
  // Limits are tested from both sides: width 512 passes and 513 fails, and user 4294967296 is one
  // past the largest 32-bit ID. A delay of 9223372036.854776 seconds gives INT64_MAX nanoseconds,
  // but 9223372036.9 is refused. The letter e is valid for -E and not for -e.
  const Row rows[] = {
      {{},
       "",
       [](auto& o) {
         return o.delay == 3'000'000'000 && o.sortDescending && o.summaryUnit == kTopMiB &&
                o.taskUnit == kTopKiB;
       }},
      {{"-c", "-c"}, "", [](auto& o) { return !o.commandLines; }},
      {{"-cHiS1"},
       "",
       [](auto& o) {
         return o.commandLines && o.threads && o.hideIdle && o.cumulative && o.perCPU;
       }},
      {{"-w", "-w"}, "", [](auto& o) { return o.width == 0 && o.widthGiven; }},
      {{"-w", "80", "-w"}, "", [](auto& o) { return o.width == 80 && o.widthGiven; }},
      {{"--width=512"}, "", [](auto& o) { return o.width == 512; }},
      {{"-d", "0.5"}, "", [](auto& o) { return o.delay == 500'000'000; }},
      {{"-d", "0"}, "", [](auto& o) { return o.delay == 0; }},
      {{"--delay=0x1p-1"}, "", [](auto& o) { return o.delay == 500'000'000; }},
      {{"-d", "9223372036.854776"}, "", [](auto& o) { return o.delay == INT64_MAX; }},
      {{"-bn5"}, "", [](auto& o) { return o.batch && o.iterations == 5; }},
      {{"-p", "0"}, "", [](auto& o) { return o.pidsGiven && o.pids == PidSet{kSelf}; }},
      {{"-p", "1", "--pid=2,3"},
       "",
       [](auto& o) {
         return o.pids == PidSet{1, 2, 3};
       }},
      {{"-U", "1000"}, "", [](auto& o) { return o.user && o.user->uid == 1000 && o.user->any; }},
      {{"-u", "!zed"}, "", [](auto& o) { return o.user && o.user->uid == 1000 && o.user->invert; }},
      {{"-E", "E"}, "", [](auto& o) { return o.summaryUnit == kTopEiB; }},
      {{"-e", "p"}, "", [](auto& o) { return o.taskUnit == kTopPiB; }},
      {{"-o", "-pid"},
       "",
       [](auto& o) { return o.sortField == TopSortKey::kPID && !o.sortDescending; }},
      {{"-o", "+rss"},
       "",
       [](auto& o) { return o.sortField == TopSortKey::kRes && o.sortDescending; }},
      {{"-o", "time+"},
       "",
       [](auto& o) { return o.sortField == TopSortKey::kTime && o.sortDescending; }},
      {{"-A"}, "", [](auto& o) { return o.applyDefaults; }},
      {{"--"}, "", nullptr},
      {{"-s", "-O", "-V", "-h", "-?"},
       "",
       [](auto& o) { return o.listFields && o.version && o.help; }},
      {{"-V", "-n", "0"}, "invalid iteration count \"0\"", nullptr},
      {{"-n", "-5"}, "invalid iteration count \"-5\"", nullptr},
      {{"-n"}, "option -n requires an argument", nullptr},
      {{"--delay"}, "option --delay requires an argument", nullptr},
      {{"-d", "-1"}, "invalid delay \"-1\"", nullptr},
      {{"-d", "inf"}, "invalid delay \"inf\"", nullptr},
      {{"-d", "nan"}, "invalid delay \"nan\"", nullptr},
      {{"-d", " 1"}, "invalid delay \" 1\"", nullptr},
      {{"-d", "9223372036.9"}, "invalid delay \"9223372036.9\"", nullptr},
      {{"-w", "-5"}, "unsupported option \"-5\"", nullptr},
      {{"-w", "x"}, "invalid width \"x\"", nullptr},
      {{"-w", "513"}, "invalid width \"513\"", nullptr},
      {{"-w", ""}, "invalid width \"\"", nullptr},
      {{"--width=0"}, "invalid width \"0\"", nullptr},
      {{"-p", ""}, "invalid PID list", nullptr},
      {{"-p", "1,,2"}, "invalid PID \"\"", nullptr},
      {{"-p", "-3"}, "invalid PID \"-3\"", nullptr},
      {{"-p", "1", "-u", "root"}, "conflicting process selections (-p and -u/-U)", nullptr},
      {{"-u", "root", "-p", "1"}, "conflicting process selections (-p and -u/-U)", nullptr},
      {{"-u", "!"}, "invalid user", nullptr},
      {{"-U", "nobody-here"}, "invalid user \"nobody-here\"", nullptr},
      {{"-u", "4294967296"}, "invalid user \"4294967296\"", nullptr},
      {{"-e", "e"}, "invalid task memory scale \"e\"", nullptr},
      {{"-E", "mb"}, "invalid memory scale \"mb\"", nullptr},
      {{"-E", ""}, "invalid memory scale \"\"", nullptr},
      {{"-o", "foo"}, "unrecognized field name \"foo\"", nullptr},
      {{"-o", "-"}, "unrecognized field name \"\"", nullptr},
      {{"-o", ""}, "missing sort field", nullptr},
      {{"-Ab"}, "-A must be used by itself", nullptr},
      {{"-A", "-b"}, "-A must be used by itself", nullptr},
      {{"--", "x"}, "unexpected operand \"x\"", nullptr},
      {{"x"}, "unexpected operand \"x\"", nullptr},
      {{""}, "unexpected operand \"\"", nullptr},
      {{"-x"}, "unsupported option \"-x\"", nullptr},
      {{"--batch=1"}, "unsupported option \"--batch=1\"", nullptr},
      {{"-n", "0", "-Ab"}, "invalid iteration count \"0\"", nullptr},
  };
  for (const Row& r : rows) {
    std::string shown;
    for (const std::string& a : r.args) shown.append(" [").append(a).append("]");
    Result<TopOptions> o = parseTopOptions(r.args, kSelf, passwd);
    EXPECT_EQ(o.err.str(), r.err) << shown;
    // The record is inspected only after a successful parse. A null predicate means that the error
    // text, empty or not, is all the row checks.
    if (o.ok() && r.check) {
      EXPECT_TRUE(r.check(o.value)) << shown;
    }
  }
}

// The four IDs differ, so a match shows which one was consulted: 2 is the real ID and matches only
// with any set. Inverting flips the final answer, so 1 fails and the unknown 5 passes.
TEST(TopOptionsTest, UserFilterMatchesItsIDs) {
  ProcessInfo p;
  p.uid = 1;
  p.realUID = 2;
  p.savedUID = 3;
  p.fsUID = 4;
  struct Row {
    TopUserFilter f;
    bool want;
  };
  const Row rows[] = {
      {{1, false, false}, true}, {{2, false, false}, false}, {{2, true, false}, true},
      {{3, true, false}, true},  {{4, true, false}, true},   {{5, true, false}, false},
      {{1, false, true}, false}, {{5, true, true}, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.f.matches(p), r.want) << r.f.uid << " any=" << r.f.any << " invert=" << r.f.invert;
}

// The largest unit shifts by 10 * (5 + 1) = 60 bits, which still fits the 64-bit divisor.
TEST(TopOptionsTest, MemoryUnits) {
  EXPECT_EQ(kTopKiB.label(), "KiB");
  EXPECT_EQ(kTopKiB.divisor(), 1024u);
  EXPECT_EQ(kTopEiB.label(), "EiB");
  EXPECT_EQ(kTopEiB.divisor(), uint64_t{1} << 60);
  EXPECT_EQ(kTopGiB.suffix(), 'g');
  EXPECT_EQ(kTopFieldNames.size(), 16u);
}

}  // namespace
}  // namespace kez
