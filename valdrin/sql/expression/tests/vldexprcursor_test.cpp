// Expressions on the records of a table of the in-memory database, asked
// through the table data's own search: filters (the cursor stepping
// through its view, both ways, and the view's count) and Locate (in the
// store's order and in an index's) against a model of the same rows,
// single-field tests, BLOB fields read through the table's streams, fields
// found by their table or their visible name, values that outlive their
// record buffer, and default values such as CURRENT_DATE on a new record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "valdrin/foundation/tests/vldtestcodes.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/storage/tests/vldtestsession.h"
#include "valdrin/storage/tests/vldtesttable.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldmemengine.h"

namespace valdrin {
namespace {

using vldexpressions::TVldExpression;

// One row of the model; nullopt is null.
struct Row {
  // When set, 0 to 49 as SetUp draws it, so a key such as 1000 is sure to find nothing.
  std::optional<int32_t> Id;
  // Fills both NAME and WNAME. When set it has one to six letters from a to e and is never empty,
  // so a test may read its first character once it knows the name is there.
  std::optional<std::string> Name;
  std::optional<double> Amount;
  std::optional<int32_t> Day;  // days since 2008-01-01
  // When set it ends in x or y and is never empty, which lets a predicate call back() on it.
  std::optional<std::string> Memo;
};

// Day 0 is 2008-01-01. As 2008 is a leap year, day 60 is 2008-03-01 (31 + 29 days) and the largest
// day drawn, 399, falls on 2009-02-03.
double DayDate(int32_t day) { return EncodeDate(2008, 1, 1) + day; }

// The values serve as field numbers, so their order must stay that of kColumns and of the types
// list in SetUp.
enum : int32_t { kId, kName, kAmount, kShipped, kMemo, kWName };
const char* const kColumns[] = {"ID", "NAME", "AMOUNT", "SHIPPED", "MEMO", "WNAME"};

// The cursor layer as far as expressions ask for it: the record's BLOB
// values come from the table's streams.
class TTableCursor : public testing::TTestCursor {
public:
  // The cursor keeps the stream and the caller gets a bare pointer, valid until the field's stream
  // is closed or opened again. Expressions ask by visible number while the table wants its own
  // field number, hence the step through BaseFieldNo. Each open adds one to the count, even when
  // it replaces a stream not yet closed, so a missed close leaves the count above zero.
  TVldStream* InternalCreateBlobStream(bool, bool, int32_t VisibleNo, TVldBLOBOpenMode Mode, bool) override {
    const int32_t fieldNo = FieldDefs->GetFieldDef(VisibleNo)->BaseFieldNo;
    std::unique_ptr<TVldStream>& stream = Streams[VisibleNo];
    stream = Table->InternalCreateBlobStream(*this, false, fieldNo, Mode);
    ++OpenBlobStreams;
    return stream.get();
  }
  void InternalCloseBLOB(int32_t VisibleNo) override {
    // Erasing gives 0 when the field has no open stream, so a surplus close does not lower the
    // count and cannot hide a missed one.
    if (Streams.erase(VisibleNo)) --OpenBlobStreams;
  }

  TVldTableData* Table = nullptr;
  // Keyed by visible field number, with at most one stream for a field at a time.
  std::map<int32_t, std::unique_ptr<TVldStream>> Streams;
  int32_t OpenBlobStreams = 0;
};

// Holds the same rows twice: as records of the table and as Rows, the model. Insert adds to both
// and notes in RowOfSlot which record belongs to which row, so what a search finds can be given as
// row numbers and compared with what a C++ predicate picks from Rows.
class TableRows : public ::testing::Test {
protected:
  void SetUp() override {
    Database.ConnectSession(Session);
    Cursor.Session = &Session;
    Cursor.TableName = "ROWS";
    TVldFieldDefs fields;
    const struct {
      TVldAdvancedFieldType Type;
      int32_t Size;
    } types[] = {{aftInteger, 0}, {aftString, 12}, {aftDouble, 0}, {aftDate, 0}, {aftMemo, 0}, {aftWideString, 12}};
    for (int32_t i = 0; i < 6; ++i) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = kColumns[i];
      def->SetFieldDefDataType(types[i].Type, types[i].Size);
    }
    // The longest memo drawn has 300 characters (299 times m and the final letter), less than one
    // block before compression.
    TVldFieldDef& memo = *fields.GetFieldDef(kMemo);
    memo.BLOBBlockSize = 512;
    memo.BLOBCompressionAlgorithm = acaZLIB;
    memo.BLOBCompressionLevel = 1;
    TVldIndexDefs indexes;
    TVldIndexDef* byId = indexes.AddCreated();
    byId->Name = "IX_ID";
    byId->AssignByNames({"ID"}, {"ASC"}, {""});
    TVldConstraintDefs constraints;
    Table = Database.FindOrCreateTableData(&Cursor, "ROWS");
    Table->CreateTable(Cursor, fields, indexes, constraints);
    Table->OpenTable(Cursor);
    // Comes after OpenTable and before anything touches the record buffers or the projection, both
    // of which the rest of SetUp relies on.
    Cursor.Attach(*Table);
    Cursor.Table = Table;
    // All six columns in table order with no visible names of their own, so visible and table
    // field numbers agree until a test applies another projection.
    Cursor.ApplyProjection({kColumns, kColumns + 6}, std::vector<std::string>(6));
    // Taken from the table's own index definitions rather than from the local list that was handed
    // to CreateTable.
    IndexID = Table->GetIndexManager()->GetIndexDefs().GetIndexDefByName("IX_ID")->ObjectID;

    // The seed is fixed, so a failing case comes back with the same rows when the same build runs
    // again.
    std::mt19937 random(20080612);
    // Gives 0 to n - 1. Used as a condition it fails for 0 alone: pick(10) leaves about one ID in
    // ten null.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int i = 0; i < 300; ++i) {
      Row row;
      if (pick(10)) row.Id = pick(50);
      if (pick(8)) {
        std::string name;
        // The length is drawn once, in the loop's initialiser. The small alphabet makes repeated
        // names and shared prefixes such as "ab" likely among 300 rows.
        for (int k = 0, n = 1 + pick(6); k < n; ++k) name.push_back(static_cast<char>('a' + pick(5)));
        row.Name = name;
      }
      // Tenths from 0.0 to 199.9. A constant such as 50.5 can therefore meet an equal stored
      // value, as 505 / 10.0 gives exactly that double.
      if (pick(6)) row.Amount = pick(2000) / 10.0;
      if (pick(7)) row.Day = pick(400);
      // Two memos in three end in x and the others in y, so a pattern on the last character has to
      // read the BLOB to its end.
      if (pick(4)) row.Memo = std::string(static_cast<size_t>(pick(300)), 'm') + (pick(3) ? "x" : "y");
      Insert(row);
    }
  }
  // The table is closed while its session is still connected, the reverse of the order in SetUp.
  void TearDown() override {
    Table->CloseTable(Cursor);
    Database.DisconnectSession(Session);
  }

  // The row's values into the cursor's record, as the cursor layer stores
  // them; a null value sets the null flag only.
  void Fill(const Row& row) {
    TVldVariant v;
    // The value is read inside the callback, which runs for a present value only, so an empty
    // optional is never dereferenced. One variant serves all the fields and is cleared each time,
    // so a null field does not inherit the value of the field before it.
    const auto set = [&](int32_t field, auto&& fill, bool present) {
      v.Clear();
      if (present) fill();
      Cursor.SetFieldValue(v, field, true);
    };
    set(kId, [&] { v.SetDataAsSignedInt32(*row.Id); }, row.Id.has_value());
    set(kName, [&] { v.SetDataAsString(*row.Name); }, row.Name.has_value());
    set(kAmount, [&] { v.SetDataAsDouble(*row.Amount); }, row.Amount.has_value());
    set(kShipped, [&] { v.SetDataAsTDate(DayDate(*row.Day)); }, row.Day.has_value());
    set(kWName, [&] { v.SetDataAsWideString(platform::AnsiToWide(*row.Name)); }, row.Name.has_value());
    if (row.Memo) {
      // A memo takes two steps: its text goes into a stream opened for writing, and the stream is
      // then stored in the record buffer. Both must happen before InsertRecord takes the buffer.
      std::unique_ptr<TVldStream> stream = Table->InternalCreateBlobStream(Cursor, true, kMemo, bomWrite);
      stream->Write(row.Memo->data(), static_cast<int64_t>(row.Memo->size()));
      Table->WriteBLOBFieldToRecordBuffer(Cursor, kMemo, dynamic_cast<TVldBlobValueStream&>(*stream));
    } else {
      SetNullFlag(true, kMemo, Cursor.CurrentRecordBuffer);
    }
  }

  void Insert(const Row& row) {
    // Starts from zero bytes, so no value or flag of the record last held in the buffer gets into
    // the new one.
    std::memset(Cursor.CurrentRecordBuffer, 0, static_cast<size_t>(Cursor.RecordBufferSize));
    Fill(row);
    ASSERT_TRUE(Table->InsertRecord(Cursor));
    // Must come before the push_back: the size of Rows is still the index the new row is about to
    // get, for example 0 for the first.
    RowOfSlot[Cursor.CurrentRecordID.PageNo] = Rows.size();
    Rows.push_back(row);
  }

  // Puts the cursor on the row's record and reads it.
  void Position(size_t row) {
    // Searches by value, as the map runs from slot to row. A row number that was never inserted
    // leaves the cursor's record ID unchanged.
    for (const auto& [slot, index] : RowOfSlot)
      if (index == row) Cursor.CurrentRecordID = {slot, 0};
    // The cursor may still stand before the first or after the last record from an earlier walk;
    // grmCurrent is meant to read the record set above.
    Cursor.BeforeFirst = Cursor.AfterLast = false;
    ASSERT_EQ(Table->GetRecordBuffer(Cursor, grmCurrent), grrOK);
  }

  // Throws for a record that Insert did not add, so a search that lands on an unknown slot fails
  // the test instead of giving a wrong row.
  size_t Current() const { return RowOfSlot.at(Cursor.CurrentRecordID.PageNo); }

  // The row numbers come in ascending order, that is in order of insertion. Comparing them with
  // View as vectors thus also checks that the store steps through its records in that order.
  std::vector<size_t> Model(const std::function<bool(const Row&)>& test) const {
    std::vector<size_t> found;
    for (size_t i = 0; i < Rows.size(); ++i)
      if (test(Rows[i])) found.push_back(i);
    return found;
  }

  // Throws when no row passes, so a test that needs a sample row cannot go on without one.
  size_t First(const std::function<bool(const Row&)>& test) const { return Model(test).at(0); }

  // The rows of the cursor's view under the filter in the store's order:
  // stepped forward, which must agree with stepping backward and with the
  // view's count.
  std::vector<size_t> View(std::unique_ptr<TVldExpression> filter) {
    // The cursor owns the filter for the length of the walk; it is dropped below, so later
    // positioning and searches do not run under it.
    Cursor.FilterExpression = std::move(filter);
    // -1 stands for no index, which gives the store's own order.
    Cursor.CurrentIndexID = -1;
    Cursor.DisableRecordBitmap();
    std::vector<size_t> forward, backward;
    // Standing before the first record makes the first grmNext give the first match. The backward
    // walk likewise starts after the last one.
    Cursor.BeforeFirst = true;
    Cursor.AfterLast = false;
    while (Table->GetRecordBuffer(Cursor, grmNext) == grrOK) forward.push_back(Current());
    Cursor.BeforeFirst = false;
    Cursor.AfterLast = true;
    while (Table->GetRecordBuffer(Cursor, grmPrior) == grrOK) backward.push_back(Current());
    // Brought into forward order, so the two walks must agree on sequence as well as on content.
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
    EXPECT_EQ(Table->GetRecordCount(Cursor), static_cast<int64_t>(forward.size()));
    Cursor.FilterExpression.reset();
    Cursor.DisableRecordBitmap();
    return forward;
  }

  // Parsing comes before View touches the cursor, so a text that does not parse throws with the
  // cursor as it was.
  std::vector<size_t> Filter(const std::string& text, bool caseInsensitive = false, bool partial = false) {
    auto expression = std::make_unique<TVldExpression>();
    expression->ParseForFilter(&Cursor, text, caseInsensitive, partial);
    return View(std::move(expression));
  }

  // The row Locate lands on, or -1 when it finds none (the cursor then
  // stays on the row it was on).
  int64_t Locate(TVldExpression& expression, int32_t index = -1) {
    // Starts from the middle, row 150 of 300. A search that began at the cursor instead of at the
    // start would miss matches in the first half, and a failed search has a definite row to stay
    // on.
    Position(Rows.size() / 2);
    const TVldPageItemID before = Cursor.CurrentRecordID;
    Cursor.CurrentIndexID = index;
    const bool found = Table->Locate(Cursor, &expression);
    // Put back before the result is looked at, so both ways out leave the cursor in the store's
    // order.
    Cursor.CurrentIndexID = -1;
    if (!found) {
      EXPECT_EQ(Cursor.CurrentRecordID, before);
      return -1;
    }
    return static_cast<int64_t>(Current());
  }

  // The field names are one text separated by semicolons, with one key value for each. A mismatch
  // throws while parsing, before the cursor is moved.
  int64_t Locate(const std::string& fields, const std::vector<platform::Variant>& values, bool ci = false,
                 bool partial = false, int32_t index = -1) {
    TVldExpression expression;
    expression.ParseForLocate(&Cursor, fields, values, ci, partial);
    return Locate(expression, index);
  }

  // Declared ahead of Session and Cursor, and so destroyed after them.
  TVldMemoryDatabaseData Database;
  testing::TTestSession Session;
  TTableCursor Cursor;
  TVldTableData* Table = nullptr;
  int32_t IndexID = -1;
  // A row's index is its identity throughout a test, so rows may be changed in place but not
  // removed or reordered.
  std::vector<Row> Rows;
  // From the PageNo of a record's ID to its index in Rows.
  std::map<int32_t, size_t> RowOfSlot;
};

TEST_F(TableRows, FiltersSelectWhatTheModelSelects) {
  const struct {
    const char* Text;
    // Each predicate spells out the null rule of its filter: a leading test such as r.Amount &&
    // means a null fails, while !r.Name || means a null passes.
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
         // Nulls leave before the decoding. With days up to 399 the month test takes in two
         // Februaries: days 31 to 59 in 2008 and 397 to 399 in 2009.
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
      {"LENGTH(MEMO) > 200", [](const Row& r) { return r.Memo && r.Memo->size() > 200; }},
      {"WNAME = 'abc' OR WNAME LIKE 'e%'",
       [](const Row& r) { return r.Name && (*r.Name == "abc" || (*r.Name)[0] == 'e'); }},
      {"(ID = 3 OR ID = 4) AND NAME IS NOT NULL",
       [](const Row& r) { return r.Id && (*r.Id == 3 || *r.Id == 4) && r.Name; }},
      // An integer column against integer constants of other widths, on
      // either side: by value, and false for a null.
      {"ID > 25", [](const Row& r) { return r.Id && *r.Id > 25; }},
      {"25 < ID", [](const Row& r) { return r.Id && *r.Id > 25; }},
      {"ID < 5", [](const Row& r) { return r.Id && *r.Id < 5; }},
      {"ID <= 49 AND ID >= 49", [](const Row& r) { return r.Id && *r.Id == 49; }},
      {"ID >= 2147483648", [](const Row&) { return false; }},
      {"ID > -2147483649", [](const Row& r) { return r.Id.has_value(); }},
      {"-2147483649 <> ID AND ID <> 2147483648", [](const Row& r) { return r.Id.has_value(); }},
      {"ID = 7.0 OR ID < 2.5", [](const Row& r) { return r.Id && (*r.Id == 7 || *r.Id < 3); }},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter(c.Text), Model(c.Test)) << c.Text;
  // The cases on MEMO have opened streams through the cursor by now, so zero shows that each open
  // was matched by a close.
  EXPECT_EQ(Cursor.OpenBlobStreams, 0) << "every BLOB stream is closed again";
}

TEST_F(TableRows, FilterOptionsFoldCaseAndCompareByPrefix) {
  EXPECT_EQ(Filter("NAME = 'ABC'", true), Model([](const Row& r) { return r.Name && *r.Name == "abc"; }));
  // The stored names are all lower case, so an upper-case constant finds nothing unless case is
  // folded.
  EXPECT_TRUE(Filter("NAME = 'ABC'", false).empty());
  // With the last option set, a star at the end makes the comparison one by prefix: 'ab*' finds
  // "ab" and "abc" but not "cab".
  EXPECT_EQ(Filter("NAME = 'ab*'", false, true),
            Model([](const Row& r) { return r.Name && r.Name->rfind("ab", 0) == 0; }));
  EXPECT_TRUE(Filter("NAME = 'ab*'", false, false).empty()) << "without the option the star is a character";
  EXPECT_EQ(Filter("NAME LIKE 'AB%'", true),
            Model([](const Row& r) { return r.Name && r.Name->rfind("ab", 0) == 0; }));
}

// A text column against a text constant, on either side, with every
// operator and with case folded or not, selects what the same values
// select as computed texts.
TEST_F(TableRows, TextColumnsAgainstTextConstantsFilterAsTheirValuesDo) {
  // The filters check each other, with no C++ predicate: one side names the column itself, the
  // other reaches it through a concatenation and so compares a computed text. The constants
  // include one as long as the longest name, one in upper case, one with a trailing blank and one
  // with a byte above 127.
  for (const char* op : {"=", "<>", "<", "<=", ">", ">="})
    for (const char* constant : {"ab", "abcdef", "c", "B", "ab ", "\xE1"})
      for (const bool ci : {false, true}) {
        const std::string k = std::string("'") + constant + "'";
        // (A computed null is no null column: where NAME is null the two
        // differ by their null rules, which are not at stake here.)
        const std::string known = "NAME IS NOT NULL AND ";
        EXPECT_EQ(Filter(known + "NAME " + op + " " + k, ci), Filter(known + "NAME || '' " + op + " " + k, ci))
            << op << " " << k << " " << ci;
        // The same comparison with the constant on the left. For < and > the sides are not
        // interchangeable, so this is a different condition from the one above.
        EXPECT_EQ(Filter(known + k + " " + op + " NAME", ci), Filter(known + k + " " + op + " (NAME || '')", ci))
            << k << " " << op << " " << ci;
      }
  // A fixed prefix is a comparison of the prefix alone.
  for (const char* pattern : {"'ab%'", "'c%'", "'B%'", "'abcdefg%'"})
    for (const char* like : {" LIKE ", " NOT LIKE "})
      for (const bool ci : {false, true})
        EXPECT_EQ(Filter("NAME IS NOT NULL AND NAME" + std::string(like) + pattern, ci),
                  Filter("NAME IS NOT NULL AND NAME || ''" + std::string(like) + pattern, ci))
            << like << pattern << " " << ci;
}

TEST_F(TableRows, UnknownFieldsAreReportedWhenParsed) {
  std::string message;
  // The error comes out of the parse inside Filter, so no record has been tested when it is
  // thrown.
  EXPECT_EQ(CodeOf([&] { Filter("NOSUCH = 1"); }, &message), 30115);
  EXPECT_NE(message.find("Field 'NOSUCH' not found"), std::string::npos);
}

TEST_F(TableRows, AnErrorOnOneRecordStopsTheSearchAndLeavesTheCursor) {
  // Division by zero on the rows whose ID is 7 only.
  ASSERT_FALSE(Model([](const Row& r) { return r.Id == 7; }).empty());
  // A known row well inside the table, so that a cursor left elsewhere by the failed search shows.
  Position(3);
  const TVldPageItemID before = Cursor.CurrentRecordID;
  TVldExpression expression;
  // No row can satisfy this: the quotient is largest at ID 8, where 100 / 1 is 100, far below
  // 1000. The search thus cannot stop at a match and has to reach a row with ID 7.
  expression.ParseForFilter(&Cursor, "100 / (ID - 7) > 1000", false, false);
  // Calls the table directly, because the fixture's Locate would first move the cursor to the
  // middle row.
  EXPECT_EQ(CodeOf([&] { Table->Locate(Cursor, &expression); }), 30128);
  EXPECT_EQ(Cursor.CurrentRecordID, before);
  EXPECT_FALSE(Cursor.BeforeFirst || Cursor.AfterLast);
}

TEST_F(TableRows, LocateFindsTheFirstMatchingRecord) {
  auto first = [&](const std::function<bool(const Row&)>& test) -> int64_t {
    const std::vector<size_t> found = Model(test);
    // The same -1 for no match that the fixture's Locate gives, so the two results compare
    // directly.
    return found.empty() ? -1 : static_cast<int64_t>(found[0]);
  };
  // A row with name, ID and day all set, so the searches for these values have at least one match
  // and cannot agree merely on -1.
  const Row& sample = Rows[First([](const Row& r) { return r.Name && r.Id && r.Day; })];
  const std::string name = *sample.Name;
  const int32_t id = *sample.Id;
  EXPECT_EQ(Locate("NAME", {platform::Variant::FromString(name)}),
            first([&](const Row& r) { return r.Name == name; }));
  EXPECT_EQ(Locate("ID", {platform::Variant(id)}), first([&](const Row& r) { return r.Id == id; }));
  // Both keys must match the same record. The field names are written in another case than the
  // table's and are still found.
  EXPECT_EQ(Locate("id;Name", {platform::Variant(id), platform::Variant::FromString(name)}),
            first([&](const Row& r) { return r.Id == id && r.Name == name; }));
  EXPECT_EQ(Locate("ID", {platform::Variant::Null()}), first([](const Row& r) { return !r.Id; }))
      << "a null key finds a null field";
  EXPECT_EQ(Locate("NAME", {platform::Variant::FromString("AB")}, true),
            first([](const Row& r) { return r.Name == "ab"; }));
  EXPECT_EQ(Locate("NAME", {platform::Variant::FromString("ab")}, false, true),
            first([](const Row& r) { return r.Name && r.Name->rfind("ab", 0) == 0; }));
  EXPECT_EQ(Locate("NAME", {platform::Variant(std::u16string(u"ab"))}),
            first([](const Row& r) { return r.Name == "ab"; }))
      << "a wide key meets a narrow field as narrow text";
  const int32_t day = *sample.Day;
  EXPECT_EQ(Locate("SHIPPED", {platform::Variant(DayDate(day))}), first([&](const Row& r) { return r.Day == day; }))
      << "a number for a date is the platform's date-time";
  EXPECT_EQ(Locate("ID", {platform::Variant(int32_t{1000})}), -1);

  std::string message;
  // Two field names against one key value are refused at parse time.
  EXPECT_EQ(CodeOf([&] { Locate("ID;NAME", {platform::Variant(1)}); }, &message), 30112);
  EXPECT_NE(message.find("Count of FieldNames (2) not equal counts of KeyValues (1)"), std::string::npos);
}

TEST_F(TableRows, LocateInAnIndexOrderFindsTheLowestKeyThatMatches) {
  // Among the rows of one name, the one with the lowest ID (a null ID
  // lowest of all) comes first in the order of IX_ID.
  const auto lowest = [&](const std::vector<size_t>& rows) {
    // An empty optional stands for the null ID. Once best is null the condition below fails for
    // all further rows and best stays null: IDs 12, null, 3 give 12, then null, then still null.
    std::optional<int32_t> best = Rows[rows.at(0)].Id;
    for (const size_t i : rows)
      if (best && (!Rows[i].Id || *Rows[i].Id < *best)) best = Rows[i].Id;
    return best;
  };
  for (const char* name : {"a", "ab", "ba", "e"}) {
    const std::vector<size_t> rows = Model([&](const Row& r) { return r.Name == name; });
    const int64_t found = Locate("NAME", {platform::Variant::FromString(name)}, false, false, IndexID);
    // Tested before lowest is called, whose at(0) would throw on an empty list.
    if (rows.empty()) {
      EXPECT_EQ(found, -1) << name;
      continue;
    }
    // Must stop the test here: cast to size_t, -1 would index far outside Rows.
    ASSERT_NE(found, -1) << name;
    EXPECT_EQ(Rows[static_cast<size_t>(found)].Name, name);
    // Compares the IDs and not the row numbers, since several rows can share both the name and the
    // lowest ID.
    EXPECT_EQ(Rows[static_cast<size_t>(found)].Id, lowest(rows)) << name;
  }
}

TEST_F(TableRows, SingleFieldTestsCompareWithNullsLow) {
  TVldVariant limit;
  limit.SetDataAsDouble(150);
  // A null AMOUNT passes here, unlike in a parsed filter such as AMOUNT < 100, where the
  // comparison is false for a null.
  const std::vector<size_t> expected = Model([](const Row& r) { return !r.Amount || *r.Amount < 150; });
  auto expression = std::make_unique<TVldExpression>();
  expression->ParseForIsAnyRecordMatchCondition(&Cursor, "AMOUNT", doLT, limit);
  // Goes before the next line, which gives the expression away to the cursor.
  EXPECT_EQ(Locate(*expression), static_cast<int64_t>(expected.at(0)));
  EXPECT_EQ(View(std::move(expression)), expected);
}

TEST_F(TableRows, AFieldIsFoundByItsTableNameAndByItsVisibleName) {
  // NAME is now shown as CUSTOMER, and both names have to lead to the same field.
  Cursor.ApplyProjection({"ID", "NAME"}, {"", "CUSTOMER"});
  const std::vector<size_t> byTable = Filter("NAME = 'ab'");
  EXPECT_EQ(Filter("CUSTOMER = 'ab'"), byTable);
  // Ties the result to the model; without it the two filters could agree on a wrong answer.
  EXPECT_EQ(byTable, Model([](const Row& r) { return r.Name == "ab"; }));
  TVldExpression a, b;
  a.ParseForFilter(&Cursor, "NAME = 'x'", false, false);
  b.ParseForFilter(&Cursor, "CUSTOMER = 'x'", false, false);
  // Operand 0 is the left side of the comparison. The cast to a reference throws if that node is
  // not a field, so a name parsed as something else fails the test.
  EXPECT_EQ(dynamic_cast<TVldExprNodeField&>(*a.RootNode->Operands[0]).FieldNo,
            dynamic_cast<TVldExprNodeField&>(*b.RootNode->Operands[0]).FieldNo);
}

TEST_F(TableRows, NullFlagWinsOverTheBytesInTheBuffer) {
  // A stored record whose ID is null over the bytes of 42.
  const size_t k = First([](const Row& r) { return r.Id.has_value(); });
  Position(k);
  // Keeps the record as it was before the change, so it has to be copied before the ID is
  // overwritten.
  std::memcpy(Cursor.OldRecordBuffer, Cursor.CurrentRecordBuffer, static_cast<size_t>(Cursor.RecordBufferSize));
  TVldVariant v;
  v.SetDataAsSignedInt32(42);
  Cursor.SetFieldValue(v, kId, true);
  // Comes after the value is stored: the record then holds the bytes of 42 and a null flag over
  // them.
  SetNullFlag(true, kId, Cursor.CurrentRecordBuffer);
  ASSERT_TRUE(Table->UpdateRecord(Cursor));
  // The model follows the update, or the comparison with ID IS NULL below would miss row k.
  Rows[k].Id.reset();
  // Reads the record back from the table, so the bytes checked next are the stored ones and not
  // those left in the buffer.
  Position(k);
  const int32_t offset = Cursor.TableFieldDefs->GetFieldDef(kId)->MemoryOffset;
  int32_t bytes = 0;
  std::memcpy(&bytes, static_cast<uint8_t*>(Cursor.CurrentRecordBuffer) + offset, sizeof bytes);
  EXPECT_EQ(bytes, 42) << "the table keeps the bytes under the flag";

  const std::vector<size_t> nulls = Filter("ID IS NULL");
  EXPECT_EQ(nulls, Model([](const Row& r) { return !r.Id; }));
  EXPECT_NE(std::find(nulls.begin(), nulls.end(), k), nulls.end());
  const std::vector<size_t> fortyTwo = Filter("ID = 42");
  // A comparison that read the bytes without asking the flag would find row k here.
  EXPECT_EQ(std::find(fortyTwo.begin(), fortyTwo.end(), k), fortyTwo.end());
}

TEST_F(TableRows, ComputedValuesOutliveTheRecordBuffer) {
  const size_t k = First([](const Row& r) { return r.Name.has_value(); });
  // Returns a copy, because each call to Position reads another record into the cursor's one
  // buffer.
  const auto record = [&](size_t row) {
    Position(row);
    const uint8_t* bytes = static_cast<const uint8_t*>(Cursor.CurrentRecordBuffer);
    return std::vector<uint8_t>(bytes, bytes + Cursor.RecordBufferSize);
  };
  TVldLexer lexer("CASE WHEN TRUE THEN NAME END", nullptr);
  lexer.GetNextCommand();
  TVldExpression expression;
  // Set by hand, as the parse call below is not given the cursor the way ParseForFilter is.
  expression.Cursor = &Cursor;
  expression.ParseForValueExpression(nullptr, &lexer);
  // Kept on the heap so that the test can free it while the computed value is still in use.
  auto scratch = std::make_unique<std::vector<uint8_t>>(record(k));
  expression.AssignCursorBuffer(scratch->data(), false);
  // The pointer is to a value the expression keeps, so the checks below read it before GetValue is
  // called again.
  const TVldVariant* value = expression.GetValue(true);
  EXPECT_EQ(value->GetDataAsString(), *Rows[k].Name);
  // The buffer moves on to another record and is then freed: the value
  // computed from it stays what it was.
  const std::vector<uint8_t> second = record(k + 1);
  std::memcpy(scratch->data(), second.data(), scratch->size());
  EXPECT_EQ(value->GetDataAsString(), *Rows[k].Name);
  std::vector<uint8_t> next = record(k + 2);
  // The expression gets its new buffer before the old one is freed, so it is not left pointing at
  // released memory.
  expression.AssignCursorBuffer(next.data(), false);
  scratch.reset();
  EXPECT_EQ(value->GetDataAsString(), *Rows[k].Name);
  // Only this call evaluates anew, now on row k + 2; a null name reads as an empty text.
  EXPECT_EQ(expression.GetValue(true)->GetDataAsString(), Rows[k + 2].Name.value_or(""));
}

// --- Default values ----------------------------------------------------------------

class DefaultValues : public ::testing::Test {
protected:
  DefaultValues() : Manager(nullptr) {
    // Needed before Add creates a default, which may have to be parsed as an expression.
    RegisterVldSQLExpressions();
    // Keeps the clock that was in place, so the destructor can put it back before the fixture's
    // own clock is destroyed.
    Previous = platform::SetClock(&Clock);
  }
  ~DefaultValues() override {
    platform::SetClock(Previous);
    SetVldSQLServices({});
  }
  TVldFieldDef& Add(const char* name, TVldAdvancedFieldType type, int32_t size, const char* defaultText) {
    TVldFieldDef* def = Manager.GetFieldDefs().AddCreated();
    def->Name = name;
    def->SetFieldDefDataType(type, size);
    def->DefaultValue.SetDataAsString(defaultText);
    // Must follow the type and the default text, since it decides from the text whether the field
    // needs an expression at all.
    def->CreateDefaultValueExprIfNeeded();
    return *def;
  }

  // Stands at 2008-06-12 09:30 and moves only when a test advances it, so the expected dates are
  // fixed.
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
  // The buffer size and the MemoryOffset of the fields are read below and depend on this call.
  Manager.RecalcFieldOffsets();

  // Filled with non-zero bytes, so a field the defaults fail to write cannot pass for a zeroed
  // one.
  std::vector<uint8_t> record(static_cast<size_t>(Manager.GetFieldDefs().GetMemoryRecordBufferSize()), 0xFF);
  Manager.ApplyDefaultValuesToRecordBuffer(Session, record.data());
  // The number is the field's place in the order of the Add calls; the null flag is found by it,
  // the bytes by the definition's offset.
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

  // One day in milliseconds, 24 * 60 * 60 * 1000. The same buffer is used again, so the old date
  // has to be overwritten.
  Clock.Advance(86400000);
  Manager.ApplyDefaultValuesToRecordBuffer(Session, record.data());
  EXPECT_EQ(field(created, 0), "2008-06-13") << "the next record gets the next day";
}

TEST_F(DefaultValues, OnlyTextsThatComputeSomethingAreExpressions) {
  // Parsing alone does not make a default an expression: 42 and the bare word abc parse but count
  // as constants, whereas the quoted 'abc' counts as an expression. A text that does not parse is
  // a constant as well.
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
    EXPECT_EQ(expression.TryParseForDefaultValueExpression(c.Text), c.Parses) << c.Text;
    TVldVariant value;
    value.SetDataAsString(c.Text);
    EXPECT_EQ(vldexpressions::IsNonConstantExpression(value), c.NonConstant) << c.Text;
  }
  // A variant that holds a number and no text is not taken for an expression either.
  TVldVariant number;
  number.SetDataAsSignedInt32(5);
  EXPECT_FALSE(vldexpressions::IsNonConstantExpression(number));
}

}  // namespace
}  // namespace valdrin
