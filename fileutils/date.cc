#include "fileutils/date.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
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
  char digits[24];
  uint64_t u =
      n < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (n < 0) out.push_back('-');
  for (int i = len; i < width; ++i) out.push_back(pad);
  while (len > 0) out.push_back(digits[--len]);
}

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
    if (gmtime_r(&secs, &tm) == nullptr) return {{}, Error::fromErrno("convert time")};
  } else {
    tzset();
    if (localtime_r(&secs, &tm) == nullptr) return {{}, Error::fromErrno("convert time")};
  }
  // The C library calls UTC "GMT"; this applet says UTC.
  std::string_view zone = utc ? "UTC" : (tm.tm_zone != nullptr ? tm.tm_zone : "");
  const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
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
    if (++i == format.size()) return {{}, Error::text("trailing % in format")};
    switch (format[i]) {
      case '%': out.push_back('%'); break;
      case 'a': out.append(weekday.substr(0, 3)); break;
      case 'A': out.append(weekday); break;
      case 'b':
      case 'h': out.append(month.substr(0, 3)); break;
      case 'B': out.append(month); break;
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
      case 'u': appendInt(out, tm.tm_wday == 0 ? 7 : tm.tm_wday, 1); break;
      case 'w': appendInt(out, tm.tm_wday, 1); break;
      case 'y': appendInt(out, (year % 100 + 100) % 100, 2); break;
      case 'Y': appendInt(out, year, 4); break;
      case 'z': appendOffset(out, utc ? 0 : tm.tm_gmtoff); break;
      case 'Z':
        if (zone.empty()) {
          appendOffset(out, tm.tm_gmtoff);
        } else {
          out.append(zone);
        }
        break;
      default: return {{}, Error::text(strf("unsupported format directive %%%c", format[i]))};
    }
  }
  return {std::move(out), {}};
}

int cmdDate(Args args) {
  bool utc = false;
  std::string reference;
  bool haveFormat = false;
  std::string format;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-u" || a == "--utc" || a == "--universal") {
      utc = true;
    } else if (a == "-r" || a == "--reference") {
      if (i + 1 >= args.size()) {
        fatalf("date", "option requires an argument -- 'r'");
        return 1;
      }
      reference = args[++i];
    } else if (a.size() >= 12 && a.starts_with("--reference=")) {
      reference = a.substr(12);
    } else if (a == "--") {
      size_t rest = args.size() - i - 1;
      if (rest == 0) break;
      if (haveFormat) {
        fatalf("date", "extra operand %s", quote(args[i + 1]).c_str());
        return 1;
      }
      if (rest >= 2) {
        fatalf("date", "extra operand %s", quote(args[i + 2]).c_str());
        return 1;
      }
      format = args[i + 1];
      haveFormat = true;
      break;
    } else if (a.starts_with("+")) {
      if (haveFormat) {
        fatalf("date", "extra operand %s", quote(a).c_str());
        return 1;
      }
      format = a;
      haveFormat = true;
    } else {
      fatalf("date", "unsupported date operand %s", quote(a).c_str());
      return 1;
    }
  }

  struct timespec t {};
  if (reference.empty()) {
    clock_gettime(CLOCK_REALTIME, &t);
  } else {
    struct stat st;
    if (stat(reference.c_str(), &st) != 0) {
      Error e = Error::fromErrno("stat", reference);
      fatalf("date", "%s: %s", reference.c_str(), e.str().c_str());
      return 1;
    }
    t = st.st_mtim;
  }
  if (!haveFormat) format = "+%a %b %e %H:%M:%S %Z %Y";
  if (!format.starts_with("+")) {
    fatalf("date", "format must begin with '+'");
    return 1;
  }
  Result<std::string> text = formatDate(t, utc, std::string_view(format).substr(1));
  if (!text.ok()) {
    fatalf("date", "%s", text.err.str().c_str());
    return 1;
  }
  text.value.push_back('\n');
  if (Error e = writeAll(1, text.value, stdName(1))) {
    fatalf("date", "write error: %s", e.str().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kez
