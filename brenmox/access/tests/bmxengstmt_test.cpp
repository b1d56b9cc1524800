// Statements through the engine interface on real databases: tables made
// by SQL, rows inserted with parameters, and queries whose every row and
// column, read through a result table handle, equal SQLite's for the same
// statements on the same data.

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/tests/bmxengtestutil.h"

namespace brenmox::testing {
namespace {

using TRows = std::vector<std::vector<std::string>>;

// Runs the same SQL on an engine session with a new database and on an in-memory SQLite database,
// and takes SQLite's answers as the expected ones. Both changes the two sides together; Rows and
// LiteRows then read one query from either side as lists of texts that a test compares. A
// statement goes through create, text, prepare and execute before a result table handle can be
// made from it, and the two handles are deleted separately. Tests with parameters or blobs call
// the statement functions themselves, so where they compare with SQLite they must repeat the
// change there by hand.
class EngineStatement : public TEngineTest {
protected:
  void SetUp() override {
    Session = OpenNewDatabase("db");
    ASSERT_EQ(sqlite3_open(":memory:", &Lite), SQLITE_OK);
  }
  void TearDown() override {
    if (Lite) sqlite3_close(Lite);
  }

  // Runs a statement without result on both sides.
  void Both(const std::string& sql) {
    const int16_t s = BmxSessCreateStatement(Session);
    ASSERT_GT(s, 0);
    // Each byte becomes one UTF-16 unit by itself, with no decoding, so the SQL given here has to
    // be plain ASCII.
    const std::u16string text(sql.begin(), sql.end());
    ASSERT_EQ(BmxStmtSetSQLText(s, text.c_str()), 0) << sql << " " << LastError(Session);
    ASSERT_EQ(BmxStmtPrepare(s, 0), 0) << sql << " " << LastError(Session);
    EXPECT_GE(BmxStmtExecute(s), 0) << sql << " " << LastError(Session);
    EXPECT_EQ(BmxStmtDelete(s), 0);
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(Lite, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }

  // Every row and column of a query's result handle, as texts.
  TRows Rows(const std::string& sql) {
    // The checks in this method are EXPECT, since ASSERT returns without a value and compiles only
    // in void functions. After a failed step it goes on and hands back the rows it has, perhaps
    // none.
    TRows rows;
    const int16_t s = BmxSessCreateStatement(Session);
    EXPECT_GT(s, 0);
    const std::u16string text(sql.begin(), sql.end());
    EXPECT_EQ(BmxStmtSetSQLText(s, text.c_str()), 0) << sql << " " << LastError(Session);
    EXPECT_EQ(BmxStmtPrepare(s, 0), 0) << sql << " " << LastError(Session);
    EXPECT_GE(BmxStmtExecute(s), 0) << sql << " " << LastError(Session);
    const int16_t table = BmxStmtCreateResultTableHdl(s);
    EXPECT_GT(table, 0) << sql << " " << LastError(Session);
    if (table > 0) {
      const int16_t columns = BmxTableGetNumFields(table);
      std::vector<std::string> names;
      // Columns count from 1. The room of 63 leaves the last byte of the zeroed array as
      // terminator. Values are later read by these names, so a query's columns need distinct
      // names; the aliases n, total and best give the aggregates theirs.
      for (int16_t c = 1; c <= columns; ++c) {
        char name[64] = {};
        BmxTableGetFieldName(table, c, name, 63);
        names.push_back(name);
      }
      const int32_t count = BmxTableRecordCount(table);
      // BmxTableFirst is negative on an empty result and BmxTableMoveBy is negative past the last
      // row; either ends the loop. The bound on rows.size() ends it too if moving never fails:
      // with a count of 3 a fourth row is still taken, then 4 <= 3 stops the loop and the count
      // check below fails.
      for (int32_t r = BmxTableFirst(table); r >= 0 && int32_t(rows.size()) <= count; r = BmxTableMoveBy(table, 1)) {
        std::vector<std::string> row;
        for (const std::string& name : names) {
          char value[256] = {};
          EXPECT_EQ(BmxTableGetStr(table, name.c_str(), value, 255), 0) << name;
          row.push_back(value);
        }
        rows.push_back(row);
      }
      EXPECT_EQ(int32_t(rows.size()), count) << sql;
      EXPECT_EQ(BmxTableDelete(table), 0);
    }
    EXPECT_EQ(BmxStmtDelete(s), 0);
    return rows;
  }

  TRows LiteRows(const std::string& sql) {
    TRows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Lite, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(Lite);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        // SQLite converts numbers to text here, which makes them comparable with the texts of
        // BmxTableGetStr. It gives a null pointer for NULL, which is taken as an empty text.
        const unsigned char* text = sqlite3_column_text(statement, c);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  int16_t Session = 0;
  sqlite3* Lite = nullptr;
};

TEST_F(EngineStatement, QueriesThroughResultHandlesAgreeWithSqlite) {
  Both("CREATE TABLE customers (id INTEGER, name VARCHAR(20), city VARCHAR(20))");
  Both("CREATE TABLE orders (id INTEGER, customer INTEGER, amount INTEGER)");

  // Rows through one prepared INSERT with parameters, inside a transaction.
  const int16_t insert = BmxSessCreateStatement(Session);
  ASSERT_GT(insert, 0);
  ASSERT_EQ(BmxStmtSetSQLText(insert, u"INSERT INTO customers VALUES (:id, :name, :city)"), 0);
  for (const char* p : {"id", "name", "city"}) ASSERT_EQ(BmxStmtAddParam(insert, p, 0), 0);
  // Parameter names ignore case: "ID" meets the "id" declared one line above and is refused with
  // -71.
  EXPECT_EQ(BmxStmtAddParam(insert, "ID", 0), -71);
  ASSERT_EQ(BmxStmtPrepare(insert, 0), 0) << LastError(Session);
  EXPECT_EQ(BmxStmtIsPrepared(insert), 1);
  const char* cities[] = {"Bonn", "Koeln", "Aachen", "Bonn"};
  const char* names[] = {"Ida", "Bert", "Cleo", "Anna", "Emil", "Fritz", "Gerd"};
  ASSERT_EQ(BmxSessBeginTransaction(Session), 0);
  for (int i = 0; i < 7; ++i) {
    // A single digit is made from the code of '1', which limits the loop to nine rows; here the
    // ids run from 1 to 7. The four cities repeat, so i = 4 is Emil in Bonn, and Bonn ends up with
    // Ida, Anna and Emil.
    const std::u16string id = std::u16string(u"") + char16_t(u'1' + i);
    const std::string name = names[i], city = cities[i % 4];
    ASSERT_EQ(BmxStmtSetParam(insert, "id", id.c_str(), 0), 0);
    ASSERT_EQ(BmxStmtSetParam(insert, "name", std::u16string(name.begin(), name.end()).c_str(), 0), 0);
    ASSERT_EQ(BmxStmtSetParam(insert, "city", std::u16string(city.begin(), city.end()).c_str(), 0), 0);
    ASSERT_EQ(BmxStmtExecute(insert), 1) << LastError(Session);
    const std::string values = "(" + std::to_string(i + 1) + ", '" + name + "', '" + city + "')";
    ASSERT_EQ(sqlite3_exec(Lite, ("INSERT INTO customers VALUES " + values).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_EQ(BmxSessEndTransaction(Session), 0);
  EXPECT_EQ(BmxStmtSetParam(insert, "nothing", u"1", 0), -43);
  EXPECT_EQ(BmxStmtDelete(insert), 0);
  // Customers follow i % 6 + 1, so 1 to 6: customer 7, Gerd, has no order and drops out of the
  // joins. Order 3 belongs to customer 4 with amount 111 % 101 = 10. As 101 is prime, the twenty
  // amounts all differ, and sorting by name and amount leaves no ties.
  for (int i = 1; i <= 20; ++i)
    Both("INSERT INTO orders VALUES (" + std::to_string(i) + ", " + std::to_string(i % 6 + 1) + ", " +
         std::to_string((i * 37) % 101) + ")");

  // Rows are compared in order, so each query sorts by something that leaves no ties. The last one
  // matches no row, since the ids end at 7, and checks an empty result.
  const char* queries[] = {
      "SELECT id, name, city FROM customers ORDER BY id",
      "SELECT name FROM customers WHERE city = 'Bonn' ORDER BY name DESC",
      "SELECT c.name, o.amount FROM customers c, orders o WHERE c.id = o.customer ORDER BY c.name, o.amount",
      "SELECT c.name, o.id FROM customers c JOIN orders o ON c.id = o.customer WHERE o.amount > 40 ORDER BY o.id",
      ("SELECT city, COUNT(*) AS n, SUM(amount) AS total FROM customers c JOIN orders o ON c.id = o.customer "
       "GROUP BY city ORDER BY city"),
      "SELECT customer, MAX(amount) AS best FROM orders GROUP BY customer ORDER BY best DESC, customer",
      "SELECT name FROM customers WHERE id > 100 ORDER BY name",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    EXPECT_EQ(Rows(q), LiteRows(q));
  }
}

// One statement handle, b, is given a new text again and again, so its state after errors and
// after results is tested as well. The session is deleted last because that invalidates the
// handles the earlier steps use.
TEST_F(EngineStatement, StatementHandlesErrorsAndTheResultHandle) {
  // Lowest free entry first.
  const int16_t a = BmxSessCreateStatement(Session);
  const int16_t b = BmxSessCreateStatement(Session);
  ASSERT_GT(a, 0);
  ASSERT_EQ(b, a + 1);
  ASSERT_EQ(BmxStmtDelete(a), 0);
  EXPECT_EQ(BmxSessCreateStatement(Session), a);

  // A syntax error answers -59 and keeps its place.
  EXPECT_EQ(BmxStmtSetSQLText(b, u"SELECT *\nFROM WHERE"), -59);
  int32_t row = 0, column = 0;
  EXPECT_EQ(BmxStmtGetErrorPos(b, &row, &column), 0);
  // Rows count from 1: the first line ends at the line feed, and the faulty FROM clause stands on
  // the second.
  EXPECT_EQ(row, 2);
  EXPECT_GT(column, 0);
  EXPECT_EQ(BmxStmtGetErrorPos(b, nullptr, nullptr), 0);

  // No result set: the result handle is 0. A prepare of an unknown table
  // fails with -64; kind 7 keeps the mode.
  ASSERT_EQ(BmxStmtSetSQLText(b, u"CREATE TABLE t (n INTEGER, s VARCHAR(10))"), 0);
  ASSERT_EQ(BmxStmtPrepare(b, 7), 0) << LastError(Session);
  EXPECT_GE(BmxStmtExecute(b), 0) << LastError(Session);
  EXPECT_EQ(BmxStmtCreateResultTableHdl(b), 0);
  // The text is accepted although the table does not exist: table names are looked up by the
  // prepare, not when the text is set.
  ASSERT_EQ(BmxStmtSetSQLText(b, u"SELECT * FROM nowhere"), 0);
  EXPECT_EQ(BmxStmtPrepare(b, 0), -64);
  EXPECT_EQ(BmxStmtIsPrepared(b), 0);
  EXPECT_EQ(BmxStmtUnprepare(b), 0);

  // The result handle is named "ResultTable" and dies with its table.
  ASSERT_EQ(BmxStmtSetSQLText(b, u"INSERT INTO t VALUES (1, 'x')"), 0);
  ASSERT_EQ(BmxStmtPrepare(b, 0), 0);
  ASSERT_EQ(BmxStmtExecute(b), 1);
  ASSERT_EQ(BmxStmtSetSQLText(b, u"SELECT s, n FROM t ORDER BY s"), 0);
  ASSERT_EQ(BmxStmtPrepare(b, 0), 0);
  ASSERT_GE(BmxStmtExecute(b), 0);
  const int16_t result = BmxStmtCreateResultTableHdl(b);
  ASSERT_GT(result, 0);
  EXPECT_EQ(BmxTableRecordCount(result), 1);
  EXPECT_EQ(BmxTableGetNumFields(result), 2);
  EXPECT_EQ(BmxTableDelete(result), 0);
  EXPECT_EQ(BmxStmtSetCompat(b, 1), 0);

  // Invalid handles: -104; remote-looking ones without a session too.
  for (int16_t h : {int16_t(0), int16_t(-3), int16_t(200), int16_t(256), int16_t(30000)}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(BmxStmtSetSQLText(h, u"SELECT 1"), -104);
    EXPECT_EQ(BmxStmtPrepare(h, 0), -104);
    EXPECT_EQ(BmxStmtExecute(h), -104);
    EXPECT_EQ(BmxStmtCreateResultTableHdl(h), -104);
    EXPECT_EQ(BmxStmtSetParam(h, "x", u"1", 0), -104);
    EXPECT_EQ(BmxStmtGetErrorPos(h, &row, &column), -104);
  }
  // Null texts read as empty.
  EXPECT_LE(BmxStmtSetSQLText(b, nullptr), 0);
  EXPECT_EQ(BmxStmtAddParam(b, nullptr, 0), 0);
  EXPECT_LE(BmxStmtSetParam(b, nullptr, nullptr, 0), 0);
  // A statement outlives its session's deletion only as an invalid handle.
  BmxSessDelete(Session);
  EXPECT_EQ(BmxStmtExecute(b), -104);
}

// A blob parameter: a zero character (the blob's kind), then the bytes two
// to a character; the kind is their number + 2.
std::u16string StmtBlobText(const std::string& Bytes) {
  // The byte count is rounded up to whole characters: 7 bytes need 4, plus one for the kind, so 5
  // characters whose last byte stays zero. The kind passed beside it is then 9, which keeps that
  // padding byte out of the blob. No bytes give just the zero character and kind 2.
  std::u16string text(1 + (Bytes.size() + 1) / 2, u'\0');
  if (!Bytes.empty()) std::memcpy(&text[1], Bytes.data(), Bytes.size());
  return text;
}

// Stores blobs with zero bytes, of no length, of a megabyte and of odd length through one prepared
// INSERT. They are read back in whatever order the SELECT gives, and the row's id finds the
// expected value.
TEST_F(EngineStatement, BlobParametersStoreExactlyTheirBytes) {
  Both("CREATE TABLE pics (id INTEGER, data LONGVARBINARY)");
  const int16_t insert = BmxSessCreateStatement(Session);
  ASSERT_GT(insert, 0);
  ASSERT_EQ(BmxStmtSetSQLText(insert, u"INSERT INTO pics VALUES (:id, :data)"), 0);
  ASSERT_EQ(BmxStmtAddParam(insert, "id", 0), 0);
  ASSERT_EQ(BmxStmtAddParam(insert, "data", bctBlob), 0);
  ASSERT_EQ(BmxStmtPrepare(insert, 0), 0) << LastError(Session);
  std::string large(1 << 20, '\0');
  // A changing pattern makes lost or shifted bytes show: i = 1 gives 7919 >> 3 = 989, cut to the
  // low byte 221.
  for (size_t i = 0; i < large.size(); ++i) large[i] = char((i * 7919) >> 3);
  // The first value needs its length of 7 spelled out, since a constructor without it would stop
  // at the leading zero byte.
  const std::string values[] = {std::string("\0a\0\0b\xff\0", 7), std::string(), large, "odd"};
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    const std::u16string id(1, char16_t(u'1' + i));
    ASSERT_EQ(BmxStmtSetParam(insert, "id", id.c_str(), 0), 0);
    const std::u16string text = StmtBlobText(values[i]);
    ASSERT_EQ(BmxStmtSetParam(insert, "data", text.c_str(), int32_t(values[i].size() + 2)), 0) << LastError(Session);
    ASSERT_EQ(BmxStmtExecute(insert), 1) << LastError(Session);
  }
  // -1 stores null; a null text holds no bytes.
  EXPECT_EQ(BmxStmtSetParam(insert, "data", nullptr, -1), 0);
  EXPECT_EQ(BmxStmtSetParam(insert, "data", nullptr, 4), -43);
  EXPECT_EQ(BmxStmtDelete(insert), 0);
  const int16_t select = BmxSessCreateStatement(Session);
  ASSERT_EQ(BmxStmtSetSQLText(select, u"SELECT id, data FROM pics"), 0);
  ASSERT_EQ(BmxStmtPrepare(select, 0), 0) << LastError(Session);
  ASSERT_GE(BmxStmtExecute(select), 0) << LastError(Session);
  const int16_t table = BmxStmtCreateResultTableHdl(select);
  ASSERT_GT(table, 0) << LastError(Session);
  ASSERT_EQ(BmxTableRecordCount(table), int32_t(std::size(values)));
  size_t seen = 0;
  for (int32_t r = BmxTableFirst(table); r >= 0; r = BmxTableMoveBy(table, 1)) {
    char id[8] = {};
    ASSERT_EQ(BmxTableGetStr(table, "id", id, 7), 0);
    // Ids count from 1 and the array from 0: id 3 is values[2], the large one.
    const std::string& want = values[size_t(std::atoi(id) - 1)];
    SCOPED_TRACE(id);
    int16_t kind = 0;
    const int32_t size = BmxTableInitGetBlob(table, 2, -1, &kind);
    ASSERT_EQ(size, int32_t(want.size()));
    std::string back(want.size(), '\0');
    if (size > 0) {
      ASSERT_EQ(BmxTablePerformGetBlob(table, back.data(), size), 0);
    }
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(back == want);
    ++seen;
  }
  EXPECT_EQ(seen, std::size(values));
  EXPECT_EQ(BmxTableDelete(table), 0);
  EXPECT_EQ(BmxStmtDelete(select), 0);
}

// Columns read by name, the same names again and again as a host reads
// every row: any case of a name finds its column, a handle number that
// comes back on another result finds that result's columns, and more
// names than a handle keeps all still answer.
TEST_F(EngineStatement, ColumnsByNameOnResultHandlesThatComeAndGo) {
  Both("CREATE TABLE x (alpha INTEGER, beta CHAR(10), gamma INTEGER)");
  Both("INSERT INTO x VALUES (1, 'one', 10)");
  // Leaves the handle on the first row, ready to read. The statement comes back through the
  // reference because the caller has to delete it as well as the table handle.
  auto open = [&](const char16_t* sql, int16_t& statement) {
    statement = BmxSessCreateStatement(Session);
    EXPECT_EQ(BmxStmtSetSQLText(statement, sql), 0);
    EXPECT_EQ(BmxStmtPrepare(statement, 0), 0) << LastError(Session);
    EXPECT_GE(BmxStmtExecute(statement), 0) << LastError(Session);
    const int16_t table = BmxStmtCreateResultTableHdl(statement);
    EXPECT_GT(table, 0) << LastError(Session);
    EXPECT_EQ(BmxTableFirst(table), 1);
    return table;
  };
  // Turns a failed read into a text such as "error -10", so that one list of cases holds values
  // and failures alike.
  auto read = [](int16_t table, const char* name) {
    char value[64] = {};
    const int16_t r = BmxTableGetStr(table, name, value, 63);
    return r == 0 ? std::string(value) : "error " + std::to_string(r);
  };
  struct TCase {
    const char* Name;
    const char* Value;
  };
  // Declared before the cases because they keep its pointer, not a copy.
  const std::string longName(60, 'a');
  // A name has to match as a whole, with case ignored: the beginning "gam", a trailing space and
  // the empty name find no column.
  const TCase first[] = {{"beta", "one"},  {"BETA", "one"}, {"Beta", "one"}, {"alpha", "1"},
                         {"gamma", "10"},  {"gam", "error -10"}, {"", "error -10"}, {longName.c_str(), "error -10"},
                         {"beta ", "error -10"}};
  int16_t statement = 0;
  const int16_t table = open(u"SELECT alpha, beta, gamma FROM x", statement);
  for (int round = 0; round < 3; ++round)
    for (const TCase& c : first) EXPECT_EQ(read(table, c.Name), c.Value) << c.Name << " round " << round;
  EXPECT_EQ(BmxTableDelete(table), 0);
  EXPECT_EQ(read(table, "beta"), "error -101");
  EXPECT_EQ(BmxStmtDelete(statement), 0);

  // The freed number comes back on a result whose columns stand elsewhere.
  const int16_t again = open(u"SELECT gamma AS beta, beta AS alpha FROM x", statement);
  EXPECT_EQ(again, table);
  const TCase second[] = {{"beta", "10"}, {"BETA", "10"}, {"alpha", "one"}, {"gamma", "error -10"}};
  for (int round = 0; round < 2; ++round)
    for (const TCase& c : second) EXPECT_EQ(read(again, c.Name), c.Value) << c.Name << " round " << round;
  EXPECT_EQ(BmxTableDelete(again), 0);
  EXPECT_EQ(BmxStmtDelete(statement), 0);
}


// Texts written by SQL into a blob column, as literals and as parameters,
// read back through a table handle as the texts' bytes, as SQLite gives
// them for the same statements.
TEST_F(EngineStatement, TextsWrittenIntoABlobColumnReadBackAsTheirBytes) {
  Both("CREATE TABLE notes (id INTEGER, data LONGVARBINARY)");
  // Row 3 is written short and then replaced by a longer text; rows 1 and 2 get their second text
  // through parameters further down.
  Both("INSERT INTO notes VALUES (1, 'hello world')");
  Both("INSERT INTO notes VALUES (2, 'x')");
  Both("INSERT INTO notes VALUES (3, 'first')");
  Both("UPDATE notes SET data = 'second, longer than the first' WHERE id = 3");
  // A text for a parameter of the blob column, declared a blob or untyped
  // (it takes the column's type), is a text, not a blob's form.
  const struct {
    int16_t Declared;
    int32_t Id;
    const char16_t* Text;
  } params[] = {{int16_t(bctBlob), 1, u"declared a blob"}, {0, 2, u"typed by its column"}};
  for (const auto& p : params) {
    const std::u16string text(p.Text);
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    const int16_t update = BmxSessCreateStatement(Session);
    ASSERT_EQ(BmxStmtSetSQLText(update, u"UPDATE notes SET data = :t WHERE id = :i"), 0);
    ASSERT_EQ(BmxStmtAddParam(update, "t", p.Declared), 0);
    ASSERT_EQ(BmxStmtAddParam(update, "i", 0), 0);
    ASSERT_EQ(BmxStmtPrepare(update, 0), 0) << LastError(Session);
    const std::u16string id(1, char16_t(u'0' + p.Id));
    ASSERT_EQ(BmxStmtSetParam(update, "i", id.c_str(), 1), 0);
    // The length counts characters, 15 for the first text. The form made by StmtBlobText differs:
    // it starts with a zero character and comes with its byte count + 2.
    ASSERT_EQ(BmxStmtSetParam(update, "t", text.c_str(), int32_t(text.size())), 0) << LastError(Session);
    ASSERT_EQ(BmxStmtExecute(update), 1) << LastError(Session);
    EXPECT_EQ(BmxStmtDelete(update), 0);
    const std::string lite = "UPDATE notes SET data = '" + std::string(text.begin(), text.end()) +
                             "' WHERE id = " + std::to_string(p.Id);
    ASSERT_EQ(sqlite3_exec(Lite, lite.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_stmt* lite = nullptr;
  // The cast gives the stored text as its bytes. None of the three is empty, so
  // sqlite3_column_blob returns no null pointer below.
  ASSERT_EQ(sqlite3_prepare_v2(Lite, "SELECT CAST(data AS BLOB) FROM notes ORDER BY id", -1, &lite, nullptr), SQLITE_OK);
  std::vector<std::string> expected;
  while (sqlite3_step(lite) == SQLITE_ROW)
    expected.emplace_back(static_cast<const char*>(sqlite3_column_blob(lite, 0)), size_t(sqlite3_column_bytes(lite, 0)));
  sqlite3_finalize(lite);
  ASSERT_EQ(expected.size(), 3u);
  const int16_t select = BmxSessCreateStatement(Session);
  ASSERT_EQ(BmxStmtSetSQLText(select, u"SELECT id, data FROM notes ORDER BY id"), 0);
  ASSERT_EQ(BmxStmtPrepare(select, 0), 0) << LastError(Session);
  ASSERT_GE(BmxStmtExecute(select), 0) << LastError(Session);
  const int16_t table = BmxStmtCreateResultTableHdl(select);
  ASSERT_GT(table, 0) << LastError(Session);
  std::vector<std::string> ours;
  for (int32_t r = BmxTableFirst(table); r >= 0; r = BmxTableMoveBy(table, 1)) {
    int16_t kind = 0;
    const int32_t size = BmxTableInitGetBlob(table, 2, -1, &kind);
    ASSERT_GE(size, 0) << LastError(Session);
    std::string bytes(size_t(size), '\0');
    if (size > 0) {
      ASSERT_EQ(BmxTablePerformGetBlob(table, bytes.data(), size), 0);
    }
    ours.push_back(bytes);
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(BmxTableDelete(table), 0);
  EXPECT_EQ(BmxStmtDelete(select), 0);
}

}  // namespace
}  // namespace brenmox::testing
