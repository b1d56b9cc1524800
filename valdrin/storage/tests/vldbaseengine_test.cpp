// Field access on memory record buffers and the byte comparison of records.

#include "valdrin/storage/vldbaseengine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldservices.h"

namespace valdrin {
namespace {

// Runs the action and turns the outcome into a number: the native error of a thrown EVldException,
// or 0 when nothing is thrown. Expecting a nonzero code therefore also proves that the call
// raised. Exceptions of other types pass through to the test framework.
int32_t CodeOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// Takes ints so that character literals and values such as 0xFF can share one list without
// narrowing errors; each is cut to its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> Values) {
  std::vector<uint8_t> result;
  for (int v : Values) result.push_back(static_cast<uint8_t>(v));
  return result;
}

// Copies the value's bytes as the host lays them out, which is how an application's variable
// reaches SetFieldData. T must be trivially copyable for memcpy.
template <class T>
std::vector<uint8_t> BytesOf(T Value) {
  std::vector<uint8_t> result(sizeof(T));
  std::memcpy(result.data(), &Value, sizeof(T));
  return result;
}

// One field of a declared type: what the application passes, what the
// record holds afterwards (little-endian, as the engine stores it), and what
// reading it back gives the application.
struct FieldCase {
  const char* Name;
  TVldAdvancedFieldType Type;
  // Stays 0 for types whose length is fixed. For text it counts characters without the terminator:
  // String of 4 is given 5 bytes, WideString of 2 is given 6.
  int32_t Size;
  std::vector<uint8_t> Application;
  std::vector<uint8_t> Record;
};

// The two forms may differ in length: Shortint narrows from two bytes to one, Cardinal from eight
// to four, and Extended widens from eight to ten. Expected bytes are written out by hand instead
// of computed, so a conversion error cannot hide in both sides. For example, Time 3600000 is
// 0x0036EE80, stored as 80 EE 36 00.
std::vector<FieldCase> FieldCases() {
  return {
      {"Shortint", aftShortint, 0, BytesOf<int16_t>(-5), Bytes({0xFB})},
      {"Smallint", aftSmallint, 0, BytesOf<int16_t>(-2), Bytes({0xFE, 0xFF})},
      {"Integer", aftInteger, 0, BytesOf<int32_t>(0x01020304), Bytes({4, 3, 2, 1})},
      {"Largeint", aftLargeint, 0, BytesOf<int64_t>(-1), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"Byte", aftByte, 0, BytesOf<uint8_t>(200), Bytes({200})},
      {"Word", aftWord, 0, BytesOf<uint16_t>(0xABCD), Bytes({0xCD, 0xAB})},
      // The largest unsigned 32-bit value arrives as a positive int64.
      {"Cardinal", aftCardinal, 0, BytesOf<int64_t>(4294967295LL), Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"Single", aftSingle, 0, BytesOf<double>(1.5), Bytes({0x00, 0x00, 0xC0, 0x3F})},
      {"Double", aftDouble, 0, BytesOf<double>(-2.0), Bytes({0, 0, 0, 0, 0, 0, 0, 0xC0})},
      // 80-bit extended 1.0: mantissa with explicit integer bit, exponent 0x3FFF.
      {"Extended", aftExtended, 0, BytesOf<double>(1.0), Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {"Boolean", aftBoolean, 0, Bytes({1, 0}), Bytes({1, 0})},
      {"Currency", aftCurrency, 0, BytesOf<double>(12.5), Bytes({0, 0, 0, 0, 0, 0, 0x29, 0x40})},
      {"Date", aftDate, 0, BytesOf<int32_t>(0x000B4350), Bytes({0x50, 0x43, 0x0B, 0})},
      {"Time", aftTime, 0, BytesOf<int32_t>(3600000), Bytes({0x80, 0xEE, 0x36, 0})},
      {"DateTime", aftDateTime, 0, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"Bytes", aftBytes, 3, Bytes({9, 0, 7, 3}), Bytes({9, 0, 7, 3})},
      {"String", aftString, 4, Bytes({'a', 'b', 'c', 0, 0}), Bytes({'a', 'b', 'c', 0, 0})},
      {"WideString", aftWideString, 2, Bytes({'x', 0, 'y', 0, 0, 0}), Bytes({'x', 0, 'y', 0, 0, 0})},
  };
}

// Returns a copy, because the table it searches is a temporary that ends with the loop. An unknown
// name throws, so a misspelled case fails its test.
FieldCase FindCase(const std::string& Name) {
  for (const FieldCase& c : FieldCases())
    if (Name == c.Name) return c;
  throw std::runtime_error("no case " + Name);
}

// Defs and Record belong together: Build replaces both, so references taken from an earlier layout
// are invalid after the next call.
class FieldTransfer : public ::testing::Test {
protected:
  // Nine fields of every case type cycle, so that the null bitmap takes two
  // bytes and the last field's flag lies in the second byte.
  void Build(const FieldCase& Case, int32_t FieldCount = 9) {
    Defs = std::make_unique<TVldFieldDefs>();
    for (int32_t i = 0; i < FieldCount; ++i) {
      TVldFieldDef* def = Defs->AddCreated();
      def->Name = "F" + std::to_string(i);
      def->SetFieldDefDataType(Case.Type, Case.Size);
    }
    // Offsets and the record size depend on every field's type, so this has to follow the loop and
    // precede sizing the record. The zero fill leaves all null flags clear.
    Defs->RecalcFieldOffsets();
    Record.assign(static_cast<size_t>(Defs->GetMemoryRecordBufferSize()), 0);
  }

  std::unique_ptr<TVldFieldDefs> Defs;
  std::vector<uint8_t> Record;
};

TEST_F(FieldTransfer, StoresAndReadsBackEveryDeclaredTypeInItsRecordForm) {
  for (const FieldCase& c : FieldCases()) {
    SCOPED_TRACE(c.Name);
    Build(c);
    const int32_t last = Defs->GetCount() - 1;
    const TVldFieldDef& def = *Defs->GetFieldDef(last);
    // Two bitmap bytes come first, then equally sized fields: with four-byte fields the ninth
    // would start at 2 + 8 * 4 = 34.
    ASSERT_EQ(def.MemoryOffset, 2 + last * def.MemorySize);
    std::fill(Record.begin(), Record.begin() + 2, 0xFF);  // every field null

    SetFieldData(last, *Defs, c.Application.data(), Record.data());
    EXPECT_EQ(Record[1], 0xFE) << "only the last field's flag (byte 1, bit 0) is cleared";
    EXPECT_EQ(Record[0], 0xFF);
    // Compares exactly as many bytes as the case lists, starting at the field's own offset.
    const std::vector<uint8_t> stored(Record.begin() + def.MemoryOffset,
                                      Record.begin() + def.MemoryOffset + static_cast<long>(c.Record.size()));
    EXPECT_EQ(stored, c.Record);

    // Eight extra bytes of 0xEE follow the room for the value, so a write running past its end
    // changes the first of them.
    std::vector<uint8_t> back(c.Application.size() + 8, 0xEE);
    ASSERT_TRUE(GetFieldData(last, *Defs, back.data(), Record.data()));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<long>(c.Application.size())),
              c.Application);
    EXPECT_EQ(back[c.Application.size()], 0xEE) << "nothing written past the value";
  }
}

TEST_F(FieldTransfer, NullFieldAnswersFalseAndLeavesTheBufferAlone) {
  Build(FindCase("Integer"));
  // Build left every flag clear, so field 3 is now the only null one and field 4 can serve as the
  // non-null counterpart.
  SetNullFlag(true, 3, Record.data());
  int32_t value = 77;
  EXPECT_FALSE(GetFieldData(3, *Defs, &value, Record.data()));
  EXPECT_EQ(value, 77);
  // Without a buffer the call only asks whether the field is null.
  EXPECT_TRUE(GetFieldData(4, *Defs, nullptr, Record.data()));
}

TEST_F(FieldTransfer, NilBufferOrEmptyTextMakesTheFieldNull) {
  struct Case {
    const char* Name;
    FieldCase Field;
    std::vector<uint8_t> Application;
  };
  // Each value starts with its terminator, one zero byte for narrow text and two for wide, with an
  // 'x' behind it that is not part of the text.
  const std::vector<Case> table = {
      {"empty text", FindCase("String"), Bytes({0, 'x', 0})},
      {"empty wide text", FindCase("WideString"), Bytes({0, 0, 'x', 0})},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.Name);
    Build(c.Field);
    // The flag starts clear, so finding it set afterwards shows that SetFieldData set it.
    Record[0] = 0;
    SetFieldData(0, *Defs, c.Application.data(), Record.data());
    EXPECT_TRUE(CheckNullFlag(0, Record.data()));
    EXPECT_EQ(Record[static_cast<size_t>(Defs->GetFieldDef(0)->MemoryOffset) + 1], 0) << "nothing copied";
  }
  Build(FindCase("Integer"));
  Record[0] = 0;
  SetFieldData(0, *Defs, nullptr, Record.data());
  EXPECT_TRUE(CheckNullFlag(0, Record.data()));
}

// A blob field that is not null still answers true, though its content is not delivered through
// the buffer. With a single field the bitmap is byte 0, which stays zero; the 0x5A fill behind it
// would show up in the buffer if anything were copied.
TEST_F(FieldTransfer, BlobFieldCopiesNothing) {
  FieldCase blob{"Blob", aftBlob, 0, {}, {}};
  Build(blob, 1);
  std::fill(Record.begin() + 1, Record.end(), 0x5A);
  uint8_t buffer[16];
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_TRUE(GetFieldData(0, *Defs, buffer, Record.data()));
  EXPECT_EQ(buffer[0], 0);
}

// Eight fields make 0 to 7 the valid numbers, so 8 is the first one too high. Reads report 10000
// and writes 10004, and passing a null buffer does not bypass the check.
TEST_F(FieldTransfer, FieldNumberOutsideTheDefinitionsRaisesBeforeTouchingTheRecord) {
  Build(FindCase("Integer"), 8);
  // Exactly the record: reading a flag of field 8 or beyond would leave it.
  std::vector<uint8_t> exact(Record.size());
  int32_t value = 0;
  EXPECT_EQ(CodeOf([&] { GetFieldData(8, *Defs, &value, exact.data()); }), 10000);
  EXPECT_EQ(CodeOf([&] { GetFieldData(-1, *Defs, &value, exact.data()); }), 10000);
  EXPECT_EQ(CodeOf([&] { GetFieldData(1000, *Defs, nullptr, exact.data()); }), 10000);
  EXPECT_EQ(CodeOf([&] { SetFieldData(8, *Defs, &value, exact.data()); }), 10004);
  EXPECT_EQ(CodeOf([&] { SetFieldData(-3, *Defs, nullptr, exact.data()); }), 10004);
  // The text is checked apart from the code because CodeOf keeps only the number. That this call
  // raises was already established above.
  try {
    GetFieldData(8, *Defs, &value, exact.data());
  } catch (const EVldException& e) {
    EXPECT_STREQ(e.what(), "Invalid field number - FieldNo = 8, FieldCount = 8 - Native error: 10000");
  }
}

TEST_F(FieldTransfer, FieldPlacedOutsideItsRecordRaises10002) {
  Build(FindCase("Largeint"), 2);
  // The offset is altered after Build and not recalculated, since RecalcFieldOffsets would lay the
  // fields out afresh.
  Defs->GetFieldDef(1)->MemoryOffset = static_cast<int32_t>(Record.size()) - 4;  // 8 bytes from there overrun
  int64_t value = 1;
  EXPECT_EQ(CodeOf([&] { SetFieldData(1, *Defs, &value, Record.data()); }), 10002);
  EXPECT_EQ(CodeOf([&] { GetFieldData(1, *Defs, &value, Record.data()); }), 10002);
  Defs->GetFieldDef(1)->MemoryOffset = 0;  // over the null bitmap
  EXPECT_EQ(CodeOf([&] { SetFieldData(1, *Defs, &value, Record.data()); }), 10002);
}

TEST(FieldTransferServices, RegisteredTransferServesTheCursorBase) {
  // Installs the transfer functions in the shared engine services, so it must run before the calls
  // through VldEngineServices below.
  RegisterVldFieldTransfer();
  TVldFieldDefs defs;
  defs.AddCreated()->SetFieldDefDataType(aftCardinal, 0);
  defs.RecalcFieldOffsets();
  std::vector<uint8_t> record(static_cast<size_t>(defs.GetMemoryRecordBufferSize()), 0);
  // Above the signed 32-bit maximum of 2147483647: reading the four stored bytes back as signed
  // would give -1294967296 instead.
  const int64_t in = 3000000000LL;
  VldEngineServices().SetFieldData(0, defs, &in, record.data());
  int64_t out = 0;
  ASSERT_TRUE(VldEngineServices().GetFieldData(0, defs, &out, record.data()));
  EXPECT_EQ(out, in);
}

// A difference counts only inside the given size: the fourth byte is ignored at size 3, and size 0
// makes any two buffers equal. A null first buffer raises 10122 and a null second one 10123, so
// the code tells which argument was missing.
TEST(RecordComparison, ComparesTheFirstSizeBytes) {
  const std::vector<uint8_t> a = Bytes({1, 2, 3, 4});
  struct Case {
    std::vector<uint8_t> Other;
    int32_t Size;
    bool Equal;
  };
  const std::vector<Case> table = {
      {Bytes({1, 2, 3, 4}), 4, true},
      {Bytes({1, 2, 3, 5}), 4, false},
      {Bytes({1, 2, 3, 5}), 3, true},
      {Bytes({0, 2, 3, 4}), 1, false},
      {Bytes({9, 9, 9, 9}), 0, true},
  };
  for (const Case& c : table) EXPECT_EQ(CompareRecordBuffers(a.data(), c.Other.data(), c.Size), c.Equal);
  EXPECT_EQ(CodeOf([&] { CompareRecordBuffers(nullptr, a.data(), 4); }), 10122);
  EXPECT_EQ(CodeOf([&] { CompareRecordBuffers(a.data(), nullptr, 4); }), 10123);
}

TEST(EngineMessages, GoThroughTheInstalledHandler) {
  std::vector<std::pair<TVldMessageKind, std::string>> shown;
  // The handler holds a reference to the local list, so it must be uninstalled before the test
  // returns; otherwise a later message would write to a destroyed vector.
  SetVldMessageHandler([&](TVldMessageKind Kind, const std::string& Text) { shown.emplace_back(Kind, Text); });
  ShowErrorMessage("disk is full");
  ShowWarningMessage("table is read-only");
  SetVldMessageHandler(nullptr);
  // Stops the test here on a wrong count, because the lines below index both elements.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, TVldMessageKind::Error);
  EXPECT_EQ(shown[0].second, "disk is full");
  EXPECT_EQ(shown[1].first, TVldMessageKind::Warning);
}

}  // namespace
}  // namespace valdrin
