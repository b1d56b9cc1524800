// The type table through real tables: each row's declared type and each
// row's platform type make a table, which comes back with the types the
// table promises (floats as doubles, wide strings as wide chars, the other
// BLOB-like types as BLOBs), and a value of each type comes back from its
// field as it went in.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/clock.h"
#include "valdrin/components/tests/vldtablefixture.h"
#include "valdrin/components/vldadvdefs.h"
#include "valdrin/foundation/vldconverts.h"

namespace valdrin {
namespace {

using namespace testing;
using namespace platform;

// Checks the mapping of field types in both directions, declared to platform and platform to
// declared, one row of kRows at a time. The two tests on TypeTable create table "T" with a filler
// field N and the tested field V, open it again through a second table object, compare the types
// shown there and hand over to RoundTripValue. That function writes one record, reopens the table
// and reads the value back. WideText adds the cutting of over-long wide text, and the
// AdvancedDefinitions tests run the index and constraint conversions on definitions without a
// table.
struct TypeRow {
  const char* Name;
  TVldAdvancedFieldType Declared;
  TFieldType Platform;
  // The platform type a field of the declared type shows.
  TFieldType PlatformOfDeclared;
  // The declared type a field of the platform type is stored with.
  TVldAdvancedFieldType DeclaredOfPlatform;
};

// The order of rows carries meaning: the platform test takes the first row whose Declared equals
// the stored type, so a row put in front of another with the same Declared can change the expected
// platform type. A type name may come twice with different platform types. FLOAT with ftBCD, for
// example, is stored as aftDouble and shown as ftFloat.
const TypeRow kRows[] = {
    {"CHAR", aftChar, ftFixedChar, ftFixedChar, aftChar},
    {"FIXEDCHAR", aftChar, ftFixedChar, ftFixedChar, aftChar},
    {"STRING", aftString, ftString, ftString, aftString},
    {"VARCHAR", aftString, ftString, ftString, aftString},
    {"VARCHAR2", aftString, ftString, ftString, aftString},
    {"WIDECHAR", aftWideChar, ftWideString, ftWideString, aftWideChar},
    {"FIXEDWIDECHAR", aftWideChar, ftWideString, ftWideString, aftWideChar},
    {"WIDESTRING", aftWideString, ftWideString, ftWideString, aftWideChar},
    {"WIDEVARCHAR", aftWideString, ftWideString, ftWideString, aftWideChar},
    {"SMALLINT", aftSmallint, ftSmallint, ftSmallint, aftSmallint},
    {"SIGNEDINT16", aftSmallint, ftSmallint, ftSmallint, aftSmallint},
    {"SHORTINT", aftShortint, ftSmallint, ftSmallint, aftSmallint},
    {"SIGNEDINT8", aftShortint, ftSmallint, ftSmallint, aftSmallint},
    {"INTEGER", aftInteger, ftInteger, ftInteger, aftInteger},
    {"SIGNEDINT32", aftInteger, ftInteger, ftInteger, aftInteger},
    {"LARGEINT", aftLargeint, ftLargeint, ftLargeint, aftLargeint},
    {"INT64", aftLargeint, ftLargeint, ftLargeint, aftLargeint},
    {"SIGNEDINT64", aftLargeint, ftLargeint, ftLargeint, aftLargeint},
    {"WORD", aftWord, ftWord, ftWord, aftWord},
    {"UNSIGNEDINT16", aftWord, ftWord, ftWord, aftWord},
    {"BYTE", aftByte, ftWord, ftWord, aftWord},
    {"UNSIGNEDINT8", aftByte, ftWord, ftWord, aftWord},
    {"CARDINAL", aftCardinal, ftLargeint, ftLargeint, aftLargeint},
    {"UNSIGNEDINT32", aftCardinal, ftLargeint, ftLargeint, aftLargeint},
    {"AUTOINC", aftAutoInc, ftAutoInc, ftAutoInc, aftAutoInc},
    {"AUTOINCSHORTINT", aftAutoIncShortint, ftAutoInc, ftAutoInc, aftAutoInc},
    {"AUTOINCSMALLINT", aftAutoIncSmallint, ftAutoInc, ftAutoInc, aftAutoInc},
    {"AUTOINCINTEGER", aftAutoIncInteger, ftAutoInc, ftAutoInc, aftAutoInc},
    {"AUTOINCLARGEINT", aftAutoIncLargeint, ftLargeint, ftLargeint, aftLargeint},
    {"AUTOINCBYTE", aftAutoIncByte, ftAutoInc, ftAutoInc, aftAutoInc},
    {"AUTOINCWORD", aftAutoIncWord, ftAutoInc, ftAutoInc, aftAutoInc},
    {"AUTOINCCARDINAL", aftAutoIncCardinal, ftAutoInc, ftAutoInc, aftAutoInc},
    {"FLOAT", aftDouble, ftFloat, ftFloat, aftDouble},
    {"FLOAT", aftDouble, ftBCD, ftFloat, aftDouble},
    {"SINGLE", aftSingle, ftFloat, ftFloat, aftDouble},
    {"DOUBLE", aftDouble, ftFloat, ftFloat, aftDouble},
    {"EXTENDED", aftExtended, ftFloat, ftFloat, aftDouble},
    {"LOGICAL", aftBoolean, ftBoolean, ftBoolean, aftBoolean},
    {"BOOLEAN", aftBoolean, ftBoolean, ftBoolean, aftBoolean},
    {"BOOL", aftBoolean, ftBoolean, ftBoolean, aftBoolean},
    {"BIT", aftBoolean, ftBoolean, ftBoolean, aftBoolean},
    {"CURRENCY", aftCurrency, ftCurrency, ftCurrency, aftCurrency},
    {"MONEY", aftCurrency, ftCurrency, ftCurrency, aftCurrency},
    {"DATE", aftDate, ftDate, ftDate, aftDate},
    {"TIME", aftTime, ftTime, ftTime, aftTime},
    {"DATETIME", aftDateTime, ftDateTime, ftDateTime, aftDateTime},
    {"TIMESTAMP", aftTimeStamp, ftTimeStamp, ftTimeStamp, aftTimeStamp},
    {"BYTES", aftBytes, ftBytes, ftBytes, aftBytes},
    {"VARBYTES", aftVarBytes, ftVarBytes, ftVarBytes, aftVarBytes},
    {"BLOB", aftBlob, ftBlob, ftBlob, aftBlob},
    {"BLOB", aftBlob, ftParadoxOle, ftBlob, aftBlob},
    {"BLOB", aftBlob, ftTypedBinary, ftBlob, aftBlob},
    {"BLOB", aftBlob, ftDBaseOle, ftBlob, aftBlob},
    {"BLOB", aftBlob, ftOraBlob, ftBlob, aftBlob},
    {"BLOB", aftBlob, ftOraClob, ftBlob, aftBlob},
    {"GRAPHIC", aftGraphic, ftGraphic, ftGraphic, aftGraphic},
    {"MEMO", aftMemo, ftMemo, ftMemo, aftMemo},
    {"CLOB", aftMemo, ftMemo, ftMemo, aftMemo},
    {"FORMATTEDMEMO", aftFormattedMemo, ftFmtMemo, ftFmtMemo, aftFormattedMemo},
    {"WIDEMEMO", aftWideMemo, ftBlob, ftBlob, aftBlob},
    {"WIDECLOB", aftWideMemo, ftMemo, ftBlob, aftMemo},
    {"GUID", aftGuid, ftGuid, ftGuid, aftGuid},
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row is reported by its
// name instead of as a dump of bytes.
void PrintTo(const TypeRow& Row, std::ostream* Out) { *Out << Row.Name; }

// Tells which types are declared with a length. Both type tests pass 10 for these and 0 for the
// rest, so a new type that needs a length has to be added here.
bool Sized(TFieldType T) {
  return T == ftString || T == ftFixedChar || T == ftWideString || T == ftBytes || T == ftVarBytes;
}

// Both encoders must accept the input. The EXPECTs only record a failure and let the function go
// on, since an ASSERT cannot be used in a function that returns a value.
TDateTime At(int32_t Y, int32_t M, int32_t D, int32_t H = 0, int32_t N = 0, int32_t S = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(Y, M, D, date));
  EXPECT_TRUE(TryEncodeTime(H, N, S, 0, time));
  // On a negative day the time is subtracted, because the fraction counts forward by its size. 29
  // December 1899 at 06:00 is day -1 with time 0.25, giving -1.25; adding would give -0.75, which
  // stands for 18:00 on day 0.
  return date < 0 ? date - time : date + time;
}

// Writes a value typical of the declared type (at its limits where it has
// them) and checks that it comes back.
void RoundTripValue(TVldTable& T, TVldAdvancedFieldType Type) {
  // The lambda write captures this pointer by reference and sets it again after reopening. The
  // setter therefore works on the field of the first opening and the checks on the field of the
  // second; a copy of the pointer kept from before would refer to a closed table's field.
  TField* v = T.FieldByName("V");
  const std::vector<uint8_t> bytes{0x00, 0x01, 0xff, 0x80};
  // The length is passed because the text holds a zero byte, at which a plain C string would end.
  // The literal is split before "c" so that the hex escape does not take that letter as another
  // digit. The five bytes are a, 0, b, 0xff and c.
  const std::string blob("a\0b\xff" "c", 5);
  // Seven characters, within the declared size of 10, and the euro sign lies outside Latin-1, so a
  // narrowing to one byte per character would show.
  const std::u16string wide = u"Gr\u00fc\u00dfe \u20ac";
  // Set runs between Append and Post, while the new record is being filled. N gets a value as
  // well, so the record has an assigned field even when Set does nothing, as for the counter
  // types.
  const auto write = [&](const std::function<void()>& Set) {
    T.Append();
    T.FieldByName("N")->SetAsInteger(1);
    Set();
    T.Post();
    // Reopened, so that the value comes from the file; the fields are new.
    T.Close();
    T.Open();
    T.First();
    v = T.FieldByName("V");
  };
  switch (Type) {
    case aftChar:
    case aftString:
      // The text is shorter than the declared 10, so for the fixed-length type this also expects
      // that no padding comes back.
      write([&] { v->SetAsString("O'Brien"); });
      EXPECT_EQ(v->AsString(), "O'Brien");
      break;
    case aftWideChar:
    case aftWideString:
      write([&] { v->SetAsWideString(wide); });
      EXPECT_EQ(v->AsWideString(), wide);
      break;
    case aftSmallint:
      // The lowest value of 16 signed bits; the next cases do the same for 8 and 32 bits.
      write([&] { v->SetAsInteger(-32768); });
      EXPECT_EQ(v->AsInteger(), -32768);
      break;
    case aftShortint:
      write([&] { v->SetAsInteger(-128); });
      EXPECT_EQ(v->AsInteger(), -128);
      break;
    case aftInteger:
      write([&] { v->SetAsInteger(std::numeric_limits<int32_t>::min()); });
      EXPECT_EQ(v->AsInteger(), std::numeric_limits<int32_t>::min());
      break;
    case aftLargeint:
      // Near this size neighbouring doubles are 1024 apart, so a detour through floating point
      // would lose the final 1.
      write([&] { v->SetAsLargeInt(-9000000000000000001LL); });
      EXPECT_EQ(v->AsLargeInt(), -9000000000000000001LL);
      break;
    case aftWord:
      // The highest unsigned 16-bit value. Read as signed it would come back as -1, and the 255 of
      // the byte case would do the same in 8 bits.
      write([&] { v->SetAsInteger(65535); });
      EXPECT_EQ(v->AsInteger(), 65535);
      break;
    case aftByte:
      write([&] { v->SetAsInteger(255); });
      EXPECT_EQ(v->AsInteger(), 255);
      break;
    case aftCardinal:
      // This is 2^32 - 1, too large for a signed 32-bit integer, which is why the value goes in
      // and out through the 64-bit accessors.
      write([&] { v->SetAsLargeInt(4294967295LL); });
      EXPECT_EQ(v->AsLargeInt(), 4294967295LL);
      break;
    case aftAutoInc:
    case aftAutoIncShortint:
    case aftAutoIncSmallint:
    case aftAutoIncInteger:
    case aftAutoIncLargeint:
    case aftAutoIncByte:
    case aftAutoIncWord:
    case aftAutoIncCardinal:
      // Nothing is assigned, so the value has to come from the engine. The checks ask for a value
      // that is not null and not negative, and leave the first number of the counter open.
      write([] {});
      EXPECT_FALSE(v->IsNull());
      EXPECT_GE(v->AsLargeInt(), 0);
      break;
    case aftSingle:
      // The value is -5/32, which a single holds exactly, so the comparison needs no tolerance.
      write([&] { v->SetAsFloat(-0.15625); });
      EXPECT_EQ(v->AsFloat(), -0.15625);
      break;
    case aftDouble:
    case aftExtended:
      // A magnitude far beyond the range of a single and with a full mantissa, so storing it in
      // single precision could not pass. The extended type is read back as a double too.
      write([&] { v->SetAsFloat(-1.0 / 3.0 * 1e300); });
      EXPECT_EQ(v->AsFloat(), -1.0 / 3.0 * 1e300);
      break;
    case aftCurrency:
      write([&] { v->SetAsCurrency(-922337203685.4775); });
      // Four decimals are written, and the comparison tolerates the few last units that a
      // conversion between a scaled amount and a double can cost.
      EXPECT_DOUBLE_EQ(v->AsCurrency(), -922337203685.4775);
      break;
    case aftBoolean:
      write([&] { v->SetAsBoolean(true); });
      EXPECT_TRUE(v->AsBoolean());
      break;
    case aftDate:
      write([&] { v->SetAsDateTime(At(2024, 2, 29)); });
      // A date without a time is a whole number of days, so it can be compared exactly.
      EXPECT_EQ(v->AsDateTime(), At(2024, 2, 29));
      break;
    case aftTime:
      write([&] { v->SetAsDateTime(At(1899, 12, 30, 23, 59, 58)); });
      // 30 December 1899 is day 0, so the expected value is the bare time fraction. The tolerance
      // of 1e-9 day is about 0.09 milliseconds.
      EXPECT_NEAR(v->AsDateTime(), At(1899, 12, 30, 23, 59, 58), 1e-9);
      break;
    case aftDateTime:
    case aftTimeStamp:
      // Before the platform's day 0 the fraction still counts forward.
      write([&] { v->SetAsDateTime(At(1899, 12, 29, 6, 0, 0)); });
      EXPECT_NEAR(v->AsDateTime(), At(1899, 12, 29, 6, 0, 0), 1e-9);
      break;
    case aftBytes: {
      // Fixed bytes come back at the field's size.
      write([&] { v->SetAsBytes(bytes); });
      std::vector<uint8_t> padded = bytes;
      // The four bytes written are followed by six zero bytes, as resize fills the new elements
      // with zero. The variable-length case below expects the four bytes alone.
      padded.resize(10);
      EXPECT_EQ(v->AsBytes(), padded);
      break;
    }
    case aftVarBytes:
      write([&] { v->SetAsBytes(bytes); });
      EXPECT_EQ(v->AsBytes(), bytes);
      break;
    case aftBlob:
    case aftGraphic:
    case aftMemo:
    case aftFormattedMemo:
    case aftWideMemo:
      // The string accessor is used as a carrier of raw bytes here, so the zero byte and 0xff must
      // survive in the text-like memo types too.
      write([&] { v->SetAsString(blob); });
      EXPECT_EQ(v->AsString(), blob);
      break;
    case aftGuid:
      write([&] { v->SetAsString("{01234567-89AB-CDEF-0123-456789ABCDEF}"); });
      EXPECT_EQ(v->AsString(), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
      break;
    // A declared type that gets a row in kRows but no case here fails with its number instead of
    // passing without a value check.
    default: FAIL() << "no sample value for " << static_cast<int>(Type);
  }
  // The table was empty before, so exactly the one posted record may be there after reopening.
  EXPECT_EQ(T.RecordCount(), 1);
}

// TableTest is already a fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class TypeTable : public TableTest, public ::testing::WithParamInterface<TypeRow> {};

TEST_P(TypeTable, DeclaredTypeComesBackWithItsPlatformTypeAndKeepsAValue) {
  const TypeRow& row = GetParam();
  auto t = Table("T");
  t->AdvFieldDefs().Add("N", aftInteger);
  const TVldAdvancedFieldType declared = StrToAft(row.Name);
  // Stops here on a mismatch, since a table made with the wrong type would only add misleading
  // failures.
  ASSERT_EQ(declared, row.Declared);
  t->AdvFieldDefs().Add("V", declared, Sized(row.PlatformOfDeclared) ? 10 : 0);
  t->CreateTable();

  // This second object was never given the definitions above, so the types it shows come from the
  // stored table.
  auto back = Table("T");
  back->Open();
  // Three views of the same field have to agree: the declared definition, the platform definition
  // and the live field object.
  EXPECT_EQ(back->AdvFieldDefs().Find("V")->FieldType, row.Declared);
  EXPECT_EQ(back->FieldDefs().Find("V")->DataType, row.PlatformOfDeclared);
  EXPECT_EQ(back->FieldByName("V")->DataType(), row.PlatformOfDeclared);
  RoundTripValue(*back, row.Declared);
}

TEST_P(TypeTable, PlatformTypeComesBackAsTheFirstMatchingRow) {
  const TypeRow& row = GetParam();
  auto t = Table("T");
  t->FieldDefs().Add("N", ftInteger);
  t->FieldDefs().Add("V", row.Platform, Sized(row.Platform) ? 10 : 0);
  t->CreateTable();
  // The table object that was given only platform definitions already shows the declared ones
  // after CreateTable, before anything is read back.
  EXPECT_EQ(t->AdvFieldDefs().Find("V")->FieldType, row.DeclaredOfPlatform);

  auto back = Table("T");
  back->Open();
  EXPECT_EQ(back->AdvFieldDefs().Find("V")->FieldType, row.DeclaredOfPlatform);
  // Stored with the first row of its declared type, the field shows that
  // row's platform type: floats as doubles, wide strings as wide chars.
  TFieldType shown = row.Platform;
  // For the ftOraClob row the stored type is aftBlob. The first row declared as aftBlob shows
  // ftBlob, so that is expected, although ftOraClob was asked for.
  for (const TypeRow& r : kRows)
    if (r.Declared == row.DeclaredOfPlatform) {
      shown = r.PlatformOfDeclared;
      break;
    }
  EXPECT_EQ(back->FieldDefs().Find("V")->DataType, shown);
  // The sample follows the stored type and not the row's name: the BYTE row is stored as aftWord
  // here and gets 65535.
  RoundTripValue(*back, row.DeclaredOfPlatform);
}

class WideText : public TableTest {};

// The size of 5 counts characters and not encoded bytes: the first text has five characters, which
// would take eight bytes in UTF-8. The six letters of the second are cut to five without an error
// on Post.
TEST_F(WideText, OfTheFieldsSizeIsKeptWholeAndLongerTextIsCut) {
  auto t = Table("W");
  t->AdvFieldDefs().Add("N", aftInteger);
  t->AdvFieldDefs().Add("V", aftWideString, 5);
  t->CreateTable();
  t->Open();
  for (const auto& [written, read] : {std::pair<std::u16string, std::u16string>{u"\u00e9bcd\u20ac", u"\u00e9bcd\u20ac"},
                                      {u"abcdef", u"abcde"}}) {
    t->Append();
    t->FieldByName("V")->SetAsWideString(written);
    t->Post();
    t->Close();
    t->Open();
    // In the second pass the table already holds the first record, so the check has to move to the
    // one appended last.
    t->Last();
    EXPECT_EQ(t->FieldByName("V")->AsWideString(), read);
  }
}

// The position keeps the names unique, which GoogleTest demands, as FLOAT and BLOB occur in
// several rows. The first row becomes "1_CHAR".
std::string RowName(const ::testing::TestParamInfo<TypeRow>& Info) {
  return std::to_string(Info.index + 1) + "_" + Info.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TypeTable, ::testing::ValuesIn(kRows), RowName);

// Conversions that work on definitions alone.
TEST(AdvancedDefinitions, IndexColumnsTakeTheirDirectionCaseAndSize) {
  // The platform fields supply the column lengths that the index definition is built against; no
  // table stands behind them.
  TFieldDefs fields(nullptr);
  fields.Add("A", ftString, 40);
  fields.Add("B", ftString, 40);
  struct Case {
    const char* Desc;
    const char* CaseIns;
    TIndexOptions Options;
    const char* Sizes;
    bool DescA, DescB, NoCaseA, NoCaseB;
    int32_t SizeA, SizeB;
  };
  // An option without names applies to both columns, as ixDescending does in the second row. Names
  // narrow it: in the third, "A" leaves B case-sensitive although ixCaseInsensitive is set. Sizes
  // go by position, so "30;" gives A 30 and leaves B at the 20 expected where no size is given.
  const Case cases[] = {
      {"B", "", {}, "", false, true, false, false, 20, 20},
      {"", "", {ixDescending}, "", true, true, false, false, 20, 20},
      {"", "A", {ixCaseInsensitive}, "30;", false, false, true, false, 30, 20},
      {"", "", {ixCaseInsensitive}, "5;7", false, false, true, true, 5, 7},
  };
  for (const Case& c : cases) {
    TVldIndexDef index;
    FillVldIndexDef(index, "IX", "A;B", c.Options, false, c.Desc, c.CaseIns, c.Sizes, fields);
    // The checks below reach for column 1, so a wrong count has to end the test first.
    ASSERT_EQ(index.GetColumnCount(), 2);
    EXPECT_EQ(index.GetIndexColumn(0)->Descending, c.DescA);
    EXPECT_EQ(index.GetIndexColumn(1)->Descending, c.DescB);
    EXPECT_EQ(index.GetIndexColumn(0)->CaseInsensitive, c.NoCaseA);
    EXPECT_EQ(index.GetIndexColumn(1)->CaseInsensitive, c.NoCaseB);
    EXPECT_EQ(index.GetIndexColumn(0)->MaxIndexedSize, c.SizeA);
    EXPECT_EQ(index.GetIndexColumn(1)->MaxIndexedSize, c.SizeB);
  }
  TVldIndexDef index;
  // Each of these three calls has one defect: no index name, no columns, and a column C that the
  // fields do not have. Each has its own error code, so a caller can tell them apart.
  EXPECT_EQ(CodeOf([&] { FillVldIndexDef(index, "", "A", {}, false, "", "", "", fields); }), 20048);
  EXPECT_EQ(CodeOf([&] { FillVldIndexDef(index, "IX", "", {}, false, "", "", "", fields); }), 20049);
  EXPECT_EQ(CodeOf([&] { FillVldIndexDef(index, "IX", "A;C", {}, false, "", "", "", fields); }), 20050);
}

TEST(AdvancedDefinitions, TemporaryTablesKeepOnlyTheKeyConstraints) {
  TVldAdvFieldDefs fields;
  fields.Add("ID", aftInteger, 0, true);
  // The definitions hold three sources of constraints: the flag on ID, this minimum and the
  // primary index.
  fields.Add("AGE", aftInteger)->MinValue.SetDataAsString("0");
  TFieldDefs platformFields(nullptr);
  // The conversions build on each other: the index conversion takes the platform fields made here,
  // and the field conversion below takes the engine indexes made from them.
  ConvertAdvFieldDefsToFieldDefs(fields, platformFields);
  TVldAdvIndexDefs indexes;
  indexes.Add("PK", "ID", {ixPrimary});
  TVldIndexDefs engineIndexes;
  ConvertAdvIndexDefsToVldIndexDefs(indexes, engineIndexes, platformFields);
  for (bool temporary : {false, true}) {
    // Both lists are new for each pass, so the expected counts of 3 and 1 do not add up.
    TVldFieldDefs engineFields;
    TVldConstraintDefs constraints;
    ConvertAdvFieldDefsToVldFieldDefs(fields, engineFields, engineIndexes, temporary, constraints);
    EXPECT_EQ(constraints.GetCount(), temporary ? 1 : 3);
  }
  // Definitions are found regardless of case: the field was added as "AGE".
  EXPECT_NE(fields.Find("age"), nullptr);
}

}  // namespace
}  // namespace valdrin
