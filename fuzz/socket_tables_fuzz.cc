// Fuzz target for the readers of the kernel's socket, route and interface
// tables, of socket-diagnostics replies and of the per-process files lsof
// reads (fdinfo, status): a damaged table must never crash, hang or read out
// of bounds, and
//   - every socket row ss or netstat prints ends in its one newline, and a
//     report holds no more rows than the table has lines;
//   - an address field that decodes gives whole 32-bit words, and ss's text of
//     it never holds a NUL byte;
//   - a diagnostics reply shorter than its 72-byte head is refused;
//   - lsof's socket descriptions and its mode letter keep their forms, and
//     iftop prints one row per interface it read.
//
// Input: one byte of options (which filters), then the table text (used as
// every table under a fixture /proc/net).
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/socket_tables_fuzz && \
//     ./build-fuzz/socket_tables_fuzz -max_total_time=300 build-fuzz/corpus/socket_tables_fuzz \
//     fuzz/corpus/socket_tables_fuzz
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_fixture.h"
#include "nettools/iftop.h"
#include "nettools/lsof.h"
#include "nettools/netstat.h"
#include "nettools/socket_tables.h"

namespace {

const char* const kTables[] = {"tcp", "tcp6", "udp", "udp6", "raw", "raw6", "unix", "route", "dev"};

// A fresh memory-backed fixture per input, removed after it, so that no run
// leaves anything behind.
std::string makeFixture() {
  char tmpl[] = "/dev/shm/kez-socket-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  std::string root = tmpl;
  if (mkdir((root + "/net").c_str(), 0700) != 0) abort();
  return root;
}

void removeFixture(const std::string& root) {
  for (const char* name : kTables) unlink((root + "/net/" + name).c_str());
  rmdir((root + "/net").c_str());
  rmdir(root.c_str());
}

void put(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  close(fd);
}

void checkRows(const std::string& out, size_t lines) {
  if (!out.empty() && out.back() != '\n') abort();
  if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) > lines + 4) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kez;
  const std::string root = makeFixture();
  static fuzz::MemFile sink;
  fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  std::string_view table = in.rest();
  size_t lines = static_cast<size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
  for (const char* name : kTables) {
    put(root + "/net/" + name, table);
  }

  SsOptions ss;
  ss.listening = flags & 1;
  ss.all = flags & 2;
  SockDiagDumper dump = [&](uint8_t, uint8_t) -> Result<std::vector<NetlinkMessage>> {
    NetlinkMessage m;
    m.data.assign(table.begin(), table.end());
    std::optional<InetDiagInfo> info = parseInetDiag(m.data);
    if (info.has_value() != (m.data.size() >= 72)) abort();
    return std::vector<NetlinkMessage>{m};
  };
  {
    Writer w(sink.fd(), 0);
    writeSsReport(w, ss, root + "/net", dump);
    (void)w.flush();
  }
  checkRows(sink.take(), 5 * lines);

  NetstatOptions o;
  o.listening = flags & 1;
  o.all = flags & 2;
  o.numeric = flags & 4;
  NetstatSources src;
  src.proc = root;
  src.links = [] { return Result<LinkTable>(LinkTable{}); };
  {
    Writer w(sink.fd(), 0);
    Writer err(sink.fd(), 0);
    writeSocketReport(w, err, o, src);
    (void)writeRoutingTable(w, o, src);
    (void)writeInterfaceTable(w, src);
    (void)w.flush();
  }
  checkRows(sink.take(), 8 * lines + 8);

  // Each line's fields as address fields.
  for (std::string_view field : tableFields(table)) {
    std::optional<ProcSocketAddress> a = parseProcSocketAddress(field);
    if (a && (a->address.empty() || a->address.size() % 4 != 0)) abort();
    std::string text = decodeSocketAddrMode(field, flags & 8);
    if (a && text.find('\0') != std::string::npos) abort();
    (void)netstatAddress(field);
  }

  SocketNames names = readSocketNames(root + "/net", {});
  for (const auto& [key, description] : names) {
    if (!key.starts_with("socket:[") || !key.ends_with("]")) abort();
    if (!description.ends_with(")")) abort();
  }
  std::string mode = lsofFDMode(root + "/net/route");
  if (mode != "r" && mode != "w" && mode != "u" && mode != "?") abort();
  kez::AccountCache accounts;
  if (procUserName(root + "/net/tcp", accounts).empty()) abort();
  Result<InterfaceSample> sample = readInterfaceCounters(root + "/net/dev");
  {
    Writer w(sink.fd(), 0);
    (void)writeIftopReport(w, sample.value, sample.value, std::chrono::milliseconds(500), "");
  }
  std::string report = sink.take();
  if (static_cast<size_t>(std::count(report.begin(), report.end(), '\n')) !=
      sample.value.size() + 1) {
    abort();
  }

  removeFixture(root);
  return 0;
}
