// echo: writes its arguments separated by blanks, optionally with escapes.
#include "frame/applet.h"
#include "frame/output.h"

#include "text/escapes.h"
#include "text/text_applets.h"

namespace kez {

extern const char kEchoHelp[] =
    "Usage: echo [-neE] [ARG]...\nWrite ARGs separated by spaces.\n\nOptions:\n"
    "  -n        suppress the newline that normally ends the output\n"
    "  -e        interpret backslash escapes in ARGs\n"
    "  -E        take backslash escapes literally (default)\n"
    "  --help    show this help";

namespace {

bool isEchoOption(const std::string& a) {
  if (a.size() < 2 || a[0] != '-') return false;
  for (size_t i = 1; i < a.size(); ++i)
    if (a[i] != 'n' && a[i] != 'e' && a[i] != 'E') return false;
  return true;
}

}  // namespace

int cmdEcho(Args args) {
  bool noNewline = false, escapes = false;
  size_t i = 0;
  for (; i < args.size() && isEchoOption(args[i]); ++i) {
    for (char c : std::string_view(args[i]).substr(1)) {
      if (c == 'n')
        noNewline = true;
      else
        escapes = c == 'e';
    }
  }
  std::string text;
  for (size_t k = i; k < args.size(); ++k) {
    if (k > i) text.push_back(' ');
    text += args[k];
  }
  bool stopped = false;
  if (escapes) text = decodeEscapes(text, EscapeDialect::kEcho, &stopped);
  // The newline goes out in the same write: the shell runs echo as a
  // builtin, often many times over, and each write is a system call.
  if (!noNewline && !stopped) text.push_back('\n');
  if (Error e = writeAll(1, text, "/dev/stdout")) return reportError("echo", writeError(e));
  return 0;
}

}  // namespace kez
