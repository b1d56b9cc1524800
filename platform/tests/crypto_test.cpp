/*
 * Tests the block ciphers and digests against published answers, then checks properties that
 * single vectors cannot show. Keys, texts and digests are written as hexadecimal strings: FromHex
 * turns inputs into bytes, and ToHex turns results back into text for comparison, so failures
 * print readable values. Ciphers come from a factory that takes an algorithm and a key and throws
 * when the key length is not accepted. Digests are computed in one call or through a Hash object
 * that is fed piece by piece and starts afresh after Final.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace platform {
namespace {

// Takes two digits per byte, in either letter case, so "F0" becomes 15 << 4 | 0 = 0xF0.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    // Fatal assertions need a function returning void, so a bad digit is recorded as a non-fatal
    // failure and read as zero; the test still fails.
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  // Comparing i + 1 keeps the unsigned arithmetic from wrapping on an empty string. A digit left
  // without a partner is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

// Writes the high nibble first and in capitals. The tables below are compared with this output as
// text, so their expected values must be in capitals too.
std::string ToHex(const uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// Accepts whatever offers data() and size() over bytes, so vectors and the digest values returned
// by the hash functions share one helper.
template <class Container>
std::string ToHex(const Container& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------
// Block ciphers: published known-answer vectors, one block each.

struct CipherVector {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  CipherAlgorithm algorithm;
  const char* key;
  const char* plain;
  // Compared as text, as is the plain text after decryption, so both need capital hexadecimal
  // digits.
  const char* cipher;
};

// Each plain text is exactly one block: 8 bytes for Blowfish, DES and triple DES, 16 for Rijndael,
// Twofish and Square. The test allocates its output from that length, so a row with a longer or
// shorter text stops at the block size check.
const CipherVector kCipherVectors[] = {
    // FIPS-197, appendix B and appendix C.1 to C.3.
    {"Aes128AppendixB", CipherAlgorithm::Rijndael, "2B7E151628AED2A6ABF7158809CF4F3C",
     "3243F6A8885A308D313198A2E0370734", "3925841D02DC09FBDC118597196A0B32"},
    {"Aes128", CipherAlgorithm::Rijndael, "000102030405060708090A0B0C0D0E0F",
     "00112233445566778899AABBCCDDEEFF", "69C4E0D86A7B0430D8CDB78070B4C55A"},
    {"Aes192", CipherAlgorithm::Rijndael, "000102030405060708090A0B0C0D0E0F1011121314151617",
     "00112233445566778899AABBCCDDEEFF", "DDA97CA4864CDFE06EAF70A0EC0D7191"},
    {"Aes256", CipherAlgorithm::Rijndael,
     "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF", "8EA2B7CA516745BFEAFC49904B496089"},

    // Eric Young's Blowfish ECB set, then two of its variable-key-length
    // vectors (key F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677 cut to 4
    // and 24 bytes), which cover the shortest key we accept.
    {"BlowfishZero", CipherAlgorithm::Blowfish, "0000000000000000", "0000000000000000",
     "4EF997456198DD78"},
    {"BlowfishOnes", CipherAlgorithm::Blowfish, "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF",
     "51866FD5B85ECB8A"},
    {"BlowfishSet3", CipherAlgorithm::Blowfish, "3000000000000000", "1000000000000001",
     "7D856F9A613063F2"},
    {"BlowfishSet4", CipherAlgorithm::Blowfish, "1111111111111111", "1111111111111111",
     "2466DD878B963C9D"},
    {"BlowfishSet5", CipherAlgorithm::Blowfish, "0123456789ABCDEF", "1111111111111111",
     "61F9C3802281B096"},
    {"BlowfishSet7", CipherAlgorithm::Blowfish, "FEDCBA9876543210", "0123456789ABCDEF",
     "0ACEAB0FC6A0A28D"},
    {"BlowfishSet8", CipherAlgorithm::Blowfish, "7CA110454A1A6E57", "01A1D6D039776742",
     "59C68245EB05282B"},
    {"BlowfishKey4Bytes", CipherAlgorithm::Blowfish, "F0E1D2C3", "FEDCBA9876543210",
     "BE1E639408640F05"},
    {"BlowfishKey24Bytes", CipherAlgorithm::Blowfish,
     "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210",
     "05044B62FA52D080"},

    // DES: the classic worked example, "Now is t", and a pair known to
    // encrypt to zero.
    {"DesWorkedExample", CipherAlgorithm::Des, "133457799BBCDFF1", "0123456789ABCDEF",
     "85E813540F0AB405"},
    {"DesNowIsT", CipherAlgorithm::Des, "0123456789ABCDEF", "4E6F772069732074",
     "3FA40E8A984D4815"},
    {"DesToZero", CipherAlgorithm::Des, "0E329232EA6D0D73", "8787878787878787",
     "0000000000000000"},

    // Triple DES, three keys: the SP 800-67 example, first block ("The qufc").
    {"TripleDesThreeKeys", CipherAlgorithm::TripleDes,
     "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "5468652071756663",
     "A826FD8CE53B855F"},

    // Twofish: the authors' ECB_TBL tables, first entries (key and text zero)
    // and the next two 128-bit entries of the chain, plus the authors'
    // examples with non-zero 192- and 256-bit keys.
    {"Twofish128Zero", CipherAlgorithm::Twofish, "00000000000000000000000000000000",
     "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
    {"Twofish128Second", CipherAlgorithm::Twofish, "00000000000000000000000000000000",
     "9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419"},
    {"Twofish128Third", CipherAlgorithm::Twofish, "9F589F5CF6122C32B6BFEC2F2AE8C35A",
     "D491DB16E7B1C39E86CB086B789F5419", "019F9809DE1711858FAAC3A3BA20FBC3"},
    {"Twofish192Zero", CipherAlgorithm::Twofish,
     "000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "EFA71F788965BD4453F860178FC19101"},
    {"Twofish256Zero", CipherAlgorithm::Twofish,
     "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "57FF739D4DC92C1BD7FC01700CC8216F"},
    {"Twofish192Key", CipherAlgorithm::Twofish,
     "0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
     "CFD1D2E5A9BE9CDF501F13B892BD2248"},
    {"Twofish256Key", CipherAlgorithm::Twofish,
     "0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF",
     "00000000000000000000000000000000", "37527BE0052334B89F0CFCCAE87CFA20"},

    // Square: key and text 00..0F. This is the value of the cipher authors'
    // reference test as we recall it; our library produces the same value,
    // and the case also pins that output against a library change.
    {"SquareReference", CipherAlgorithm::Square, "000102030405060708090A0B0C0D0E0F",
     "000102030405060708090A0B0C0D0E0F", "7C3491D94994E70F0EC2E7A5CCB5A14F"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CipherVector. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const CipherVector& v, std::ostream* os) { *os << v.name; }

// Needs no set-up of its own; it only ties the parameter type to the tests below.
class CipherKnownAnswer : public ::testing::TestWithParam<CipherVector> {};

TEST_P(CipherKnownAnswer, EncryptsToPublishedValueAndDecryptsBack) {
  const CipherVector& v = GetParam();
  const auto key = FromHex(v.key);
  const auto plain = FromHex(v.plain);
  const auto cipher = CreateBlockCipher(v.algorithm, key);
  // Fatal on purpose: the output buffers are sized from the plain text, and a cipher with a larger
  // block would write past their end.
  ASSERT_EQ(cipher->BlockSize(), plain.size());
  EXPECT_EQ(cipher->BlockSize(), CipherBlockSize(v.algorithm));
  EXPECT_EQ(cipher->Algorithm(), v.algorithm);

  std::vector<uint8_t> out(plain.size());
  cipher->EncryptBlock(plain.data(), out.data());
  EXPECT_EQ(ToHex(out), v.cipher);

  // Decrypts what was just produced, not the table's value. The encryption check above has already
  // compared the two, so a failure here alone points at decryption.
  std::vector<uint8_t> back(plain.size());
  cipher->DecryptBlock(out.data(), back.data());
  EXPECT_EQ(ToHex(back), v.plain);

  // In place, as the chaining code will use it.
  std::vector<uint8_t> buffer = plain;
  // Input and output are the same memory here, so an implementation that overwrites bytes it has
  // yet to read would fail although the separate buffers above worked.
  cipher->EncryptBlock(buffer.data(), buffer.data());
  EXPECT_EQ(ToHex(buffer), v.cipher);
  cipher->DecryptBlock(buffer.data(), buffer.data());
  EXPECT_EQ(ToHex(buffer), v.plain);
}

// Registers one test per row. The lambda supplies the row's name as the suffix, so a failure names
// its vector instead of an index.
INSTANTIATE_TEST_SUITE_P(Published, CipherKnownAnswer, ::testing::ValuesIn(kCipherVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Every accepted key length of every algorithm yields a cipher whose
// decryption inverts its encryption on varied blocks.
TEST(BlockCipher, DecryptionInvertsEncryptionForEveryAcceptedKeyLength) {
  // A new algorithm has to be added to this list by hand to be covered.
  const CipherAlgorithm all[] = {CipherAlgorithm::Blowfish, CipherAlgorithm::Rijndael,
                                 CipherAlgorithm::Des,      CipherAlgorithm::TripleDes,
                                 CipherAlgorithm::Twofish,  CipherAlgorithm::Square};
  for (CipherAlgorithm algorithm : all) {
    // The range goes beyond the longest accepted key in the table further down, 56 bytes for
    // Blowfish. Lengths the predicate refuses are skipped, so the test follows the library's own
    // rule.
    for (std::size_t keySize = 0; keySize <= 64; ++keySize) {
      if (!IsValidCipherKeySize(algorithm, keySize)) continue;
      std::vector<uint8_t> key(keySize);
      // Varies the bytes along the key and between lengths: a 16-byte key starts 16, 53, 90, and a
      // 24-byte key starts 24, 61, 98. The cast keeps the low eight bits.
      for (std::size_t i = 0; i < keySize; ++i) key[i] = static_cast<uint8_t>(i * 37 + keySize);
      const auto cipher = CreateBlockCipher(algorithm, key);
      const std::size_t n = cipher->BlockSize();
      for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> plain(n), enc(n), dec(n);
        // Gives each round its own block: round 0 starts 0, 13, 26 and round 1 starts 71, 84, 97.
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(round * 71 + i * 13);
        cipher->EncryptBlock(plain.data(), enc.data());
        // Without this a cipher that merely copied its input would pass the round trip. Inputs are
        // fixed, so the outcome does not change from run to run.
        EXPECT_NE(enc, plain);
        cipher->DecryptBlock(enc.data(), dec.data());
        EXPECT_EQ(dec, plain) << static_cast<int>(algorithm) << " key " << keySize;
      }
    }
  }
}

// Triple DES composes single DES as E(K3, D(K2, E(K1, x))); the two-key form
// is the three-key form with K3 = K1, and equal keys degrade to single DES.
TEST(BlockCipher, TripleDesKeyFormsAgreeWithSingleDes) {
  const auto k1 = FromHex("0123456789ABCDEF");
  const auto k2 = FromHex("23456789ABCDEF01");
  const auto plain = FromHex("5468652071756663");

  // Concatenates single DES keys in the order given, which is the order in which triple DES uses
  // them: 16 bytes for two keys, 24 for three.
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> key;
    for (const auto& part : parts) key.insert(key.end(), part.begin(), part.end());
    return key;
  };
  // The cipher is a temporary that lives until the end of the statement, long enough for the call
  // chained to it.
  std::vector<uint8_t> twoKey(8), threeKey(8);
  CreateBlockCipher(CipherAlgorithm::TripleDes, join({k1, k2}))
      ->EncryptBlock(plain.data(), twoKey.data());
  CreateBlockCipher(CipherAlgorithm::TripleDes, join({k1, k2, k1}))
      ->EncryptBlock(plain.data(), threeKey.data());
  EXPECT_EQ(twoKey, threeKey);

  // Composition by hand from single DES.
  const auto des1 = CreateBlockCipher(CipherAlgorithm::Des, k1);
  // Two ciphers are enough, because the first key serves both the first and the last step.
  const auto des2 = CreateBlockCipher(CipherAlgorithm::Des, k2);
  std::vector<uint8_t> manual = plain;
  // The middle step decrypts. Each step works in place on the result of the one before, so the
  // order of these three calls is the composition under test.
  des1->EncryptBlock(manual.data(), manual.data());
  des2->DecryptBlock(manual.data(), manual.data());
  des1->EncryptBlock(manual.data(), manual.data());
  EXPECT_EQ(twoKey, manual);

  // K1 = K2 = K3 is single DES: the worked example gives its known answer.
  const auto dk = FromHex("133457799BBCDFF1");
  const auto dp = FromHex("0123456789ABCDEF");
  std::vector<uint8_t> out(8);
  // With equal keys the decryption in the middle undoes the first encryption, which leaves one
  // plain DES encryption and so the single DES answer.
  CreateBlockCipher(CipherAlgorithm::TripleDes, join({dk, dk, dk}))
      ->EncryptBlock(dp.data(), out.data());
  EXPECT_EQ(ToHex(out), "85E813540F0AB405");
}

// Pairs an algorithm with key lengths in bytes, chosen mostly at the edges of what it accepts.
struct KeySizeCase {
  CipherAlgorithm algorithm;
  std::vector<std::size_t> rejected;
  std::vector<std::size_t> accepted;
};

TEST(BlockCipher, RejectsKeysOfUndefinedLengthWithoutShowingThem) {
  // Neighbours of the limits matter most: Blowfish takes 4 to 56 bytes, so 3 and 57 must fail. The
  // others take fixed lengths, so values in between are refused as well, such as 20 for Rijndael
  // and 23 for triple DES.
  const KeySizeCase cases[] = {
      {CipherAlgorithm::Blowfish, {0, 1, 3, 57, 64}, {4, 5, 16, 56}},
      {CipherAlgorithm::Rijndael, {0, 8, 15, 17, 20, 33}, {16, 24, 32}},
      {CipherAlgorithm::Des, {0, 7, 9, 16}, {8}},
      {CipherAlgorithm::TripleDes, {0, 8, 15, 17, 23, 25, 32}, {16, 24}},
      {CipherAlgorithm::Twofish, {0, 1, 8, 15, 17, 20, 31, 33, 64}, {16, 24, 32}},
      {CipherAlgorithm::Square, {0, 8, 15, 17, 24, 32}, {16}},
  };
  for (const auto& c : cases) {
    for (std::size_t size : c.rejected) {
      // A recognisable key byte that must not leak into the message.
      const std::vector<uint8_t> key(size, 0xA7);
      // The predicate and the factory are asked about the same length, since callers may rely on
      // one to foresee the other.
      EXPECT_FALSE(IsValidCipherKeySize(c.algorithm, size));
      try {
        // Reaching the next statement means that nothing was thrown. An exception of another type
        // is not caught here and fails the test as well.
        CreateBlockCipher(c.algorithm, key);
        ADD_FAILURE() << "accepted a key of " << size << " bytes for algorithm "
                      << static_cast<int>(c.algorithm);
      } catch (const CipherKeyError& e) {
        const std::string message = e.GetMessage();
        // The message has to state the offending length, for example "57 bytes", so that the error
        // can be understood without the key.
        EXPECT_NE(message.find(std::to_string(size) + " bytes"), std::string::npos) << message;
        // Both letter cases are searched because the message could print hexadecimal either way.
        // The length is written in decimal digits, so it cannot cause a false match.
        EXPECT_EQ(message.find("A7"), std::string::npos) << message;
        EXPECT_EQ(message.find("a7"), std::string::npos) << message;
      }
    }
    for (std::size_t size : c.accepted) {
      const std::vector<uint8_t> key(size, 0x5C);
      // The accepted side guards against a check that is too strict, which the rejections above
      // would not notice.
      EXPECT_TRUE(IsValidCipherKeySize(c.algorithm, size));
      EXPECT_NO_THROW(CreateBlockCipher(c.algorithm, key)) << size;
    }
  }
}

// Three bytes is one short of the Blowfish minimum. Catching by the base class must work, so that
// code handling platform exceptions in general also sees key errors.
TEST(BlockCipher, KeyErrorIsAPlatformException) {
  const std::vector<uint8_t> key(3);
  EXPECT_THROW(CreateBlockCipher(CipherAlgorithm::Blowfish, key), Exception);
}

// ---------------------------------------------------------------------------
// Digests: RFC 1321 test suite for MD5; the designers' published vectors for
// RIPEMD-128 and RIPEMD-256.

const std::string kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 80 characters, more than one 64-byte block, so the digest has to carry its state from one block
// to the next.
const std::string kEightTimesDigits =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 56 characters. Padding needs at least one byte and the message length another eight, 65 in
// total, so the padding spills into a second block.
const std::string kOverlapping = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// One message and its digest under one algorithm. The digest is in capital hexadecimal because it
// is compared with ToHex output.
struct DigestVector {
  HashAlgorithm algorithm;
  std::string message;
  const char* digest;
};

// Built on the first call and then shared. By the time a test calls it, the namespace-level
// strings copied into the table have been constructed.
const std::vector<DigestVector>& DigestVectors() {
  static const std::vector<DigestVector> vectors = {
      {HashAlgorithm::Md5, "", "D41D8CD98F00B204E9800998ECF8427E"},
      {HashAlgorithm::Md5, "a", "0CC175B9C0F1B6A831C399E269772661"},
      {HashAlgorithm::Md5, "abc", "900150983CD24FB0D6963F7D28E17F72"},
      {HashAlgorithm::Md5, "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {HashAlgorithm::Md5, "abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {HashAlgorithm::Md5, kAlphanumeric, "D174AB98D277D9F5A5611C2C9F419D9F"},
      {HashAlgorithm::Md5, kEightTimesDigits, "57EDF4A22BE3C955AC49DA2E2107B67A"},

      {HashAlgorithm::Ripemd128, "", "CDF26213A150DC3ECB610F18F6B38B46"},
      {HashAlgorithm::Ripemd128, "a", "86BE7AFA339D0FC7CFC785E72F578D33"},
      {HashAlgorithm::Ripemd128, "abc", "C14A12199C66E4BA84636B0F69144C77"},
      {HashAlgorithm::Ripemd128, "message digest", "9E327B3D6E523062AFC1132D7DF9D1B8"},
      {HashAlgorithm::Ripemd128, "abcdefghijklmnopqrstuvwxyz",
       "FD2AA607F71DC8F510714922B371834E"},
      {HashAlgorithm::Ripemd128, kOverlapping, "A1AA0689D0FAFA2DDC22E88B49133A06"},
      {HashAlgorithm::Ripemd128, kAlphanumeric, "D1E959EB179C911FAEA4624C60C5C702"},
      {HashAlgorithm::Ripemd128, kEightTimesDigits, "3F45EF194732C2DBB2C4A2C769795FA3"},

      {HashAlgorithm::Ripemd256, "",
       "02BA4C4E5F8ECD1877FC52D64D30E37A2D9774FB1E5D026380AE0168E3C5522D"},
      {HashAlgorithm::Ripemd256, "a",
       "F9333E45D857F5D90A91BAB70A1EBA0CFB1BE4B0783C9ACFCD883A9134692925"},
      {HashAlgorithm::Ripemd256, "abc",
       "AFBD6E228B9D8CBBCEF5CA2D03E6DBA10AC0BC7DCBE4680E1E42D2E975459B65"},
      {HashAlgorithm::Ripemd256, "message digest",
       "87E971759A1CE47A514D5C914C392C9018C7C46BC14465554AFCDF54A5070C0E"},
      {HashAlgorithm::Ripemd256, "abcdefghijklmnopqrstuvwxyz",
       "649D3034751EA216776BF9A18ACC81BC7896118A5197968782DD1FD97D8D5133"},
      {HashAlgorithm::Ripemd256, kOverlapping,
       "3843045583AAC6C8C8D9128573E7A9809AFB2A0F34CCC36EA9E72F16F6368E3F"},
      {HashAlgorithm::Ripemd256, kAlphanumeric,
       "5740A408AC16B720B84424AE931CBB1FE363D1D0BF4017F1A89F7EA6DE77A0B8"},
      {HashAlgorithm::Ripemd256, kEightTimesDigits,
       "06FDCC7A409548AAF91368C06A6275B553E3F099BF0EA4EDFD6778DF89A890DD"},
  };
  return vectors;
}

TEST(Hash, OneShotDigestsMatchPublishedVectors) {
  for (const auto& v : DigestVectors()) {
    // The traces name the algorithm and message on failure, as the assertions below would
    // otherwise show just two digests.
    SCOPED_TRACE(static_cast<int>(v.algorithm));
    SCOPED_TRACE(v.message);
    EXPECT_EQ(ToHex(HashBytes(v.algorithm, v.message)), v.digest);
    // Each named shortcut must agree with the general function that takes the algorithm as an
    // argument.
    switch (v.algorithm) {
      case HashAlgorithm::Md5: EXPECT_EQ(ToHex(Md5Hash(v.message)), v.digest); break;
      case HashAlgorithm::Ripemd128: EXPECT_EQ(ToHex(Ripemd128Hash(v.message)), v.digest); break;
      case HashAlgorithm::Ripemd256: EXPECT_EQ(ToHex(Ripemd256Hash(v.message)), v.digest); break;
    }
  }
}

// Feeding a message in chunks of every size from 1 to 7 (and across the
// 64-byte block boundary) gives the same digest; Final restarts the object
// so one object can digest the whole table in turn.
TEST(Hash, IncrementalUpdatesAndRestartAfterFinalGiveTheSameDigests) {
  for (HashAlgorithm algorithm :
       {HashAlgorithm::Md5, HashAlgorithm::Ripemd128, HashAlgorithm::Ripemd256}) {
    // One object serves all rows and chunk sizes of its algorithm, so anything left over after
    // Final would spoil the next digest.
    Hash hash(algorithm);
    for (const auto& v : DigestVectors()) {
      if (v.algorithm != algorithm) continue;
      for (std::size_t chunk = 1; chunk <= 7; ++chunk) {
        // An empty message skips this loop, so Final is then tested on an object that has received
        // no bytes.
        for (std::size_t at = 0; at < v.message.size(); at += chunk) {
          // substr cuts the last piece to what is left: 14 bytes in chunks of 4 arrive as 4, 4, 4
          // and 2.
          hash.Update(std::string_view(v.message).substr(at, chunk));
        }
        // An empty update with a null pointer must be accepted and must not alter the digest.
        hash.Update(nullptr, 0);
        EXPECT_EQ(ToHex(hash.Final()), v.digest) << v.message << " in chunks of " << chunk;
      }
    }
    // Restart drops what was fed.
    hash.Update("garbage");
    // Unlike Final, Restart discards the pending input without producing a digest; the result must
    // equal that of "abc" alone.
    hash.Restart();
    hash.Update("abc");
    EXPECT_EQ(ToHex(hash.Final()), ToHex(HashBytes(algorithm, "abc")));
  }
}

// The designers' million-'a' vectors, fed in uneven chunks.
TEST(Hash, MillionTimesLetterAMatchesPublishedVectors) {
  const struct {
    HashAlgorithm algorithm;
    const char* digest;
  } cases[] = {
      {HashAlgorithm::Md5, "7707D6AE4E027C70EEA2A935C2296F21"},
      {HashAlgorithm::Ripemd128, "4A7F5723F954EBA1216C9D8F6320431F"},
      {HashAlgorithm::Ripemd256,
       "AC953744E10E31514C150D4D8D7B677342E33399788296E43AE4850CE4F97978"},
  };
  // 997 is not a multiple of the 64-byte block, so chunk ends fall at shifting places within
  // blocks. A million bytes take 1003 full chunks and a last one of 9.
  const std::string chunk(997, 'a');
  for (const auto& c : cases) {
    Hash hash(c.algorithm);
    std::size_t left = 1000000;
    while (left > 0) {
      // Limits the last chunk to what remains, which also keeps the unsigned counter from wrapping
      // below zero.
      const std::size_t n = std::min(left, chunk.size());
      hash.Update(reinterpret_cast<const uint8_t*>(chunk.data()), n);
      left -= n;
    }
    // This form of Final writes into the caller's memory, so the buffer is sized from DigestSize
    // first: 16 bytes for MD5 and RIPEMD-128, 32 for RIPEMD-256.
    std::vector<uint8_t> digest(hash.DigestSize());
    hash.Final(digest.data());
    EXPECT_EQ(ToHex(digest), c.digest);
  }
}

// The move happens in mid-message, with eight bytes already fed. The new object must carry on from
// there, so the result is the table's digest for "message digest"; the moved-from object is not
// used again.
TEST(Hash, MovedHashKeepsItsState) {
  Hash first(HashAlgorithm::Ripemd256);
  first.Update("message ");
  Hash second(std::move(first));
  second.Update("digest");
  EXPECT_EQ(second.Algorithm(), HashAlgorithm::Ripemd256);
  EXPECT_EQ(ToHex(second.Final()),
            "87E971759A1CE47A514D5C914C392C9018C7C46BC14465554AFCDF54A5070C0E");
}

}  // namespace
}  // namespace platform
