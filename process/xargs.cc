// xargs: builds command lines from its standard input and runs them, one
// batch after the other, each to its end.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/input.h"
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

// The command lines xargs runs, filled an item at a time: a line runs as
// soon as it is full (the -n count, or the room of one command line; an item
// too long alone still runs, and fails, in its own), so that memory holds
// one line and not the input. A line's words lie in one buffer, each ended
// by a zero byte, and its argument vector is made of their places when it
// runs.
class Batches {
 public:
  explicit Batches(const XargsOptions& o) : o_(o) {
    most_ = !o.replace.empty() ? 1 : (o.maxArgs > 0 ? o.maxArgs : SIZE_MAX);
    room_ = commandLineRoom();
    for (const std::string& w : o.command) room_ -= std::min(room_, wordCost(w));
    startLine();
  }

  void add(std::string_view item) {
    const size_t cost = wordCost(item);
    if (count_ > 0 && cost > left_) run();
    left_ = cost > left_ ? 0 : left_ - cost;
    ++count_;
    ++total_;
    if (o_.replace.empty()) {
      addWord(item);
    } else {
      replaceWith_.assign(item);
    }
    if (count_ == most_) run();
  }

  // The input ended well: the line begun runs, and the command runs once
  // alone (or with the replace string taken away) when there was no item
  // at all, unless -r says not to. The status of the last failed run, or 0.
  int finish() {
    if (count_ > 0 || (total_ == 0 && !o_.noRunIfEmpty)) run();
    return status_;
  }

 private:
  void addWord(std::string_view word) {
    // The place in the buffer until the line runs: the buffer may move.
    slots_.push_back(reinterpret_cast<char*>(bytes_.size()));
    bytes_.append(word).push_back('\0');
  }

  void startLine() {
    count_ = 0;
    left_ = room_;
    bytes_.clear();
    slots_.assign(1, nullptr);  // the spare slot in front
    if (o_.replace.empty()) {
      for (const std::string& w : o_.command) addWord(w);
    }
  }

  void run() {
    bool ran = false;
    if (o_.replace.empty()) {
      for (size_t k = 1; k < slots_.size(); ++k)
        slots_[k] = bytes_.data() + reinterpret_cast<uintptr_t>(slots_[k]);
      slots_.push_back(nullptr);
      ran = runCommand(o_.command[0], slots_.data(), nullptr, &failure_);
    } else {
      std::vector<std::string> words;
      for (const std::string& w : o_.command)
        words.push_back(replaceAll(w, o_.replace, replaceWith_));
      replaceWith_.clear();
      ran = runCommand(words, nullptr, &failure_);
    }
    if (!ran) status_ = commandStatus(kApplet, failure_);
    startLine();
  }

  const XargsOptions& o_;
  size_t most_ = 0, room_ = 0, left_ = 0, count_ = 0, total_ = 0;
  std::string bytes_;         // the line's words, each ended by a zero byte
  std::vector<char*> slots_;  // execSlots' layout: their places, then pointers
  std::string replaceWith_;   // -I: the item of the line
  ProgramFailure failure_;
  int status_ = 0;
};

// Whether standard input holds more than the limit from where it stands:
// a file told so by its size is refused before anything runs.
bool fileBeyondLimit(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return at >= 0 && st.st_size - at > kReadInputLimit;
}

// Reads standard input a block at a time (at most 1 GiB in all) and runs
// the command lines as they fill. Commands never run on an input cut short:
// the line begun when the input fails (a read error, an unterminated quote,
// more than 1 GiB) is dropped; lines that ran before stay run.
int runXargs(const XargsOptions& o) {
  constexpr char kTooLong[] = "input exceeds the 1 GiB limit";
  if (fileBeyondLimit(0)) return reportError(kApplet, Error::text(kTooLong));
  XargsSplitter splitter(o.nullSeparated      ? XargsSplitter::Mode::kNull
                         : !o.replace.empty() ? XargsSplitter::Mode::kLines
                                              : XargsSplitter::Mode::kWords);
  Batches batches(o);
  const XargsSplitter::Sink add = [&](std::string_view item) { batches.add(item); };
  Input in(0, "-", false);
  std::vector<char> block(64 * 1024);
  int64_t total = 0;
  for (;;) {
    // One byte beyond the limit tells an input that is too long.
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(block.size()), kReadInputLimit + 1 - total));
    Error err;
    const ssize_t n = in.read(block.data(), want, &err);
    if (n < 0) return 1;  // an unreadable input says nothing
    if (n == 0) break;
    total += n;
    if (total > kReadInputLimit) {
      reportError(kApplet, Error::text(kTooLong));
      return 1;
    }
    splitter.feed(std::string_view(block.data(), static_cast<size_t>(n)), add);
  }
  if (Error e = splitter.finish(add)) return reportError(kApplet, e);
  return batches.finish();
}

}  // namespace

int cmdXargs(Args args) {
  Result<XargsOptions> parsed = parseXargsOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  return runXargs(parsed.value);
}

}  // namespace kez
