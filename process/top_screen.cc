/*
 * Turns a TopReport into the text of one screen. TopMonitor::render takes a sample and passes it
 * to formatTopDisplay, which writes the summary, task, CPU and memory lines, a blank line, the
 * column header, the process rows and an optional message. Nearly every line goes through addLine,
 * which clips it to the width and ends it with a newline. topTerminalScreen then adapts such a
 * text to a terminal by clearing the screen and changing the line ends. The line builders keep no
 * state, but the clock time depends on the local time zone and the output width may depend on
 * COLUMNS.
 */
#include "process/top_screen.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "frame/output.h"
#include "frame/unicode.h"

namespace kez {

namespace {

// Limits the terminal's width and COLUMNS, and stands in when the width is unknown. A width set in
// the options is not held to it.
constexpr int64_t kMaxTopWidth = 512;

// The columns line up with the field widths in topProcessLine's format, so the two must change
// together.
constexpr std::string_view kColumnHeader =
    "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND";

// s up to its first n code points (an invalid byte counting as one).
std::string_view firstRunes(std::string_view s, size_t n) {
  // Steps by whole code points, so a cut never splits one. The result is a view into s and lives
  // no longer than its text.
  size_t pos = 0;
  for (size_t count = 0; pos < s.size() && count < n; ++count) {
    size_t len;
    decodeRune(s, pos, &len);
    pos += len;
  }
  return s.substr(0, pos);
}

// A COLUMNS value of 1 to 512, else 0.
int64_t columnsFromEnvironment() {
  const char* env = getenv("COLUMNS");
  if (env == nullptr) return 0;
  std::string_view text(env);
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must take up the whole value: "80x" stops short of the end and gives 0, as does a
  // number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n >= 1 && n <= kMaxTopWidth ? n : 0;
}

// Wall-clock nanoseconds as HH:MM:SS in the local time zone.
std::string clockTime(int64_t wallNs) {
  // Division truncates towards zero, so a negative remainder takes off one more second. For -1 ns
  // the quotient is 0 and the result -1, the second that holds that moment.
  time_t seconds = static_cast<time_t>(wallNs / 1'000'000'000 - (wallNs % 1'000'000'000 < 0));
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return "??:??:??";
  return strf("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

void addLine(std::string& out, std::string_view line, int64_t width) {
  out += topClipLine(line, width);
  out += '\n';
}

}  // namespace

// A positive width in the options wins, then COLUMNS if the width option was given without a
// usable number, then the terminal's width.
int64_t topOutputWidth(int64_t terminalWidth, const TopOptions& options) {
  if (options.width > 0) return options.width;
  if (options.widthGiven) {
    if (int64_t columns = columnsFromEnvironment()) return columns;
  }
  if (terminalWidth <= 0) return kMaxTopWidth;
  return std::min(terminalWidth, kMaxTopWidth);
}

int64_t topVisibleRows(int64_t height, size_t cpuLines, bool hasMessage) {
  // The six are the summary, the task line, two memory lines, the blank line and the column
  // header. A height of 24 with one CPU line leaves 17 rows, or 16 with a message.
  int64_t rows = height - static_cast<int64_t>(cpuLines) - 6 - (hasMessage ? 1 : 0);
  return rows < 0 ? 0 : rows;
}

std::string topSummaryLine(const TopSnapshot& s) {
  return strf("top - %s up %5s,  %lld %s,  load average: %s, %s, %s",
              clockTime(s.at.wallNs).c_str(), topFormatUptime(s.uptime).c_str(),
              static_cast<long long>(s.users), s.users == 1 ? "user" : "users", s.load[0].c_str(),
              s.load[1].c_str(), s.load[2].c_str());
}

std::string topTaskLine(const std::vector<TopRow>& rows, bool threads) {
  // Any state not named below, even an empty one, counts as sleeping, so the five counts add up to
  // the total. Rows that were filtered out of the report are not counted.
  long long running = 0, sleeping = 0, dsleep = 0, stopped = 0, zombie = 0;
  for (const TopRow& row : rows) {
    const std::string& st = row.process.state;
    if (st == "R")
      ++running;
    else if (st == "D")
      ++dsleep;
    else if (st == "T" || st == "t")
      ++stopped;
    else if (st == "Z")
      ++zombie;
    else
      ++sleeping;
  }
  return strf("%s: %zu total, %lld running, %lld sleep, %lld d-sleep, %lld stopped, %lld zombie",
              threads ? "Threads" : "Tasks", rows.size(), running, sleeping, dsleep, stopped,
              zombie);
}

std::string topCPULine(std::string_view label, const TopCPUUsage& u) {
  // A string_view need not end in a null byte, which %s relies on, hence the copy.
  std::string l(label);
  return strf(
      "%-8s %4.1f us, %4.1f sy, %4.1f ni, %4.1f id, %4.1f wa, %4.1f hi, %4.1f si, %4.1f st ",
      l.c_str(), u.user, u.system, u.nice, u.idle, u.iowait, u.irq, u.softirq, u.steal);
}

std::string topMemoryLine(TopMemoryUnit unit, const TopMemory& m, bool swap) {
  std::string label(unit.label());
  // The last figure on the swap line is the available main memory, not swap.
  if (swap)
    return strf(
        "%s Swap:%9s total,%9s free,%9s used.%9s avail Mem", label.c_str(),
        topSummaryMemory(m.swapTotal, unit).c_str(), topSummaryMemory(m.swapFree, unit).c_str(),
        topSummaryMemory(m.swapUsed, unit).c_str(), topSummaryMemory(m.available, unit).c_str());
  return strf("%s Mem :%9s total,%9s free,%9s used,%9s buff/cache", label.c_str(),
              topSummaryMemory(m.total, unit).c_str(), topSummaryMemory(m.free, unit).c_str(),
              topSummaryMemory(m.used, unit).c_str(), topSummaryMemory(m.buffCache, unit).c_str());
}

std::string topProcessLine(const TopRow& row, const TopOptions& options) {
  const ProcessInfo& p = row.process;
  std::string user(firstRunes(p.user, 8));
  std::string state(p.state.empty() ? std::string_view("?") : firstRunes(p.state, 1));
  std::string command = topSafeText(options.commandLines ? p.args : p.comm);
  // %-8s and %.1s count bytes; the user and state are already cut by code
  // points, so pad by code points too.
  size_t userRunes = runeCount(user);
  if (userRunes < 8) user.append(8 - userRunes, ' ');
  // The widths are minimums: a longer value is printed whole and pushes the rest of its row to the
  // right.
  return strf("%7lld %s %3s %3lld %7s %6s %6s %s %5.1f %5.1f %9s %s", static_cast<long long>(p.pid),
              user.c_str(), topPriority(p.priority).c_str(), static_cast<long long>(p.nice),
              topTaskMemory(p.vsz, options.taskUnit).c_str(),
              topTaskMemory(p.rss, options.taskUnit).c_str(),
              topTaskMemory(p.shared, options.taskUnit).c_str(), state.c_str(), row.cpu, row.memory,
              topCPUTimeString(row.ticks).c_str(), command.c_str());
}

// KiB values are whole and rounded down, so 2047 bytes give 1. No suffix is needed here because
// topMemoryLine starts with the unit's label.
std::string topSummaryMemory(uint64_t bytes, TopMemoryUnit unit) {
  if (unit == kTopKiB) return strf("%llu", static_cast<unsigned long long>(bytes / 1024));
  return strf("%.1f", static_cast<double>(bytes) / static_cast<double>(unit.divisor()));
}

// The column header names no unit, so a value in any unit but KiB carries its suffix.
std::string topTaskMemory(uint64_t bytes, TopMemoryUnit unit) {
  if (unit == kTopKiB) return strf("%llu", static_cast<unsigned long long>(bytes / 1024));
  return strf("%.1f%c", static_cast<double>(bytes) / static_cast<double>(unit.divisor()),
              unit.suffix());
}

// Counts 100 ticks to the second and never goes on to hours. For 12345 ticks this gives 2 minutes,
// 123 % 60 = 3 seconds and 45 hundredths: "2:03.45".
std::string topCPUTimeString(uint64_t ticks) {
  return strf("%llu:%02llu.%02llu", static_cast<unsigned long long>(ticks / 6000),
              static_cast<unsigned long long>(ticks / 100 % 60),
              static_cast<unsigned long long>(ticks % 100));
}

std::string topFormatUptime(double seconds) {
  // This must come before the conversion below, which is undefined for NaN, infinity and values
  // out of range.
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  // A value past the 64-bit range (only a damaged file gives one) stops there.
  constexpr double kLimit = 9.2e18;
  uint64_t s = seconds >= kLimit ? static_cast<uint64_t>(kLimit) : static_cast<uint64_t>(seconds);
  // For 93784 seconds this gives 1 day, 26 % 24 = 2 hours and 1563 % 60 = 3 minutes, printed as "1
  // day,  2:03".
  unsigned long long days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60;
  if (days > 0)
    return strf("%llu %s,  %llu:%02llu", days, days == 1 ? "day" : "days", hours, minutes);
  return strf("%llu:%02llu", hours, minutes);
}

std::string topPriority(int64_t priority) {
  // The kernel reports real-time tasks with a negative priority.
  if (priority < 0) return "rt";
  return std::to_string(priority);
}

// Replaces control characters, since a newline in a command would add a line that topVisibleRows
// hasn't counted and an escape byte would reach the terminal. Invalid bytes come out as the
// replacement character.
std::string topSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t len;
    char32_t r = decodeRune(text, pos, &len);
    if (r < 32 || r == 127)
      out += '?';
    else if (r == kReplacementRune)
      appendRune(out, kReplacementRune);
    else
      out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

// A width below 1 means no clipping. The width counts code points, so a double-width character
// counts as one.
std::string topClipLine(std::string_view line, int64_t width) {
  if (width < 1) return std::string(line);
  return std::string(firstRunes(line, static_cast<size_t>(width)));
}

std::string formatTopDisplay(int64_t width, int64_t height, std::string_view message,
                             const TopReport& report, const TopOptions& options) {
  const TopSnapshot& s = report.snapshot;
  std::string out;
  addLine(out, topSummaryLine(s), width);
  addLine(out, topTaskLine(report.rows, options.threads), width);
  // Must match the number of CPU lines written, because topVisibleRows subtracts it from the
  // height.
  size_t cpuLines = 1;
  if (options.perCPU && !s.cpu.cores.empty()) {
    cpuLines = report.coreUsage.size();
    for (size_t i = 0; i < report.coreUsage.size(); ++i)
      addLine(out, topCPULine(strf("%%Cpu%zu(s):", i), report.coreUsage[i]), width);
  } else {
    addLine(out, topCPULine("%Cpu(s):", report.usage), width);
  }
  addLine(out, topMemoryLine(options.summaryUnit, s.mem, false), width);
  addLine(out, topMemoryLine(options.summaryUnit, s.mem, true), width);
  out += '\n';
  addLine(out, kColumnHeader, width);
  size_t rows = report.rows.size();
  if (height > 0)
    rows = std::min(rows, static_cast<size_t>(topVisibleRows(height, cpuLines, !message.empty())));
  for (size_t i = 0; i < rows; ++i) addLine(out, topProcessLine(report.rows[i], options), width);
  if (!message.empty()) addLine(out, message, width);
  return out;
}

std::string topTerminalScreen(std::string_view report, int64_t height) {
  std::string out = "\x1b[H\x1b[2J";
  out.reserve(out.size() + report.size() + report.size() / 32);
  int64_t lines = 0;
  for (char c : report) lines += c == '\n';
  // When the text fills the screen, a newline after the last line would scroll the top line away,
  // so the loop leaves that one out.
  bool fills = height > 0 && lines >= height;
  for (size_t i = 0; i < report.size(); ++i) {
    if (report[i] != '\n') {
      out += report[i];
    } else if (!(fills && i + 1 == report.size())) {
      // The carriage return brings the cursor back to the first column even on a terminal that
      // doesn't translate newlines itself.
      out += "\r\n";
    }
  }
  return out;
}

// Each successful call becomes the reading the next one is compared with, so an extra call
// shortens the interval that the shares cover.
Result<std::string> TopMonitor::render(int64_t width, int64_t height, std::string_view message) {
  Result<TopReport> report = sample();
  if (!report.ok()) return report.err;
  return formatTopDisplay(width, height, message, report.value, options_);
}

}  // namespace kez
