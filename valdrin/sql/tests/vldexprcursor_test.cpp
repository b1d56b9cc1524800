// Expressions on the records of a cursor: filters and Locate against a
// model of the same rows, BLOB fields read through streams, fields found by
// their table or their visible name, values that outlive their record
// buffer, and default values such as CURRENT_DATE on a new record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "valdrin/foundation/tests/vldtestcodes.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/sql/tests/vldsqltestsupport.h"
#include "valdrin/storage/tests/vldtestsession.h"
#include "valdrin/storage/vldfieldmanager.h"

namespace valdrin {
namespace {

using testing::TTestCursor;
using vldexpressions::TVldExpression;

// One row of the model; nullopt is null.
struct Row {
  std::optional<int32_t> Id;
  // Also the source of the wide column WNAME, so NAME and WNAME are null in the same rows and hold
  // the same text.
  std::optional<std::string> Name;
  std::optional<double> Amount;
  std::optional<int32_t> Day;  // days since 2008-01-01
  // Ends in 'x' or 'y' when present, so it is never empty and a test may call back() on it.
  std::optional<std::string> Memo;
};

// Day 0 is 2008-01-01. 2008 is a leap year, so day 31 is February 1 and day 60 is March 1.
double DayDate(int32_t day) { return EncodeDate(2008, 1, 1) + day; }

// Every row is generated once and stored twice, in Rows for the model and in Cursor for the
// engine. A test compares the row numbers the two sides select. The test framework builds a new
// fixture for each test, so a test may change records or apply a projection without affecting the
// others.
class CursorRows : public ::testing::Test {
protected:
  CursorRows()
      : Cursor({{"ID", aftInteger, 0},
                {"NAME", aftString, 12},
                {"AMOUNT", aftDouble, 0},
                {"SHIPPED", aftDate, 0},
                {"MEMO", aftMemo, 0},
                {"WNAME", aftWideString, 12}}) {
    // The fixed seed gives the same rows on every run of a build, so a failing condition can be
    // reproduced.
    std::mt19937 random(20080612);
    // Returns 0 to n - 1. Used as a condition it fails about once in n, which is how nulls arise:
    // pick(10) leaves about one ID in ten null.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int i = 0; i < 300; ++i) {
      Row row;
      // IDs lie in 0 to 49 over 300 rows, so many repeat and a search has to choose the first of
      // several matches.
      if (pick(10)) row.Id = pick(50);
      if (pick(8)) {
        std::string name;
        // One to six letters from 'a' to 'e'. A name that is present is never empty, has no
        // upper-case letter and no star, and fits the 12 characters of both name columns; several
        // tests rely on this.
        for (int k = 0, n = 1 + pick(6); k < n; ++k) name.push_back(static_cast<char>('a' + pick(5)));
        row.Name = name;
      }
      // Tenths from 0.0 to 199.9. The value 50.5 used by a filter is exact in binary, so 505 /
      // 10.0 equals the literal.
      if (pick(6)) row.Amount = pick(2000) / 10.0;
      // Up to day 399, which is 2009-02-03, so the dates reach into a second February.
      if (pick(7)) row.Day = pick(400);
      // One to 300 characters, with about two in three ending in "x".
      if (pick(4)) row.Memo = std::string(static_cast<size_t>(pick(300)), 'm') + (pick(3) ? "x" : "y");
      Rows.push_back(row);
      std::vector<uint8_t>& record = Cursor.AddRecord();
      TVldVariant v;
      // The variant is shared by all fields of the row, so it is cleared first; otherwise a null
      // field would receive the previous field's value. fill runs only for a present value because
      // it dereferences the optional.
      auto set = [&](const char* field, auto&& fill, bool present) {
        v.Clear();
        if (present) fill();
        Cursor.Set(record, field, v);
      };
      set("ID", [&] { v.SetDataAsSignedInt32(*row.Id); }, row.Id.has_value());
      set("NAME", [&] { v.SetDataAsString(*row.Name); }, row.Name.has_value());
      set("AMOUNT", [&] { v.SetDataAsDouble(*row.Amount); }, row.Amount.has_value());
      set("SHIPPED", [&] { v.SetDataAsTDate(DayDate(*row.Day)); }, row.Day.has_value());
      set("MEMO", [&] { v.SetDataAsString(*row.Memo); }, row.Memo.has_value());
      set("WNAME", [&] { v.SetDataAsWideString(platform::AnsiToWide(*row.Name)); }, row.Name.has_value());
    }
  }

  // Row numbers in ascending order, the form in which Cursor.Matching's result is compared.
  std::vector<size_t> Model(const std::function<bool(const Row&)>& test) const {
    std::vector<size_t> found;
    for (size_t i = 0; i < Rows.size(); ++i)
      if (test(Rows[i])) found.push_back(i);
    return found;
  }

  // at(0) raises std::out_of_range when no row fits, so a test stops there rather than going on
  // with an invalid row number.
  size_t First(const std::function<bool(const Row&)>& test) const { return Model(test).at(0); }

  // A new expression is parsed on every call, so no options or state carry over from one filter to
  // the next. Errors pass through to the caller, which lets a test check their codes.
  std::vector<size_t> Filter(const std::string& text, bool caseInsensitive = false, bool partial = false) {
    TVldExpression expression;
    expression.ParseForFilter(&Cursor, text, caseInsensitive, partial);
    return Cursor.Matching(expression);
  }

  // The first record Locate finds, or -1.
  int64_t Locate(const std::string& fields, const std::vector<platform::Variant>& values, bool ci = false,
                 bool partial = false) {
    // Field names are separated by ";" and take the values by position. All matching records are
    // collected and the first one is returned.
    TVldExpression expression;
    expression.ParseForLocate(&Cursor, fields, values, ci, partial);
    const std::vector<size_t> found = Cursor.Matching(expression);
    return found.empty() ? -1 : static_cast<int64_t>(found[0]);
  }

  TTestCursor Cursor;
  // Rows[i] describes record i of Cursor, because the constructor adds both in the same pass of
  // its loop. Comparing row numbers depends on this.
  std::vector<Row> Rows;
};

TEST_F(CursorRows, FiltersSelectWhatTheModelSelects) {
  // The model spells out what each condition does with nulls, and this differs by form: a null ID
  // fails ID NOT IN, while a null NAME passes NAME NOT LIKE. COALESCE with a null AMOUNT and ID 45
  // gives 45 > 40, true; with both null it gives 0, false. In the CASE filter a null ID takes the
  // ELSE branch and matches, while ID 30 yields NAME, which never equals 'zz'.
  const struct {
    const char* Text;
    std::function<bool(const Row&)> Test;
  } cases[] = {
      {"AMOUNT > 50", [](const Row& r) { return r.Amount && *r.Amount > 50; }},
      {"AMOUNT <> 50.5", [](const Row& r) { return r.Amount && *r.Amount != 50.5; }},
      // A text compared with a constant sorts nulls low.
      {"NAME < 'c'", [](const Row& r) { return !r.Name || *r.Name < "c"; }},
      {"NAME >= 'c'", [](const Row& r) { return r.Name && *r.Name >= "c"; }},
      {"NAME <> 'ab'", [](const Row& r) { return !r.Name || *r.Name != "ab"; }},
      {"NAME LIKE 'ab%'", [](const Row& r) { return r.Name && r.Name->rfind("ab", 0) == 0; }},
      {"NAME LIKE 'a_c%'", [](const Row& r) { return r.Name && r.Name->size() >= 3 && (*r.Name)[0] == 'a' &&
                                                     (*r.Name)[2] == 'c'; }},
      {"NAME LIKE '%cd%'", [](const Row& r) { return r.Name && r.Name->find("cd") != std::string::npos; }},
      {"NAME NOT LIKE '%cd%'", [](const Row& r) { return !r.Name || r.Name->find("cd") == std::string::npos; }},
      {"NAME = ''", [](const Row& r) { return !r.Name; }},
      {"ID IN (1, 5, 7) OR AMOUNT IS NULL",
       [](const Row& r) { return (r.Id && (*r.Id == 1 || *r.Id == 5 || *r.Id == 7)) || !r.Amount; }},
      {"ID NOT IN (1, 5, 7)", [](const Row& r) { return r.Id && *r.Id != 1 && *r.Id != 5 && *r.Id != 7; }},
      {"ID * 2 + 1 > AMOUNT", [](const Row& r) { return r.Id && r.Amount && *r.Id * 2 + 1 > *r.Amount; }},
      // A comparison is never null: with a null AMOUNT it is false, so NOT
      // makes it true.
      {"ID BETWEEN 10 AND 20 AND NOT (AMOUNT < 100)",
       [](const Row& r) { return r.Id && *r.Id >= 10 && *r.Id <= 20 && !(r.Amount && *r.Amount < 100); }},
      {"SHIPPED >= DATE '2008-03-01' AND SHIPPED < DATE '2008-04-01'",
       [](const Row& r) { return r.Day && DayDate(*r.Day) >= EncodeDate(2008, 3, 1) &&
                                 DayDate(*r.Day) < EncodeDate(2008, 4, 1); }},
      {"EXTRACT(MONTH FROM SHIPPED) = 2", [](const Row& r) {
         // The year is not looked at, so days 31 to 59 (February 2008) and 397 to 399 (February
         // 2009) both match.
         int y, m, d;
         if (!r.Day) return false;
         DecodeDate(DayDate(*r.Day), y, m, d);
         return m == 2;
       }},
      {"UPPER(NAME) = 'ABC'", [](const Row& r) { return r.Name && *r.Name == "abc"; }},
      {"LENGTH(NAME) = 3 AND SUBSTRING(NAME, 2, 1) = 'b'",
       [](const Row& r) { return r.Name && r.Name->size() == 3 && (*r.Name)[1] == 'b'; }},
      {"COALESCE(AMOUNT, ID, 0) > 40",
       [](const Row& r) { return (r.Amount ? *r.Amount : r.Id ? *r.Id : 0) > 40; }},
      {"CASE WHEN ID > 25 THEN NAME ELSE 'zz' END = 'zz'",
       [](const Row& r) { return !(r.Id && *r.Id > 25) || (r.Name && *r.Name == "zz"); }},
      {"MEMO LIKE '%x'", [](const Row& r) { return r.Memo && r.Memo->back() == 'x'; }},
      {"WNAME = 'abc' OR WNAME LIKE 'e%'",
       [](const Row& r) { return r.Name && (*r.Name == "abc" || (*r.Name)[0] == 'e'); }},
      {"(ID = 3 OR ID = 4) AND NAME IS NOT NULL",
       [](const Row& r) { return r.Id && (*r.Id == 3 || *r.Id == 4) && r.Name; }},
  };
  // The whole lists are compared, so a missing, an extra or a misplaced row fails, and the
  // filter's text is printed with the failure.
  for (const auto& c : cases) EXPECT_EQ(Filter(c.Text), Model(c.Test)) << c.Text;
  EXPECT_EQ(Cursor.OpenBlobStreams, 0) << "every BLOB stream is closed again";
}

TEST_F(CursorRows, FilterOptionsFoldCaseAndCompareByPrefix) {
  // All names are lower-case, so 'ABC' can match only when case is folded; the next line confirms
  // that it finds nothing without the option.
  EXPECT_EQ(Filter("NAME = 'ABC'", true), Model([](const Row& r) { return r.Name && *r.Name == "abc"; }));
  EXPECT_TRUE(Filter("NAME = 'ABC'", false).empty());
  // With the partial option a trailing star makes the constant a prefix: 'ab*' selects "ab" and
  // "abc" but not "cab".
  EXPECT_EQ(Filter("NAME = 'ab*'", false, true),
            Model([](const Row& r) { return r.Name && r.Name->rfind("ab", 0) == 0; }));
  EXPECT_TRUE(Filter("NAME = 'ab*'", false, false).empty()) << "without the option the star is a character";
  // Case folding applies to LIKE patterns as well as to plain comparisons.
  EXPECT_EQ(Filter("NAME LIKE 'AB%'", true),
            Model([](const Row& r) { return r.Name && r.Name->rfind("ab", 0) == 0; }));
}

TEST_F(CursorRows, UnknownFieldsAreReportedWhenParsed) {
  std::string message;
  EXPECT_EQ(CodeOf([&] { Filter("NOSUCH = 1"); }, &message), 30115);
  // Only this part of the message is compared, so text around it may change.
  EXPECT_NE(message.find("Field 'NOSUCH' not found"), std::string::npos);
}

TEST_F(CursorRows, LocateFindsTheFirstMatchingRecord) {
  // Unlike First, this returns -1 when no row fits, the same answer as Locate, so the two can be
  // compared directly.
  auto first = [&](const std::function<bool(const Row&)>& test) -> int64_t {
    const std::vector<size_t> found = Model(test);
    return found.empty() ? -1 : static_cast<int64_t>(found[0]);
  };
  // Requires all three values so that the dereferences below are valid. The sample need not be the
  // first row with its name or its ID, so each expectation searches the model again instead of
  // using the sample's row number.
  const Row& sample = Rows[First([](const Row& r) { return r.Name && r.Id && r.Day; })];
  const std::string name = *sample.Name;
  const int32_t id = *sample.Id;
  // An empty optional never equals a string, so the comparison needs no separate check for null.
  EXPECT_EQ(Locate("NAME", {platform::Variant::FromString(name)}),
            first([&](const Row& r) { return r.Name == name; }));
  EXPECT_EQ(Locate("ID", {platform::Variant(id)}), first([&](const Row& r) { return r.Id == id; }));
  // The names differ in case from the columns ID and NAME and must still be found; a record has to
  // match both keys.
  EXPECT_EQ(Locate("id;Name", {platform::Variant(id), platform::Variant::FromString(name)}),
            first([&](const Row& r) { return r.Id == id && r.Name == name; }));
  EXPECT_EQ(Locate("ID", {platform::Variant::Null()}), first([](const Row& r) { return !r.Id; }))
      << "a null key finds a null field";
  EXPECT_EQ(Locate("NAME", {platform::Variant::FromString("AB")}, true),
            first([](const Row& r) { return r.Name == "ab"; }));
  // For Locate the partial option alone makes the key a prefix; no star is needed as in a filter.
  EXPECT_EQ(Locate("NAME", {platform::Variant::FromString("ab")}, false, true),
            first([](const Row& r) { return r.Name && r.Name->rfind("ab", 0) == 0; }));
  EXPECT_EQ(Locate("NAME", {platform::Variant(std::u16string(u"ab"))}),
            first([](const Row& r) { return r.Name == "ab"; }))
      << "a wide key meets a narrow field as narrow text";
  const int32_t day = *sample.Day;
  EXPECT_EQ(Locate("SHIPPED", {platform::Variant(DayDate(day))}), first([&](const Row& r) { return r.Day == day; }))
      << "a number for a date is the platform's date-time";
  // Generated IDs end at 49, so 1000 is certain to be absent.
  EXPECT_EQ(Locate("ID", {platform::Variant(int32_t{1000})}), -1);

  std::string message;
  EXPECT_EQ(CodeOf([&] { Locate("ID;NAME", {platform::Variant(1)}); }, &message), 30112);
  EXPECT_NE(message.find("Count of FieldNames (2) not equal counts of KeyValues (1)"), std::string::npos);
}

TEST_F(CursorRows, SingleFieldTestsCompareWithNullsLow) {
  TVldVariant limit;
  limit.SetDataAsDouble(150);
  TVldExpression expression;
  // Here a null AMOUNT counts as below 150. In a filter's text, AMOUNT < 100 is false for a null.
  expression.ParseForIsAnyRecordMatchCondition(&Cursor, "AMOUNT", doLT, limit);
  EXPECT_EQ(Cursor.Matching(expression), Model([](const Row& r) { return !r.Amount || *r.Amount < 150; }));
}

TEST_F(CursorRows, AFieldIsFoundByItsTableNameAndByItsVisibleName) {
  Cursor.ApplyProjection({"ID", "NAME"}, {"", "CUSTOMER"});
  const std::vector<size_t> byTable = Filter("NAME = 'ab'");
  EXPECT_EQ(Filter("CUSTOMER = 'ab'"), byTable);
  EXPECT_EQ(byTable, Model([](const Row& r) { return r.Name == "ab"; }));
  // Equal results could come from different fields holding the same text, so the parsed trees are
  // compared too: both names must resolve to the same field number. The reference casts raise
  // std::bad_cast if the left operand is not a field node.
  TVldExpression a, b;
  a.ParseForFilter(&Cursor, "NAME = 'x'", false, false);
  b.ParseForFilter(&Cursor, "CUSTOMER = 'x'", false, false);
  EXPECT_EQ(dynamic_cast<TVldExprNodeField&>(*a.RootNode->Operands[0]).FieldNo,
            dynamic_cast<TVldExprNodeField&>(*b.RootNode->Operands[0]).FieldNo);
}

TEST_F(CursorRows, NullFlagWinsOverTheBytesInTheBuffer) {
  std::vector<uint8_t>& record = Cursor.Records[0];
  TVldVariant v;
  v.SetDataAsSignedInt32(42);
  Cursor.Set(record, "ID", v);
  // Set after the value is stored, so the buffer holds the bytes of 42 and a null flag at the same
  // time.
  SetNullFlag(true, Cursor.FieldNo("ID"), record.data());
  TVldExpression expression;
  expression.ParseForFilter(&Cursor, "ID IS NULL", false, false);
  std::vector<uint8_t> scratch = record;
  expression.AssignCursorBuffer(scratch.data(), false);
  EXPECT_TRUE(expression.GetResult());
}

TEST_F(CursorRows, ComputedValuesOutliveTheRecordBuffer) {
  // Records k + 1 and k + 2 are used as well, so the row found must not be one of the last two.
  const size_t k = First([](const Row& r) { return r.Name.has_value(); });
  TVldLexer lexer("CASE WHEN TRUE THEN NAME END", nullptr);
  // The lexer starts before its first command, so without this call there is no current command to
  // take tokens from.
  lexer.GetNextCommand();
  TVldExpression expression;
  // This parse is not handed the cursor as ParseForFilter is, so the cursor must be set first for
  // NAME to be found.
  expression.Cursor = &Cursor;
  expression.ParseForValueExpression(nullptr, &lexer);
  // A separate heap copy, so that the test can overwrite and free it without touching the cursor's
  // own record.
  auto scratch = std::make_unique<std::vector<uint8_t>>(Cursor.Records[k]);
  expression.AssignCursorBuffer(scratch->data(), false);
  const TVldVariant* value = expression.GetValue(true);
  EXPECT_EQ(value->GetDataAsString(), *Rows[k].Name);
  // The buffer moves on to another record and is then freed: the value
  // computed from it stays what it was.
  std::memcpy(scratch->data(), Cursor.Records[k + 1].data(), scratch->size());
  EXPECT_EQ(value->GetDataAsString(), *Rows[k].Name);
  std::vector<uint8_t> next = Cursor.Records[k + 2];
  // The expression is moved to the new buffer before the old one is freed, so it never refers to
  // released memory.
  expression.AssignCursorBuffer(next.data(), false);
  scratch.reset();
  // Assigning a buffer does not change a value already handed out; the next GetValue computes from
  // the new record. A null NAME then reads as empty text, hence the value_or.
  EXPECT_EQ(value->GetDataAsString(), *Rows[k].Name);
  EXPECT_EQ(expression.GetValue(true)->GetDataAsString(), Rows[k + 2].Name.value_or(""));
}

// --- Default values ----------------------------------------------------------------

class DefaultValues : public ::testing::Test {
protected:
  DefaultValues() : Manager(nullptr) {
    RegisterVldSQLExpressions();
    // The clock in use before is kept so that the destructor can put it back.
    Previous = platform::SetClock(&Clock);
  }
  ~DefaultValues() override {
    // The destructor's body runs before the members are destroyed, so the platform lets go of
    // Clock while it still exists.
    platform::SetClock(Previous);
    SetVldSQLServices({});
  }
  // Every default is given as text, whatever the field's type, and it must be stored before the
  // call that decides whether it needs an expression. The caller may keep the returned reference
  // while adding more fields.
  TVldFieldDef& Add(const char* name, TVldAdvancedFieldType type, int32_t size, const char* defaultText) {
    TVldFieldDef* def = Manager.GetFieldDefs().AddCreated();
    def->Name = name;
    def->SetFieldDefDataType(type, size);
    def->DefaultValue.SetDataAsString(defaultText);
    def->CreateDefaultValueExprIfNeeded();
    return *def;
  }

  platform::ManualClock Clock{EncodeDate(2008, 6, 12) + EncodeTime(9, 30, 0, 0)};
  platform::Clock* Previous = nullptr;
  TVldBaseFieldManager Manager;
  testing::TTestSession Session;
};

TEST_F(DefaultValues, ExpressionDefaultsAreEvaluatedForEachNewRecord) {
  const TVldFieldDef& created = Add("CREATED", aftDate, 0, "CURRENT_DATE");
  const TVldFieldDef& stamp = Add("STAMP", aftDateTime, 0, "SYSDATE");
  const TVldFieldDef& sum = Add("SUM", aftInteger, 0, "1 + 2");
  const TVldFieldDef& label = Add("LABEL", aftString, 10, "abc");
  EXPECT_NE(created.DefaultValueExpression, nullptr);
  EXPECT_NE(stamp.DefaultValueExpression, nullptr);
  EXPECT_EQ(label.DefaultValueExpression, nullptr) << "a constant stays a constant";
  // Must follow the last Add and precede the use of the record size and the field offsets below.
  Manager.RecalcFieldOffsets();

  // Filled with 0xFF so that a byte the defaults fail to write does not pass for a zero.
  std::vector<uint8_t> record(static_cast<size_t>(Manager.GetFieldDefs().GetMemoryRecordBufferSize()), 0xFF);
  Manager.ApplyDefaultValuesToRecordBuffer(Session, record.data());
  // no is the field's position in the order of the Add calls, from 0. The record is read at each
  // call, so the same helper also sees the second round of defaults.
  auto field = [&](const TVldFieldDef& def, int32_t no) {
    TVldVariant value;
    EXPECT_FALSE(CheckNullFlag(no, record.data()));
    value.SetData(record.data() + def.MemoryOffset, def.MemorySize, def.BaseType, true);
    return value.GetDataAsString();
  };
  EXPECT_EQ(field(created, 0), "2008-06-12");
  EXPECT_EQ(field(stamp, 1), "2008-06-12 09:30:00");
  EXPECT_EQ(field(sum, 2), "3");
  EXPECT_EQ(field(label, 3), "abc");

  // One day in milliseconds: 24 * 60 * 60 * 1000. The fields are not defined again, so the new
  // date shows that the expression is evaluated at each application.
  Clock.Advance(86400000);
  Manager.ApplyDefaultValuesToRecordBuffer(Session, record.data());
  EXPECT_EQ(field(created, 0), "2008-06-13") << "the next record gets the next day";
}

TEST_F(DefaultValues, OnlyTextsThatComputeSomethingAreExpressions) {
  // Parsing and counting as an expression are separate questions: 42 and the bare word abc parse
  // but remain constants, while the quoted 'abc' is an expression. "1; 2" fails as two commands
  // and "1 2" because a token follows the complete value.
  const struct {
    const char* Text;
    bool Parses;
    bool NonConstant;
  } cases[] = {
      {"CURRENT_DATE", true, true}, {"1 + 2", true, true},     {"42", true, false},
      {"'abc'", true, true},        {"abc", true, false},      {"UPPER(abc)", true, false},
      {"1; 2", false, false},       {"'unterminated", false, false}, {"1 2", false, false},
      {"AND", false, false},        {"ROWNUM", true, true},
  };
  for (const auto& c : cases) {
    TVldExpression expression;
    // Bad text is reported by the result, not by an exception, even where the lexer itself raises,
    // as for the unterminated quote.
    EXPECT_EQ(expression.TryParseForDefaultValueExpression(c.Text), c.Parses) << c.Text;
    TVldVariant value;
    value.SetDataAsString(c.Text);
    EXPECT_EQ(vldexpressions::IsNonConstantExpression(value), c.NonConstant) << c.Text;
  }
  // A default that is already a number is a constant; the texts above are the ones that can hold
  // an expression.
  TVldVariant number;
  number.SetDataAsSignedInt32(5);
  EXPECT_FALSE(vldexpressions::IsNonConstantExpression(number));
}

}  // namespace
}  // namespace valdrin
