// Password hashes in the SHA-crypt scheme: "$5$" (SHA-256) and "$6$"
// (SHA-512), an optional "rounds=N$", the salt, "$" and the encoded digest.
// No other scheme is understood.
//
// Secrets (passwords, salts, raw and intermediate digests) live only in byte
// buffers that are wiped with clearBytes once they have served; they never
// pass through std::string, whose copies and reallocations leave stray
// copies behind. The hash strings themselves are not secret.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/bytes.h"
#include "frame/error.h"

namespace kez {

// Overwrites every byte with zero in a way the compiler may not drop.
void clearBytes(std::span<unsigned char> bytes);
inline void clearBytes(std::vector<unsigned char>& bytes) { clearBytes(std::span(bytes)); }

// The one error for every string this scheme cannot hash: "unsupported
// password hash". Recognise it with isUnsupportedPasswordHash, never by
// comparing messages at the call site.
Error errUnsupportedPasswordHash();
bool isUnsupportedPasswordHash(const Error& e);

// A parsed setting: what to hash with. rounds is already clamped to
// 1000..999,999,999; roundsGiven says whether the string had the field (it
// is then kept in the result, even when it says 5000).
struct ShaCryptSetting {
  char id = '6';
  uint32_t rounds = 5000;
  bool roundsGiven = false;
  std::string_view salt;  // points into the parsed string
};

// Parses a setting ("$6$salt$", "$5$rounds=N$salt$") or a whole hash (the
// piece after the salt is not looked at, but no further "$" may follow);
// errUnsupportedPasswordHash for anything else.
Result<ShaCryptSetting> parseShaCryptSetting(std::string_view setting);

// The complete hash of password under the identifier, rounds and salt of
// setting; the error is always errUnsupportedPasswordHash.
Result<std::string> shaCryptPassword(ByteView password, std::string_view setting);

// The digest steps of the scheme with md (SHA-256 or SHA-512). The caller
// wipes the returned digest.
std::vector<unsigned char> shaCryptDigest(ByteView password, ByteView salt, uint32_t rounds,
                                          const EVP_MD* md);

// Feeds bytes into ctx again and again until exactly length bytes went in
// (the last copy cut short); nothing when bytes is empty or length <= 0.
void writeRepeated(EVP_MD_CTX* ctx, ByteView bytes, int64_t length);

// A new buffer of length bytes made of bytes repeated, the last copy cut
// short; empty when bytes is empty.
std::vector<unsigned char> repeatedBytes(ByteView bytes, size_t length);

// Appends n crypt-alphabet characters for the 24-bit value b2:b1:b0, six
// bits at a time from the lowest.
void encodeCrypt24(std::string& out, unsigned char b2, unsigned char b1, unsigned char b0, int n);
// Append the encoded digest in the scheme's byte order: 86 characters for a
// 64-byte digest, 43 for a 32-byte one.
void encodeSHA512Crypt(std::string& out, ByteView digest);
void encodeSHA256Crypt(std::string& out, ByteView digest);

// Whether password matches the stored hash. An empty hash matches only the
// empty password; a hash beginning with "!" or "*" (a locked account)
// matches nothing and is no error; otherwise the only error is
// errUnsupportedPasswordHash. The comparison takes the same time wherever
// the strings differ. The password is only read: the caller wipes it.
Result<bool> verifyLoginPassword(ByteView password, std::string_view storedHash);

// Fills the buffer completely or fails.
using RandomSource = std::function<Error(std::span<unsigned char>)>;

// The kernel's secure random source (getrandom: it needs no /dev, so it also
// works in a bare chroot).
Error systemRandom(std::span<unsigned char> buf);

// A new SHA-512 hash of password with 100000 rounds and a fresh 16-character
// salt: "$6$rounds=100000$" + salt + "$" + 86 characters. A failure of the
// random source is returned unchanged.
Result<std::string> makePasswdHash(ByteView password, const RandomSource& random = systemRandom);

inline ByteView bytesOf(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace kez
