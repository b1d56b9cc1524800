#include "platform/cipher_modes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return bytes;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Known answers. The NIST ones are from SP 800-38A (F.2.1 CBC-AES128 and, for
// a message shorter than one block, the first bytes of F.3.13 CFB128-AES128,
// which is what the partial-block rule amounts to there). The Blowfish
// vector is the classic CBC test of the cipher's reference test set. The
// rows with a keyed starting vector or a partial block after whole blocks
// were computed independently with the OpenSSL command line (CBC for the
// whole blocks, CFB with the last cipher block as vector for the tail).
struct KnownAnswer {
  const char* Name;
  CipherAlgorithm Algorithm;
  const char* Key;
  const char* StartVector;  // empty: the keyed starting vector
  const char* Plain;
  const char* Cipher;
};

const char kAesKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kBlowfishKey[] = "0123456789abcdeff0e1d2c3b4a59687";

const KnownAnswer kKnownAnswers[] = {
    {"AesNistCbcFourBlocks", CipherAlgorithm::Rijndael, kAesKey, "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AesShorterThanOneBlock", CipherAlgorithm::Rijndael, kAesKey, "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e", "3b3fd92eb7"},
    {"AesKeyedVectorWithPartialBlock", CipherAlgorithm::Rijndael, kAesKey, "",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c",
     "48ba56da602b1fec131cddfc4bf65cb3dc17032baf0d4199f9cdfe2eb2beab598e72a7"},
    {"BlowfishReferenceCbc", CipherAlgorithm::Blowfish, kBlowfishKey, "fedcba9876543210",
     "37363534333231204e6f77206973207468652074696d6520666f722000000000",
     "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"},
    {"BlowfishPartialBlockAfterWholeBlocks", CipherAlgorithm::Blowfish, kBlowfishKey, "fedcba9876543210",
     "37363534333231204e6f77206973207468652074696d6520666f722000",
     "6b77b4d63006dee605b156e27403979358deb9e7154616d9444cce8d23"},
};

class CbcKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(CbcKnownAnswer, EnciphersToTheKnownBytesAndBack) {
  const KnownAnswer& row = GetParam();
  const auto cipher = CreateBlockCipher(row.Algorithm, FromHex(row.Key));
  const std::vector<uint8_t> vector =
      std::string_view(row.StartVector).empty() ? KeyedStartVector(*cipher) : FromHex(row.StartVector);
  std::vector<uint8_t> data = FromHex(row.Plain);
  CbcEncrypt(*cipher, vector, data);
  EXPECT_EQ(ToHex(data), row.Cipher);
  CbcDecrypt(*cipher, vector, data);
  EXPECT_EQ(ToHex(data), row.Plain);
}

INSTANTIATE_TEST_SUITE_P(Vectors, CbcKnownAnswer, ::testing::ValuesIn(kKnownAnswers),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CbcKeyedStartVector, IsTheAllOnesBlockEncipheredWithTheKey) {
  // Independent values: OpenSSL's ECB of sixteen (eight) 0xFF bytes.
  EXPECT_EQ(ToHex(KeyedStartVector(*CreateBlockCipher(CipherAlgorithm::Rijndael, FromHex(kAesKey)))),
            "8af2860142f786f409307c1a3f7eaaac");
  EXPECT_EQ(ToHex(KeyedStartVector(*CreateBlockCipher(CipherAlgorithm::Blowfish, FromHex(kBlowfishKey)))),
            "01d5b4c173602f15");
}

TEST(CbcLengths, EveryLengthRoundTripsAndKeepsItsSize) {
  for (CipherAlgorithm algorithm : {CipherAlgorithm::Blowfish, CipherAlgorithm::Rijndael}) {
    const auto cipher = CreateBlockCipher(algorithm, FromHex(kAesKey));
    const std::vector<uint8_t> vector = KeyedStartVector(*cipher);
    for (std::size_t size = 0; size <= 40; ++size) {
      std::vector<uint8_t> plain(size);
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
      std::vector<uint8_t> data = plain;
      CbcEncrypt(*cipher, vector, data);
      ASSERT_EQ(data.size(), size);
      if (size > 0) {
        EXPECT_NE(data, plain) << size;
      }
      CbcDecrypt(*cipher, vector, data);
      EXPECT_EQ(data, plain) << size;
    }
  }
}

TEST(CbcLengths, EachCallStartsAfreshFromTheVector) {
  const auto cipher = CreateBlockCipher(CipherAlgorithm::Rijndael, FromHex(kAesKey));
  const std::vector<uint8_t> vector = KeyedStartVector(*cipher);
  std::vector<uint8_t> first(37, 0x41), second(37, 0x41);
  CbcEncrypt(*cipher, vector, first);
  CbcEncrypt(*cipher, vector, second);
  EXPECT_EQ(first, second);
}

TEST(CbcErrors, RefusesAStartVectorOfTheWrongSize) {
  const auto cipher = CreateBlockCipher(CipherAlgorithm::Blowfish, FromHex(kBlowfishKey));
  std::vector<uint8_t> data(16);
  const std::vector<uint8_t> tooLong(16), tooShort(7);
  EXPECT_THROW(CbcEncrypt(*cipher, tooLong, data), CipherModeError);
  EXPECT_THROW(CbcDecrypt(*cipher, tooShort, data), CipherModeError);
}

}  // namespace
}  // namespace platform
