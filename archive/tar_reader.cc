// The tar reader (see tar_format.h).
#include <algorithm>
#include <cstring>

#include "archive/tar_format.h"
#include "archive/tar_layout.h"
#include "frame/numbers.h"

namespace kez {

namespace {

Error badHeader() { return Error::text("invalid tar header"); }
Error badPax() { return Error::text("invalid PAX record in tar archive"); }

std::string_view field(const char* b, size_t off, size_t len) {
  return std::string_view(b + off, len);
}

// The text of a field: up to its first NUL.
std::string fieldString(std::string_view f) {
  size_t nul = f.find('\0');
  return std::string(f.substr(0, nul));
}

bool parseOctal(std::string_view f, int64_t* out) {
  // Unused fields are NUL-filled and others padded with blanks or NULs on
  // either side.
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  size_t nul = f.find('\0');
  if (nul != std::string_view::npos) f = f.substr(0, nul);
  uint64_t x = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return false;
    if (x >> 60) return false;
    x = x * 8 + static_cast<uint64_t>(c - '0');
  }
  if (x > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(x);
  return true;
}

// Octal, or base-256 when the first byte's top bit is set (a second bit
// set there makes it negative, in two's complement).
bool parseNumeric(std::string_view f, int64_t* out) {
  if (f.empty() || !(static_cast<unsigned char>(f[0]) & 0x80)) return parseOctal(f, out);
  unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) ? 0xff : 0;
  uint64_t x = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
    if (i == 0) c &= 0x7f;
    if (x >> 56) return false;
    x = (x << 8) | c;
  }
  if (x >> 63) return false;
  *out = inv ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  return true;
}

// "SECONDS[.FRACTION]", the seconds signed.
bool parsePaxTime(const std::string& s, struct timespec* out) {
  size_t dot = s.find('.');
  std::string_view secs = std::string_view(s).substr(0, dot);
  int64_t sec;
  if (!parseInt64(secs, &sec)) return false;
  int64_t nsec = 0;
  if (dot != std::string::npos) {
    std::string_view frac = std::string_view(s).substr(dot + 1);
    int digits = 0;
    for (char c : frac) {
      if (c < '0' || c > '9') return false;
      if (digits < 9) {
        nsec = nsec * 10 + (c - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nsec *= 10;
  }
  if (!secs.empty() && secs[0] == '-' && nsec > 0) {
    if (sec == INT64_MIN) return false;
    sec -= 1;
    nsec = 1000000000 - nsec;
  }
  out->tv_sec = static_cast<time_t>(sec);
  out->tv_nsec = static_cast<long>(nsec);
  return true;
}

Error extendedTooLarge() { return Error::text("tar extended header is too large"); }

// The records "LEN KEY=VALUE\n" of a PAX header, into *out (later ones win).
// *held counts the bytes of keys and values in *out: past kMaxSpecialRecord
// the header is refused as a single record that long would be, so that
// headers repeated without end cannot grow the records without end. An empty
// value only ever cancels, so global records (dropEmpty) do not keep it.
Error parsePax(std::string_view s, std::map<std::string, std::string>* out, size_t* held,
               bool dropEmpty) {
  while (!s.empty()) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 18) return badPax();
    uint64_t n = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (s[i] < '0' || s[i] > '9') return badPax();
      n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (n < sp + 1 || n > s.size()) return badPax();
    std::string_view rec = s.substr(sp + 1, n - sp - 1);
    if (rec.empty() || rec.back() != '\n') return badPax();
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return badPax();
    std::string key(rec.substr(0, eq));
    std::string value(rec.substr(eq + 1));
    if (key.find('\0') != std::string::npos) return badPax();
    // Names with a NUL would be cut short by every system call.
    if ((key == "path" || key == "linkpath" || key == "uname" || key == "gname" ||
         key == "GNU.sparse.name") &&
        value.find('\0') != std::string::npos)
      return badPax();
    auto it = out->find(key);
    if (it != out->end()) {
      *held -= it->first.size() + it->second.size();
      if (dropEmpty && value.empty()) {
        out->erase(it);
      } else {
        *held += it->first.size() + value.size();
        it->second = std::move(value);
      }
    } else if (!dropEmpty || !value.empty()) {
      *held += key.size() + value.size();
      out->emplace(std::move(key), std::move(value));
    }
    if (*held > static_cast<size_t>(kMaxSpecialRecord)) return extendedTooLarge();
    s.remove_prefix(n);
  }
  return {};
}

// Whether records hold a non-empty "GNU.sparse." key that hidden does not
// hold (nullptr: none is hidden). Global records hold no empty values, and
// a hidden one is a local record, so the walk costs no more than the local
// records read for this member.
bool anySparse(const std::map<std::string, std::string>& records,
               const std::map<std::string, std::string>* hidden) {
  const std::string_view prefix = "GNU.sparse.";
  for (auto it = records.lower_bound(std::string(prefix));
       it != records.end() && it->first.starts_with(prefix); ++it) {
    if (!it->second.empty() && (hidden == nullptr || !hidden->contains(it->first))) return true;
  }
  return false;
}

// The local records over the global ones over the header's own fields. Only
// the keys that mean something are looked up, so a member costs the same
// however many global records are held, and nothing is copied for it.
Error applyPax(const std::map<std::string, std::string>& global,
               const std::map<std::string, std::string>& local, TarHeader* h) {
  // A local record hides the global one of its key; an empty value keeps the
  // header's own field.
  auto value = [&](const std::string& key) -> const std::string* {
    auto it = local.find(key);
    if (it == local.end()) {
      it = global.find(key);
      if (it == global.end()) return nullptr;
    }
    return it->second.empty() ? nullptr : &it->second;
  };
  for (const char* key :
       {"atime", "gid", "gname", "linkpath", "mtime", "path", "size", "uid", "uname"}) {
    const std::string* v = value(key);
    if (v == nullptr) continue;
    std::string_view k = key;
    if (k == "path") {
      h->name = *v;
    } else if (k == "linkpath") {
      h->linkname = *v;
    } else if (k == "uname") {
      h->uname = *v;
    } else if (k == "gname") {
      h->gname = *v;
    } else if (k == "uid" || k == "gid" || k == "size") {
      int64_t n;
      if (!parseInt64(*v, &n)) return badPax();
      (k == "uid" ? h->uid : k == "gid" ? h->gid : h->size) = n;
    } else if (k == "mtime") {
      if (!parsePaxTime(*v, &h->mtime)) return badPax();
    } else {
      if (!parsePaxTime(*v, &h->atime)) return badPax();
      h->hasAtime = true;
    }
  }
  if (anySparse(local, nullptr) || anySparse(global, &local)) h->sparse = true;
  // The sparse layout names the file in a record of its own.
  if (const std::string* name = value("GNU.sparse.name")) h->name = *name;
  return {};
}

bool allZero(const char* b) {
  for (size_t i = 0; i < kTarBlock; ++i)
    if (b[i] != 0) return false;
  return true;
}

bool checksumOk(const char* b) {
  int64_t stored;
  if (!parseOctal(field(b, tar::kChksum, 8), &stored)) return false;
  // The sums over the whole block, then the checksum field counted as
  // blanks; a byte read as signed is 256 less for each top bit set. Plain
  // loops without a branch, so that the compiler vectorizes them.
  const unsigned char* u = reinterpret_cast<const unsigned char*>(b);
  uint32_t unsignedSum = 0, high = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    unsignedSum += u[i];
    high += u[i] >> 7;
  }
  for (size_t i = tar::kChksum; i < tar::kChksum + 8; ++i) {
    unsignedSum -= u[i];
    high -= u[i] >> 7;
  }
  unsignedSum += 8 * ' ';
  int64_t signedSum = int64_t{unsignedSum} - 256 * int64_t{high};
  return stored == int64_t{unsignedSum} || stored == signedSum;
}

int64_t paddingOf(int64_t size) {
  return static_cast<int64_t>((kTarBlock - static_cast<uint64_t>(size) % kTarBlock) % kTarBlock);
}

}  // namespace

bool tarHeaderOnly(char typeflag) {
  switch (typeflag) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6': return true;
    default: return false;
  }
}

TarReader::TarReader(Reader& in, size_t bufferSize)
    : in_(in), cap_(std::max<size_t>(bufferSize, kTarBlock)), buf_(new char[cap_]), data_(*this) {}

ssize_t TarReader::raw(char* buf, size_t n, Error* err) {
  if (pos_ < len_) {
    size_t k = std::min(n, len_ - pos_);
    memcpy(buf, buf_.get() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }
  if (eof_ || n == 0) return 0;
  // Large reads go straight to the caller's buffer.
  if (n >= cap_) {
    ssize_t k = in_.read(buf, n, err);
    if (k == 0) eof_ = true;
    return k;
  }
  ssize_t k = in_.read(buf_.get(), cap_, err);
  if (k <= 0) {
    if (k == 0) eof_ = true;
    return k;
  }
  pos_ = 0;
  len_ = static_cast<size_t>(k);
  size_t m = std::min(n, len_);
  memcpy(buf, buf_.get(), m);
  pos_ = m;
  return static_cast<ssize_t>(m);
}

int TarReader::block(char* b, Error* err) {
  size_t have = 0;
  while (have < kTarBlock) {
    ssize_t k = raw(b + have, kTarBlock - have, err);
    if (k < 0) return -1;
    if (k == 0) {
      if (have == 0) return 0;
      *err = unexpectedEof();
      return -1;
    }
    have += static_cast<size_t>(k);
  }
  return 1;
}

Error TarReader::skip(int64_t n) {
  Error err;
  while (n > 0) {
    if (pos_ < len_) {
      size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(len_ - pos_)));
      pos_ += k;
      n -= static_cast<int64_t>(k);
      continue;
    }
    if (eof_) return unexpectedEof();
    ssize_t k = in_.read(buf_.get(), cap_, &err);
    if (k < 0) return err;
    if (k == 0) {
      eof_ = true;
      return unexpectedEof();
    }
    pos_ = 0;
    len_ = static_cast<size_t>(k);
  }
  return {};
}

Error TarReader::readSpecial(int64_t size, std::string* out) {
  if (size < 0 || size > kMaxSpecialRecord) return extendedTooLarge();
  out->resize(static_cast<size_t>(size));
  size_t have = 0;
  Error err;
  while (have < out->size()) {
    ssize_t k = raw(out->data() + have, out->size() - have, &err);
    if (k < 0) return err;
    if (k == 0) return unexpectedEof();
    have += static_cast<size_t>(k);
  }
  return skip(paddingOf(size));
}

ssize_t TarReader::read(char* buf, size_t n, Error* err) {
  if (err_) {
    *err = err_;
    return -1;
  }
  if (remaining_ == 0 || n == 0) return 0;
  if (static_cast<int64_t>(n) > remaining_) n = static_cast<size_t>(remaining_);
  ssize_t k = raw(buf, n, err);
  if (k < 0) {
    err_ = *err;
    return -1;
  }
  if (k == 0) {
    *err = err_ = unexpectedEof();
    return -1;
  }
  remaining_ -= k;
  return k;
}

bool TarReader::next(TarHeader* h, Error* err) {
  auto fail = [&](Error e) {
    err_ = e;
    *err = e;
    return false;
  };
  *err = {};
  if (err_) return fail(err_);
  if (ended_) return false;
  if (Error e = skip(remaining_)) return fail(e);
  remaining_ = 0;
  if (Error e = skip(padding_)) return fail(e);
  padding_ = 0;

  std::map<std::string, std::string> local;
  size_t localHeld = 0;
  std::string longName, longLink;
  bool hasLongName = false, hasLongLink = false;
  bool pending = false;  // an extended header waits for its member
  char b[kTarBlock];
  for (;;) {
    int r = block(b, err);
    if (r < 0) return fail(*err);
    if (r == 0) {
      if (pending) return fail(unexpectedEof());
      ended_ = true;
      return false;
    }
    if (allZero(b)) {
      // The end: a second zero block, or the end of the input.
      r = block(b, err);
      if (r < 0) return fail(*err);
      if (pending) return fail(unexpectedEof());
      if (r == 1 && !allZero(b)) return fail(badHeader());
      ended_ = true;
      return false;
    }
    if (!checksumOk(b)) return fail(Error::text("invalid tar header checksum"));

    std::string_view magic = field(b, tar::kMagic, 8);
    bool gnu = magic == std::string_view(tar::kMagicGnu, 8);
    bool ustar = magic.substr(0, 6) == std::string_view("ustar\0", 6) && magic.substr(6) == "00";
    bool star = ustar && field(b, tar::kStarTrailer, 4) == std::string_view("tar\0", 4);
    char type = b[tar::kTypeflag];
    int64_t size;
    if (!parseNumeric(field(b, tar::kSize, 12), &size)) return fail(badHeader());

    if (type == 'x' || type == 'g') {
      std::string data;
      if (Error e = readSpecial(size, &data)) return fail(e);
      Error e = type == 'x' ? parsePax(data, &local, &localHeld, false)
                            : parsePax(data, &global_, &globalHeld_, true);
      if (e) return fail(e);
      pending = pending || type == 'x';
      continue;
    }
    if (type == 'L' || type == 'K') {
      std::string data;
      if (Error e = readSpecial(size, &data)) return fail(e);
      size_t nul = data.find('\0');
      if (nul != std::string::npos) data.resize(nul);
      (type == 'L' ? longName : longLink) = std::move(data);
      (type == 'L' ? hasLongName : hasLongLink) = true;
      pending = true;
      continue;
    }

    TarHeader out;
    out.typeflag = type;
    out.name = fieldString(field(b, tar::kName, tar::kNameLen));
    out.linkname = fieldString(field(b, tar::kLinkname, tar::kNameLen));
    out.size = size;
    int64_t mtime;
    if (!parseNumeric(field(b, tar::kMode, 8), &out.mode) ||
        !parseNumeric(field(b, tar::kUid, 8), &out.uid) ||
        !parseNumeric(field(b, tar::kGid, 8), &out.gid) ||
        !parseNumeric(field(b, tar::kMtime, 12), &mtime))
      return fail(badHeader());
    out.mtime = {static_cast<time_t>(mtime), 0};
    if (ustar || gnu) {
      out.uname = fieldString(field(b, tar::kUname, 32));
      out.gname = fieldString(field(b, tar::kGname, 32));
      if (!parseNumeric(field(b, tar::kDevmajor, 8), &out.devmajor) ||
          !parseNumeric(field(b, tar::kDevminor, 8), &out.devminor))
        return fail(badHeader());
    }
    if (ustar) {
      std::string prefix =
          fieldString(field(b, tar::kPrefix, star ? tar::kStarPrefixLen : tar::kPrefixLen));
      if (!prefix.empty()) out.name = prefix + "/" + out.name;
    }
    size_t atimeAt = gnu ? tar::kGnuAtime : star ? tar::kStarAtime : 0;
    if (atimeAt != 0 && b[atimeAt] != 0) {
      int64_t atime;
      if (!parseNumeric(field(b, atimeAt, 12), &atime)) return fail(badHeader());
      out.atime = {static_cast<time_t>(atime), 0};
      out.hasAtime = true;
    }
    if (hasLongName) out.name = longName;
    if (hasLongLink) out.linkname = longLink;
    if (Error e = applyPax(global_, local, &out)) return fail(e);
    if (out.size < 0) return fail(Error::text("invalid tar header: negative size"));

    if (type == 'S') {
      out.sparse = true;
      // Old sparse headers continue in blocks of their own.
      bool more = gnu && b[tar::kGnuIsExtended] != 0;
      while (more) {
        r = block(b, err);
        if (r < 0) return fail(*err);
        if (r == 0) return fail(unexpectedEof());
        more = b[tar::kSparseExtIsExtended] != 0;
      }
    }
    if (type == '\0') out.typeflag = !out.name.empty() && out.name.back() == '/' ? '5' : '0';
    remaining_ = tarHeaderOnly(type) ? 0 : out.size;
    padding_ = paddingOf(remaining_);
    *h = std::move(out);
    return true;
  }
}

}  // namespace kez
