// The shell: a small command language and the sh applet that runs it.
//
// A program text is cut into tokens once (shell_lex.cc): quoting is removed
// there, and every dollar sign that must stay literal is replaced by a marker
// that expansion never reads as the start of a name. The token list is cut at
// the control operators and at "|" (shell_run.cc); the tokens of one command
// are taken apart into assignments, arguments and redirections, each word
// expanded exactly once (shell_parse.cc). There is no field splitting and no
// pattern expansion, so a word never turns into more or fewer than one
// argument, whatever its variables hold.
//
// The shell keeps its variables and the status of the last pipeline in
// process-wide state that every run of the applet resets. Programs run as
// separate processes with default signal dispositions, an empty signal mask
// and only the descriptors they are given: every descriptor the shell opens
// is close-on-exec.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

// ---- language ----

// One token of a program text: a word with its quoting removed (and literal
// dollar signs as literalDollarMarker), or one of the operators ";", "\n",
// "&", "&&", "|", "||", "<", ">" and ">>".
struct ShellToken {
  std::string text;
  bool isOperator = false;
  bool operator==(const ShellToken&) const = default;
};

// Stands in a word's text for a dollar sign that expansion must leave alone;
// expandShellWord turns each one back into "$" as its last step.
inline constexpr std::string_view literalDollarMarker{"\0dollar\0", 8};

// The tokens of a whole program text. The only error is "unterminated
// quote", and then there are no tokens at all.
Result<std::vector<ShellToken>> shellTokens(std::string_view text);

// The same tokens handed to emit one by one, as each is complete, until emit
// returns false (emit may take the token's text). When the text ends inside
// a quote, emit is never called and the error is "unterminated quote".
Error forEachShellToken(std::string_view text, const std::function<bool(ShellToken&)>& emit);

// NAME=VALUE of one simple command, the value already expanded.
struct ShellAssignmentPair {
  std::string name;
  std::string value;
  bool operator==(const ShellAssignmentPair&) const = default;
};

// A word of the form NAME=VALUE with a valid name (ASCII letters, digits and
// "_", not starting with a digit); the value is the raw rest of the word.
std::optional<ShellAssignmentPair> shellAssignment(std::string_view word);

// The process-wide variables of the shell that are not in the environment
// (the positional parameters "0", "1", ... among them), and the status of the
// last pipeline that ran (128 and N after a program ended by signal N).
std::unordered_map<std::string, std::string>& shellVariables();
extern int shellLastStatus;

// "$" and "?" give the process ID and shellLastStatus; otherwise the shell's
// own variable, else the environment's, else the empty text.
std::string shellVariable(std::string_view name);

// Sets the environment variable when the environment has one of that name
// (so programs started later see it), otherwise the shell's own variable.
// A failed environment update is ignored.
void setShellVariable(const std::string& name, const std::string& value);

// One word with $NAME, ${ANY BYTES}, $$ and $? replaced; values put in are
// not scanned again. Never fails: a lone "$" and "${" without "}" stay.
std::string expandShellWord(std::string_view word);

// One simple command. input and output hold the expanded target of the last
// redirection of their direction, when there was one; append tells whether
// the last output redirection was ">>".
struct ShellSimpleCommand {
  std::vector<ShellAssignmentPair> assignments;
  std::vector<std::string> args;
  std::optional<std::string> input;
  std::optional<std::string> output;
  bool append = false;
};

// Takes apart the tokens of one command (no control operator, no "|").
// Errors: "unexpected %q" for another operator, "missing redirection target".
Result<ShellSimpleCommand> shellCommand(std::span<const ShellToken> tokens);

// ---- execution ----

// The status of a pipeline or a program text, and whether the exit builtin
// ran (which ends the program text and the interactive loop at once).
struct ShellOutcome {
  int status = 0;
  bool exit = false;
};

// Makes the shell state new: no variables but the positional parameters
// (params[0] is $0), status 0, no programs left running.
void resetShellState(const std::vector<std::string>& params);

// Runs a whole program text; a text that cannot be tokenized runs nothing
// and gives 2.
ShellOutcome runShellSourceControl(std::string_view text);
int runShellSource(std::string_view text);

// Reads commands line by line from standard input, a prompt on standard
// error before each; returns at the end of the input or when exit runs.
int runInteractiveShell();

// Runs the tokens of one pipeline.
ShellOutcome runShellPipeline(std::span<const ShellToken> tokens);

bool isShellBuiltin(std::string_view name);

// The standard input and output as they were before redirectStandardFiles;
// restore() (or the destructor) puts them back and closes what it opened.
class SavedStandardFiles {
 public:
  SavedStandardFiles() = default;
  SavedStandardFiles(SavedStandardFiles&& o) noexcept;
  SavedStandardFiles& operator=(SavedStandardFiles&& o) noexcept;
  SavedStandardFiles(const SavedStandardFiles&) = delete;
  SavedStandardFiles& operator=(const SavedStandardFiles&) = delete;
  ~SavedStandardFiles() { restore(); }
  void restore();

 private:
  friend Result<SavedStandardFiles> redirectStandardFiles(const std::optional<std::string>&,
                                                          const std::optional<std::string>&, bool);
  struct Slot {
    bool replaced = false;
    int saved = -1;  // the previous descriptor's copy; -1 when it was closed
  };
  Slot in_, out_;
};

// Replaces descriptors 0 and 1 (so that the echo and printf handlers follow)
// by the named files: the input read-only, the output write-only, created
// with 0666 less the umask, truncated or appended to. On an open error
// nothing stays changed.
Result<SavedStandardFiles> redirectStandardFiles(const std::optional<std::string>& input,
                                                 const std::optional<std::string>& output,
                                                 bool append);

// Runs a builtin with its name as args[0]; handled is false for any other
// name.
struct BuiltinOutcome {
  int status = 0;
  bool handled = false;
  bool exit = false;
};
BuiltinOutcome runShellBuiltin(const std::vector<std::string>& args);

}  // namespace kez
