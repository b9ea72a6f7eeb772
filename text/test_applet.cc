// test and [: evaluate a conditional expression over the argument words and
// answer by exit status only (0 true, 1 false, 2 error). Short word lists are
// decided by their count first, so that operator-looking words such as "-n"
// or "=" can still be tested as plain strings; everything else goes through
// a recursive-descent parser with -o below -a below ! below primaries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/stat_fields.h"
#include "frame/terminal.h"
#include "text/text_applets.h"

namespace kez {

extern const char kTestHelp[] =
    "Usage: test EXPRESSION\n"
    "Evaluate EXPRESSION and return success when it is true.\n"
    "\n"
    "Operators:\n"
    "  -e/-f/-d/-L FILE       exists/regular/directory/symbolic link\n"
    "  -r/-w/-x/-s FILE       readable/writable/executable/nonempty\n"
    "  -n STRING, -z STRING   nonempty/empty string\n"
    "  STRING = STRING        equal (also ==); !=, <, and > are supported\n"
    "  INT -eq INT            numeric comparison (-ne, -lt, -le, -gt, -ge)\n"
    "  FILE -nt/-ot/-ef FILE  newer/older/same file\n"
    "  ! EXPR, EXPR -a EXPR, EXPR -o EXPR, ( EXPR )\n"
    "  --help                  show this help";

extern const char kBracketHelp[] =
    "Usage: [ EXPRESSION ]\n"
    "Evaluate a conditional expression. See \"test --help\" for operators.";

namespace {

// A truth value or the text of an evaluation error.
struct Truth {
  Truth(bool v) : value(v) {}  // NOLINT: a plain truth value converts
  Truth(bool v, std::string e) : value(v), err(std::move(e)) {}
  bool value = false;
  std::string err;
  bool failed() const { return !err.empty(); }
};

Truth fail(std::string msg) { return {false, std::move(msg)}; }

bool isTestUnary(std::string_view w) {
  static constexpr std::string_view kOps[] = {"-n", "-z", "-r", "-w", "-x", "-L", "-h", "-e",
                                              "-f", "-d", "-s", "-b", "-c", "-p", "-S", "-t"};
  for (auto op : kOps)
    if (w == op) return true;
  return false;
}

bool isTestBinary(std::string_view w) {
  static constexpr std::string_view kOps[] = {"=",   "==",  "!=",  "<",   ">",   "-eq", "-ne",
                                              "-lt", "-le", "-gt", "-ge", "-ef", "-nt", "-ot"};
  for (auto op : kOps)
    if (w == op) return true;
  return false;
}

bool statOk(const std::string& path, struct stat* st) { return stat(path.c_str(), st) == 0; }

Truth evalTestUnary(std::string_view op, const std::string& x) {
  struct stat st;
  if (op == "-n") return {!x.empty()};
  if (op == "-z") return {x.empty()};
  if (op == "-r") return {faccessat(AT_FDCWD, x.c_str(), R_OK, 0) == 0};
  if (op == "-w") return {faccessat(AT_FDCWD, x.c_str(), W_OK, 0) == 0};
  if (op == "-x") return {faccessat(AT_FDCWD, x.c_str(), X_OK, 0) == 0};
  if (op == "-L" || op == "-h") return {lstat(x.c_str(), &st) == 0 && S_ISLNK(st.st_mode)};
  if (op == "-t") {
    bool digitsOnly = !x.empty() && x.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly) return fail("invalid file descriptor " + quote(x));
    int fd = 0;
    auto [p, ec] = std::from_chars(x.data(), x.data() + x.size(), fd);
    if (ec != std::errc() || p != x.data() + x.size()) return {false};  // no such descriptor
    return {unixWinsize(fd).ok()};
  }
  if (!statOk(x, &st)) return {false};
  if (op == "-e") return {true};
  if (op == "-f") return {S_ISREG(st.st_mode)};
  if (op == "-d") return {S_ISDIR(st.st_mode)};
  if (op == "-s") return {st.st_size > 0};
  if (op == "-b") return {S_ISBLK(st.st_mode)};
  if (op == "-c") return {S_ISCHR(st.st_mode)};
  if (op == "-p") return {S_ISFIFO(st.st_mode)};
  if (op == "-S") return {S_ISSOCK(st.st_mode)};
  return {false};
}

// Compares modification times: -1, 0 or 1.
int compareMtime(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec ? -1 : 1;
  if (a.st_mtim.tv_nsec != b.st_mtim.tv_nsec) return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec ? -1 : 1;
  return 0;
}

Truth evalTestBinary(const std::string& l, std::string_view op, const std::string& r) {
  if (op == "=" || op == "==") return {l == r};
  if (op == "!=") return {l != r};
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  if (op == "<") return {l < r};
  if (op == ">") return {l > r};
  if (op == "-ef" || op == "-nt" || op == "-ot") {
    struct stat a, b;
    bool la = statOk(l, &a), rb = statOk(r, &b);
    if (op == "-ef") return {la && rb && sameFile(a, b)};
    if (op == "-nt") return {(la && !rb) || (la && rb && compareMtime(a, b) > 0)};
    return {(rb && !la) || (la && rb && compareMtime(a, b) < 0)};
  }
  int64_t x, y;
  if (!parseInt64(l, &x)) return fail("invalid integer " + quote(l));
  if (!parseInt64(r, &y)) return fail("invalid integer " + quote(r));
  if (op == "-eq") return {x == y};
  if (op == "-ne") return {x != y};
  if (op == "-lt") return {x < y};
  if (op == "-le") return {x <= y};
  if (op == "-gt") return {x > y};
  return {x >= y};  // -ge
}

// Evaluates one primary: a unary test, a binary test, or a plain word that is
// true when not empty. pos is advanced past what it uses.
Truth parsePrimary(const std::vector<std::string>& w, size_t& pos) {
  const std::string& word = w[pos++];
  if (isTestUnary(word)) {
    if (pos >= w.size()) return fail(word + " requires an operand");
    return evalTestUnary(word, w[pos++]);
  }
  if (pos < w.size() && isTestBinary(w[pos])) {
    const std::string& op = w[pos++];
    if (pos >= w.size()) return fail(op + " requires a right operand");
    return evalTestBinary(word, op, w[pos++]);
  }
  return {!word.empty()};
}

// The grammar is or := and { -o and }, and := not { -a not },
// not := ! not | primary, primary := ( or ) | test. It is evaluated with an
// explicit stack of open groups rather than by recursion, so that a long run
// of "(" or "!" words cannot exhaust the process stack. Every operand is
// evaluated; the first error ends the evaluation.
struct Group {
  bool orValue = false;  // the -o of the finished and-chains
  bool andValue = true;  // the and-chain being built
  bool negate = false;   // the "!" words before the next operand
};

Truth parseOr(const std::vector<std::string>& w, size_t& pos) {
  std::vector<Group> groups(1);
  auto take = [&](std::string_view word) {
    if (pos < w.size() && w[pos] == word) {
      ++pos;
      return true;
    }
    return false;
  };
  for (;;) {
    // An operand is expected.
    while (take("!")) groups.back().negate = !groups.back().negate;
    if (take("(")) {
      groups.emplace_back();
      continue;
    }
    if (pos >= w.size()) return fail("missing expression");
    Truth t = parsePrimary(w, pos);
    if (t.failed()) return t;
    bool value = t.value;
    // After an operand: an and/or continues the group, else the group ends.
    for (;;) {
      Group& g = groups.back();
      g.andValue = g.andValue && (value != g.negate);
      g.negate = false;
      if (take("-a")) break;
      if (take("-o")) {
        g.orValue = g.orValue || g.andValue;
        g.andValue = true;
        break;
      }
      value = g.orValue || g.andValue;
      if (groups.size() == 1) return {value};
      if (!take(")")) return fail("missing ')'");
      groups.pop_back();
    }
  }
}

Truth evaluate(const std::vector<std::string>& w) {
  switch (w.size()) {
    case 0: return {false};
    case 1: return {!w[0].empty()};
    case 2:
      if (w[0] == "!") return {w[1].empty()};
      break;
    case 3:
      if (isTestBinary(w[1])) return evalTestBinary(w[0], w[1], w[2]);
      break;
  }
  size_t pos = 0;
  Truth t = parseOr(w, pos);
  if (t.failed()) return t;
  if (pos < w.size()) return fail("unexpected operand " + quote(w[pos]));
  return t;
}

}  // namespace

int runTestExpression(std::string_view name, const std::vector<std::string>& words) {
  Truth t = evaluate(words);
  if (t.failed()) return reportError(name, Error::text(t.err), 2);
  return t.value ? 0 : 1;
}

int cmdTest(Args args) { return runTestExpression("test", args); }

int cmdBracket(Args args) {
  if (args.empty() || args.back() != "]") return reportError("[", Error::text("missing ']'"), 2);
  args.pop_back();
  return runTestExpression("[", args);
}

}  // namespace kez
