// Fuzz target for top's screen: the lines built from process names, command
// lines and user names, which anyone can choose. Whatever the text, it must
// never crash, and
//   - topSafeText leaves no control character, gives valid UTF-8 and keeps
//     one character per character (or invalid byte) of its input;
//   - topClipLine gives a prefix of at most the width in characters;
//   - a report has no line longer than its width, the number of lines the
//     height allows, and no control character but its line ends;
//   - the terminal form of a report has every line end as "\r\n";
//   - the value formatters take any number.
//
// Input: bytes for the width, the height, the option flags and the number of
// rows, eight bytes of uptime, then the command name, the command line, the
// user, the state and the status message, each ended by a NUL byte.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/top_screen_fuzz && ./build-fuzz/top_screen_fuzz \
//     -max_total_time=300 build-fuzz/corpus/top_screen_fuzz fuzz/corpus/top_screen_fuzz
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"
#include "process/top_screen.h"

namespace {

void checkSafe(std::string_view in, std::string_view out) {
  for (size_t pos = 0; pos < out.size();) {
    size_t len;
    char32_t r = kez::decodeRune(out, pos, &len);
    KEZ_FUZZ_CHECK(r >= 32 && r != 127);
    KEZ_FUZZ_CHECK(r != kez::kReplacementRune || len == 3);
    pos += len;
  }
  KEZ_FUZZ_CHECK(kez::runeCount(out) == kez::runeCount(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  kez::fuzz::Cursor in(data, size);
  int64_t width = in.byte();
  int64_t height = in.byte() % 64;
  uint8_t flags = in.byte();
  size_t count = in.byte() % 40;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | in.byte();
  double uptime;
  std::memcpy(&uptime, &bits, sizeof uptime);
  std::string_view comm = in.part(), args = in.part(), user = in.part(), state = in.part();
  std::string message = kez::topSafeText(in.part());

  std::string safe = kez::topSafeText(comm);
  checkSafe(comm, safe);
  std::string clipped = kez::topClipLine(comm, width);
  KEZ_FUZZ_CHECK(std::string_view(comm).starts_with(clipped));
  KEZ_FUZZ_CHECK(width < 1 || kez::runeCount(clipped) <= static_cast<size_t>(width));
  KEZ_FUZZ_CHECK(width >= 1 || clipped == comm);

  (void)kez::topFormatUptime(uptime);
  (void)kez::topCPUTimeString(bits);
  (void)kez::topPriority(static_cast<int64_t>(bits));
  (void)kez::topTaskMemory(bits, kez::TopMemoryUnit{static_cast<uint8_t>(flags % 6)});
  (void)kez::topSummaryMemory(bits, kez::TopMemoryUnit{static_cast<uint8_t>(flags % 6)});

  kez::TopOptions options = kez::topDefaults();
  options.commandLines = flags & 1;
  options.perCPU = flags & 2;
  options.threads = flags & 4;
  options.taskUnit = kez::TopMemoryUnit{static_cast<uint8_t>((flags >> 3) % 5)};
  kez::TopReport report;
  report.snapshot.uptime = uptime;
  report.snapshot.users = static_cast<int64_t>(bits % 5);
  report.snapshot.at.wallNs = static_cast<int64_t>(bits >> 1);
  for (std::string& load : report.snapshot.load) load = "0.00";
  size_t cores = (flags >> 6) + 1;
  report.snapshot.cpu.cores.resize(cores);
  report.coreUsage.resize(cores);
  for (size_t i = 0; i < count; ++i) {
    kez::TopRow row;
    row.process.pid = static_cast<int64_t>(i) * 7919;
    row.process.comm = comm;
    row.process.args = args;
    // User and state come from the account file and the kernel, not from
    // the process itself.
    row.process.user = kez::topSafeText(user);
    row.process.state = kez::topSafeText(state);
    row.process.priority = static_cast<int64_t>(bits) >> (i % 64);
    row.process.vsz = bits >> (i % 64);
    row.cpu = uptime;
    row.memory = uptime;
    row.ticks = bits << (i % 64);
    report.rows.push_back(row);
  }

  std::string text = kez::formatTopDisplay(width, height, message, report, options);
  size_t cpuLines = options.perCPU ? cores : 1;
  size_t rows = count;
  if (height > 0)
    rows = std::min(rows,
                    static_cast<size_t>(kez::topVisibleRows(height, cpuLines, !message.empty())));
  size_t lines = 0, start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      KEZ_FUZZ_CHECK(static_cast<unsigned char>(text[i]) >= 32 && text[i] != 127);
      continue;
    }
    std::string_view line(text.data() + start, i - start);
    KEZ_FUZZ_CHECK(width < 1 || kez::runeCount(line) <= static_cast<size_t>(width));
    ++lines;
    start = i + 1;
  }
  KEZ_FUZZ_CHECK(start == text.size());
  KEZ_FUZZ_CHECK(lines == 6 + cpuLines + rows + (message.empty() ? 0 : 1));

  std::string screen = kez::topTerminalScreen(text, height);
  KEZ_FUZZ_CHECK(screen.starts_with("\x1b[H\x1b[2J"));
  for (size_t i = 0; i < screen.size(); ++i)
    KEZ_FUZZ_CHECK(screen[i] != '\n' || (i > 0 && screen[i - 1] == '\r'));
  return 0;
}
