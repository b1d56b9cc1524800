/*
 * Checks the password digest, the byte scrambling, the password code and the encryption methods
 * against fixed results. A table gives the stored bytes of one small record for six methods, and
 * two parameterised tests run over it, one comparing the bytes and one round-tripping many
 * lengths. Encryption objects come from BmxCreateEncryption and change a buffer in place, so the
 * tests rebuild the plain record with Record for comparison. The last tests cover wrong and
 * missing passwords.
 */
#include "brenmox/foundation/bmxcrypt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenmox {
namespace {

// Writes the high four bits first, so byte 0x0a becomes "0a" and two digits stand for one byte.
std::string ToHex(const uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// Each byte holds its own index, starting over at 0 after 255, so bytes that are moved or lost
// show up in a comparison.
std::vector<uint8_t> Record(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

const std::u16string kPassword = u"Tessarine-7";

// "abc" is hashed as the six bytes 61 00 62 00 63 00. Hashing the high byte first, or a narrow
// copy of the text, would give another digest.
TEST(BmxCryptDigest, HashesTheUtf16CodeUnitsLowByteFirst) {
  // Expected values: Python's hashlib.md5 of text.encode("utf-16-le").
  struct Row {
    std::u16string Text;
    const char* Md5;
  };
  const Row rows[] = {
      {u"", "d41d8cd98f00b204e9800998ecf8427e"},
      {u"abc", "ce1473cf80c6b3fda8e3dfc006adc315"},
      {u"\u00e4\u20ac", "6c7de077a10cec34590b2097d03ef5bf"},
      {kPassword, "ad46a45d83957fe040b92bab7ae854f4"},
  };
  for (const Row& row : rows) {
    const platform::Md5Digest digest = MD5HashFromString(row.Text);
    EXPECT_EQ(ToHex(digest.data(), digest.size()), row.Md5);
  }
}

TEST(BmxCryptScramble, ReversesAndInvertsEveryByteAndUndoesItself) {
  std::string empty;
  ScrambleString(empty);
  EXPECT_EQ(empty, "");

  std::string text = "abc";
  ScrambleString(text);
  // The ~ operator works on int, so the casts are needed to get back to single characters.
  EXPECT_EQ(text, std::string({char(~'c'), char(~'b'), char(~'a')}));
  ScrambleString(text);
  EXPECT_EQ(text, "abc");

  std::string marker = "_en:bf_";
  ScrambleString(marker);
  // The order is reversed as well as the bits: 'f' is 0x66 and second from the end, so its inverse
  // 0x99 comes second.
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(marker.data()), marker.size()), "a0999dc5919aa0");
}

TEST(BmxCryptCode, IsFixedForEveryPassword) {
  // These codes key stored tables: they may never change.
  EXPECT_EQ(BmxCodeFromString(u""), 0x2F6B3C5Du);
  EXPECT_EQ(BmxCodeFromString(u"7"), 0x9C8071B1u);
  EXPECT_EQ(BmxCodeFromString(kPassword), 0x91AEE1C9u);
  // The place of a character counts too, so a plain sum of the characters would not do.
  EXPECT_NE(BmxCodeFromString(u"ab"), BmxCodeFromString(u"ba"));
}

// The bytes each method stores for the 21-byte record 00 01 ... 14 under the
// password "Tessarine-7". The block cipher rows were computed with the
// OpenSSL command line from the MD5 key (CBC from the enciphered all-ones
// block, the 5-byte tail as CFB from the last cipher block); the fast and
// classic rows by a separate script written from the format description.
struct StoredBytes {
  const char* Name;
  TBmxEncryptionMethod Method;
  std::u16string Password;
  const char* Hex;
};

// None and Protection leave the record as it is, although Protection still asks for a password.
// Classic gets a password of its own with a number after a semicolon, because it is not created
// from one without a numeric part.
const StoredBytes kStoredBytes[] = {
    {"None", temNone, u"", "0005c52bc87281f05da2d500b74f02befbe4d5e4b5"},
    {"Protection", temProtection, kPassword, "0005c52bc87281f05da2d500b74f02befbe4d5e4b5"},
    {"Classic", temClassic, u"Tessarine;7", "aee7db70230d14e194fe0b0f80625933e583b7c2bf"},
    {"Fast", temFastEncrypt, kPassword, "90e19a6c2f5f2a7f918a70c324cc4d60805c06b8a1"},
    {"Blowfish", temBlowfish, kPassword, "bc7fbc7564898a6c00a3d87be493d742e5ec5128f1"},
    {"Rijndael", temRijndael, kPassword, "697cde80801dcf4ba3cec0d2a0fe9f2b9eb5cb65fd"},
};

class BmxCryptMethod : public ::testing::TestWithParam<StoredBytes> {};

TEST_P(BmxCryptMethod, StoresTheFixedBytesAndReadsThemBack) {
  const StoredBytes& row = GetParam();
  auto encryption = BmxCreateEncryption(row.Method, row.Password);
  ASSERT_NE(encryption, nullptr);
  std::vector<uint8_t> record = Record(21);
  encryption->EncryptBlock(record.data(), int32_t(record.size()));
  EXPECT_EQ(ToHex(record.data(), record.size()), row.Hex);
  // The same object decrypts what it encrypted, and the 21 bytes keep their length, so the buffer
  // needs no spare room for padding.
  encryption->DecryptBlock(record.data(), int32_t(record.size()));
  EXPECT_EQ(record, Record(21));
}

TEST_P(BmxCryptMethod, RoundTripsEveryLengthAndRepeatsItself) {
  const StoredBytes& row = GetParam();
  auto encryption = BmxCreateEncryption(row.Method, row.Password);
  ASSERT_NE(encryption, nullptr);
  // Up to past the 65535 bytes a 16-bit length could hold.
  for (std::size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 4096, 65535, 70001}) {
    std::vector<uint8_t> first = Record(size), second = Record(size);
    encryption->EncryptBlock(first.data(), int32_t(size));
    encryption->EncryptBlock(second.data(), int32_t(size));
    EXPECT_EQ(first, second) << size;  // no state carried from block to block
    encryption->DecryptBlock(first.data(), int32_t(size));
    EXPECT_EQ(first, Record(size)) << size;
  }
}

// Name becomes part of the test name, so a new row needs a unique one made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Methods, BmxCryptMethod, ::testing::ValuesIn(kStoredBytes),
                         [](const auto& info) { return std::string(info.param.Name); });

// The wrong passwords differ as little as possible: in the last digit, in the case of one letter,
// or by a trailing blank. None and Protection are left out because they do not change the bytes at
// all.
TEST(BmxCryptPassword, AnotherPasswordDoesNotRestoreTheRecord) {
  const struct {
    TBmxEncryptionMethod Method;
    std::u16string Right, Wrong;
  } rows[] = {
      {temClassic, u"Tessarine;7", u"Tessarine;8"},
      {temFastEncrypt, kPassword, u"tessarine-7"},
      {temBlowfish, kPassword, u"tessarine-7"},
      {temRijndael, kPassword, u"Tessarine-7 "},
  };
  for (const auto& row : rows) {
    auto writer = BmxCreateEncryption(row.Method, row.Right);
    auto reader = BmxCreateEncryption(row.Method, row.Wrong);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    std::vector<uint8_t> record = Record(64);
    writer->EncryptBlock(record.data(), 64);
    reader->DecryptBlock(record.data(), 64);
    EXPECT_NE(record, Record(64)) << int(row.Method);
  }
}

// Refusal is a null pointer, so callers have to test the result before using it.
TEST(BmxCryptPassword, MethodsThatNeedAPasswordRefuseToBeMadeWithout) {
  for (TBmxEncryptionMethod method : {temProtection, temClassic, temFastEncrypt, temBlowfish, temRijndael})
    EXPECT_EQ(BmxCreateEncryption(method, u""), nullptr) << int(method);
  EXPECT_EQ(BmxCreateEncryption(temClassic, u"no numeric part"), nullptr);
  // A password does not help here: temDefault has to be resolved to a concrete method before an
  // object can be made.
  EXPECT_EQ(BmxCreateEncryption(temDefault, kPassword), nullptr);
  EXPECT_NE(BmxCreateEncryption(temNone, u""), nullptr);
}

}  // namespace
}  // namespace brenmox
