/*
 * The tests read and write the columns of record buffers through a test relation and check the
 * result code, the bytes or text delivered, the defined flag and, after many failures, that
 * nothing was changed. FieldAccess starts from one filled record: tables of expectations drive its
 * columns through the numbered transfer forms, and then through the text, variant and native
 * routes. Links adds two customers and an orders relation that refers to them, and follows a name
 * from its text to an index lookup, an append where the name is new, and a stored link or pair.
 * Columns are numbered from 1, and negative results are failures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TTableFixture;
using testing::TTestRelation;

// One column of every type with a value, and one without a value where the
// type can be undefined.
const std::vector<TColumn>& AllTypes() {
  // The order fixes the column numbers, so a new entry needs the same place in the Col
  // enumeration. Columns without cdfMayBeNull do not take a null: PutField refuses one for Date
  // with -47. The 3 on Float is the number of decimals that the text "2.500" shows.
  static const std::vector<TColumn> columns = {
      {"Char", bctChar, 0, cdfMayBeNull},
      {"String", bctString, 20, cdfMayBeNull},
      {"SmallInt", bctSmallInt, 0, cdfMayBeNull},
      {"Float", bctFloat, 3, cdfMayBeNull},
      {"Byte", bctByte, 0, cdfMayBeNull},
      {"Boolean", bctBoolean, 0, cdfMayBeNull},
      {"Date", bctDate},
      {"Memo", bctMemo},
      {"Enum", bctEnum, 0, 0, {"red", "green", "blue"}},
      {"RecordId", bctRecordId},
      {"Link", bctLink},
      {"Blob", bctBlob},
      {"Relation", bctRelation},
      {"Time", bctTime, 3, cdfMayBeNull},
      {"LongInt", bctLongInt, 0, cdfMayBeNull},
      {"TimeStamp", bctTimeStamp, 0, cdfMayBeNull},
      {"WideString", bctWideString, 10, cdfMayBeNull},
      {"WideMemo", bctWideMemo},
      {"HugeInt", bctHugeInt, 0, cdfMayBeNull},
      {"Guid", bctGuid, 0, cdfMayBeNull},
  };
  return columns;
}

// Numbering starts at 1 because the relation counts its columns from 1. Date is the seventh entry
// of the list above, and so cDate is 7.
enum Col { cChar = 1, cString, cSmallInt, cFloat, cByte, cBoolean, cDate, cMemo, cEnum, cRecordId, cLink, cBlob,
           cRelation, cTime, cLongInt, cTimeStamp, cWideString, cWideMemo, cHugeInt, cGuid };

// Upper case and the braces matter, as the tests expect this exact spelling when the stored value
// is turned back into text.
const char* kGuid = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";

class FieldAccess : public ::testing::Test {
protected:
  // Fills the columns except Relation and WideMemo, which get no value here. The numbers written
  // are repeated as literals in the expectations below, so both have to change together.
  FieldAccess() : R(F.AddRelation("All", 5, AllTypes())), Record(R.NewRecord()) {
    TGUID g;
    StringToGuid(kGuid, g);
    R.SetAnsiString(Record, cChar, false, "Q");
    R.SetAnsiString(Record, cString, false, "Hello");
    R.SetInt16(Record, cSmallInt, false, -12);
    R.SetDouble(Record, cFloat, false, 2.5);
    R.SetUInt8(Record, cByte, false, 200);
    R.SetUInt8(Record, cBoolean, false, 1);
    R.SetInt32(Record, cDate, false, NormDate(2024, 3, 5));
    R.SetBlockIdx(Record, cMemo, 5);
    // Enumeration values count from 1 in the order of the column's list: 1 is red, 2 is green, 3
    // is blue.
    R.SetUInt8(Record, cEnum, false, 2);
    R.SetInt32(Record, cRecordId, false, 77);
    R.SetLink(Record, cLink, false, 9);
    R.SetBlockIdx(Record, cBlob, 7);
    // 5400000 milliseconds are 1.5 hours, or 1.5 / 24 = 0.0625 of a day, which is the value
    // expected in the double form.
    R.SetTicks(Record, cTime, false, 5400000LL * TicksPerMSec);
    R.SetInt32(Record, cLongInt, false, -100000);
    // 43200000 milliseconds after midnight is noon, and so the double form is expected to be the
    // day number plus 0.5.
    R.SetTimeStamp(Record, cTimeStamp, false, TBmxTimeStamp{NormDate(2024, 3, 5), 43200000});
    // The euro sign lies outside Latin-1: it takes the two bytes AC 20 in the wide form and the
    // single byte 80 in the 8-bit texts.
    R.SetWideString(Record, cWideString, false, u"Wide\u20AC");
    // Bit 40 lies above the low 32 bits, so the 32-bit form of this value is expected to be 0
    // although the column is not empty.
    R.SetInt64(Record, cHugeInt, false, int64_t(1) << 40);
    R.SetGuid(Record, cGuid, false, g);
  }

  // Copies n stored bytes of a column out of the fixture's record, as the expected native form of
  // types that are handed over just as they are stored. The caller has to know the width, for
  // example 8 for Float and 5 for Time.
  std::vector<uint8_t> Raw(int32_t column, int32_t n) const {
    const int32_t pos = R.GetFieldPos(column);
    return std::vector<uint8_t>(Record.begin() + pos, Record.begin() + pos + n);
  }

  // Members are built in the order of declaration: the fixture must exist before R can refer to a
  // relation in it, and R before it can create Record.
  TTableFixture F;
  TTestRelation& R;
  std::vector<uint8_t> Record;
};

// What GetRecordField is expected to put into the caller's buffer.
struct Out {
  // Refused means result -14 with an untouched buffer, while Nothing means success without a byte
  // delivered. Text ends with a zero byte, Short starts with a length byte, and Wide is made of
  // 16-bit characters with a 16-bit zero at the end.
  enum Kind { Refused, Bytes, Text, Short, Wide, Nothing } K;
  std::vector<uint8_t> B;
  std::string T;
  std::u16string W;
};
Out Refused() { return {Out::Refused, {}, {}, {}}; }
Out Nothing() { return {Out::Nothing, {}, {}, {}}; }
// The argument type decides how many bytes are compared, so callers name it: Value<double>(200)
// expects eight bytes, Value<int32_t>(200) four.
template <class T>
Out Value(T v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return {Out::Bytes, b, {}, {}};
}
Out BytesOut(std::vector<uint8_t> b) { return {Out::Bytes, std::move(b), {}, {}}; }
Out TextOut(std::string t) { return {Out::Text, {}, std::move(t), {}}; }
Out ShortOut(std::string t) { return {Out::Short, {}, std::move(t), {}}; }
Out WideOut(std::u16string w) { return {Out::Wide, {}, {}, std::move(w)}; }

// The bytes an expected value takes in the caller's buffer.
std::vector<uint8_t> Encoded(const Out& o) {
  // The terminators and the length byte are part of the expected bytes, so a text that is
  // delivered without its end mark fails the comparison.
  switch (o.K) {
    case Out::Bytes: return o.B;
    case Out::Text: {
      std::vector<uint8_t> b(o.T.begin(), o.T.end());
      b.push_back(0);
      return b;
    }
    case Out::Short: {
      // One byte holds the length, which limits these texts to 255 characters.
      std::vector<uint8_t> b{uint8_t(o.T.size())};
      b.insert(b.end(), o.T.begin(), o.T.end());
      return b;
    }
    case Out::Wide: {
      // One extra character leaves the zero at the end: "Q" becomes the four bytes 51 00 00 00.
      std::vector<uint8_t> b(2 * (o.W.size() + 1), 0);
      std::memcpy(b.data(), o.W.data(), 2 * o.W.size());
      return b;
    }
    // Refused and Nothing both give no bytes. For Nothing the comparison of contents is then
    // empty, and only the result and the defined flag are checked.
    default: return {};
  }
}

// Reads the columns of the filled record in forms 0 to 6 and compares the delivered bytes with a
// table. Accepted fixed-size values are read a second time with too small a buffer.
TEST_F(FieldAccess, GetRecordFieldMatrixOfTypesAndForms) {
  // A platform date counts days from another starting day than DatumInTage does, hence the
  // subtraction of the offset.
  const double platformDate = double(DatumInTage(NormDate(2024, 3, 5)) - DateTimeDayOffset);
  const std::string time = BmxTicksToString(4, 5400000LL * TicksPerMSec);
  const std::string stamp = BmxTimeStampToString(TBmxTimeStamp{NormDate(2024, 3, 5), 43200000}, 2);
  const std::string date = DatumToString(NormDate(2024, 3, 5));
  // The native wide string starts with a 16-bit character count, low byte first. It is 5 here, for
  // four letters and the euro sign, and not the ten bytes that follow.
  std::vector<uint8_t> wideX = {5, 0};
  for (char16_t c : std::u16string(u"Wide\u20AC")) {
    wideX.push_back(uint8_t(c));
    wideX.push_back(uint8_t(c >> 8));
  }
  // The native 8-bit string has one length byte in front and no zero behind.
  std::vector<uint8_t> shortHello = {5, 'H', 'e', 'l', 'l', 'o'};
  struct Row {
    int32_t Column;
    // The place in the list is the form number. The loop below reads seven entries without
    // checking the size, so a refused form needs its Refused() entry too.
    std::vector<Out> Forms;  // forms 0 to 6
  };
  // Neighbouring forms and types differ on purpose. Float follows its column's decimals in form 4
  // but not in form 3, RecordId has a text in form 4 only, and LongInt is refused as a double
  // while SmallInt and Byte are accepted.
  const std::vector<Row> rows = {
      {cChar, {BytesOut({'Q'}), Value<int32_t>('Q'), Value<double>('Q'), TextOut("Q"), ShortOut("Q"), WideOut(u"Q"),
               Refused()}},
      {cString, {BytesOut(shortHello), Refused(), Refused(), TextOut("Hello"), ShortOut("Hello"), Refused(),
                 Refused()}},
      {cSmallInt, {BytesOut(Raw(cSmallInt, 2)), Value<int32_t>(-12), Value<double>(-12), TextOut("-12"),
                   ShortOut("-12"), Refused(), Refused()}},
      {cFloat, {BytesOut(Raw(cFloat, 8)), Refused(), Value<double>(2.5), TextOut("2.500000000000000"),
                ShortOut("2.500"), Refused(), Refused()}},
      {cByte, {BytesOut({200}), Value<int32_t>(200), Value<double>(200), TextOut("200"), ShortOut("200"), Refused(),
               Refused()}},
      {cBoolean, {BytesOut({1}), Value<int32_t>(1), Value<double>(1), TextOut("True"), ShortOut("True"), Refused(),
                  Refused()}},
      {cDate, {Value<int32_t>(NormDate(2024, 3, 5)), Value<int32_t>(NormDate(2024, 3, 5)), Value<double>(platformDate),
               TextOut(date), ShortOut(date), Refused(), Refused()}},
      {cMemo, {Value<int32_t>(5), Value<int32_t>(5), Refused(), TextOut("Memo"), ShortOut("Memo"), Refused(),
               Refused()}},
      {cEnum, {BytesOut({2}), Value<int32_t>(2), Refused(), TextOut("green"), ShortOut("green"), Refused(),
               Refused()}},
      {cRecordId, {Value<int32_t>(77), Value<int32_t>(77), Value<double>(77), Refused(), ShortOut("77"), Refused(),
                   Refused()}},
      {cLink, {Value<int32_t>(9), Value<int32_t>(9), Refused(), TextOut("9"), ShortOut("9"), Refused(), Refused()}},
      {cBlob, {Value<int32_t>(7), Value<int32_t>(7), Refused(), TextOut("(BLOB)"), ShortOut("(BLOB)"), Refused(),
               Refused()}},
      {cRelation, {Nothing(), Refused(), Refused(), TextOut(""), ShortOut(""), WideOut(u""), Refused()}},
      {cTime, {BytesOut(Raw(cTime, 5)), Value<int32_t>(5400000), Value<double>(0.0625), TextOut(time), ShortOut(time),
               Refused(), Refused()}},
      {cLongInt, {Value<int32_t>(-100000), Value<int32_t>(-100000), Refused(), TextOut("-100000"),
                  ShortOut("-100000"), Refused(), Refused()}},
      {cTimeStamp, {BytesOut(Raw(cTimeStamp, 8)), Refused(), Value<double>(platformDate + 0.5), TextOut(stamp),
                    ShortOut(stamp), Refused(), Refused()}},
      {cWideString, {BytesOut(wideX), Refused(), Refused(), TextOut("Wide\x80"), ShortOut("Wide\x80"),
                     WideOut(u"Wide\u20AC"), Refused()}},
      {cHugeInt, {Value<int64_t>(int64_t(1) << 40), Value<int32_t>(0), Refused(), TextOut("1099511627776"),
                  ShortOut("1099511627776"), Refused(), Value<int64_t>(int64_t(1) << 40)}},
      {cGuid, {BytesOut(Raw(cGuid, 16)), Refused(), Refused(), TextOut(kGuid), ShortOut(kGuid),
               WideOut(platform::AnsiToWide(kGuid)), Refused()}},
  };
  for (const Row& row : rows) {
    for (int16_t form = 0; form <= 6; ++form) {
      const Out& want = row.Forms[std::size_t(form)];
      const std::string where = R.GetFieldName(row.Column) + " form " + std::to_string(form);
      // The filler 0xEE makes a stray write visible, because a refused read must leave all 300
      // bytes as they were.
      std::vector<uint8_t> buffer(300, 0xEE);
      // Neither 0 nor 1, so a call that forgets to set the flag cannot pass by chance.
      int32_t defined = -1;
      const int16_t result = R.GetRecordField(Record, row.Column, form, buffer.data(), 300, defined);
      if (want.K == Out::Refused) {
        EXPECT_EQ(result, -14) << where;
        EXPECT_EQ(buffer, std::vector<uint8_t>(300, 0xEE)) << where;
        continue;
      }
      ASSERT_EQ(result, 0) << where;
      const std::vector<uint8_t> expected = Encoded(want);
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::ptrdiff_t(expected.size())), expected)
          << where;
      // This holds for the Relation column as well: it delivers no bytes or an empty text here and
      // still counts as defined.
      EXPECT_EQ(defined, 1) << where;
      // Texts are cut to the buffer (below); a value that does not fit a
      // buffer one byte too small is refused, and the buffer stays untouched.
      if (want.K != Out::Bytes || expected.empty() || row.Column == cString || row.Column == cWideString) continue;
      // The call is told one byte less than the value needs, and eight more bytes lie behind as a
      // guard. For a 32-bit value that is a stated size of 3 in a vector of 11, so a write past
      // the stated size is caught without leaving the vector.
      std::vector<uint8_t> small(expected.size() - 1 + 8, 0xEE);
      EXPECT_EQ(R.GetRecordField(Record, row.Column, form, small.data(), int32_t(expected.size()) - 1, defined), -14)
          << where;
      EXPECT_EQ(small, std::vector<uint8_t>(small.size(), 0xEE)) << where;
    }
  }
}

// The size passed is in bytes for all forms, including the wide ones, and the end mark or length
// takes its share of it.
TEST_F(FieldAccess, TextFormsAreCutToTheCallersBuffer) {
  int32_t defined = 0;
  char text[4];
  ASSERT_EQ(R.GetRecordField(Record, cString, rffText, text, 4, defined), 0);
  // Four bytes hold three characters and the zero.
  EXPECT_STREQ(text, "Hel");
  uint8_t shortString[4];
  ASSERT_EQ(R.GetRecordField(Record, cString, rffShortString, shortString, 4, defined), 0);
  // Four bytes hold the length byte and three characters, and the length stored is that of the cut
  // text, not of the whole one.
  EXPECT_EQ(shortString[0], 3);
  char16_t wide[3];
  ASSERT_EQ(R.GetRecordField(Record, cWideString, rffWideText, wide, 6, defined), 0);
  EXPECT_EQ(std::u16string(wide), u"W");  // at most buffer / 2 - 2 characters
  uint8_t native[7];
  // The array has seven bytes but the call is told four. The limit therefore comes from the
  // argument: the length byte 3 and "Hel".
  ASSERT_EQ(R.GetRecordField(Record, cString, rffNative, native, 4, defined), 0);
  EXPECT_EQ(std::string(native, native + 4), "\x03Hel");
  uint8_t x[8];
  ASSERT_EQ(R.GetRecordField(Record, cWideString, rffNative, x, 8, defined), 0);
  // With 8 bytes this is 8 / 2 - 2 = 2 characters, and the count in front says so.
  EXPECT_EQ(x[0], 2);  // an X string of buffer / 2 - 2 characters
  EXPECT_EQ(x[2], 'W');
  char one[1] = {'x'};
  // One byte has room for the zero alone, and this is refused instead of being delivered as an
  // empty text.
  EXPECT_EQ(R.GetRecordField(Record, cChar, rffText, one, 1, defined), -14);
  EXPECT_EQ(one[0], 'x');
  EXPECT_EQ(R.GetRecordField(Record, cLongInt, rffText, one, 0, defined), -14);
}

// A null is no failure: the call returns 0, sets the flag to 0 and still delivers a replacement,
// such as "0" for LongInt or 0.0 for a date.
TEST_F(FieldAccess, UndefinedValuesAreReportedAsSuch) {
  std::vector<uint8_t> empty = R.NewRecord();
  struct Case {
    int32_t Column;
    int16_t Form;
    // Compared for the text form only; the empty text of the Time case is not looked at.
    std::string Text;
  } cases[] = {{cBlob, rffText, "(Blob)"}, {cMemo, rffText, ""}, {cLongInt, rffText, "0"},
               {cGuid, rffText, ""},       {cTime, rffInt32, ""}};
  for (const Case& c : cases) {
    char buffer[64] = {};
    int32_t defined = -1;
    ASSERT_EQ(R.GetRecordField(empty, c.Column, c.Form, buffer, 64, defined), 0) << c.Column;
    EXPECT_EQ(defined, 0) << c.Column;
    if (c.Form == rffText) {
      EXPECT_EQ(std::string(buffer), c.Text) << c.Column;
    }
  }
  // Starts at 1 so that the expected 0.0 has to come from the call.
  double date = 1;
  int32_t defined = -1;
  ASSERT_EQ(R.GetRecordField(empty, cDate, rffReal, &date, 8, defined), 0);
  EXPECT_EQ(date, 0.0);
  EXPECT_EQ(defined, 0);
  // A date that is no date is refused.
  R.SetInt32(empty, cDate, false, NormDate(2023, 2, 30));
  // The thirtieth of February is stored without complaint as a plain number, and the read that has
  // to convert it is what fails.
  EXPECT_EQ(R.GetRecordField(empty, cDate, rffReal, &date, 8, defined), -14);
}

// A value in a transfer form.
struct In {
  std::vector<uint8_t> Bytes;
};
// The type sets the number of source bytes, so it has to match the form of the case: int32_t for
// rffInt32, double for rffReal.
template <class T>
In From(T v) {
  In in;
  in.Bytes.resize(sizeof v);
  std::memcpy(in.Bytes.data(), &v, sizeof v);
  return in;
}
// SetRecordField gets a pointer and no length, so the zero at the end is what tells it where the
// text stops.
In FromText(const std::string& t) {
  In in{std::vector<uint8_t>(t.begin(), t.end())};
  in.Bytes.push_back(0);
  return in;
}
// Here the first byte carries the length, and nothing marks the end.
In FromShort(const std::string& t) {
  In in{{uint8_t(t.size())}};
  in.Bytes.insert(in.Bytes.end(), t.begin(), t.end());
  return in;
}
In FromWide(const std::u16string& w) {
  In in{std::vector<uint8_t>(2 * (w.size() + 1), 0)};
  std::memcpy(in.Bytes.data(), w.data(), 2 * w.size());
  return in;
}

// Writes a value in a given form into a new record and reads it back as text. Refused forms and
// unreadable texts must give -14 and leave the record alone.
TEST_F(FieldAccess, SetRecordFieldMatrixOfTypesAndForms) {
  struct Case {
    int32_t Column;
    int16_t Form;
    In Source;
    int16_t Result;
    // Empty and not compared for the refused cases.
    std::string Text;  // GetAsStringA afterwards
  };
  const double platformDate = double(DatumInTage(NormDate(2024, 3, 5)) - DateTimeDayOffset);
  // Integers too large for the column keep their low bits: 70005 - 65536 = 4469 for SmallInt, 258
  // - 256 = 2 for Byte. The same excess written as text is refused. Doubles are rounded, with the
  // halves shown going to the even number: 41.6 gives 42, 2.5 gives 2 and -2.5 gives -2. For a
  // date the fraction 0.9 is dropped. A text of 30 characters is cut to the 20 of its column.
  const std::vector<Case> cases = {
      {cChar, rffNative, From<uint8_t>('Z'), 0, "Z"},
      {cChar, rffText, FromText("Yes"), 0, "Y"},
      {cChar, rffShortString, FromShort("No"), 0, "N"},
      {cChar, rffInt32, From<int32_t>(65), -14, ""},
      {cChar, rffWideText, FromWide(u"W"), -14, ""},
      {cString, rffNative, FromShort("native"), 0, "native"},
      {cString, rffText, FromText(std::string(30, 'x')), 0, std::string(20, 'x')},
      {cString, rffWideText, FromWide(u"wide"), 0, "wide"},
      {cString, rffReal, From<double>(1), -14, ""},
      {cSmallInt, rffInt32, From<int32_t>(70000 + 5), 0, "4469"},  // the low 16 bits
      {cSmallInt, rffText, FromText("-321"), 0, "-321"},
      {cSmallInt, rffWideText, FromWide(u"12"), 0, "12"},
      {cSmallInt, rffText, FromText("40000"), -14, ""},
      {cSmallInt, rffText, FromText("abc"), -14, ""},
      {cSmallInt, rffReal, From<double>(1), -14, ""},
      {cFloat, rffInt32, From<int32_t>(3), 0, "3.000"},
      {cFloat, rffReal, From<double>(-0.25), 0, "-0.250"},
      {cFloat, rffText, FromText("1.5"), 0, "1.500"},
      {cFloat, rffText, FromText("1.5x"), -14, ""},
      {cByte, rffReal, From<double>(2.5), 0, "2"},
      {cByte, rffInt32, From<int32_t>(258), 0, "2"},
      {cByte, rffText, FromText("x"), -14, ""},
      {cBoolean, rffShortString, FromShort("true"), 0, "True"},
      {cBoolean, rffText, FromText("Ja"), 0, "False"},
      {cBoolean, rffInt32, From<int32_t>(-4), 0, "True"},
      {cBoolean, rffReal, From<double>(1), -14, ""},
      {cDate, rffReal, From<double>(platformDate + 0.9), 0, DatumToString(NormDate(2024, 3, 5))},
      {cDate, rffText, FromText("06.03.2024"), 0, DatumToString(NormDate(2024, 3, 6))},
      {cDate, rffText, FromText("no date"), -14, ""},
      {cMemo, rffNative, From<int32_t>(3), 0, "Memo"},
      {cMemo, rffInt32, From<int32_t>(3), -14, ""},
      {cEnum, rffText, FromText("blue"), 0, "blue"},
      {cEnum, rffInt32, From<int32_t>(1), 0, "red"},
      {cEnum, rffWideText, FromWide(u"red"), -14, ""},
      {cRecordId, rffReal, From<double>(41.6), 0, "42"},
      {cRecordId, rffShortString, FromShort("x"), 0, "0"},
      {cRecordId, rffText, FromText("5"), -14, ""},
      {cLink, rffInt32, From<int32_t>(12), 0, "12"},
      {cLink, rffReal, From<double>(1), -14, ""},
      {cRelation, rffNative, From<int32_t>(0), -14, ""},
      {cTime, rffInt32, From<int32_t>(1000), 0, BmxTicksToString(4, 1000 * TicksPerMSec)},
      {cTime, rffText, FromText("12:30"), 0, BmxTicksToString(4, 45000000LL * TicksPerMSec)},
      {cTime, rffText, FromText("25:99"), -14, ""},
      {cLongInt, rffReal, From<double>(-2.5), 0, "-2"},
      {cLongInt, rffText, FromText("12q"), -14, ""},
      {cLongInt, rffWideText, FromWide(u"1"), -14, ""},
      {cTimeStamp, rffText, FromText("05.03.2024_13:00"), 0,
       BmxTimeStampToString(TBmxTimeStamp{NormDate(2024, 3, 5), 46800000}, 4)},
      {cTimeStamp, rffInt32, From<int32_t>(1), -14, ""},
      {cTimeStamp, rffText, FromText("bad"), -14, ""},
      {cWideString, rffText, FromText("\x80uro"), 0, "\x80uro"},
      {cWideString, rffWideText, FromWide(u"0123456789AB"), 0, "0123456789"},
      {cWideString, rffInt32, From<int32_t>(1), -14, ""},
      {cHugeInt, rffReal, From<double>(5e12), 0, "5000000000000"},
      {cHugeInt, rffInt64, From<int64_t>(-7), 0, "-7"},
      {cHugeInt, rffText, FromText("9223372036854775807"), 0, "9223372036854775807"},
      {cHugeInt, rffText, FromText("9223372036854775808"), -14, ""},
      {cLongInt, rffInt64, From<int64_t>(1), -14, ""},
      {cGuid, rffText, FromText("{00000000-0000-0000-0000-00000000000A}"), 0,
       "{00000000-0000-0000-0000-00000000000A}"},
      {cGuid, rffText, FromText("nope"), -14, ""},
  };
  for (const Case& c : cases) {
    const std::string where = R.GetFieldName(c.Column) + " form " + std::to_string(c.Form);
    // A new record for each case keeps an earlier write from hiding that a later one did nothing.
    std::vector<uint8_t> record = R.NewRecord();  // nullable columns start null
    const int16_t result = R.SetRecordField(record, c.Column, c.Form, c.Source.Bytes.data(), false);
    EXPECT_EQ(result, c.Result) << where;
    if (c.Result == -14) {
      // Refused: nothing written, not even the defined flag.
      EXPECT_EQ(record, R.NewRecord()) << where;
      continue;
    }
    std::string text;
    R.GetAsStringA(record, c.Column, text);
    EXPECT_EQ(text, c.Text) << where;
  }
}

// The last argument asks for null. The call succeeds with either setting, and only the flag
// decides whether GetInt32 reports a value.
TEST_F(FieldAccess, SetRecordFieldWritesTheDefinedFlagAsAsked) {
  std::vector<uint8_t> record = R.NewRecord();
  const int32_t value = 5;
  ASSERT_EQ(R.SetRecordField(record, cLongInt, rffInt32, &value, true), 0);
  int32_t back = 0;
  EXPECT_FALSE(R.GetInt32(record, cLongInt, back));
  ASSERT_EQ(R.SetRecordField(record, cLongInt, rffInt32, &value, false), 0);
  EXPECT_TRUE(R.GetInt32(record, cLongInt, back));
  EXPECT_EQ(back, 5);
  // A Float in form 5 takes nothing but its flag.
  const char16_t wide[] = u"1.5";
  std::vector<uint8_t> other = R.NewRecord();
  ASSERT_EQ(R.SetRecordField(other, cFloat, rffWideText, wide, false), 0);
  // Starts at 1 to show that the column now reads as a defined 0.0 and not as 1.5.
  double x = 1;
  EXPECT_TRUE(R.GetDouble(other, cFloat, x));
  EXPECT_EQ(x, 0.0);
}

// SetAsStringA follows other rules than the transfer forms above. Failures give -55 instead of
// -14, "Ja" is true and "true" is false, and a date with a time is rounded to the nearest day:
// 13:00 moves to the next day while 12:00 stays.
TEST_F(FieldAccess, TextConversions) {
  struct Case {
    int32_t Column;
    std::string Text;
    int16_t Result;
    std::string Back;
  } cases[] = {
      {cBoolean, "Ja", 0, "True"},
      {cBoolean, "True", 0, "True"},
      {cBoolean, "true", 0, "False"},
      {cDate, "05.03.2024_13:00", 0, DatumToString(NormDate(2024, 3, 6))},
      {cDate, "05.03.2024_12:00", 0, DatumToString(NormDate(2024, 3, 5))},
      {cSmallInt, "abc", -55, ""},
      {cSmallInt, "40000", -55, ""},  // beyond the column it would come back as another number
      {cSmallInt, "12.5", 0, "12"},
      {cByte, "256", -55, ""},
      {cEnum, "green", 0, "green"},
      {cEnum, "purple", -55, ""},
      {cHugeInt, "12345678901", 0, "12345678901"},
      {cGuid, kGuid, 0, kGuid},
      {cTime, "01:30", 0, BmxTicksToString(4, 5400000LL * TicksPerMSec)},
      {cWideString, "abc", 0, "abc"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> record = R.NewRecord();
    EXPECT_EQ(R.SetAsStringA(record, c.Column, false, c.Text), c.Result) << c.Column << " " << c.Text;
    std::string back;
    R.GetAsStringA(record, c.Column, back);
    // After a failed conversion the text read back is left unchecked; only the result code counts
    // there.
    if (c.Result == 0) {
      EXPECT_EQ(back, c.Back) << c.Column << " " << c.Text;
    }
  }
  std::vector<uint8_t> record = R.NewRecord();
  // Repeated after the loop because later successful cases lie between the loop's own failure and
  // the checks of the error number and detail that follow.
  EXPECT_EQ(R.SetAsStringA(record, cSmallInt, false, "abc"), -55);
  EXPECT_EQ(F.Services->GetLastErrorNumber(), -55);
  EXPECT_EQ(F.Services->GetLastErrorDetail(), "abc -> Int16");
  // The empty text is null for numbers, an empty text for texts.
  R.SetInt32(record, cLongInt, false, 9);
  // The 9 written just before makes sure that the empty text really clears a value and does not
  // merely leave a null in place.
  ASSERT_EQ(R.SetAsStringA(record, cLongInt, false, ""), 0);
  int32_t n = 0;
  EXPECT_FALSE(R.GetInt32(record, cLongInt, n));
  ASSERT_EQ(R.SetAsStringA(record, cBoolean, false, ""), 0);
  uint8_t b = 0;
  EXPECT_FALSE(R.GetUInt8(record, cBoolean, b));
}

// The result is 1 for a value and 0 for none. The wording differs from the transfer form as well:
// a Blob column reads "Blob" here and "(BLOB)" there.
TEST_F(FieldAccess, TextsOfEachType) {
  std::string text;
  EXPECT_EQ(R.GetAsStringA(Record, cMemo, text), 1);
  EXPECT_EQ(text, "Memo");
  EXPECT_EQ(R.GetAsStringA(Record, cBlob, text), 1);
  EXPECT_EQ(text, "Blob");
  EXPECT_EQ(R.GetAsStringA(Record, cFloat, text), 1);
  EXPECT_EQ(text, "2.500");  // the column's decimals
  // No value here, although GetRecordField reports the same column of the same record as defined.
  EXPECT_EQ(R.GetAsStringA(Record, cRelation, text), 0);
  EXPECT_EQ(text, "");
  std::vector<uint8_t> empty = R.NewRecord();
  EXPECT_EQ(R.GetAsStringA(empty, cMemo, text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(R.GetAsStringA(empty, cString, text), 0);
  EXPECT_EQ(R.GetAsStringA(empty, cLongInt, text), 0);
  std::u16string wide;
  EXPECT_EQ(R.GetAsStringW(Record, cWideString, wide), 1);
  EXPECT_EQ(wide, u"Wide\u20AC");
  EXPECT_EQ(R.GetAsStringW(Record, cEnum, wide), 1);
  EXPECT_EQ(wide, u"green");
}

// PutField returns 0 or a positive number on success and a negative code on failure, and it throws
// for a kind of value the column cannot take at all. Callers have to test for less than zero, not
// for unequal to zero.
TEST_F(FieldAccess, PutFieldChecksNullsEnumerationsAndConversions) {
  TBmxVariant null;
  BmxVariantSetNullValue(null);
  std::vector<uint8_t> record = Record;
  EXPECT_EQ(R.PutField(record, cDate, null), -47);
  EXPECT_EQ(F.Services->GetLastErrorDetail(), "Date");
  EXPECT_EQ(R.PutField(record, cLongInt, null), 0);
  int32_t n = 0;
  EXPECT_FALSE(R.GetInt32(record, cLongInt, n));

  TBmxVariant text;
  BmxVariantSetStringValue(text, u"purple");
  // Taken after the null was put into LongInt, so the comparison covers only the refused
  // enumeration text.
  const std::vector<uint8_t> before = record;
  EXPECT_EQ(R.PutField(record, cEnum, text), -50);
  EXPECT_EQ(record, before);  // unchanged
  BmxVariantSetStringValue(text, u"blue");
  // The result is the position of "blue" in the list, counted from 1, and not an error code.
  EXPECT_EQ(R.PutField(record, cEnum, text), 3);
  BmxVariantSetStringValue(text, u"123");
  EXPECT_EQ(R.PutField(record, cLongInt, text), 0);  // converted by the solver
  R.GetInt32(record, cLongInt, n);
  EXPECT_EQ(n, 123);
  BmxVariantSetStringValue(text, u"12x");
  EXPECT_EQ(R.PutField(record, cLongInt, text), -46);  // the conversion's failure, nothing written
  R.GetInt32(record, cLongInt, n);
  EXPECT_EQ(n, 123);
  TBmxVariant big;
  BmxVariantSetInt64Value(big, 40000);
  // 40000 is above 32767, the largest 16-bit signed value. It is refused here, whereas the 32-bit
  // transfer form keeps the low bits.
  EXPECT_EQ(R.PutField(record, cSmallInt, big), -81);
  TBmxVariant time;
  BmxVariantSetTimeValue(time, 1);
  // A time offered to a number column raises an exception instead of returning a code.
  EXPECT_THROW(R.PutField(record, cLongInt, time), ETypeMismatch);
  TBmxVariant real;
  BmxVariantSetDoubleValue(real, 8.6);
  // The double 8.6 is rounded to 9, not cut to 8.
  EXPECT_EQ(R.PutField(record, cLink, real), 0);
  int32_t link = 0;
  R.GetLink(record, cLink, link);
  EXPECT_EQ(link, 9);
  EXPECT_EQ(R.PutField(record, cMemo, real), 0);  // memo columns take nothing
  EXPECT_TRUE(R.TypeOkay(bctLongInt, bvkReal));
  EXPECT_TRUE(R.TypeOkay(bctEnum, bvkString));
  // TypeOkay answers for the kinds as they are: it denies text for LongInt even though PutField
  // stored "123" above by converting it.
  EXPECT_FALSE(R.TypeOkay(bctLongInt, bvkString));
}

// A native value is the stored form in a buffer large enough for the types used here. The return
// value tells defined from null, so the buffer alone does not say whether there was a value.
TEST_F(FieldAccess, NativeValuesAndCopies) {
  TBmxNativeVariant native{};
  EXPECT_TRUE(R.GetFieldNative(Record, cLongInt, native));
  int32_t n = 0;
  std::memcpy(&n, native.data(), 4);
  EXPECT_EQ(n, -100000);
  std::vector<uint8_t> copy = R.NewRecord();
  R.SetFieldNative(copy, cLongInt, false, native);
  EXPECT_TRUE(R.GetInt32(copy, cLongInt, n));
  EXPECT_EQ(n, -100000);
  EXPECT_FALSE(R.GetFieldNative(R.NewRecord(), cLongInt, native));

  // Between relations: the same layout is copied, another is converted.
  TTestRelation& other = F.AddRelation("Other", 5, {{"Num", bctLongInt, 0, cdfMayBeNull}, {"Txt", bctString, 8}});
  std::vector<uint8_t> target = other.NewRecord();
  // The target relation does the copying and gets the definition of the source column, since the
  // column numbers differ: LongInt is 15 in the source and 1 here.
  ASSERT_EQ(other.CopyField(Record, *R.GetColumnDef(cLongInt), 1, target, 5), 0);
  EXPECT_TRUE(other.GetInt32(target, 1, n));
  EXPECT_EQ(n, -100000);
  // The source column is 20 characters long and the target 8. "Hello" fits both, so its text must
  // arrive whole.
  ASSERT_EQ(other.CopyField(Record, *R.GetColumnDef(cString), 2, target, 5), 0);
  std::string s;
  other.GetAnsiString(target, 2, s);
  EXPECT_EQ(s, "Hello");
}

// --- Links and relations ----------------------------------------------------------------------------

class Links : public ::testing::Test {
protected:
  // Customers is the target of both the link column and the relation column of Orders. Pairs holds
  // one row for each order and customer joined through the relation column.
  Links()
      : Customers(F.AddRelation("Customers", 5, {{"Name", bctString, 20}, {"Id", bctRecordId}})),
        Orders(F.AddRelation("Orders", 5, {{"Cust", bctLink, 0, 0, {}, "Customers"}, {"Id", bctRecordId},
                                            {"Parts", bctRelation, 0, 0, {}, "Customers"}})),
        Pairs(F.AddRelation("Orders.rel", 5, {{"Left", bctLongInt}, {"Right", bctLongInt}})) {
    // The index over Name serves the search by text and the index over Id the search by record id.
    // SetSystemIndexes takes the id index first, so the two numbers must not be swapped.
    const int16_t link = Customers.AddIndex("sys_Id", "Name", false, 0, nullptr);
    const int16_t ids = Customers.AddIndex("sys_Inr", "Id", false, 0, nullptr);
    Customers.SetSystemIndexes(uint8_t(ids), uint8_t(link), NoIndexNo);
    for (const char* name : {"Adams", "Miller"}) {
      std::vector<uint8_t> rec = Customers.NewRecord();
      Customers.SetAnsiString(rec, 1, false, name);
      // No record id is set beforehand. Adams ends up with id 1 and Miller with id 2, and the
      // tests rely on these numbers.
      Customers.AppendRecord(rec, nullptr);
    }
    // The columns name their target only by text, so the fixture enters the relation indexes
    // itself. The cast is unchecked and needs the definitions to be of this class.
    auto& cust = static_cast<TBmxAdlColumnDef&>(*Orders.GetColumnDef(1));
    cust.LinkedRltnIdx = Customers.GetRltnIdx();
    auto& parts = static_cast<TBmxAdlColumnDef&>(*Orders.GetColumnDef(3));
    parts.LinkedRltnIdx = Customers.GetRltnIdx();
    // This is the relation that receives the pairs; the linked relation set above is the one
    // searched for the names.
    parts.RelTableRltnIdx = Pairs.GetRltnIdx();
  }

  // Lists the pairs in stored order, order id first and customer id second, so comparisons also
  // check the order of appending.
  std::vector<std::pair<int32_t, int32_t>> PairList() {
    std::vector<std::pair<int32_t, int32_t>> list;
    for (const auto& rec : Pairs.Records) {
      int32_t a = 0, b = 0;
      Pairs.GetInt32(rec, 1, a);
      Pairs.GetInt32(rec, 2, b);
      list.emplace_back(a, b);
    }
    return list;
  }

  TTableFixture F;
  TTestRelation& Customers;
  TTestRelation& Orders;
  TTestRelation& Pairs;
};

// The result is a record id, 0 for an empty text, or a negative code. Asking twice for "Baker"
// must append only once, which shows that the new record is found through the index the second
// time.
TEST_F(Links, ReplaceLinkFindsOrAppendsTheLinkedRecord) {
  EXPECT_EQ(Orders.ReplaceLink(1, u""), 0);
  EXPECT_EQ(Orders.ReplaceLink(1, u"Miller"), 2);
  EXPECT_EQ(Customers.GetRecordCount(), 2);
  EXPECT_EQ(Orders.ReplaceLink(1, u"Baker"), 3);  // between two keys: a new record
  ASSERT_EQ(Customers.GetRecordCount(), 3);
  std::string name;
  Customers.GetAnsiString(Customers.Records[2], 1, name);
  EXPECT_EQ(name, "Baker");
  EXPECT_EQ(Orders.ReplaceLink(1, u"Baker"), 3);
  EXPECT_EQ(Customers.GetRecordCount(), 3);
  EXPECT_EQ(Customers.FindRecordId(3), 3);
  int16_t found = 0;
  // "Zz" lies behind the last key, so there is neither a match nor a next greater one, and both
  // results are 0.
  EXPECT_EQ(Customers.FindIdInfo(u"Zz", found), 0);
  EXPECT_EQ(found, 0);
  // The flag tells a near hit from an exact one: 1 for the next greater key and 2 for the key
  // itself. A caller that ignores it would take Miller for "Bz".
  EXPECT_EQ(Customers.FindIdInfo(u"Bz", found), 2);  // Miller, the next greater key
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Customers.FindIdInfo(u"Adam", found), 1);  // the next greater key
  EXPECT_EQ(found, 1);
}

// The indexes are reopened before each lookup so that none of them can profit from what the one
// before left open.
TEST_F(Links, LinksResolveThroughIndexesNotYetOpened) {
  Customers.ReopenIndexes();
  EXPECT_EQ(Customers.FindRecordId(2), 2);
  Customers.ReopenIndexes();
  int16_t found = 0;
  EXPECT_EQ(Customers.FindIdInfo(u"Adams", found), 1);
  EXPECT_EQ(found, 2);
  Customers.ReopenIndexes();
  EXPECT_EQ(Orders.ReplaceLink(1, u"Miller"), 2);
  Customers.ReopenIndexes();
  std::vector<uint8_t> order = Orders.NewRecord();
  // The order's own id becomes the left side of its pairs, so it has to be set before ReplaceRel
  // is called.
  Orders.SetRecordId(order, 40);
  EXPECT_EQ(Orders.ReplaceRel(order, 3, u"Adams"), 0);
  EXPECT_EQ(PairList(), (std::vector<std::pair<int32_t, int32_t>>{{40, 1}}));
}

// A negative result from the append must reach the caller as a code. Stored as a link it would
// look like a record id.
TEST_F(Links, AFailedAppendIsReportedNotStoredAsALink) {
  Customers.AppendFailure = -25;
  EXPECT_EQ(Orders.ReplaceLink(1, u"Young"), -25);
  std::vector<uint8_t> order = Orders.NewRecord();
  // The old link 1 makes the comparison meaningful: after the failed write the record must still
  // hold it.
  Orders.SetLink(order, 1, false, 1);
  const std::vector<uint8_t> before = order;
  EXPECT_EQ(Orders.SetRecordField(order, 1, rffText, "Young", false), -25);
  EXPECT_EQ(order, before);
  Customers.AppendFailure = 0;
  EXPECT_EQ(Orders.SetRecordField(order, 1, rffText, "Young", false), 0);
  int32_t link = 0;
  Orders.GetLink(order, 1, link);
  // Adams and Miller have ids 1 and 2, and neither failed attempt used up a number.
  EXPECT_EQ(link, 3);
}

// Names are separated by "/" and the blanks around them do not count. Without an index over the
// pairs nothing stops the same pair from being added again.
TEST_F(Links, ReplaceRelAddsThePairsOfTheGivenRecord) {
  std::vector<uint8_t> order = Orders.NewRecord();
  Orders.SetRecordId(order, 40);
  Orders.GetRecordBuffer().assign(Orders.GetRecordBuffer().size(), 0);  // the scratch record holds another id
  // Were the id taken from this scratch record, the pairs would start with 99 instead of 40.
  Orders.SetRecordId(Orders.GetRecordBuffer(), 99);
  EXPECT_EQ(Orders.ReplaceRel(order, 3, u"Adams / Miller"), 0);
  EXPECT_EQ(PairList(), (std::vector<std::pair<int32_t, int32_t>>{{40, 1}, {40, 2}}));
  EXPECT_EQ(Orders.ReplaceRel(order, 3, u"Adams//Miller"), 0);  // an empty item ends the list
  // Only Adams is added, a second time, so two pairs become three; Miller behind the empty item is
  // never reached.
  EXPECT_EQ(PairList().size(), 3u);
  EXPECT_EQ(Orders.ReplaceRel(order, 3, u"Clark"), 0);  // a new linked record
  EXPECT_EQ(Customers.GetRecordCount(), 3);
  EXPECT_EQ(PairList().back(), std::make_pair(40, 3));
}

// Only the fourth index begins with Left and continues with Right. The first two cover one column
// each, and the third has both in reverse.
TEST_F(Links, APairIndexKeepsPairsFromBeingAddedTwice) {
  ASSERT_EQ(Pairs.AddIndex("A", "Left", false, 0, nullptr), 0);
  ASSERT_EQ(Pairs.AddIndex("B", "Right", false, 0, nullptr), 1);
  ASSERT_EQ(Pairs.AddIndex("C", "Right, Left", false, 0, nullptr), 2);
  ASSERT_EQ(Pairs.AddIndex("Pair", "Left, Right", false, 0, nullptr), 3);
  std::vector<uint8_t> order = Orders.NewRecord();
  Orders.SetRecordId(order, 40);
  EXPECT_EQ(Orders.ReplaceRel(order, 3, u"Adams/Miller"), 0);
  // The same two names in the other order: both pairs exist already, so the list stays at two
  // rows.
  EXPECT_EQ(Orders.ReplaceRel(order, 3, u"Miller/Adams"), 0);
  EXPECT_EQ(PairList(), (std::vector<std::pair<int32_t, int32_t>>{{40, 1}, {40, 2}}));
  Pairs.AppendFailure = -25;
  // The failure is set on Pairs alone, so this code comes from appending the pair and not from
  // creating the customer.
  EXPECT_EQ(Orders.ReplaceRel(order, 3, u"Clark"), -25);
}

}  // namespace
}  // namespace brenmox
