// The SQL script a table exports, run through a query on a fresh database,
// makes the same table: tables and columns with awkward names (quotes,
// blanks, "-", reserved words, leading digits) and a column of every
// declared type, rows of nulls, ordinary values and extremes, compared
// definition by definition and field by field with the original.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/db/fields.h"
#include "valdrin/components/tests/vldtablefixture.h"
#include "valdrin/query/vldquery.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

// Parallel to kTableNames: table n gets autoincrement kind n as its first column. The loop runs to
// the size of kTableNames, so this list must be at least as long; both hold eight entries now.
const TVldAdvancedFieldType kAutoincTypes[] = {aftAutoInc,         aftAutoIncShortint, aftAutoIncSmallint,
                                               aftAutoIncInteger,  aftAutoIncLargeint, aftAutoIncByte,
                                               aftAutoIncWord,     aftAutoIncCardinal};
const char* const kTableNames[] = {"my table", "it's here", "SELECT", "2024data",
                                   "a-b",      "ORDER",     "x\"y",   "Plain_9"};
// Column names by position, cycling: blanks, apostrophes, reserved words,
// leading digits, a "-" and a plain one.
const char* const kColumnNames[] = {"first name", "it's", "FROM", "1st", "a-b", "VALUES", "x\"q", "GROUP",
                                    "2 b",        "Plain", "TABLE", "INDEX"};

// The declared size a column is created with; types that take none get 0. The texts and bytes in
// Fill have to fit these: the longest char value there has 10 characters against 12, and the BYTES
// values fill all 4 bytes.
int32_t SizeOf(TVldAdvancedFieldType Type) {
  switch (Type) {
    case aftChar:
    case aftWideChar: return 12;
    case aftString:
    case aftWideString: return 24;
    case aftBytes: return 4;
    case aftVarBytes: return 6;
    default: return 0;
  }
}

// Encodes date and time apart and then joins them. A date or time that cannot be encoded fails the
// running test but still yields a value, with that part left at 0.
platform::TDateTime Stamp(int Y, int M, int D, int H, int N, int S) {
  platform::TDateTime date = 0, time = 0;
  EXPECT_TRUE(platform::TryEncodeDate(Y, M, D, date));
  EXPECT_TRUE(platform::TryEncodeTime(H, N, S, 0, time));
  return platform::ComposeDateTime(date, time);
}

// Row 0 is all nulls; rows 1 and 2 ordinary values and extremes.
void Fill(platform::TField& F, TVldAdvancedFieldType Type, int Row) {
  // Nothing is set, so the fields of the appended record stay null.
  if (Row == 0) return;
  // For the signed small types both rows sit on a limit, 127 and -128 for example, so the two ends
  // of the range are both exported.
  const bool high = Row == 2;
  switch (Type) {
    case aftChar:
    // The apostrophe, semicolon and double dash would end the text, end the statement or begin a
    // comment if the script did not quote them.
    case aftString: F.SetAsString(high ? "';DROP--\"x" : "it's; a"); return;
    case aftWideChar:
    case aftWideString: F.SetAsString(high ? "\x80 caf\xe9 ''" : ""); return;
    case aftShortint: F.SetAsInteger(high ? -128 : 127); return;
    case aftSmallint: F.SetAsInteger(high ? -32768 : 32767); return;
    case aftInteger: F.SetAsInteger(high ? std::numeric_limits<int32_t>::min() : 42); return;
    // Both values lie outside 32 bits, so a script or field that narrows them to an integer shows
    // up as a difference.
    case aftLargeint: F.SetAsLargeInt(high ? std::numeric_limits<int64_t>::max() : -5000000000LL); return;
    case aftByte: F.SetAsInteger(high ? 255 : 0); return;
    case aftWord: F.SetAsInteger(high ? 65535 : 1); return;
    // 4294967295 is the largest unsigned 32-bit value and does not fit a signed one, hence the
    // 64-bit setter.
    case aftCardinal: F.SetAsLargeInt(high ? 4294967295LL : 7); return;
    case aftSingle: F.SetAsFloat(high ? -0.25 : 1.5); return;
    // Neither 1/3 nor 0.1 is exact in binary, and the comparison later allows no tolerance, so the
    // script has to carry enough digits to give back the same double.
    case aftDouble: F.SetAsFloat(high ? 1.0 / 3.0 : 0.1); return;
    case aftExtended: F.SetAsFloat(high ? -1e300 : 2.5); return;
    case aftCurrency: F.SetAsCurrency(high ? -922337203685.4775 : 12.3456); return;
    case aftBoolean: F.SetAsBoolean(high); return;
    // The leap day, and the day before 1899-12-30, which is day zero of a TDateTime; that one is
    // stored as a negative day number.
    case aftDate: F.SetAsDateTime(high ? Stamp(1899, 12, 29, 0, 0, 0) : Stamp(2024, 2, 29, 0, 0, 0)); return;
    case aftTime: F.SetAsDateTime(high ? Stamp(1899, 12, 30, 23, 59, 58) : Stamp(1899, 12, 30, 0, 0, 1)); return;
    case aftDateTime:
    case aftTimeStamp: F.SetAsDateTime(high ? Stamp(1600, 1, 1, 12, 0, 0) : Stamp(2031, 7, 4, 8, 9, 10)); return;
    // 0x27 is an apostrophe, and zero bytes stand at both ends, where handling the value as a
    // zero-terminated text would lose them.
    case aftBytes: F.SetAsBytes(high ? std::vector<uint8_t>{0, 0xff, 0x27, 0} : std::vector<uint8_t>{1, 2, 3, 4}); return;
    case aftVarBytes: F.SetAsBytes(high ? std::vector<uint8_t>{0xff, 0, 0x3b} : std::vector<uint8_t>{9}); return;
    case aftBlob:
    // The explicit length of 6 is needed because the value starts with a zero byte; without it the
    // string would be empty. The other row checks a value of 3000 bytes.
    case aftGraphic: F.SetAsString(high ? std::string("\0\xff';\r\n", 6) : std::string(3000, 'b')); return;
    case aftMemo:
    case aftFormattedMemo: F.SetAsString(high ? "line 1\r\nit's 2\r\n" : "m"); return;
    case aftWideMemo: F.SetAsString(high ? "w\xe9 '" : "w"); return;
    case aftGuid: F.SetAsString("{0B5B4D33-D8D6-4F3B-9C0E-6A6D0C1A2B3C}"); return;
    // A type without a case stays null in every row, so a newly added type needs a case here
    // before its values are tested at all.
    default: return;
  }
}

class ExportedScript : public testing::TableTest {};

// For each table name, builds a table in the fixture's database, exports it, runs the script on
// the fresh file and then compares column definitions, indexes and rows. Both databases stay open
// throughout, and the same table name exists in each.
TEST_F(ExportedScript, RunThroughTheProcessorMakesTablesEqualFieldByField) {
  const std::string freshFile = Dir / "fresh.vdb";
  testing::CreateDatabaseFile(freshFile);
  TVldDatabase fresh(nullptr);
  fresh.SetDatabaseName("FRESH");
  fresh.SetDatabaseFileName(freshFile);
  fresh.SilentMode = true;
  fresh.Open();

  // The types come from the enumeration itself, so a new one joins the test by itself; it needs an
  // entry in SizeOf if it has to be declared with a size.
  std::vector<TVldAdvancedFieldType> plainTypes;
  for (int t = aftChar; t < kVldAdvancedFieldTypeCount; ++t)
    if (!IsAutoincFieldType(static_cast<TVldAdvancedFieldType>(t)))
      plainTypes.push_back(static_cast<TVldAdvancedFieldType>(t));

  for (size_t n = 0; n < std::size(kTableNames); ++n) {
    const std::string name = kTableNames[n];
    SCOPED_TRACE(name);
    // An autoincrement column of its own kind in each table, first, then
    // every other type.
    std::vector<TVldAdvancedFieldType> types{kAutoincTypes[n]};
    types.insert(types.end(), plainTypes.begin(), plainTypes.end());
    auto original = Table(name);
    std::vector<std::string> columns;
    // Names repeat after twelve columns, so later ones get their position added to stay unique:
    // column 12 is "first name 12", column 13 "it's 13". Column 1, the first plain type, is the
    // required one.
    for (size_t i = 0; i < types.size(); ++i) {
      std::string column = kColumnNames[i % std::size(kColumnNames)];
      if (i >= std::size(kColumnNames)) column += " " + std::to_string(i);
      columns.push_back(column);
      original->AdvFieldDefs().Add(column, types[i], SizeOf(types[i]), i == 1);
    }
    original->AdvIndexDefs().Add("PK", columns[0], {platform::ixPrimary});
    // An index over two columns whose own name holds a blank and an apostrophe, so index names
    // need quoting in the script as much as column names do.
    original->AdvIndexDefs().Add("by it's", columns[1] + ";" + columns[2], {}, false, columns[2], columns[1]);
    original->CreateTable();
    original->Open();
    // Column 0 is left to the engine, which numbers the rows. The comparison below includes it, so
    // the copy must end up with the same numbers.
    for (int row = 0; row < 3; ++row) {
      original->Append();
      // The required column has a value in every row.
      for (size_t i = 1; i < types.size(); ++i)
        Fill(*original->FieldByName(columns[i]), types[i], i == 1 && row == 0 ? 1 : row);
      original->Post();
    }
    original->Close();
    original->ExportToSqlOptions().AddDropTable = false;
    original->ExportToSqlOptions().Data = true;
    // Even-numbered tables are exported with column names in their INSERT statements and odd ones
    // without, so both forms are run.
    original->ExportToSqlOptions().FieldNamesInInserts = n % 2 == 0;
    const std::string script = original->ExportToSQL();

    TVldQuery run(nullptr);
    run.SetDatabaseName("FRESH");
    // Set before the text, because the text is searched for parameters when it is assigned; an
    // exported value containing a colon must not become one.
    run.SetParamCheck(false);
    run.SetSQL(script);
    try {
      run.ExecSQL();
    } catch (const std::exception& E) {
      // The script is shown from its first INSERT on, since the column list before it is long. The
      // loop then goes on with the next table, as there is no usable copy to compare.
      ADD_FAILURE() << E.what() << "\n" << script.substr(script.find("INSERT"), 300);
      continue;
    }
    EXPECT_EQ(run.RowsAffected(), 3);

    auto copy = Table(name, "FRESH");
    original->Open();
    copy->Open();
    // This has to stop the test on a mismatch, because the loop below indexes both lists by the
    // count of the original.
    ASSERT_EQ(copy->AdvFieldDefs().GetCount(), original->AdvFieldDefs().GetCount());
    for (int32_t i = 0; i < original->AdvFieldDefs().GetCount(); ++i) {
      const TVldAdvFieldDef& a = *original->AdvFieldDefs()[i];
      const TVldAdvFieldDef& b = *copy->AdvFieldDefs()[i];
      EXPECT_EQ(b.Name, a.Name);
      EXPECT_EQ(b.FieldType, a.FieldType) << a.Name;
      EXPECT_EQ(b.Size, a.Size) << a.Name;
      EXPECT_EQ(b.Required, a.Required) << a.Name;
    }
    original->UpdateIndexDefs();
    copy->UpdateIndexDefs();
    ASSERT_EQ(copy->IndexDefs().Count(), original->IndexDefs().Count());
    for (int32_t i = 0; i < original->IndexDefs().Count(); ++i) {
      const platform::TIndexDef* a = original->IndexDefs()[i];
      // Indexes are matched by name, so the order in which the script creates them does not
      // matter.
      const platform::TIndexDef* b = copy->IndexDefs().Find(a->Name());
      ASSERT_NE(b, nullptr) << a->Name();
      EXPECT_EQ(b->Fields, a->Fields);
      EXPECT_EQ(b->DescFields, a->DescFields);
      EXPECT_EQ(b->CaseInsFields, a->CaseInsFields);
      EXPECT_EQ(b->Options, a->Options);
    }
    ASSERT_EQ(copy->RecordCount(), original->RecordCount());
    // Both cursors move in step and only the original is asked for its end; that is enough because
    // the record counts were found equal just before.
    for (original->First(), copy->First(); !original->Eof(); original->Next(), copy->Next()) {
      for (int32_t i = 0; i < original->FieldCount(); ++i) {
        platform::TField* a = original->Fields().Fields(i);
        platform::TField* b = copy->Fields().Fields(i);
        SCOPED_TRACE(a->FieldName() + " in row " + std::to_string(original->RecNo()));
        ASSERT_EQ(b->IsNull(), a->IsNull());
        if (a->IsNull()) continue;
        // Binary fields are compared byte by byte. The rest compare as typed values, where floats
        // must be equal exactly.
        if (a->IsBlob() || a->DataType() == platform::ftBytes || a->DataType() == platform::ftVarBytes)
          EXPECT_EQ(b->AsBytes(), a->AsBytes());
        else
          EXPECT_TRUE(b->Value() == a->Value()) << b->AsString() << " against " << a->AsString();
      }
    }
  }
}

// The values the script gives BYTES, BLOB and memo columns, one INSERT
// each: MimeToBin's bytes go in as they are, zero bytes included, and a
// plain text as its characters (UTF-16 units in a wide memo); into a text
// column the bytes stand for the text they spell; a value longer than a BYTES
// column is refused rather than cut.
TEST_F(ExportedScript, InsertedTextsFillBytesBlobAndMemoColumnsByteForByte) {
  struct Case {
    const char* Type;
    const char* Value;
    std::string Expected;  // the field's bytes
    // The native error the INSERT must raise. With 0 it must succeed, and only then is Expected
    // looked at.
    int32_t Code = 0;
  };
  // Three bytes in a BYTES(4) column come back with a zero added, five are refused with 20056. In
  // a WIDEMEMO the quoted text 'abc' becomes six bytes, while the same three letters from
  // MimeToBin stay three. Expected texts with zero bytes carry their length, as they would
  // otherwise be cut at the first zero.
  const Case cases[] = {
      {"BYTES(4)", "MimeToBin('AP8nAA==')", std::string("\0\xff'\0", 4)},
      {"BYTES(4)", "MimeToBin('AQID')", std::string("\x01\x02\x03\0", 4)},
      {"BYTES(4)", "MimeToBin('AQIDBAU=')", "", 20056},
      {"VARBYTES(6)", "MimeToBin('/wA7')", std::string("\xff\0;", 3)},
      {"BLOB", "MimeToBin('AP8nOw0K')", std::string("\0\xff';\r\n", 6)},
      {"BLOB", "'text'", "text"},
      {"MEMO", "'it''s'", "it's"},
      {"FORMATTEDMEMO", "MimeToBin('e1xydGY=')", "{\\rtf"},
      {"WIDEMEMO", "MimeToBin('dwBpAA==')", std::string("w\0i\0", 4)},
      {"WIDEMEMO", "MimeToBin('YWJj')", "abc"},
      {"WIDEMEMO", "'abc'", std::string("a\0b\0c\0", 6)},
      {"WIDEMEMO", "'a\xE4'", std::string("a\0\xE4\0", 4)},
      {"MEMO", "MimeToBin('aXQncw==')", "it's"},
      {"BLOB", "MimeToBin('YWJj')", "abc"},
      {"BYTES(4)", "'ab'", std::string("ab\0\0", 4)},
      {"BYTES(2)", "'abc'", "", 20056},
      {"VARBYTES(6)", "'ab'", "ab"},
      {"VARCHAR(5)", "MimeToBin('YWJj')", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Type) + " " + c.Value);
    TVldQuery q(nullptr);
    q.SetDatabaseName("DB");
    q.SetSQL(std::string("CREATE TABLE V (X ") + c.Type + ")");
    q.ExecSQL();
    q.SetSQL(std::string("INSERT INTO V VALUES (") + c.Value + ")");
    int32_t code = 0;
    try {
      q.ExecSQL();
    } catch (const EVldException& E) {
      code = E.GetNativeError();
    }
    EXPECT_EQ(code, c.Code);
    if (!c.Code) {
      q.SetSQL("SELECT X FROM V");
      q.Open();
      const std::vector<uint8_t> bytes = q.Fields().Fields(0)->AsBytes();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.Expected);
      q.Close();
    }
    // Runs for refused values too, because the table was already created and the next case creates
    // V again.
    Table("V")->DeleteTable();
  }
}

}  // namespace
}  // namespace valdrin
