#include "text/line_patterns.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "text/fold_partners.h"
#include "text/posix_regex.h"

namespace kez {

namespace {

// A handful of expressions is cheaper joined than filtered.
constexpr size_t kJoinedMost = 16;
// Groups searched block-wide stay small enough for the engine's automaton.
constexpr size_t kGroupMost = 256;
constexpr size_t kGroupTextMost = 64 * 1024;
// Longer fixed strings are left to the engine, which decides if they fit.
constexpr size_t kFixedMost = 8 * 1024;
// Runs shorter than this are found in too many lines to filter.
constexpr size_t kRunLeast = 3;
constexpr int64_t kEngineMemory = int64_t{64} << 20;
// One pattern alone needs far less; it is also the budget that decides
// whether a pattern is too large, as for a single pattern.
constexpr int64_t kPatternMemory = int64_t{8} << 20;

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Whether the engine parses text (the size of the compiled form is not
// checked: a tiny memory budget stops it right after parsing).
bool engineParses(const std::string& text, bool posix) {
  RE2::Options o;
  o.set_posix_syntax(posix);
  o.set_longest_match(true);
  o.set_log_errors(false);
  o.set_max_mem(1);
  RE2 re(text, o);
  return re.error_code() == RE2::NoError || re.error_code() == RE2::ErrorPatternTooLarge;
}

RE2::Options matchOptions() {
  RE2::Options o;
  o.set_longest_match(true);
  o.set_log_errors(false);
  o.set_max_mem(kEngineMemory);
  return o;
}

RE2::Options patternOptions() {
  RE2::Options o = matchOptions();
  o.set_max_mem(kPatternMemory);
  return o;
}

size_t lineEnd(const char* base, size_t n, size_t at) {
  const void* nl = std::memchr(base + at, '\n', n - at);
  return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - base) : n;
}

// The start of the line that holds base[at] (or that begins at at).
size_t lineStart(const char* base, size_t at) {
  if (at == 0) return 0;
  const void* nl = memrchr(base, '\n', at);
  return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - base) + 1 : 0;
}

size_t strippedEnd(const char* base, size_t ls, size_t le) {
  return le > ls && base[le - 1] == '\r' ? le - 1 : le;
}

}  // namespace

bool re2AcceptsUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t r;
    if (c >= 0xC0 && c < 0xE0) {
      len = 2;
      r = c & 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
      r = c & 0x0F;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4;
      r = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      r = r << 6 | (p[i + k] & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kLeast[len] || r > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

namespace {

// Reads a counted repetition "{n}", "{n,}" or "{n,m}" at t[i]; false when
// there is none.
bool readCount(std::string_view t, size_t* i, bool* zero) {
  size_t j = *i + 1, digits = j;
  uint64_t least = 0;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9' && j - digits < 9)
    least = least * 10 + static_cast<uint64_t>(t[j++] - '0');
  if (j == digits) return false;
  if (j < t.size() && t[j] == ',') {
    ++j;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
  }
  if (j >= t.size() || t[j] != '}') return false;
  *i = j + 1;
  *zero = least == 0;
  return true;
}

// The end of the bracket expression that opens at t[i], or npos.
size_t classEnd(std::string_view t, size_t i) {
  size_t j = i + 1;
  if (j < t.size() && t[j] == '^') ++j;
  if (j < t.size() && t[j] == ']') ++j;
  while (j < t.size()) {
    if (t[j] == ']') return j + 1;
    if (t[j] == '\\') {
      j += 2;
    } else if (t.compare(j, 2, "[:") == 0 && t.find(":]", j + 2) != std::string_view::npos) {
      j = t.find(":]", j + 2) + 2;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// The end of the group that opens at t[i], or npos.
size_t groupEnd(std::string_view t, size_t i) {
  size_t depth = 0;
  for (size_t j = i; j < t.size();) {
    char c = t[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '[') {
      j = classEnd(t, j);
      if (j == std::string_view::npos) return j;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return j + 1;
      ++j;
    }
  }
  return std::string_view::npos;
}

// Whether t holds a "|" outside its groups and classes.
bool hasAlternation(std::string_view t) {
  size_t depth = 0;
  for (size_t j = 0; j < t.size();) {
    char c = t[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '[') {
      j = classEnd(t, j);
      if (j == std::string_view::npos) return true;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      if (c == '|' && depth == 0) return true;
      ++j;
    }
  }
  return false;
}

size_t runeLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 0;
}

}  // namespace

std::vector<RequiredRun> requiredRuns(std::string_view t, bool fold, size_t minLength,
                                      std::vector<std::string>* items) {
  std::vector<RequiredRun> runs;
  std::vector<std::string> fixedItems;
  bool fixedWidth = true;
  std::string run;
  uint32_t segment = 0, offset = 0;  // where the next item starts
  auto endRun = [&] {
    if (run.size() >= minLength)
      runs.push_back({run, segment, offset - static_cast<uint32_t>(run.size())});
    run.clear();
  };
  auto breakSegment = [&] {
    endRun();
    ++segment;
    offset = 0;
    fixedWidth = false;
  };
  std::vector<size_t> closers;  // the ")" of the groups read through
  for (size_t i = 0; i < t.size();) {
    if (!closers.empty() && i == closers.back()) {
      closers.pop_back();
      ++i;
      continue;
    }
    // One item: a character of fixed text, a class of single bytes, or
    // anything else (of unknown width).
    unsigned char c = static_cast<unsigned char>(t[i]);
    std::string lit;
    bool fixed = false, oneByte = false;
    size_t itemStart = i;
    if (c == '|' || c == ')' || c == '*' || c == '+' || c == '?' || c == '{') return {};
    if (c == '(') {
      if (t.compare(i, 2, "(?") == 0) return {};
      size_t e = groupEnd(t, i);
      if (e == std::string_view::npos) return {};
      // A group that is neither repeated nor an alternation is read
      // through, as if its parentheses were not there.
      bool repeatedGroup = e < t.size() && std::strchr("*+?{", t[e]) != nullptr && t[e] != '\0';
      if (!repeatedGroup && !hasAlternation(t.substr(i + 1, e - i - 2))) {
        closers.push_back(e - 1);
        ++i;
        continue;
      }
      i = e;
    } else if (c == '[') {
      size_t e = classEnd(t, i);
      if (e == std::string_view::npos) return {};
      // A class of ASCII bytes that is not negated matches one byte; but
      // folding gives letters partners of several bytes.
      std::string_view body = t.substr(i + 1, e - i - 2);
      oneByte = t[i + 1] != '^' && isAscii(body) &&
                (!fold || body.find_first_not_of("0123456789-") == std::string_view::npos);
      i = e;
    } else if (c == '.' || c == '^' || c == '$') {
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= t.size()) return {};
      unsigned char d = static_cast<unsigned char>(t[i + 1]);
      if (d >= 0x80 || std::isalnum(d) != 0) {
        // Escapes of letters are classes, anchors or codes, some of them
        // longer than two bytes: only a few plain ones are known here.
        if (d == 0 || std::strchr("tnrfv", d) == nullptr) return {};
      } else {
        lit.push_back(static_cast<char>(d));
        fixed = true;
      }
      i += 2;
    } else {
      size_t len = runeLength(c);
      if (len == 0 || i + len > t.size()) return {};
      lit.assign(t.substr(i, len));
      fixed = !(fold && c >= 0x80);
      i += len;
    }
    // Its repetition, if any.
    bool optional = false, repeated = false;
    while (i < t.size() && (t[i] == '*' || t[i] == '+' || t[i] == '?' || t[i] == '{')) {
      if (t[i] == '{') {
        bool zero = false;
        if (!readCount(t, &i, &zero)) return {};
        optional = optional || zero;
      } else {
        optional = optional || t[i] != '+';
        ++i;
      }
      repeated = true;
    }
    if (fixed && !optional) {
      if (fold)
        for (char& ch : lit)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      run += lit;
      offset += static_cast<uint32_t>(lit.size());
      fixedItems.push_back(lit);
      if (repeated) breakSegment();
    } else if (oneByte && !repeated) {
      endRun();
      ++offset;
      fixedItems.emplace_back(t.substr(itemStart, i - itemStart));
    } else {
      breakSegment();
    }
  }
  endRun();
  if (items != nullptr) {
    items->clear();
    if (fixedWidth && !runs.empty()) *items = std::move(fixedItems);
  }
  return runs;
}

std::unique_ptr<LinePatterns> LinePatterns::build(const std::vector<std::string>& texts,
                                                  const LinePatternOptions& options) {
  std::unique_ptr<LinePatterns> p(new LinePatterns());
  p->o_ = options;
  std::vector<std::string> keywords, wordKeywords;
  std::vector<std::string> expressions;  // wrapped for -w and -x, as the joined form has them
  std::string fixed;
  for (const std::string& text : texts) {
    bool isFixed = fixedStringOf(text, &fixed);
    if (isFixed && (!re2AcceptsUTF8(fixed) || fixed.size() > kFixedMost)) return nullptr;
    if (isFixed && options.words && !options.lines && !fixed.empty() &&
        (!options.ignoreCase || isAscii(fixed))) {
      // A line never holds a newline.
      if (fixed.find('\n') == std::string::npos) wordKeywords.push_back(fixed);
      continue;
    }
    if (isFixed && !options.words && (!options.ignoreCase || isAscii(fixed))) {
      // A line never holds a newline.
      if (fixed.find('\n') != std::string::npos) continue;
      if (options.lines) {
        std::string key;
        if (options.ignoreCase) {
          foldForMatching(fixed, key);
        } else {
          key = fixed;
        }
        p->wholeLines_.insert(std::move(key));
      } else if (fixed.empty()) {
        p->anyLine_ = true;
      } else {
        keywords.push_back(fixed);
      }
      continue;
    }
    std::string e = text;
    if (options.words) e = "(^|[^[:alnum:]_])(" + e + ")($|[^[:alnum:]_])";
    if (options.lines) e = "^(" + e + ")$";
    if (!engineParses(e, true) || !engineParses(perlFormOfPOSIXERE(e, options.ignoreCase), false))
      return nullptr;
    expressions.push_back(std::move(e));
  }
  if (!keywords.empty())
    p->literals_ = std::make_unique<MultiLiteral>(keywords, options.ignoreCase);
  if (!wordKeywords.empty()) {
    Result<std::unique_ptr<RE2>> c = compilePOSIXERE("[^[:alnum:]_]", options.ignoreCase);
    if (c.err) return nullptr;
    p->nonWord_ = std::move(c.value);
    for (size_t b = 0; b < p->asciiNonWord_.size(); ++b) {
      char ch = static_cast<char>(b);
      p->asciiNonWord_[b] = RE2::FullMatch(re2::StringPiece(&ch, 1), *p->nonWord_);
    }
    p->words_ = std::make_unique<MultiLiteral>(wordKeywords, options.ignoreCase);
  }

  std::vector<const std::string*> joined;
  if (expressions.size() <= kJoinedMost) {
    for (const std::string& e : expressions) joined.push_back(&e);
  } else if (!p->addFiltered(expressions, joined)) {
    return nullptr;
  }
  for (size_t from = 0; from < joined.size();) {
    size_t to = from, text = 0;
    while (to < joined.size() && to - from < kGroupMost && (to == from || text < kGroupTextMost))
      text += joined[to++]->size();
    if (!p->addGroup(joined, from, to)) return nullptr;
    from = to;
  }
  return p;
}

// Compiles joined[from, to) as one group, halving it while it is too large.
bool LinePatterns::addGroup(const std::vector<const std::string*>& joined, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) {
    if (i > from) text += '|';
    text += '(';
    text += *joined[i];
    text += ')';
  }
  std::string perl = perlFormOfPOSIXERE(text, o_.ignoreCase);
  Group g;
  g.line = std::make_unique<RE2>(perl, patternOptions());
  if (!g.line->ok()) {
    if (g.line->error_code() != RE2::ErrorPatternTooLarge || to - from < 2) return false;
    size_t mid = from + (to - from) / 2;
    return addGroup(joined, from, mid) && addGroup(joined, mid, to);
  }
  RE2::Options bo = matchOptions();
  bo.set_never_nl(true);
  g.block = std::make_unique<RE2>("(?m:" + perl + ")", bo);
  if (!g.block->ok()) g.block.reset();
  groups_.push_back(std::move(g));
  return true;
}

bool LinePatterns::literalLineMatches(std::string_view line) const {
  if (anyLine_) return true;
  std::string folded;
  bool fold = o_.ignoreCase && holdsFoldPartner(line);
  if (fold) foldForMatching(line, folded);
  std::string_view seen = fold ? std::string_view(folded) : line;
  if (literals_) {
    bool hit = false;
    literals_->scan(seen.data(), seen.size(), [&](size_t, uint32_t) { return !(hit = true); });
    if (hit) return true;
  }
  if (!wholeLines_.empty()) {
    if (o_.ignoreCase && !fold) {
      foldForMatching(line, folded);
      seen = folded;
    }
    if (wholeLines_.find(seen) != wholeLines_.end()) return true;
  }
  return false;
}

bool LinePatterns::nonWordSpan(std::string_view span) const {
  if (span.size() == 1 && static_cast<unsigned char>(span[0]) < 0x80)
    return asciiNonWord_[static_cast<unsigned char>(span[0])];
  return RE2::FullMatch(re2::StringPiece(span.data(), span.size()), *nonWord_);
}

// The joined form puts "(^|N)" before the word and "($|N)" after it, N
// being one non-word character; a character is one to four bytes, and the
// bytes before and after it may be anything, so each length is tried. A
// character that ends in an ASCII byte is that byte alone.
bool LinePatterns::boundedAt(std::string_view line, size_t s, size_t e) const {
  if (s > 0) {
    bool ok = false;
    if (static_cast<unsigned char>(line[s - 1]) < 0x80) {
      ok = asciiNonWord_[static_cast<unsigned char>(line[s - 1])];
    } else {
      for (size_t k = 1; k <= 4 && k <= s && !ok; ++k) ok = nonWordSpan(line.substr(s - k, k));
    }
    if (!ok) return false;
  }
  if (e < line.size()) {
    if (static_cast<unsigned char>(line[e]) < 0x80)
      return asciiNonWord_[static_cast<unsigned char>(line[e])];
    for (size_t k = 1; k <= 4 && e + k <= line.size(); ++k)
      if (nonWordSpan(line.substr(e, k))) return true;
    return false;
  }
  return true;
}

bool LinePatterns::wordLineMatches(std::string_view line) const {
  if (!words_) return false;
  bool hit = false;
  if (!(o_.ignoreCase && holdsFoldPartner(line))) {
    words_->scan(line.data(), line.size(), [&](size_t end, uint32_t id) {
      hit = boundedAt(line, end - words_->keywordLength(id), end);
      return !hit;
    });
    return hit;
  }
  // The characters that fold with ASCII letters are matched as those
  // letters; the neighbours are looked at in the line as it is.
  std::string folded;
  std::vector<size_t> at;  // by folded offset: the line's offset
  foldForMatching(line, folded, &at);
  words_->scan(folded.data(), folded.size(), [&](size_t end, uint32_t id) {
    hit = boundedAt(line, at[end - words_->keywordLength(id)], at[end]);
    return !hit;
  });
  return hit;
}

bool LinePatterns::addFiltered(const std::vector<std::string>& expressions,
                               std::vector<const std::string*>& joined) {
  std::vector<std::vector<RequiredRun>> runsOf(expressions.size());
  std::vector<std::vector<std::string>> itemsOf(expressions.size());
  std::unordered_map<std::string, int16_t> classIds;
  std::unordered_map<std::string, uint32_t> atomIds;
  std::vector<uint32_t> sharing;  // by atom: the patterns that hold it
  for (size_t i = 0; i < expressions.size(); ++i) {
    runsOf[i] = requiredRuns(expressions[i], o_.ignoreCase, kRunLeast, &itemsOf[i]);
    for (const RequiredRun& r : runsOf[i]) {
      auto [it, fresh] = atomIds.try_emplace(r.text, static_cast<uint32_t>(atomText_.size()));
      if (fresh) {
        atomText_.push_back(r.text);
        sharing.push_back(0);
      }
      ++sharing[it->second];
    }
  }
  std::vector<std::pair<uint32_t, Listed>> listing;  // by the atom listed under
  for (size_t i = 0; i < expressions.size(); ++i) {
    const std::vector<RequiredRun>& runs = runsOf[i];
    if (runs.empty()) {
      joined.push_back(&expressions[i]);
      continue;
    }
    // Listed under the run fewest patterns share, the longest among those.
    size_t best = 0;
    for (size_t k = 1; k < runs.size(); ++k) {
      uint32_t a = atomIds[runs[k].text], b = atomIds[runs[best].text];
      if (sharing[a] < sharing[b] ||
          (sharing[a] == sharing[b] && runs[k].text.size() > runs[best].text.size()))
        best = k;
    }
    Filtered f;
    f.perl = perlFormOfPOSIXERE(expressions[i], o_.ignoreCase);
    if (!itemsOf[i].empty() && setExact(f, itemsOf[i], classIds)) {
      f.lead = runs[best].offset;
    } else if (f.perl.size() > 64 || f.perl.find('{') != std::string::npos) {
      // A long pattern, or one with counted repetitions, may be too large
      // for the engine: that must show now, not in the middle of a search.
      f.re = std::make_unique<RE2>(f.perl, patternOptions());
      if (!f.re->ok()) return false;
    }
    Listed l;
    l.pattern = static_cast<uint32_t>(filtered_.size());
    l.first.atom = UINT32_MAX;
    l.more = static_cast<uint32_t>(others_.size());
    for (size_t k = 0; k < runs.size(); ++k) {
      if (k == best) continue;
      Other o;
      o.atom = atomIds[runs[k].text];
      if (runs[k].segment == runs[best].segment)
        o.delta = static_cast<int64_t>(runs[k].offset) - static_cast<int64_t>(runs[best].offset);
      if (l.first.atom == UINT32_MAX) {
        l.first = o;
      } else {
        others_.push_back(o);
        ++l.moreCount;
      }
    }
    listing.emplace_back(atomIds[runs[best].text], l);
    filtered_.push_back(std::move(f));
  }
  if (filtered_.empty()) return true;
  std::stable_sort(listing.begin(), listing.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  listedFirst_.assign(atomText_.size() + 1, 0);
  for (const auto& [atom, l] : listing) {
    ++listedFirst_[atom + 1];
    listed_.push_back(l);
  }
  for (size_t a = 0; a < atomText_.size(); ++a) listedFirst_[a + 1] += listedFirst_[a];
  seen_.assign(atomText_.size(), 0);
  atoms_ = std::make_unique<MultiLiteral>(atomText_, o_.ignoreCase);
  return true;
}

bool LinePatterns::filteredLineMatches(std::string_view scanned, std::string_view line,
                                       const std::vector<Hit>& hits) {
  if (++epoch_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    for (Filtered& f : filtered_) f.tried = 0;
    epoch_ = 1;
  }
  for (const Hit& h : hits) seen_[h.atom] = epoch_;
  re2::StringPiece text(line.data(), line.size());
  for (const Hit& h : hits) {
    int64_t start = static_cast<int64_t>(h.end) - static_cast<int64_t>(atomText_[h.atom].size());
    for (uint32_t k = listedFirst_[h.atom]; k < listedFirst_[h.atom + 1]; ++k) {
      const Listed& l = listed_[k];
      if (l.first.atom != UINT32_MAX && !holds(l.first, scanned, start)) continue;
      bool candidate = true;
      for (uint32_t j = 0; j < l.moreCount && candidate; ++j)
        candidate = holds(others_[l.more + j], scanned, start);
      Filtered& f = filtered_[l.pattern];
      if (!candidate) continue;
      if (f.exact != UINT32_MAX) {
        if (exactAt(f, scanned, start)) return true;
        continue;
      }
      if (f.tried == epoch_) continue;
      f.tried = epoch_;
      if (!f.re) f.re = std::make_unique<RE2>(f.perl, patternOptions());
      if (f.re->ok() && f.re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) return true;
    }
  }
  return false;
}

// Records the fixed form of a pattern; false when a class is not one the
// engine matches by single ASCII bytes.
bool LinePatterns::setExact(Filtered& f, const std::vector<std::string>& items,
                            std::unordered_map<std::string, int16_t>& classIds) {
  std::vector<int16_t> bytes;
  for (const std::string& item : items) {
    if (item.size() < 2 || item[0] != '[') {
      for (char c : item) bytes.push_back(static_cast<unsigned char>(c));
      continue;
    }
    auto [it, fresh] = classIds.try_emplace(item, static_cast<int16_t>(classes_.size()));
    if (fresh) {
      if (classes_.size() >= 4096) return false;
      // The engine says which bytes the class holds.
      RE2::Options o;
      o.set_log_errors(false);
      RE2 re("^" + item + "$", o);
      if (!re.ok()) return false;
      std::array<bool, 256> in{};
      for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        in[static_cast<size_t>(b)] = RE2::FullMatch(re2::StringPiece(&c, 1), re);
      }
      classes_.push_back(in);
    }
    bytes.push_back(static_cast<int16_t>(-1 - it->second));
  }
  f.exact = static_cast<uint32_t>(exactBytes_.size());
  f.width = static_cast<uint32_t>(bytes.size());
  exactBytes_.insert(exactBytes_.end(), bytes.begin(), bytes.end());
  return true;
}

// Whether the fixed pattern f stands in scanned where its listed run,
// found at start, puts it.
bool LinePatterns::exactAt(const Filtered& f, std::string_view scanned, int64_t start) const {
  int64_t at = start - static_cast<int64_t>(f.lead);
  if (at < 0 || static_cast<size_t>(at) + f.width > scanned.size()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(scanned.data()) + at;
  for (uint32_t k = 0; k < f.width; ++k) {
    int16_t want = exactBytes_[f.exact + k];
    unsigned char c = p[k];
    if (want < 0) {
      if (!classes_[static_cast<size_t>(-1 - want)][c]) return false;
      continue;
    }
    if (o_.ignoreCase && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (c != want) return false;
  }
  return true;
}

// Whether the line holds run o, at its distance from a run found at start.
bool LinePatterns::holds(const Other& o, std::string_view scanned, int64_t start) const {
  if (o.delta == Other::kAnywhere) return seen_[o.atom] == epoch_;
  const std::string& want = atomText_[o.atom];
  int64_t at = start + o.delta;
  return at >= 0 && static_cast<size_t>(at) + want.size() <= scanned.size() &&
         sameText(scanned.substr(static_cast<size_t>(at), want.size()), want);
}

bool LinePatterns::sameText(std::string_view text, std::string_view atom) const {
  if (!o_.ignoreCase) return text == atom;
  for (size_t i = 0; i < atom.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != atom[i]) return false;
  }
  return true;
}

bool LinePatterns::filteredMatches(std::string_view line) {
  if (!atoms_) return false;
  std::string folded;
  std::string_view scanned = line;
  if (o_.ignoreCase && holdsFoldPartner(line)) {
    foldForMatching(line, folded);
    scanned = folded;
  }
  std::vector<Hit> hits;
  atoms_->scan(scanned.data(), scanned.size(), [&](size_t end, uint32_t id) {
    hits.push_back({id, end});
    return true;
  });
  return filteredLineMatches(scanned, line, hits);
}

bool LinePatterns::matches(std::string_view line) {
  if (literalLineMatches(line) || wordLineMatches(line)) return true;
  re2::StringPiece text(line.data(), line.size());
  for (const Group& g : groups_)
    if (g.line->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) return true;
  return filteredMatches(line);
}

void LinePatterns::matchBlock(const char* base, size_t n, std::vector<size_t>* starts) {
  starts->clear();
  Block b{base, n, o_.ignoreCase && holdsFoldPartner(std::string_view(base, n))};
  if (anyLine_) {
    eachLine(b, [&](size_t ls, size_t) { starts->push_back(ls); });
    return;
  }
  if (literals_) blockLiterals(b, starts);
  if (words_) blockWords(b, starts);
  if (!wholeLines_.empty() || (literals_ && b.partners)) blockWholeLines(b, starts);
  blockGroups(b, starts);
  if (atoms_) blockFiltered(b, starts);
  std::sort(starts->begin(), starts->end());
  starts->erase(std::unique(starts->begin(), starts->end()), starts->end());
}

template <class F>
void LinePatterns::eachLine(const Block& b, F&& f) {
  for (size_t ls = 0; ls < b.n;) {
    size_t le = lineEnd(b.base, b.n, ls);
    f(ls, le);
    ls = le + 1;
  }
}

std::string_view LinePatterns::Block::line(size_t ls, size_t le) const {
  return std::string_view(base + ls, strippedEnd(base, ls, le) - ls);
}

void LinePatterns::blockLiterals(const Block& b, std::vector<size_t>* starts) const {
  for (size_t pos = 0; pos < b.n;) {
    size_t end = 0;
    literals_->scan(b.base + pos, b.n - pos, [&](size_t e, uint32_t) {
      end = pos + e;
      return false;
    });
    if (end == 0) break;
    size_t ls = lineStart(b.base, end - 1), le = lineEnd(b.base, b.n, end);
    // An occurrence that takes in the carriage return the line loses is
    // no match, and any other in that line would end there too.
    if (end <= strippedEnd(b.base, ls, le)) starts->push_back(ls);
    pos = le + 1;
  }
}

void LinePatterns::blockWords(const Block& b, std::vector<size_t>* starts) const {
  // Every occurrence is checked until one stands as a word; the line is
  // then selected and the scan goes on after it.
  size_t ls = 0, le = 0, se = 0;
  bool have = false;
  for (size_t pos = 0; pos < b.n;) {
    size_t next = b.n;
    words_->scan(b.base + pos, b.n - pos, [&](size_t end, uint32_t id) {
      end += pos;
      size_t s = end - words_->keywordLength(id);
      if (!have || s > le) {
        ls = lineStart(b.base, s);
        le = lineEnd(b.base, b.n, s);
        se = strippedEnd(b.base, ls, le);
        have = true;
      }
      // An occurrence that takes in the carriage return the line loses
      // is no word of it.
      if (end > se || !boundedAt(std::string_view(b.base + ls, se - ls), s - ls, end - ls))
        return true;
      starts->push_back(ls);
      next = le + 1;
      return false;
    });
    pos = next;
  }
  if (b.partners) {
    eachLine(b, [&](size_t ls, size_t le) {
      std::string_view line = b.line(ls, le);
      if (holdsFoldPartner(line) && wordLineMatches(line)) starts->push_back(ls);
    });
  }
}

void LinePatterns::blockWholeLines(const Block& b, std::vector<size_t>* starts) const {
  std::string folded;
  eachLine(b, [&](size_t ls, size_t le) {
    std::string_view line = b.line(ls, le);
    if (!wholeLines_.empty()) {
      if (o_.ignoreCase) foldForMatching(line, folded);
      if (wholeLines_.find(o_.ignoreCase ? std::string_view(folded) : line) != wholeLines_.end()) {
        starts->push_back(ls);
        return;
      }
    }
    if (b.partners && literals_ && holdsFoldPartner(line) && literalLineMatches(line))
      starts->push_back(ls);
  });
}

void LinePatterns::blockGroups(const Block& b, std::vector<size_t>* starts) const {
  bool hasCR = std::memchr(b.base, '\r', b.n) != nullptr;
  for (const Group& g : groups_) {
    if (hasCR || !g.block) {
      eachLine(b, [&](size_t ls, size_t le) {
        std::string_view line = b.line(ls, le);
        if (g.line->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                          RE2::UNANCHORED, nullptr, 0))
          starts->push_back(ls);
      });
      continue;
    }
    re2::StringPiece text(b.base, b.n), m;
    for (size_t pos = 0; pos < b.n;) {
      if (!g.block->Match(text, pos, b.n, RE2::UNANCHORED, &m, 1)) break;
      size_t ms = static_cast<size_t>(m.data() - b.base), me = ms + m.size();
      // An empty match after the final newline belongs to no line.
      if (ms == b.n && b.base[b.n - 1] == '\n') break;
      size_t ls = lineStart(b.base, ms), le = ms < b.n ? lineEnd(b.base, b.n, ms) : b.n;
      std::string_view line = b.line(ls, le);
      if (me <= le || g.line->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                                    RE2::UNANCHORED, nullptr, 0))
        starts->push_back(ls);
      pos = le + 1;
    }
  }
}

void LinePatterns::blockFiltered(const Block& b, std::vector<size_t>* starts) {
  // The runs of each line, from one pass over the block.
  size_t curLs = 0, curLe = 0;
  bool have = false;
  auto check = [&] {
    if (!have) return;
    std::string_view line = b.line(curLs, curLe);
    if (filteredLineMatches(line, line, lineHits_)) starts->push_back(curLs);
  };
  atoms_->scan(b.base, b.n, [&](size_t end, uint32_t id) {
    if (!have || end - 1 >= curLe) {
      check();
      curLs = lineStart(b.base, end - 1);
      curLe = lineEnd(b.base, b.n, end - 1);
      lineHits_.clear();
      have = true;
    }
    lineHits_.push_back({id, end - curLs});
    return true;
  });
  check();
  // Characters that fold with ASCII letters hide runs from the pass above.
  if (b.partners) {
    eachLine(b, [&](size_t ls, size_t le) {
      std::string_view line = b.line(ls, le);
      if (holdsFoldPartner(line) && filteredMatches(line)) starts->push_back(ls);
    });
  }
}

}  // namespace kez
