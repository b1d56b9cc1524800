// The query component on a real database: the texts parameter values are
// sent with, place holders of provider statements (never inside quotes,
// names or comments), statements with and without rows, results compared
// with SQLite's for the same statements, the error of a misspelled
// statement, parameters kept or rebuilt with the text, and parameters taken
// from a data source; the parameters stored as the property "ParamData".

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxquery.h"
#include "brenmox/access/tests/bmxcomptestutil.h"
#include "platform/db/paramdata.h"
#include "platform/db/tests/paramdata_cases.h"
#include "platform/db/tests/toy_dataset.h"

namespace brenmox::testing {
namespace {

using bmxquery::TBmxQuery;

// The returned text for a missing exception makes that case fail as an ordinary comparison.
// Exceptions not derived from platform::Exception pass through and fail the test.
std::string QueryMessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const platform::Exception& e) {
    return e.GetMessage();
  }
  return "(no exception)";
}

TEST(QueryParamText, EachKindOfValueHasItsText) {
  struct Case {
    const char* Name;
    platform::TFieldType Type;
    platform::Variant Value;
    std::u16string Text;
    int32_t Length;
  };
  // Length is -1 for null, characters for text and bytes for blobs. The blob "abc" becomes a zero
  // unit, then 'a' and 'b' packed into 0x6261, then 'c': 2 + 3 = 5 bytes. Currency holds
  // ten-thousandths, so 123456 gives 12.3456. In the time case, 0.0001 / 86.4 of a day is 0.1
  // seconds, hence the ending .100.
  const std::vector<Case> cases = {
      {"null", platform::ftInteger, platform::Variant::Null(), u"", -1},
      {"small", platform::ftSmallint, platform::Variant(int16_t(-7)), u"-7", 2},
      {"integer", platform::ftInteger, platform::Variant(int32_t(42)), u"42", 2},
      {"byte", platform::ftWord, platform::Variant(uint8_t(200)), u"200", 3},
      {"large", platform::ftLargeint, platform::Variant(int64_t(1) << 40), u"1099511627776", 13},
      {"double", platform::ftFloat, platform::Variant(1.25), u"1.250000000000000", 17},
      {"negative", platform::ftFloat, platform::Variant(-0.5), u"-0.500000000000000", 18},
      {"currency", platform::ftCurrency, platform::Variant::FromCurrency(123456), u"12.345600000000000", 18},
      {"small currency", platform::ftCurrency, platform::Variant::FromCurrency(-5), u"-0.000500000000000", 18},
      {"time part only", platform::ftDateTime, platform::Variant::FromDate(0.5), u"12:00:00.000", 12},
      {"date part only", platform::ftDateTime, platform::Variant::FromDate(1.0), u"31.12.1899", 10},
      {"date and time", platform::ftDateTime, platform::Variant::FromDate(1.5), u"31.12.1899_12:00:00.000", 23},
      {"time field", platform::ftTime, platform::Variant::FromDate(45000.25 + 0.0001 / 86.4), u"06:00:00.100", 12},
      {"date field", platform::ftDate, platform::Variant::FromDate(45000.75), u"15.03.2023", 10},
      {"boolean", platform::ftBoolean, platform::Variant(true), u"true", 4},
      {"wide", platform::ftWideString, platform::Variant(std::u16string(u"\u00e9t\u00e9")), u"\u00e9t\u00e9", 3},
      {"string", platform::ftString, platform::Variant::FromString("O'Hara"), u"O'Hara", 6},
      {"blob", platform::ftBlob, platform::Variant::FromString("abc"), std::u16string(u"\0", 1) + u"\u6261c", 5},
      {"empty blob", platform::ftBlob, platform::Variant::FromString(""), std::u16string(u"\0", 1), 2},
      {"wide blob", platform::ftBlob, platform::Variant(std::u16string(u"xy")), std::u16string(u"\0xy", 3), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::TParams params;
    platform::TParam* p = params.CreateParam(c.Type, "p", platform::ptInput);
    p->SetValue(c.Value);
    // Set after the value so that the type of the case decides the text, whatever type SetValue
    // leaves behind.
    p->DataType = c.Type;
    // Both outputs start with wrong contents, so a case passes only if the function overwrites
    // them; the null case has to empty the text as well.
    std::u16string text = u"junk";
    int32_t length = 99;
    bmxquery::BmxQueryParamText(*p, text, length);
    EXPECT_EQ(text, c.Text);
    EXPECT_EQ(length, c.Length);
  }
  platform::TParams params;
  platform::TParam* word = params.CreateParam(platform::ftWord, "w", platform::ptInput);
  // A uint16_t value raises the error, whereas the uint8_t value 200 in the cases above is sent as
  // "200" for the same field type.
  word->SetValue(platform::Variant(uint16_t(5)));
  std::u16string text;
  int32_t length = 0;
  EXPECT_EQ(QueryMessageOf([&] { bmxquery::BmxQueryParamText(*word, text, length); }), "Unknown SQL parameter type.");
}

// The stored form is binary and may contain zero bytes, so the string is built from the stream's
// size and not up to a terminator.
std::string StoredParamData(TBmxQuery& Query) {
  platform::TMemoryStream stream;
  EXPECT_TRUE(platform::WriteBinaryProperty(Query, "ParamData", stream));
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Reads Bytes as the query's "ParamData"; the error's message, or "" when it reads.
std::string ReadParamDataOf(TBmxQuery& Query, const std::string& Bytes) {
  platform::TMemoryStream stream;
  stream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  // Writing leaves the position behind the last byte; without going back to the start there would
  // be nothing to read.
  stream.SetPosition(0);
  try {
    EXPECT_TRUE(platform::ReadBinaryProperty(Query, "ParamData", stream));
  } catch (const platform::EParamDataError& e) {
    return e.GetMessage();
  }
  return "";
}

TEST(QueryParamData, EveryKindOfParameterComesBackFromTheStoredForm) {
  TBmxQuery q(nullptr);
  platform::testing::FillEveryParamKind(q.Params());
  EXPECT_EQ(platform::StoredBinaryProperties(q), (std::vector<std::string>{"ParamData"}));
  const std::string bytes = StoredParamData(q);
  EXPECT_EQ(bytes.substr(0, 4), "BPD1");

  TBmxQuery copy(nullptr);
  // Switched off before the text is set, so that :a makes no parameter and the parameters of the
  // copy come from the stored bytes alone.
  copy.ParamCheck = false;
  copy.SQL().SetText("SELECT * FROM t WHERE a = :a");
  EXPECT_EQ(ReadParamDataOf(copy, bytes), "");
  EXPECT_TRUE(copy.Params().IsEqual(q.Params()));
  // Storing the copy again must give identical bytes, which also covers details that IsEqual might
  // not compare.
  EXPECT_EQ(StoredParamData(copy), bytes);
}

TEST(QueryParamData, WrittenOnlyWhenTheParametersDifferFromTheAncestors) {
  // None passes no ancestor at all, Same and OtherValue give it as many parameters as the query
  // has, and Fewer gives it exactly one. Against a query without parameters, Fewer therefore makes
  // the ancestor the one that has more.
  enum Ancestor { None, Same, OtherValue, Fewer };
  struct Case {
    const char* Name;
    int32_t Params;  // parameters of the query: 0, 1 or 2
    Ancestor Against;
    bool Written;
  };
  const Case cases[] = {
      {"no parameters, no ancestor", 0, None, false},
      {"a parameter, no ancestor", 1, None, true},
      {"equal to the ancestor's", 2, Same, false},
      {"none, like the ancestor", 0, Same, false},
      {"a value the ancestor lacks", 2, OtherValue, true},
      {"a parameter the ancestor lacks", 2, Fewer, true},
      {"none where the ancestor has some", 0, Fewer, true},
  };
  // Names depend on the index alone, p0 and p1, so two filled queries differ in nothing but the
  // count and the value passed here.
  const auto fill = [](TBmxQuery& Query, int32_t Count, int32_t Value) {
    for (int32_t i = 0; i < Count; ++i)
      Query.Params().CreateParam(platform::ftInteger, "p" + std::to_string(i), platform::ptInput)->SetAsInteger(Value);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TBmxQuery q(nullptr);
    fill(q, c.Params, 1);
    TBmxQuery ancestor(nullptr);
    if (c.Against == Same) fill(ancestor, c.Params, 1);
    if (c.Against == OtherValue) fill(ancestor, c.Params, 2);
    if (c.Against == Fewer) fill(ancestor, 1, 1);
    // A null ancestor is a different case from an ancestor without parameters: with the former any
    // parameter is written, with the latter the two sets are compared.
    const bool written = !platform::StoredBinaryProperties(q, c.Against == None ? nullptr : &ancestor).empty();
    EXPECT_EQ(written, c.Written);
  }
}

TEST(QueryParamData, DamagedDataIsRefusedAndTheParametersStay) {
  TBmxQuery stored(nullptr);
  stored.Params().CreateParam(platform::ftString, "name", platform::ptInput)->SetAsString("abc");
  const std::string bytes = StoredParamData(stored);
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Message;
  };
  // Each case damages another place: the four signature bytes, the end of the last value, and the
  // space behind a complete parameter. In the last case the error shows up only after everything
  // before it was readable.
  const Case cases[] = {
      {"another engine's signature", "VPD1" + bytes.substr(4), "Parameter data is damaged: no parameter data"},
      {"cut short", bytes.substr(0, bytes.size() - 2), "Parameter data is damaged: a count beyond its bytes"},
      {"a byte too many", bytes + "x", "Parameter data is damaged: bytes after the last parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the query, so the owner outlives it. The name set below appears as the
    // prefix "Orders: " of the message.
    platform::TComponent form(nullptr);
    TBmxQuery q(&form);
    q.SetName("Orders");
    q.Params().CreateParam(platform::ftInteger, "kept", platform::ptInput)->SetAsInteger(5);
    EXPECT_EQ(ReadParamDataOf(q, c.Bytes), std::string("Orders: ") + c.Message);
    // A refused read must leave the old set untouched, not empty or half replaced. The check is
    // fatal because the next lines index the first parameter.
    ASSERT_EQ(q.Params().Count(), 1);
    EXPECT_EQ(q.Params()[0]->Name, "kept");
    EXPECT_EQ(q.Params()[0]->AsInteger(), 5);
  }
}

TEST(QueryPlaceHolders, OnlyPlaceHoldersOutsideQuotesNamesAndComments) {
  struct Case {
    const char* Sql;
    int32_t Count;
    const char* Expected;
  };
  // Count limits the replacements, numbered from P0: with 2, a third place holder stays a question
  // mark, and with 3 but one place holder, one is replaced. Doubled quotes do not end a quoted
  // text, an unclosed quote or comment reaches to the end, and digits after a place holder stay,
  // so "?10" becomes ":P010".
  const Case cases[] = {
      {"UPDATE t SET a = ? WHERE b = ?", 2, "UPDATE t SET a = :P0 WHERE b = :P1"},
      {"SELECT '?', \"a?\", [b?] FROM t WHERE c = ?", 1, "SELECT '?', \"a?\", [b?] FROM t WHERE c = :P0"},
      {"SELECT 'it''s ?' FROM t WHERE c = ?", 1, "SELECT 'it''s ?' FROM t WHERE c = :P0"},
      {"SELECT \"x\"\"?\" FROM t WHERE c = ?", 1, "SELECT \"x\"\"?\" FROM t WHERE c = :P0"},
      {"-- what?\nSELECT ? // and?\n/* ? */ ?", 2, "-- what?\nSELECT :P0 // and?\n/* ? */ :P1"},
      {"a = ? AND b = ? AND c = ?", 2, "a = :P0 AND b = :P1 AND c = ?"},
      {"a = ?", 3, "a = :P0"},
      {"'unclosed ?", 1, "'unclosed ?"},
      {"/* unclosed ?", 1, "/* unclosed ?"},
      {"a = ?10", 1, "a = :P010"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(bmxquery::ReplacePlaceHolders(c.Sql, c.Count), c.Expected);
  }
}

// Gives each test a new database in its own scratch directory and an empty SQLite database in
// memory. Both sends a statement to the two engines to keep their contents equal; RowsOf and
// LiteRows then turn results into the same form, rows of strings, so they can be compared
// directly.
class QueryComponent : public ::testing::Test {
protected:
  void SetUp() override {
    Path = Dir / "db";
    MakeDatabase(Path, {});
    ASSERT_EQ(sqlite3_open(":memory:", &Lite), SQLITE_OK);
  }
  // Runs even when SetUp failed halfway; closing is then harmless because Lite starts as null and
  // sqlite3_close ignores null.
  void TearDown() override { sqlite3_close(Lite); }
  std::unique_ptr<TBmxQuery> Query(const std::string& Sql) {
    // Made without an owner component, so the returned pointer alone is responsible for deleting
    // it.
    auto q = std::make_unique<TBmxQuery>(nullptr);
    q->SetDatabaseName(Path);
    q->SQL().SetText(Sql);
    return q;
  }
  // Runs a statement on both sides; the rows it touched here.
  int32_t Both(const std::string& Sql) {
    auto q = Query(Sql);
    q->ExecSQL();
    char* error = nullptr;
    // The text goes unchanged to both engines, so it has to be valid in both dialects. The message
    // pointer stays null on success and must not be streamed then.
    EXPECT_EQ(sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    return q->RowsAffected();
  }
  static std::vector<std::vector<std::string>> RowsOf(platform::TDataSet& D) {
    std::vector<std::vector<std::string>> rows;
    // Moves the data set: afterwards it stands behind its last row.
    for (D.First(); !D.Eof(); D.Next()) {
      std::vector<std::string> row;
      for (int32_t i = 0; i < D.FieldCount(); ++i) row.push_back(D.Fields()[i]->AsString());
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::vector<std::string>> LiteRows(const std::string& Sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Lite, Sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(Lite);
    // The statement is null if it could not be prepared; the loop is then skipped and the result
    // is empty.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const unsigned char* t = sqlite3_column_text(s, c);
        // SQLite returns a null pointer for a NULL value, which becomes an empty string here. The
        // text is copied at once because the pointer is valid only until the next step.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
  }
  void MakeStaff() {
    Both("CREATE TABLE staff (id INTEGER, name VARCHAR(20), dept VARCHAR(10), pay INTEGER)");
    const char* names[] = {"Ida", "Bert", "O'Neil", "Anna", "Emil", "Fritz"};
    const char* depts[] = {"ops", "dev", "dev", "ops", "hr", "dev"};
    for (int i = 0; i < 6; ++i) {
      std::string name = names[i];
      // Doubles each quote for the SQL literal, so O'Neil becomes O''Neil. Going on at at + 2
      // passes both quotes; at + 1 would find the same one again and never finish.
      for (size_t at = name.find('\''); at != std::string::npos; at = name.find('\'', at + 2)) name.insert(at, "'");
      // Ids run from 1 to 6 and pay rises by 150: 1000, 1150, 1300, 1450, 1600 and 1750. The
      // limits in the tests below are chosen against these values.
      EXPECT_EQ(Both("INSERT INTO staff VALUES (" + std::to_string(i + 1) + ", '" + name + "', '" + depts[i] + "', " +
                     std::to_string(1000 + 150 * i) + ")"),
                1);
    }
  }

  platform::testing::ScratchDir Dir;
  std::string Path;
  sqlite3* Lite = nullptr;
};

TEST_F(QueryComponent, ResultsAgreeWithSqliteAndStatementsWithoutRowsRunWithExecSQL) {
  MakeStaff();
  // Each query has an ORDER BY, since the rows are compared by position and SQL promises no order
  // without it. The limit of 1300 leaves out O'Neil, who earns exactly that.
  const char* queries[] = {
      "SELECT id, name, dept, pay FROM staff ORDER BY id",
      "SELECT name FROM staff WHERE dept = 'dev' ORDER BY name",
      "SELECT dept, COUNT(*) AS n, SUM(pay) AS total FROM staff GROUP BY dept ORDER BY dept",
      "SELECT name, pay FROM staff WHERE pay > 1300 ORDER BY pay DESC",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    auto q = Query(sql);
    q->Open();
    EXPECT_EQ(RowsOf(*q), LiteRows(sql));
    // Opening without a call of Prepare does not count as prepared, even while the query is open.
    EXPECT_FALSE(q->Prepared());
    q->Close();
  }

  // An UPDATE has no rows to show; ExecSQL runs it and counts the rows.
  auto update = Query("UPDATE staff SET pay = pay + 1 WHERE dept = 'dev'");
  // Opening runs it before it finds no rows.
  EXPECT_THROW(update->Open(), platform::ENoResultSet);
  EXPECT_FALSE(update->Active());
  EXPECT_EQ(update->RowsAffected(), 3);
  // The failed Open already raised the pay on the engine's side, so SQLite gets the same statement
  // alone to catch up. Both then raises it once more on each side, 2 in total.
  ASSERT_EQ(sqlite3_exec(Lite, "UPDATE staff SET pay = pay + 1 WHERE dept = 'dev'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(Both("UPDATE staff SET pay = pay + 1 WHERE dept = 'dev'"), 3);
  auto after = Query("SELECT name, pay FROM staff ORDER BY name");
  after->Open();
  EXPECT_EQ(RowsOf(*after), LiteRows("SELECT name, pay FROM staff ORDER BY name"));

  // ExecSQL needs a closed query and a text.
  EXPECT_THROW(after->ExecSQL(), platform::EDatabaseError);
  // The message starts with the component's name, so the query needs one here.
  auto empty = Query("");
  empty->SetName("Empty");
  EXPECT_EQ(QueryMessageOf([&] { empty->Open(); }), "Empty: The SQL statement contains no text");
  EXPECT_EQ(QueryMessageOf([&] { empty->ExecSQL(); }), "Empty: The SQL statement contains no text");
}

TEST_F(QueryComponent, ParametersReachTheEngineAsTyped) {
  MakeStaff();
  auto q = Query("SELECT name FROM staff WHERE dept = :dept AND pay >= :least ORDER BY name");
  ASSERT_EQ(q->Params().Count(), 2);
  q->ParamByName("dept")->SetAsString("dev");
  q->ParamByName("least")->SetAsInteger(1300);
  q->Open();
  // The literal statement is the reference for the typed parameters; it selects O'Neil with 1300
  // and Fritz with 1750.
  EXPECT_EQ(RowsOf(*q), LiteRows("SELECT name FROM staff WHERE dept = 'dev' AND pay >= 1300 ORDER BY name"));
  q->Close();

  // A prepared query keeps its statement across openings; values change.
  q->Prepare();
  EXPECT_TRUE(q->Prepared());
  // The quote belongs to the value: the query must find no rows, not fail as a broken statement.
  q->ParamByName("dept")->SetAsString("it's");
  q->Open();
  EXPECT_TRUE(q->IsEmpty());
  q->Close();
  EXPECT_FALSE(q->Prepared());

  // A null parameter matches nothing; an insert with parameters counts one
  // row, its quote kept.
  auto insert = Query("INSERT INTO staff VALUES (:id, :name, :dept, :pay)");
  insert->ParamByName("id")->SetAsInteger(7);
  insert->ParamByName("name")->SetAsString("D'Arcy");
  insert->ParamByName("dept")->SetAsString("hr");
  // A cleared parameter is sent as null. The row with id 7 is the only one without pay, which the
  // IS NULL query relies on.
  insert->ParamByName("pay")->Clear();
  insert->ExecSQL();
  EXPECT_EQ(insert->RowsAffected(), 1);
  auto check = Query("SELECT name FROM staff WHERE dept = 'hr' ORDER BY name");
  check->Open();
  EXPECT_EQ(RowsOf(*check), (std::vector<std::vector<std::string>>{{"D'Arcy"}, {"Emil"}}));
  auto nulls = Query("SELECT id FROM staff WHERE pay IS NULL");
  nulls->Open();
  EXPECT_EQ(RowsOf(*nulls), (std::vector<std::vector<std::string>>{{"7"}}));
}

TEST_F(QueryComponent, BlobParametersStoreExactlyTheirBytes) {
  EXPECT_EQ(Both("CREATE TABLE pics (id INTEGER, data LONGVARBINARY)"), 0);
  std::string large(1 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = char((i * 131) >> 2);
  // The values cover embedded and trailing zeros, an empty blob, a megabyte, and odd byte counts
  // (7 and 3) that do not fill the last 16-bit unit of the parameter text.
  const std::string values[] = {std::string("\0x\0\0y\x80\0", 7), std::string(), large, "odd"};
  auto insert = Query("INSERT INTO pics VALUES (:id, :data)");
  // Prepared once for the four inserts; between them only the parameter values change.
  insert->Prepare();
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    insert->ParamByName("id")->SetAsInteger(int32_t(i + 1));
    insert->ParamByName("data")->SetAsBlob(values[i]);
    insert->ExecSQL();
    EXPECT_EQ(insert->RowsAffected(), 1);
  }
  insert->UnPrepare();
  auto back = Query("SELECT id, data FROM pics ORDER BY id");
  back->Open();
  size_t row = 0;
  for (back->First(); !back->Eof(); back->Next(), ++row) {
    SCOPED_TRACE(row);
    // Guards the index into values in case more rows come back than were inserted; the count after
    // the loop catches missing ones.
    ASSERT_LT(row, std::size(values));
    // Compared inside EXPECT_TRUE so that a mismatch in the large blob does not print a megabyte
    // of text.
    EXPECT_TRUE(back->FieldByName("data")->AsString() == values[row]);
  }
  EXPECT_EQ(row, std::size(values));
}

TEST_F(QueryComponent, ParamCheckRebuildsOrKeepsTheParameters) {
  auto q = Query("SELECT * FROM t WHERE a = :a AND b = :b");
  q->ParamByName("a")->SetAsInteger(5);
  // The parameters now follow the order of the new text, b, a, c, while a keeps its 5 because
  // values are carried over by name.
  q->SQL().SetText("SELECT * FROM t WHERE b = :b AND a = :a AND c = :c");
  ASSERT_EQ(q->Params().Count(), 3);
  EXPECT_EQ(q->Params()[0]->Name, "b");
  EXPECT_EQ(q->ParamByName("a")->AsInteger(), 5);
  // Text set through SQL() comes back with a line break after each line, which is why CR LF ends
  // it here.
  EXPECT_EQ(q->QueryW(), u"SELECT * FROM t WHERE b = :b AND a = :a AND c = :c\r\n");

  // With the check off, the old three parameters stay although the new text names only :z.
  q->ParamCheck = false;
  q->SQL().SetText("SELECT * FROM t WHERE z = :z");
  EXPECT_EQ(q->Params().Count(), 3);
  EXPECT_EQ(q->Params().FindParam("z"), nullptr);

  // SetQueryW keeps the text as given: QueryW returns it without a line break, while the line list
  // still adds one.
  q->SetQueryW(u"SELECT 1 FROM t");
  EXPECT_EQ(q->SQL().Text(), "SELECT 1 FROM t\r\n");
  EXPECT_EQ(q->QueryW(), u"SELECT 1 FROM t");
}

TEST_F(QueryComponent, AQueryReadFromAFormRunsWithItsStoredParameters) {
  MakeStaff();
  const std::string sql = "SELECT name FROM staff WHERE dept = :dept AND pay >= :least ORDER BY name";
  auto stored = Query(sql);
  stored->ParamByName("dept")->SetAsString("dev");
  stored->ParamByName("least")->SetAsInteger(1300);
  const std::string bytes = StoredParamData(*stored);

  TBmxQuery q(nullptr);
  // Loading has to begin before the text is set, otherwise the text would make its own parameters.
  // The stored ones are read next, and Loaded ends the phase before the query is opened.
  q.Loading();
  q.SetDatabaseName(Path);
  q.SQL().SetText(sql);
  EXPECT_EQ(q.Params().Count(), 0) << "no parameters are made while loading";
  EXPECT_EQ(ReadParamDataOf(q, bytes), "");
  q.Loaded();
  q.Open();
  EXPECT_EQ(RowsOf(q), LiteRows("SELECT name FROM staff WHERE dept = 'dev' AND pay >= 1300 ORDER BY name"));
}

TEST_F(QueryComponent, AMisspelledStatementShowsItsRowUpToTheError) {
  Both("CREATE TABLE t (n INTEGER)");
  auto q = Query("SELECT n\nFROM t WHERE n = = 1");
  try {
    q->Open();
    FAIL() << "no error";
  } catch (const EBrenmoxSQLError& e) {
    EXPECT_EQ(e.ResultCode, -59);
    EXPECT_EQ(e.Row, 2);
    // Columns count from 1, so Column - 1 characters lie before the error. A column above 1 keeps
    // that length positive and the compared piece of the row non-empty.
    ASSERT_GT(e.Column, 1);
    const std::string row = std::string("FROM t WHERE n = = 1").substr(0, size_t(e.Column - 1));
    const std::string head = "The SQL command has an error at row 2, column " + std::to_string(e.Column) + ": \r\n";
    // The message holds the position, then row 2 up to the error, then a line break and further
    // text that ends with a period.
    EXPECT_EQ(e.GetMessage().substr(0, head.size() + row.size() + 2), head + row + "\r\n") << e.GetMessage();
    EXPECT_EQ(e.GetMessage().back(), '.');
  }
  EXPECT_FALSE(q->Prepared());
  // A failed Open must leave no statement behind; the handle is 0 again.
  EXPECT_EQ(q->StmtHandle(), 0);
  EXPECT_THROW(q->ExecSQL(), EBrenmoxSQLError);
  // The statement never got as far as running, so the count is 0.
  EXPECT_EQ(q->RowsAffected(), 0);

  // A statement that fails when it runs leaves RowsAffected at -1.
  auto bad = Query("INSERT INTO t VALUES (:n)");
  bad->ParamByName("n")->SetAsString("not a number");
  EXPECT_THROW(bad->ExecSQL(), EBrenmoxError);
  EXPECT_EQ(bad->StmtHandle(), 0);
}

TEST_F(QueryComponent, ProviderStatementsRunWithPlaceHoldersAndLeaveTheQueryAsItWas) {
  MakeStaff();
  auto q = Query("SELECT name FROM staff WHERE id = :id");
  q->ParamByName("id")->SetAsInteger(2);
  q->Open();
  // Place holders take these by position, x for the first and y for the second. The value "d?v"
  // and the literal 'who?' contain question marks that must survive unreplaced.
  platform::TParams given;
  given.CreateParam(platform::ftString, "x", platform::ptInput)->SetAsString("d?v");
  given.CreateParam(platform::ftInteger, "y", platform::ptInput)->SetAsInteger(1700);
  const int32_t n = q->PSExecuteStatement("UPDATE staff SET dept = ?, name = 'who?' WHERE pay < ?", &given);
  // Pay below 1700 covers the first five rows, 1000 to 1600; Fritz with 1750 is left out.
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(q->QueryW(), u"SELECT name FROM staff WHERE id = :id\r\n");
  ASSERT_EQ(q->Params().Count(), 1);
  EXPECT_EQ(q->ParamByName("id")->AsInteger(), 2);
  // The open query stands on Bert, id 2, and shows the name the provider statement has just
  // written.
  EXPECT_EQ(q->Fields()[0]->AsString(), "who?");
  auto check = Query("SELECT COUNT(*) AS n FROM staff WHERE dept = 'd?v'");
  check->Open();
  EXPECT_EQ(check->Fields()[0]->AsInteger(), 5);

  // A failing statement restores as well.
  EXPECT_THROW(q->PSExecuteStatement("UPDATE nowhere SET a = ?", &given), platform::EDatabaseError);
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(q->QueryW(), u"SELECT name FROM staff WHERE id = :id\r\n");
  EXPECT_TRUE(q->PSIsSQLBased());
  EXPECT_EQ(q->PSGetQuoteChar(), "");
}

TEST_F(QueryComponent, UnboundParametersFollowTheDataSource) {
  MakeStaff();
  platform::testing::ToyDataSet master(nullptr, {{"dept", platform::ftString, 10}});
  master.Open();
  // The master's field has the same name as the parameter :dept; that is how the query finds the
  // value.
  master.AddRow({platform::Variant::FromString("dev")});
  master.AddRow({platform::Variant::FromString("hr")});
  master.First();
  platform::TDataSource source(nullptr);
  source.SetDataSet(&master);
  auto q = Query("SELECT name FROM staff WHERE dept = :dept ORDER BY name");
  q->SetName("Detail");
  q->SetDataSource(&source);
  q->Open();
  EXPECT_EQ(RowsOf(*q), LiteRows("SELECT name FROM staff WHERE dept = 'dev' ORDER BY name"));
  master.Next();
  // Moving the master is enough: the query shows the hr rows without being closed and opened by
  // the test.
  EXPECT_EQ(RowsOf(*q), LiteRows("SELECT name FROM staff WHERE dept = 'hr' ORDER BY name"));

  // A bound parameter keeps its value.
  q->ParamByName("dept")->SetAsString("ops");
  master.First();
  EXPECT_EQ(RowsOf(*q), LiteRows("SELECT name FROM staff WHERE dept = 'ops' ORDER BY name"));

  // A source that follows the query itself is refused.
  platform::TDataSource own(nullptr);
  // This source has the query as its data set; using it as the query's own source would make the
  // query wait on itself.
  own.SetDataSet(q.get());
  EXPECT_EQ(QueryMessageOf([&] { q->SetDataSource(&own); }),
            "Detail: DataSource property of query Detail refers to a data source that is itself linked to Detail");
  q->Close();
  // Detached while the source and the master still exist, as both are locals of this test.
  q->SetDataSource(nullptr);
}

}  // namespace
}  // namespace brenmox::testing
