/* A host written in C against the installed engine interface: record
 * layouts, sessions, a directory and a single-file database, and a table of
 * every column type with keys, a check and a foreign key, read back and
 * deleted; tables made by SQL, rows inserted with parameters and queries
 * with joins, grouping and ordering read row by row and column by column
 * through result handles, each compared with what SQLite gives for the
 * same statements on the same data; a blob in chunks; a filter, a range and
 * marks. Usage: capi_program <scratch directory>. Exit status 0 when every
 * check held. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <brenmox/brenmox.h>
#include <sqlite3.h>

/* Runs the engine's C interface from a plain C host and keeps going after a failed check, counting
   it in this shared counter that main turns into the exit status. Struct layouts come first, since
   the later sections pass those structs to the engine. Each database section then opens its own
   session, works in its own place below the scratch directory and deletes the session again. SQL
   statements go to the engine and to an in-memory SQLite database alike, so the two hold the same
   rows when queries are compared. Engine handles are released in reverse order: result table,
   statement, database, session. */
static int failures = 0;

/* The condition is evaluated exactly once, so calls with side effects may stand inside it. The
   do/while wrapper makes the macro a single statement that needs its semicolon, even after an if
   without braces. A failure is only counted and the code after it still runs, so code that could
   not go on needs its own test, as in compare_query. */
#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

/* An ASCII text as a 16-bit text. */
static const TBmxWideChar* wide(const char* text, TBmxWideChar* buffer, size_t size) {
  /* Text that does not fit is cut at size - 1 units and the terminator is still written, so size
     must be at least 1. The step through unsigned char keeps bytes above 127 from being
     sign-extended. The result is the caller's own buffer, which is why calls that take two texts
     at once use w1 and w2. */
  size_t i = 0;
  for (; text[i] != '\0' && i + 1 < size; ++i) buffer[i] = (TBmxWideChar)(unsigned char)text[i];
  buffer[i] = 0;
  return buffer;
}

/* strncpy leaves no terminator when the text fills the field, hence the explicit zero in the last
   byte; shorter text is padded with zeros. Longer text is cut without a failure being counted. */
static void copy(char* field, size_t size, const char* text) {
  strncpy(field, text, size - 1);
  field[size - 1] = '\0';
}

/* Clearing the whole record first leaves the members not set here, such as Options, Expression,
   Offset and Length, at zero. What the specification holds depends on the type: a value list for
   the enumeration column, a table name for the link and relation columns. */
static TBmxFieldSpec field(const char* name, int16_t type, int32_t size, const char* specification) {
  TBmxFieldSpec spec;
  memset(&spec, 0, sizeof spec);
  copy(spec.Name, sizeof spec.Name, name);
  copy(spec.Specification, sizeof spec.Specification, specification);
  spec.DataType = type;
  spec.Size = size;
  return spec;
}

/* Needs a session that still exists, so callers run it before they delete theirs. The failure
   counter is shared by all sections, so this can print for a session whose own checks all held. */
static void show_last_error(int16_t session) {
  int16_t code = 0;
  char text[256];
  BmxSessGetLastError(session, &code, text, (int16_t)(sizeof text - 1));
  fprintf(stderr, "  last error %d: %s\n", code, text);
}

/* Sizes and offsets are written as plain numbers so that a changed member type or packing in the
   header shows up here, before any record crosses the interface. */
static void check_layouts(void) {
  CHECK(sizeof(TBmxTableInfo) == 268);
  CHECK(offsetof(TBmxTableInfo, TableLevel) == 256 && offsetof(TBmxTableInfo, LangDriver) == 258);
  CHECK(offsetof(TBmxTableInfo, EncryptionMethod) == 262 && offsetof(TBmxTableInfo, Capacity) == 264);
  /* Neighbouring offsets give the room of a member: Name runs from 2 to Options at 43, at most 41
     bytes or 40 characters and a terminator, and Expression from 44 to 300, at most 256 bytes. */
  CHECK(sizeof(TBmxFieldSpec) == 568);
  CHECK(offsetof(TBmxFieldSpec, Name) == 2 && offsetof(TBmxFieldSpec, Options) == 43);
  CHECK(offsetof(TBmxFieldSpec, Expression) == 44 && offsetof(TBmxFieldSpec, Specification) == 300);
  CHECK(offsetof(TBmxFieldSpec, DataType) == 556 && offsetof(TBmxFieldSpec, Size) == 560);
  CHECK(offsetof(TBmxFieldSpec, Offset) == 564 && offsetof(TBmxFieldSpec, Length) == 566);
  CHECK(sizeof(TBmxKeySpec) == 298 && offsetof(TBmxKeySpec, Name) == 1 && offsetof(TBmxKeySpec, Definition) == 42);
  /* Condition runs from 44 to the end at 556, which is 512 bytes or 256 units of 16 bits. That is
     the size check_database passes to wide when it fills the condition. */
  CHECK(sizeof(TBmxCheckSpec) == 556 && offsetof(TBmxCheckSpec, Name) == 2 && offsetof(TBmxCheckSpec, Condition) == 44);
  CHECK(sizeof(TBmxIntegrityRuleSpec) == 604 && offsetof(TBmxIntegrityRuleSpec, ParentTable) == 41);
  CHECK(offsetof(TBmxIntegrityRuleSpec, ParentColumns) == 86 && offsetof(TBmxIntegrityRuleSpec, ChildColumns) == 342);
  CHECK(offsetof(TBmxIntegrityRuleSpec, UpdateActionCopy) == 598);
  CHECK(offsetof(TBmxIntegrityRuleSpec, UpdateAction) == 600 && offsetof(TBmxIntegrityRuleSpec, DeleteAction) == 602);
  CHECK(sizeof(TBmxNetParams) == 692 && offsetof(TBmxNetParams, PrivateDir) == 257);
  CHECK(offsetof(TBmxNetParams, ConnectionId) == 388 && offsetof(TBmxNetParams, ConnectionName) == 392);
  CHECK(offsetof(TBmxNetParams, NetInfo) == 433);
  CHECK(sizeof(TBmxDatabaseInfo) == 4 && offsetof(TBmxDatabaseInfo, EncryptionMethod) == 2);
  CHECK(sizeof(TBmxRltnInfo) == 20 && offsetof(TBmxRltnInfo, ColumnCount) == 4 && offsetof(TBmxRltnInfo, RecordSize) == 6);
  CHECK(offsetof(TBmxRltnInfo, DataSize) == 8 && offsetof(TBmxRltnInfo, TotalSize) == 12);
  CHECK(offsetof(TBmxRltnInfo, TableState) == 16 && offsetof(TBmxRltnInfo, BlobFileState) == 17);
  CHECK(sizeof(TIndexInfoBlock) == 162 && offsetof(TIndexInfoBlock, KeyLength) == 144);
  CHECK(offsetof(TIndexInfoBlock, Order) == 146 && offsetof(TIndexInfoBlock, Height) == 148);
  CHECK(offsetof(TIndexInfoBlock, Capacity) == 150 && offsetof(TIndexInfoBlock, PageSize) == 158);
  CHECK(sizeof(TBmxFullTextDefinition) == 1820 && offsetof(TBmxFullTextDefinition, RelationColumn) == 90);
  CHECK(offsetof(TBmxFullTextDefinition, Columns) == 172 && offsetof(TBmxFullTextDefinition, WordChars) == 684);
  CHECK(offsetof(TBmxFullTextDefinition, StopWordFile) == 1196 && offsetof(TBmxFullTextDefinition, CountColumn) == 1710);
  CHECK(offsetof(TBmxFullTextDefinition, Limit1) == 1792 && offsetof(TBmxFullTextDefinition, Limit2) == 1796);
  CHECK(offsetof(TBmxFullTextDefinition, Option1) == 1800 && offsetof(TBmxFullTextDefinition, Option3) == 1804);
  CHECK(offsetof(TBmxFullTextDefinition, Result1) == 1808 && offsetof(TBmxFullTextDefinition, Result3) == 1816);
  CHECK(sizeof(TBmxFullTextIndexSpec) == 1106 && offsetof(TBmxFullTextIndexSpec, Columns) == 41);
  CHECK(offsetof(TBmxFullTextIndexSpec, Dictionary) == 1065);
  CHECK(sizeof(TBmxFullTextSearch) == 1114 && offsetof(TBmxFullTextSearch, RelationTables) == 90);
  CHECK(offsetof(TBmxFullTextSearch, SearchText) == 602);
}

/* Runs the same steps for both storage kinds; only the path and the expected single-file answer
   depend on type. The database has to be created and then opened before any table call. */
static void check_database(const char* directory, TBmxDatabaseType type) {
  char location[1024];
  TBmxWideChar w1[256], w2[256];
  int16_t session = BmxCreateSession("");
  CHECK(session > 0);
  snprintf(location, sizeof location, "%s/%s", directory, type == dbtSingleFile ? "single.bmxd" : "directory");
  CHECK(BmxSessCreateDatabase(session, type, location, tmlUnmanaged, temNone, wide("", w1, 256)) == 0);
  CHECK(BmxSessOpenDb(session, location, NULL, wide("", w1, 256), 0, 0) == 0);
  CHECK(BmxSessIsSingleFile(session) == (type == dbtSingleFile ? 1 : 0));

  {
    /* Parent has to come first: Everything names it in its Owner and Tags columns and in the rule
       ToParent, which points at the Code column that is the primary key here. */
    TBmxTableInfo info;
    TBmxFieldSpec fields[2];
    TBmxKeySpec key;
    memset(&info, 0, sizeof info);
    copy(info.TableName, sizeof info.TableName, "Parent");
    info.TableLevel = 5;
    info.EncryptionMethod = temNone;
    fields[0] = field("Code", bctString, 10, "");
    fields[1] = field("Id", bctAutoInc, 1, "");
    memset(&key, 0, sizeof key);
    key.Primary = 1;
    copy(key.Name, sizeof key.Name, "PrimaryCode");
    copy(key.Definition, sizeof key.Definition, "Code");
    /* Each array is passed with its count in front, and an empty one as 0 and NULL. The order is
       fields, keys, checks, integrity rules. */
    CHECK(BmxSessCreateTable(session, &info, wide("", w1, 256), 2, fields, 1, &key, 0, NULL, 0, NULL) == 0);
    /* Parent is left open while Everything is created and deleted below, whereas Everything itself
       is closed before its deletion. */
    CHECK(BmxSessOpenTable(session, wide("Parent", w1, 256), wide("", w2, 256), 0xF8FF, 0, 0) > 0);
  }

  {
    TBmxTableInfo info;
    TBmxFieldSpec fields[20];
    TBmxKeySpec keys[2];
    TBmxCheckSpec check;
    TBmxIntegrityRuleSpec rule;
    TBmxRltnInfo sizes;
    TBmxTableInfo back;
    TBmxCheckSpec checkBack;
    TBmxIntegrityRuleSpec ruleBack;
    char text[512];
    int16_t relation;
    memset(&info, 0, sizeof info);
    copy(info.TableName, sizeof info.TableName, "Everything");
    info.TableLevel = 5;
    fields[0] = field("Name", bctString, 30, "");
    fields[1] = field("Small", bctSmallInt, 0, "");
    fields[2] = field("Real", bctFloat, 2, "");
    fields[3] = field("Tiny", bctByte, 0, "");
    fields[4] = field("Flag", bctBoolean, 0, "");
    fields[5] = field("Day", bctDate, 0, "");
    fields[6] = field("Note", bctMemo, 0, "");
    fields[7] = field("Colour", bctEnumeration, 0, "red,green,blue");
    fields[8] = field("Id", bctAutoInc, 1, "");
    fields[9] = field("Owner", bctLink, 0, "Parent");
    fields[10] = field("Picture", bctBlob, 0, "");
    fields[11] = field("Tags", bctRelation, 0, "Parent");
    fields[12] = field("At", bctTime, 3, "");
    fields[13] = field("Qty", bctInteger, 0, "");
    fields[14] = field("Stamp", bctDateTime, 0, "");
    fields[15] = field("Wide", bctWideString, 20, "");
    fields[16] = field("WideNote", bctWideMemo, 0, "");
    fields[17] = field("Big", bctLargeInt, 0, "");
    fields[18] = field("Uid", bctGuid, 0, "");
    fields[19] = field("ParentCode", bctString, 10, "");
    /* Clearing both records leaves Primary at 0 in the second, so ByQty is an ordinary index
       beside the one primary key. */
    memset(keys, 0, sizeof keys);
    keys[0].Primary = 1;
    copy(keys[0].Name, sizeof keys[0].Name, "PrimaryName");
    copy(keys[0].Definition, sizeof keys[0].Definition, "Name");
    copy(keys[1].Name, sizeof keys[1].Name, "ByQty");
    copy(keys[1].Definition, sizeof keys[1].Definition, "Qty");
    memset(&check, 0, sizeof check);
    copy(check.Name, sizeof check.Name, "Positive");
    /* The condition is a 16-bit member, so wide writes straight into the record and its return
       value is not needed. */
    wide("@[Qty] >= 0", check.Condition, 256);
    memset(&rule, 0, sizeof rule);
    copy(rule.Name, sizeof rule.Name, "ToParent");
    copy(rule.ChildColumns, sizeof rule.ChildColumns, "ParentCode");
    copy(rule.ParentTable, sizeof rule.ParentTable, "Parent");
    copy(rule.ParentColumns, sizeof rule.ParentColumns, "Code");
    /* The two actions differ on purpose of the check further down: reading back traCascade as the
       delete action would fail if the two were exchanged. */
    rule.UpdateAction = traNone;
    rule.DeleteAction = traCascade;
    /* The counts 20, 2, 1 and 1 must follow the arrays above; a column added to fields also
       changes the ColumnCount expected below. */
    CHECK(BmxSessCreateTable(session, &info, wide("", w1, 256), 20, fields, 2, keys, 1, &check, 1, &rule) == 0);

    /* Opened again, the definitions read back. */
    relation = BmxSessAddTable(session, "Everything");
    CHECK(relation > 0);
    CHECK(BmxRltnClose(relation) == 0);
    relation = BmxSessOpenTable(session, wide("Everything", w1, 256), wide("", w2, 256), 0xF8FF, 0, 0);
    /* A relation handle carries its session in the upper part: session 1 gives handles from 0 to
       255, session 2 adds 256, so low byte 3 there is handle 259. The check takes the low byte as
       it comes and tests only the session part. */
    CHECK(relation == (session - 1) * 256 + (relation & 255));
    CHECK(BmxRltnGetInfo(relation, &sizes) == 0 && sizes.ColumnCount == 20 && sizes.RecordCount == 0);
    CHECK(BmxRltnGetTableInfo(relation, &back) == 0 && strcmp(back.TableName, "Everything") == 0);
    CHECK(back.TableLevel == 5);
    /* Only the presence of the primary key's name is tested, since the text lists more than one
       index. The size passed is one less than the buffer, which leaves room for the terminator. */
    CHECK(BmxRltnGetIndexNames(relation, text, (int16_t)(sizeof text - 1)) == 0 && strstr(text, "PrimaryName") != NULL);
    CHECK(BmxRltnGetIndexDesc(relation, "PrimaryName", text, (int16_t)(sizeof text - 1), 0, 0) == 2);
    CHECK(BmxRltnGetCheckCount(relation) == 1);
    /* Checks are numbered from 0 but integrity rules from 1: the only check is asked for as 0
       here, the only rule as 1 below. */
    CHECK(BmxRltnGetCheckSpec(relation, 0, &checkBack) == 0 && strcmp(checkBack.Name, "Positive") == 0);
    CHECK(BmxRltnGetIntegrityRuleCount(relation) == 1);
    CHECK(BmxRltnGetIntegrityRuleSpec(relation, 1, &ruleBack) == 0 && strcmp(ruleBack.ParentTable, "Parent") == 0);
    CHECK(ruleBack.DeleteAction == traCascade);
    CHECK(BmxRltnGetRelationTableName(relation, "Tags", text, 100) == 0);
    /* The table behind a relation column is named after the column, not after the table it refers
       to: Tags gives Tags.rel although its specification is Parent. */
    CHECK(strcmp(text, "Tags.rel") == 0);
    CHECK(BmxRltnClose(relation) == 0);
    CHECK(BmxSessDeleteTable(session, wide("Everything", w1, 256), wide("", w2, 256)) == 0);
    CHECK(BmxSessExistsTable(session, "Everything") == 0);
  }
  /* The last error belongs to the session, so it has to be read before the session is closed and
     deleted. */
  if (failures) show_last_error(session);
  CHECK(BmxSessCloseDb(session) == 0);
  CHECK(BmxSessDelete(session) == 0);
}

/* Runs a statement without result in the engine and in SQLite. */
static void both(int16_t session, sqlite3* lite, const char* sql) {
  /* The statement text must fit 511 units and be valid in both SQL dialects, because the same
     string goes to both sides. */
  TBmxWideChar text[512];
  int16_t statement = BmxSessCreateStatement(session);
  CHECK(statement > 0);
  CHECK(BmxStmtSetSQLText(statement, wide(sql, text, 512)) == 0);
  CHECK(BmxStmtPrepare(statement, 0) == 0);
  /* Any result that is not negative passes, because this serves CREATE TABLE as well as INSERT;
     the prepared insert in check_sql asks for exactly 1. */
  CHECK(BmxStmtExecute(statement) >= 0);
  CHECK(BmxStmtDelete(statement) == 0);
  /* SQLite runs the statement even when the engine failed. The failure is then counted, and later
     comparisons show differing rows as well. */
  CHECK(sqlite3_exec(lite, sql, NULL, NULL, NULL) == SQLITE_OK);
}

/* Runs a query in both and compares every row and column as text: the
 * engine's through a result handle, SQLite's by stepping. */
static void compare_query(int16_t session, sqlite3* lite, const char* sql) {
  TBmxWideChar text[512];
  /* Room for 16 columns with names of up to 63 characters. A wider result is counted as a failure
     but does not stop the function, so both column loops also stop at 16. */
  char names[16][64];
  char value[256];
  sqlite3_stmt* step = NULL;
  int16_t statement = BmxSessCreateStatement(session);
  int16_t table, columns, c;
  int32_t rows = 0, r;
  CHECK(statement > 0);
  CHECK(BmxStmtSetSQLText(statement, wide(sql, text, 512)) == 0);
  CHECK(BmxStmtPrepare(statement, 0) == 0);
  CHECK(BmxStmtExecute(statement) >= 0);
  table = BmxStmtCreateResultTableHdl(statement);
  CHECK(table > 0);
  CHECK(sqlite3_prepare_v2(lite, sql, -1, &step, NULL) == SQLITE_OK);
  /* Without both a result handle and a SQLite statement there is nothing to compare; the checks
     above have already counted the failure. sqlite3_finalize accepts a null pointer. */
  if (table <= 0 || !step) {
    sqlite3_finalize(step);
    BmxStmtDelete(statement);
    return;
  }
  columns = BmxTableGetNumFields(table);
  CHECK(columns == sqlite3_column_count(step) && columns <= 16);
  /* The engine numbers columns from 1 while SQLite and the names array start at 0, hence c - 1 in
     both places. */
  for (c = 1; c <= columns && c <= 16; ++c) BmxTableGetFieldName(table, c, names[c - 1], 63);
  /* First and MoveBy give a negative number when there is no such record, which ends the loop and
     also covers an empty result. SQLite is stepped once per engine row, so an SQLite result that
     ends too early fails on SQLITE_ROW inside, and one that is too long fails on SQLITE_DONE after
     the loop. */
  for (r = BmxTableFirst(table); r >= 0; r = BmxTableMoveBy(table, 1)) {
    CHECK(sqlite3_step(step) == SQLITE_ROW);
    for (c = 1; c <= columns && c <= 16; ++c) {
      /* SQLite gives a null pointer for an SQL NULL, which is compared as empty text. The pointer
         holds only until the next step, so it is used within this turn of the loop. */
      const unsigned char* expected = sqlite3_column_text(step, c - 1);
      CHECK(BmxTableGetStr(table, names[c - 1], value, 255) == 0);
      /* The comparison is exact text, which suits the queries in use because they return only
         texts and integers. Real numbers would also compare how each side formats them. */
      if (strcmp(value, expected ? (const char*)expected : "") != 0) {
        fprintf(stderr, "  %s: row %d column %s: %s, SQLite %s\n", sql, (int)rows + 1, names[c - 1], value,
                expected ? (const char*)expected : "");
        ++failures;
      }
    }
    ++rows;
  }
  CHECK(sqlite3_step(step) == SQLITE_DONE);
  /* The rows walked must also agree with the count that the result handle itself reports. */
  CHECK(rows == BmxTableRecordCount(table));
  sqlite3_finalize(step);
  CHECK(BmxTableDelete(table) == 0);
  CHECK(BmxStmtDelete(statement) == 0);
}

/* Works in two halves. The first fills the same two tables in the engine and in SQLite and
   compares queries; the second, after SQLite is closed, uses the engine alone and checks against
   numbers worked out from the inserted rows. */
static void check_sql(const char* directory) {
  /* Neither alphabetical nor reverse, so sorting by name gives another order than sorting by id.
     The four cities repeat over seven customers: Bonn goes to Ida, Anna and Emil, Aachen to Cleo
     and Gerd. */
  static const char* const names[] = {"Ida", "Bert", "Cleo", "Anna", "Emil", "Fritz", "Gerd"};
  static const char* const cities[] = {"Bonn", "Koeln", "Aachen", "Bonn"};
  /* Rows are compared position by position, so every query needs an ORDER BY that settles the
     order. The last one adds customer after best because two customers could share the same
     maximum. */
  static const char* const queries[] = {
      "SELECT id, name, city FROM customers ORDER BY id",
      "SELECT c.name, o.amount FROM customers c, orders o WHERE c.id = o.customer ORDER BY c.name, o.amount",
      "SELECT c.name, o.id FROM customers c JOIN orders o ON c.id = o.customer WHERE o.amount > 40 ORDER BY o.id",
      ("SELECT city, COUNT(*) AS n, SUM(amount) AS total FROM customers c JOIN orders o ON c.id = o.customer "
       "GROUP BY city ORDER BY city"),
      "SELECT customer, MAX(amount) AS best FROM orders GROUP BY customer ORDER BY best DESC, customer"};
  char location[1024], sql[256], value[64];
  TBmxWideChar w1[256], w2[256];
  sqlite3* lite = NULL;
  int16_t session = BmxCreateSession("");
  int16_t insert, relation, table;
  size_t i;
  CHECK(session > 0);
  snprintf(location, sizeof location, "%s/sql", directory);
  CHECK(BmxSessCreateDatabase(session, dbtDbDirectory, location, tmlUnmanaged, temNone, wide("", w1, 256)) == 0);
  CHECK(BmxSessOpenDb(session, location, NULL, wide("", w1, 256), 0, 0) == 0);
  CHECK(sqlite3_open(":memory:", &lite) == SQLITE_OK);

  both(session, lite, "CREATE TABLE customers (id INTEGER, name VARCHAR(20), city VARCHAR(20))");
  both(session, lite, "CREATE TABLE orders (id INTEGER, customer INTEGER, amount INTEGER)");
  insert = BmxSessCreateStatement(session);
  CHECK(insert > 0);
  CHECK(BmxStmtSetSQLText(insert, wide("INSERT INTO customers VALUES (:id, :name, :city)", w1, 256)) == 0);
  /* Parameters are declared by name without the colon, after the text is set and before Prepare.
     Their values are then set anew for each execution. */
  CHECK(BmxStmtAddParam(insert, "id", 0) == 0 && BmxStmtAddParam(insert, "name", 0) == 0);
  CHECK(BmxStmtAddParam(insert, "city", 0) == 0);
  CHECK(BmxStmtPrepare(insert, 0) == 0);
  CHECK(BmxSessBeginTransaction(session) == 0);
  for (i = 0; i < 7; ++i) {
    /* Values are handed over as text, the integer id included. */
    snprintf(value, sizeof value, "%d", (int)i + 1);
    CHECK(BmxStmtSetParam(insert, "id", wide(value, w1, 256), 0) == 0);
    CHECK(BmxStmtSetParam(insert, "name", wide(names[i], w1, 256), 0) == 0);
    CHECK(BmxStmtSetParam(insert, "city", wide(cities[i % 4], w2, 256), 0) == 0);
    CHECK(BmxStmtExecute(insert) == 1);
    /* SQLite gets the same row as literals. The names and cities contain no quote, so they need no
       escaping. */
    snprintf(sql, sizeof sql, "INSERT INTO customers VALUES (%d, '%s', '%s')", (int)i + 1, names[i], cities[i % 4]);
    CHECK(sqlite3_exec(lite, sql, NULL, NULL, NULL) == SQLITE_OK);
  }
  CHECK(BmxSessEndTransaction(session) == 0);
  CHECK(BmxStmtDelete(insert) == 0);
  /* Customers run from 1 to 6, so Gerd with id 7 has no order and must be missing from the joins.
     Order 3 goes to customer 4 with 111 % 101 = 10. As 101 is prime, the twenty amounts all
     differ, so MAX and the sorting by amount meet no equal values within a customer. */
  for (i = 1; i <= 20; ++i) {
    snprintf(sql, sizeof sql, "INSERT INTO orders VALUES (%d, %d, %d)", (int)i, (int)(i % 6 + 1), (int)(i * 37 % 101));
    both(session, lite, sql);
  }
  for (i = 0; i < sizeof queries / sizeof queries[0]; ++i) compare_query(session, lite, queries[i]);
  sqlite3_close(lite);

  /* A blob written and read in chunks; a filter, a range and marks. */
  {
    TBmxTableInfo info;
    TBmxFieldSpec fields[3];
    TBmxKeySpec key;
    unsigned char data[5000], back[5000];
    int16_t kind = 0;
    int32_t marks[8];
    memset(&info, 0, sizeof info);
    copy(info.TableName, sizeof info.TableName, "Pictures");
    info.TableLevel = 5;
    fields[0] = field("Name", bctString, 20, "");
    fields[1] = field("Size", bctInteger, 0, "");
    fields[2] = field("Data", bctBlob, 0, "");
    memset(&key, 0, sizeof key);
    /* Primary stays 0 from the memset. The index is selected by this name further down, before the
       range is set. */
    copy(key.Name, sizeof key.Name, "BySize");
    copy(key.Definition, sizeof key.Definition, "Size");
    CHECK(BmxSessCreateTable(session, &info, wide("", w1, 256), 3, fields, 1, &key, 0, NULL, 0, NULL) == 0);
    relation = BmxSessOpenTable(session, wide("Pictures", w1, 256), wide("", w2, 256), 0xF8FF, 0, 0);
    CHECK(relation > 0);
    /* The relation handle stands for the open table, the table handle for a cursor on it with its
       own position, filter, range and marks. The calls below use the table handle. */
    table = BmxTableCreate(relation, "Pictures");
    CHECK(table > 0);
    /* A blob value is written with its 16-bit kind first, read without it. */
    for (i = 0; i < sizeof data; ++i) data[i] = (unsigned char)(i * 13 + 1);
    /* The first two bytes, low byte first, make the kind 7; the other 4998 bytes are the value
       itself. */
    data[0] = 7;
    data[1] = 0;
    /* The sizes are 0, 10, 20, 30, 40 and 50. The counts expected below for filter, range and
       marks follow from them. */
    for (i = 0; i < 6; ++i) {
      snprintf(value, sizeof value, "%d", (int)(i * 10));
      CHECK(BmxTableAppend(table) == 0);
      CHECK(BmxTableSetStr(table, "Name", names[i]) == 0);
      CHECK(BmxTableSetStr(table, "Size", value) == 0);
      if (i == 0) {
        size_t at;
        /* The total length is announced first, then the chunks follow, then Done closes the
           transfer. This must happen between Append and AppendConfirm, which completes the record. */
        CHECK(BmxTableInitSetBlob(table, 3, (int32_t)sizeof data) == 0);
        /* While one blob transfer is open, starting a second one must be refused, and the first
           must still accept its chunks afterwards. */
        CHECK(BmxTableInitSetBlob(table, 3, 1) == -55);
        for (at = 0; at < sizeof data; at += 1024) {
          /* The last chunk is cut to what is left: four chunks of 1024 make 4096, and the fifth
             has 904 bytes. */
          int32_t n = (int32_t)(sizeof data - at < 1024 ? sizeof data - at : 1024);
          CHECK(BmxTableSetBlobChunk(table, (int32_t)at, n, data + at) == 0);
        }
        CHECK(BmxTableDoneSetBlob(table) == 0);
      }
      CHECK(BmxTableAppendConfirm(table) == 0);
    }
    CHECK(BmxTableFirst(table) == 1);
    /* The length comes back without the two kind bytes, 4998, and the kind arrives through its own
       argument. Record 1 is the only one that was given a blob. */
    CHECK(BmxTableInitGetBlob(table, 3, -1, &kind) == (int32_t)sizeof data - 2);
    CHECK(kind == 7);
    /* Read offsets start behind the kind, so offset 0 is data[2]. Chunks of 700 differ from the
       written 1024, which shows that reading need not follow the chunk borders of writing; the
       eighth and last has 98 bytes. */
    for (i = 0; i < sizeof back - 2; i += 700) {
      int32_t n = (int32_t)(sizeof back - 2 - i < 700 ? sizeof back - 2 - i : 700);
      CHECK(BmxTableGetBlobChunk(table, (int32_t)i, n, back + i) == 0);
    }
    /* Offset 4997 with 2 bytes would end at 4999, one past the 4998 available, so the whole read
       is refused instead of being shortened. */
    CHECK(BmxTableGetBlobChunk(table, 4997, 2, back) == BMX_ERR_ENGINE);
    CHECK(BmxTableDoneGetBlob(table) == 0);
    CHECK(memcmp(data + 2, back, sizeof data - 2) == 0);
    /* Once the transfer is closed, even a read inside the former length must fail. */
    CHECK(BmxTableGetBlobChunk(table, 0, 1, back) == -56);

    /* Setting a filter and switching it on are separate steps. Size >= 20 keeps 20, 30, 40 and 50,
       hence 4 records; it is switched off again so that the later counts start from all six. */
    CHECK(BmxTableSetFilter(table, wide("Size >= 20", w1, 256), 1) == 0);
    CHECK(BmxTableActivateFilter(table, 1) == 0);
    CHECK(BmxTableRecordCount(table) == 4);
    CHECK(BmxTableActivateFilter(table, 0) == 0);
    CHECK(BmxTableSetSqlFilter(table, NULL, 0) == 0);
    CHECK(BmxTableSetIndex(table, "BySize") == 0);
    {
      int16_t size = BmxTableGetRecordSize(table);
      unsigned char low[512], high[512];
      CHECK(size > 0 && size <= 512);
      /* In BySize order, record 2 has size 10 and record 4 has size 30. Whole record images serve
         as the bounds and both ends count, so 10, 20 and 30 give 3 records. */
      CHECK(BmxTableSetRecNo(table, 2) == 2 && BmxTableGetRecord(table, low, size) == 0);
      CHECK(BmxTableSetRecNo(table, 4) == 4 && BmxTableGetRecord(table, high, size) == 0);
      /* The buffer size given is one byte short. The low image is used as a bound right
         afterwards, so the expected count of 3 also depends on this refused call leaving it as it
         was. */
      CHECK(BmxTableGetRecord(table, low, size - 1) == BMX_ERR_DOES_NOT_FIT);
      CHECK(BmxTableSetRange(table, low, high) == 0);
      CHECK(BmxTableRecordCount(table) == 3);
      CHECK(BmxTableClearRange(table) == 0);
    }
    /* Sizes 0, 10 and 20 match, which fits the eight places in marks. The range was cleared
       before, otherwise size 0 would lie outside it. */
    CHECK(BmxTableMark(table, wide("Size < 30", w1, 256), 1, NULL) == 3);
    CHECK(BmxTableGetNumMarks(table) == 3);
    CHECK(BmxTableGetMarks(table, marks) == 3);
    CHECK(BmxTableIsMarked(table, marks[0]) == 1);
    /* With this access the cursor shows just the marked records, so the count equals the number of
       marks. Going back to Nummer must report access index -1. */
    CHECK(BmxTableSetAccess(table, "Markierung", 1) == 0 && BmxTableRecordCount(table) == 3);
    CHECK(BmxTableSetAccess(table, "Nummer", 1) == 0 && BmxTableGetAccessIndex(table) == -1);
    CHECK(BmxTableDelete(table) == 0);
    /* A deleted handle must be recognised as invalid when it is used again. */
    CHECK(BmxTableDelete(table) == BMX_ERR_INVALID_TABLE);
  }
  if (failures) show_last_error(session);
  CHECK(BmxSessDelete(session) == 0);
}

/* Exit status 2 means the directory argument was missing and nothing ran, which differs from 1 for
   failed checks. */
int main(int argc, char** argv) {
  char message[64];
  if (argc < 2) {
    fprintf(stderr, "usage: %s <scratch directory>\n", argv[0]);
    return 2;
  }
  check_layouts();
  CHECK(BmxGetVersion() == 7016);
  CHECK(BmxGetCurrentTableLevel() == 5);
  /* The size counts characters without the terminator: 5 gives the five characters of "The s" and
     a zero as sixth byte. That is why the other calls pass the buffer size less one. */
  CHECK(BmxGetErrorMsg(BMX_ERR_INVALID_SESSION, message, 5) == 0 && strcmp(message, "The s") == 0);
  CHECK(BmxSessCloseDb(0) == BMX_ERR_INVALID_SESSION);
  check_database(argv[1], dbtDbDirectory);
  check_database(argv[1], dbtSingleFile);
  check_sql(argv[1]);
  /* Comes last, after each section has deleted its own session. */
  BmxShutDown();
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks held\n");
  return 0;
}
