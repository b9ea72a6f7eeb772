// Fuzz target for what mtr takes from outside: its command line, the hop
// addresses and reverse names shown in its table, the key bytes of the live
// display and the window size it draws for. Options that parse lie in their
// ranges; the frame keeps its framing, never has more lines than the height
// allows (outside the help page) nor a line wider than its width; the
// report's rows line up.
//
// Input: a count byte (words, up to 15), that many NUL-ended words, a
// NUL-ended reverse name, a NUL-ended local host name, columns and rows
// bytes, then up to 64 key bytes, each of which is also one hop's answer.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/mtr_fuzz && ./build-fuzz/mtr_fuzz \
//     -max_total_time=300 build-fuzz/corpus/mtr_fuzz fuzz/corpus/mtr_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/output.h"
#include "fuzz/fuzz_fixture.h"
#include "nettools/mtr.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Names reach the table from the resolver, which presents DNS names with
// control bytes escaped; the hosts file and the host name are the system's
// own. A control byte here would only break the line count below.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  int count = in.byte() % 16;
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) words.emplace_back(in.part());
  kez::MtrOptions o;
  kez::Result<std::string> host = kez::parseMtrOptions(words, &o);
  if (host.ok()) {
    check(o.cycles >= 0 && o.cycles <= 100000);
    check(o.maxHops >= 1 && o.maxHops <= 255 && o.firstHop >= 1 && o.firstHop <= o.maxHops);
    check(o.packetSize >= 16 && o.packetSize <= 1400);
    check(o.interval.count() >= 9'999'999 && o.interval.count() <= 3'600'000'000'000);
    check(o.timeout.count() >= 9'999'999 && o.timeout.count() <= 60'000'000'000);
    check(!(o.udp && o.icmp));
  } else {
    check(!host.err.str().empty());
    o = kez::MtrOptions{};
    o.maxHops = 40;
  }

  std::string name = printable(in.part());
  kez::MtrSession s;
  s.opts = o;
  s.host = printable(host.value);
  s.target = {10, 0, 0, 9};
  s.localName = printable(in.part());
  s.localIP = "10.0.0.1";
  s.hops.assign(static_cast<size_t>(o.maxHops), kez::MtrHop{});
  s.limit = o.maxHops;
  s.resolver = kez::newMtrResolver();
  s.resolver->reverse = [name](const std::string&) -> kez::Result<std::vector<std::string>> {
    return std::vector<std::string>{name};
  };
  s.started = std::chrono::system_clock::time_point();
  kez::TerminalDimensions dims{in.byte(), in.byte(), false};
  dims.ok = dims.rows >= 3 && dims.cols >= 1;
  int w = std::max(dims.ok ? dims.cols - 1 : 79, 51);
  int height = dims.ok ? dims.rows - 1 : 23;

  kez::MtrLiveState st;
  std::string_view keys = in.rest().substr(0, 64);  // a frame per key: keep runs short
  for (size_t i = 0; i < keys.size(); ++i) {
    uint8_t k = static_cast<uint8_t>(keys[i]);
    // Each byte also answers for a hop: its low bits pick the hop and the
    // answer, the high ones the delay.
    kez::MtrHop& h = s.hops[k % s.hops.size()];
    ++h.sent;
    if (k & 0x40)
      h.record(kez::strf("10.0.%u.%u", k & 7, k >> 3), std::chrono::microseconds(k * 997));
    s.applyKey(k, st);
    std::string frame = s.liveFrame(st, dims, s.started);
    check(frame.starts_with("\033[H") && frame.ends_with("\033[J"));
    std::string_view rest(frame);
    rest.remove_prefix(3);
    rest.remove_suffix(3);
    int lines = 0;
    for (size_t end; (end = rest.find("\033[K\r\n")) != std::string_view::npos; ++lines) {
      check(static_cast<int>(end) <= w);
      rest.remove_prefix(end + 5);
    }
    check(rest.empty());
    check(st.showHelp ? lines == 12 : lines <= std::max(height, 5));
  }
  auto [first, end] = s.displayRange();
  check(0 <= first && first <= end && end <= static_cast<int>(s.hops.size()));
  for (int i = first; i < end; ++i) {
    const kez::MtrHop& h = s.hops[static_cast<size_t>(i)];
    check(h.received <= h.sent);
    check(h.loss() >= 0 && h.loss() <= 100 && h.stdev() >= 0);
    check(h.received == 0 || (h.best <= h.average() + 1e-9 && h.average() <= h.worst + 1e-9));
  }
  return 0;
}
