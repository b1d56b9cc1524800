// The remote session against a real server process: the loop-back server
// answers every request with the local engine, so the same run of calls
// must give the same answers over the pipe as in this process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "brenmox/access/brenmox.h"
#include "brenmox/access/tests/bmxengtestutil.h"
#include "brenmox/access/tests/bmxremloopback.h"
#include "platform/ipc.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using testing::Field;
using testing::Key;

// The server in a child process; killed and reaped when the object goes.
class LoopbackServer {
public:
  // Forks the server and blocks until it reports over a pipe that it listens. When the pipe, the
  // fork or the server's start fails, the object still exists but Ready stays false, so the owner
  // must test it before using the server.
  explicit LoopbackServer(const std::string& name) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    Pid = ::fork();
    // The child never returns from this block: _exit ends it without running the destructors and
    // exit handlers it copied from the test process, and without going on with the tests.
    if (Pid == 0) {
      ::close(fds[0]);
      // The callback gets the address of this local. That holds because RunLoopbackServer is
      // called from this same frame, which lives until the server returns.
      int fd = fds[1];
      // The callback is a plain function pointer, so the lambda captures nothing and the
      // descriptor travels through the context argument.
      const int r = testing::RunLoopbackServer(
          name, 60000, [](void* context) {
            const char c = 'r';
            (void)!::write(*static_cast<int*>(context), &c, 1);
          },
          &fd);
      ::_exit(r);
    }
    ::close(fds[1]);
    // The parent has closed its own write end first. If the child dies before it writes, no writer
    // is left and the read meets the end of the pipe instead of a byte.
    Ready = platform::testing::ReadByteWithin(fds[0], platform::testing::kChildTimeoutMs) == 'r';
    ::close(fds[0]);
  }
  // A Pid of 0 or less means no child was started. It must not reach kill, where -1 would address
  // every process this user may signal.
  ~LoopbackServer() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGKILL);
    int status = 0;
    ::waitpid(Pid, &status, 0);
  }
  // True only after the child's byte has arrived, that is, once its socket listens.
  bool Ready = false;

private:
  pid_t Pid = -1;
};

// Copies up to the first zero, so the trace keeps its own text when the caller uses the buffer for
// the next call.
std::string Text(const char* buffer) { return std::string(buffer); }

// One run of calls through the interface; every answer and output goes
// into the trace (handles only as "handle" or their error, since their
// numbers differ between the forms).
std::vector<std::string> RunCalls(const char* sessionLocation, const std::string& directory) {
  // The steps are compared by index, so both runs must add the same entries in the same order.
  // Anything that differs by nature between them, such as the database path, has to stay out.
  std::vector<std::string> trace;
  // The int64_t parameter holds both negative error codes and the full range of the uint32_t sums,
  // so a large sum isn't printed as a negative number.
  auto note = [&](const std::string& what, int64_t r) { trace.push_back(what + " " + std::to_string(r)); };
  auto handle = [&](const std::string& what, int16_t h) {
    trace.push_back(what + (h > 0 ? " handle" : " " + std::to_string(h)));
  };

  // The location alone decides the form: the test passes an empty one for the local run and
  // "db@loop" for the server named "loop".
  const int16_t session = BmxCreateSession(sessionLocation);
  handle("session", session);
  // Nothing below can work without a session. The trace then holds a single step, which the test's
  // check on the trace length catches in the local run.
  if (session <= 0) return trace;
  const std::string location = directory + "/db";
  note("create db", BmxSessCreateDatabase(session, ::dbtDbDirectory, location.c_str(), ::tmlUnmanaged, ::temNone, u""));
  note("open db", BmxSessOpenDb(session, location.c_str(), nullptr, u"", 0, 0));
  note("single file", BmxSessIsSingleFile(session));
  ::TBmxDatabaseInfo info{};
  note("db info", BmxSessGetDbInfo(session, &info));
  note("db info kind", info.EncryptionMethod);

  // The order fixes the column numbers used further down, counted from 1: 4 is the memo Note and 5
  // is the blob Picture.
  const std::vector<::TBmxFieldSpec> fields = {Field("Name", bctString, 20), Field("Age", bctInteger),
                                                Field("Id", bctAutoInc, 1), Field("Note", bctMemo),
                                                Field("Picture", bctBlob)};
  const ::TBmxKeySpec key = Key("ByName", "Name", false);
  const ::TBmxTableInfo tableInfo = testing::TableInfo("People");
  note("create table", BmxSessCreateTable(session, &tableInfo, u"", int16_t(fields.size()), fields.data(), 1, &key, 0,
                                          nullptr, 0, nullptr));
  // Output buffers start zeroed and their calls get a limit one below the real size, here 511 of
  // 512, so a call that keeps to its limit leaves a final zero for Text to stop at.
  char names[512] = {};
  note("table names", BmxSessGetTableNames(session, names, 511));
  trace.push_back(Text(names));
  note("exists", BmxSessExistsTable(session, "People"));
  const int16_t relation = BmxSessOpenTable(session, u"People", u"", 0xF8FF, 0, 0);
  handle("relation", relation);
  note("relations", BmxSessGetNumRelations(session));
  char text[256] = {};
  note("rltn name", BmxRltnGetName(relation, text, 255, 0));
  trace.push_back(Text(text));
  note("index names", BmxRltnGetIndexNames(relation, text, 255));
  trace.push_back(Text(text));
  ::TBmxTableInfo back{};
  note("table info", BmxRltnGetTableInfo(relation, &back));
  trace.push_back(std::string(back.TableName) + " level " + std::to_string(back.TableLevel));
  ::TBmxRltnInfo rinfo{};
  note("rltn info", BmxRltnGetInfo(relation, &rinfo));
  note("rltn columns", rinfo.ColumnCount);
  note("rltn record size", rinfo.RecordSize);

  const int16_t table = BmxTableCreate(relation, "People");
  handle("table", table);
  note("fields", BmxTableGetNumFields(table));
  note("field no", BmxTableGetFieldNo(table, "Age"));
  note("field name", BmxTableGetFieldName(table, 4, text, 255));
  trace.push_back(Text(text));
  ::TBmxFieldSpec spec{};
  note("field spec", BmxTableGetFieldSpec(table, 1, &spec));
  trace.push_back(std::string(spec.Name) + " " + std::to_string(spec.DataType) + " " + std::to_string(spec.Size));
  note("data type", BmxTableGetDataType(table, 2));
  const int16_t recordSize = BmxTableGetRecordSize(table);
  note("record size", recordSize);
  // Makes the 40 records that the later counts rest on. A change to this number or to the formulas
  // for names and ages also changes the steps the test looks for, such as "count 40" and "result
  // rows 9".
  for (int i = 0; i < 40; ++i) {
    note("append", BmxTableAppend(table));
    // 17 and 40 share no factor, so each number from 0 to 39 comes up once, but out of order: i =
    // 1 gives 17, i = 2 gives 34 and i = 3 gives 11. Names are therefore unique, and the name
    // index has an order of its own.
    note("set name", BmxTableSetStr(table, "Name", ("person " + std::to_string((i * 17) % 40)).c_str()));
    // Ages run from 0 to 12. Age 0 occurs four times (i = 0, 13, 26, 39) and each other age three
    // times.
    note("set age", BmxTableSetStr(table, "Age", std::to_string(i % 13).c_str()));
    if (i % 10 == 0) {
      // Four records get a picture, of 9000, 19000, 29000 and 39000 bytes for i = 0, 10, 20 and
      // 30. The others keep none, so the walk below meets both cases.
      std::vector<uint8_t> picture(std::size_t(9000 + i * 1000));
      // Only the low eight bits are kept: k = 9 with i = 10 gives 289, stored as 33. The content
      // depends on the record as well as on the position.
      for (std::size_t k = 0; k < picture.size(); ++k) picture[k] = uint8_t(k * 31 + std::size_t(i));
      picture[0] = 5;
      picture[1] = 0;
      note("set blob", BmxTableSetBlob(table, 5, picture.data(), int32_t(picture.size())));
      // The size 6 counts the letters and the space, not the closing zero of the literal.
      note("set memo", BmxTableSetBlob(table, 4, "a memo", 6));
    }
    note("confirm", BmxTableAppendConfirm(table));
  }
  note("count", BmxTableRecordCount(table));
  note("rltn count", BmxRltnRecordCount(relation));
  note("set index", BmxTableSetIndex(table, "ByName"));
  note("access", BmxTableGetAccess(table, text, 255));
  trace.push_back(Text(text));
  note("first", BmxTableFirst(table));
  // Walks the records in name order by a fixed count, so the last pass also notes what a move
  // beyond the last record answers.
  for (int32_t r = 1; r <= 40; ++r) {
    // Fresh, zeroed buffers for each record: a read that writes nothing shows up as empty text,
    // not as the previous record's values.
    char name[64] = {}, age[16] = {};
    BmxTableGetStr(table, "Name", name, 63);
    BmxTableGetStr(table, "Age", age, 15);
    trace.push_back(std::to_string(r) + " " + name + " " + age + " no " + std::to_string(BmxTableGetRecNo(table)) +
                    " id " + std::to_string(BmxTableGetAutoNo(table)));
    int16_t kind = 0;
    const int32_t size = BmxTableInitGetBlob(table, 5, -1, &kind);
    note("blob size", size);
    if (size > 0) {
      std::vector<uint8_t> blob(static_cast<std::size_t>(size));
      note("blob read", BmxTablePerformGetBlob(table, blob.data(), size));
      // The sum depends on the order of the bytes as well as their values: 1, 2 gives 33 while 2,
      // 1 gives 63. Overflow just wraps, since the type is unsigned.
      uint32_t sum = 0;
      for (const uint8_t b : blob) sum = sum * 31 + b;
      note("blob sum", sum);
    } else {
      // Only a positive size is followed by the read. An empty blob or an error code comes here
      // and ends the request without one.
      BmxTableDoneGetBlob(table);
    }
    note("move", BmxTableMoveBy(table, 1));
  }
  note("set rec no", BmxTableSetRecNo(table, 7));
  // recordSize may be an error code. The fallback of 1 keeps a negative value from turning into a
  // huge vector size.
  std::vector<uint8_t> record(std::size_t(recordSize > 0 ? recordSize : 1));
  note("get record", BmxTableGetRecord(table, record.data(), int32_t(record.size())));
  uint32_t sum = 0;
  for (const uint8_t b : record) sum = sum * 31 + b;
  note("record sum", sum);
  note("edit", BmxTableEdit(table));
  note("set str w", BmxTableSetStrW(table, "Name", u"renamed"));
  note("edit confirm", BmxTableEditConfirm(table));
  // Ages 7 to 12 occur three times each, so 18 of the 40 records meet this condition.
  note("filter", BmxTableSetFilter(table, u"Age > 6", 1));
  note("activate", BmxTableActivateFilter(table, 1));
  note("filtered first", BmxTableFirst(table));
  note("filtered count", BmxTableRecordCount(table));
  note("deactivate", BmxTableActivateFilter(table, 0));
  note("mark", BmxTableMark(table, u"Age = 3", 1, nullptr));
  note("marks", BmxTableGetNumMarks(table));
  // BmxTableGetMarks is given no capacity, so the vector must have room for every mark; 64 is more
  // than the 40 records in the table.
  std::vector<int32_t> marks(64);
  note("get marks", BmxTableGetMarks(table, marks.data()));
  // Three records have age 3 (i = 3, 16, 29). Noting eight entries also compares what lies behind
  // the marks, where the vector started as zeros.
  for (int32_t i = 0; i < 8; ++i) note("mark at", marks[std::size_t(i)]);
  note("unmark", BmxTableUnmark(table));
  // Deliberately out of order, and 9 is among them for the question two steps below.
  const int32_t chosen[] = {5, 9, 2};
  note("set marks", BmxTableSetMarks(table, chosen, 3));
  note("marks again", BmxTableGetNumMarks(table));
  note("is marked", BmxTableIsMarked(table, 9));
  note("unmark again", BmxTableUnmark(table));
  // A range on the name index between the names of two records.
  std::vector<uint8_t> low(record.size()), high(record.size());
  note("to 3", BmxTableSetRecNo(table, 3));
  note("low", BmxTableGetRecord(table, low.data(), int32_t(low.size())));
  note("to 30", BmxTableSetRecNo(table, 30));
  note("high", BmxTableGetRecord(table, high.data(), int32_t(high.size())));
  note("range", BmxTableSetRange(table, low.data(), high.data()));
  note("range count", BmxTableRecordCount(table));
  note("clear range", BmxTableClearRange(table));
  note("first", BmxTableFirst(table));
  // In name order the first record is "person 0", made at i = 0 with age 0. Deleting it therefore
  // leaves the nine records with an age above 9 for the query below.
  note("delete record", BmxTableDeleteRecord(table));
  note("count after delete", BmxTableRecordCount(table));
  // A column that doesn't exist provokes an error, so that the next call has a code and a text to
  // bring back. Keep the two together, since a call between them could change the last error.
  note("bad column", BmxTableGetStr(table, "Nothing", text, 255));
  int16_t code = 0;
  note("last error", BmxSessGetLastError(session, &code, text, 255));
  note("last error code", code);
  trace.push_back(Text(text));

  const int16_t statement = BmxSessCreateStatement(session);
  handle("statement", statement);
  // Ages 10, 11 and 12 occur three times each, which gives the nine rows the test expects. ORDER
  // BY makes the row order definite, as the trace needs.
  note("sql", BmxStmtSetSQLText(statement, u"SELECT Name, Age FROM People WHERE Age > 9 ORDER BY Name"));
  note("prepare", BmxStmtPrepare(statement, 0));
  note("prepared", BmxStmtIsPrepared(statement));
  note("execute", BmxStmtExecute(statement));
  const int16_t result = BmxStmtCreateResultTableHdl(statement);
  handle("result", result);
  const int32_t rows = BmxTableRecordCount(result);
  note("result rows", rows);
  note("result first", BmxTableFirst(result));
  for (int32_t r = 0; r < rows; ++r) {
    char name[64] = {}, age[16] = {};
    BmxTableGetStr(result, "Name", name, 63);
    BmxTableGetStr(result, "Age", age, 15);
    trace.push_back(std::string("row ") + name + " " + age);
    note("result move", BmxTableMoveBy(result, 1));
  }
  // The same statement object takes a broken text, to compare the error position, and then a good
  // one again. The result table made from it stays open meanwhile.
  note("bad sql", BmxStmtSetSQLText(statement, u"SELECT FROM"));
  note("bad prepare", BmxStmtPrepare(statement, 0));
  int32_t row = 0, column = 0;
  note("error pos", BmxStmtGetErrorPos(statement, &row, &column));
  note("error row", row);
  note("error column", column);
  // Parameters of a statement.
  note("insert sql", BmxStmtSetSQLText(statement, u"INSERT INTO People (Name, Age) VALUES (:n, :a)"));
  note("param n", BmxStmtAddParam(statement, "n", 0));
  note("param a", BmxStmtAddParam(statement, "a", 0));
  note("insert prepare", BmxStmtPrepare(statement, 0));
  note("set n", BmxStmtSetParam(statement, "n", u"zz top", 0));
  note("set a", BmxStmtSetParam(statement, "a", u"77", 0));
  note("insert", BmxStmtExecute(statement));
  note("clear params", BmxStmtClearParams(statement));
  note("count after insert", BmxTableRecordCount(table));
  // A blob parameter: a zero character (the blob's kind), then its bytes
  // two to a character, zeros among them, read to the size its kind gives;
  // they come back whole from the table. A parameter declared as a blob and
  // one declared untyped that takes its type from the blob column alike.
  const int16_t blobs = BmxTableCreate(relation, "Blobs");
  note("blob order", BmxTableSetIndex(blobs, "ByName"));
  // The first pass declares the parameter as a blob, the second leaves it untyped. Each pass uses
  // a new statement, so nothing declared in one carries over.
  for (const int16_t declared : {int16_t(bctBlob), int16_t(0)}) {
    const int16_t blobStatement = BmxSessCreateStatement(session);
    handle("blob statement", blobStatement);
    note("blob sql", BmxStmtSetSQLText(blobStatement, u"INSERT INTO People (Name, Picture) VALUES (:n, :p)"));
    note("blob name param", BmxStmtAddParam(blobStatement, "n", 0));
    note("blob param", BmxStmtAddParam(blobStatement, "p", declared));
    note("blob prepare", BmxStmtPrepare(blobStatement, 0));
    // The explicit length 7 is needed because the literal starts with a zero and would otherwise
    // give an empty string. The four values cover zeros at both ends, a long run of zeros (3003
    // bytes in all), a single byte and no bytes.
    const std::string blobValues[] = {std::string("\0a\0\0b\xff\0", 7), std::string(3000, '\0') + "end", "x",
                                      std::string()};
    for (std::size_t i = 0; i < std::size(blobValues); ++i) {
      const std::string& bytes = blobValues[i];
      // The name combines the declared type and the value's index, "blob 00" to "blob 03" in the
      // untyped pass. All eight differ, so the search below finds the record just inserted.
      const std::u16string name =
          u"blob " + std::u16string(1, char16_t(u'0' + declared)) + std::u16string(1, char16_t(u'0' + i));
      // One character for the kind plus the bytes rounded up to whole characters: 7 bytes need 1 +
      // 4 = 5 characters, the last one half filled.
      std::u16string blobText(1 + (bytes.size() + 1) / 2, u'\0');
      // For the empty value, index 1 is the string's own terminator. It may be addressed, and
      // nothing is copied there.
      std::memcpy(&blobText[1], bytes.data(), bytes.size());
      note("set blob name", BmxStmtSetParam(blobStatement, "n", name.c_str(), 0));
      // The size is in bytes, two for the kind plus the real length: 9 for the 7-byte value, which
      // leaves out the padding byte. The name was added as "p" and is given here as "P", so the
      // matching of case is part of the run.
      note("set blob", BmxStmtSetParam(blobStatement, "P", blobText.c_str(), int32_t(bytes.size() + 2)));
      note("insert blob", BmxStmtExecute(blobStatement));
      uint8_t exactKey = 1;
      note("locate blob", BmxTableLocateRec1(blobs, "ByName", name.c_str(), &exactKey) > 0);
      int16_t blobKind = 0;
      const int32_t blobSize = BmxTableInitGetBlob(blobs, 5, -1, &blobKind);
      note("blob param size", blobSize);
      // Filled with ones, not zeros: bytes the read failed to deliver would otherwise look right
      // in the value that is nearly all zeros. An error code gives an empty buffer instead of a
      // huge one.
      std::string back(std::size_t(std::max(blobSize, 0)), '\1');
      if (blobSize > 0) note("blob param read", BmxTablePerformGetBlob(blobs, back.data(), blobSize));
      note("blob param back", back == bytes);
    }
    note("delete blob statement", BmxStmtDelete(blobStatement));
  }
  note("delete blobs handle", BmxTableDelete(blobs));

  // More of the relation family.
  note("check count", BmxRltnGetCheckCount(relation));
  note("rule count", BmxRltnGetIntegrityRuleCount(relation));
  note("full-text count", BmxRltnGetFulltextIndexCount(relation));
  note("adl", BmxRltnIsAdlRltn(relation));
  char parent[64] = {}, child[64] = {};
  note("parent", BmxRltnGetParentRltn(relation, parent, child, 63, 63));
  trace.push_back(std::string(parent) + "|" + child);
  char language[8] = {};
  note("language", BmxRltnGetLanguage(relation, language));
  trace.push_back(language);
  // The index exists only for the steps down to its deletion, which describe, inspect and refresh
  // it by name. They must stay between the two.
  note("create index", BmxRltnCreateIndex(relation, "ByAge", "Age", 0, 0, nullptr));
  note("index desc", BmxRltnGetIndexDesc(relation, "ByAge", text, 255, 0, 0));
  trace.push_back(Text(text));
  ::TIndexInfoBlock block{};
  note("index info", BmxIndexGetInfo(relation, "ByAge", &block));
  note("index key length", block.KeyLength);
  note("check index", BmxCheckIndexDescription(relation, "Name"));
  note("refresh index", BmxRltnRefreshIndex(relation, "ByAge", nullptr));
  note("delete index", BmxRltnDeleteIndex(relation, "ByAge"));
  // Only whether a handle came back is noted, as with the handles above, because the number itself
  // may differ between the runs.
  note("find relation", BmxSessFindRltnHdl(session, u"People") > 0);
  note("relation by slot", BmxSessGetRltnHdl(session, 1) > 0);

  // More of the table family.
  const int16_t clone = BmxTableClone(table);
  handle("clone", clone);
  note("clone count", BmxTableRecordCount(clone));
  note("delete clone", BmxTableDelete(clone));
  note("max str len", BmxTableGetMaxStrLen(table, 1));
  char baseTable[64] = {}, baseColumn[64] = {};
  note("base field", BmxTableGetBaseField(table, 1, baseTable, 63, baseColumn, 63));
  trace.push_back(std::string(baseTable) + "|" + baseColumn);
  note("id info", BmxTableGetIdInfo(table, text, 255));
  trace.push_back(Text(text));
  note("goto auto no", BmxTableGotoAutoNo(table, 5));
  note("set index again", BmxTableSetIndex(table, "ByName"));
  uint8_t exact = 0;
  note("locate", BmxTableLocateRec1(table, "ByName", u"person 1", &exact));
  note("exact", exact);
  note("lock", BmxTableLock(table, 1, 0));
  note("unlock", BmxTableUnlock(table, 1));
  note("dirty", BmxTableIsDirty(table));
  note("refresh", BmxTableRefresh(table, 0));
  note("can modify", BmxTableCanModify(table));
  note("sequenced", BmxTableIsSequenced(table));
  note("sequence no", BmxTableGetSequenceNo(table));
  note("table rltn name", BmxTableGetRltnName(table, text, 255, 0));
  trace.push_back(Text(text));
  // The sum runs over all 4096 bytes, not just the compiled part, so the buffer has to start
  // zeroed in both runs.
  std::vector<uint8_t> compiled(4096);
  note("tokenize", BmxTableTokenize(table, compiled.data(), u"Age + 1", 4096));
  uint32_t codeSum = 0;
  for (const uint8_t b : compiled) codeSum = codeSum * 31 + b;
  note("code sum", codeSum);
  // Buffers not given stay not given on the server: no record of zeros.
  note("edit for null", BmxTableEdit(table));
  note("null record", BmxTableSetRecord(table, nullptr, recordSize));
  note("null range", BmxTableSetRange(table, nullptr, record.data()));
  // The length says 100 while the pointer is null, so the two must reach the engine as separate
  // facts.
  note("null blob", BmxTableSetBlob(table, 5, nullptr, 100));
  note("cancel null", BmxTableEditCancel(table));
  note("get str after all", BmxTableGetStr(table, "Name", text, 255));
  trace.push_back(Text(text));

  // Tables made, renamed and deleted.
  const ::TBmxTableInfo otherInfo = testing::TableInfo("Other");
  const ::TBmxFieldSpec otherField = Field("X", bctInteger);
  note("create other", BmxSessCreateTable(session, &otherInfo, u"", 1, &otherField, 0, nullptr, 0, nullptr, 0, nullptr));
  note("rename other", BmxSessRenameTable(session, u"Other", u"Renamed", u""));
  note("exists renamed", BmxSessExistsTable(session, "Renamed"));
  note("delete renamed", BmxSessDeleteTable(session, u"Renamed", u""));
  note("exists after delete", BmxSessExistsTable(session, "Renamed"));

  // Handles go in the reverse order of their making: the result before its statement, the table
  // before its relation, then the database and last the session.
  note("delete result", BmxTableDelete(result));
  note("delete statement", BmxStmtDelete(statement));
  note("delete table", BmxTableDelete(table));
  note("close relation", BmxRltnClose(relation));
  note("close db", BmxSessCloseDb(session));
  note("delete session", BmxSessDelete(session));
  return trace;
}

TEST(RemoteLoopback, EveryAnswerOverThePipeEqualsTheLocalOne) {
  platform::testing::ScratchDir scratch;
  // Set before the server is forked, so the child inherits the same value. Being declared earlier,
  // the directory and the variable also outlive the server object.
  platform::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.Path.c_str());
  platform::SetIpcReplyTimeout(60000);  // a sanitised server on a busy machine
  LoopbackServer server("loop");
  ASSERT_TRUE(server.Ready);
  // One directory for each run: both create a database called "db", and the second run must start
  // from nothing just as the first did.
  platform::testing::ScratchDir local, remote;
  const std::vector<std::string> expected = RunCalls("", local.Path);
  const std::vector<std::string> got = RunCalls("db@loop", remote.Path);
  // Stands before the checks because a failing ASSERT leaves the function at once and would skip
  // it.
  platform::SetIpcReplyTimeout(20000);
  // Two runs that both stop early would still equal each other, so the comparison counts only if
  // the local run got far enough.
  ASSERT_GT(expected.size(), 100u);
  // The run itself works locally: a model of what it does.
  for (const char* step :
       {"create table 0", "count 40", "blob read 0", "result rows 9", "marks again 3", "blob param size 3003",
        "blob param back 1", "delete session 0"})
    EXPECT_TRUE(std::find(expected.begin(), expected.end(), std::string(step)) != expected.end()) << step;
  // The search above is content with one blob that came back whole. This line demands that none of
  // the eight came back different.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), std::string("blob param back 0")), 0);
  if (std::getenv("TESSARINE_SHOW_TRACE")) for (const std::string& line : expected) std::printf("%s\n", line.c_str());
  EXPECT_EQ(got.size(), expected.size());
  // Stops at the shorter trace, so runs of different length still show the first step where they
  // part.
  for (std::size_t i = 0; i < expected.size() && i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "step " << i;
}

}  // namespace
}  // namespace brenmox
