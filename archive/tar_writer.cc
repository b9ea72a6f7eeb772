// The tar writer and the header of a file on disk (see tar_format.h).
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

#include "archive/tar_format.h"
#include "archive/tar_layout.h"
#include "frame/output.h"
#include "frame/paths.h"

namespace kez {

namespace {

// A zero byte counts as not ASCII, since it would end a header field early.
bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || c == 0) return false;
  return true;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether n fits an octal field of len bytes (digits and a NUL).
bool fitsOctal(int64_t n, size_t len) {
  // An 8-byte field has 7 digits, or 21 bits, so 2097151 is the largest value; a 12-byte field has
  // 33 bits and ends just below 8 GiB. From 63 bits on every non-negative value fits, and the
  // shift would overflow, so it is not done.
  size_t digits = len - 1;
  return n >= 0 && (digits * 3 >= 63 || n < (int64_t{1} << (digits * 3)));
}

// Whether n fits a base-256 field of len bytes (the first byte's top bit
// marks the form).
bool fitsBase256(int64_t n, size_t len) {
  // Nine bytes leave eight after the marker byte, enough for any int64_t; for longer fields the
  // shift below would be too wide.
  if (len >= 9) return true;
  size_t bits = (len - 1) * 8;
  return n >= -(int64_t{1} << bits) && n < (int64_t{1} << bits);
}

// Longer strings are cut, and one that fills the field gets no closing zero, so the block must be
// zeroed beforehand.
void putString(char* field, size_t len, std::string_view s) {
  memcpy(field, s.data(), std::min(len, s.size()));
}

void putOctal(char* field, size_t len, int64_t n) {
  // A number too large is written as 0. In the PAX form its record carries the true value, and
  // readers take that over the field.
  if (!fitsOctal(n, len)) n = 0;
  char tmp[32];
  snprintf(tmp, sizeof tmp, "%0*llo", static_cast<int>(len - 1),
           static_cast<unsigned long long>(n));
  memcpy(field, tmp, len - 1);
  field[len - 1] = 0;
}

void putBase256(char* field, size_t len, int64_t n) {
  // Writes big-endian two's complement from the last byte to the first. In 8 bytes, 2097152
  // becomes 80 00 00 00 00 20 00 00 and -1 becomes eight ff bytes.
  uint64_t u = static_cast<uint64_t>(n);
  for (size_t i = len; i-- > 0;) {
    field[i] = static_cast<char>(u & 0xff);
    // An arithmetic shift keeps the sign in the bytes above the number.
    u = n < 0 ? (u >> 8) | (uint64_t{0xff} << 56) : u >> 8;
  }
  // This comes last because the loop also writes byte 0; the top bit tells a reader that the field
  // is not octal.
  field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

void putNumeric(char* field, size_t len, int64_t n) {
  if (fitsOctal(n, len)) {
    putOctal(field, len, n);
  } else {
    putBase256(field, len, n);
  }
}

// Prefix and name of a USTAR path too long for the name field alone.
bool splitUstarPath(std::string_view name, std::string_view* prefix, std::string_view* rest) {
  size_t length = name.size();
  if (length <= tar::kNameLen || !isAscii(name)) return false;
  // The split must lie within prefix, slash and name together, so the search goes no further than
  // that. For shorter paths the closing slash of a directory is left out, as splitting there would
  // leave an empty name.
  if (length > tar::kNameLen + tar::kPrefixLen + 1) {
    length = tar::kNameLen + tar::kPrefixLen + 1;
  } else if (name[length - 1] == '/') {
    --length;
  }
  // The last slash gives the longest prefix and the shortest name. With 120 letters, a slash and
  // "b", the prefix is the 120 letters and the name "b". A slash at position 0 is refused because
  // the prefix would be empty.
  size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen > tar::kNameLen || nlen == 0 || i > tar::kPrefixLen) return false;
  *prefix = name.substr(0, i);
  *rest = name.substr(i + 1);
  return true;
}

// The modification time in whole seconds, rounded to the nearest.
int64_t roundedSeconds(const struct timespec& t) {
  // The nanoseconds always count upward, so this holds before the epoch too: -1.5 s is stored as
  // -2 and 500000000, and gives -1.
  int64_t s = t.tv_sec;
  return s + (t.tv_nsec >= 500000000 && s < INT64_MAX ? 1 : 0);
}

std::string toAscii(std::string_view s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x80 && c != 0) out.push_back(c);
  return out;
}

// One PAX record: "LEN KEY=VALUE\n", LEN counting the whole record.
std::string paxRecord(const std::string& key, const std::string& value) {
  // The length includes its own digits, so it is raised until stable. For a body of 98 the guesses
  // go 99, 100, 101: two digits would make 100, which needs three, and 98 + 3 is 101.
  size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  size_t len = body + 1;
  for (;;) {
    size_t total = body + std::to_string(len).size();
    if (total == len) break;
    len = total;
  }
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

void setChecksum(char* b) {
  // The sum is taken with the checksum field as spaces, so this must follow every other write to
  // the block.
  memset(b + tar::kChksum, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) sum += static_cast<unsigned char>(b[i]);
  char tmp[16];
  snprintf(tmp, sizeof tmp, "%06o", sum & 0777777);
  memcpy(b + tar::kChksum, tmp, 6);
  b[tar::kChksum + 6] = 0;
  b[tar::kChksum + 7] = ' ';
}

// The three ways to write a header, in the order writeHeader prefers them.
enum class Form { kUstar, kPax, kGnu };

}  // namespace

// The buffer holds at least one block, however small the size asked for.
TarWriter::TarWriter(WriteCloser& out, size_t bufferSize)
    : out_(out), cap_(std::max<size_t>(bufferSize, kTarBlock)), buf_(new char[cap_]) {}

Error TarWriter::flush() {
  if (err_ || len_ == 0) return err_;
  // The first write error is kept in err_, and every later put and flush returns it without
  // writing. The buffered bytes are given up even on failure.
  err_ = out_.write(std::string_view(buf_.get(), len_));
  len_ = 0;
  return err_;
}

Error TarWriter::put(std::string_view data) {
  if (err_) return err_;
  while (!data.empty()) {
    // Large data skips the buffer, but only when that is empty; otherwise it would overtake bytes
    // still waiting there.
    if (len_ == 0 && data.size() >= cap_) return err_ = out_.write(data);
    size_t n = std::min(data.size(), cap_ - len_);
    memcpy(buf_.get() + len_, data.data(), n);
    len_ += n;
    data.remove_prefix(n);
    if (len_ == cap_ && flush()) return err_;
  }
  return {};
}

Error TarWriter::writeBlock(const char* block) { return put(std::string_view(block, kTarBlock)); }

// Writes a helper entry, header, data and padding, that describes the member following it. The
// real header must come directly after.
Error TarWriter::writeSpecial(char typeflag, const std::string& name, const std::string& data,
                              bool gnu) {
  char b[kTarBlock] = {};
  putString(b + tar::kName, tar::kNameLen, name);
  putOctal(b + tar::kMode, 8, 0644);
  putOctal(b + tar::kUid, 8, 0);
  putOctal(b + tar::kGid, 8, 0);
  putOctal(b + tar::kSize, 12, static_cast<int64_t>(data.size()));
  putOctal(b + tar::kMtime, 12, 0);
  b[tar::kTypeflag] = typeflag;
  memcpy(b + tar::kMagic, gnu ? tar::kMagicGnu : tar::kMagicUstar, 8);
  setChecksum(b);
  if (Error e = writeBlock(b)) return e;
  if (Error e = put(data)) return e;
  static const char zeros[kTarBlock] = {};
  // 1000 bytes need 24 of padding; the outer remainder turns a full 512 into 0 when the data
  // already ends on a block.
  size_t pad = (kTarBlock - data.size() % kTarBlock) % kTarBlock;
  return put(std::string_view(zeros, pad));
}

Error TarWriter::writeHeader(const TarHeader& h) {
  if (closed_) return Error::text("write after close");
  // The previous member is filled up and padded first, since a header must start on a block
  // boundary. If that member was short, its error is returned and this header is not written.
  if (Error e = finishEntry()) return e;
  if (err_) return err_;

  // All three forms start as possible, and each field below rules out those that cannot hold it.
  bool ustar = true, pax = true, gnu = true;
  // A map sorts the records by key, so equal headers give equal bytes.
  std::map<std::string, std::string> records;
  std::string_view prefix, shortName = h.name;
  bool split = splitUstarPath(h.name, &prefix, &shortName);
  if (!split) shortName = h.name;

  // longGnu marks fields that have a long-name entry in the GNU form, splits the one that USTAR
  // may divide. A zero byte rules out every form. A name that splits still gets a record, which is
  // used only if another field forces PAX.
  auto text = [&](const std::string& s, size_t len, const char* key, bool longGnu, bool splits) {
    bool tooLong = s.size() > len;
    if (hasNul(s)) {
      gnu = pax = ustar = false;
      return;
    }
    if (tooLong && !longGnu) gnu = false;
    if (!isAscii(s) || tooLong) {
      if (!(splits && split)) ustar = false;
      records[key] = s;
    }
  };
  text(h.name, tar::kNameLen, "path", true, true);
  text(h.linkname, tar::kNameLen, "linkpath", true, false);
  text(h.uname, 32, "uname", false, false);
  text(h.gname, 32, "gname", false, false);

  // A null key means that PAX has no record for the field, so a value too big for octal leaves
  // only the GNU form, as with a mode or device number.
  auto number = [&](int64_t n, size_t len, const char* key) {
    if (!fitsBase256(n, len)) gnu = false;
    if (!fitsOctal(n, len)) {
      ustar = false;
      if (key == nullptr) {
        pax = false;
      } else {
        records[key] = std::to_string(n);
      }
    }
  };
  const bool device = h.typeflag == '3' || h.typeflag == '4';
  // Types that are only a header must state size 0, or a reader would skip over the next headers
  // as data.
  int64_t size = tarHeaderOnly(h.typeflag) ? 0 : h.size;
  if (size < 0) return Error::text("negative size in archive header");
  number(h.mode, 8, nullptr);
  number(h.uid, 8, "uid");
  number(h.gid, 8, "gid");
  number(size, 12, "size");
  number(device ? h.devmajor : 0, 8, nullptr);
  number(device ? h.devminor : 0, 8, nullptr);
  const int64_t mtime = roundedSeconds(h.mtime);
  number(mtime, 12, "mtime");

  Form form;
  if (ustar) {
    form = Form::kUstar;
  } else if (pax) {
    form = Form::kPax;
  } else if (gnu) {
    form = Form::kGnu;
  } else {
    return Error::text("archive header cannot be encoded for " + h.name);
  }

  if (form == Form::kPax) {
    std::string data;
    for (const auto& [k, v] : records) data += paxRecord(k, v);
    // This name is for readers that do not know the type; it is cut to the field, and the full
    // path is in the records.
    std::string paxName = toAscii("PaxHeaders/" + baseName(h.name));
    if (paxName.size() > tar::kNameLen) paxName.resize(tar::kNameLen);
    if (Error e = writeSpecial('x', paxName, data, false)) return e;
  } else if (form == Form::kGnu) {
    // The long-name entry includes the closing zero in its data. The main header below still
    // carries the first part of the name.
    if (h.name.size() > tar::kNameLen) {
      if (Error e = writeSpecial('L', "././@LongLink", h.name + '\0', true)) return e;
    }
    if (h.linkname.size() > tar::kNameLen) {
      if (Error e = writeSpecial('K', "././@LongLink", h.linkname + '\0', true)) return e;
    }
  }

  char b[kTarBlock] = {};
  if (form == Form::kGnu) {
    putString(b + tar::kName, tar::kNameLen, h.name);
  } else if (split) {
    putString(b + tar::kName, tar::kNameLen, shortName);
    putString(b + tar::kPrefix, tar::kPrefixLen, prefix);
  } else {
    putString(b + tar::kName, tar::kNameLen, isAscii(h.name) ? h.name : toAscii(h.name));
  }
  auto num = [&](size_t off, size_t len, int64_t n) {
    if (form == Form::kGnu) {
      putNumeric(b + off, len, n);
    } else {
      // In the PAX form this writes 0 for a value that does not fit, which its record then
      // overrides.
      putOctal(b + off, len, n);
    }
  };
  num(tar::kMode, 8, h.mode);
  num(tar::kUid, 8, h.uid);
  num(tar::kGid, 8, h.gid);
  num(tar::kSize, 12, size);
  num(tar::kMtime, 12, mtime);
  b[tar::kTypeflag] = h.typeflag;
  putString(b + tar::kLinkname, tar::kNameLen,
            form == Form::kGnu || isAscii(h.linkname) ? h.linkname : toAscii(h.linkname));
  memcpy(b + tar::kMagic, form == Form::kGnu ? tar::kMagicGnu : tar::kMagicUstar, 8);
  // The GNU form has no other place for an owner name: its bytes go as they
  // are (they fit, or that form was not chosen).
  putString(b + tar::kUname, 32,
            form == Form::kGnu || isAscii(h.uname) ? h.uname : toAscii(h.uname));
  putString(b + tar::kGname, 32,
            form == Form::kGnu || isAscii(h.gname) ? h.gname : toAscii(h.gname));
  num(tar::kDevmajor, 8, device ? h.devmajor : 0);
  num(tar::kDevminor, 8, device ? h.devminor : 0);
  setChecksum(b);
  if (Error e = writeBlock(b)) return e;
  // From here write() may take exactly this many bytes, and finishEntry adds the padding.
  remaining_ = size;
  padding_ =
      static_cast<int64_t>((kTarBlock - static_cast<uint64_t>(size) % kTarBlock) % kTarBlock);
  return {};
}

Error TarWriter::write(std::string_view data) {
  if (closed_) return Error::text("write after close");
  size_t n = data.size();
  // Data beyond the stated size is cut off: the part that fits is written and an error returned,
  // so the archive keeps its layout.
  if (static_cast<int64_t>(n) > remaining_) n = static_cast<size_t>(remaining_);
  if (Error e = put(data.substr(0, n))) return e;
  remaining_ -= static_cast<int64_t>(n);
  if (n < data.size()) return Error::text("write too long");
  return {};
}

// Completes a member that got too little data. With size 1000 and 600 bytes written, it adds 400
// zeros and 24 of padding, then reports the 400 as missed, leaving the archive on a block
// boundary.
Error TarWriter::finishEntry() {
  static const char zeros[kTarBlock] = {};
  int64_t missed = remaining_;
  while (remaining_ > 0) {
    size_t n = std::min<int64_t>(remaining_, kTarBlock);
    if (Error e = put(std::string_view(zeros, n))) return e;
    remaining_ -= static_cast<int64_t>(n);
  }
  if (Error e = put(std::string_view(zeros, static_cast<size_t>(padding_)))) return e;
  padding_ = 0;
  if (missed > 0)
    return Error::text(strf("missed writing %lld bytes", static_cast<long long>(missed)));
  return {};
}

Error TarWriter::close() {
  if (closed_) return {};
  // A short last member is remembered but does not stop the end mark, so the archive stays
  // readable; only a write error ends here. A second close does nothing.
  Error first = finishEntry();
  if (err_) return err_;
  static const char zeros[2 * kTarBlock] = {};
  if (Error e = put(std::string_view(zeros, sizeof zeros))) return e;
  closed_ = true;
  if (Error e = flush()) return e;
  return first;
}

// Fills everything but the name, which the caller has to set. linkText is used for symbolic links
// alone.
Result<TarHeader> tarHeaderFromStat(const struct stat& st, const std::string& linkText,
                                    AccountCache& accounts) {
  TarHeader h;
  // Only permission, set-ID and sticky bits are kept; the file type goes into typeflag.
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  // An account without a name leaves the field empty, and the number alone identifies the owner.
  if (const std::string* u = accounts.userName(st.st_uid)) h.uname = *u;
  if (const std::string* g = accounts.groupName(st.st_gid)) h.gname = *g;
  h.mtime = st.st_mtim;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      h.typeflag = '0';
      // Only regular files get a size here: directories and links have one on disk too, but no
      // data follows them in the archive.
      h.size = st.st_size;
      break;
    case S_IFDIR: h.typeflag = '5'; break;
    case S_IFLNK:
      h.typeflag = '2';
      h.linkname = linkText;
      break;
    case S_IFCHR:
    case S_IFBLK:
      h.typeflag = S_ISCHR(st.st_mode) ? '3' : '4';
      h.devmajor = major(st.st_rdev);
      h.devminor = minor(st.st_rdev);
      break;
    case S_IFIFO: h.typeflag = '6'; break;
    case S_IFSOCK: return Error::text("sockets not supported");
    default: return Error::text("unknown file type");
  }
  return h;
}

}  // namespace kez
