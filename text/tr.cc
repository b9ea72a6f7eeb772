// tr: translates, deletes or squeezes bytes of standard input. It works on
// bytes only, so multi-byte characters pass through untouched unless a set
// names their bytes. Input is read in blocks (4096 bytes to a terminal, more
// elsewhere) and every decision is
// a 256-entry table look-up, so memory stays fixed whatever the input.
#include "text/tr.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "text/escapes.h"
#include "text/text_applets.h"

namespace kez {

extern const char kTrHelp[] =
    "Usage: tr [OPTION]... SET1 [SET2]\n"
    "Translate, delete, or squeeze bytes from standard input.\n"
    "\n"
    "Options:\n"
    "  -d        delete bytes in SET1\n"
    "  -s        squeeze repeated bytes in the last SET\n"
    "  -c/-C     complement SET1\n"
    "  --help    show this help";

namespace {

// The counter is an int because hi may be 255: a uint8_t would wrap to 0 and the loop would not
// end.
void appendRange(ByteList& out, uint8_t lo, uint8_t hi) {
  for (int b = lo; b <= hi; ++b) out.push_back(static_cast<uint8_t>(b));
}

}  // namespace

// Classes are fixed ASCII sets, independent of the locale. Order counts, since runTranslate pairs
// bytes by position: "upper" and "lower" both ascend, so A meets a and Z meets z.
Result<ByteList> expandClass(std::string_view name) {
  ByteList out;
  if (name == "alnum") {
    appendRange(out, '0', '9');
    appendRange(out, 'A', 'Z');
    appendRange(out, 'a', 'z');
  } else if (name == "alpha") {
    appendRange(out, 'A', 'Z');
    appendRange(out, 'a', 'z');
  } else if (name == "blank") {
    out = {' ', '\t'};
  } else if (name == "digit") {
    appendRange(out, '0', '9');
  } else if (name == "lower") {
    appendRange(out, 'a', 'z');
  } else if (name == "punct") {
    // The four gaps around digits and letters in printable ASCII: 15 + 7 + 6 + 4 = 32 bytes.
    out = forEachByte([](uint8_t b) {
      return (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
             (b >= 0x7B && b <= 0x7E);
    });
  } else if (name == "space") {
    out = {' ', '\t', '\n', '\r', '\v', '\f'};
  } else if (name == "upper") {
    appendRange(out, 'A', 'Z');
  } else {
    return Error::text("unknown character class " + quote(name));
  }
  return out;
}

// Going through a table drops the order and repeats of the list, and a list naming all 256 values
// gives an empty result.
ByteList complementSet(const ByteList& list) {
  ByteTable member = inSet(list);
  return forEachByte([&](uint8_t b) { return !member[b]; });
}

ByteTable inSet(const ByteList& list) {
  // The braces set every entry to false; without them the entries would be indeterminate.
  ByteTable t{};
  for (uint8_t b : list) t[b] = true;
  return t;
}

// Tries a class, then an escape, then a range, and otherwise takes one plain byte. Each branch
// must move i forward, or the loop would not end.
Result<ByteList> expandSet(std::string_view s) {
  Result<ByteList> r;
  ByteList& out = r.value;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == ':') {
      // The search starts after "[:" so that its colon cannot also serve as the closing one: "[:]"
      // stays three plain bytes. Without a closing ":]" the "[" falls through to the plain case.
      size_t close = s.find(":]", i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = s.substr(i + 2, close - (i + 2));
        Result<ByteList> bytes = expandClass(name);
        if (!bytes.ok()) return bytes.err;
        out.insert(out.end(), bytes.value.begin(), bytes.value.end());
        i = close + 2;
        continue;
      }
    }
    if (s[i] == '\\') {
      std::string bytes;
      // The position after the escape comes back through the last argument, which is why i is not
      // advanced here. The decoded byte is appended at once, so it cannot start a range:
      // "\001-\003" gives byte 1, "-" and byte 3.
      decodeEscape(s, i, EscapeDialect::kTrSet, &bytes, &i);
      out.insert(out.end(), bytes.begin(), bytes.end());
      continue;
    }
    // A range needs a byte on both sides, so the "-" in "a-" is plain, while "--/" runs from "-"
    // to "/". The casts make bytes from 0x80 up compare as 128 to 255 even where char is signed.
    if (i + 2 < s.size() && s[i + 1] == '-' && s[i + 2] != '\\') {
      auto lo = static_cast<uint8_t>(s[i]), hi = static_cast<uint8_t>(s[i + 2]);
      if (hi < lo) {
        r.err =
            Error::text("range-endpoints of " + quote(s.substr(i, 3)) + " are in reverse order");
        // The value still holds the bytes expanded so far, so callers must test ok() before using
        // it.
        return r;
      }
      appendRange(out, lo, hi);
      i += 3;
      continue;
    }
    out.push_back(static_cast<uint8_t>(s[i]));
    ++i;
  }
  return r;
}

// Sends the first n buffered bytes (n at most len_) and slides the rest to the front. After a
// failure the bytes are dropped but still counted, so the buffer keeps emptying and the block
// arithmetic stays right.
void TrOutput::write(size_t n) {
  if (!err_ && n > 0) err_ = writeAll(fd_, std::string_view(buf_.get(), n), "");
  std::memmove(buf_.get(), buf_.get() + n, len_ - n);
  len_ -= n;
  written_ += n;
}

// The remainder is the unfinished last block, which stays behind: with 4096 written and 5000 held,
// 9096 % 4096 = 904 stay and 4096 go. This relies on written_ being a multiple of kSize, or the
// subtraction could wrap; flush() may end that, so it comes last.
void TrOutput::flushBlocks() { write(len_ - static_cast<size_t>((written_ + len_) % kSize)); }

// Sends the partial block too and returns the first error seen, even one from an earlier write.
Error TrOutput::flush() {
  drain();
  return err_;
}

namespace {

// Runs body over each block of input; stops at the end, a read error or a
// write error.
template <class Body>
Error eachBlock(Reader& in, TrOutput& out, Body body) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[out.readSize()]);
  for (;;) {
    Error err;
    ssize_t n = in.read(reinterpret_cast<char*>(buf.get()), out.readSize(), &err);
    if (n < 0) return err;
    // The end of input leaves the partial block in out; the caller has to flush it.
    if (n == 0) return {};
    body(buf.get(), static_cast<size_t>(n));
    // The blocks a block-sized buffer would have written by now are
    // written now too, so that a failing output shows at the same point.
    out.flushBlocksWhenBatched();
    if (out.err()) return out.err();
  }
}

// Runs a loop that emits bytes one at a time: straight into the buffer when
// it is batched, else byte by byte as the one-block buffer takes them.
template <class Loop>
void emitEach(TrOutput& out, const uint8_t* p, size_t n, Loop loop) {
  if (out.batched()) {
    // Room for n is enough because each loop emits at most one byte per input byte. The local
    // cursor becomes visible to out only through commit().
    char* o = out.room(n);
    loop(p, n, [&](uint8_t c) { *o++ = static_cast<char>(c); });
    out.commit(o);
    return;
  }
  loop(p, n, [&](uint8_t c) { out.put(c); });
}

}  // namespace

Error runDelete(Reader& in, TrOutput& out, const ByteList& del, bool squeeze, const ByteList& sq) {
  ByteTable drop = inSet(del);
  if (!squeeze) {
    uint8_t keep[256];
    // putKept() adds these entries to its write position, so they must be exactly 0 or 1.
    for (int b = 0; b < 256; ++b) keep[b] = drop[b] ? 0 : 1;
    return eachBlock(in, out, [&](const uint8_t* p, size_t n) { out.putKept(p, n, keep); });
  }
  ByteTable squeezable = inSet(sq);
  // -1 matches no byte, so the first byte is kept even if it is 0 or 255. It lives outside the
  // block callback so that a run crossing two reads is still squeezed.
  int prev = -1;
  return eachBlock(in, out, [&](const uint8_t* p, size_t n) {
    emitEach(out, p, n, [&](const uint8_t* q, size_t k, auto&& emit) {
      for (size_t i = 0; i < k; ++i) {
        uint8_t c = q[i];
        // Deleted bytes leave prev alone, so bytes they separated become neighbours: deleting a
        // and squeezing b turns "aabbab" into "b".
        if (drop[c]) continue;
        if (squeezable[c] && c == prev) continue;
        prev = c;
        emit(c);
      }
    });
  });
}

Error runTranslate(Reader& in, TrOutput& out, const ByteList& set1, const ByteList& set2,
                   bool squeeze) {
  uint8_t map[256];
  for (int b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b);
  // Later entries overwrite earlier ones, so "aa" to "xy" maps a to y. A short set2 is extended
  // with its last byte, so it must not be empty, which cmdTr checks before calling.
  for (size_t i = 0; i < set1.size(); ++i) map[set1[i]] = i < set2.size() ? set2[i] : set2.back();
  if (!squeeze) {
    return eachBlock(in, out, [&](const uint8_t* p, size_t n) { out.putMapped(p, n, map); });
  }
  // Squeezing looks at translated bytes, including ones that were already in set2: "aabbxx" with
  // ab to xy becomes "xxyyxx", then "xyx".
  ByteTable squeezable = inSet(set2);
  int prev = -1;
  return eachBlock(in, out, [&](const uint8_t* p, size_t n) {
    emitEach(out, p, n, [&](const uint8_t* q, size_t k, auto&& emit) {
      for (size_t i = 0; i < k; ++i) {
        uint8_t c = map[q[i]];
        if (squeezable[c] && c == prev) continue;
        prev = c;
        emit(c);
      }
    });
  });
}

Error runSqueezeOnly(Reader& in, TrOutput& out, const ByteList& sq) {
  ByteTable squeezable = inSet(sq);
  int prev = -1;
  return eachBlock(in, out, [&](const uint8_t* p, size_t n) {
    emitEach(out, p, n, [&](const uint8_t* q, size_t k, auto&& emit) {
      for (size_t i = 0; i < k; ++i) {
        uint8_t c = q[i];
        int last = prev;
        prev = c;
        if (squeezable[c] && c == last) continue;
        emit(c);
      }
    });
  });
}

namespace {

struct TrOptions {
  bool complement = false, del = false, squeeze = false;
  std::vector<std::string> sets;
};

constexpr std::string_view kTrLetters = "cCds";
// The first free id, so that it cannot clash with the ids of the option letters.
constexpr int kBadCluster = kArgFirstFreeId;

constexpr LongOption kTrLongs[] = {
    {"--complement", 'c'},
    {"--delete", 'd'},
    {"--squeeze-repeats", 's'},
};

// A cluster with an unknown letter is refused as the whole word.
int trSpecial(std::string_view w) {
  // A lone "-" is left as an operand, and words starting with "--" are left to the long options.
  bool cluster = w.size() > 1 && w[0] == '-' && w[1] != '-';
  return cluster && w.find_first_not_of(kTrLetters, 1) != std::string_view::npos ? kBadCluster
                                                                                 : kArgPass;
}

const ArgSyntax kTrSyntax = {
    .letters = kTrLetters,
    .longs = kTrLongs,
    .special = trSpecial,
    .invalidWord = "invalid option %q",
};

Result<TrOptions> parseTrOptions(const Args& args) {
  TrOptions o;
  ArgWalker w(args, kTrSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'c':
      case 'C': o.complement = true; break;
      case 'd': o.del = true; break;
      case 's': o.squeeze = true; break;
      case kBadCluster: return w.fail("invalid option %q");
    }
  }
  if (w.failed()) return w.error();
  o.sets = w.takeOperands();
  // Two sets by default; one for -d alone, and one for -s alone if just one was given. With -ds
  // the second set names the bytes to squeeze, so both are required.
  size_t need = 2;
  if (o.del && !o.squeeze) need = 1;
  if (o.squeeze && !o.del && o.sets.size() == 1) need = 1;
  if (o.sets.size() < need) return Error::text("missing operand");
  if (o.sets.size() > need) return Error::text("extra operand " + quote(o.sets[need]));
  return o;
}

}  // namespace

int cmdTr(Args args) {
  Result<TrOptions> parsed = parseTrOptions(args);
  if (!parsed.ok()) return reportError("tr", parsed.err);
  const bool complement = parsed.value.complement, del = parsed.value.del,
             squeeze = parsed.value.squeeze;
  const std::vector<std::string>& ops = parsed.value.sets;

  Result<ByteList> set1 = expandSet(ops[0]);
  if (!set1.ok()) return reportError("tr", set1.err);
  // Complementing must come before pairing, since set2 is matched against the complement in
  // ascending byte order.
  if (complement) set1.value = complementSet(set1.value);
  ByteList set2;
  if (ops.size() == 2) {
    Result<ByteList> r = expandSet(ops[1]);
    if (!r.ok()) return reportError("tr", r.err);
    set2 = std::move(r.value);
  }

  Input in(0, "-", false);
  // 32 blocks hold 131072 bytes, and reads then take up to half of that, 65536.
  TrOutput out(1, isatty(1) == 1 ? 1 : 32);
  Error err;
  if (del) {
    err = runDelete(in, out, set1.value, squeeze, set2);
  } else if (!set2.empty()) {
    err = runTranslate(in, out, set1.value, set2, squeeze);
  } else if (squeeze) {
    err = runSqueezeOnly(in, out, set1.value);
  } else {
    return reportError("tr", Error::text(strf("missing operand after %s", quote(ops[0]).c_str())));
  }
  // The loops stop at the first failed write, so an error while the output
  // holds one is that write's.
  if (err && out.err()) return reportError("tr", writeError(out.err()));
  if (err) {
    // Whole blocks made before the read error still go out, while the partial one is dropped.
    out.flushBlocks();
    return reportError("tr", Error::wrap("read error", err));
  }
  // Output shorter than a block is first written here, so a full device may not show until now.
  if (Error e = out.flush()) return reportError("tr", writeError(e));
  return 0;
}

}  // namespace kez
