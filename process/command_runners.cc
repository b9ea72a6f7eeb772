#include "process/command_runners.h"

#include <sys/stat.h>

#include "frame/output.h"

namespace kez {

void removeEnvironment(std::vector<std::string>& list, std::string_view name) {
  std::erase_if(list, [&](const std::string& entry) {
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
  });
}

void setEnvironment(std::vector<std::string>& list, std::string_view assignment) {
  removeEnvironment(list, assignment.substr(0, assignment.find('=')));
  list.emplace_back(assignment);
}

bool executableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

OptionArgumentResult optionArgument(const Args& args, size_t index, std::string_view shortName,
                                    std::string_view longName) {
  OptionArgumentResult r;
  const std::string& arg = args[index];
  for (std::string_view name : {shortName, longName}) {
    if (arg == name) {
      if (index + 1 >= args.size()) return r;
      r.value = args[index + 1];
      r.next = index + 2;
      r.ok = true;
      return r;
    }
    bool isLong = name.starts_with("--");
    if (!arg.starts_with(name) || (isLong && arg[name.size()] != '=')) continue;
    r.value = arg.substr(name.size() + (isLong ? 1 : 0));
    r.next = index + 1;
    r.ok = true;
    return r;
  }
  return r;
}

namespace {

bool endsPlainRun(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == '\\';
}

}  // namespace

Result<std::vector<std::string>> splitXargsInput(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  bool pending = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
        if (pending) {
          items.push_back(std::move(item));
          item.clear();
          pending = false;
        }
        ++i;
        break;
      case '\'':
      case '"': {
        size_t close = text.find(c, i + 1);
        if (close == std::string_view::npos) {
          return Error::text(
              strf("unterminated %c quote in input; use -0 for data that contains them", c));
        }
        item.append(text.substr(i + 1, close - i - 1));
        pending = true;
        i = close + 1;
        break;
      }
      case '\\':
        // A backslash at the very end has nothing to take: it stays itself.
        item.push_back(i + 1 < n ? text[i + 1] : '\\');
        pending = true;
        i += 2;
        break;
      default: {
        size_t end = i + 1;
        while (end < n && !endsPlainRun(text[end])) ++end;
        item.append(text.substr(i, end - i));
        pending = true;
        i = end;
      }
    }
  }
  if (pending) items.push_back(std::move(item));
  return items;
}

bool runCommand(const std::vector<std::string>& args, const std::vector<std::string>* env,
                ProgramFailure* failure) {
  *failure = ProgramFailure{};
  bool notFound = false;
  Result<std::string> path = findProgram(args[0], &notFound);
  if (path.ok()) {
    ProgramRequest request;
    request.path = std::move(path.value);
    request.args = &args;
    request.env = env;
    Result<pid_t> pid = startProgram(request, &notFound);
    if (pid.ok()) {
      Result<int> end = waitProgram(pid.value);
      if (end.ok() && end.value == 0) return true;
      failure->err = end.err;
      failure->waitStatus = end.value;
      return false;
    }
    path.err = pid.err;
  }
  failure->err = path.err;
  failure->notFound = notFound;
  return false;
}

}  // namespace kez
