/*
 * Checks the byte layout that TBmxFormatter writes into a TBmxMessage and reads back from it.
 * Written runs write calls on a fresh message and returns the bytes; ReplyMessage wraps bytes as a
 * message for a second formatter to read. Writes are compared with literal bytes, reads with the
 * fields written before, and reads beyond the data must raise "Cannot read".
 */
#include "brenmox/access/bmxnpipecomm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brenmox {
namespace {

using ByteVec = std::vector<uint8_t>;

// Only the first Size bytes count as written, so spare room behind them in Bytes cannot fail a
// comparison.
ByteVec Written(const std::function<void(TBmxFormatter&)>& write) {
  TBmxMessage m;
  TBmxFormatter f(m);
  write(f);
  return ByteVec(m.Bytes.begin(), m.Bytes.begin() + std::ptrdiff_t(m.Size));
}

// Position keeps its initial value, so reading starts at the first byte; Size must match Bytes
// because it marks where the data ends.
TBmxMessage ReplyMessage(const ByteVec& bytes) {
  TBmxMessage m;
  m.Bytes = bytes;
  m.Size = bytes.size();
  return m;
}

struct WriteCase {
  const char* Name;
  std::function<void(TBmxFormatter&)> Write;
  ByteVec Expected;
};

TEST(BmxFormatter, WritesEveryFieldKindLittleEndianWithoutPadding) {
  // Low bytes come first: -0x1234568 is 0xFEDCBA98 and is stored as 98 BA DC FE. The LP fields
  // start with a four-byte length, which counts 16-bit units for wide text, so 2 units are
  // followed by 4 bytes.
  const WriteCase cases[] = {
      {"int16", [](TBmxFormatter& f) { f.WriteInt16(-2); }, {0xFE, 0xFF}},
      {"word", [](TBmxFormatter& f) { f.WriteWord(0x1234); }, {0x34, 0x12}},
      {"int32", [](TBmxFormatter& f) { f.WriteInt32(-0x1234568); }, {0x98, 0xBA, 0xDC, 0xFE}},
      {"empty ansi", [](TBmxFormatter& f) { f.WriteLPAnsiString(""); }, {0, 0, 0, 0}},
      {"empty wide", [](TBmxFormatter& f) { f.WriteLPWideString(u""); }, {0, 0, 0, 0}},
      {"ansi", [](TBmxFormatter& f) { f.WriteLPAnsiString("ab\xE4"); }, {3, 0, 0, 0, 'a', 'b', 0xE4}},
      {"wide counts units", [](TBmxFormatter& f) { f.WriteLPWideString(u"a\u20AC"); },
       {2, 0, 0, 0, 'a', 0, 0xAC, 0x20}},
      {"block", [](TBmxFormatter& f) { f.WriteLPData("\x01\x00\x02", 3); }, {3, 0, 0, 0, 1, 0, 2}},
      {"zero-terminated ansi", [](TBmxFormatter& f) { f.WritePAnsiChar("hi"); }, {'h', 'i', 0}},
      {"zero-terminated wide", [](TBmxFormatter& f) { f.WritePWideChar(u"hi"); }, {'h', 0, 'i', 0, 0, 0}},
      {"raw then flag", [](TBmxFormatter& f) { f.WriteData("xy", 2); f.WriteWord(1); }, {'x', 'y', 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.Write), c.Expected) << c.Name;
}

TEST(BmxFormatter, CutTextsAreSkippedWholeSoTheNextFieldIsInItsPlace) {
  // A 10-character text read with at most 4, then an integer.
  TBmxMessage m = ReplyMessage(Written([](TBmxFormatter& f) {
    f.WriteLPAnsiString("0123456789");
    f.WriteInt16(77);
    f.WriteLPWideString(u"abc");
    f.WriteInt16(78);
    f.WriteLPData("wxyz", 4);
    f.WriteInt16(79);
  }));
  TBmxFormatter f(m);
  // One byte more than the limit of 4 passed below, which leaves room for the terminator.
  char narrow[5] = "????";
  EXPECT_EQ(f.ReadLPAnsiString(narrow, 4), 4);
  EXPECT_STREQ(narrow, "0123");
  EXPECT_EQ(f.ReadInt16(), 77);
  char16_t wide[11];
  EXPECT_EQ(f.ReadLPWideString(wide, 10), 3);
  EXPECT_EQ(std::u16string(wide), u"abc");
  // Whole fields are counted: 4 + 10 for the narrow text although 4 characters were copied, 2 for
  // the integer, and 4 + 6 for the wide text.
  EXPECT_EQ(m.Position, 14u + 2u + 10u);
  EXPECT_EQ(f.ReadInt16(), 78);
  uint8_t block[2];
  EXPECT_EQ(f.ReadLPData(block, 2), 2);
  EXPECT_EQ(block[1], 'x');
  EXPECT_EQ(f.ReadInt16(), 79);
  EXPECT_EQ(f.Remaining(), 0u);
}

TEST(BmxFormatter, ZeroTerminatedWideTextsOfOddAndEvenLengthBeforeAnInteger) {
  // The terminator must be sought in whole units: 0x0100 0x0001 is stored as 00 01 01 00 and then
  // 00 00, so a bytewise search for two zeros would stop one byte early.
  for (const std::u16string text : {u"abc", u"ab", u"", u"\u0100\u0001"}) {
    TBmxMessage m = ReplyMessage(Written([&](TBmxFormatter& f) {
      f.WritePWideChar(text);
      f.WriteInt16(7);
    }));
    TBmxFormatter f(m);
    EXPECT_EQ(f.GetPWideChar(), text);
    EXPECT_EQ(f.ReadInt16(), 7);
  }
  TBmxMessage m = ReplyMessage(Written([](TBmxFormatter& f) {
    f.WritePAnsiChar("abc");
    f.WriteInt16(7);
  }));
  TBmxFormatter f(m);
  EXPECT_EQ(f.GetPAnsiChar(), "abc");
  EXPECT_EQ(f.ReadInt16(), 7);
}

struct ShortCase {
  const char* Name;
  ByteVec Reply;
  std::function<void(TBmxFormatter&)> Read;
};

TEST(BmxFormatter, ReadsPastTheEndRaiseCannotRead) {
  // Null buffers and limits of 0 show that the length is checked against the reply even when
  // nothing would be copied.
  const ShortCase cases[] = {
      {"second int16 of a 2-byte reply", {2, 0}, [](TBmxFormatter& f) { f.ReadInt16(); f.ReadInt16(); }},
      {"int32 of 3 bytes", {1, 2, 3}, [](TBmxFormatter& f) { f.ReadInt32(); }},
      {"text longer than the reply", {9, 0, 0, 0, 'a'}, [](TBmxFormatter& f) { f.ReadLPAnsiString(nullptr, 2); }},
      {"cut text longer than the reply", {9, 0, 0, 0, 'a', 'b', 'c'},
       [](TBmxFormatter& f) { char b[3]; f.ReadLPAnsiString(b, 2); }},
      {"wide text of odd bytes", {2, 0, 0, 0, 'a', 0, 'b'}, [](TBmxFormatter& f) { f.ReadWideString(); }},
      {"huge length", {0xFF, 0xFF, 0xFF, 0x7F}, [](TBmxFormatter& f) { f.ReadLPWideString(nullptr, 0); }},
      {"block", {5, 0, 0, 0, 1}, [](TBmxFormatter& f) { f.ReadLPData(nullptr, 0); }},
      {"raw", {1, 2}, [](TBmxFormatter& f) { uint8_t b[3]; f.ReadData(b, 3); }},
      {"unterminated ansi", {'a', 'b'}, [](TBmxFormatter& f) { f.GetPAnsiChar(); }},
      {"unterminated wide", {'a', 0, 'b'}, [](TBmxFormatter& f) { f.GetPWideChar(); }},
      {"skip", {1}, [](TBmxFormatter& f) { f.Skip(2); }},
  };
  for (const auto& c : cases) {
    TBmxMessage m = ReplyMessage(c.Reply);
    TBmxFormatter f(m);
    try {
      c.Read(f);
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const platform::Exception& e) {
      EXPECT_STREQ(e.what(), "Cannot read") << c.Name;
    }
  }
}

TEST(BmxFormatter, NegativeLengthsReadAsEmptyFields) {
  // Four FF bytes are the length -1. The field then consists of its prefix alone, so the integer
  // is read at offset 4.
  TBmxMessage m = ReplyMessage({0xFF, 0xFF, 0xFF, 0xFF, 5, 0});
  TBmxFormatter f(m);
  char b[4] = "xyz";
  EXPECT_EQ(f.ReadLPAnsiString(b, 3), 0);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(f.ReadInt16(), 5);
}

}  // namespace
}  // namespace brenmox
