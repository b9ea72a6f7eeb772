/*
 * Checks crypt-style password hashes in stages: parsing a setting, hashing under it, comparing a
 * password with a stored field, and making a new hash. The stages feed each other: a finished hash
 * is itself a valid setting, and what makePasswdHash returns goes back through
 * verifyLoginPassword. Most tests walk a table of rows and put the row's input in the failure
 * text. Random salts are checked by shape and by comparing two runs, and a caller-supplied byte
 * source makes the salt predictable where its exact text matters.
 */
#include "sysadmin/sha_crypt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kez {
namespace {

constexpr std::string_view kAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// An empty string passes, since it has no character outside the set, so callers must check the
// length separately.
bool inAlphabet(std::string_view s) { return s.find_first_not_of(kAlphabet) == s.npos; }

// The secret rows with no rounds field and with rounds=5000 share one digest: 5000 is the default,
// and naming it changes only the prefix. The whole string is compared, so a wrong prefix fails as
// well as a wrong digest.
TEST(ShaCrypt, KnownAnswers) {
  struct Row {
    std::string password, setting, want;
  };
  const Row rows[] = {
      {"Hello world!", "$5$saltstring$",
       "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"},
      {"Hello world!", "$6$saltstring$",
       "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/"
       "O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
      // A stored rounds field below the minimum is hashed with the minimum
      // and says so, hence such a stored hash never matches.
      {"secret", "$6$rounds=500$abc$",
       "$6$rounds=1000$abc$MqEcPZUYRGGcOeq7PhMpfjfu/"
       "F0HrVEI0OlZBijWvO8mSG77iNUDP5MqFceKpJTBc8iITVtNyLiNTRNCxv6oh0"},
      {"secret", "$6$abc$",
       "$6$abc$IdWKNKTJEb8LxY7CGg8YBXlvtfZzFw7Mp/r6niK9YB2mdvgY..TKjv1T..8RadRt2qvUHYRLr/"
       "TsVArtr91iR1"},
      {"secret", "$6$rounds=5000$abc$",
       "$6$rounds=5000$abc$IdWKNKTJEb8LxY7CGg8YBXlvtfZzFw7Mp/"
       "r6niK9YB2mdvgY..TKjv1T..8RadRt2qvUHYRLr/"
       "TsVArtr91iR1"},
      // A whole hash serves as its own setting; its digest is not looked at.
      {"secret", "$6$abc$anything",
       "$6$abc$IdWKNKTJEb8LxY7CGg8YBXlvtfZzFw7Mp/r6niK9YB2mdvgY..TKjv1T.."
       "8RadRt2qvUHYRLr/TsVArtr91iR1"},
      // The published vectors: a long password and salt, and a salt cut at 16.
      {"This is just a test", "$5$rounds=5000$toolongsaltstrin$",
       "$5$rounds=5000$toolongsaltstrin$Un/5jzAHMgOGZ5.mWJpuVolil07guHPvOW8mGRcvxa5"},
      {"the minimum number is still observed", "$6$rounds=10$roundstoolow$",
       "$6$rounds=1000$roundstoolow$kUMsbe306n21p9R.FRkW3IGn."
       "S9NPN0x50YhH1xhLsPuWGsUSklZt58jaTfF4ZEQp"
       "yUNGc0dqbpBYYBaHHrsX."},
  };
  for (const Row& r : rows) {
    Result<std::string> got = shaCryptPassword(bytesOf(r.password), r.setting);
    ASSERT_TRUE(got.ok()) << r.setting << ": " << got.err.str();
    EXPECT_EQ(got.value, r.want) << r.password << " " << r.setting;
  }
}

// Rounds must be plain digits that fit 32 bits: 4294967295 parses and is lowered to 999999999,
// while 4294967296 is refused. Leading zeros are accepted, so 0001000 gives 1000. A salt may be
// empty or have up to 16 characters; 17 are refused, not cut. It must be closed by a dollar sign,
// and a further one after the digest is refused. A colon or line feed would split an entry of a
// passwd-style file, so neither may stand in the salt.
TEST(ShaCrypt, Settings) {
  // Refused rows give only setting and ok. The remaining fields are then zero or empty and are not
  // compared, because the loop moves on first.
  struct Row {
    std::string setting;
    bool ok;
    char id;
    uint32_t rounds;
    bool roundsGiven;
    std::string salt;
  };
  const Row rows[] = {
      {"$6$rounds=4294967295$s$", true, '6', 999999999, true, "s"},
      {"$5$rounds=0001000$s$x", true, '5', 1000, true, "s"},
      {"$6$0123456789abcdef$", true, '6', 5000, false, "0123456789abcdef"},
      {"$6$$", true, '6', 5000, false, ""},
      {"$6$rounds=4294967296$s$", false},
      {"$6$rounds=+5$s$", false},
      {"$6$rounds=$s$", false},
      {"$6$rounds=1e3$s$", false},
      {"$6$rounds= 5$s$", false},
      {"$6$rounds=5000$s", false},
      {"$6$0123456789abcdefg$", false},
      {"$6$abc", false},
      {"$6$abc$digest$", false},
      {"$6$a:c$", false},
      {"$6$a\rc$", false},
      {"$6$a\nc$", false},
      {"$1$abc$", false},
      {"$56$abc$", false},
      {"$$abc$", false},
      {"6$abc$x", false},
      {"", false},
      {"x", false},
  };
  for (const Row& r : rows) {
    Result<ShaCryptSetting> got = parseShaCryptSetting(r.setting);
    EXPECT_EQ(got.ok(), r.ok) << r.setting;
    if (!r.ok) {
      EXPECT_TRUE(isUnsupportedPasswordHash(got.err)) << r.setting;
      EXPECT_EQ(got.err.str(), "unsupported password hash");
      // Hashing has to refuse the same settings with the same kind of error, so a caller can
      // recognize an unsupported hash whichever function it called.
      Result<std::string> h = shaCryptPassword(bytesOf("pw"), r.setting);
      EXPECT_TRUE(isUnsupportedPasswordHash(h.err)) << r.setting;
      continue;
    }
    EXPECT_EQ(got.value.id, r.id) << r.setting;
    EXPECT_EQ(got.value.rounds, r.rounds) << r.setting;
    EXPECT_EQ(got.value.roundsGiven, r.roundsGiven) << r.setting;
    EXPECT_EQ(got.value.salt, r.salt) << r.setting;
  }
  // A system error and an empty error must not pass for an unsupported hash, or an I/O failure
  // would be reported as a format problem.
  EXPECT_FALSE(isUnsupportedPasswordHash(Error::sys(EIO)));
  EXPECT_FALSE(isUnsupportedPasswordHash(Error()));
}

// An empty stored field matches only the empty password. A leading "!" or "*" gives a plain
// mismatch without an error, even when a correct hash follows the "!". The digest must match in
// full, so one character less or more fails. good.substr(7) drops "$6$abc$" and keeps the digest,
// which still matches behind an explicit rounds=5000.
TEST(ShaCrypt, Verification) {
  const std::string good =
      "$6$abc$IdWKNKTJEb8LxY7CGg8YBXlvtfZzFw7Mp/r6niK9YB2mdvgY..TKjv1T..8RadRt2qvUHYRLr/"
      "TsVArtr91iR1";
  struct Row {
    std::string password, stored;
    bool match;
    bool unsupported = false;
  };
  const Row rows[] = {
      {"", "", true},
      {"x", "", false},
      {"secret", good, true},
      {"Secret", good, false},
      {"secret", "!" + good, false},
      {"secret", "*", false},
      {"", "!", false},
      {"secret", good.substr(0, good.size() - 1), false},
      {"secret", good + "A", false},
      {"secret", "$6$rounds=5000$abc$" + good.substr(7), true},
      {"secret",
       "$6$rounds=500$abc$MqEcPZUYRGGcOeq7PhMpfjfu/"
       "F0HrVEI0OlZBijWvO8mSG77iNUDP5MqFceKpJTBc8iITVtNyLiNTRNCxv6oh0",
       false},
      {"secret", "$1$abc$xyz", false, true},
      {"secret", "x", false, true},
  };
  for (const Row& r : rows) {
    Result<bool> got = verifyLoginPassword(bytesOf(r.password), r.stored);
    // The value is read even when there is an error: an unsupported hash must also leave it false,
    // so a caller that looks only at the value does not accept the password.
    EXPECT_EQ(got.value, r.match) << r.password << " " << r.stored;
    EXPECT_EQ(isUnsupportedPasswordHash(got.err), r.unsupported) << r.stored;
    if (!r.unsupported) {
      EXPECT_TRUE(got.ok()) << r.stored << ": " << got.err.str();
    }
  }
}

TEST(ShaCrypt, NewHashes) {
  std::vector<std::string> made;
  for (int i = 0; i < 2; ++i) {
    Result<std::string> h = makePasswdHash(bytesOf("correct horse"));
    ASSERT_TRUE(h.ok()) << h.err.str();
    const std::string& s = h.value;
    // 120 is 17 for the prefix, 16 for the salt, 1 for the dollar sign and 86 for the SHA-512
    // digest. The test stops here on another length, since the fixed offsets below depend on it.
    ASSERT_EQ(s.size(), 120u) << s;
    EXPECT_EQ(s.substr(0, 17), "$6$rounds=100000$") << s;
    EXPECT_TRUE(inAlphabet(s.substr(17, 16))) << s;
    EXPECT_EQ(s[33], '$') << s;
    EXPECT_TRUE(inAlphabet(s.substr(34))) << s;
    Result<bool> ok = verifyLoginPassword(bytesOf("correct horse"), s);
    EXPECT_TRUE(ok.ok() && ok.value) << s;
    made.push_back(s);
  }
  // Equal salts would mean that the two calls did not draw fresh random bytes.
  EXPECT_NE(made[0].substr(17, 16), made[1].substr(17, 16));

  // Salt characters are the low six bits of each random byte.
  Result<std::string> fixed = makePasswdHash(bytesOf("pw"), [](std::span<unsigned char> b) {
    // The term i * 64 alters only bits above the low six, which must not affect the result. Byte 0
    // is 50, the index of "m"; byte 13 has low bits 63, "z"; byte 14 wraps to 0, "."; and byte 15
    // gives "/".
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 64 + i + 50);
    return Error();
  });
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value.substr(0, 34), "$6$rounds=100000$mnopqrstuvwxyz./$");

  // When no random bytes can be had, the source's error comes back unchanged and no hash is
  // returned, so no password is stored under a predictable salt.
  Result<std::string> failed = makePasswdHash(
      bytesOf("pw"), [](std::span<unsigned char>) { return Error::sys(EIO, "getrandom"); });
  EXPECT_EQ(failed.err.str(), "getrandom: input/output error");
  EXPECT_TRUE(failed.value.empty());
}

// The source is repeated and the last copy cut to length: 7 bytes from "abc" are two whole copies
// and one "a". An empty source yields nothing whatever the length, as there is no byte to repeat.
TEST(ShaCrypt, RepeatedBytes) {
  const std::string src = "abc";
  struct Row {
    std::string source;
    size_t length;
    std::string want;
  };
  const Row rows[] = {
      {"abc", 0, ""}, {"abc", 2, "ab"}, {"abc", 3, "abc"}, {"abc", 7, "abcabca"}, {"", 5, ""}};
  for (const Row& r : rows) {
    std::vector<unsigned char> got = repeatedBytes(bytesOf(r.source), r.length);
    EXPECT_EQ(std::string(got.begin(), got.end()), r.want) << r.source << " " << r.length;
  }
  std::vector<unsigned char> secret = {1, 2, 3};
  // Clearing overwrites the bytes in place and keeps the size, so the result is three zeros and
  // not an empty vector.
  clearBytes(secret);
  EXPECT_EQ(secret, (std::vector<unsigned char>{0, 0, 0}));
}

}  // namespace
}  // namespace kez
