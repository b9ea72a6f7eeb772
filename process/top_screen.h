// The text of a top report: the summary lines, the column header and one
// line per process, each clipped to the report's width. Batch mode writes the
// text as it is; the interactive mode turns it into a whole screen.
//
// Process names and command lines come from outside (anyone can name a
// process), so what reaches the terminal from a command goes through
// topSafeText, and no line is longer than the width asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "process/top_options.h"
#include "process/top_sample.h"

namespace kez {

// The columns a report is clipped to: a width of -w N, else (bare -w) a
// COLUMNS of 1 to 512, else the terminal's width capped at 512 (0 or less:
// 512).
int64_t topOutputWidth(int64_t terminalWidth, const TopOptions& options);

// The whole report, every line followed by "\n". height above 0 limits the
// process rows so that the report fits in height lines; 0 shows them all.
std::string formatTopDisplay(int64_t width, int64_t height, std::string_view message,
                             const TopReport& report, const TopOptions& options);

// The number of process rows a screen of height lines has room for.
int64_t topVisibleRows(int64_t height, size_t cpuLines, bool hasMessage);

// The single lines, without their line ends.
std::string topSummaryLine(const TopSnapshot& snapshot);
std::string topTaskLine(const std::vector<TopRow>& rows, bool threads);
std::string topCPULine(std::string_view label, const TopCPUUsage& usage);
std::string topMemoryLine(TopMemoryUnit unit, const TopMemory& mem, bool swap);
std::string topProcessLine(const TopRow& row, const TopOptions& options);

// The single values.
std::string topSummaryMemory(uint64_t bytes, TopMemoryUnit unit);
std::string topTaskMemory(uint64_t bytes, TopMemoryUnit unit);
std::string topCPUTimeString(uint64_t ticks);
std::string topFormatUptime(double seconds);
std::string topPriority(int64_t priority);

// Text that cannot steer a terminal: control characters become "?" and bytes
// that are not UTF-8 become U+FFFD.
std::string topSafeText(std::string_view text);
// The line cut to its first width code points when width is at least 1.
std::string topClipLine(std::string_view line, int64_t width);

// A report as one interactive screen: cursor home and clear, then the lines
// with "\r\n" ends (raw mode does no output processing). When the lines fill
// the height the last line end is left out, so the terminal does not scroll.
std::string topTerminalScreen(std::string_view report, int64_t height);

}  // namespace kez
