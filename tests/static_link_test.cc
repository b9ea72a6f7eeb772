// Each third-party library links into a static executable and works there.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <zlib.h>

#include <string>

TEST(StaticLink, Re2) {
  RE2::Options o;
  o.set_posix_syntax(true);
  o.set_longest_match(true);
  RE2 re("(a+)(b*)", o);
  ASSERT_TRUE(re.ok());
  std::string a, b;
  // FullMatch needs the whole text to match, so the groups split it into three a's and two b's.
  EXPECT_TRUE(RE2::FullMatch("aaabb", re, &a, &b));
  EXPECT_EQ(a, "aaa");
  EXPECT_EQ(b, "bb");
}

TEST(StaticLink, OpenSslDigestAndTls) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  // Each byte becomes two digits, high half first: 0xba gives "b" then "a", so 32 bytes make 64
  // characters.
  for (unsigned i = 0; i < len; ++i) {
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  EXPECT_EQ(s, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Creating a context is enough to pull in and run libssl code; no connection is made.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

TEST(StaticLink, ZlibRoundTripAndCrc) {
  std::string in(10000, 'z');
  // clen goes in as the room available and comes back as the compressed size, which uncompress
  // then needs as its input length.
  uLongf clen = compressBound(in.size());
  std::string c(clen, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(c.data()), &clen,
                     reinterpret_cast<const Bytef*>(in.data()), in.size()),
            Z_OK);
  std::string out(in.size(), '\0');
  uLongf olen = out.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &olen,
                       reinterpret_cast<const Bytef*>(c.data()), clen),
            Z_OK);
  EXPECT_EQ(out, in);
  // This is the well-known CRC-32 check value for the digits 1 to 9.
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("123456789"), 9), 0xCBF43926u);
}

TEST(StaticLink, Bzip2Decoder) {
  std::string in = "hello hello hello hello";
  // Ample room for 23 bytes of input, since bzip2 can make short texts longer.
  unsigned int clen = 1000;
  std::string c(clen, '\0');
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(c.data(), &clen, in.data(), static_cast<unsigned>(in.size()),
                                     9, 0, 0),
            BZ_OK);
  std::string out(100, '\0');
  unsigned int olen = 100;
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &olen, c.data(), clen, 0, 0), BZ_OK);
  // olen now holds the decompressed length, 23, so the unused rest of the buffer is cut off before
  // comparing.
  EXPECT_EQ(out.substr(0, olen), in);
}
