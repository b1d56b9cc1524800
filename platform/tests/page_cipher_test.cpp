#include "platform/page_cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/exception.h"

namespace platform {
namespace {

std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// Bytes 0..43 under the password "abc": two whole 16-byte blocks and a
// partial one, or five 8-byte blocks and a partial one. The keys are the
// published RIPEMD test values of "abc"; the first five ciphertexts were
// computed independently with Python's "cryptography" package from those
// keys, the chaining rules and the start vector E(FF..FF). Twofish and Square
// have no independent implementation at hand: their values pin our own
// output so that stored pages stay readable.
struct KnownAnswer {
  PageCipher Cipher;
  const char* Key;
  const char* Encrypted;
};

const KnownAnswer kKnownAnswers[] = {
    {PageCipher::Rijndael128, "c14a12199c66e4ba84636b0f69144c77",
     "f496b3b1fd082a87563d8f001f19e535ec6d228faa4f6d058664bd6d87e451773fa685cfb869f0fac8c108de"},
    {PageCipher::Rijndael256, "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65",
     "c736ca51a77bfa3d6da95703275f3ed20d732572daa993998abdca8d4fd1cf735b430f9585f24b9b29fdc0bc"},
    {PageCipher::DesSingle, "c14a12199c66e4ba",
     "2eabc8bd7eeed5accbca8dcf3cf88944a6b821c10f50626557ca3181fbcd807e2ba1169741fed7d1ce46605a"},
    {PageCipher::DesTriple, "c14a12199c66e4ba84636b0f69144c77",
     "9081900d2542a50c5b06471b2885d6afaa502de0be549b71ed6b33e6be205f70532ec1c4f1782ff85c8710fb"},
    {PageCipher::Blowfish, "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65",
     "da5a50e03e1543e188cfe5db5da59c7a102d5133dc9865ff3d562604fd7f6fd3ee02bab091682497fd4d3b0e"},
    {PageCipher::Twofish128, "c14a12199c66e4ba84636b0f69144c77", "f5041eb16bb63284c5d0f54f37b39d1c81dc58bc152a369eeeee03f2ca5b0d69525dce1e92ba3f330258adf4"},
    {PageCipher::Twofish256, "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65", "bb6478568933d7caa491c54806640ecd4ea4288a685dc4cd1e3410d4152facef139409b211ca6df1291bea5f"},
    {PageCipher::Square, "c14a12199c66e4ba84636b0f69144c77", "3875b0d4842ef7700f46a934ba624ef0b8d2f863cc094123c82c48392b944a0793c698bfea28fe1c8784545c"},
};

class PageCipherKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(PageCipherKnownAnswer, DerivesTheKeyAndEnciphersToTheKnownBytesAndBack) {
  const KnownAnswer& c = GetParam();
  EXPECT_EQ(ToHex(PageCipherKey(c.Cipher, "abc")), c.Key);
  std::vector<uint8_t> data(44);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> plain = data;
  PageEncrypt(c.Cipher, "abc", data.data(), data.size());
  EXPECT_EQ(ToHex(data), c.Encrypted);
  PageDecrypt(c.Cipher, "abc", data.data(), data.size());
  EXPECT_EQ(data, plain);
}

INSTANTIATE_TEST_SUITE_P(EveryCipher, PageCipherKnownAnswer, ::testing::ValuesIn(kKnownAnswers));

TEST(PageCiphers, EveryCipherRoundTripsAPageAndAnOddSizeAndAWrongPasswordDoesNot) {
  for (int c = 0; c < kPageCipherCount; ++c) {
    const auto cipher = static_cast<PageCipher>(c);
    for (size_t size : {size_t{4056}, size_t{4051}, size_t{1}, size_t{7}}) {
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
      const std::vector<uint8_t> plain = data;
      PageEncrypt(cipher, "page password", data.data(), size);
      EXPECT_NE(data, plain) << c << " " << size;
      std::vector<uint8_t> wrong = data;
      PageDecrypt(cipher, "page passwore", wrong.data(), size);
      EXPECT_NE(wrong, plain) << c << " " << size;
      PageDecrypt(cipher, "page password", data.data(), size);
      EXPECT_EQ(data, plain) << c << " " << size;
    }
  }
}

TEST(PageCiphers, RefusesAValueThatNamesNoCipher) {
  uint8_t b = 0;
  EXPECT_FALSE(IsPageCipher(8));
  EXPECT_THROW(PageEncrypt(static_cast<PageCipher>(8), "x", &b, 1), Exception);
  EXPECT_THROW(PageCipherKey(static_cast<PageCipher>(200), "x"), Exception);
}

}  // namespace
}  // namespace platform
