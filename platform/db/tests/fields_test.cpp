// Field accessors under the fixed (German) format settings, and the native
// forms of dates and times checked against Python's datetime.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db/dbconvert.h"
#include "platform/db/dberrors.h"
#include "platform/db/fielddefs.h"
#include "platform/db/guid.h"
#include "platform/db/tests/python_oracle.h"
#include "platform/db/tests/toy_dataset.h"

namespace platform::testing {
namespace {

// One column for each field type the cases touch, found by its name. The number is the size at
// which texts and bytes are cut, so changing one changes the expected values.
std::vector<ToyColumn> AllTypes() {
  return {{"S", ftString, 10},  {"W", ftWideString, 5}, {"I", ftInteger},  {"Sm", ftSmallint},
          {"Wd", ftWord},       {"L", ftLargeint},      {"F", ftFloat},    {"C", ftCurrency},
          {"B", ftBoolean},     {"D", ftDate},          {"T", ftTime},     {"Dt", ftDateTime},
          {"Ts", ftTimeStamp},  {"By", ftBytes, 4},     {"Vb", ftVarBytes, 4}, {"G", ftGuid, 38},
          {"Bl", ftBlob},       {"M", ftMemo}};
}

// One row of the table: Set prepares the field, Read turns what it holds into text. A null Set
// leaves the field as Append made it, which is null.
struct FieldCase {
  const char* Field;
  std::function<void(TField*)> Set;
  std::function<std::string(TField*)> Read;
  const char* Expected;  // what Read gives, or the message of what Set or Read raise
};

// These readers turn each accessor's result into text, so that a case can join several of them and
// compare one string.
std::string Str(TField* f) { return f->AsString(); }
std::string Int(TField* f) { return std::to_string(f->AsInteger()); }
std::string Large(TField* f) { return std::to_string(f->AsLargeInt()); }
// FloatToStr follows the format settings, so 1.5 appears as "1,5" in the expected texts.
std::string Float(TField* f) { return FloatToStr(f->AsFloat()); }
std::string Bool(TField* f) { return f->AsBoolean() ? "true" : "false"; }
std::string Null(TField* f) { return f->IsNull() ? "null" : "value"; }
// Shows a date as its number of days, which tells a date without a time from one with a time:
// 38001 against 38001,75.
std::string Date(TField* f) { return FloatToStr(f->AsDateTime()); }
std::string VarKind(TField* f) { return VarTypeName(f->Value().VarType()); }
// Puts a comma after every byte, the last one too, so the four bytes 9, 0, 0, 0 read "9,0,0,0,".
std::string Bytes(TField* f) {
  std::string s;
  for (uint8_t b : f->AsBytes()) s += std::to_string(b) + ",";
  return s;
}

class FieldAccessors : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldAccessors, ConvertOrRefuseWithTheStandardText) {
  const FieldCase& c = GetParam();
  ToyDataSet ds(nullptr, AllTypes());
  ds.Open();
  // A field takes values only in edit or insert state, and a new record also gives each case
  // fields that are null to begin with.
  ds.Append();
  TField* f = ds.FieldByName(c.Field);
  std::string got;
  try {
    if (c.Set) c.Set(f);
    got = c.Read(f);
  } catch (const Exception& e) {
    // A message from Set or from Read takes the place of the value, so values and refusals share
    // one table. If Set throws, Read is not run.
    got = e.what();
  }
  EXPECT_EQ(got, c.Expected) << c.Field;
}

// Expected texts are the readers' results joined: "null00" is null, an empty text, 0 and 0. Halves
// round to the even number, 2.5 to 2 and 3.5 to 4. An empty text makes the integer and wide string
// fields null but is a value in the plain string field. The time 10:20:30 is 37230 of 86400
// seconds, hence 0,4309. In the wide string case the sixth character is cut by the size 5, and the
// rest read back one byte each, as in Windows-1252.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldAccessors,
    ::testing::Values(
        // Nulls read as nothing in every type.
        FieldCase{"I", nullptr, [](TField* f) { return Null(f) + Str(f) + Int(f) + Float(f); }, "null00"},
        FieldCase{"B", nullptr, [](TField* f) { return Null(f) + Str(f) + Bool(f); }, "nullfalse"},
        FieldCase{"S", nullptr, [](TField* f) { return Null(f) + "|" + Str(f) + "|" + VarKind(f); }, "null||Null"},
        FieldCase{"D", nullptr, [](TField* f) { return Null(f) + Date(f) + Str(f); }, "null0"},
        FieldCase{"Bl", nullptr, [](TField* f) { return Null(f) + Str(f); }, "null"},
        // Integers.
        FieldCase{"I", [](TField* f) { f->SetAsString(" 123 "); }, [](TField* f) { return Str(f) + Int(f) + Float(f); },
                  "123123123"},
        FieldCase{"I", [](TField* f) { f->SetAsString("12a"); }, Str, "'12a' is not a valid integer value for field 'I'"},
        FieldCase{"I", [](TField* f) { f->SetAsString("1,5"); }, Str, "'1,5' is not a valid integer value for field 'I'"},
        FieldCase{"I", [](TField* f) { f->SetAsFloat(2.5); }, Int, "2"},
        FieldCase{"I", [](TField* f) { f->SetAsFloat(3.5); }, Int, "4"},
        FieldCase{"I", [](TField* f) { f->SetAsLargeInt(2147483648LL); }, Int,
                  "2147483648 is not a valid value for field 'I'. The allowed range is -2147483648 to 2147483647"},
        FieldCase{"I", [](TField* f) { f->SetValue(Variant::FromString("77")); }, VarKind, "Integer"},
        FieldCase{"I", [](TField* f) { f->SetAsString(""); }, Null, "null"},
        FieldCase{"I", [](TField* f) { f->SetAsInteger(1); }, Date, "Cannot access field 'I' as type DateTime"},
        FieldCase{"Sm", [](TField* f) { f->SetAsInteger(40000); }, Int,
                  "40000 is not a valid value for field 'Sm'. The allowed range is -32768 to 32767"},
        FieldCase{"Sm", [](TField* f) { f->SetAsInteger(-32768); }, [](TField* f) { return Int(f) + VarKind(f); },
                  "-32768Smallint"},
        FieldCase{"Wd", [](TField* f) { f->SetAsInteger(-1); }, Int,
                  "-1 is not a valid value for field 'Wd'. The allowed range is 0 to 65535"},
        FieldCase{"Wd", [](TField* f) { f->SetAsInteger(65535); }, Int, "65535"},
        FieldCase{"L", [](TField* f) { f->SetAsLargeInt(5000000000LL); }, [](TField* f) { return Str(f) + Large(f); },
                  "50000000005000000000"},
        FieldCase{"L", [](TField* f) { f->SetAsLargeInt(5000000000LL); }, Int,
                  "5000000000 is not a valid value for field 'L'. The allowed range is -2147483648 to 2147483647"},
        // Floating values use the decimal comma.
        FieldCase{"F", [](TField* f) { f->SetAsFloat(1.5); }, Str, "1,5"},
        FieldCase{"F", [](TField* f) { f->SetAsString("2,25"); }, Float, "2,25"},
        FieldCase{"F", [](TField* f) { f->SetAsString("2.25"); }, Float,
                  "'2.25' is not a valid floating point value for field 'F'"},
        FieldCase{"F", [](TField* f) { f->SetAsFloat(1e30); }, Int,
                  "1E30 is not a valid value for field 'F'. The allowed range is -2147483648 to 2147483647"},
        FieldCase{"F",
                  [](TField* f) {
                    // Only the upper limit is set; the lower one keeps its 0, and the message
                    // shows both.
                    static_cast<TFloatField*>(f)->MaxValue = 10;
                    f->SetAsFloat(11);
                  },
                  Float, "11 is not a valid value for field 'F'. The allowed range is 0 to 10"},
        FieldCase{"C", [](TField* f) { f->SetAsFloat(12.3456); }, [](TField* f) { return VarKind(f) + Str(f); },
                  "Currency12,3456"},
        // Booleans.
        FieldCase{"B", [](TField* f) { f->SetAsString("true"); }, [](TField* f) { return Str(f) + Bool(f) + Int(f); },
                  "Truetrue1"},
        FieldCase{"B", [](TField* f) { f->SetAsString("ja"); }, Bool, "'ja' is not a valid boolean value for field 'B'"},
        FieldCase{"B", [](TField* f) { f->SetValue(Variant(int32_t{0})); }, Str, "False"},
        // Dates and times in the German patterns.
        FieldCase{"D", [](TField* f) { f->SetAsString("15.01.2004"); }, [](TField* f) { return Str(f) + "=" + Date(f); },
                  "15.01.2004=38001"},
        FieldCase{"D", [](TField* f) { f->SetAsString("2004-01-15"); }, Str,
                  "'2004-01-15' is not a valid date and time value for field 'D'"},
        FieldCase{"D", [](TField* f) { f->SetAsDateTime(38001.75); }, Date, "38001"},
        FieldCase{"T", [](TField* f) { f->SetAsString("10:20:30"); }, [](TField* f) { return Str(f) + "=" + Date(f); },
                  "10:20:30=0,430902777777778"},
        FieldCase{"T", [](TField* f) { f->SetAsString("25:00:00"); }, Str,
                  "'25:00:00' is not a valid date and time value for field 'T'"},
        FieldCase{"Dt", [](TField* f) { f->SetAsString("15.01.2004 10:20:30"); }, Str, "15.01.2004 10:20:30"},
        FieldCase{"Dt", [](TField* f) { f->SetAsString("31.12.1899"); }, [](TField* f) { return Str(f) + VarKind(f); },
                  "31.12.1899Date"},
        FieldCase{"Ts", [](TField* f) { f->SetAsString("29.02.2000 23:59:59"); }, Str, "29.02.2000 23:59:59"},
        FieldCase{"Ts",
                  [](TField* f) {
                    TSQLTimeStamp t;
                    t.Year = 2001;
                    t.Month = 2;
                    // 2001 is no leap year, so each part is in its own range and only the three
                    // together are wrong.
                    t.Day = 29;
                    f->SetAsSQLTimeStamp(t);
                  },
                  Str, "Invalid SQL time stamp"},
        // Texts.
        FieldCase{"S", [](TField* f) { f->SetAsString("abcdefghijkl"); }, Str, "abcdefghij"},
        FieldCase{"S", [](TField* f) { f->SetAsString("abc"); }, Int, "'abc' is not a valid integer value for field 'S'"},
        FieldCase{"S", [](TField* f) { f->SetAsFloat(0.5); }, [](TField* f) { return Str(f) + "=" + Float(f); },
                  "0,5=0,5"},
        FieldCase{"S", [](TField* f) { f->SetAsString(""); }, Null, "value"},
        FieldCase{"W", [](TField* f) { f->SetAsWideString(u"\u00e9t\u00e9 \u20ac!"); },
                  [](TField* f) { return Str(f) + VarKind(f); }, "\xe9t\xe9 \x80OleStr"},
        FieldCase{"W", [](TField* f) { f->SetAsString(""); }, Null, "null"},
        FieldCase{"G", [](TField* f) { f->SetAsString("{not a guid}"); }, Str, "'{not a guid}' is not a valid GUID value"},
        FieldCase{"G", [](TField* f) { f->SetAsString("{0b2f5c2e-0000-4000-8000-00000000000a}"); }, Str,
                  "{0b2f5c2e-0000-4000-8000-00000000000a}"},
        // Bytes.
        FieldCase{"Vb", [](TField* f) { f->SetAsBytes({1, 2, 3}); },
                  [](TField* f) { return Bytes(f) + VarKind(f) + std::to_string(f->Value().AsArray().size()); },
                  "1,2,3,Array3"},
        FieldCase{"Vb", [](TField* f) { f->SetAsBytes({1, 2, 3, 4, 5, 6}); }, Bytes, "1,2,3,4,"},
        FieldCase{"By", [](TField* f) { f->SetAsBytes({9}); }, Bytes, "9,0,0,0,"},
        FieldCase{"Vb", [](TField* f) { f->SetValue(VarArrayOf({Variant(int32_t{7}), Variant(int32_t{300})})); }, Bytes,
                  "Could not convert variant of type (Integer) into type (Byte)"},
        // BLOBs: an empty one is null.
        FieldCase{"Bl", [](TField* f) { f->SetAsString("hello"); }, [](TField* f) { return Str(f) + Null(f); },
                  "hellovalue"},
        FieldCase{"M",
                  [](TField* f) {
                    // Writes a text first, so that the null comes from Clear and not from the new
                    // record.
                    f->SetAsString("memo");
                    f->Clear();
                  },
                  Null, "null"}));

TEST(FieldAccessors, AReadOnlyFieldRefusesValuesAndARequiredOneMustHaveOne) {
  ToyDataSet ds(nullptr, {{"I", ftInteger, 0, true}, {"S", ftString, 5}});
  ds.Open();
  ds.Append();
  // The refusal comes on the write itself, while the missing required value is noticed only on
  // Post.
  ds.FieldByName("S")->ReadOnly = true;
  try {
    ds.FieldByName("S")->SetAsString("x");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'S' cannot be modified");
  }
  try {
    ds.Post();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'I' must have a value");
  }
  // The failed Post keeps the record in insert state, so filling in the value and posting again is
  // enough. The other field stays null, which is accepted as it is not required.
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName("I")->SetAsInteger(1);
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(FieldAccessors, OnValidateSeesTheValueAboutToBeWrittenAndCanRefuseIt) {
  ToyDataSet ds(nullptr, {{"I", ftInteger}});
  ds.Open();
  ds.Append();
  TField* f = ds.FieldByName("I");
  std::vector<int32_t> seen;
  f->OnValidate = [&](TField* field) {
    // Inside the handler the field reads as the new value, although it is not stored yet. If the
    // handler throws, the old value stays: -5 is seen, but 5 remains.
    seen.push_back(field->AsInteger());
    if (field->AsInteger() < 0) throw EDatabaseError("negative");
  };
  f->SetAsInteger(5);
  EXPECT_THROW(f->SetAsInteger(-5), EDatabaseError);
  EXPECT_EQ(seen, (std::vector<int32_t>{5, -5}));
  EXPECT_EQ(f->AsInteger(), 5);
}

TEST(FieldAccessors, AssignCopiesTheValueAndANullClears) {
  ToyDataSet ds(nullptr, {{"A", ftInteger}, {"B", ftString, 10}, {"C", ftFloat}});
  ds.Open();
  ds.Append();
  ds.FieldByName("A")->SetAsInteger(12);
  // The value is converted on the way: integer 12 becomes the text "12", and that text becomes
  // 12.0 in the float field. A null source makes the target null rather than 0.
  ds.FieldByName("B")->Assign(ds.FieldByName("A"));
  EXPECT_EQ(ds.FieldByName("B")->AsString(), "12");
  ds.FieldByName("C")->Assign(ds.FieldByName("B"));
  EXPECT_EQ(ds.FieldByName("C")->AsFloat(), 12.0);
  ds.FieldByName("A")->Clear();
  ds.FieldByName("C")->Assign(ds.FieldByName("A"));
  EXPECT_TRUE(ds.FieldByName("C")->IsNull());
}

TEST(FieldAccessors, AWideStringIsCutToTheFieldsSizeInItsNativeForm) {
  ToyDataSet ds(nullptr, {{"W", ftWideString, 3}});
  ds.Open();
  ds.Append();
  TField* w = ds.FieldByName("W");
  w->SetAsWideString(u"abc");
  EXPECT_EQ(w->AsWideString(), u"abc");
  w->SetAsWideString(u"abcd");
  EXPECT_EQ(w->AsWideString(), u"abc");
  // Three characters and the closing zero. The comparison below builds its string up to that zero,
  // so the buffer may not be smaller than the field's size plus one.
  char16_t native[4] = {};
  ASSERT_TRUE(w->GetData(native, true));
  EXPECT_EQ(std::u16string(native), u"abc");
}

// A text reads back whole at every width, around the widths that are read
// without an allocation: full, shorter, and cut to the field's size.
TEST(FieldAccessors, ATextReadsBackWholeAtEveryWidth) {
  for (int32_t size : {1, 16, 254, 255, 256, 257, 300, 4000}) {
    SCOPED_TRACE(size);
    ToyDataSet ds(nullptr, {{"S", ftString, size}});
    ds.Open();
    ds.Append();
    TField* f = ds.FieldByName("S");
    std::string full;
    // The alphabet repeats every 26 characters, so a text that is shortened or shifted in part
    // does not compare equal by chance, as one repeated letter might.
    for (int32_t i = 0; i < size; ++i) full += static_cast<char>('a' + i % 26);
    f->SetAsString(full);
    EXPECT_EQ(f->AsString(), full);
    // Three characters too many: the text must come back cut to exactly the field's size.
    f->SetAsString(full + "xyz");
    EXPECT_EQ(f->AsString(), full);
    // Half the width, rounded down, checks that nothing of the longer text before it shows
    // through. At size 1 it is the empty text.
    f->SetAsString(full.substr(0, static_cast<size_t>(size / 2)));
    EXPECT_EQ(f->AsString(), full.substr(0, static_cast<size_t>(size / 2)));
    f->Clear();
    EXPECT_EQ(f->AsString(), "");
    EXPECT_TRUE(f->IsNull());
  }
}

// Native forms: dates count days with 0001-01-01 as day 1, which is what
// Python's date.toordinal gives.
TEST(NativeDates, AgreeWithPythonOrdinalsAndMillisecondsOfTheDay) {
  // The expected values come from Python alone, so without it there is nothing to compare and the
  // test is skipped, not failed.
  if (!PythonAvailable()) GTEST_SKIP() << "python3 not available";
  struct Moment {
    int32_t Y, M, D, h, n, s, ms;
  };
  // Picked around the edges: the first and last year Python's dates know, and the days on both
  // sides of 1899-12-30, where TDateTime is 0 and its sign changes. Times include midnight and the
  // last millisecond of a day.
  const std::vector<Moment> moments = {
      {1, 1, 1, 0, 0, 0, 0},        {1, 1, 2, 12, 0, 0, 0},       {1582, 10, 15, 6, 30, 0, 500},
      {1850, 6, 1, 18, 30, 15, 250}, {1899, 12, 29, 6, 0, 0, 0},  {1899, 12, 30, 0, 0, 0, 0},
      {1899, 12, 30, 23, 59, 59, 999}, {1900, 1, 1, 0, 0, 0, 1},  {1900, 3, 1, 12, 0, 0, 0},
      {2000, 2, 29, 8, 15, 0, 0},  {2004, 1, 15, 10, 20, 30, 0}, {9999, 12, 31, 23, 59, 59, 999}};
  std::ostringstream input;
  for (const Moment& m : moments) input << m.Y << ' ' << m.M << ' ' << m.D << ' ' << m.h << ' ' << m.n << ' ' << m.s << ' ' << m.ms << '\n';
  // Prints two numbers for each line: the day's ordinal and the milliseconds since midnight.
  // 10:20:30 gives 37230000. Python counts microseconds, hence the factor 1000 on the way in.
  const char* program =
      "import sys, datetime\n"
      "for line in open(sys.argv[1]):\n"
      "    y, m, d, h, n, s, ms = map(int, line.split())\n"
      "    t = datetime.datetime(y, m, d, h, n, s, ms * 1000)\n"
      "    print(t.date().toordinal(), (h * 3600 + n * 60 + s) * 1000 + ms)\n";
  std::vector<std::string> lines = RunPython(program, input.str());
  // The loop below takes line i for moment i, so a missing line must stop the test here.
  ASSERT_EQ(lines.size(), moments.size());

  ToyDataSet ds(nullptr, {{"D", ftDate}, {"T", ftTime}, {"Dt", ftDateTime}, {"Ts", ftTimeStamp}});
  ds.Open();
  ds.Append();
  for (size_t i = 0; i < moments.size(); ++i) {
    const Moment& m = moments[i];
    SCOPED_TRACE(lines[i]);
    int64_t ordinal = 0, ms = 0;
    std::istringstream(lines[i]) >> ordinal >> ms;
    TDateTime date = 0, time = 0;
    ASSERT_TRUE(TryEncodeDate(m.Y, m.M, m.D, date));
    ASSERT_TRUE(TryEncodeTime(m.h, m.n, m.s, m.ms, time));
    // A plain sum would be wrong before 1899-12-30, where the fraction still counts forward from
    // midnight: 1899-12-29 06:00 is -1.25, not -0.75.
    TDateTime value = ComposeDateTime(date, time);
    // All four fields get the same full value; the date field must keep only its day and the time
    // field only its time.
    for (const char* name : {"D", "T", "Dt", "Ts"}) ds.FieldByName(name)->SetAsDateTime(value);

    int32_t nativeDate = 0, nativeTime = 0;
    double nativeDateTime = 0;
    TSQLTimeStamp stamp;
    ASSERT_TRUE(ds.FieldByName("D")->GetData(&nativeDate));
    ASSERT_TRUE(ds.FieldByName("T")->GetData(&nativeTime));
    ASSERT_TRUE(ds.FieldByName("Dt")->GetData(&nativeDateTime));
    ASSERT_TRUE(ds.FieldByName("Ts")->GetData(&stamp));
    EXPECT_EQ(nativeDate, ordinal);
    EXPECT_EQ(nativeTime, ms);
    // The native form is one count of milliseconds, in which 0001-01-01 00:00 is 86400000. Even
    // for the year 9999 it stays far below 2^53, so the double is exact and can be compared for
    // equality.
    EXPECT_EQ(nativeDateTime, static_cast<double>(ordinal) * 86400000.0 + static_cast<double>(ms));
    EXPECT_EQ(stamp.Year, m.Y);
    EXPECT_EQ(stamp.Month, m.M);
    EXPECT_EQ(stamp.Day, m.D);
    EXPECT_EQ(stamp.Hour, m.h);
    EXPECT_EQ(stamp.Minute, m.n);
    EXPECT_EQ(stamp.Second, m.s);
    // The fraction is counted in milliseconds here, not in a finer unit.
    EXPECT_EQ(stamp.Fractions, static_cast<uint32_t>(m.ms));
    // And back: the value comes out as it went in.
    EXPECT_EQ(ds.FieldByName("D")->AsDateTime(), date);
    // Turning milliseconds back into a fraction of a day may round, so these two are compared
    // within a few units in the last place. The date above is a whole number and must be equal.
    EXPECT_DOUBLE_EQ(ds.FieldByName("Dt")->AsDateTime(), value);
    EXPECT_DOUBLE_EQ(ds.FieldByName("Ts")->AsDateTime(), value);
  }
}

}  // namespace
}  // namespace platform::testing
