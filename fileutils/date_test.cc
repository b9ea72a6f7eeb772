/*
 * Checks the formatter directly and then the whole applet through its command line. The direct
 * tests use fixed instants, in UTC or under a TZ they set and restore. The command-line tests run
 * on a fixture whose file has a known modification time, which makes the output exact. Only the
 * current-time test depends on the real clock, and it brackets the answer between two readings.
 */
#include "fileutils/date.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// Builds an instant from seconds since 1970 and nanoseconds; negative seconds reach dates before
// it.
struct timespec at(time_t sec, long nsec = 0) {
  struct timespec t {};
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

// Formats in UTC throughout, so the results do not depend on the machine's zone.
TEST(FormatDate, Directives) {
  const struct timespec tue = at(1709647389, 12345678);  // Tue 2024-03-05 14:03:09.012345678 UTC
  const struct timespec mon = at(1009757100);            // Mon 2001-12-31 00:05:00 UTC
  const struct timespec sun = at(946814400);             // Sun 2000-01-02 12:00:00 UTC
  struct Row {
    struct timespec t;
    const char* format;
    const char* want;
  };
  // The Monday and Sunday instants cover the edges: hour 0 and hour 12 both print as 12, 31
  // December 2001 is day 365, Sunday is 7 for %u but 0 for %w, and year 2000 gives "00" for %y.
  const Row rows[] = {
      {tue, "%a %A %b %h %B", "Tue Tuesday Mar Mar March"},
      {tue, "%c", "Tue Mar 05 14:03:09 2024"},
      {tue, "%a %b %e %H:%M:%S %Z %Y", "Tue Mar  5 14:03:09 UTC 2024"},
      {tue, "%C|%d|%D|%x|%e|%F", "20|05|03/05/24|03/05/24| 5|2024-03-05"},
      {tue, "%H %I %j %m %M %p %P", "14 02 065 03 03 PM pm"},
      {tue, "%r|%R|%T|%X", "02:03:09 PM|14:03|14:03:09|14:03:09"},
      {tue, "%s %S %N", "1709647389 09 012345678"},
      {tue, "%u %w %y %Y %z %Z", "2 2 24 2024 +0000 UTC"},
      {tue, "a%%b%nc%td", "a%b\nc\td"},
      {tue, "", ""},
      {mon, "%I %p %j %u %w %e", "12 AM 365 1 1 31"},
      {sun, "%I %p %u %w %A %y", "12 PM 7 0 Sunday 00"},
      {at(-1), "%s %Y-%m-%d %T", "-1 1969-12-31 23:59:59"},
      {at(-62135596800 - 86400), "%Y %C", "0000 00"},  // 31 Dec of year 0
  };
  for (const Row& r : rows) {
    Result<std::string> got = formatDate(r.t, true, r.format);
    ASSERT_TRUE(got.ok()) << r.format << ": " << got.err.str();
    EXPECT_EQ(got.value, r.want) << r.format;
  }
  // "%%%" fails only at its third character, after a valid pair. "%-d" and "%Ed" show that the
  // error names the character right after the percent sign.
  for (const auto& [format, err] : std::vector<std::pair<const char*, const char*>>{
           {"%Q", "unsupported format directive %Q"},
           {"abc%", "trailing % in format"},
           {"%%%", "trailing % in format"},
           {"%-d", "unsupported format directive %-"},
           {"%Ed", "unsupported format directive %E"},
           {"%k", "unsupported format directive %k"},
           {"%G", "unsupported format directive %G"},
       }) {
    Result<std::string> got = formatDate(tue, true, format);
    EXPECT_EQ(got.err.str(), err) << format;
  }
}

TEST(FormatDate, LocalZoneFromTZ) {
  const char* old = getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string saved = old ? old : "";
  const struct timespec summer = at(1720000000);  // 2024-07-03 09:46:40 UTC
  const struct timespec winter = at(1709647389);
  struct Row {
    const char* tz;
    struct timespec t;
    const char* want;
  };
  // In TZ strings a positive number lies west of UTC, the reverse of %z: "EST5" prints -0500 and
  // "<+0530>-5:30" prints +0530. The two CET rows share one rule and differ by season: 09:46 UTC
  // in July is 11:46, 14:03 UTC in March is 15:03.
  const Row rows[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "11:46 CEST +0200"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "15:03 CET +0100"},
      {"EST5", winter, "09:03 EST -0500"},
      {"<+0530>-5:30", winter, "19:33 +0530 +0530"},
      {"UTC0", winter, "14:03 UTC +0000"},
  };
  for (const Row& r : rows) {
    setenv("TZ", r.tz, 1);
    Result<std::string> got = formatDate(r.t, false, "%H:%M %Z %z");
    // Expectations here do not stop the test on a mismatch, so the code that restores TZ below is
    // still reached.
    EXPECT_EQ(got.value, r.want) << r.tz;
    // -u ignores the zone.
    EXPECT_EQ(formatDate(r.t, true, "%Z %z").value, "UTC +0000") << r.tz;
  }
  // An unset TZ and an empty one mean different things, so a variable that was absent is removed
  // again.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Brings the C library's zone state back in line with the restored variable.
  tzset();
}

// Gives every test a file "f" last modified at second 86400, which is 1970-01-02 00:00:00 UTC.
class Date : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    writeFile("f", "");
    // The first entry is the access time, the second the modification time that "-r" reads.
    struct timespec times[2] = {at(86400), at(86400)};
    ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
  }
};

CLI_TEST_F(Date, ReferenceFileAndOptions) {
  // The pair "-r nosuch -r f" succeeds because only the last reference is used. "-ur" is refused
  // since letters cannot be joined, and "-u" after "--" is taken as a format, hence its different
  // message.
  checkCases({
      {{"date", "-r", "f"}, "", "Fri Jan  2 00:00:00 UTC 1970\n", "", 0},
      {{"date", "--reference", "f", "+%F %T"}, "", "1970-01-02 00:00:00\n", "", 0},
      {{"date", "+%s", "--reference=f"}, "", "86400\n", "", 0},
      {{"date", "-r", "nosuch", "-r", "f", "+%s"}, "", "86400\n", "", 0},
      {{"date", "-r", "f", "--", "+%d"}, "", "02\n", "", 0},
      {{"date", "-r", "f", "--"}, "", "Fri Jan  2 00:00:00 UTC 1970\n", "", 0},
      {{"date", "-r", "nosuch"},
       "",
       "",
       "date: nosuch: stat nosuch: no such file or directory\n",
       1},
      {{"date", "-r"}, "", "", "date: option requires an argument -- 'r'\n", 1},
      {{"date", "+%Y", "+%m"}, "", "", "date: extra operand \"+%m\"\n", 1},
      {{"date", "+%Y", "--", "x"}, "", "", "date: extra operand \"x\"\n", 1},
      {{"date", "--", "+%Y", "x"}, "", "", "date: extra operand \"x\"\n", 1},
      {{"date", "--", "-u"}, "", "", "date: format must begin with '+'\n", 1},
      {{"date", "-d", "now"}, "", "", "date: unsupported date operand \"-d\"\n", 1},
      {{"date", ""}, "", "", "date: unsupported date operand \"\"\n", 1},
      {{"date", "-ur", "f"}, "", "", "date: unsupported date operand \"-ur\"\n", 1},
      {{"date", "-r", "f", "+%Q"}, "", "", "date: unsupported format directive %Q\n", 1},
      {{"date", "-r", "f", "+50%"}, "", "", "date: trailing % in format\n", 1},
  });
  // The local zone comes from TZ; -u and its long forms override it.
  test::RunOptions berlin;
  berlin.env = {{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}};
  // Midnight UTC in January is one hour later in this zone, outside summer time.
  EXPECT_EQ(run("date", {"-r", "f"}, berlin).out, "Fri Jan  2 01:00:00 CET 1970\n");
  for (const char* u : {"-u", "--utc", "--universal"}) {
    EXPECT_EQ(run("date", {"-r", "f", u, "+%H:%M %Z"}, berlin).out, "00:00 UTC\n") << u;
  }
}

CLI_TEST_F(Date, CurrentTime) {
  // No reference, or an empty one, is the current time.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"+%s"}, {"-r", "", "+%s"}, {"--reference=", "+%s"}}) {
    time_t before = time(nullptr);
    // The argument list is built by a lambda called on the spot, which puts the applet name in
    // front of the row's words.
    test::RunResult r = kez([&] {
      std::vector<std::string> a = {"date"};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }());
    // time() reads a coarse clock that can trail the one date reads by a tick.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t after = now.tv_sec;
    ASSERT_EQ(r.status, 0) << r;
    // atoll stops at the newline that ends the output.
    long long got = std::atoll(r.out.c_str());
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
  }
}

CLI_TEST_F(Date, WriteError) {
  // The shell points standard output at /dev/full, where writes fail for lack of space, then
  // replaces itself with the program. The word after the script becomes $0, the binary, and the
  // later ones become "$@".
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                   test::kezBinary()};
  // These go before the applet name, as they are options of the program and not of date.
  for (const auto& g : test::harnessGlobalOptions()) argv.push_back(g);
  argv.insert(argv.end(), {"date", "+%s"});
  test::RunResult r = test::runProgram("/bin/sh", argv, {});
  // The message must name standard output and the cause, and the status must show the failure.
  EXPECT_EQ(r.err, "date: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
