// Running shell program texts: lists of pipelines, the builtins, the
// programs, and the sh applet.
//
// A pipeline of one command may be a builtin, which runs in this process
// with descriptors 0 and 1 replaced for its redirections. Every other
// command, and every member of a longer pipeline, is a program: all members
// are prepared (parsed, looked up, their files and pipes opened) before any
// starts, then started left to right and waited for in the same order. The
// shell gives up each descriptor once the member that uses it has started,
// so a pipe end is held only by the members that use it: a writer whose
// reader has gone gets a broken pipe instead of blocking for ever.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fileutils/pwd.h"
#include "frame/descriptors.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/read_input.h"
#include "process/process_applets.h"
#include "process/program_start.h"
#include "process/shell.h"
#include "text/text_applets.h"

namespace kez {

extern const char kShHelp[] =
    "Usage: sh [-c COMMAND | FILE]\n"
    "Run a small shell supporting quoting, expansion, pipelines, redirection, and basic builtins.";

namespace {

constexpr const char* kApplet = "sh";

// An interactive line may hold up to 64 KiB before its newline.
constexpr size_t kInteractiveLineMax = 64 * 1024;

// Members of earlier pipelines that started but were never waited for,
// because a later member of theirs could not start.
std::vector<pid_t>& abandonedPids() {
  static std::vector<pid_t> pids;
  return pids;
}

void reapAbandoned() {
  std::erase_if(abandonedPids(), [](pid_t pid) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
  });
}

// One diagnostic line. Names in it may hold any bytes, a zero byte
// included, so it is not put through a format.
void report(const std::string& message) {
  (void)writeAll(2, std::string(kApplet) + ": " + message + "\n", "/dev/stderr");
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

Result<int> openRedirection(const std::string& path, int flags) {
  // A zero byte would cut the name short and open another file.
  if (path.find('\0') != std::string::npos) return Error::sys(EINVAL, "open", path);
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return Error::fromErrno("open", path);
  return fd;
}

int outputFlags(bool append) { return O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC); }

// ---- programs ----

// One member of a pipeline ready to start. The descriptors in and out are
// the shell's own (-1: the shell's standard input or output); it closes them
// once the member has started or can no longer start.
struct Member {
  std::vector<std::string> args;
  Result<std::string> path;
  bool notFound = false;
  bool ownEnvironment = false;
  std::vector<std::string> env;
  int in = -1, out = -1;
};

// How a member's end counts for its pipeline: its exit code, or 128 and the
// number of the signal that ended it; but a member ended by a broken pipe
// succeeded, since its reader chose to stop reading (a producer before
// "head -n 1").
int memberStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  const int sig = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : WSTOPSIG(waitStatus);
  return sig == SIGPIPE ? 0 : 128 + sig;
}

class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    for (Member& m : members_) {
      closeFd(m.in);
      closeFd(m.out);
    }
    closeFd(nextIn_);
  }

  // Prepares the next member from its parsed command; last tells whether it
  // ends the pipeline. A failure has been printed (where there is a
  // message) and gives its status.
  std::optional<int> add(ShellSimpleCommand cmd, bool last) {
    Member& m = members_.emplace_back();
    m.args = std::move(cmd.args);
    m.path = findProgram(m.args[0], &m.notFound);
    if (!cmd.assignments.empty()) {
      std::vector<std::string> entries;
      for (const ShellAssignmentPair& a : cmd.assignments)
        entries.push_back(a.name + "=" + a.value);
      m.env = environmentWith(entries);
      m.ownEnvironment = true;
    }
    m.in = nextIn_;
    nextIn_ = -1;
    if (cmd.input) {
      // The previous member's pipe then has no reader left once it starts.
      closeFd(m.in);
      Result<int> fd = openRedirection(*cmd.input, O_RDONLY);
      if (!fd.ok()) {
        report(fd.err.str());
        return 1;
      }
      m.in = fd.value;
    }
    if (!last) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
      m.out = fds[1];
      nextIn_ = fds[0];
    } else if (cmd.output) {
      Result<int> fd = openRedirection(*cmd.output, outputFlags(cmd.append));
      if (!fd.ok()) {
        report(fd.err.str());
        return 1;
      }
      m.out = fd.value;
    }
    return std::nullopt;
  }

  // Starts every member, then waits for them left to right: the status of
  // the rightmost member that did not succeed, or 0.
  int run() {
    std::vector<pid_t> started;
    for (Member& m : members_) {
      std::optional<int> failed = start(m, started);
      closeFd(m.in);
      closeFd(m.out);
      if (failed) {
        // Those already running are left alone; they are reaped later.
        abandonedPids().insert(abandonedPids().end(), started.begin(), started.end());
        return *failed;
      }
    }
    int status = 0;
    for (pid_t pid : started) {
      Result<int> w = waitProgram(pid);
      const int member = w.ok() ? memberStatus(w.value) : commandStatus(kApplet, {.err = w.err});
      if (member != 0) status = member;
    }
    return status;
  }

 private:
  std::optional<int> start(Member& m, std::vector<pid_t>& started) {
    bool notFound = m.notFound;
    Error err = m.path.err;
    if (m.path.ok()) {
      ProgramRequest r;
      r.path = m.path.value;
      r.args = &m.args;
      r.env = m.ownEnvironment ? &m.env : nullptr;
      r.stdinFd = m.in >= 0 ? m.in : 0;
      r.stdoutFd = m.out >= 0 ? m.out : 1;
      Result<pid_t> pid = startProgram(r, &notFound);
      if (pid.ok()) {
        started.push_back(pid.value);
        return std::nullopt;
      }
      err = pid.err;
    }
    if (notFound) {
      report(m.args[0] + ": not found");
      return 127;
    }
    report(m.args[0] + ": " + errText(err));
    return 126;
  }

  std::vector<Member> members_;
  int nextIn_ = -1;
};

// ---- builtins ----

int builtinCd(const std::vector<std::string>& args) {
  std::string dir;
  if (args.size() > 1) {
    dir = args[1];
  } else if (const char* home = getenv("HOME")) {
    dir = home;
  }
  // A zero byte would cut the name short and change to another directory.
  int failed = dir.find('\0') != std::string::npos ? EINVAL : 0;
  if (failed == 0 && chdir(dir.c_str()) != 0) failed = errno;
  if (failed != 0) {
    report("cd: " + Error::sys(failed, "chdir", dir).str());
    return 1;
  }
  return 0;
}

int builtinPwd() {
  std::string dir;
  const char* env = getenv("PWD");
  if (env != nullptr && isAbsPath(env) && isSameDir(env)) {
    dir = env;
  } else {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return 1;
    dir = cwd;
    free(cwd);
  }
  dir.push_back('\n');
  if (Error e = writeAll(1, dir, "/dev/stdout")) {
    report("pwd: " + writeError(e).str());
    return 1;
  }
  return 0;
}

// exit N: a signed decimal integer, held to the 64-bit range; only its low
// eight bits reach the parent, so a value beyond int keeps just those.
std::optional<int> exitValue(std::string_view text) {
  int64_t v = 0;
  if (!parseInt64(text, &v)) {
    std::string_view digits = text;
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    v = negative ? INT64_MIN : INT64_MAX;
  }
  if (v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
  return static_cast<int>(static_cast<uint64_t>(v) & 0xff);
}

int builtinRead(const std::vector<std::string>& args) {
  // One byte per read, so that what follows the line stays for later
  // commands and programs.
  std::string line;
  bool ended = false;
  for (;;) {
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (n == 0) break;
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  if (!ended && line.empty()) return 1;
  setShellVariable(args.size() > 1 ? args[1] : "REPLY", line);
  return 0;
}

void builtinUnset(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    shellVariables().erase(args[i]);
    (void)unsetenv(args[i].c_str());
  }
}

void builtinExport(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (std::optional<ShellAssignmentPair> a = shellAssignment(args[i])) {
      shellVariables().erase(a->name);
      (void)setenv(a->name.c_str(), a->value.c_str(), 1);
    } else if (auto it = shellVariables().find(args[i]); it != shellVariables().end()) {
      (void)setenv(it->first.c_str(), it->second.c_str(), 1);
      shellVariables().erase(it);
    }
  }
}

// ---- the applet ----

struct ShOptions {
  enum class Source { kText, kFile, kStandardInput };
  Source source = Source::kStandardInput;
  std::string text;  // the -c text, or the script's name
  std::vector<std::string> params;
};

// The shell's command line is no option list but -c TEXT or a script's
// name, each followed by the positional parameters, so it keeps this reader.
Result<ShOptions> parseShOptions(const Args& args) {
  ShOptions o;
  if (!args.empty() && args[0] == "-c") {
    if (args.size() < 2) return Error::text("-c requires a command");
    o.source = ShOptions::Source::kText;
    o.text = args[1];
    o.params.push_back("-c");
    o.params.insert(o.params.end(), args.begin() + 2, args.end());
  } else if (!args.empty() && args[0] == "-i") {
    // What a program that wants an interactive shell passes: standard input
    // is read as with no argument, the words after it are $1, $2, ...
    o.params.push_back("sh");
    o.params.insert(o.params.end(), args.begin() + 1, args.end());
  } else if (!args.empty()) {
    // Otherwise, whatever the first word looks like, it names the script.
    o.source = ShOptions::Source::kFile;
    o.text = args[0];
    o.params = args;
  } else {
    o.params.push_back("sh");
  }
  return o;
}

Result<std::string> readScript(const std::string& name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", name);
  Input in(fd, name, true);
  return readInputFrom(in, name);
}

}  // namespace

// ---- redirections ----

SavedStandardFiles::SavedStandardFiles(SavedStandardFiles&& o) noexcept
    : in_(std::exchange(o.in_, {})), out_(std::exchange(o.out_, {})) {}

SavedStandardFiles& SavedStandardFiles::operator=(SavedStandardFiles&& o) noexcept {
  if (this != &o) {
    restore();
    in_ = std::exchange(o.in_, {});
    out_ = std::exchange(o.out_, {});
  }
  return *this;
}

void SavedStandardFiles::restore() {
  auto put = [](Slot& s, int fd) {
    if (!s.replaced) return;
    if (s.saved >= 0) {
      (void)placeOnStandard(s.saved, fd);
      close(s.saved);
    } else {
      (void)closeStandard(fd);
    }
    s = {};
  };
  put(out_, 1);
  put(in_, 0);
}

Result<SavedStandardFiles> redirectStandardFiles(const std::optional<std::string>& input,
                                                 const std::optional<std::string>& output,
                                                 bool append) {
  SavedStandardFiles saved;
  auto replace = [](SavedStandardFiles::Slot& slot, int target, int fd) {
    slot.replaced = true;
    slot.saved = fcntl(target, F_DUPFD_CLOEXEC, 10);
    (void)placeOnStandard(fd, target);
    close(fd);
  };
  if (input) {
    Result<int> fd = openRedirection(*input, O_RDONLY);
    if (!fd.ok()) return fd.err;
    replace(saved.in_, 0, fd.value);
  }
  if (output) {
    Result<int> fd = openRedirection(*output, outputFlags(append));
    if (!fd.ok()) return fd.err;  // saved puts the input back
    replace(saved.out_, 1, fd.value);
  }
  return saved;
}

// ---- builtins ----

bool isShellBuiltin(std::string_view name) {
  static constexpr std::string_view kNames[] = {":",    "cd",    "pwd",    "echo",  "exit",
                                                "read", "unset", "export", "printf"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

BuiltinOutcome runShellBuiltin(const std::vector<std::string>& args) {
  if (args.empty() || !isShellBuiltin(args[0])) return {};
  const std::string& name = args[0];
  BuiltinOutcome o;
  o.handled = true;
  if (name == "cd") {
    o.status = builtinCd(args);
  } else if (name == "pwd") {
    o.status = builtinPwd();
  } else if (name == "echo") {
    o.status = cmdEcho(Args(args.begin() + 1, args.end()));
  } else if (name == "printf") {
    o.status = cmdPrintf(Args(args.begin() + 1, args.end()));
  } else if (name == "exit") {
    o.exit = true;
    // Without a number the shell ends as the last pipeline did.
    o.status = shellLastStatus;
    if (args.size() > 1) {
      std::optional<int> v = exitValue(args[1]);
      if (!v) {
        report("exit: invalid number " + quote(args[1]));
        o.status = 2;
      } else {
        o.status = *v;
      }
    }
  } else if (name == "read") {
    o.status = builtinRead(args);
  } else if (name == "unset") {
    builtinUnset(args);
  } else if (name == "export") {
    builtinExport(args);
  }
  return o;
}

// ---- pipelines and lists ----

ShellOutcome runShellPipeline(std::span<const ShellToken> tokens) {
  reapAbandoned();
  std::vector<std::span<const ShellToken>> parts;
  size_t from = 0;
  for (size_t i = 0; i <= tokens.size(); ++i) {
    if (i == tokens.size() || (tokens[i].isOperator && tokens[i].text == "|")) {
      parts.push_back(tokens.subspan(from, i - from));
      from = i + 1;
    }
  }

  Pipeline pipeline;
  if (parts.size() == 1) {
    Result<ShellSimpleCommand> cmd = shellCommand(parts[0]);
    if (!cmd.ok()) {
      report(cmd.err.str());
      return {2, false};
    }
    ShellSimpleCommand& c = cmd.value;
    if (c.args.empty() && !c.assignments.empty()) {
      for (const ShellAssignmentPair& a : c.assignments) setShellVariable(a.name, a.value);
      return {0, false};
    }
    if (!c.args.empty() && isShellBuiltin(c.args[0])) {
      Result<SavedStandardFiles> saved = redirectStandardFiles(c.input, c.output, c.append);
      if (!saved.ok()) {
        report(saved.err.str());
        return {1, false};
      }
      BuiltinOutcome b = runShellBuiltin(c.args);
      saved.value.restore();
      return {b.status, b.exit};
    }
    if (c.args.empty()) {
      report("invalid command");
      return {2, false};
    }
    if (std::optional<int> failed = pipeline.add(std::move(c), true)) return {*failed, false};
  } else {
    for (size_t i = 0; i < parts.size(); ++i) {
      Result<ShellSimpleCommand> cmd = shellCommand(parts[i]);
      if (!cmd.ok() || cmd.value.args.empty()) {
        report("invalid command");
        return {2, false};
      }
      if (std::optional<int> failed = pipeline.add(std::move(cmd.value), i + 1 == parts.size())) {
        return {*failed, false};
      }
    }
  }
  return {pipeline.run(), false};
}

ShellOutcome runShellSourceControl(std::string_view text) {
  ShellOutcome result;
  std::string_view previous = ";";
  std::vector<ShellToken> pipeline;
  // Ends the current pipeline at a control operator (or the end of the
  // text): runs it unless the operator before it says to skip it.
  auto end = [&](std::string_view op) {
    if (!pipeline.empty()) {
      bool skip =
          (previous == "&&" && result.status != 0) || (previous == "||" && result.status == 0);
      if (!skip) {
        ShellOutcome o = runShellPipeline(pipeline);
        result.status = o.status;
        shellLastStatus = o.status;
        result.exit = o.exit;
      }
      pipeline.clear();
    }
    previous = op;
    return !result.exit;
  };
  // After "&&", "||" or "|" the right-hand side may start on a later line.
  auto awaitsRightSide = [&] {
    if (pipeline.empty()) return previous == "&&" || previous == "||";
    return pipeline.back().isOperator && pipeline.back().text == "|";
  };
  Error err = forEachShellToken(text, [&](ShellToken& t) {
    if (t.isOperator && t.text == "\n" && awaitsRightSide()) return true;
    if (t.isOperator && (t.text == ";" || t.text == "\n" || t.text == "&&" || t.text == "||")) {
      static constexpr std::string_view kControls[] = {";", "\n", "&&", "||"};
      return end(*std::find(std::begin(kControls), std::end(kControls), t.text));
    }
    pipeline.push_back(std::move(t));
    return true;
  });
  if (err) {
    report(err.str());
    return {2, false};
  }
  if (result.exit) return result;
  if (pipeline.empty() && (previous == "&&" || previous == "||")) {
    report("invalid command");
    shellLastStatus = 2;
    return {2, false};
  }
  end(";");
  return result;
}

// Whether a line ends in "&&", "||" or "|", so that its command goes on on
// the next line. A line that cannot be cut into tokens does not: it runs and
// reports why.
static bool continuesOnNextLine(std::string_view text) {
  Result<std::vector<ShellToken>> tokens = shellTokens(text);
  if (!tokens.ok()) return false;
  for (auto t = tokens.value.rbegin(); t != tokens.value.rend(); ++t) {
    if (t->isOperator && t->text == "\n") continue;
    return t->isOperator && (t->text == "&&" || t->text == "||" || t->text == "|");
  }
  return false;
}

int runShellSource(std::string_view text) { return runShellSourceControl(text).status; }

int runInteractiveShell() {
  Input in(0, "-", false);
  // Room for a carriage return before the newline, which is not counted.
  LineScanner lines(in, kInteractiveLineMax + 2);
  int status = 0;
  for (;;) {
    (void)writeAll(2, "$ ", "/dev/stderr");
    std::string_view line;
    if (!lines.next(&line) || line.size() > kInteractiveLineMax) return status;
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) continue;
    std::string text(line);
    bool ended = false;
    while (!ended && continuesOnNextLine(text)) {
      ended = !lines.next(&line) || line.size() > kInteractiveLineMax;
      if (!ended) text.append("\n").append(line);
    }
    ShellOutcome o = runShellSourceControl(text);
    if (ended) return o.status;
    status = o.status;
    if (o.exit) return status;
  }
}

void resetShellState(const std::vector<std::string>& params) {
  shellVariables().clear();
  shellLastStatus = 0;
  for (size_t i = 0; i < params.size(); ++i) shellVariables()[std::to_string(i)] = params[i];
  reapAbandoned();
}

// What standard input holds to run; interactive when it is a terminal, to be
// read line by line instead. Its read error is reported by the status alone.
Result<std::string> standardInputSource(bool* interactive) {
  struct stat st;
  if (fstat(0, &st) == 0 && S_ISCHR(st.st_mode)) {
    *interactive = true;
    return std::string();
  }
  Input in(0, "-", false);
  return readInputFrom(in, "-");
}

int cmdSh(Args args) {
  Result<ShOptions> parsed = parseShOptions(args);
  if (!parsed.ok()) {
    report(parsed.err.str());
    return 2;
  }
  ShOptions& o = parsed.value;
  bool interactive = false;
  Result<std::string> text = std::move(o.text);
  if (o.source == ShOptions::Source::kFile) text = readScript(text.value);
  if (o.source == ShOptions::Source::kStandardInput) text = standardInputSource(&interactive);
  if (!text.ok() && o.source == ShOptions::Source::kStandardInput) return 1;
  if (!text.ok()) {
    report(text.err.str());
    return 127;
  }
  resetShellState(o.params);
  return interactive ? runInteractiveShell() : runShellSource(text.value);
}

}  // namespace kez
