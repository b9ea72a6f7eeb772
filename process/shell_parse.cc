// The shell's variables, word expansion and simple commands.
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "frame/quote.h"
#include "process/shell.h"

namespace kez {

std::unordered_map<std::string, std::string>& shellVariables() {
  // Built on first use, so that applets other than the shell pay nothing for
  // it at start and exit.
  static std::unordered_map<std::string, std::string> variables;
  return variables;
}
int shellLastStatus = 0;

namespace {

// The environment's value of name; names that no environment entry can have
// (with "=" or a zero byte, which would also cut the look-up short) have none.
const char* environmentValue(const std::string& name) {
  if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return nullptr;
  return getenv(name.c_str());
}

bool isExpansionNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void replaceMarkers(std::string& s) {
  size_t at = s.find(literalDollarMarker);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (; at != std::string::npos; at = s.find(literalDollarMarker, from)) {
    out.append(s, from, at - from);
    out.push_back('$');
    from = at + literalDollarMarker.size();
  }
  out.append(s, from);
  s = std::move(out);
}

}  // namespace

std::string shellVariable(std::string_view name) {
  if (name == "$") return std::to_string(getpid());
  if (name == "?") return std::to_string(shellLastStatus);
  std::string key(name);
  if (auto it = shellVariables().find(key); it != shellVariables().end()) return it->second;
  const char* env = environmentValue(key);
  return env != nullptr ? std::string(env) : std::string();
}

void setShellVariable(const std::string& name, const std::string& value) {
  if (environmentValue(name) != nullptr) {
    (void)setenv(name.c_str(), value.c_str(), 1);
    return;
  }
  shellVariables()[name] = value;
}

std::string expandShellWord(std::string_view word) {
  if (word.find('$') == std::string_view::npos) {
    std::string out(word);
    replaceMarkers(out);
    return out;
  }
  std::string out;
  out.reserve(word.size());
  // A "${" after the last "}" has no closing brace: known without a search,
  // so that a word of many of them takes one pass.
  size_t lastClose = word.rfind('}');
  size_t i = 0;
  while (i < word.size()) {
    size_t dollar = word.find('$', i);
    if (dollar == std::string_view::npos || dollar + 1 == word.size()) {
      out.append(word.substr(i));
      break;
    }
    out.append(word.substr(i, dollar - i));
    char next = word[dollar + 1];
    if (next == '$' || next == '?') {
      out += shellVariable(word.substr(dollar + 1, 1));
      i = dollar + 2;
    } else if (next == '{') {
      size_t close = lastClose == std::string_view::npos || lastClose < dollar + 2
                         ? std::string_view::npos
                         : word.find('}', dollar + 2);
      if (close == std::string_view::npos) {
        out.append("${");
        i = dollar + 2;
      } else {
        out += shellVariable(word.substr(dollar + 2, close - dollar - 2));
        i = close + 1;
      }
    } else {
      size_t end = dollar + 1;
      while (end < word.size() && isExpansionNameByte(word[end])) ++end;
      out += shellVariable(word.substr(dollar + 1, end - dollar - 1));
      i = end;
    }
  }
  replaceMarkers(out);
  return out;
}

Result<ShellSimpleCommand> shellCommand(std::span<const ShellToken> tokens) {
  ShellSimpleCommand cmd;
  bool prefix = true;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const ShellToken& t = tokens[i];
    if (t.isOperator) {
      if (t.text != "<" && t.text != ">" && t.text != ">>") {
        return Error::text("unexpected " + quote(t.text));
      }
      if (i + 1 == tokens.size()) return Error::text("missing redirection target");
      // Whatever follows is the target, an operator's text included.
      std::string target = expandShellWord(tokens[++i].text);
      if (t.text == "<") {
        cmd.input = std::move(target);
      } else {
        cmd.output = std::move(target);
        cmd.append = t.text == ">>";
      }
      continue;
    }
    if (prefix) {
      if (std::optional<ShellAssignmentPair> a = shellAssignment(t.text)) {
        a->value = expandShellWord(a->value);
        cmd.assignments.push_back(std::move(*a));
        continue;
      }
      prefix = false;
    }
    cmd.args.push_back(expandShellWord(t.text));
  }
  return cmd;
}

}  // namespace kez
