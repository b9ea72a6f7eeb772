// dmesg: the kernel message buffer through the syslog call, as the kernel
// wrote it. The buffer is sized by asking the kernel first, so one read takes
// all of it.
#include <sys/klog.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "frame/output.h"
#include "frame/quote.h"
#include "sysadmin/option_words.h"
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

}  // namespace

int runDmesg(const Args& args, KernelLog& log) {
  // "--" is one more word that is not -c.
  Result<std::vector<int>> options = readOptionWords(args, "c", kDmesgLongs, false);
  if (!options.ok()) return reportError("dmesg", options.err);
  const bool clear = !options.value.empty();
  int size = log.syslog(kBufferSize, nullptr, 0);
  if (size < 0) return reportError("dmesg", Error::text(errnoText(errno)));
  if (size == 0) return 0;
  // One byte more than the kernel holds, so a read that fills the buffer
  // exactly is still the whole of it.
  const int len = size < INT_MAX ? size + 1 : INT_MAX;
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(len)]);
  int n = log.syslog(clear ? kReadClear : kReadAll, buf.get(), len);
  if (n < 0) return reportError("dmesg", Error::text(errnoText(errno)));
  if (n > len) n = len;
  Writer out(1, 0);
  out << std::string_view(buf.get(), static_cast<size_t>(n));
  return finishOutput("dmesg", out, 0);
}

int cmdDmesg(Args args) { return runDmesg(args, systemKernelLog()); }

}  // namespace kez
