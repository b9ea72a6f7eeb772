// echo: writes its arguments separated by blanks, optionally with escapes.
#include "frame/applet.h"
#include "frame/output.h"

#include "text/text_applets.h"

namespace kez {

extern const char kEchoHelp[] =
    "Usage: echo [-neE] [ARG]...\nWrite ARGs separated by spaces.\n\nOptions:\n"
    "  -n        suppress the newline that normally ends the output\n"
    "  -e        interpret backslash escapes in ARGs\n"
    "  -E        take backslash escapes literally (default)\n"
    "  --help    show this help";

// echo's escapes; *stopped tells whether "\c" cut the text.
std::string expandEscapes(std::string_view s, bool* stopped) {
  std::string out;
  out.reserve(s.size());
  *stopped = false;
  size_t i = 0, n = s.size();
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < n) {
    size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) bs = n;
    out.append(s.substr(i, bs - i));
    if (bs >= n) break;
    i = bs;
    if (i + 1 >= n) {
      out.push_back('\\');
      break;
    }
    char c = s[i + 1];
    const char* simple = nullptr;
    switch (c) {
      case '\\': simple = "\\"; break;
      case 'a': simple = "\a"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'v': simple = "\v"; break;
      default: break;
    }
    if (simple != nullptr) {
      out.push_back(*simple);
      i += 2;
      continue;
    }
    if (c == '0') {
      unsigned v = 0;
      size_t j = i + 2;
      while (j < n && j < i + 5 && s[j] >= '0' && s[j] <= '7')
        v = v * 8 + static_cast<unsigned>(s[j++] - '0');
      out.push_back(static_cast<char>(v & 0xFF));
      i = j;
      continue;
    }
    if (c == 'x') {
      size_t j = i + 2;
      int v = 0;
      while (j < n && j < i + 4 && hex(s[j]) >= 0) v = v * 16 + hex(s[j++]);
      if (j == i + 2)
        out.append("\\x");
      else
        out.push_back(static_cast<char>(v));
      i = j;
      continue;
    }
    if (c == 'c') {
      *stopped = true;
      return out;
    }
    out.push_back('\\');
    out.push_back(c);
    i += 2;
  }
  return out;
}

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
  if (escapes) text = expandEscapes(text, &stopped);
  if (Error e = writeAll(1, text, "/dev/stdout")) {
    fatalf("echo", "write error: %s", e.str().c_str());
    return 1;
  }
  if (!noNewline && !stopped) {
    if (Error e = writeAll(1, "\n", "/dev/stdout")) {
      fatalf("echo", "write error: %s", e.str().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace kez
