// awk values, number text and the record with its fields.
//
// Field splitting is done on demand: a record is cut only as far as the
// fields asked for, with the separator that was in force when the record was
// set, so "{ print $1 }" never looks past the first field. An invalid
// separator is found when the record is set, as a full split would find it.
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/byte_scan.h"
#include "frame/numbers.h"
#include "frame/unicode.h"
#include "text/awk.h"
#include "text/escapes.h"
#include "text/posix_regex.h"
#include "text/printf_engine.h"

namespace kez {

const char kAwkTooDeep[] = "program nested too deeply";

namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes that are ASCII and not white space.
constexpr auto kAsciiWord = [] {
  // Bytes from 0x80 up stay false, so the fast loop in ensureSplit stops there and leaves them to
  // spaceAt, which decodes whole runes.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = !(c == ' ' || (c >= '\t' && c <= '\r'));
  return t;
}();

// Whether the rune at s[pos] is white space; *len receives its length.
bool spaceAt(std::string_view s, size_t pos, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    *len = 1;
    return asciiSpace(c);
  }
  return isSpaceRune(decodeRune(s, pos, len));
}

// The table ends at 1e22, the largest power of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals with at most 15 significant digits are read here exactly
// (an exact integer divided by an exact power of ten rounds once); anything
// else goes to the full float parser.
bool fastDecimal(std::string_view t, double* value) {
  // Digits gather in one integer and frac counts those after the point: "-12.50" gives 1250 and 2,
  // so 1250 / 100 = 12.5, then the sign. On false, *value is untouched.
  size_t i = 0, n = t.size();
  bool neg = false;
  if (i < n && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  uint64_t mant = 0;
  int sig = 0, frac = 0;
  bool dot = false, any = false;
  for (; i < n; ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      any = true;
      // Leading zeros are not significant: 0.001 uses one digit of the 15, with frac 3. Fifteen
      // digits stay below 2^53, so the conversion to double is exact.
      if (mant != 0 || c != '0') {
        if (++sig > 15) return false;
        mant = mant * 10 + static_cast<uint64_t>(c - '0');
      }
      if (dot) ++frac;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  // Without a digit, as in "", "+" or ".", there is no number. More than 22 decimals would index
  // past kPow10.
  if (!any || frac > 22) return false;
  double v = static_cast<double>(mant);
  if (frac > 0) v /= kPow10[frac];
  *value = neg ? -v : v;
  return true;
}

}  // namespace

AwkParse parseAwkFloat(std::string_view t, double* value) {
  if (fastDecimal(t, value)) return AwkParse::kOk;
  return parseAwkFloatPlain(t, value);
}

// Syntax is checked first, so a failure of parseFloatText is taken as out of range: "1e400" stores
// +infinity, "-1e400" -infinity, both with kOverflow. With kInvalid, *value is not written, so
// callers set it beforehand.
AwkParse parseAwkFloatPlain(std::string_view t, double* value) {
  if (!floatSyntaxText(t)) return AwkParse::kInvalid;
  if (parseFloatText(t, value)) return AwkParse::kOk;
  *value = (!t.empty() && t[0] == '-') ? -std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::infinity();
  return AwkParse::kOverflow;
}

std::string_view trimAwkSpace(std::string_view s) {
  if (s.empty()) return s;
  unsigned char f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
  if (f < 0x80 && b < 0x80 && !asciiSpace(f) && !asciiSpace(b)) return s;
  size_t i = 0, len;
  while (i < s.size() && spaceAt(s, i, &len)) i += len;
  // White space may take several bytes, so the tail is found by walking forward and noting where
  // the last non-blank rune ended. For all-blank text the result is empty.
  size_t end = i, j = i;
  while (j < s.size()) {
    bool sp = spaceAt(s, j, &len);
    j += len;
    if (!sp) end = j;
  }
  return s.substr(i, end - i);
}

int64_t awkTruncate(double d) {
  // Converting NaN or an out-of-range double to int64_t is undefined in C++, so these are settled
  // first. The bounds are written as 2^63 because a double cannot hold 2^63 - 1.
  if (std::isnan(d) || d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

void appendAwkNumberText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Zero comes before the integer case, where the cast would lose the sign of -0.0.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  if (std::fabs(d) < 1e6 && d == std::trunc(d)) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    return;
  }
  // The shortest scientific form is written first to learn the exponent; from_chars rejects a
  // leading '+', so it is stepped over. 1234567 gives "1.234567e+06" with x = 6 and is kept, while
  // 0.0001 has x = -4 and is rewritten in fixed form.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)));
  int x = 0;
  if (e != nullptr) std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, x);
  if (x < -4 || x >= 6) {
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string awkNumberText(double d) {
  std::string s;
  appendAwkNumberText(s, d);
  return s;
}

void AwkValue::makeText() const {
  text_.clear();
  appendAwkNumberText(text_, number_);
  textReady_ = true;
}

// Decides whether literal text is a number and caches the answer. Only kOk counts, so "1e400"
// becomes non-numeric. The text itself keeps its blanks: " 12 " has number 12 but still prints as
// it was read.
void AwkValue::resolve() const {
  double v = 0;
  if (parseAwkFloat(trimAwkSpace(text_), &v) == AwkParse::kOk) {
    number_ = v;
    numeric_ = kYes;
  } else {
    number_ = 0;
    numeric_ = kNo;
  }
}

AwkValue awkNumber(double d) {
  AwkValue v;
  v.setNumber(d);
  return v;
}

AwkValue awkBool(bool b) { return awkNumber(b ? 1 : 0); }

AwkValue awkString(std::string_view s) {
  AwkValue v;
  v.setString(s);
  return v;
}

AwkValue awkLiteral(std::string_view s) {
  AwkValue v;
  v.setLiteral(s);
  return v;
}

// Unlike resolve, this keeps the infinity of an overflow; only invalid text gives 0. "12abc" is 0
// because no numeric prefix is taken.
double asNumber(const AwkValue& v) {
  if (v.numeric()) return v.number();
  double d = 0;
  if (parseAwkFloat(trimAwkSpace(v.text()), &d) == AwkParse::kInvalid) return 0;
  return d;
}

bool truth(const AwkValue& v) {
  if (v.numeric()) return v.number() != 0;
  if (v.text().empty()) return false;
  double d = 0;
  if (parseAwkFloat(trimAwkSpace(v.text()), &d) == AwkParse::kOk) return d != 0;
  return true;
}

// ---- the context: variables ----

namespace {
std::atomic<bool> plainForced{false};
}  // namespace

// The flag is read in the AwkContext constructor, so it affects contexts made afterwards, not
// those that exist.
void forceAwkPlainPath(bool plain) { plainForced.store(plain, std::memory_order_relaxed); }

AwkContext::AwkContext(Writer& out)
    : out_(out), plain_(plainForced.load(std::memory_order_relaxed)) {
  fsSlot_ = slotOf("FS");
  ofsSlot_ = slotOf("OFS");
  orsSlot_ = slotOf("ORS");
  nfSlot_ = slotOf("NF");
  nrSlot_ = slotOf("NR");
  fnrSlot_ = slotOf("FNR");
  static const AwkValue kBlank = awkString(" "), kNewline = awkString("\n");
  vars_[fsSlot_] = kBlank;
  vars_[ofsSlot_] = kBlank;
  vars_[orsSlot_] = kNewline;
  snapshotFS();
}

// An unknown name gets a new empty variable. Callers keep the index, since growing vars_ can move
// its elements and break references.
int32_t AwkContext::slotOf(std::string_view name) {
  auto it = slots_.find(std::string(name));
  if (it != slots_.end()) return it->second;
  int32_t s = static_cast<int32_t>(vars_.size());
  vars_.emplace_back();
  slots_.emplace(std::string(name), s);
  return s;
}

// The version bump tells snapshotFS to work out the separator again. A write to FS that bypassed
// this would leave later records on the old one. The current record keeps its own split.
void AwkContext::storeVar(int32_t slot, const AwkValue& v) {
  vars_[slot] = v;
  if (slot == fsSlot_) ++fsVersion_;
}

// NF needs a complete split, so reading it costs more than reading one field. An unknown name
// gives an empty value without creating a slot.
AwkValue AwkContext::get(std::string_view name) {
  if (name == "NF") return awkNumber(static_cast<double>(nf()));
  if (name == "NR") return awkNumber(static_cast<double>(recordNumber));
  if (name == "FNR") return awkNumber(static_cast<double>(fileRecordNumber));
  auto it = slots_.find(std::string(name));
  if (it == slots_.end()) return AwkValue();
  return vars_[it->second];
}

AwkValue AwkContext::read(const AwkTarget& t) {
  if (t.name.empty()) return field(t.field);
  return get(t.name);
}

// A store to NF, NR or FNR lands in a slot that get and readSlot do not consult, so it leaves
// their value unchanged.
Error AwkContext::assign(const AwkTarget& t, const AwkValue& v) {
  if (t.name.empty()) return setField(t.field, v.text());
  storeVar(slotOf(t.name), v);
  return {};
}

// ---- the record ----

namespace {

// The literal separator that a one-character or escaped FS stands for.
bool awkSingleCharacterFS(std::string_view fs, std::string* sep) {
  if (fs.empty()) return false;
  size_t len;
  // One rune may be several bytes, so its decoded length is compared with the whole text. This
  // makes "." or "|" a literal separator, not a pattern.
  decodeRune(fs, 0, &len);
  if (len == fs.size()) {
    sep->assign(fs);
    return true;
  }
  if (fs.size() != 2 || fs[0] != '\\') return false;
  sep->clear();
  // A byte above ASCII after the backslash is taken as the character of
  // that code.
  if (static_cast<unsigned char>(fs[1]) >= 0x80) {
    appendRune(*sep, static_cast<unsigned char>(fs[1]));
  } else {
    size_t next;
    decodeEscape(fs, 0, EscapeDialect::kAwkSeparator, sep, &next);
  }
  return true;
}

}  // namespace

bool AwkContext::snapshotFS() {
  spans_.clear();
  // Set before the separator is examined: if its pattern fails to compile, the record has no
  // fields and ensureSplit does nothing. The version is not updated either, so the next record
  // tries again and reports the same error.
  splitDone_ = true;
  if (splitVersion_ != fsVersion_) {
    const std::string& fs = vars_[fsSlot_].text();
    if (fs.empty() || fs == " ") {
      split_ = Split::kBlank;
    } else if (awkSingleCharacterFS(fs, &separator_)) {
      split_ = Split::kLiteral;
    } else {
      auto re = regex(fs);
      if (re.err) return fail("invalid field separator: " + re.err.str());
      split_ = Split::kRegex;
      splitRe_ = re.value;
    }
    splitVersion_ = fsVersion_;
  }
  splitDone_ = false;
  scanPos_ = begPos_ = lastStart_ = 0;
  prevMatchEnd_ = -1;
  return true;
}

bool AwkContext::assignRecord(std::string_view line) {
  record_.assign(line.data(), line.size());
  recordStale_ = false;
  owned_ = false;
  return snapshotFS();
}

Error AwkContext::setRecord(std::string_view line) {
  if (!assignRecord(line)) return Error::text(err_);
  return {};
}

// The order matters: record() joins the owned fields if the text is stale, and only then is that
// text split. A field "p q" thus becomes two fields under a blank separator.
Error AwkContext::splitRecord() {
  owned_ = false;
  record();
  if (!snapshotFS()) return Error::text(err_);
  ensureSplit(SIZE_MAX);
  return {};
}

// Cuts until want fields exist or the record ends, and resumes at scanPos_ on the next call.
// SIZE_MAX asks for all. Owned fields are already complete and no longer match spans_.
bool AwkContext::ensureSplit(size_t want) {
  if (owned_) return true;
  const std::string& r = record_;
  size_t n = r.size();
  while (!splitDone_ && spans_.size() < want) {
    switch (split_) {
      case Split::kBlank: {
        size_t p = scanPos_, len;
        while (p < n && spaceAt(r, p, &len)) p += len;
        if (p >= n) {
          splitDone_ = true;
          break;
        }
        size_t q = p;
        // ASCII bytes that are not blanks are most of a field; the loop
        // below decodes only from the first byte that may be anything else.
        if (!plain_)
          while (q < n && kAsciiWord[static_cast<unsigned char>(r[q])]) ++q;
        while (q < n && !spaceAt(r, q, &len)) q += len;
        spans_.emplace_back(p, q - p);
        scanPos_ = q;
        break;
      }
      case Split::kLiteral: {
        if (n == 0) {
          spans_.emplace_back(0, 0);
          splitDone_ = true;
          break;
        }
        const char* hit = findBytes(r.data() + scanPos_, n - scanPos_, separator_);
        size_t q = hit == nullptr ? std::string::npos : static_cast<size_t>(hit - r.data());
        if (q == std::string::npos) {
          spans_.emplace_back(scanPos_, n - scanPos_);
          splitDone_ = true;
        } else {
          spans_.emplace_back(scanPos_, q - scanPos_);
          // After a separator at the very end scanPos_ equals n, and the next round adds an empty
          // last field: ":a:" gives "", "a" and "".
          scanPos_ = q + separator_.size();
        }
        break;
      }
      case Split::kRegex: {
        if (n == 0) {
          spans_.emplace_back(0, 0);
          splitDone_ = true;
          break;
        }
        // Matches left to right, an empty match right after the previous
        // match ignored; each accepted match ends one field.
        for (;;) {
          re2::StringPiece m;
          // The whole record is passed with a start offset, not a shortened text, so ^ still means
          // the start of the record: ^a on "aaa" gives "" and "aa".
          if (scanPos_ > n || !splitRe_->Match(re2::StringPiece(r.data(), n), scanPos_, n,
                                               RE2::UNANCHORED, &m, 1)) {
            // A match that began at the very end has already closed the last field, so x* on "abc"
            // gives a, b, c and no empty fourth. "ab12" with [0-9]+ matched earlier and does get
            // one.
            if (lastStart_ != n) spans_.emplace_back(begPos_, n - begPos_);
            splitDone_ = true;
            break;
          }
          size_t s = static_cast<size_t>(m.data() - r.data()), e = s + m.size();
          bool accept = true;
          // A match ending where the search began is empty, so the scan must step one rune or it
          // would loop forever. At the end of the record the step goes past n and stops the
          // search.
          if (e == scanPos_) {
            if (static_cast<ptrdiff_t>(s) == prevMatchEnd_) accept = false;
            size_t len = 1;
            if (scanPos_ < n) decodeRune(r, scanPos_, &len);
            scanPos_ += len;
          } else {
            scanPos_ = e;
          }
          prevMatchEnd_ = static_cast<ptrdiff_t>(e);
          if (!accept) continue;
          lastStart_ = s;
          size_t beg = begPos_;
          begPos_ = e;
          // An empty match at the very start cuts no field; the search goes on.
          if (e != 0) {
            spans_.emplace_back(beg, s - beg);
            break;
          }
        }
        break;
      }
    }
  }
  return true;
}

int64_t AwkContext::nf() {
  if (owned_) return static_cast<int64_t>(ownedCount_);
  ensureSplit(SIZE_MAX);
  return static_cast<int64_t>(spans_.size());
}

// Field assignments only mark the text stale, so a run of them costs one join, made here on
// demand.
const std::string& AwkContext::record() {
  if (recordStale_) {
    record_.clear();
    for (size_t i = 0; i < ownedCount_; ++i) {
      if (i > 0) record_ += staleOFS_;
      record_ += ownedFields_[i];
    }
    recordStale_ = false;
  }
  return record_;
}

void AwkContext::readSlot(int32_t slot, AwkValue* out) {
  if (slot == nfSlot_) {
    out->setNumber(static_cast<double>(nf()));
  } else if (slot == nrSlot_) {
    out->setNumber(static_cast<double>(recordNumber));
  } else if (slot == fnrSlot_) {
    out->setNumber(static_cast<double>(fileRecordNumber));
  } else {
    *out = vars_[slot];
  }
}

// $0 is a string and so compares as text, while a field is a literal that may be a number. Absent
// and negative fields read as empty. field() follows the same rules and must be kept in step.
void AwkContext::fieldInto(int64_t index, AwkValue* out) {
  if (index == 0) {
    out->setString(record());
    return;
  }
  if (index < 0) {
    out->setString({});
    return;
  }
  size_t i = static_cast<size_t>(index);
  if (owned_) {
    if (i > ownedCount_) {
      out->setString({});
    } else {
      out->setLiteral(ownedFields_[i - 1]);
    }
    return;
  }
  ensureSplit(i);
  if (i > spans_.size()) {
    out->setString({});
    return;
  }
  auto [off, len] = spans_[i - 1];
  out->setLiteral(std::string_view(record_).substr(off, len));
}

AwkValue AwkContext::field(int64_t index) {
  if (index == 0) return awkString(record());
  if (index < 0) return AwkValue();
  size_t i = static_cast<size_t>(index);
  if (owned_) {
    if (i > ownedCount_) return AwkValue();
    return awkLiteral(ownedFields_[i - 1]);
  }
  ensureSplit(i);
  if (i > spans_.size()) return AwkValue();
  auto [off, len] = spans_[i - 1];
  return awkLiteral(std::string_view(record_).substr(off, len));
}

void AwkContext::materialize() {
  if (owned_) return;
  ensureSplit(SIZE_MAX);
  // The vector only grows, so strings can be reused for later records. Entries from ownedCount_ on
  // are leftovers, and ownedCount_, not size(), gives the number of fields.
  if (ownedFields_.size() < spans_.size()) ownedFields_.resize(spans_.size());
  for (size_t i = 0; i < spans_.size(); ++i) {
    ownedFields_[i].assign(record_, spans_[i].first, spans_[i].second);
  }
  ownedCount_ = spans_.size();
  owned_ = true;
}

bool AwkContext::setFieldChecked(int64_t index, std::string_view text) {
  if (index < 0 || index > kAwkMaxField) {
    return fail(strf("invalid field $%lld", static_cast<long long>(index)));
  }
  // The text may point into record_ or a field that is about to be changed, so it is copied before
  // anything moves.
  std::string copy(text);
  if (index == 0) {
    record_.swap(copy);
    recordStale_ = false;
    owned_ = false;
    return snapshotFS();
  }
  materialize();
  size_t i = static_cast<size_t>(index);
  // Assigning $5 to a record of two fields adds 3, 4 and 5 as empty; clear() is needed because a
  // reused entry may hold old text.
  while (ownedCount_ < i) {
    if (ownedFields_.size() <= ownedCount_) ownedFields_.emplace_back();
    ownedFields_[ownedCount_++].clear();
  }
  ownedFields_[i - 1].swap(copy);
  recordStale_ = true;
  // OFS is saved now because the join happens later: a change of OFS in between must not show in
  // $0.
  staleOFS_ = vars_[ofsSlot_].text();
  return true;
}

Error AwkContext::setField(int64_t index, std::string_view text) {
  if (!setFieldChecked(index, text)) return Error::text(err_);
  return {};
}

}  // namespace kez
