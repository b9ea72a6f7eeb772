// dmesg: the kernel message buffer through the syslog call, as the kernel
// wrote it. The buffer is sized by asking the kernel first, so one read takes
// all of it.
#include <sys/klog.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "sysadmin/sysadmin_applets.h"
#include "sysadmin/sysctl.h"

namespace kez {

const char kDmesgHelp[] =
    "Usage: dmesg [-c]\n"
    "Read the kernel message buffer.";

namespace {

constexpr int kReadAll = 3;
constexpr int kReadClear = 4;
constexpr int kBufferSize = 10;

class SystemKernelLog : public KernelLog {
 public:
  int syslog(int action, char* buf, int len) override { return ::klogctl(action, buf, len); }
};

}  // namespace

KernelLog& systemKernelLog() {
  static SystemKernelLog log;
  return log;
}

namespace {

constexpr LongOption kDmesgLongs[] = {{"--read-clear", 'c'}};
// Only whole words; every other word, operands included, is refused.
const ArgSyntax kDmesgSyntax{.letters = "c",
                             .longs = kDmesgLongs,
                             .clusters = false,
                             .operandsInline = true,
                             .invalidWord = "unsupported option %q"};

// Whether the buffer is to be cleared after reading.
Result<bool> parseDmesgOptions(const Args& args) {
  ArgWalker w(args, kDmesgSyntax);
  bool clear = false;
  while (w.next()) {
    if (w.id() == kArgOperand) return w.fail("unsupported option %q");
    clear = true;
  }
  if (w.failed()) return w.error();
  std::vector<std::string> extra = w.takeOperands();
  if (!extra.empty()) return Error::text("unsupported option " + quote(extra[0]));
  return clear;
}

}  // namespace

int runDmesg(const Args& args, KernelLog& log) {
  Result<bool> clear = parseDmesgOptions(args);
  if (!clear.ok()) return reportError("dmesg", clear.err);
  int size = log.syslog(kBufferSize, nullptr, 0);
  if (size < 0) {
    fatalf("dmesg", "%s", errnoText(errno).c_str());
    return 1;
  }
  if (size == 0) return 0;
  // One byte more than the kernel holds, so a read that fills the buffer
  // exactly is still the whole of it.
  const int len = size < INT_MAX ? size + 1 : INT_MAX;
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(len)]);
  int n = log.syslog(clear.value ? kReadClear : kReadAll, buf.get(), len);
  if (n < 0) {
    fatalf("dmesg", "%s", errnoText(errno).c_str());
    return 1;
  }
  if (n > len) n = len;
  return writeAll(1, std::string_view(buf.get(), static_cast<size_t>(n)), stdName(1)) ? 1 : 0;
}

int cmdDmesg(Args args) { return runDmesg(args, systemKernelLog()); }

}  // namespace kez
