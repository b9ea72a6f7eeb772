#include "text/grep_match.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string_view>

#include "text/posix_regex.h"

namespace kez {

namespace {

std::atomic<bool> plainForced{false};

// The shortest required string worth a search of its own: shorter ones are
// in too many lines to spare the expression much.
constexpr size_t kRequiredLeast = 3;

std::string escapeFixed(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    if (re2Special(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The byte set an RE2 text stands for: "^"? then a bracket expression, a
// character, or a group of those joined by "|", then "$"?. The engine says
// which bytes the set holds; sets with bytes above ASCII, a newline or a
// carriage return (which lines lose at their end) are left to it.
std::unique_ptr<ByteSetPattern> byteSetOf(std::string_view text) {
  auto p = std::make_unique<ByteSetPattern>();
  if (!text.empty() && text.front() == '^') {
    p->atStart = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text.back() == '$' && (text.size() < 2 || text[text.size() - 2] != '\\')) {
    p->atEnd = true;
    text.remove_suffix(1);
  }
  // One item: a bracket expression, an escaped punctuation character or a
  // plain one.
  auto item = [&](size_t i) -> size_t {
    if (i >= text.size()) return 0;
    char c = text[i];
    if (c == '[') {
      size_t j = i + 1;
      if (j < text.size() && text[j] == '^') ++j;
      if (j < text.size() && text[j] == ']') ++j;
      while (j < text.size() && text[j] != ']') {
        // A member of several bytes is one character, which no single
        // byte matches: such sets are left to the engine.
        if (text[j] == '\\' || text[j] == '[' || static_cast<unsigned char>(text[j]) >= 0x80)
          return 0;
        ++j;
      }
      return j < text.size() ? j + 1 - i : 0;
    }
    if (c == '\\')
      return i + 1 < text.size() && std::ispunct(static_cast<unsigned char>(text[i + 1])) ? 2 : 0;
    if (static_cast<unsigned char>(c) >= 0x80 || re2Special(c)) return 0;
    return 1;
  };
  if (text.empty()) return nullptr;
  size_t len = item(0);
  if (len != text.size()) {
    if (text.size() < 3 || text.front() != '(' || text.back() != ')') return nullptr;
    for (size_t i = 1;;) {
      size_t k = item(i);
      if (k == 0) return nullptr;
      i += k;
      if (i == text.size() - 1) break;
      if (text[i] != '|') return nullptr;
      ++i;
    }
  }
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re("^(?:" + std::string(text) + ")$", o);
  if (!re.ok()) return nullptr;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    p->in[b] = RE2::FullMatch(re2::StringPiece(&c, 1), re);
    if (p->in[b] && (b >= 0x80 || c == '\n' || c == '\r')) return nullptr;
  }
  return p;
}

// The filter for one expression (joined, as compiled; single, the only
// pattern's RE2 text when there is one pattern).
RequiredFilter requiredFilterOf(const GrepMatchOptions& o, size_t patterns,
                                const std::string& single, const std::string& joined) {
  RequiredFilter r;
  constexpr size_t most = FoldedNeedles::kMost;
  // A folded fixed string of ASCII (with -w or -x the expression also looks
  // at its neighbours).
  std::string word;
  r.literal = o.ignoreCase && !o.words && !o.lines && patterns == 1 &&
              fixedStringOf(single, &word) && !word.empty() &&
              std::all_of(word.begin(), word.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80 && c != '\n' && c != '\r';
              });
  std::vector<std::string> plain;
  if (r.literal) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    plain = {word};
  } else {
    plain = requiredAlternatives(joined, o.ignoreCase, kRequiredLeast, most, true);
  }
  if (o.ignoreCase) {
    auto partners = std::make_unique<FoldPartnerFinder>(plain);
    if (partners->needed()) r.partners = std::move(partners);
  }
  // Without letters that have partners the strings serve any text.
  if (!r.partners) {
    if (!plain.empty()) r.any = std::make_unique<FoldedNeedles>(plain);
    return r;
  }
  r.plain = std::make_unique<FoldedNeedles>(plain);
  std::vector<std::string> any = requiredAlternatives(joined, true, kRequiredLeast, most);
  if (!any.empty()) r.any = std::make_unique<FoldedNeedles>(any);
  return r;
}

}  // namespace

void forceGrepPlainPath(bool plain) { plainForced.store(plain, std::memory_order_relaxed); }
bool grepPlainPathForced() { return plainForced.load(std::memory_order_relaxed); }

// ---- Choosing the path -----------------------------------------------------

Result<std::unique_ptr<GrepMatcher>> GrepMatcher::build(const std::vector<std::string>& patterns,
                                                        const GrepMatchOptions& o) {
  std::string joined;
  std::vector<std::string> texts;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string text;
    if (o.fixed) {
      text = escapeFixed(patterns[i]);
    } else {
      Result<std::string> t =
          translatePOSIXRegexp(patterns[i], o.extended ? kSyntaxERE : kSyntaxBRE);
      if (t.err) return t.err;
      text = std::move(t.value);
    }
    texts.push_back(text);
    if (o.words) text = "(^|[^[:alnum:]_])(" + text + ")($|[^[:alnum:]_])";
    if (o.lines) text = "^(" + text + ")$";
    if (i > 0) joined += '|';
    joined += '(';
    joined += text;
    joined += ')';
  }
  std::unique_ptr<GrepMatcher> m(new GrepMatcher());
  Error err = m->choosePath(texts, joined, o);
  if (err) return err;
  return m;
}

Error GrepMatcher::choosePath(const std::vector<std::string>& texts, const std::string& joined,
                              const GrepMatchOptions& o) {
  if (grepPlainPathForced() || texts.empty()) {
    path_ = GrepPath::kPlain;
    return compile(joined, o);
  }
  const std::string& single = texts.front();
  std::string fixed;
  bool oneFixed = texts.size() == 1 && fixedStringOf(single, &fixed) && !fixed.empty();
  // Several patterns are matched as a set; when the set refuses one of them,
  // the joined expression reports why. So is one plain word under -w: the
  // set finds the word and looks at its neighbours, where the expression
  // would have to try every position.
  if (texts.size() > 1 || (oneFixed && o.words && !o.lines)) {
    set_ = LinePatterns::build(texts,
                               {.ignoreCase = o.ignoreCase, .words = o.words, .lines = o.lines});
    if (set_) {
      path_ = GrepPath::kPatternSet;
      return {};
    }
  }
  if (oneFixed && !o.ignoreCase && !o.words && fixed.find('\n') == std::string::npos) {
    path_ = GrepPath::kLiteral;
    literalSeesCR_ = fixed.find('\r') != std::string::npos;
    wholeLineLiteral_ = o.lines;
    literal_ = std::make_unique<LiteralFinder>(std::move(fixed));
    return compile(joined, o);
  }
  if (texts.size() == 1 && !o.ignoreCase && !o.words && !o.lines) {
    byteSet_ = byteSetOf(single);
    if (byteSet_) {
      path_ = GrepPath::kByteSet;
      return compile(joined, o);
    }
  }
  // Analysed before the expressions are compiled, so that the memory the
  // analysis takes is used again by them.
  required_ = requiredFilterOf(o, texts.size(), single, joined);
  if (required_.literal) {
    path_ = GrepPath::kFoldedLiteral;
  } else if (required_.any || required_.plain) {
    path_ = GrepPath::kRequired;
  } else {
    path_ = GrepPath::kBlock;
  }
  return compile(joined, o);
}

// The per-line expression, and for the paths that search whole blocks with
// the engine its multi-line form.
Error GrepMatcher::compile(const std::string& joined, const GrepMatchOptions& o) {
  Result<std::unique_ptr<RE2>> re = compilePOSIXERE(joined, o.ignoreCase);
  if (re.err) return re.err;
  lineRe_ = std::move(re.value);
  if (path_ == GrepPath::kPlain || path_ == GrepPath::kLiteral || path_ == GrepPath::kByteSet)
    return {};
  RE2::Options bo;
  bo.set_never_nl(true);
  bo.set_log_errors(false);
  bo.set_max_mem(int64_t{64} << 20);
  blockRe_ = std::make_unique<RE2>("(?m:" + perlFormOfPOSIXERE(joined, o.ignoreCase) + ")", bo);
  if (!blockRe_->ok()) blockRe_.reset();  // every line goes through the per-line form
  return {};
}

// ---- Searching a block -----------------------------------------------------

void GrepMatcher::startBlock(const char* base, size_t n) {
  base_ = base;
  n_ = n;
  hasCR_ = std::memchr(base, '\r', n) != nullptr;
  blockNeedles_ = nullptr;
  blockHitIsMatch_ = false;
  switch (path_) {
    case GrepPath::kPlain: road_ = Road::kLines; break;
    case GrepPath::kPatternSet:
      set_->matchBlock(base, n, &setHits_);
      setNext_ = 0;
      road_ = Road::kSet;
      break;
    case GrepPath::kLiteral:
      road_ = hasCR_ && literalSeesCR_ ? Road::kLines : Road::kLiteral;
      break;
    case GrepPath::kByteSet: road_ = hasCR_ ? Road::kLines : Road::kByteSet; break;
    case GrepPath::kFoldedLiteral:
    case GrepPath::kRequired:
    case GrepPath::kBlock:
      road_ = hasCR_ || !blockRe_ ? Road::kLines : Road::kBlockSearch;
      if (road_ == Road::kBlockSearch) chooseFilter();
      break;
  }
  roads_.add(road_);
}

// Where most lines hold a required string, the block search alone costs
// less than the filter and a search of each line it passes: a block that
// shows this is followed by blocks without the filter, and now and then one
// with it, to see whether the text has changed.
void GrepMatcher::chooseFilter() {
  const RequiredFilter& r = required_;
  const FoldedNeedles* use = r.any.get();
  bool exact = r.literal && !r.plain;
  if (r.plain && !r.partners->in(base_, n_)) {
    use = r.plain.get();
    exact = r.literal;
  }
  if (use != nullptr && (exact || !dense_ || ++blocksUnfiltered_ >= kFilterRetry)) {
    road_ = Road::kCandidates;
    blockNeedles_ = use;
    blockHitIsMatch_ = exact;
    blocksUnfiltered_ = 0;
    candidateBytes_ = 0;
  }
}

void GrepMatcher::endBlock() {
  if (road_ == Road::kCandidates && !blockHitIsMatch_) dense_ = candidateBytes_ > n_ / 2;
}

bool GrepMatcher::findLine(size_t pos, size_t* ls, size_t* le) {
  // After an unterminated last line pos is past the block.
  if (pos >= n_) return false;
  switch (road_) {
    case Road::kSet: return findInSet(pos, ls, le);
    case Road::kLines: return findByLines(pos, ls, le);
    case Road::kByteSet: return findByByteSet(pos, ls, le);
    case Road::kLiteral: return findLiteral(pos, ls, le);
    case Road::kCandidates: return findCandidate(pos, ls, le);
    case Road::kBlockSearch:
      if (probes_ > 0 && findByProbes(&pos, ls, le)) return true;
      return findByBlockSearch(pos, ls, le);
  }
  return false;
}

size_t GrepMatcher::lineEnd(size_t at) const {
  const void* nl = std::memchr(base_ + at, '\n', n_ - at);
  return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - base_) : n_;
}

// The start of the line holding base_[at], looking back no further than from
// (a line start).
size_t GrepMatcher::lineStart(size_t from, size_t at) const {
  const void* nl = memrchr(base_ + from, '\n', at - from);
  return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - base_) + 1 : from;
}

size_t GrepMatcher::strippedEnd(size_t s, size_t e) const {
  return e > s && base_[e - 1] == '\r' ? e - 1 : e;
}

// The reference: the line [s, e), without the carriage return it loses,
// matched alone.
bool GrepMatcher::lineMatches(size_t s, size_t e) const {
  size_t end = strippedEnd(s, e);
  return lineRe_->Match(re2::StringPiece(base_ + s, end - s), 0, end - s, RE2::UNANCHORED, nullptr,
                        0);
}

size_t GrepMatcher::candidate(const FoldedNeedles& strings, size_t pos) const {
  const char* hit = strings.find(base_ + pos, n_ - pos);
  return hit != nullptr ? lineStart(pos, static_cast<size_t>(hit - base_)) : n_;
}

bool GrepMatcher::findInSet(size_t pos, size_t* ls, size_t* le) {
  while (setNext_ < setHits_.size() && setHits_[setNext_] < pos) ++setNext_;
  if (setNext_ == setHits_.size()) return false;
  *ls = setHits_[setNext_];
  *le = lineEnd(*ls);
  return true;
}

// Each line alone (behind the required strings, when there are any).
bool GrepMatcher::findByLines(size_t pos, size_t* ls, size_t* le) {
  const FoldedNeedles* any = required_.any.get();
  while (pos < n_) {
    if (any != nullptr && (pos = candidate(*any, pos)) == n_) return false;
    size_t e = lineEnd(pos);
    if (lineMatches(pos, e)) {
      *ls = pos;
      *le = e;
      return true;
    }
    pos = e + 1;
  }
  return false;
}

bool GrepMatcher::findByByteSet(size_t pos, size_t* ls, size_t* le) {
  const ByteSetPattern& b = *byteSet_;
  const auto* u = reinterpret_cast<const unsigned char*>(base_);
  if (!b.atStart && !b.atEnd) {
    // The first byte of the set from pos on: no line holds a newline's or
    // a carriage return's place in the set.
    for (size_t i = pos; i < n_; ++i)
      if (b.in[u[i]]) {
        *ls = lineStart(pos, i);
        *le = lineEnd(i);
        return true;
      }
    return false;
  }
  while (pos < n_) {
    size_t e = lineEnd(pos);
    bool m = e > pos && (!b.atStart || b.in[u[pos]]) && (!b.atEnd || b.in[u[e - 1]]) &&
             (!b.atStart || !b.atEnd || e - pos == 1);
    if (m) {
      *ls = pos;
      *le = e;
      return true;
    }
    pos = e + 1;
  }
  return false;
}

bool GrepMatcher::findLiteral(size_t pos, size_t* ls, size_t* le) {
  for (size_t from = pos;;) {
    const char* hit = literal_->find(base_ + from, n_ - from);
    if (hit == nullptr) return false;
    size_t at = static_cast<size_t>(hit - base_);
    if (wholeLineLiteral_) {
      // The occurrence must be the whole line, up to an optional carriage
      // return before the newline.
      size_t after = at + literal_->needle().size();
      bool startsLine = at == 0 || base_[at - 1] == '\n';
      bool endsLine = after == n_ || base_[after] == '\n' ||
                      (base_[after] == '\r' && (after + 1 == n_ || base_[after + 1] == '\n'));
      if (!startsLine || !endsLine) {
        from = at + 1;
        continue;
      }
    }
    *ls = lineStart(pos, at);
    *le = lineEnd(at);
    return true;
  }
}

// The lines that hold a required string, then the expression on each (or,
// for a folded fixed string, the string alone).
bool GrepMatcher::findCandidate(size_t pos, size_t* ls, size_t* le) {
  re2::StringPiece text(base_, n_);
  while (pos < n_ && (pos = candidate(*blockNeedles_, pos)) < n_) {
    size_t e = lineEnd(pos);
    candidateBytes_ += e - pos + 1;
    if (blockHitIsMatch_ || blockRe_->Match(text, pos, e, RE2::UNANCHORED, nullptr, 0)) {
      *ls = pos;
      *le = e;
      return true;
    }
    pos = e + 1;
  }
  return false;
}

// Where matches are dense, one engine call per line is cheaper than a block
// search (which also has to find where the match starts), so after a match
// the lines that follow are tried alone, until a few in a row fail. *pos
// moves past the lines tried.
bool GrepMatcher::findByProbes(size_t* pos, size_t* ls, size_t* le) {
  re2::StringPiece text(base_, n_);
  for (; probes_ > 0 && *pos < n_; --probes_) {
    size_t e = lineEnd(*pos);
    if (blockRe_->Match(text, *pos, e, RE2::UNANCHORED, nullptr, 0)) {
      *ls = *pos;
      *le = e;
      probes_ = kProbes;
      return true;
    }
    *pos = e + 1;
  }
  return false;
}

bool GrepMatcher::findByBlockSearch(size_t pos, size_t* ls, size_t* le) {
  re2::StringPiece text(base_, n_), m;
  while (pos < n_) {
    if (!blockRe_->Match(text, pos, n_, RE2::UNANCHORED, &m, 1)) return false;
    size_t ms = static_cast<size_t>(m.data() - base_);
    size_t me = ms + m.size();
    // An empty match after the final newline belongs to no line.
    if (ms == n_ && base_[n_ - 1] == '\n') return false;
    size_t s = lineStart(pos, ms);
    size_t e = ms < n_ ? lineEnd(ms) : n_;
    if (me <= e || lineMatches(s, e)) {
      *ls = s;
      *le = e;
      probes_ = kProbes;
      return true;
    }
    // The block expression reached past the line (it never should); the
    // per-line answer for that line was no, so go on after it.
    pos = e + 1;
  }
  return false;
}

}  // namespace kez
