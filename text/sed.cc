// sed: runs a script of s, d, p, q and = commands over the lines of its
// inputs, read as one stream (line numbers run on across files).
//
// The script is parsed whole before any input is opened. Lines are copied
// into a reused pattern-space string; "$" addresses make the stream read one
// line ahead so that the last line is known while it is processed. Patterns
// without operators skip the engine and are searched as byte strings.
#include "text/sed.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/quote.h"
#include "frame/read_input.h"
#include "frame/unicode.h"
#include "text/posix_regex.h"
#include "text/text_applets.h"

namespace kez {

// A const at namespace scope has internal linkage by default; extern makes this text reachable
// from other source files.
extern const char kSedHelp[] =
    "Usage: sed [OPTION]... SCRIPT [FILE]...\n"
    "Apply a focused stream-editing language to input lines.\n"
    "\n"
    "Options:\n"
    "  -n        suppress default output\n"
    "  -e SCRIPT add a script\n"
    "  -f FILE   read a script from FILE\n"
    "  -E/-r     use POSIX extended regular-expression syntax (the default is BRE)\n"
    "  --help    show this help\n"
    "\n"
    "Supported commands are s/// with g, p, and i flags, d, p, q, and =.\n"
    "Line-number, $, /REGEX/, and two-address ranges are supported. Regex\n"
    "backreferences in patterns are rejected because RE2 cannot implement them.";

namespace {

constexpr const char* kApplet = "sed";

// Decides whether the bytes of p stand for themselves under the chosen syntax. Characters such as
// + and ( are operators in extended syntax but plain in basic syntax, so "a+b" takes the byte
// search in BRE and the engine in ERE. An empty pattern is left to the engine.
bool isLiteralPattern(std::string_view p, bool extended) {
  if (p.empty()) return false;
  const char* special = extended ? "\\.[*^$+?(){}|" : "\\.[*^$";
  for (char c : p)
    if (std::strchr(special, c) != nullptr || c == '\0') return false;
  // Invalid UTF-8 would mean other characters to the engine than the bytes.
  for (size_t i = 0; i < p.size();) {
    size_t len = 1;
    if (static_cast<unsigned char>(p[i]) >= 0x80 && decodeRune(p, i, &len) == kReplacementRune)
      return false;
    i += len;
  }
  return true;
}

void skipBlanks(std::string_view s, size_t* pos) {
  while (*pos < s.size() && (s[*pos] == ' ' || s[*pos] == '\t')) ++*pos;
}

// The end of the script counts as a terminator, so the last command needs no semicolon or newline.
bool commandEnd(std::string_view s, size_t pos) {
  return pos >= s.size() || s[pos] == ';' || s[pos] == '\n';
}

}  // namespace

// ---- Patterns ---------------------------------------------------------------

SedPattern::SedPattern(std::unique_ptr<RE2> re, std::unique_ptr<LiteralFinder> literal)
    : re_(std::move(re)), literal_(std::move(literal)) {}

bool SedPattern::search(std::string_view text) const {
  if (literal_) return literal_->find(text.data(), text.size()) != nullptr;
  // Asking for no submatches lets RE2 stop as soon as a match is certain, without working out
  // where it begins.
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                    nullptr, 0);
}

// Finds the first match at or after pos and fills groups[0] to groups[n-1], so n must be at least
// 1. The results are views into text, which must stay unchanged while they are in use.
bool SedPattern::find(std::string_view text, size_t pos, re2::StringPiece* groups, int n) const {
  if (literal_) {
    if (pos > text.size()) return false;
    const char* at = literal_->find(text.data() + pos, text.size() - pos);
    if (at == nullptr) return false;
    groups[0] = re2::StringPiece(at, literal_->needle().size());
    // A literal has no groups of its own; a null data pointer marks them as unset, which
    // sedSubstitute tests for.
    for (int i = 1; i < n; ++i) groups[i] = re2::StringPiece();
    return true;
  }
  // The engine gets the whole text with a start offset, not a cut-off tail, so ^ still refers to
  // the real start of the line. With a tail, s/^a//g on "aaa" would remove all three letters
  // instead of one.
  return re_->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                    groups, n);
}

Result<std::shared_ptr<SedPattern>> compileSedPattern(std::string_view pattern, bool extended,
                                                      bool ignoreCase) {
  Result<std::shared_ptr<SedPattern>> r;
  // The RE2 object is built even when the literal search will be used, so syntax errors are
  // reported the same way for both.
  Result<std::unique_ptr<RE2>> c =
      compilePOSIXRegexp(pattern, extended ? kSyntaxERE : kSyntaxBRE, ignoreCase);
  if (c.err) {
    r.err = c.err;
    return r;
  }
  std::unique_ptr<LiteralFinder> literal;
  // The literal search compares exact bytes, so a case-insensitive pattern has to use the engine.
  if (!ignoreCase && isLiteralPattern(pattern, extended))
    literal = std::make_unique<LiteralFinder>(std::string(pattern));
  r.value = std::make_shared<SedPattern>(std::move(c.value), std::move(literal));
  return r;
}

// ---- Addresses ----------------------------------------------------------------

bool SedAddress::matches(std::string_view text, int64_t lineNumber, bool isLast) const {
  // Parsed line addresses start at 1, which leaves 0 free to mean that no line number was given.
  if (line > 0) return lineNumber == line;
  if (last) return isLast;
  if (regex) return regex->search(text);
  return true;
}

bool SedCommand::inAddress(std::string_view text, int64_t lineNumber, bool isLast) {
  if (!hasFirst) return true;
  if (!hasSecond) return first.matches(text, lineNumber, isLast);
  bool wasActive = inRange;
  if (!inRange) {
    if (!first.matches(text, lineNumber, isLast)) return false;
    inRange = true;
  }
  if (second.line > 0) {
    if (lineNumber >= second.line) inRange = false;
  } else if (second.last) {
    if (isLast) inRange = false;
  } else if (wasActive && second.regex && second.regex->search(text)) {
    inRange = false;
  }
  return true;
}

// Reading ahead is needed for "$" alone. Without it runSed takes one line at a time, so q stops
// before another line is requested from the stream.
bool sedNeedsLastAddress(const std::vector<SedCommand>& commands) {
  for (const SedCommand& c : commands)
    if ((c.hasFirst && c.first.last) || (c.hasSecond && c.second.last)) return true;
  return false;
}

// ---- Parsing ------------------------------------------------------------------

Result<std::string> readSedDelimited(std::string_view script, size_t pos, char delimiter,
                                     size_t* next) {
  // Collects text from pos up to the first unescaped delimiter and sets *next just past it. On
  // failure *next is left alone.
  Result<std::string> r;
  while (pos < script.size()) {
    char c = script[pos];
    // An escaped delimiter loses its backslash, so s,a\,b,X, has the pattern "a,b"; other pairs
    // are kept whole for the later parsers. Taking two characters at once also means that in \\/
    // the second backslash does not escape the slash.
    if (c == '\\' && pos + 1 < script.size()) {
      if (script[pos + 1] != delimiter) r.value += c;
      r.value += script[pos + 1];
      pos += 2;
      continue;
    }
    if (c == delimiter) {
      *next = pos + 1;
      return r;
    }
    r.value += c;
    ++pos;
  }
  r.err = Error::text("unterminated expression");
  return r;
}

// Finding no address is not an error: found stays false and next equals pos, so the caller goes on
// to read a command there. Errors are kept for an address that starts but cannot be completed.
Result<SedAddressParse> parseSedAddress(std::string_view script, size_t pos, bool extended) {
  Result<SedAddressParse> r;
  r.value.next = pos;
  if (pos >= script.size()) return r;
  char c = script[pos];
  if (c == '$') {
    r.value.address.last = true;
    r.value.next = pos + 1;
    r.value.found = true;
    return r;
  }
  if (c == '/') {
    size_t next = 0;
    Result<std::string> text = readSedDelimited(script, pos + 1, '/', &next);
    if (text.err) {
      r.err = text.err;
      return r;
    }
    Result<std::shared_ptr<SedPattern>> re = compileSedPattern(text.value, extended, false);
    if (re.err) {
      r.err = Error::text("invalid address regular expression: " + re.err.str());
      return r;
    }
    r.value.address.regex = std::move(re.value);
    r.value.next = next;
    r.value.found = true;
    return r;
  }
  if (c >= '0' && c <= '9') {
    size_t end = pos;
    while (end < script.size() && script[end] >= '0' && script[end] <= '9') ++end;
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(script.data() + pos, script.data() + end, n);
    // Zero is refused because matches() reads it as "no line number". A number too large for
    // int64_t is reported by from_chars and fails here too.
    if (ec != std::errc() || ptr != script.data() + end || n < 1) {
      r.err = Error::text("invalid line address");
      return r;
    }
    r.value.address.line = n;
    r.value.next = end;
    r.value.found = true;
  }
  return r;
}

// Rewrites a sed replacement into the template form that parseSedTemplate reads, where ${n} is a
// group and $$ a dollar sign. For example, [&]\1$ becomes [${0}]${1}$$.
std::string sedReplacement(std::string_view repl) {
  std::string t;
  t.reserve(repl.size() + 8);
  auto literal = [&t](char c) {
    // Doubling keeps user text from being taken for a group: a typed ${1} becomes $${1}, which
    // parses back to those same four characters.
    if (c == '$') t += '$';
    t += c;
  };
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '&') {
      t += "${0}";
    } else if (c == '\\' && i + 1 < repl.size()) {
      char d = repl[++i];
      if (d >= '0' && d <= '9') {
        t += "${";
        t += d;
        t += '}';
      } else if (d == '&') {
        t += '&';
      } else {
        t += '\\';
        literal(d);
      }
    } else {
      literal(c);
    }
  }
  return t;
}

// Splits a template into literal runs and group references, so the digits are decoded once per
// script and not for every match. A negative group number marks a literal piece.
std::vector<SedTemplatePiece> parseSedTemplate(std::string_view tmpl) {
  std::vector<SedTemplatePiece> pieces;
  auto lit = [&pieces](char c) {
    // Neighbouring literal characters share one piece; a new one starts at the beginning or after
    // a group.
    if (pieces.empty() || pieces.back().group >= 0) pieces.push_back({});
    pieces.back().text += c;
  };
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // The doubled dollar is tested first and consumes both characters, so in $$${1} the third
    // dollar starts a real group reference.
    if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
      lit('$');
      ++i;
    } else if (tmpl[i] == '$' && i + 3 < tmpl.size() && tmpl[i + 1] == '{' && tmpl[i + 2] >= '0' &&
               tmpl[i + 2] <= '9' && tmpl[i + 3] == '}') {
      pieces.push_back({std::string(), tmpl[i + 2] - '0'});
      // Skips three of the four characters of ${n}; the loop's own increment skips the fourth.
      i += 3;
    } else {
      lit(tmpl[i]);
    }
  }
  return pieces;
}

// Parses one script into commands, in order. Each round skips separators and comments, then reads
// up to two addresses, an optional "!", and the command letter with its arguments.
Result<std::vector<SedCommand>> parseSedScript(std::string_view s, bool extended) {
  Result<std::vector<SedCommand>> r;
  auto fail = [&r](std::string msg) {
    r.err = Error::text(msg);
    // Commands parsed before the error are dropped, so a failed result carries no partial script.
    r.value.clear();
    return r;
  };
  size_t pos = 0;
  for (;;) {
    while (pos < s.size()) {
      char c = s[pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == ';') {
        ++pos;
      } else if (c == '#') {
        while (pos < s.size() && s[pos] != '\n') ++pos;
      } else {
        break;
      }
    }
    if (pos >= s.size()) break;

    SedCommand cmd;
    // With no address, pos stays where it is and the command letter is read from there.
    Result<SedAddressParse> a1 = parseSedAddress(s, pos, extended);
    if (a1.err) return fail(a1.err.str());
    if (a1.value.found) {
      cmd.hasFirst = true;
      cmd.first = std::move(a1.value.address);
      pos = a1.value.next;
      skipBlanks(s, &pos);
      if (pos < s.size() && s[pos] == ',') {
        Result<SedAddressParse> a2 = parseSedAddress(s, pos + 1, extended);
        if (a2.err || !a2.value.found) return fail("invalid second address");
        cmd.hasSecond = true;
        cmd.second = std::move(a2.value.address);
        pos = a2.value.next;
      }
    }
    skipBlanks(s, &pos);
    if (pos < s.size() && s[pos] == '!') {
      cmd.negated = true;
      ++pos;
      skipBlanks(s, &pos);
      if (pos < s.size() && s[pos] == '!') return fail("multiple '!'s");
    }
    if (pos >= s.size()) return fail("missing command");
    char k = s[pos++];
    switch (k) {
      case '=':
      case 'd':
      case 'p':
      case 'q':
        if (!commandEnd(s, pos))
          return fail("extra characters after command " + quoteByte(static_cast<unsigned char>(k)));
        break;
      case 's': {
        if (pos >= s.size() || s[pos] == '\n') return fail("missing substitution delimiter");
        char delim = s[pos++];
        // pos is passed by value as the start and by address as the result, so the callee's own
        // copy is unaffected when the result is stored. The middle delimiter both ends the pattern
        // and starts the replacement.
        Result<std::string> pat = readSedDelimited(s, pos, delim, &pos);
        if (pat.err) return fail(pat.err.str());
        Result<std::string> repl = readSedDelimited(s, pos, delim, &pos);
        if (repl.err) return fail(repl.err.str());
        bool icase = false;
        while (!commandEnd(s, pos)) {
          char f = s[pos++];
          if (f == ' ' || f == '\t') continue;
          if (f == 'g') {
            cmd.global = true;
          } else if (f == 'p') {
            cmd.printOnChange = true;
          } else if (f == 'i' || f == 'I') {
            icase = true;
          } else {
            return fail("unsupported substitution flag " +
                        quoteByte(static_cast<unsigned char>(f)));
          }
        }
        // Compilation waits until the flags are read, because i changes how the pattern is
        // compiled.
        Result<std::shared_ptr<SedPattern>> re = compileSedPattern(pat.value, extended, icase);
        if (re.err) return fail("invalid regular expression: " + re.err.str());
        cmd.regex = std::move(re.value);
        cmd.replacement = sedReplacement(repl.value);
        cmd.pieces = parseSedTemplate(cmd.replacement);
        int maxGroup = 0;
        for (const SedTemplatePiece& p : cmd.pieces) maxGroup = std::max(maxGroup, p.group);
        // Requests no more groups than the template uses and the pattern has, plus one for the
        // whole match. With two groups in the pattern and only \1 in the replacement this is 2.
        // References are single digits, so the result cannot exceed 10, the size of the array in
        // sedSubstitute.
        cmd.submatches = std::min(maxGroup, cmd.regex->groupCount()) + 1;
        break;
      }
      default: return fail("unsupported command " + quoteByte(static_cast<unsigned char>(k)));
    }
    cmd.kind = k;
    r.value.push_back(std::move(cmd));
  }
  return r;
}

// ---- Substitution -------------------------------------------------------------

bool sedSubstitute(const SedCommand& cmd, std::string& text, std::string& scratch) {
  // Builds the new line in scratch and swaps it in at the end. It returns false, with text
  // untouched, when nothing matches.
  re2::StringPiece g[10];
  const int n = cmd.submatches;
  // t and the groups point into text, so text must not change before the final swap.
  const std::string_view t = text;
  if (!cmd.regex->find(t, 0, g, n)) return false;
  scratch.clear();
  size_t lastMatchEnd = 0, searchPos = 0;
  for (;;) {
    // Group positions are recovered by pointer difference, which works because find returns views
    // into t.
    size_t a0 = static_cast<size_t>(g[0].data() - t.data());
    size_t a1 = a0 + g[0].size();
    scratch.append(t.data() + lastMatchEnd, a0 - lastMatchEnd);
    // An empty match right after the previous match is not a match of its own.
    if (a1 > lastMatchEnd || a0 == 0) {
      // A group that took no part in the match, or that the pattern does not have, adds nothing.
      for (const SedTemplatePiece& p : cmd.pieces) {
        if (p.group < 0) {
          scratch += p.text;
        } else if (p.group < n && g[p.group].data() != nullptr) {
          scratch.append(g[p.group].data(), g[p.group].size());
        }
      }
    }
    lastMatchEnd = a1;
    if (!cmd.global) break;
    size_t width = 0;
    if (searchPos < t.size()) decodeRune(t, searchPos, &width);
    if (searchPos + width > a1) {
      searchPos += width;
    } else if (searchPos + 1 > a1) {
      ++searchPos;
    } else {
      searchPos = a1;
    }
    // A search position equal to the size is still tried, since an empty match may sit at the very
    // end.
    if (searchPos > t.size() || !cmd.regex->find(t, searchPos, g, n)) break;
  }
  scratch.append(t.data() + lastMatchEnd, t.size() - lastMatchEnd);
  // Swapping hands the old buffer to scratch, so later lines reuse the memory of both strings.
  text.swap(scratch);
  return true;
}

// ---- Input stream -------------------------------------------------------------

SedStream::SedStream(std::vector<std::string> names) : names_(std::move(names)) {}

// A destructor cannot report the close error, so a caller that needs it calls close() first.
SedStream::~SedStream() { (void)close(); }

Error SedStream::close() {
  if (!open_) return Error();
  // Cleared before the close, so a second call does nothing even if the first one failed.
  open_ = false;
  return in_.close();
}

// Reads one more block behind the unread bytes. False means an error, stored in err_; end of file
// returns true and sets eof_. The bytes may move, so positions held by the caller must be
// recomputed.
bool SedStream::fill() {
  // The unread rest (a partial line) moves to the front so that every read
  // gets a whole block; the buffer doubles only for a line longer than it.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // After the move, a full buffer consists entirely of one unfinished line. The first call also
  // lands here, with no buffer yet and nothing to copy.
  if (end_ == cap_) {
    size_t ncap = cap_ == 0 ? kBlock : cap_ * 2;
    std::unique_ptr<char[]> nb(new char[ncap]);
    if (end_ > 0) std::memcpy(nb.get(), buf_.get(), end_);
    buf_ = std::move(nb);
    cap_ = ncap;
  }
  size_t want = cap_ - end_;
  Error e;
  ssize_t n = in_.read(buf_.get() + end_, want, &e);
  if (n < 0) {
    (void)close();
    err_ = Error::wrap(current_, e);
    return false;
  }
  if (n == 0) {
    eof_ = true;
  } else {
    end_ += static_cast<size_t>(n);
  }
  return true;
}

// Delivers the next line without its newline, opening the named inputs one after another as they
// are needed. False means either the end of the last input or a failure, which the caller tells
// apart through err(). After an error, further calls keep returning false.
bool SedStream::next(std::string* line, bool* hadNewline) {
  if (err_) return false;
  // Marks how far the newline search has got, so a line spanning many blocks is not scanned again
  // from its start after each read.
  size_t searched = start_;
  for (;;) {
    if (!open_) {
      if (nextName_ >= names_.size()) return false;
      current_ = names_[nextName_++];
      Result<Input> in = openInput(current_);
      if (in.err) {
        err_ = Error::wrap(current_, in.err);
        return false;
      }
      in_ = std::move(in.value);
      open_ = true;
      eof_ = false;
      start_ = end_ = 0;
      searched = 0;
    }
    if (end_ > searched) {
      const void* nl = std::memchr(buf_.get() + searched, '\n', end_ - searched);
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
        line->assign(buf_.get() + start_, at - start_);
        *hadNewline = true;
        start_ = at + 1;
        return true;
      }
      searched = end_;
    }
    if (eof_) {
      size_t pending = end_ - start_;
      // The file is closed before its unterminated last line is handed out, so a close failure is
      // reported in place of that line.
      Error e = close();
      if (e) {
        err_ = Error::wrap(current_, e);
        return false;
      }
      if (pending > 0) {
        line->assign(buf_.get() + start_, pending);
        *hadNewline = false;
        start_ = end_;
        return true;
      }
      // Nothing is left of this input, either because it was empty or because it ended in a
      // newline, so the loop opens the next name.
      continue;
    }
    // fill() may shift the data to the front, so the search position is kept relative to start_.
    // With start_ 100 and searched 150, the offset of 50 makes it resume at 50 once start_ is 0.
    size_t offset = searched - start_;
    if (!fill()) return false;
    searched = start_ + offset;
  }
}

// The newline is written back only if the input had one, so a last line without it stays that way.
Error writeSedLine(Writer& out, std::string_view text, bool hadNewline) {
  out.write(text);
  if (hadNewline) out.put('\n');
  return out.err();
}

// ---- The applet ---------------------------------------------------------------

namespace {

// Runs the commands over the stream and returns the exit status. The commands are taken by
// non-const reference because ranges keep their state in them between lines.
int runSed(std::vector<SedCommand>& cmds, bool quiet, std::vector<std::string> files) {
  Writer out(1, 4096);
  SedStream stream(std::move(files));
  const bool needLast = sedNeedsLastAddress(cmds);
  std::string cur, nxt, scratch;
  bool curNl = false, nxtNl = false;

  auto streamFailed = [&]() {
    // What earlier lines produced still goes out before the message.
    (void)out.flush();
    return reportError(kApplet, stream.err());
  };
  auto writeFailed = [&]() { return reportError(kApplet, writeError(out.err())); };

  bool have = stream.next(&cur, &curNl);
  if (!have && stream.err()) return streamFailed();
  int64_t lineNumber = 0;
  while (have) {
    bool haveNext = false, isLast = false;
    if (needLast) {
      // If reading ahead fails, the current line is not processed, since it is unknown whether it
      // was the last.
      haveNext = stream.next(&nxt, &nxtNl);
      if (!haveNext && stream.err()) return streamFailed();
      isLast = !haveNext;
    }
    ++lineNumber;
    bool deleted = false, quit = false;
    for (SedCommand& c : cmds) {
      if (!c.selected(cur, lineNumber, isLast)) continue;
      switch (c.kind) {
        case '=': {
          // A positive int64_t has at most 19 digits, so 24 bytes leave room for the newline.
          char num[24];
          auto res = std::to_chars(num, num + sizeof num, lineNumber);
          *res.ptr++ = '\n';
          out.write(std::string_view(num, static_cast<size_t>(res.ptr - num)));
          break;
        }
        case 'd': deleted = true; break;
        case 'p':
          if (writeSedLine(out, cur, curNl)) return writeFailed();
          break;
        case 'q': quit = true; break;
        case 's':
          // The tests run in order: the substitution happens first, the p flag counts only if it
          // changed something, and the branch is taken only when that write fails. Later commands
          // see the changed line.
          if (sedSubstitute(c, cur, scratch) && c.printOnChange && writeSedLine(out, cur, curNl))
            return writeFailed();
          break;
      }
      // The break inside the switch leaves just the switch; this one skips the remaining commands
      // for the line.
      if (deleted || quit) break;
    }
    // After q the current line is still printed, unless output is suppressed, and the loop ends
    // afterwards.
    if (!deleted && !quiet && writeSedLine(out, cur, curNl)) return writeFailed();
    if (quit) break;
    if (needLast) {
      // The line read ahead becomes the current one by swapping, which avoids a copy and keeps
      // both buffers.
      cur.swap(nxt);
      curNl = nxtNl;
      have = haveNext;
    } else {
      have = stream.next(&cur, &curNl);
      if (!have && stream.err()) return streamFailed();
    }
  }
  // After q an input may still be open. Its close error is held back until the output is flushed,
  // and a write failure takes precedence over it.
  Error closeErr = stream.close();
  if (out.flush()) return writeFailed();
  if (closeErr) return reportError(kApplet, closeErr);
  return 0;
}

}  // namespace

namespace {

struct SedOptions {
  bool quiet = false, extended = false;
  std::vector<std::string> scripts, files;
};

constexpr int kScriptText = kArgFirstFreeId, kScriptFile = kArgFirstFreeId + 1;

constexpr LongOption kSedLongs[] = {
    {"--quiet", 'n'},
    {"--silent", 'n'},
    {"--regexp-extended", 'E'},
    {"--expression", 'e', ArgValue::kSeparate},
    {"--file", 'f', ArgValue::kSeparate},
};

Result<SedOptions> parseSedOptions(const Args& args) {
  SedOptions o;
  // Without -e or -f the first operand is the script, and the options end
  // there; with them, options and files may mix.
  bool scriptOperand = false;
  // Handles the words that the plain option syntax does not cover: attached values such as
  // -es/a/b/ and the script operand. It consults o.scripts, which the loop below fills as options
  // are met, so in "-e p file" the word file is no longer taken for the script.
  auto special = [&](std::string_view w) {
    if (scriptOperand) return kArgOperand;
    if (w.size() > 2 && w[0] == '-' && w[1] == 'e') return kScriptText;  // -eSCRIPT
    if (w.size() > 2 && w[0] == '-' && w[1] == 'f') return kScriptFile;  // -fFILE
    if (o.scripts.empty() && (w.size() < 2 || w[0] != '-')) {
      scriptOperand = true;
      return kArgOperand;
    }
    return kArgPass;
  };
  const ArgSyntax syntax = {
      .letters = "nEref",
      .valueLetters = "ef",
      .longs = kSedLongs,
      .clusters = false,
      .special = special,
      .invalidWord = "invalid option %q",
  };
  ArgWalker w(args, syntax);
  while (w.next()) {
    switch (w.id()) {
      case 'n': o.quiet = true; break;
      case 'E':
      case 'r': o.extended = true; break;
      case 'e': o.scripts.push_back(w.value()); break;
      // The value is the whole word here, so the leading -e is cut off.
      case kScriptText: o.scripts.push_back(w.value().substr(2)); break;
      case 'f':
      case kScriptFile: {
        std::string name = w.id() == 'f' ? w.value() : w.value().substr(2);
        Result<std::string> text = readInputBytes(name);
        if (text.err) return Error::wrap(name, text.err);
        o.scripts.push_back(std::move(text.value));
        break;
      }
    }
  }
  if (w.failed()) return w.error();
  o.files = w.takeOperands();
  // With no script from an option, the first operand becomes the script and the remaining ones are
  // the input files.
  if (o.scripts.empty()) {
    if (o.files.empty()) return Error::text("missing script");
    o.scripts.push_back(std::move(o.files.front()));
    o.files.erase(o.files.begin());
  }
  if (o.files.empty()) o.files.push_back("-");
  return o;
}

}  // namespace

int cmdSed(std::vector<std::string> args) {
  Result<SedOptions> parsed = parseSedOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  SedOptions& o = parsed.value;
  std::vector<SedCommand> cmds;
  // Each script is parsed on its own, so a command cannot begin in one -e and end in the next. The
  // commands are then joined in the order given.
  for (const std::string& s : o.scripts) {
    Result<std::vector<SedCommand>> p = parseSedScript(s, o.extended);
    if (p.err) return reportError(kApplet, p.err);
    for (SedCommand& c : p.value) cmds.push_back(std::move(c));
  }
  return runSed(cmds, o.quiet, std::move(o.files));
}

}  // namespace kez
