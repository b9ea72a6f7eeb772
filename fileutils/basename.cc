// basename and dirname: purely lexical; each result is written as soon as it
// is known, so the lines before a failing write stay written.
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/basename.h"
#include "fileutils/fileutils_applets.h"

#include "frame/applet.h"
#include "frame/args.h"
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
  // This test must come first: the search below also finds nothing in an empty name, which would
  // then come out as "/".
  if (name.empty()) return name;
  size_t end = name.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  name = name.substr(0, end + 1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Writes lines one at a time, up to the first failed write.
Error writeLines(const std::vector<std::string>& lines) {
  Writer out(1, 0);
  for (const std::string& s : lines) {
    std::string line = s + "\n";
    if (Error e = out.write(line).err()) return e;
  }
  return {};
}

// Filled by parseBasenameOptions; cmdBasename may then move a second plain operand from names into
// suffix. haveSuffix is set on either route.
struct BasenameOptions {
  bool multiple = false, haveSuffix = false;
  std::string suffix;
  std::vector<std::string> names;
};

// The long names carry the letter of their short form, so --suffix=.c reaches the parser's switch
// as 's' and needs no case of its own.
constexpr LongOption kBasenameLongs[] = {
    {"--multiple", 'a'},
    {"--suffix", 's', ArgValue::kRequired},
};
const ArgSyntax kBasenameSyntax{.letters = "as",
                                .valueLetters = "s",
                                .longs = kBasenameLongs,
                                .clusters = false,
                                .letterAsWord = true};
const ArgSyntax kDirnameSyntax{.clusters = false, .letterAsWord = true};

Result<BasenameOptions> parseBasenameOptions(const Args& args) {
  ArgWalker w(args, kBasenameSyntax);
  BasenameOptions o;
  while (w.next()) {
    switch (w.id()) {
      // A repeated suffix option overwrites the earlier value: -s .c --suffix .h strips only .h.
      case 's':
        o.suffix = w.value();
        o.haveSuffix = true;
        [[fallthrough]];  // a suffix turns on -a
      case 'a': o.multiple = true; break;
    }
  }
  // The loop also ends on a bad option, so failure is checked before the operands are used.
  if (w.failed()) return w.error();
  o.names = w.takeOperands();
  return o;
}

// dirname takes no options; its names.
Result<Args> parseDirnameOptions(const Args& args) {
  ArgWalker w(args, kDirnameSyntax);
  if (w.next()) return w.unknown();
  if (w.failed()) return w.error();
  return w.takeOperands();
}

}  // namespace

// Works from the right in three cuts. For "//a//b//", dropping trailing slashes leaves "//a//b",
// cutting at the last slash leaves "//a/", and trimming again gives "//a".
std::string parentPath(std::string_view name) {
  size_t end = name.find_last_not_of('/');
  if (end == std::string_view::npos) return name.empty() ? "." : "/";
  name = name.substr(0, end + 1);
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  name = name.substr(0, slash);
  end = name.find_last_not_of('/');
  // What stood before the slash was empty or slashes only, as for "/usr" and "//a", so the parent
  // is the root.
  if (end == std::string_view::npos) return "/";
  return std::string(name.substr(0, end + 1));
}

int cmdBasename(Args args) {
  Result<BasenameOptions> parsed = parseBasenameOptions(args);
  if (!parsed.ok()) return reportError("basename", parsed.err);
  BasenameOptions& o = parsed.value;
  if (o.names.empty()) return reportError("basename", Error::text("missing operand"));
  // Without -a a second operand is the suffix, not a name. It is popped so that the loop below
  // sees a single name; a third operand is refused.
  if (!o.multiple) {
    if (o.names.size() > 2)
      return reportError("basename",
                         Error::text(strf("extra operand %s", quote(o.names[2]).c_str())));
    if (o.names.size() == 2) {
      o.suffix = o.names[1];
      o.haveSuffix = true;
      o.names.pop_back();
    }
  }
  std::vector<std::string> bases;
  for (const std::string& n : o.names) {
    std::string_view b = baseOf(n);
    // A name equal to the suffix is kept whole, so ".c" with suffix ".c" does not become an empty
    // line. The match is made after trailing slashes are gone: "dir/a.c/" with "c" gives "a.". An
    // empty suffix removes nothing.
    if (o.haveSuffix && b != o.suffix && b.ends_with(o.suffix)) b.remove_suffix(o.suffix.size());
    bases.emplace_back(b);
  }
  if (Error e = writeLines(bases)) return reportError("basename", writeError(e));
  return 0;
}

int cmdDirname(Args args) {
  Result<Args> names = parseDirnameOptions(args);
  if (!names.ok()) return reportError("dirname", names.err);
  if (names.value.empty()) return reportError("dirname", Error::text("missing operand"));
  std::vector<std::string> parents;
  // An empty operand is no error here: parentPath turns it into ".".
  for (const std::string& n : names.value) parents.push_back(parentPath(n));
  if (Error e = writeLines(parents)) return reportError("dirname", writeError(e));
  return 0;
}

}  // namespace kez
