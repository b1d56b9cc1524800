/*
 * Checks the codecs that turn field values into bytes of a record buffer and back. The calls share
 * one shape: buffer, slot offset, slot size, whether the slot is nullable, a format level, then
 * the value, and for writes a null indicator. Slot size is the whole slot: except for links, a
 * nullable slot spends its last byte on a flag, 1 for a value and 0 for null, so the data gets one
 * byte less. Most tests write a slot, compare raw bytes, then read it back; hand-made buffers
 * stand in where a writer would not produce the bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BmxFieldCodecs, OneCharacterTextSlot) {
  Bytes rec(4, 0xEE);
  // Two bytes less the flag leave one for data, so there is no length byte: the character itself
  // is stored.
  WriteAnsiString(rec, 1, 2, true, 3, "A", false);
  EXPECT_EQ(rec, (Bytes{0xEE, 'A', 1, 0xEE}));
  std::string s;
  EXPECT_TRUE(ReadAnsiString(rec, 1, 2, true, 3, s));
  EXPECT_EQ(s, "A");
  WriteAnsiString(rec, 1, 2, true, 3, "", false);
  // The empty text is a zero character, yet the slot still reads as having a value: empty and null
  // stay distinct.
  EXPECT_EQ(rec[1], 0);
  EXPECT_TRUE(ReadAnsiString(rec, 1, 2, true, 3, s));
  EXPECT_EQ(s, "");
}

// The flag is taken off before the length form is chosen: up to 256 data bytes use a one-byte
// length, more use a two-byte, low-byte-first one. A size of 257 therefore goes either way: 256
// data bytes when nullable, 257 when not.
TEST(BmxFieldCodecs, TextSlotLengthFormFollowsDataSize) {
  struct Case {
    uint32_t Size;
    bool Nullable;
    size_t TextOffset;  // where the characters start
  } cases[] = {{257, true, 1}, {257, false, 2}, {256, false, 1}, {300, true, 2}};
  for (const Case& c : cases) {
    Bytes rec(c.Size, 0);
    WriteAnsiString(rec, 0, c.Size, c.Nullable, 4, "xyz", false);
    EXPECT_EQ(rec[c.TextOffset], 'x') << c.Size << c.Nullable;
    if (c.TextOffset == 1) EXPECT_EQ(rec[0], 3);
    else EXPECT_EQ((Bytes{rec[0], rec[1]}), (Bytes{3, 0}));
    std::string s;
    ReadAnsiString(rec, 0, c.Size, c.Nullable, 4, s);
    EXPECT_EQ(s, "xyz");
  }
}

TEST(BmxFieldCodecs, TextIsCutToTheSlotAndLeavesTheRest) {
  Bytes rec(6, 0xEE);
  WriteAnsiString(rec, 0, 4, false, 3, "abcdef", false);
  EXPECT_EQ(rec, (Bytes{3, 'a', 'b', 'c', 0xEE, 0xEE}));
  WriteAnsiString(rec, 0, 4, false, 3, "z", false);
  // A shorter text does not clear the old characters; only the length byte tells where the text
  // ends.
  EXPECT_EQ(rec, (Bytes{1, 'z', 'b', 'c', 0xEE, 0xEE}));
}

TEST(BmxFieldCodecs, DamagedTextLengthIsHeldToTheSlot) {
  // The stored length of 200 exceeds the three characters that fit between length byte and flag,
  // so the reader stops before the flag and the X bytes.
  Bytes rec{200, 'a', 'b', 'c', 1, 'X', 'X'};
  std::string s;
  EXPECT_TRUE(ReadAnsiString(rec, 0, 5, true, 3, s));
  EXPECT_EQ(s, "abc");
  // The length word reads 0x7FFF, but seven bytes less length word and flag hold two UTF-16 units.
  Bytes wide{0xFF, 0x7F, 'a', 0, 'b', 0, 1};
  std::u16string w;
  EXPECT_TRUE(ReadWideString(wide, 0, 7, true, 3, w));
  EXPECT_EQ(w, u"ab");
}

TEST(BmxFieldCodecs, OldLevelsKeepOemTextAndSixByteReals) {
  Bytes rec(9, 0);
  const std::string ansi = "\xC4rger";  // Ä in the ANSI code page
  WriteAnsiString(rec, 0, 9, true, 1, ansi, false);
  EXPECT_EQ(rec[1], uint8_t(platform::AnsiToOem("\xC4")[0]));
  std::string s;
  ReadAnsiString(rec, 0, 9, true, 1, s);
  EXPECT_EQ(s, ansi);
  char c = 0;
  WriteChar(rec, 0, 2, true, 1, '\xC4', false);
  EXPECT_EQ(rec[0], uint8_t(platform::AnsiToOem("\xC4")[0]));
  ReadChar(rec, 0, 2, true, 1, c);
  EXPECT_EQ(c, '\xC4');

  Bytes real(7, 0);
  WriteDouble(real, 0, 7, true, 1, -2.5, false);
  // In the six-byte real, 0x82 less the bias 129 gives exponent 1, and 0xA0 is the sign bit plus
  // the fraction .25: -1.25 * 2 = -2.5.
  EXPECT_EQ(real, (Bytes{0x82, 0, 0, 0, 0, 0xA0, 1}));
  double d = 0;
  EXPECT_TRUE(ReadDouble(real, 0, 7, true, 1, d));
  EXPECT_EQ(d, -2.5);
  Bytes ieee(9, 0);
  WriteDouble(ieee, 0, 9, true, 2, -2.5, false);
  EXPECT_EQ(ieee, (Bytes{0, 0, 0, 0, 0, 0, 0x04, 0xC0, 1}));
  EXPECT_TRUE(ReadDouble(ieee, 0, 9, true, 2, d));
  EXPECT_EQ(d, -2.5);
}

TEST(BmxFieldCodecs, OldLevelTextsUseTheEnginesCodePageTablesAndTheirLookAlikes) {
  // Bytes whose look-alike is the engine's own: the files of old levels were
  // written with these, whatever a general conversion would choose.
  struct Case {
    uint8_t Ansi;
    uint8_t Oem;
  } writes[] = {{0x80, 0x5F}, {0x86, 0xC5}, {0x99, 0x54}, {0xC4, 0x8E}};
  for (const Case& c : writes) {
    Bytes rec(4, 0);
    WriteAnsiString(rec, 0, 4, true, 1, std::string(1, char(c.Ansi)), false);
    EXPECT_EQ(rec[1], c.Oem) << int(c.Ansi);
    WriteChar(rec, 0, 2, true, 1, char(c.Ansi), false);
    EXPECT_EQ(rec[0], c.Oem) << int(c.Ansi);
  }
  // Reading is not the inverse of writing: 0x86 is written as 0xC5, but 0xC5 reads back as 0x2B.
  const Case reads[] = {{0xA4, 0x0F}, {0xA6, 0xB0}, {0x2B, 0xC5}, {0xC4, 0x8E}};
  for (const Case& c : reads) {
    Bytes rec{1, c.Oem, 1};
    std::string s;
    ReadAnsiString(rec, 0, 3, true, 1, s);
    EXPECT_EQ(s, std::string(1, char(c.Ansi))) << int(c.Oem);
    char ch = 0;
    // Offset 1 reuses the text's character and flag as a two-byte character slot.
    ReadChar(rec, 1, 2, true, 1, ch);
    EXPECT_EQ(uint8_t(ch), c.Ansi) << int(c.Oem);
  }
}

TEST(BmxFieldCodecs, NullFlagDecidesNumbers) {
  Bytes rec{1, 2, 3, 4, 0};
  int32_t v = 99;
  // With the flag at 0 the result is set to zero, although the data bytes are not; the same bytes
  // read as a non-nullable slot give their number.
  EXPECT_FALSE(ReadInt32(rec, 0, 5, true, 4, v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(ReadInt32(rec, 0, 4, false, 4, v));
  EXPECT_EQ(v, 0x04030201);
  WriteInt32(rec, 0, 5, true, 4, -7, false);
  EXPECT_EQ(rec[4], 1);
  EXPECT_TRUE(ReadInt32(rec, 0, 5, true, 4, v));
  EXPECT_EQ(v, -7);
  WriteInt32(rec, 0, 5, true, 4, 0, true);
  EXPECT_EQ(rec[4], 0);
  int16_t i16;
  int64_t i64;
  uint8_t u8;
  Bytes r2(9, 0);
  WriteInt16(r2, 0, 3, true, 4, -3, false);
  EXPECT_TRUE(ReadInt16(r2, 0, 3, true, 4, i16));
  EXPECT_EQ(i16, -3);
  WriteInt64(r2, 0, 9, true, 4, -3, false);
  EXPECT_TRUE(ReadInt64(r2, 0, 9, true, 4, i64));
  EXPECT_EQ(i64, -3);
  WriteUInt8(r2, 0, 2, true, 4, 0, false);
  EXPECT_TRUE(ReadUInt8(r2, 0, 2, true, 4, u8));
  EXPECT_FALSE(ReadEnum(r2, 0, 2, true, 4, u8));  // 0 means no value
  WriteUInt8(r2, 0, 2, true, 4, 3, false);
  EXPECT_TRUE(ReadEnum(r2, 0, 2, true, 4, u8));
  EXPECT_EQ(u8, 3);
  Bytes g(17, 0xAA);
  TGUID guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  WriteGuid(g, 0, 17, true, 4, guid, true);
  TGUID back{};
  EXPECT_FALSE(ReadGuid(g, 0, 17, true, 4, back));
  EXPECT_EQ(back, TGUID{});
  // Writing null still stored the GUID's bytes, so a read that ignores the flag finds them.
  EXPECT_TRUE(ReadGuid(g, 0, 16, false, 4, back));
  EXPECT_EQ(back, guid);
}

// Although declared nullable, a link uses all four bytes for its number, so null has to show in
// those bytes. Read as non-nullable, the same bytes count as a value.
TEST(BmxFieldCodecs, LinksHaveNoFlagByte) {
  Bytes rec(5, 0xEE);
  int32_t v;
  WriteLink(rec, 0, 4, true, 4, 17, false);
  EXPECT_EQ(rec, (Bytes{17, 0, 0, 0, 0xEE}));
  EXPECT_TRUE(ReadLink(rec, 0, 4, true, 4, v));
  EXPECT_EQ(v, 17);
  WriteLink(rec, 0, 4, true, 4, 17, true);
  EXPECT_FALSE(ReadLink(rec, 0, 4, true, 4, v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(ReadLink(rec, 0, 4, false, 4, v));
}

// Times are in 100 ns ticks. Without the flag, two bytes hold minutes, four hold milliseconds and
// eight hold the ticks themselves. Finer parts are cut, not rounded: 54001234567 becomes 5400123
// ms and returns as 54001230000.
TEST(BmxFieldCodecs, TimeUnitFollowsSlotSize) {
  struct Case {
    uint32_t Size;
    bool Nullable;
    int64_t Written;
    int64_t ReadBack;
  } cases[] = {
      {2, false, 54000000000 + 590000000, 54000000000},  // 01:30:59 stored as 90 minutes
      {3, true, 54000000000, 54000000000},
      {4, false, 54001234567, 54001230000},
      {5, true, 54001234567, 54001230000},
      {8, false, 54001234567, 54001234567},
      {9, true, 54001234567, 54001234567},
  };
  for (const Case& c : cases) {
    Bytes rec(c.Size, 0);
    WriteTicks(rec, 0, c.Size, c.Nullable, 4, c.Written, false);
    int64_t t = 0;
    EXPECT_TRUE(ReadTicks(rec, 0, c.Size, c.Nullable, 4, t)) << c.Size;
    EXPECT_EQ(t, c.ReadBack) << c.Size;
  }
  Bytes minutes{90, 0};
  int64_t t = 0;
  ReadTicks(minutes, 0, 2, false, 4, t);
  EXPECT_EQ(t, 54000000000);
  Bytes odd{1, 2, 3, 4, 5, 6, 1};
  t = 42;
  // The read reports a value but leaves the variable untouched, so a caller must set it
  // beforehand.
  EXPECT_TRUE(ReadTicks(odd, 0, 7, true, 4, t));
  EXPECT_EQ(t, 42);  // no time form of that size
}

TEST(BmxFieldCodecs, TimeStampsAndWideText) {
  Bytes rec(9, 0);
  TBmxTimeStamp ts{NormDate(2024, 3, 5), 37800000}, back{};
  EXPECT_FALSE(ReadTimeStamp(rec, 0, 8, false, 4, back));  // all zero: no value
  WriteTimeStamp(rec, 0, 9, true, 4, ts, false);
  EXPECT_TRUE(ReadTimeStamp(rec, 0, 9, true, 4, back));
  EXPECT_EQ(back, ts);
  Bytes w(8, 0xEE);
  WriteWideString(w, 0, 7, true, 4, u"ABCDE", false);
  // The length word counts UTF-16 units, not bytes: two fit between it and the flag, and the byte
  // after the slot stays as it was.
  EXPECT_EQ(w, (Bytes{2, 0, 'A', 0, 'B', 0, 1, 0xEE}));
  std::u16string s;
  EXPECT_TRUE(ReadWideString(w, 0, 7, true, 4, s));
  EXPECT_EQ(s, u"AB");
}

// The slot must lie inside the eight-byte buffer and be wide enough for its type; otherwise reads
// and writes throw. The first case ends at 6 + 5 = 11.
TEST(BmxFieldCodecs, SlotOutsideTheBufferGivesEngineError) {
  Bytes rec(8, 0);
  const std::function<void()> cases[] = {
      [&] {
        int32_t v;
        ReadInt32(rec, 6, 5, true, 4, v);
      },
      [&] {
        std::string s;
        ReadAnsiString(rec, 0, 9, false, 4, s);
      },
      [&] { WriteAnsiString(rec, 4, 0, true, 4, "x", false); },
      [&] {
        int64_t v;
        // Five bytes less the flag leave four, where the type needs eight.
        ReadInt64(rec, 0, 5, true, 4, v);  // slot narrower than its type
      },
      [&] {
        std::u16string s;
        // Offset plus size exceeds 32 bits; the sum would wrap to 16.
        ReadWideString(rec, 0xFFFFFFF0u, 0x20, false, 4, s);
      },
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_THROW(cases[i](), EBmxEngine) << "case " << i;
}

}  // namespace
}  // namespace brenmox
