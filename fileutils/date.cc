/*
 * Turns a command line into one instant and a format, then prints the instant through a formatter
 * that expands every directive itself instead of calling strftime. cmdDate drives it:
 * parseDateOptions collects the options, the instant comes from the realtime clock or a file's
 * modification time, and formatDate builds the text. The leading "+" stays on the format until
 * cmdDate checks and strips it. Output is written only once the whole text is built, so a bad
 * directive late in the format prints nothing to standard output.
 */
#include "fileutils/date.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

extern const char kDateHelp[] =
    "Usage: date [OPTION]... [+FORMAT]\nDisplay the current time; this applet does not set the "
    "system clock.\n\nOptions:\n  -u        use UTC\n  -r FILE   display FILE's modification "
    "time\n  --help    show this help\n\nFORMAT accepts common strftime directives including "
    "%F, %T, %Y, %m, %d,\n%H, %M, %S, %s, %N, %z, and %Z.";

namespace {

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// n in decimal with at least width digits, zero-padded after any sign.
void appendInt(std::string& out, int64_t n, int width, char pad = '0') {
  // Room for the 20 digits of the largest 64-bit value; they are stored lowest first and copied
  // out backwards.
  char digits[24];
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, whose
  // negation would overflow as a signed value.
  uint64_t u =
      n < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  int len = 0;
  // The body runs at least once so that zero yields one digit.
  do {
    digits[len++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The sign is not counted in width: -5 with width 2 becomes "-05".
  if (n < 0) out.push_back('-');
  for (int i = len; i < width; ++i) out.push_back(pad);
  while (len > 0) out.push_back(digits[--len]);
}

// Writes a zone offset, given in seconds east of UTC, as sign, hours and minutes: 19800 is 330
// minutes and gives "+0530", -18000 gives "-0500". Seconds beyond a whole minute are dropped.
void appendOffset(std::string& out, long gmtoff) {
  out.push_back(gmtoff < 0 ? '-' : '+');
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  long minutes = a / 60;
  appendInt(out, minutes / 60, 2);
  appendInt(out, minutes % 60, 2);
}

}  // namespace

Result<std::string> formatDate(const struct timespec& t, bool utc, std::string_view format) {
  struct tm tm {};
  time_t secs = t.tv_sec;
  if (utc) {
    // The conversion fails when the year does not fit tm_year, so an extreme file time ends as an
    // error and not as a wrong date.
    if (gmtime_r(&secs, &tm) == nullptr) return {{}, Error::fromErrno("convert time")};
  } else {
    // localtime_r is not required to look at TZ again by itself; without this call a TZ changed
    // since the last conversion could be missed.
    tzset();
    if (localtime_r(&secs, &tm) == nullptr) return {{}, Error::fromErrno("convert time")};
  }
  // The C library calls UTC "GMT"; this applet says UTC.
  std::string_view zone = utc ? "UTC" : (tm.tm_zone != nullptr ? tm.tm_zone : "");
  // Widened before adding, since tm_year near the top of int would overflow with 1900 added.
  const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  // Hours 0 and 12 both read as 12 on a 12-hour clock; 14 becomes 2.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  const char* ampm = tm.tm_hour < 12 ? "AM" : "PM";
  std::string_view weekday = kWeekdays[tm.tm_wday];
  std::string_view month = kMonths[tm.tm_mon];

  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Steps onto the directive letter, so each directive uses up two characters. In "%%%" the
    // first two give a percent sign and the third has nothing after it, which is the error.
    if (++i == format.size()) return {{}, Error::text("trailing % in format")};
    switch (format[i]) {
      case '%': out.push_back('%'); break;
      case 'a': out.append(weekday.substr(0, 3)); break;
      case 'A': out.append(weekday); break;
      case 'b':
      case 'h': out.append(month.substr(0, 3)); break;
      case 'B': out.append(month); break;
      // Unlike the default format in cmdDate, this form pads the day with a zero and leaves out
      // the zone.
      case 'c':
        out.append(weekday.substr(0, 3)).append(" ").append(month.substr(0, 3)).append(" ");
        appendInt(out, tm.tm_mday, 2);
        out.push_back(' ');
        appendInt(out, tm.tm_hour, 2);
        out.push_back(':');
        appendInt(out, tm.tm_min, 2);
        out.push_back(':');
        appendInt(out, tm.tm_sec, 2);
        out.push_back(' ');
        appendInt(out, year, 4);
        break;
      case 'C': appendInt(out, year / 100, 2); break;
      case 'd': appendInt(out, tm.tm_mday, 2); break;
      case 'D':
      case 'x':
        appendInt(out, tm.tm_mon + 1, 2);
        out.push_back('/');
        appendInt(out, tm.tm_mday, 2);
        out.push_back('/');
        // The remainder of a negative year is negative in C++; adding 100 and reducing again keeps
        // the result in 0 to 99, so year -1 gives 99.
        appendInt(out, (year % 100 + 100) % 100, 2);
        break;
      case 'e': appendInt(out, tm.tm_mday, 2, ' '); break;
      case 'F':
        appendInt(out, year, 4);
        out.push_back('-');
        appendInt(out, tm.tm_mon + 1, 2);
        out.push_back('-');
        appendInt(out, tm.tm_mday, 2);
        break;
      case 'H': appendInt(out, tm.tm_hour, 2); break;
      case 'I': appendInt(out, hour12, 2); break;
      case 'j': appendInt(out, tm.tm_yday + 1, 3); break;
      case 'm': appendInt(out, tm.tm_mon + 1, 2); break;
      case 'M': appendInt(out, tm.tm_min, 2); break;
      case 'n': out.push_back('\n'); break;
      // Nine digits are needed for the value to read as a decimal fraction: 12345678 ns is
      // 012345678.
      case 'N': appendInt(out, t.tv_nsec, 9); break;
      case 'p': out.append(ampm); break;
      case 'P': out.append(tm.tm_hour < 12 ? "am" : "pm"); break;
      case 'r':
        appendInt(out, hour12, 2);
        out.push_back(':');
        appendInt(out, tm.tm_min, 2);
        out.push_back(':');
        appendInt(out, tm.tm_sec, 2);
        out.push_back(' ');
        out.append(ampm);
        break;
      case 'R':
        appendInt(out, tm.tm_hour, 2);
        out.push_back(':');
        appendInt(out, tm.tm_min, 2);
        break;
      // Taken from the instant itself, so the zone has no influence; times before 1970 come out
      // negative.
      case 's': appendInt(out, t.tv_sec, 1); break;
      case 'S': appendInt(out, tm.tm_sec, 2); break;
      case 't': out.push_back('\t'); break;
      case 'T':
      case 'X':
        appendInt(out, tm.tm_hour, 2);
        out.push_back(':');
        appendInt(out, tm.tm_min, 2);
        out.push_back(':');
        appendInt(out, tm.tm_sec, 2);
        break;
      // tm_wday counts from Sunday as 0, while this directive runs from Monday as 1 to Sunday as
      // 7.
      case 'u': appendInt(out, tm.tm_wday == 0 ? 7 : tm.tm_wday, 1); break;
      case 'w': appendInt(out, tm.tm_wday, 1); break;
      case 'y': appendInt(out, (year % 100 + 100) % 100, 2); break;
      case 'Y': appendInt(out, year, 4); break;
      case 'z': appendOffset(out, utc ? 0 : tm.tm_gmtoff); break;
      case 'Z':
        // A zone without an abbreviation is shown by its numeric offset, so the field is not left
        // blank.
        if (zone.empty()) {
          appendOffset(out, tm.tm_gmtoff);
        } else {
          out.append(zone);
        }
        break;
      // Only the one character after the percent sign is named, so "%-d" is reported as "%-":
      // flags and widths are not parsed.
      default: return {{}, Error::text(strf("unsupported format directive %%%c", format[i]))};
    }
  }
  return {std::move(out), {}};
}

namespace {

// An empty reference means the current time. The format needs its own flag because an empty word
// given after "--" must still count as a format and be rejected later, not replaced by the
// default.
struct DateOptions {
  bool utc = false;
  std::string reference;
  bool haveFormat = false;
  std::string format;
};

constexpr LongOption kDateLongs[] = {
    {"--utc", 'u'},
    {"--universal", 'u'},
    {"--reference", 'r', ArgValue::kRequired},
};
// The only operand is a "+FORMAT"; anything else, an unknown option too, is
// an unsupported operand, reported in the order given.
const ArgSyntax kDateSyntax{.letters = "ur",
                            .valueLetters = "r",
                            .longs = kDateLongs,
                            .clusters = false,
                            .letterAsWord = true,
                            .operandsInline = true,
                            .invalidWord = "unsupported date operand %q"};

// Handles words in two stages: the loop takes options and "+FORMAT" words, and takeOperands gives
// what follows "--". At most one format is accepted across both stages.
Result<DateOptions> parseDateOptions(const Args& args) {
  ArgWalker w(args, kDateSyntax);
  DateOptions o;
  auto extra = [](const std::string& word) {
    return Error::text(strf("extra operand %s", quote(word).c_str()));
  };
  while (w.next()) {
    switch (w.id()) {
      case 'u': o.utc = true; break;
      // A repeated option overwrites the earlier value, and no file is looked at here, so only the
      // last name has to exist.
      case 'r': o.reference = w.value(); break;
      case kArgOperand:
        if (!w.value().starts_with("+")) return w.fail(kDateSyntax.invalidWord);
        if (o.haveFormat) return extra(w.value());
        o.format = w.value();
        o.haveFormat = true;
        break;
    }
  }
  // Checked before the leftover operands, so that a fault met while walking the options is the one
  // reported.
  if (w.failed()) return w.error();
  // After "--" the one word left is the format, whatever it starts with.
  Args rest = w.takeOperands();
  if (rest.empty()) return o;
  // With a format already set the first leftover word is one too many; otherwise the second is.
  // "+%Y -- x" and "-- +%Y x" both name "x".
  if (o.haveFormat) return extra(rest[0]);
  if (rest.size() > 1) return extra(rest[1]);
  o.format = rest[0];
  o.haveFormat = true;
  return o;
}

}  // namespace

int cmdDate(Args args) {
  Result<DateOptions> parsed = parseDateOptions(args);
  if (!parsed.ok()) return reportError("date", parsed.err);
  DateOptions& o = parsed.value;

  struct timespec t {};
  if (o.reference.empty()) {
    clock_gettime(CLOCK_REALTIME, &t);
  } else {
    struct stat st;
    // stat follows symbolic links, so a link shows the time of its target.
    if (stat(o.reference.c_str(), &st) != 0) {
      // Built right after the failed call, while errno still holds its cause.
      Error e = Error::fromErrno("stat", o.reference);
      return reportError("date", Error::wrap(o.reference, e));
    }
    t = st.st_mtim;
  }
  if (!o.haveFormat) o.format = "+%a %b %e %H:%M:%S %Z %Y";
  // Words met in the option loop already passed this test, so it catches one taken after "--", as
  // in "date -- -u".
  if (!o.format.starts_with("+"))
    return reportError("date", Error::text("format must begin with '+'"));
  Result<std::string> text = formatDate(t, o.utc, std::string_view(o.format).substr(1));
  if (!text.ok()) return reportError("date", text.err);
  text.value.push_back('\n');
  // Output goes straight to the descriptor, so a full device is noticed here and turns into a
  // failing status.
  if (Error e = writeAll(1, text.value, stdName(1))) return reportError("date", writeError(e));
  return 0;
}

}  // namespace kez
