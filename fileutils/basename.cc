// basename and dirname: purely lexical; each result is written as soon as it
// is known, so the lines before a failing write stay written.
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/basename.h"
#include "fileutils/fileutils_applets.h"

#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

extern const char kBasenameHelp[] =
    "Usage: basename NAME [SUFFIX]\n"
    "       basename -a [-s SUFFIX] NAME...\n"
    "Print the final component of each NAME.\n\n"
    "Options:\n"
    "  -a        accept more than one NAME\n"
    "  -s SUFFIX strip SUFFIX from the end of each NAME (turns on -a)\n"
    "  --help    show this help";

extern const char kDirnameHelp[] =
    "Usage: dirname NAME...\n"
    "Print the leading path of each NAME, dropping the final component.\n\n"
    "Options:\n"
    "  --help    show this help";

namespace {

// The last component of name after trailing slashes are dropped; "/" for a
// name of slashes only, "" for an empty name.
std::string_view baseOf(std::string_view name) {
  if (name.empty()) return name;
  size_t end = name.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  name = name.substr(0, end + 1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Writes lines one at a time; false after reporting a failed write.
bool writeLines(std::string_view applet, const std::vector<std::string>& lines) {
  Writer out(1, 0);
  for (const std::string& s : lines) {
    std::string line = s + "\n";
    if (Error e = out.write(line).err()) {
      fatalf(applet, "write error: %s", e.str().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

std::string parentPath(std::string_view name) {
  size_t end = name.find_last_not_of('/');
  if (end == std::string_view::npos) return name.empty() ? "." : "/";
  name = name.substr(0, end + 1);
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  name = name.substr(0, slash);
  end = name.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  return std::string(name.substr(0, end + 1));
}

int cmdBasename(Args args) {
  bool multiple = false, options = true, haveSuffix = false;
  std::string suffix;
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options) {
      names.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "-a" || a == "--multiple") {
      multiple = true;
    } else if (a == "-s" || a == "--suffix") {
      if (i + 1 >= args.size()) {
        fatalf("basename", "option requires an argument -- 's'");
        return 1;
      }
      suffix = args[++i];
      haveSuffix = multiple = true;
    } else if (a.size() >= 9 && a.starts_with("--suffix=")) {
      suffix = a.substr(9);
      haveSuffix = multiple = true;
    } else if (a.size() > 1 && a[0] == '-') {
      fatalf("basename", "invalid option %s", quote(a).c_str());
      return 1;
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) {
    fatalf("basename", "missing operand");
    return 1;
  }
  if (!multiple) {
    if (names.size() > 2) {
      fatalf("basename", "extra operand %s", quote(names[2]).c_str());
      return 1;
    }
    if (names.size() == 2) {
      suffix = names[1];
      haveSuffix = true;
      names.pop_back();
    }
  }
  std::vector<std::string> bases;
  for (const std::string& n : names) {
    std::string_view b = baseOf(n);
    if (haveSuffix && b != suffix && b.ends_with(suffix)) b.remove_suffix(suffix.size());
    bases.emplace_back(b);
  }
  return writeLines("basename", bases) ? 0 : 1;
}

int cmdDirname(Args args) {
  std::vector<std::string> names;
  bool options = true;
  for (const std::string& a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      fatalf("dirname", "invalid option %s", quote(a).c_str());
      return 1;
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) {
    fatalf("dirname", "missing operand");
    return 1;
  }
  std::vector<std::string> parents;
  for (const std::string& n : names) parents.push_back(parentPath(n));
  return writeLines("dirname", parents) ? 0 : 1;
}

}  // namespace kez
