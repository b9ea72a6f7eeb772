// env: prints the environment, or runs a program in a changed one.
#include <cstddef>
#include <string>
#include <vector>

#include "frame/applet.h"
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

// Options come first only; the first word that is none ends them ("-"
// included, which names a program). A -u without its name fails with an
// empty message, which env does not print.
Result<EnvOptions> parseEnvOptions(const Args& args) {
  EnvOptions o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-i" || a == "--ignore-environment") {
      o.ignoreEnvironment = true;
    } else if (a == "-u" || a == "--unset") {
      if (++i == args.size()) return Error::text("");
      o.unset.push_back(args[i]);
    } else if (a.size() >= 2 && a[0] == '-') {
      return Error::text(strf("unrecognized option '%s'", a.c_str()));
    } else {
      break;
    }
  }
  for (; i < args.size() && args[i].find('=') != std::string::npos; ++i)
    o.assignments.push_back(args[i]);
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

}  // namespace

int cmdEnv(Args args) {
  Result<EnvOptions> parsed = parseEnvOptions(args);
  if (!parsed.ok()) {
    std::string message = parsed.err.str();
    if (!message.empty()) {
      fatalf(kApplet, "%s", message.c_str());
      (void)writeAll(2, "Try 'env --help' for more information.\n", "/dev/stderr");
    }
    return kEnvFailure;
  }
  const EnvOptions& o = parsed.value;

  std::vector<std::string> list;
  if (!o.ignoreEnvironment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) list.emplace_back(*e);
  }
  for (const std::string& name : o.unset) removeEnvironment(list, name);
  for (const std::string& a : o.assignments) setEnvironment(list, a);

  if (!o.command.empty()) {
    ProgramFailure failure;
    if (runCommand(o.command, &list, &failure)) return 0;
    return commandStatus(kApplet, failure);
  }
  Writer out(1, 64 * 1024);
  for (const std::string& entry : list) {
    out.write(entry);
    out.put('\n');
  }
  if (Error e = out.flush()) {
    fatalf(kApplet, "write error: %s", e.str().c_str());
    return kEnvFailure;
  }
  return 0;
}

}  // namespace kez
