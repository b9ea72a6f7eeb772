// xargs: builds command lines from its standard input and runs them, one
// batch after the other, each to its end.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/input.h"
#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/read_input.h"
#include "process/command_runners.h"
#include "process/process_applets.h"

extern char** environ;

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

constexpr int kAttachedCount = kArgFirstFreeId;        // -n5, or --max-argsX without a value
constexpr int kAttachedReplace = kArgFirstFreeId + 1;  // -I{}, or --replaceX without one
constexpr char kNoCount[] = "invalid argument count \"\"";
constexpr char kNoReplace[] = "option requires an argument -- 'I'";

constexpr LongOption kXargsLongs[] = {
    {"-0", '0'},
    {"--null", '0'},
    {"-r", 'r'},
    {"--no-run-if-empty", 'r'},
    {"-n", 'n', ArgValue::kSeparate, kNoCount},
    {"--max-args", 'n', ArgValue::kRequired, kNoCount},
    {"-I", 'I', ArgValue::kSeparate, kNoReplace},
    {"--replace", 'I', ArgValue::kRequired, kNoReplace},
};

// Options are read from the front, one word at a time; the first word that
// is none begins the command, whatever it looks like ("-0r" is a program).
int xargsWord(std::string_view word) {
  if (word == "--" || word.starts_with("--max-args=") || word.starts_with("--replace="))
    return kArgPass;
  for (const LongOption& o : kXargsLongs)
    if (word == o.name) return kArgPass;
  if (word.starts_with("-n") || word.starts_with("--max-args")) return kAttachedCount;
  if (word.starts_with("-I") || word.starts_with("--replace")) return kAttachedReplace;
  return kArgOperand;
}

const ArgSyntax kXargsSyntax{
    .longs = kXargsLongs, .clusters = false, .permute = false, .special = xargsWord};

Error applyXargsOption(const ArgWalker& w, XargsOptions* o) {
  std::string_view value = w.value();
  // Only the short forms carry a value in their word.
  if (w.id() == kAttachedCount || w.id() == kAttachedReplace)
    value = value.starts_with("--") ? std::string_view() : value.substr(2);
  switch (w.id()) {
    case '0': o->nullSeparated = true; break;
    case 'r': o->noRunIfEmpty = true; break;
    case 'n':
    case kAttachedCount: {
      int64_t n = 0;
      if (!parseInt64(value, &n) || n < 1)
        return Error::text(strf("invalid argument count %s", quote(value).c_str()));
      o->maxArgs = static_cast<size_t>(n);
      break;
    }
    default:
      if (value.empty()) return Error::text(kNoReplace);
      o->replace = value;
  }
  return {};
}

Result<XargsOptions> parseXargsOptions(const Args& args) {
  XargsOptions o;
  ArgWalker w(args, kXargsSyntax);
  while (w.next()) {
    if (Error e = applyXargsOption(w, &o)) return e;
  }
  if (w.failed()) return w.error();
  o.command = w.takeOperands();
  if (o.command.empty()) o.command.push_back("echo");
  return o;
}

// The input lines for -I: blanks and tabs trimmed at both ends, empty lines
// dropped; quotes and backslashes are data.
std::vector<std::string> replaceItems(std::string_view text) {
  std::vector<std::string> items;
  forEachLine(text, [&](std::string_view line) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) return;
    size_t e = line.find_last_not_of(" \t");
    items.emplace_back(line.substr(b, e - b + 1));
  });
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

// The items of standard input (at most 1 GiB) as the options split them;
// an error already printed, or one to print.
Result<std::vector<std::string>> readItems(const XargsOptions& o) {
  // Commands never run on an input cut short: one beyond the limit is
  // refused whole.
  Input in(0, "-", false);
  Result<std::string> input = readInputFrom(in, "-");
  if (!input.ok()) {
    if (input.err.str() == inputTooLong("-").str())
      return Error::text("input exceeds the 1 GiB limit");
    return Error::text("");
  }
  if (o.nullSeparated) return nullItems(input.value);
  if (!o.replace.empty()) return replaceItems(input.value);
  return splitXargsInput(input.value);
}

// What one word costs of the kernel's room for a new program's arguments
// and environment: its bytes, its terminator and its pointer.
size_t wordCost(std::string_view word) { return word.size() + 1 + sizeof(char*); }

// The room the command and its items may take on one command line: the
// system's limit less the environment handed on and a margin for what the
// kernel adds itself.
size_t commandLineRoom() {
  constexpr size_t kMargin = 4096;
  long limit = sysconf(_SC_ARG_MAX);
  size_t room = limit > 0 ? static_cast<size_t>(limit) : size_t{128} * 1024;
  size_t used = kMargin + sizeof(char*);
  for (char** e = environ; *e != nullptr; ++e) used += wordCost(*e);
  return room > used ? room - used : 0;
}

// Where the batch that starts at item `from` ends: at most `most` items and
// as many as fit the room, but always one, so an item too long alone still
// runs (and fails) in its place.
size_t batchEnd(const std::vector<std::string>& items, size_t from, size_t most, size_t room) {
  size_t to = from;
  while (to < items.size() && to - from < most) {
    size_t cost = wordCost(items[to]);
    if (to > from && cost > room) break;
    room = cost > room ? 0 : room - cost;
    ++to;
  }
  return to;
}

// Runs the command over the items, batch after batch, at least once (no
// items run the command alone); the status of the last failed run, or 0.
int runBatches(const XargsOptions& o, const std::vector<std::string>& items) {
  size_t batch = !o.replace.empty() ? 1 : (o.maxArgs > 0 ? o.maxArgs : items.size());
  if (batch == 0) batch = 1;
  size_t room = commandLineRoom();
  for (const std::string& w : o.command) room -= std::min(room, wordCost(w));
  int status = 0;
  std::vector<std::string> words;
  ProgramFailure failure;
  size_t from = 0;
  do {
    size_t to = o.replace.empty() ? batchEnd(items, from, batch, room)
                                  : std::min(items.size(), from + batch);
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

}  // namespace

int cmdXargs(Args args) {
  Result<XargsOptions> parsed = parseXargsOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  Result<std::vector<std::string>> items = readItems(parsed.value);
  if (!items.ok() && items.err.str().empty()) return 1;  // an unreadable input says nothing
  if (!items.ok()) return reportError(kApplet, items.err);
  if (items.value.empty() && parsed.value.noRunIfEmpty) return 0;
  return runBatches(parsed.value, items.value);
}

}  // namespace kez
