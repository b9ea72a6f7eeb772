// SHA-crypt: the digest steps and the encodings of the published scheme,
// over OpenSSL's EVP digests. One digest context serves every step of a
// hash and is reset between them, which keeps the 100000 rounds of a new
// hash well under a tenth of a second.
#include "sysadmin/sha_crypt.h"

#include <string.h>

#include <memory>

#include "frame/numbers.h"
#include "frame/random.h"

namespace kez {

namespace {

// This text is also the identity of the error: isUnsupportedPasswordHash compares against it, so
// both functions must keep using this one constant.
constexpr std::string_view kUnsupported = "unsupported password hash";
// A character's position is the six-bit value it stands for, 0 for "." up to 63 for "z".
// Reordering it would make every stored hash fail to match.
constexpr std::string_view kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr uint32_t kDefaultRounds = 5000;
constexpr uint32_t kMinRounds = 1000;
constexpr uint32_t kMaxRounds = 999999999;
constexpr size_t kMaxSalt = 16;
constexpr uint32_t kNewHashRounds = 100000;
// Each byte becomes one salt character, so this may not exceed kMaxSalt, or makePasswdHash would
// have its own setting refused.
constexpr size_t kNewSaltBytes = 16;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The digests are looked up once: an implicit look-up on every reset would
// cost more than the digest of a round itself.
const EVP_MD* sha256() {
  // Fetched on the first call and kept for the life of the process, so it is never freed. If the
  // fetch fails, the built-in digest object serves instead.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}
const EVP_MD* sha512() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md ? md : EVP_sha512();
}

void update(EVP_MD_CTX* ctx, ByteView b) {
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
}

// Finishes the digest into out (sized to the digest) and readies ctx for
// the next one.
void finish(EVP_MD_CTX* ctx, const EVP_MD* md, std::vector<unsigned char>& out) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_DigestInit_ex(ctx, md, nullptr);
}

}  // namespace

void clearBytes(std::span<unsigned char> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

Error errUnsupportedPasswordHash() { return Error::text(kUnsupported); }

bool isUnsupportedPasswordHash(const Error& e) {
  return e && e.code() == 0 && e.str() == kUnsupported;
}

Result<ShaCryptSetting> parseShaCryptSetting(std::string_view s) {
  std::vector<std::string_view> pieces;
  // Empty pieces are kept because the count decides the form: "$6$salt$" splits into "", "6",
  // "salt" and "", while "$6$salt" gives only three pieces and is refused.
  for (size_t start = 0;;) {
    size_t p = s.find('$', start);
    if (p == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      break;
    }
    pieces.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  if (pieces.size() < 4 || !pieces[0].empty() || pieces[1].size() != 1 ||
      (pieces[1][0] != '5' && pieces[1][0] != '6')) {
    return errUnsupportedPasswordHash();
  }
  ShaCryptSetting set;
  set.id = pieces[1][0];
  constexpr std::string_view kRounds = "rounds=";
  if (pieces[2].starts_with(kRounds)) {
    uint32_t n = 0;
    // A third piece beginning with "rounds=" is never taken as a salt: a bad number, or a count
    // other than five pieces, refuses the whole string.
    if (!parseUint32(pieces[2].substr(kRounds.size()), &n) || pieces.size() != 5)
      return errUnsupportedPasswordHash();
    // The clamped number is also what shaCryptPassword writes out, so "rounds=10" comes back as
    // "rounds=1000".
    set.rounds = n < kMinRounds ? kMinRounds : n > kMaxRounds ? kMaxRounds : n;
    set.roundsGiven = true;
    set.salt = pieces[3];
  } else {
    if (pieces.size() != 4) return errUnsupportedPasswordHash();
    set.salt = pieces[2];
  }
  // A salt that is too long is refused, not cut. Colon and line ends separate fields and entries
  // in the shadow file, so a salt holding one would break the entry.
  if (set.salt.size() > kMaxSalt || set.salt.find_first_of(":\r\n") != std::string_view::npos)
    return errUnsupportedPasswordHash();
  return set;
}

void writeRepeated(EVP_MD_CTX* ctx, ByteView bytes, int64_t length) {
  if (bytes.empty()) return;
  while (length > 0) {
    size_t n =
        static_cast<uint64_t>(length) < bytes.size() ? static_cast<size_t>(length) : bytes.size();
    EVP_DigestUpdate(ctx, bytes.data(), n);
    length -= static_cast<int64_t>(n);
  }
}

std::vector<unsigned char> repeatedBytes(ByteView bytes, size_t length) {
  std::vector<unsigned char> out;
  if (bytes.empty()) return out;
  out.resize(length);
  for (size_t i = 0; i < length; i += bytes.size())
    memcpy(out.data() + i, bytes.data(), std::min(bytes.size(), length - i));
  return out;
}

std::vector<unsigned char> shaCryptDigest(ByteView password, ByteView salt, uint32_t rounds,
                                          const EVP_MD* md) {
  const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
  MdCtx holder(EVP_MD_CTX_new());
  EVP_MD_CTX* ctx = holder.get();
  EVP_DigestInit_ex(ctx, md, nullptr);

  // finish writes straight into these buffers, so each must already have the full digest size.
  std::vector<unsigned char> b(size), a(size), scratch(size);
  update(ctx, password);
  update(ctx, salt);
  update(ctx, password);
  finish(ctx, md, b);

  update(ctx, password);
  update(ctx, salt);
  // Takes as many bytes of b as the password is long: the first 8 for an 8-byte password, or b
  // once and then its first 36 bytes for one of 100.
  writeRepeated(ctx, b, static_cast<int64_t>(password.size()));
  // Walks the bits of the password's length from the lowest, adding all of b for a 1 and the
  // password for a 0. Length 8 adds the password three times, then b.
  for (size_t n = password.size(); n > 0; n >>= 1) update(ctx, (n & 1) ? ByteView(b) : password);
  finish(ctx, md, a);

  for (size_t i = 0; i < password.size(); ++i) update(ctx, password);
  finish(ctx, md, scratch);
  std::vector<unsigned char> p = repeatedBytes(scratch, password.size());
  clearBytes(scratch);

  // The first byte of a sets the count, 16 to 271 copies of the salt, so this must run before the
  // rounds overwrite a.
  for (unsigned i = 0; i < 16u + a[0]; ++i) update(ctx, salt);
  finish(ctx, md, scratch);
  std::vector<unsigned char> s = repeatedBytes(scratch, salt.size());
  clearBytes(scratch);

  // c holds the previous result (A before round 0); each round's digest is
  // taken into scratch after c was wiped, then the two swap.
  std::vector<unsigned char>& c = a;
  // Round 0 digests c, p; round 1 digests p, s, p, c. The order of the updates is part of the
  // scheme, and changing it changes every hash.
  for (uint32_t i = 0; i < rounds; ++i) {
    update(ctx, (i & 1) ? ByteView(p) : ByteView(c));
    if (i % 3 != 0) update(ctx, s);
    if (i % 7 != 0) update(ctx, p);
    update(ctx, (i & 1) ? ByteView(c) : ByteView(p));
    clearBytes(c);
    finish(ctx, md, scratch);
    c.swap(scratch);
  }
  clearBytes(b);
  clearBytes(p);
  clearBytes(s);
  clearBytes(scratch);
  // c is a reference, so returning it without the move would copy the digest and free the original
  // buffer unwiped.
  return std::move(c);
}

void encodeCrypt24(std::string& out, unsigned char b2, unsigned char b1, unsigned char b0, int n) {
  // b0 supplies the first characters: with b2 and b1 zero, b0 = 200 and n = 2, the values are 8
  // and then 3, giving "61".
  uint32_t w = (uint32_t{b2} << 16) | (uint32_t{b1} << 8) | b0;
  for (int i = 0; i < n; ++i) {
    out.push_back(kCryptAlphabet[w & 63]);
    w >>= 6;
  }
}

void encodeSHA512Crypt(std::string& out, ByteView d) {
  static constexpr unsigned char kOrder[21][3] = {
      {0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},  {47, 5, 26},
      {6, 27, 48},  {28, 49, 7},  {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32},
      {12, 33, 54}, {34, 55, 13}, {56, 14, 35}, {15, 36, 57}, {37, 58, 16}, {59, 17, 38},
      {18, 39, 60}, {40, 61, 19}, {62, 20, 41}};
  for (const auto& g : kOrder) encodeCrypt24(out, d[g[0]], d[g[1]], d[g[2]], 4);
  // The table covers bytes 0 to 62 in 84 characters; the one left over needs two more, 86 in all.
  encodeCrypt24(out, 0, 0, d[63], 2);
}

void encodeSHA256Crypt(std::string& out, ByteView d) {
  static constexpr unsigned char kOrder[10][3] = {
      {0, 10, 20}, {21, 1, 11}, {12, 22, 2}, {3, 13, 23}, {24, 4, 14},
      {15, 25, 5}, {6, 16, 26}, {27, 7, 17}, {18, 28, 8}, {9, 19, 29}};
  for (const auto& g : kOrder) encodeCrypt24(out, d[g[0]], d[g[1]], d[g[2]], 4);
  encodeCrypt24(out, 0, d[31], d[30], 3);
}

Result<std::string> shaCryptPassword(ByteView password, std::string_view setting) {
  Result<ShaCryptSetting> set = parseShaCryptSetting(setting);
  if (!set.ok()) return set.err;
  const bool sha512Variant = set.value.id == '6';
  std::vector<unsigned char> digest = shaCryptDigest(
      password, bytesOf(set.value.salt), set.value.rounds, sha512Variant ? sha512() : sha256());
  std::string out;
  // Room for the longest result: at most 37 characters up to the last "$", then 86 of digest.
  out.reserve(40 + 86);
  out.append("$").push_back(set.value.id);
  out.push_back('$');
  // Written only when the setting had it, since verifyLoginPassword compares the whole text with
  // the stored hash.
  if (set.value.roundsGiven) out.append("rounds=").append(std::to_string(set.value.rounds)) += '$';
  out.append(set.value.salt) += '$';
  if (sha512Variant) {
    encodeSHA512Crypt(out, digest);
  } else {
    encodeSHA256Crypt(out, digest);
  }
  clearBytes(digest);
  return out;
}

Result<bool> verifyLoginPassword(ByteView password, std::string_view stored) {
  if (stored.empty()) return password.empty();
  // Must come before the hashing, where a locked entry would be reported as an unsupported hash.
  if (stored[0] == '!' || stored[0] == '*') return false;
  Result<std::string> computed = shaCryptPassword(password, stored);
  if (!computed.ok()) return computed.err;
  if (computed.value.size() != stored.size()) return false;
  // Gathers the differing bits of every position instead of leaving at the first mismatch.
  unsigned char diff = 0;
  for (size_t i = 0; i < stored.size(); ++i)
    diff |= static_cast<unsigned char>(computed.value[i] ^ stored[i]);
  return diff == 0;
}

Error systemRandom(std::span<unsigned char> buf) { return randomBytes(buf.data(), buf.size()); }

Result<std::string> makePasswdHash(ByteView password, const RandomSource& random) {
  unsigned char raw[kNewSaltBytes];
  struct Wipe {
    unsigned char* p;
    ~Wipe() { clearBytes(std::span(p, kNewSaltBytes)); }
  } wipe{raw};
  if (Error e = random(std::span(raw))) return e;
  std::string setting;
  setting.append("$6$rounds=").append(std::to_string(kNewHashRounds)).push_back('$');
  // 256 is a multiple of 64, so masking keeps all characters equally likely.
  for (unsigned char b : raw) setting.push_back(kCryptAlphabet[b & 63]);
  // Without this last "$" the setting would have four pieces, and the parser wants five when
  // rounds are given.
  setting.push_back('$');
  return shaCryptPassword(password, setting);
}

}  // namespace kez
