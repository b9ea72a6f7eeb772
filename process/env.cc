// env: prints the environment, or runs a program in a changed one.
#include <cstddef>
#include <string>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "process/command_runners.h"
#include "process/process_applets.h"

extern char** environ;

namespace kez {

extern const char kEnvHelp[] =
    "Usage: env [-i] [-u NAME] [NAME=VALUE]... [COMMAND [ARG]...]\n"
    "Display or modify the environment and optionally run a command.";

namespace {

constexpr char kApplet[] = "env";
// env's own failures, apart from those of the program it runs.
constexpr int kEnvFailure = 125;

struct EnvOptions {
  bool ignoreEnvironment = false;
  std::vector<std::string> unset;
  std::vector<std::string> assignments;
  std::vector<std::string> command;  // empty: print the list
};

constexpr LongOption kEnvLongs[] = {
    {"--ignore-environment", 'i'},
    {"--unset", 'u', ArgValue::kSeparate},
};
// Options come first only; the first word that is none ends them ("-"
// included, which names a program). A -u without its name fails with an
// empty message, which env does not print.
const ArgSyntax kEnvSyntax{.letters = "iu",
                           .valueLetters = "u",
                           .longs = kEnvLongs,
                           .clusters = false,
                           .permute = false,
                           .invalidWord = "unrecognized option '%s'",
                           .missingValue = ""};

Result<EnvOptions> parseEnvOptions(const Args& args) {
  EnvOptions o;
  ArgWalker w(args, kEnvSyntax);
  while (w.next()) {
    if (w.id() == 'i') o.ignoreEnvironment = true;
    if (w.id() == 'u') o.unset.push_back(w.value());
  }
  if (w.failed()) return w.error();
  std::vector<std::string> rest = w.takeOperands();
  size_t i = 0;
  for (; i < rest.size() && rest[i].find('=') != std::string::npos; ++i)
    o.assignments.push_back(rest[i]);
  o.command.assign(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end());
  return o;
}

// The environment the options ask for.
std::vector<std::string> environmentList(const EnvOptions& o) {
  std::vector<std::string> list;
  if (!o.ignoreEnvironment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) list.emplace_back(*e);
  }
  for (const std::string& name : o.unset) removeEnvironment(list, name);
  for (const std::string& a : o.assignments) setEnvironment(list, a);
  return list;
}

}  // namespace

int cmdEnv(Args args) {
  Result<EnvOptions> parsed = parseEnvOptions(args);
  if (!parsed.ok()) {
    if (parsed.err.str().empty()) return kEnvFailure;
    reportError(kApplet, parsed.err);
    (void)writeAll(2, "Try 'env --help' for more information.\n", "/dev/stderr");
    return kEnvFailure;
  }
  const EnvOptions& o = parsed.value;
  std::vector<std::string> list = environmentList(o);
  if (!o.command.empty()) {
    ProgramFailure failure;
    if (runCommand(o.command, &list, &failure)) return 0;
    return commandStatus(kApplet, failure);
  }
  Writer out(1, 64 * 1024);
  for (const std::string& entry : list) out.write(entry).put('\n');
  return finishOutput(kApplet, out, 0, kEnvFailure);
}

}  // namespace kez
