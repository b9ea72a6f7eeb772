// xargs: builds command lines from its standard input and runs them, one
// batch after the other, each to its end.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "process/command_runners.h"
#include "process/process_applets.h"
#include "text/read_input.h"

namespace kez {

extern const char kXargsHelp[] =
    "Usage: xargs [-0r] [-n NUMBER] [-I REPLACE] [COMMAND [ARG]...]\n"
    "Build and execute commands from standard input. Items are separated by blanks\n"
    "and newlines; quotes and backslashes group them, and nothing is expanded. With\n"
    "-I, each input line is substituted whole into one command. A value may be\n"
    "attached to its option (-n1) or given separately (-n 1).";

namespace {

constexpr char kApplet[] = "xargs";

struct XargsOptions {
  bool nullSeparated = false;
  bool noRunIfEmpty = false;
  size_t maxArgs = 0;   // 0: every item in one batch
  std::string replace;  // empty: items are appended instead
  std::vector<std::string> command;
};

// Options are read from the front, one word at a time; the first word that
// is none begins the command, whatever it looks like ("-0r" is a program).
Result<XargsOptions> parseXargsOptions(const Args& args) {
  XargsOptions o;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-0" || a == "--null") {
      o.nullSeparated = true;
      ++i;
    } else if (a == "-r" || a == "--no-run-if-empty") {
      o.noRunIfEmpty = true;
      ++i;
    } else if (a.starts_with("-n") || a.starts_with("--max-args")) {
      OptionArgumentResult v = optionArgument(args, i, "-n", "--max-args");
      int64_t n = 0;
      if (!v.ok || !parseInt64(v.value, &n) || n < 1) {
        return Error::text(strf("invalid argument count %s", quote(v.value).c_str()));
      }
      o.maxArgs = static_cast<size_t>(n);
      i = v.next;
    } else if (a.starts_with("-I") || a.starts_with("--replace")) {
      OptionArgumentResult v = optionArgument(args, i, "-I", "--replace");
      if (!v.ok || v.value.empty()) return Error::text("option requires an argument -- 'I'");
      o.replace = std::move(v.value);
      i = v.next;
    } else {
      break;
    }
  }
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o.command.empty()) o.command.push_back("echo");
  return o;
}

// The input lines for -I: blanks and tabs trimmed at both ends, empty lines
// dropped; quotes and backslashes are data.
std::vector<std::string> replaceItems(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    size_t e = line.find_last_not_of(" \t");
    items.emplace_back(line.substr(b, e - b + 1));
  }
  return items;
}

std::vector<std::string> nullItems(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    size_t z = text.find('\0');
    if (z != 0) items.emplace_back(text.substr(0, z));
    text.remove_prefix(z == std::string_view::npos ? text.size() : z + 1);
  }
  return items;
}

std::string replaceAll(std::string_view word, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at = 0;;) {
    size_t hit = word.find(from, at);
    if (hit == std::string_view::npos) {
      out.append(word.substr(at));
      return out;
    }
    out.append(word.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
}

}  // namespace

int cmdXargs(Args args) {
  Result<XargsOptions> parsed = parseXargsOptions(args);
  if (!parsed.ok()) {
    fatalf(kApplet, "%s", parsed.err.str().c_str());
    return 1;
  }
  const XargsOptions& o = parsed.value;

  // Commands never run on an input cut short: one beyond the limit is
  // refused whole.
  Input in(0, "-", false);
  Result<std::string> input = readInputFrom(in, "-");
  if (!input.ok()) {
    if (input.err.str() == inputTooLong("-").str()) {
      fatalf(kApplet, "input exceeds the 1 GiB limit");
    }
    return 1;
  }

  std::vector<std::string> items;
  if (o.nullSeparated) {
    items = nullItems(input.value);
  } else if (!o.replace.empty()) {
    items = replaceItems(input.value);
  } else {
    Result<std::vector<std::string>> words = splitXargsInput(input.value);
    if (!words.ok()) {
      fatalf(kApplet, "%s", words.err.str().c_str());
      return 1;
    }
    items = std::move(words.value);
  }
  input.value = std::string();
  if (items.empty() && o.noRunIfEmpty) return 0;

  size_t batch = !o.replace.empty() ? 1 : (o.maxArgs > 0 ? o.maxArgs : items.size());
  if (batch == 0) batch = 1;
  int status = 0;
  std::vector<std::string> words;
  ProgramFailure failure;
  // At least one run: no items and no -r run the command alone.
  size_t from = 0;
  do {
    size_t to = std::min(items.size(), from + batch);
    if (!o.replace.empty()) {
      std::string joined;
      for (size_t k = from; k < to; ++k) {
        if (k > from) joined.push_back(' ');
        joined.append(items[k]);
      }
      words.clear();
      for (const std::string& w : o.command) words.push_back(replaceAll(w, o.replace, joined));
    } else {
      words = o.command;
      words.insert(words.end(), items.begin() + static_cast<std::ptrdiff_t>(from),
                   items.begin() + static_cast<std::ptrdiff_t>(to));
    }
    if (!runCommand(words, nullptr, &failure)) status = commandStatus(kApplet, failure);
    from = to;
  } while (from < items.size());
  return status;
}

}  // namespace kez
