// strings: runs of printable bytes (0x20..0x7E and tab) of a minimum length.

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/read_input.h"

#include "text/text_applets.h"

namespace kez {

extern const char kStringsHelp[] =
    "Usage: strings [-n LENGTH] [FILE]...\nPrint runs of printable bytes.";

namespace {

bool printableByte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }

}  // namespace

namespace {

struct StringsOptions {
  int64_t minLen = 4;
  std::vector<std::string> inputs;
};

constexpr int kLength = kArgFirstFreeId;

// Every dash word but -n is a length ("-6"), "--" included.
int stringsSpecial(std::string_view w) {
  return w.size() > 1 && w[0] == '-' && w != "-n" ? kLength : kArgPass;
}

const ArgSyntax kStringsSyntax = {
    .letters = "n",
    .valueLetters = "n",
    .clusters = false,
    .special = stringsSpecial,
};

Result<StringsOptions> parseStringsOptions(const Args& args) {
  StringsOptions o;
  ArgWalker w(args, kStringsSyntax);
  while (w.next()) {
    if (w.id() == 'n') {
      // A length after -n that is no number shows every run.
      if (!parseInt64(w.value(), &o.minLen)) o.minLen = 0;
    } else if (!parseInt64(std::string_view(w.value()).substr(1), &o.minLen)) {
      return w.fail("invalid length %q");
    }
  }
  if (w.failed()) return w.error();
  o.inputs = w.takeOperands();
  if (o.inputs.empty()) o.inputs.push_back("-");
  return o;
}

}  // namespace

int cmdStrings(Args args) {
  Result<StringsOptions> parsed = parseStringsOptions(args);
  // A bad option ends the run with no message.
  if (!parsed.ok()) return 1;
  const int64_t minLen = parsed.value.minLen;
  const std::vector<std::string>& inputs = parsed.value.inputs;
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
  return finishOutput("strings", out, status);
}

}  // namespace kez
