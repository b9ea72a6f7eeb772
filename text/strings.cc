// strings: runs of printable bytes (0x20..0x7E and tab) of a minimum length.

#include "frame/applet.h"
#include "frame/output.h"
#include "frame/util.h"
#include "text/read_input.h"

#include "text/text_applets.h"

namespace kez {

extern const char kStringsHelp[] =
    "Usage: strings [-n LENGTH] [FILE]...\nPrint runs of printable bytes.";

namespace {

bool printableByte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }

}  // namespace

int cmdStrings(Args args) {
  int64_t minLen = 4;
  std::vector<std::string> inputs;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-n") {
      if (i + 1 >= args.size()) return 1;
      if (!parseInt64(args[++i], &minLen)) minLen = 0;
    } else if (a.size() > 1 && a[0] == '-') {
      if (!parseInt64(std::string_view(a).substr(1), &minLen)) return 1;
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) inputs.push_back("-");
  int status = 0;
  Writer out(1, 64 * 1024);
  for (const auto& name : inputs) {
    Result<std::string> data = readInputBytes(name);
    if (data.err) {
      (void)out.flush();
      fatalf("strings", "%s: %s", name.c_str(), data.err.str().c_str());
      status = 1;
      continue;
    }
    std::string_view d = data.value;
    size_t i = 0, n = d.size();
    while (i < n) {
      while (i < n && !printableByte(static_cast<unsigned char>(d[i]))) ++i;
      size_t start = i;
      while (i < n && printableByte(static_cast<unsigned char>(d[i]))) ++i;
      if (i > start && static_cast<int64_t>(i - start) >= minLen) {
        out.write(d.substr(start, i - start)).put('\n');
      }
    }
  }
  if (Error e = out.flush()) {
    fatalf("strings", "write error: %s", e.str().c_str());
    return 1;
  }
  return status;
}

}  // namespace kez
