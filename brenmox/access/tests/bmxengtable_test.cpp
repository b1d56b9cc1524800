// Table handles through the engine interface on real databases: handles,
// navigation, access orders, the editing protocol, columns and the chunked
// transfer of memos and blobs.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/tests/bmxengtestutil.h"
#include "platform/tests/child_process.h"

namespace brenmox::testing {
namespace {

// Drives table handles on real databases and checks answers, error numbers and stored data after
// each kind of call. OpenPeople sets Session and Relation and returns a handle on the People
// table; tests that need other tables or named sessions build them on their own. A change goes
// through append or edit, then setting columns, then confirm or cancel, and AppendPerson does this
// for one row. Many tests read through a second handle, another session or a child process, so
// that a change has to reach more than the handle that made it. Usage blocks and the
// deleted-record callback have helpers of their own further down.
class EngineTable : public TEngineTest {
protected:
  // "People": a name key, a record id, and a memo, a blob and a wide memo.
  int16_t OpenPeople() {
    Session = OpenNewDatabase("db");
    // The order gives the column numbers the tests use: Name 1, Age 2, Id 3, Note 4, Picture 5 and
    // WideNote 6. Inserting a column here shifts them.
    EXPECT_EQ(CreateTable(Session, "People",
                          {Field("Name", bctString, 20), Field("Age", bctInteger), Field("Id", bctAutoInc, 1),
                           Field("Note", bctMemo), Field("Picture", bctBlob), Field("WideNote", bctWideMemo)},
                          {Key("ByName", "Name", false)}),
              0)
        << LastError(Session);
    Relation = Open(Session, u"People");
    EXPECT_GT(Relation, 0) << LastError(Session);
    return BmxTableCreate(Relation, "People");
  }
  void AppendPerson(int16_t table, const std::string& name, int age) {
    // Values go into a pending record, which becomes a row at the confirm. Id is left to the
    // engine, and the memo and blob columns stay unset.
    ASSERT_EQ(BmxTableAppend(table), 0) << LastError(Session);
    ASSERT_EQ(BmxTableSetStr(table, "Name", name.c_str()), 0) << LastError(Session);
    ASSERT_EQ(BmxTableSetStr(table, "Age", std::to_string(age).c_str()), 0) << LastError(Session);
    ASSERT_EQ(BmxTableAppendConfirm(table), 0) << LastError(Session);
  }
  std::string Str(int16_t table, const char* column) {
    char text[256] = {};
    // A failed read comes back as a text like "error -101", so a comparison with an expected value
    // fails and shows the number.
    const int16_t r = BmxTableGetStr(table, column, text, 255);
    return r == 0 ? std::string(text) : "error " + std::to_string(r);
  }

  int16_t Session = 0;
  int16_t Relation = 0;
};

TEST_F(EngineTable, HandlesRunOutAtTwoHundredFiftyFiveAndTheLowestFreeIsReused) {
  const int16_t first = OpenPeople();
  ASSERT_GT(first, 0);
  std::vector<int16_t> handles{first};
  // Creates handles until the numbers run out, which answers -2. The first handle counts too, so
  // 254 more fit. The size check inside keeps the loop from running on if the limit were not
  // enforced.
  for (;;) {
    const int16_t h = BmxTableCreate(Relation, "More");
    if (h < 0) {
      EXPECT_EQ(h, -2);
      break;
    }
    handles.push_back(h);
    ASSERT_LE(handles.size(), 255u);
  }
  EXPECT_EQ(handles.size(), 255u);
  EXPECT_EQ(BmxTableClone(first), -2);
  // With all 255 numbers taken, 7 is the one free number, so the next create has to return it. The
  // clone further down gets 9 in the same way, which shows that both calls draw on one set of
  // numbers.
  ASSERT_EQ(BmxTableDelete(7), 0);
  EXPECT_EQ(BmxTableDelete(7), -101);
  EXPECT_EQ(BmxTableCreate(Relation, "Again"), 7);
  ASSERT_EQ(BmxTableDelete(9), 0);
  EXPECT_EQ(BmxTableClone(first), 9);
  EXPECT_EQ(BmxTableCreate(0, "x"), -17);
  EXPECT_EQ(BmxTableCreate(25409, "x"), -17);
}

// Walks one table in record order, index order and mark order, then edits it through two handles.
// The error numbers keep causes apart: -11 no such record, -16 no such index, -15 no such order,
// -57 no edit open, -10 no such column.
TEST_F(EngineTable, NavigationEditingAndAccessOrders) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  EXPECT_EQ(BmxTableFirst(table), -11);
  EXPECT_EQ(BmxTableRecordCount(table), 0);
  EXPECT_EQ(BmxTableCanModify(table), 1);
  EXPECT_EQ(BmxTableGetRltnHdl(table), Relation);
  EXPECT_EQ(BmxTableGetRltnVersion(table), 5);
  char name[64] = {};
  EXPECT_EQ(BmxTableGetRltnName(table, name, 63, 0), 0);
  EXPECT_STREQ(name, "People");

  const char* names[] = {"Carla", "Anton", "Berta", "Dora"};
  for (int i = 0; i < 4; ++i) AppendPerson(table, names[i], 20 + i);
  EXPECT_EQ(BmxTableRecordCount(table), 4);
  EXPECT_EQ(BmxTableFirst(table), 1);
  EXPECT_EQ(BmxTableGetRecNo(table), 1);
  EXPECT_EQ(Str(table, "Name"), "Carla");
  // BmxTableMoveBy answers 0 when it moved the whole way: from record 1 by 2 to record 3, Berta.
  // Five further would pass the last of four records and answers -11. BmxTableFirst and
  // BmxTableLast answer 1 instead.
  EXPECT_EQ(BmxTableMoveBy(table, 2), 0);
  EXPECT_EQ(Str(table, "Name"), "Berta");
  EXPECT_EQ(BmxTableMoveBy(table, 5), -11);
  EXPECT_EQ(BmxTableLast(table), 1);
  EXPECT_EQ(Str(table, "Age"), "23");
  EXPECT_EQ(BmxTableSetRecNo(table, 2), 2);
  EXPECT_EQ(Str(table, "Name"), "Anton");
  // A failed jump leaves the position alone: the handle still stands on record 2.
  EXPECT_EQ(BmxTableSetRecNo(table, 99), -11);
  EXPECT_EQ(BmxTableGetRecNo(table), 2);

  // Orders: an index, the record order, an unknown name.
  EXPECT_EQ(BmxTableSetIndex(table, "ByName"), 0);
  char access[64] = {};
  EXPECT_EQ(BmxTableGetAccess(table, access, 63), 0);
  EXPECT_STREQ(access, "ByName");
  EXPECT_GE(BmxTableGetAccessIndex(table), 0);
  EXPECT_EQ(BmxTableFirst(table), 1);
  // In name order the third row is Carla, whose record number is 1, so the check at i == 2 tells
  // the sequence number from the record number. The move after Dora fails, and its answer is not
  // needed.
  std::string walked;
  for (int i = 0; i < 4; ++i) {
    walked += Str(table, "Name") + ",";
    if (i == 2) EXPECT_EQ(BmxTableGetSequenceNo(table), 3);
    BmxTableMoveBy(table, 1);
  }
  EXPECT_EQ(walked, "Anton,Berta,Carla,Dora,");
  EXPECT_EQ(BmxTableSetSequenceNo(table, 2), 2);
  EXPECT_EQ(Str(table, "Name"), "Berta");
  EXPECT_EQ(BmxTableSetIndex(table, "NoSuchIndex"), -16);
  // "Nummer" selects the record order and has access index -1, "Markierung" the mark order with
  // -2; real indexes count from 0. The last call of this block shows that case does not matter.
  EXPECT_EQ(BmxTableSetAccess(table, "Nummer", 1), 0);
  EXPECT_EQ(BmxTableGetAccessIndex(table), -1);
  EXPECT_EQ(BmxTableGetAccess(table, access, 63), 0);
  EXPECT_STREQ(access, "Nummer");
  EXPECT_EQ(BmxTableSetAccess(table, "Markierung", 1), 0);
  EXPECT_EQ(BmxTableGetAccessIndex(table), -2);
  EXPECT_EQ(BmxTableSetAccess(table, "NoSuchOrder", 1), -15);
  EXPECT_EQ(BmxTableSetAccess(table, "nummer", 1), 0);

  // Edit, cancel, confirm, delete; a second handle sees the change.
  ASSERT_EQ(BmxTableSetRecNo(table, 1), 1);
  ASSERT_EQ(BmxTableEdit(table), 0);
  ASSERT_EQ(BmxTableSetStr(table, "Name", "Cora"), 0);
  ASSERT_EQ(BmxTableEditCancel(table), 0);
  EXPECT_EQ(Str(table, "Name"), "Carla");
  ASSERT_EQ(BmxTableEdit(table), 0);
  ASSERT_EQ(BmxTableSetStrW(table, "Name", u"C\u00e4cilie"), 0);
  ASSERT_EQ(BmxTableEditConfirm(table), 0);
  // The confirm before has ended the edit, so a second one finds none open and answers -57.
  EXPECT_EQ(BmxTableEditConfirm(table), -57);
  const int16_t other = BmxTableClone(table);
  ASSERT_GT(other, 0);
  EXPECT_EQ(BmxTableSetRecNo(other, 1), 1);
  // The literal is split because \xe4c would be read as one longer escape. The name was set as
  // UTF-16 and reads back here with one byte, 0xE4, for the umlaut.
  EXPECT_EQ(Str(other, "Name"), "C\xe4" "cilie");
  // Deletes through the clone and counts through the first handle: both see one table, so 4
  // records become 3. Emptying it through the clone works the same way.
  EXPECT_EQ(BmxTableDeleteRecord(other), 0);
  EXPECT_EQ(BmxTableRecordCount(table), 3);
  EXPECT_EQ(BmxTableGetStr(table, "Nope", name, 63), -10);
  EXPECT_EQ(BmxTableEmpty(other), 0);
  EXPECT_EQ(BmxTableRecordCount(table), 0);
}

TEST_F(EngineTable, GotoAutoNoMovesToTheRecordWithThatId) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  for (const char* n : {"A", "B", "C"}) AppendPerson(table, n, 1);
  ASSERT_EQ(BmxTableSetRecNo(table, 2), 2);
  const int32_t id = BmxTableGetAutoNo(table);
  ASSERT_GT(id, 0);
  // Moves away from record 2 first, so that the jump by id has to do the work.
  ASSERT_EQ(BmxTableFirst(table), 1);
  EXPECT_EQ(BmxTableGotoAutoNo(table, id), 0);
  EXPECT_EQ(BmxTableGetRecNo(table), 2);
  EXPECT_EQ(Str(table, "Name"), "B");
  // An id that is not in the table answers -11 and leaves the handle on record 2.
  EXPECT_EQ(BmxTableGotoAutoNo(table, id + 100), -11);
  EXPECT_EQ(BmxTableGetRecNo(table), 2);

  ASSERT_EQ(CreateTable(Session, "Plain", {Field("Name", bctString, 10)}), 0);
  const int16_t plain = BmxTableCreate(Open(Session, u"Plain"), "Plain");
  ASSERT_GT(plain, 0);
  // A table without a record-id column cannot be searched by id, which is -22, while asking for
  // the id just gives 0.
  EXPECT_EQ(BmxTableGotoAutoNo(plain, 1), -22);
  EXPECT_EQ(BmxTableGetAutoNo(plain), 0);
}

TEST_F(EngineTable, RecordBuffersAreCopiedOnlyWhenTheyFit) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  AppendPerson(table, "Anna", 30);
  ASSERT_EQ(BmxTableFirst(table), 1);
  const int16_t size = BmxTableGetRecordSize(table);
  ASSERT_GT(size, 0);
  // The pattern 0xAB shows which bytes a call wrote, and the 16 spare bytes behind the record
  // reveal a copy that runs too far.
  std::vector<uint8_t> record(std::size_t(size) + 16, 0xAB);
  // Each of these sizes is smaller than a record, including size - 1 and a negative one, so both
  // calls refuse with -103. The pattern check after the loop proves that nothing was copied before
  // the refusal.
  for (int32_t given : {0, 1, size - 1, -5}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(BmxTableGetRecord(table, record.data(), given), -103);
    EXPECT_EQ(BmxTableSetRecord(table, record.data(), given), -103);
  }
  for (uint8_t b : record) ASSERT_EQ(b, 0xAB);
  EXPECT_EQ(BmxTableGetRecord(table, nullptr, size), -103);
  // A buffer larger than the record is accepted, but the byte right behind the record keeps its
  // pattern.
  ASSERT_EQ(BmxTableGetRecord(table, record.data(), int32_t(record.size())), 0);
  EXPECT_EQ(record[std::size_t(size)], 0xAB);

  // A record read, changed through the record-field calls, and set back.
  ASSERT_EQ(BmxTableEdit(table), 0);
  const int32_t age = 41;
  // The record-field calls work on the caller's copy, here column 2 with the 4 bytes of an
  // int32_t. The table changes when the copy is set back during the edit and the edit is
  // confirmed.
  EXPECT_EQ(BmxTableSetRecordField(table, record.data(), 0, 2, 1, &age, 4), 0);
  int32_t back = 0, length = 0;
  EXPECT_EQ(BmxTableGetRecordField(table, record.data(), 0, 2, 1, &back, 4, &length), 0);
  EXPECT_EQ(back, 41);
  EXPECT_EQ(BmxTableGetRecordField(table, record.data(), 0, 99, 1, &back, 4, &length), -10);
  ASSERT_EQ(BmxTableSetRecord(table, record.data(), size), 0);
  ASSERT_EQ(BmxTableEditConfirm(table), 0);
  EXPECT_EQ(Str(table, "Age"), "41");
}

TEST_F(EngineTable, ColumnsByNameAndNumber) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  EXPECT_EQ(BmxTableGetNumFields(table), 6);
  char name[64];
  std::memset(name, 'x', sizeof name);
  // The answer is the full length of the name, 8, whatever the room. The room does not count the
  // terminator: 0 writes just the zero byte and 4 writes "Wide" and a zero, so the array must be
  // one byte larger than the room given.
  EXPECT_EQ(BmxTableGetFieldName(table, 6, name, 0), 8);
  EXPECT_EQ(name[0], '\0');
  EXPECT_EQ(BmxTableGetFieldName(table, 6, name, 4), 8);
  EXPECT_STREQ(name, "Wide");
  EXPECT_EQ(BmxTableGetFieldName(table, 6, name, 63), 8);
  EXPECT_STREQ(name, "WideNote");

  // Case is ignored, but a name qualified with its table is not taken apart. An unknown, empty,
  // null or overlong name answers 0, which is free for this because columns count from 1.
  struct {
    std::string Name;
    int16_t Column;
  } const cases[] = {{"Age", 2},
                     {"age", 2},
                     {"People.Age", 0},
                     {"Nothing", 0},
                     {"", 0},
                     {std::string(300, 'N'), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(BmxTableGetFieldNo(table, c.Name.c_str()), c.Column);
  }
  EXPECT_EQ(BmxTableGetFieldNo(table, nullptr), 0);

  ::TBmxFieldSpec spec;
  // The six columns are numbered 1 to 6, so the numbers just outside that range and a negative one
  // are refused.
  for (int16_t column : {0, 7, -1}) EXPECT_EQ(BmxTableGetFieldSpec(table, column, &spec), -10);
  ASSERT_EQ(BmxTableGetFieldSpec(table, 1, &spec), 0);
  EXPECT_STREQ(spec.Name, "Name");
  EXPECT_EQ(spec.DataType, bctString);
  EXPECT_EQ(BmxTableGetDataType(table, 4), bctMemo);
  EXPECT_EQ(BmxTableGetDataType(table, 9), -10);
  char base[64], column[64];
  EXPECT_EQ(BmxTableGetBaseField(table, 9, base, 63, column, 63), -10);
  EXPECT_EQ(BmxTableGetMaxStrLen(table, 1), 0);
}

TEST_F(EngineTable, BlobsAndMemosInChunksOneTransferAtATime) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  // A blob value is written with its 16-bit kind first and read without it.
  std::string picture(10000, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = char(i * 7 + 3);
  picture[0] = 5;
  picture[1] = 0;
  const std::string content = picture.substr(2);

  // Writing a blob needs an open append or edit; without one the answer is -57.
  EXPECT_EQ(BmxTableInitSetBlob(table, 5, 10), -57);
  ASSERT_EQ(BmxTableAppend(table), 0);
  ASSERT_EQ(BmxTableSetStr(table, "Name", "Blobby"), 0);
  // A string column, numbers that are no column, an odd byte count for the wide memo, whose
  // characters take two bytes, and a negative size. None of these may start a transfer, or the
  // good one below would be refused with -55.
  struct {
    int16_t Column;
    int32_t Size;
    int16_t Result;
  } const refused[] = {{1, 10, -10}, {0, 10, -10}, {99, 10, -10}, {6, 5, -10}, {5, -1, -10}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Column);
    EXPECT_EQ(BmxTableInitSetBlob(table, c.Column, c.Size), c.Result);
  }
  EXPECT_EQ(BmxTableSetBlobChunk(table, 0, 1, "x"), -56);
  ASSERT_EQ(BmxTableInitSetBlob(table, 5, int32_t(picture.size())), 0);
  // While the transfer to column 5 is open, neither a write nor a read of another column can
  // begin. The refusals leave the open transfer intact, as the chunks after them show.
  EXPECT_EQ(BmxTableInitSetBlob(table, 4, 3), -55);
  int16_t kind = 0;
  EXPECT_EQ(BmxTableInitGetBlob(table, 4, -1, &kind), -55);
  // Four chunks at 0, 3000, 6000 and 9000; std::min cuts the last one to the 1000 bytes that are
  // left.
  for (std::size_t at = 0; at < picture.size(); at += 3000) {
    const int32_t n = int32_t(std::min<std::size_t>(3000, picture.size() - at));
    ASSERT_EQ(BmxTableSetBlobChunk(table, int32_t(at), n, picture.data() + at), 0);
  }
  // A chunk has to lie inside the announced size: 9999 + 2 = 10001 passes 10000 by one byte. An
  // offset beyond the end, a null pointer and a negative offset get -100 as well, and the transfer
  // stays open until it is ended.
  EXPECT_EQ(BmxTableSetBlobChunk(table, 9999, 2, "xy"), -100);
  EXPECT_EQ(BmxTableSetBlobChunk(table, 20000, 1, "x"), -100);
  EXPECT_EQ(BmxTableSetBlobChunk(table, 0, 1, nullptr), -100);
  EXPECT_EQ(BmxTableSetBlobChunk(table, -1, 1, "x"), -100);
  ASSERT_EQ(BmxTableDoneSetBlob(table), 0);
  EXPECT_EQ(BmxTableSetBlobChunk(table, 0, 1, "x"), -56);
  // BmxTableSetBlob writes a whole value in one call. It comes after the end of the chunked
  // transfer, as a handle has one transfer at a time.
  ASSERT_EQ(BmxTableSetBlob(table, 4, "memo text", 9), 0);
  const std::u16string wide = u"wide \u00fc memo";
  // Sizes are in bytes, so the 11 characters of the wide memo are passed as 22.
  ASSERT_EQ(BmxTableSetBlob(table, 6, wide.data(), int32_t(wide.size() * 2)), 0);
  ASSERT_EQ(BmxTableAppendConfirm(table), 0) << LastError(Session);

  ASSERT_EQ(BmxTableFirst(table), 1);
  EXPECT_EQ(BmxTableGetBlobChunk(table, 0, 1, picture.data()), -56);
  EXPECT_EQ(BmxTablePerformGetBlob(table, picture.data(), 1), -56);
  // Starting a read answers the size without the two kind bytes, 9998, and hands the kind over
  // separately.
  ASSERT_EQ(BmxTableInitGetBlob(table, 5, -1, &kind), int32_t(content.size()));
  EXPECT_EQ(kind, 5);
  EXPECT_EQ(BmxTableInitGetBlob(table, 4, -1, &kind), -55);
  std::string back(content.size(), '\0');
  // Reads with another chunk size than the write used: 4096, 4096 and 1806 bytes.
  for (std::size_t at = 0; at < back.size(); at += 4096) {
    const int32_t n = int32_t(std::min<std::size_t>(4096, back.size() - at));
    ASSERT_EQ(BmxTableGetBlobChunk(table, int32_t(at), n, back.data() + at), 0);
  }
  EXPECT_EQ(back, content);
  // One byte too far again: 9997 + 2 = 9999 against a content of 9998.
  EXPECT_EQ(BmxTableGetBlobChunk(table, 9997, 2, back.data()), -100);
  EXPECT_EQ(BmxTableGetBlobChunk(table, 0, -1, back.data()), -100);
  EXPECT_EQ(BmxTableGetBlobChunk(table, 0, 1, nullptr), -100);
  ASSERT_EQ(BmxTableDoneGetBlob(table), 0);
  EXPECT_EQ(BmxTableGetBlobChunk(table, 0, 1, back.data()), -56);

  char memo[16] = {};
  ASSERT_EQ(BmxTableInitGetBlob(table, 4, -1, &kind), 9);
  // BmxTablePerformGetBlob copies the value and ends the transfer itself, which is why the chunk
  // read below finds none open and gets -56. The zeroed array supplies the terminator behind the 9
  // characters.
  ASSERT_EQ(BmxTablePerformGetBlob(table, memo, 9), 0);
  EXPECT_STREQ(memo, "memo text");
  EXPECT_EQ(BmxTableGetBlobChunk(table, 0, 1, memo), -56);
  std::u16string wideBack(wide.size(), u'\0');
  ASSERT_EQ(BmxTableInitGetBlob(table, 6, -1, &kind), int32_t(wide.size() * 2));
  ASSERT_EQ(BmxTablePerformGetBlob(table, wideBack.data(), int32_t(wide.size() * 2)), 0);
  EXPECT_EQ(wideBack, wide);
  EXPECT_EQ(BmxTableInitGetBlob(table, 1, -1, &kind), -10);
  EXPECT_EQ(BmxTableInitGetBlob(table, 0, -1, nullptr), -10);

  // A transfer left open by a cancelled edit does not block the next one.
  ASSERT_EQ(BmxTableEdit(table), 0);
  ASSERT_EQ(BmxTableInitSetBlob(table, 4, 4), 0);
  ASSERT_EQ(BmxTableEditCancel(table), 0);
  ASSERT_EQ(BmxTableEdit(table), 0);
  // This would answer -55 if the cancel had left the transfer open.
  EXPECT_EQ(BmxTableInitSetBlob(table, 4, 4), 0);
  EXPECT_EQ(BmxTableSetBlobChunk(table, 0, 4, "abcd"), 0);
  EXPECT_EQ(BmxTableEditConfirm(table), 0);
  EXPECT_EQ(BmxTableInitGetBlob(table, 4, -1, &kind), 4);
  EXPECT_EQ(BmxTableDoneGetBlob(table), 0);
}

TEST_F(EngineTable, InvalidAndFreedHandlesAnswerMinus101) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  ASSERT_EQ(BmxTableDelete(table), 0);
  char text[16];
  int16_t kind = 0;
  // Covers zero, a negative number, a handle that was just deleted, a number in range that was not
  // handed out here, and numbers above the limit of 255.
  for (int16_t h : {int16_t(0), int16_t(-1), table, int16_t(255), int16_t(300), int16_t(32767)}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(BmxTableFirst(h), -101);
    EXPECT_EQ(BmxTableRecordCount(h), -101);
    EXPECT_EQ(BmxTableGetRecNo(h), -101);
    EXPECT_EQ(BmxTableAppend(h), -101);
    EXPECT_EQ(BmxTableGetStr(h, "Name", text, 15), -101);
    EXPECT_EQ(BmxTableInitGetBlob(h, 1, -1, &kind), -101);
    EXPECT_EQ(BmxTableGetRecord(h, text, 16), -101);
    EXPECT_EQ(BmxTableClone(h), -101);
    EXPECT_EQ(BmxTableDelete(h), -101);
  }
  // The lowest free number is handed out again, so this handle takes the one deleted above. The
  // checks on the deleted number therefore have to come before this line.
  const int16_t live = BmxTableCreate(Relation, "Live");
  ASSERT_GT(live, 0);
  EXPECT_EQ(BmxTableAppendLinked(live, 0), -101);
  BmxSessDelete(Session);
  EXPECT_EQ(BmxTableFirst(live), -101);
}

// Random appends, edits and deletes through two handles against a map of
// rows; counts, positions and texts are checked after each step.
TEST_F(EngineTable, RandomChangesAgreeWithAModel) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  const int16_t reader = BmxTableClone(table);
  ASSERT_GT(reader, 0);
  ASSERT_EQ(BmxTableSetIndex(reader, "ByName"), 0);
  // The map sorts by name just as the ByName index does, so a row's place in the map plus one is
  // its sequence number. Names run from N1000 and have four digits for all 300 steps, which keeps
  // text order and creation order the same.
  std::map<std::string, int> rows;  // name -> age
  // The seed is fixed and the standard defines the output of std::mt19937, so a failing step can
  // be repeated. Taking the remainder instead of using a distribution class keeps that true across
  // standard libraries.
  std::mt19937 random(67);
  int next = 0;
  for (int step = 0; step < 300; ++step) {
    const int op = int(random() % 3);
    // An empty model leaves nothing to edit or delete, so the step appends whatever was drawn.
    if (op == 0 || rows.empty()) {
      const std::string name = "N" + std::to_string(1000 + next++);
      const int age = int(random() % 100);
      AppendPerson(table, name, age);
      rows[name] = age;
    } else {
      auto it = rows.begin();
      std::advance(it, random() % rows.size());
      ASSERT_EQ(BmxTableSetIndex(table, "ByName"), 0);
      // Finds the row by its place in the index: the first map entry has distance 0 and sequence
      // number 1. The name check afterwards makes sure the edit or delete meets the intended row.
      ASSERT_EQ(BmxTableSetSequenceNo(table, int32_t(std::distance(rows.begin(), it)) + 1),
                int32_t(std::distance(rows.begin(), it)) + 1);
      ASSERT_EQ(Str(table, "Name"), it->first);
      if (op == 1) {
        ASSERT_EQ(BmxTableEdit(table), 0);
        const int age = int(random() % 100);
        ASSERT_EQ(BmxTableSetStr(table, "Age", std::to_string(age).c_str()), 0);
        ASSERT_EQ(BmxTableEditConfirm(table), 0);
        it->second = age;
      } else {
        ASSERT_EQ(BmxTableDeleteRecord(table), 0);
        rows.erase(it);
      }
      ASSERT_EQ(BmxTableSetAccess(table, "Nummer", 0), 0);
    }
    // The count is read through the handle that makes no changes, so it also shows that changes
    // reach other handles.
    ASSERT_EQ(BmxTableRecordCount(reader), int32_t(rows.size()));
    // Every 25th step walks the whole index and compares position, name and age with the model.
    if (step % 25 == 0 && !rows.empty()) {
      ASSERT_EQ(BmxTableFirst(reader), 1);
      int32_t position = 1;
      for (const auto& row : rows) {
        ASSERT_EQ(BmxTableGetSequenceNo(reader), position);
        ASSERT_EQ(Str(reader, "Name"), row.first);
        ASSERT_EQ(Str(reader, "Age"), std::to_string(row.second));
        BmxTableMoveBy(reader, 1);
        ++position;
      }
    }
  }
}

TEST_F(EngineTable, FiltersRangesAndMarks) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  // Ages 10 10 10 20 30 30 under a non-unique index.
  const int ages[] = {10, 10, 10, 20, 30, 30};
  // Record i + 1 is named N1 to N6, so record numbers, name order and the ages above can be
  // matched by eye: record 4 is the 20, records 5 and 6 are the 30s.
  for (int i = 0; i < 6; ++i) AppendPerson(table, "N" + std::to_string(i + 1), ages[i]);
  ASSERT_EQ(BmxRltnCreateIndex(Relation, "ByAge", "Age", 0, 0, nullptr), 0) << LastError(Session);

  // Marks: set, read, toggle, test; numbers 0 and below are not marks.
  const int32_t given[] = {5, 0, -3};
  EXPECT_EQ(BmxTableSetMarks(table, given, 3), 0);
  EXPECT_EQ(BmxTableGetNumMarks(table), 1);
  // A null list with a count above 0 is refused, while a negative count is accepted and leaves the
  // mark on record 5 in place.
  EXPECT_EQ(BmxTableSetMarks(table, nullptr, 2), -103);
  EXPECT_EQ(BmxTableSetMarks(table, given, -1), 0);
  ASSERT_EQ(BmxTableSetRecNo(table, 2), 2);
  // Record number 0 stands for the current record, here 2; toggling then marks it.
  EXPECT_EQ(BmxTableIsMarked(table, 0), 0);
  EXPECT_EQ(BmxTableToggleMark(table), 0);
  EXPECT_EQ(BmxTableIsMarked(table, 0), 1);
  EXPECT_EQ(BmxTableIsMarked(table, 5), 1);
  EXPECT_EQ(BmxTableIsMarked(table, 4), 0);
  std::vector<int32_t> marks(std::size_t(BmxTableGetNumMarks(table)), -1);
  // The list must have room for all marks before the call, hence the count first. The marks come
  // in the order they were set, 5 before 2.
  ASSERT_EQ(BmxTableGetMarks(table, marks.data()), 2);
  EXPECT_EQ(marks, (std::vector<int32_t>{5, 2}));
  // The jumps visit record 2 and then record 5, although 5 was marked first. After that no mark is
  // left and the answer is -11.
  EXPECT_EQ(BmxTableGotoMark(table, 1, 1), 1);
  EXPECT_EQ(BmxTableGetRecNo(table), 2);
  EXPECT_EQ(BmxTableGotoMark(table, 1, 0), 1);
  EXPECT_EQ(BmxTableGetRecNo(table), 5);
  EXPECT_EQ(BmxTableGotoMark(table, 1, 0), -11);

  // Bookmarks compared in the orders of the handle.
  EXPECT_EQ(BmxTableCompareBookmarks(table, "", 7, 3), 2);
  EXPECT_EQ(BmxTableCompareBookmarks(table, "", 3, 3), 1);
  EXPECT_EQ(BmxTableCompareBookmarks(table, "", 3, 7), 0);
  ASSERT_EQ(BmxTableSetIndex(table, "ByAge"), 0);
  // With an index the keys decide: record 6 has 30 against 20 of record 4, records 1 and 2 share
  // the key 10 and count as equal, and 20 comes before 30.
  EXPECT_EQ(BmxTableCompareBookmarks(table, "ByAge", 6, 4), 2);
  EXPECT_EQ(BmxTableCompareBookmarks(table, "ByAge", 1, 2), 1);
  EXPECT_EQ(BmxTableCompareBookmarks(table, "ByAge", 4, 5), 0);
  EXPECT_EQ(BmxTableCompareBookmarks(table, "NoIndex", 4, 5), -16);

  // Doubles of 10 10 10 20 30 30: the second and third 10 and the second 30.
  EXPECT_EQ(BmxTableMarkDoubles(table, nullptr), 3);
  marks.assign(std::size_t(BmxTableGetNumMarks(table)), 0);
  ASSERT_EQ(BmxTableGetMarks(table, marks.data()), 3);
  std::vector<std::string> marked;
  // Goes to each marked record and collects its age. The list is sorted afterwards, so the test
  // does not depend on the order in which doubles are marked.
  for (int32_t r : marks) {
    ASSERT_EQ(BmxTableSetRecNo(table, r), r);
    marked.push_back(Str(table, "Age"));
  }
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, (std::vector<std::string>{"10", "10", "30"}));
  EXPECT_EQ(BmxTableIsMarked(table, 1), 0);
  ASSERT_EQ(BmxTableSetIndex(table, "ByName"), 0);
  EXPECT_EQ(BmxTableMarkDoubles(table, nullptr), 0) << "a unique index has no doubles";
  // The call that found no doubles leaves the three earlier marks standing; it takes
  // BmxTableUnmark to clear them.
  EXPECT_EQ(BmxTableGetNumMarks(table), 3);
  EXPECT_EQ(BmxTableUnmark(table), 0);
  EXPECT_EQ(BmxTableGetNumMarks(table), 0);
  ASSERT_EQ(BmxTableSetAccess(table, "Nummer", 1), 0);
  // The record order has no keys that could repeat, so there is nothing to mark.
  EXPECT_EQ(BmxTableMarkDoubles(table, nullptr), 0);

  // Marks by condition, then the mark order.
  EXPECT_EQ(BmxTableMark(table, u"Age > 15", 1, nullptr), 3);
  // A condition that cannot be parsed answers -44 and keeps the marks of the call before.
  EXPECT_EQ(BmxTableMark(table, u"Age >", 1, nullptr), -44);
  EXPECT_EQ(BmxTableGetNumMarks(table), 3);
  EXPECT_EQ(BmxTableSetAccess(table, "Markierung", 1), 0);
  // In the mark order the handle counts marked records alone: the ages 20, 30 and 30.
  EXPECT_EQ(BmxTableRecordCount(table), 3);
  ASSERT_EQ(BmxTableSetAccess(table, "Nummer", 1), 0);
  EXPECT_EQ(BmxTableUnmark(table), 0);

  // Filters: expression, SQL, removed by an empty SQL text.
  // Option 1: the records that meet the condition are added to the marks.
  EXPECT_EQ(BmxTableSetFilter(table, u"Age = 30", 1), 0);
  // Setting a filter and switching it on are separate steps. Switched off, the handle shows all
  // six records again, and a later text replaces the condition.
  EXPECT_EQ(BmxTableActivateFilter(table, 1), 0);
  EXPECT_EQ(BmxTableRecordCount(table), 2);
  EXPECT_EQ(BmxTableActivateFilter(table, 0), 0);
  EXPECT_EQ(BmxTableRecordCount(table), 6);
  EXPECT_EQ(BmxTableSetSqlFilter(table, u"Age >= 20", 1), 0);
  EXPECT_EQ(BmxTableActivateFilter(table, 1), 0);
  EXPECT_EQ(BmxTableRecordCount(table), 3);
  EXPECT_EQ(BmxTableSetSqlFilter(table, u"Age >=", 1), -44);
  EXPECT_EQ(BmxTableActivateFilter(table, 0), 0);
  EXPECT_EQ(BmxTableSetSqlFilter(table, u"", 0), 0);
  EXPECT_EQ(BmxTableSetSqlFilter(table, nullptr, 0), 0);
  EXPECT_EQ(BmxTableGetNumMarks(table), 0);

  // A range on the age index: 20 to 30.
  const int16_t size = BmxTableGetRecordSize(table);
  // The bounds of a range are whole record buffers from which the index takes its key: record 4
  // supplies 20 and record 5 supplies 30.
  std::vector<uint8_t> low(static_cast<std::size_t>(size)), high(static_cast<std::size_t>(size));
  ASSERT_EQ(BmxTableSetRecNo(table, 4), 4);
  ASSERT_EQ(BmxTableGetRecord(table, low.data(), size), 0);
  ASSERT_EQ(BmxTableSetRecNo(table, 5), 5);
  ASSERT_EQ(BmxTableGetRecord(table, high.data(), size), 0);
  ASSERT_EQ(BmxTableSetAccess(table, "Nummer", 1), 0);
  // A range needs an index as the current order and both bounds, otherwise the answer is -15.
  EXPECT_EQ(BmxTableSetRange(table, low.data(), high.data()), -15);
  ASSERT_EQ(BmxTableSetIndex(table, "ByAge"), 0);
  EXPECT_EQ(BmxTableSetRange(table, nullptr, high.data()), -15);
  ASSERT_EQ(BmxTableSetRange(table, low.data(), high.data()), 0);
  // Both ends belong to the range, and the key alone decides: record 6 is included although record
  // 5 supplied the upper bound.
  EXPECT_EQ(BmxTableRecordCount(table), 3);
  EXPECT_EQ(BmxTableFirst(table), 1);
  EXPECT_EQ(Str(table, "Name"), "N4");
  EXPECT_EQ(BmxTableClearRange(table), 0);
  EXPECT_EQ(BmxTableRecordCount(table), 6);

  // Locate by key text and by record.
  uint8_t exact = 1;
  EXPECT_EQ(BmxTableLocateRec1(table, "ByName", u"N4", &exact), 4);
  EXPECT_EQ(exact, 1);
  EXPECT_EQ(Str(table, "Name"), "N4");
  exact = 1;
  EXPECT_EQ(BmxTableLocateRec1(table, "ByName", u"N4x", &exact), 0);
  exact = 0;
  EXPECT_EQ(BmxTableLocateRec1(table, "ByName", u"N4x", &exact), 5);
  EXPECT_EQ(exact, 0);
  EXPECT_EQ(Str(table, "Name"), "N5");
  exact = 1;
  EXPECT_EQ(BmxTableLocateRec2(table, "ByName", low.data(), &exact), 4);
  EXPECT_EQ(BmxTableLocateRec1(table, "Nothing", u"N4", &exact), -16);
  EXPECT_EQ(BmxTableLocateRec2(table, "ByName", nullptr, &exact), -103);
}

TEST_F(EngineTable, MarkedRecordsAreDeleted) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  for (int i = 0; i < 5; ++i) AppendPerson(table, "P" + std::to_string(i), i);
  // Records 2 and 4 are P1 and P3. Deleting them lets a later record take over a freed number, so
  // the names are sorted before they are compared.
  const int32_t marks[] = {2, 4};
  ASSERT_EQ(BmxTableSetMarks(table, marks, 2), 0);
  EXPECT_EQ(BmxTableDeleteMarkedRecs(table, nullptr, 0), 0);
  EXPECT_EQ(BmxTableRecordCount(table), 3);
  // The last record moves into a deleted one's number.
  std::vector<std::string> left;
  for (int32_t r = BmxTableFirst(table); r >= 0; r = BmxTableMoveBy(table, 1)) left.push_back(Str(table, "Name"));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"P0", "P2", "P4"}));
}

TEST_F(EngineTable, TableLocksOfTwoSessions) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  const int16_t other = NewSession();
  const std::string path = Dir / "db";
  ASSERT_EQ(BmxSessOpenDb(other, path.c_str(), nullptr, u"", 0, 0), 0);
  const int16_t otherTable = BmxTableCreate(Open(other, u"People"), "Other");
  ASSERT_GT(otherTable, 0);
  // Kind 1 is a read lock and kind 2 a write lock; the last argument says whether to wait. A write
  // lock keeps both kinds out of the other session, which is told so with -47 when it does not
  // wait.
  ASSERT_EQ(BmxTableLock(table, 2, 1), 0);
  EXPECT_EQ(BmxTableLock(otherTable, 2, 0), -47);
  EXPECT_EQ(BmxTableLock(otherTable, 1, 0), -47);
  // Once given back, a waiting lock is granted; the read lock then keeps a
  // write lock out.
  EXPECT_EQ(BmxTableUnlock(table, 1), 0);
  EXPECT_EQ(BmxTableLock(otherTable, 1, 1), 0);
  EXPECT_EQ(BmxTableLock(table, 2, 0), -47);
  EXPECT_EQ(BmxTableUnlock(otherTable, 2), 0);
  EXPECT_EQ(BmxTableLock(table, 2, 1), 0);
  EXPECT_EQ(BmxTableUnlock(table, 2), 0);
}

// Another process: its committed rows are read here, its write lock makes a
// lock without waiting fail at once, and a process killed while editing
// leaves a table the next opener reads whole.
TEST_F(EngineTable, TablesSharedWithOtherProcesses) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  AppendPerson(table, "Mine", 1);
  const std::string path = Dir / "db";
  int16_t childSession = 0;
  // Meant for the child processes: each opens a session of its own instead of using one of the
  // parent's. The session number goes out through childSession, so the child can also close it.
  auto openPeople = [&path, &childSession](int16_t& handle) {
    const int16_t s = BmxCreateSession("");
    childSession = s;
    if (s <= 0 || BmxSessOpenDb(s, path.c_str(), nullptr, u"", 0, 0) != 0) return false;
    const int16_t r = BmxSessOpenTable(s, u"People", u"", 0xF8FF, 0, 0);
    handle = r > 0 ? BmxTableCreate(r, "Child") : int16_t(-1);
    return handle > 0;
  };
  // A child tells what went wrong through its result: 1 for opening, 2 for the append or the name,
  // 3 for the confirm and 4 for closing the session.
  ASSERT_EQ(platform::testing::RunInChild([&] {
              int16_t t = 0;
              if (!openPeople(t)) return 1;
              for (const char* name : {"Child1", "Child2"}) {
                if (BmxTableAppend(t) != 0 || BmxTableSetStr(t, "Name", name) != 0) return 2;
                if (BmxTableAppendConfirm(t) != 0) return 3;
              }
              // A process that ends closes its sessions.
              return BmxSessDelete(childSession) == 0 ? 0 : 4;
            }),
            0);
  // The refresh answers 1 after the other process has added rows. The one record of this process
  // and the two of the child make 3.
  EXPECT_EQ(BmxTableRefresh(table, 1), 1);
  EXPECT_EQ(BmxTableRecordCount(table), 3);
  ASSERT_EQ(BmxTableLast(table), 1);
  EXPECT_EQ(Str(table, "Name"), "Child2");

  {
    platform::testing::HolderProcess holder;
    ASSERT_EQ(holder.Start([&] {
                int16_t t = 0;
                if (!openPeople(t)) return 1;
                return BmxTableLock(t, 2, 1) == 0 ? 0 : 2;
              }),
              0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(BmxTableLock(table, 2, 0), -47);
    // The generous limit does not measure speed; it tells an immediate refusal from a wait for the
    // holder, which keeps its lock until it is killed.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    holder.Kill();
  }

  {
    platform::testing::HolderProcess editor;
    ASSERT_EQ(editor.Start([&] {
                int16_t t = 0;
                // The edit is left open on purpose: name and memo are changed but not confirmed
                // when the process is killed.
                if (!openPeople(t) || BmxTableSetRecNo(t, 1) != 1 || BmxTableEdit(t) != 0) return 1;
                if (BmxTableSetStr(t, "Name", "Half done") != 0) return 2;
                return BmxTableSetBlob(t, 4, "pending memo", 12) == 0 ? 0 : 3;
              }),
              0);
    editor.Kill();
  }
  const int16_t again = NewSession();
  ASSERT_EQ(BmxSessOpenDb(again, path.c_str(), nullptr, u"", 0, 0), 0) << LastError(again);
  const int16_t reader = BmxTableCreate(Open(again, u"People"), "Reader");
  ASSERT_GT(reader, 0) << LastError(again);
  EXPECT_EQ(BmxTableRecordCount(reader), 3);
  std::string names;
  for (int32_t r = BmxTableFirst(reader); r >= 0; r = BmxTableMoveBy(reader, 1)) names += Str(reader, "Name") + ",";
  // The list holds "Mine" rather than "Half done", so the unconfirmed change did not reach the
  // table. The edit that follows shows that the killed process leaves no record lock in the way.
  EXPECT_EQ(names, "Mine,Child1,Child2,");
  ASSERT_EQ(BmxTableSetRecNo(reader, 1), 1);
  EXPECT_EQ(BmxTableEdit(reader), 0) << LastError(again);
  EXPECT_EQ(BmxTableSetStr(reader, "Name", "Mine again"), 0);
  EXPECT_EQ(BmxTableEditConfirm(reader), 0) << LastError(again);
}

// Who uses a table: one block of a head and a record per lock-file slot,
// filled from every session of every process that has the table open.
struct TUsageBlock {
  // The answer of the last BmxTableGetUsage call. Head and Live are filled only when it is 0;
  // otherwise they stay empty.
  int16_t Result = 0;
  int32_t Length = 0;
  ::TBmxTableUsage Head{};
  std::map<std::string, ::TBmxSessionUsage> Live;  // in-use slots by connection name
};

TUsageBlock ReadUsage(int16_t table) {
  TUsageBlock block;
  // Asks without a buffer first: the call answers -103 and puts the needed size into Length. Any
  // other answer is passed on to the caller as it is.
  block.Result = BmxTableGetUsage(table, nullptr, &block.Length);
  if (block.Result != -103) return block;
  std::vector<uint8_t> bytes(std::size_t(block.Length));
  block.Result = BmxTableGetUsage(table, bytes.data(), &block.Length);
  if (block.Result != 0 || block.Length < int32_t(sizeof block.Head)) return block;
  // The structures are copied out of the byte buffer rather than read in place, which avoids
  // relying on its alignment.
  std::memcpy(&block.Head, bytes.data(), sizeof block.Head);
  // The block is one head followed directly by SlotCount records of equal size, so slot i starts
  // at the head's size plus i times the record's size.
  EXPECT_EQ(std::size_t(block.Length), sizeof block.Head + std::size_t(block.Head.SlotCount) * sizeof(::TBmxSessionUsage));
  for (int32_t i = 0; i < block.Head.SlotCount; ++i) {
    ::TBmxSessionUsage slot;
    std::memcpy(&slot, bytes.data() + sizeof block.Head + std::size_t(i) * sizeof slot, sizeof slot);
    // strnlen stops at the end of the array if a name fills it without a terminator. Sessions of
    // the same name would overwrite each other in the map, so the tests give each one its own.
    if (slot.InUse) block.Live[std::string(slot.ConnectionName, strnlen(slot.ConnectionName, sizeof slot.ConnectionName))] = slot;
  }
  return block;
}

bool NameSession(int16_t session, const char* name) {
  ::TBmxNetParams params;
  // Starts from the session's default parameters so that just the name differs. The callers do
  // this before they open the database.
  if (BmxSessGetDefaultNetParams(session, &params) != 0) return false;
  std::memset(params.ConnectionName, 0, sizeof params.ConnectionName);
  // Copies at most one byte less than the array holds; the memset before it leaves the last byte
  // as terminator.
  std::strncpy(params.ConnectionName, name, sizeof params.ConnectionName - 1);
  return BmxSessSetNetParams(session, &params) == 0;
}

TEST_F(EngineTable, UsageTellsWhichSessionsOfWhichProcessesUseATable) {
  const std::string path = Dir / "db";
  Session = NewSession();
  ASSERT_TRUE(NameSession(Session, "First"));
  ASSERT_EQ(BmxSessCreateDatabase(Session, ::dbtDbDirectory, path.c_str(), ::tmlUnmanaged, ::temNone, u""), 0);
  ASSERT_EQ(BmxSessOpenDb(Session, path.c_str(), nullptr, u"", 0, 0), 0) << LastError(Session);
  ASSERT_EQ(CreateTable(Session, "People", {Field("Name", bctString, 20), Field("Age", bctInteger)}), 0);
  const int16_t first = BmxTableCreate(Open(Session, u"People"), "First");
  ASSERT_GT(first, 0) << LastError(Session);
  AppendPerson(first, "Ann", 30);
  const int16_t other = NewSession();
  ASSERT_TRUE(NameSession(other, "Second"));
  ASSERT_EQ(BmxSessOpenDb(other, path.c_str(), nullptr, u"", 0, 0), 0);
  const int16_t second = BmxTableCreate(Open(other, u"People"), "Second");
  ASSERT_GT(second, 0) << LastError(other);

  // A write lock of this process.
  ASSERT_EQ(BmxTableLock(first, 2, 0), 0) << LastError(Session);
  // Read through the session that does not hold the lock, so the state has to come from what the
  // sessions share.
  TUsageBlock usage = ReadUsage(second);
  ASSERT_EQ(usage.Result, 0) << LastError(other);
  EXPECT_GE(usage.Head.SlotCount, 2);
  EXPECT_EQ(usage.Head.SessionCount, 2);
  // A write lock is shown as -1, both in the head and in the slot of its holder. Read locks are
  // counted upwards from 0 instead.
  EXPECT_EQ(usage.Head.TableLockState, -1);
  ASSERT_EQ(usage.Live.size(), 2u);
  EXPECT_EQ(usage.Live["First"].TableLock, -1);
  EXPECT_EQ(usage.Live["Second"].TableLock, 0);
  EXPECT_NE(usage.Live["First"].ConnectionId, usage.Live["Second"].ConnectionId);
  EXPECT_EQ(BmxTableUnlock(first, 2), 0);
  // The write lock may be given back a moment later: wait for it.
  ASSERT_EQ(BmxTableLock(second, 1, 1), 0) << LastError(other);
  EXPECT_EQ(BmxTableUnlock(second, 1), 0);

  // A record lock of this process and a read lock of another one.
  ASSERT_EQ(BmxTableSetRecNo(second, 1), 1);
  // The open edit locks record 1 for the second session, which its slot reports as LockedRecord
  // further down; 0 there means no record.
  ASSERT_EQ(BmxTableEdit(second), 0) << LastError(other);
  platform::testing::HolderProcess reader;
  ASSERT_EQ(reader.Start([&path] {
              const int16_t s = BmxCreateSession("");
              if (s <= 0 || !NameSession(s, "Third") || BmxSessOpenDb(s, path.c_str(), nullptr, u"", 0, 0) != 0)
                return 1;
              const int16_t r = BmxSessOpenTable(s, u"People", u"", 0xF8FF, 0, 0);
              const int16_t t = r > 0 ? BmxTableCreate(r, "Third") : int16_t(-1);
              return t > 0 && BmxTableLock(t, 1, 1) == 0 ? 0 : 2;
            }),
            0);
  usage = ReadUsage(first);
  ASSERT_EQ(usage.Result, 0) << LastError(Session);
  EXPECT_GE(usage.Head.SlotCount, 3);
  EXPECT_EQ(usage.Head.SessionCount, 3);
  ASSERT_EQ(usage.Live.size(), 3u);
  EXPECT_EQ(usage.Live["Third"].TableLock, 1);
  EXPECT_EQ(usage.Live["First"].TableLock, 0);
  // The head is compared with a count over the slots instead of a fixed 1, so a read lock of the
  // second session that is still listed would not upset the check.
  int32_t readers = 0;
  for (const auto& slot : usage.Live) readers += slot.second.TableLock == 1 ? 1 : 0;
  EXPECT_EQ(usage.Head.TableLockState, readers);
  EXPECT_EQ(usage.Live["Second"].LockedRecord, 1);
  EXPECT_EQ(usage.Live["First"].LockedRecord, 0);

  // A room one byte short, or none, copies nothing and tells what is needed.
  const int32_t needed = usage.Length;
  // The first room is none and the last one byte short. For each of them the call must write the
  // needed size into length and leave all bytes of the buffer at 0xAB.
  for (int32_t room : {0, 27, needed - 1}) {
    std::vector<uint8_t> bytes(std::size_t(needed), 0xAB);
    int32_t length = room;
    EXPECT_EQ(BmxTableGetUsage(first, bytes.data(), &length), -103) << room;
    EXPECT_EQ(length, needed) << room;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), uint8_t(0xAB)), needed) << room;
  }
  EXPECT_EQ(BmxTableGetUsage(first, nullptr, nullptr), -103);
  EXPECT_EQ(BmxTableGetUsage(0, nullptr, &usage.Length), -101);
  EXPECT_EQ(BmxTableGetUsage(255, nullptr, &usage.Length), -101);
  reader.Kill();
  EXPECT_EQ(BmxTableEditCancel(second), 0);

  // A table opened exclusively keeps no lock file: one session, no slots.
  BmxSessDelete(other);
  Sessions.pop_back();
  BmxSessDelete(Session);
  Sessions.pop_back();
  const int16_t alone = NewSession();
  ASSERT_EQ(BmxSessOpenDb(alone, path.c_str(), nullptr, u"", 0, 0), 0) << LastError(alone);
  usage = ReadUsage(BmxTableCreate(BmxSessOpenTable(alone, u"People", u"", 0xF8FF, 0, 1), "Alone"));
  ASSERT_EQ(usage.Result, 0) << LastError(alone);
  // Without slots the block is the head alone.
  EXPECT_EQ(usage.Length, int32_t(sizeof(::TBmxTableUsage)));
  EXPECT_EQ(usage.Head.SlotCount, 0);
  EXPECT_EQ(usage.Head.SessionCount, 1);
}

// Master and detail: a linked handle shows the master record's details and
// appends details of it; a Relation column's entries are read and changed
// through a handle on its relation table.
TEST_F(EngineTable, LinksAndRelationTables) {
  Session = OpenNewDatabase("db");
  ASSERT_EQ(CreateTable(Session, "Parent", {Field("Code", bctString, 10), Field("Id", bctAutoInc, 1)},
                        {Key("ByCode", "Code", true)}),
            0);
  ASSERT_GT(Open(Session, u"Parent"), 0);
  // Orders refer to their parent by its code; children have a Relation
  // column to parents.
  ASSERT_EQ(CreateTable(Session, "Orders", {Field("Name", bctString, 10), Field("ParentCode", bctString, 10)}), 0);
  ASSERT_EQ(CreateTable(Session, "Child",
                        {Field("Name", bctString, 10), Field("Id", bctAutoInc, 1), Field("Tags", bctRelation, 0, "Parent")}),
            0)
      << LastError(Session);
  const int16_t parentRelation = BmxSessFindRltnHdl(Session, u"Parent");
  const int16_t ordersRelation = Open(Session, u"Orders");
  ASSERT_EQ(BmxRltnCreateIndex(ordersRelation, "ByParent", "ParentCode", 0, 0, nullptr), 0) << LastError(Session);
  const int16_t childRelation = Open(Session, u"Child");
  ASSERT_GT(childRelation, 0) << LastError(Session);
  const int16_t parent = BmxTableCreate(parentRelation, "Parent");
  const int16_t orders = BmxTableCreate(ordersRelation, "Orders");
  const int16_t child = BmxTableCreate(childRelation, "Child");
  ASSERT_GT(parent, 0);
  ASSERT_GT(orders, 0);
  ASSERT_GT(child, 0);
  for (const char* code : {"A", "B"}) {
    ASSERT_EQ(BmxTableAppend(parent), 0);
    ASSERT_EQ(BmxTableSetStr(parent, "Code", code), 0);
    ASSERT_EQ(BmxTableAppendConfirm(parent), 0);
  }
  // Code A has two orders and B has one, so the counts 2 and 1 below tell which master a handle is
  // linked to.
  const char* rows[][2] = {{"a1", "A"}, {"b1", "B"}, {"a2", "A"}};
  for (const auto& row : rows) {
    ASSERT_EQ(BmxTableAppend(orders), 0);
    ASSERT_EQ(BmxTableSetStr(orders, "Name", row[0]), 0);
    ASSERT_EQ(BmxTableSetStr(orders, "ParentCode", row[1]), 0);
    ASSERT_EQ(BmxTableAppendConfirm(orders), 0) << LastError(Session);
  }
  ASSERT_EQ(BmxTableAppend(child), 0);
  ASSERT_EQ(BmxTableSetStr(child, "Name", "c1"), 0);
  ASSERT_EQ(BmxTableAppendConfirm(child), 0) << LastError(Session);

  // Details of A, through a link and through a linked handle.
  const char* join = "$Orders[ParentCode]=$Parent[Code]";
  ASSERT_EQ(BmxTableSetRecNo(parent, 1), 1);
  const int16_t details = BmxTableClone(orders);
  ASSERT_GT(details, 0);
  ASSERT_EQ(BmxTableLink(details, parent, 1, join, ""), 0) << LastError(Session);
  EXPECT_EQ(BmxTableRecordCount(details), 2);
  EXPECT_EQ(BmxTableLink(details, parent, 1, "$Orders[Nothing]=$Parent[Code]", ""), -50);
  EXPECT_EQ(BmxTableLink(details, 0, 1, join, ""), -101);
  // The number after the relation is the master's record: 2 is B, with the single order b1,
  // although the parent handle still stands on record 1.
  const int16_t linked = BmxTableCreateLinkedTable(parent, ordersRelation, 2, join, "");
  ASSERT_GT(linked, 0) << LastError(Session);
  EXPECT_EQ(BmxTableRecordCount(linked), 1);
  // A detail appended through the link belongs to the master's record.
  ASSERT_EQ(BmxTableSetRecNo(parent, 2), 2);
  ASSERT_EQ(BmxTableAppend(linked), 0);
  ASSERT_EQ(BmxTableSetStr(linked, "Name", "b2"), 0);
  ASSERT_EQ(BmxTableAppendConfirm(linked), 0) << LastError(Session);
  ASSERT_EQ(BmxTableSetRecNo(orders, 4), 4);
  char code[16] = {};
  EXPECT_EQ(BmxTableGetStr(orders, "ParentCode", code, 15), 0);
  EXPECT_STREQ(code, "B");
  // A refused link leaves no handle behind.
  const int16_t probe = BmxTableClone(orders);
  ASSERT_GT(probe, 0);
  ASSERT_EQ(BmxTableDelete(probe), 0);
  EXPECT_EQ(BmxTableCreateLinkedTable(parent, ordersRelation, 2, "$Orders[Nothing]=$Parent[Code]", ""), -50);
  EXPECT_EQ(BmxTableClone(orders), probe);
  EXPECT_EQ(BmxTableCreateLinkedTable(parent, 0, 2, join, ""), -17);

  // Relation entries of the child "a1".
  ASSERT_EQ(BmxTableSetRecNo(parent, 2), 2);
  const int32_t idB = BmxTableGetAutoNo(parent);
  ASSERT_EQ(BmxTableSetRecNo(parent, 1), 1);
  const int32_t idA = BmxTableGetAutoNo(parent);
  ASSERT_EQ(BmxTableSetRecNo(child, 1), 1);
  const int32_t owner = BmxTableGetAutoNo(child);
  ASSERT_GT(owner, 0);
  // The column has to exist and be a Relation column of that very table: a string column, an
  // unknown name and a column of another table all answer -10.
  EXPECT_EQ(BmxTableCreateRelTable(child, nullptr, "Name"), -10);
  EXPECT_EQ(BmxTableCreateRelTable(child, nullptr, "Nothing"), -10);
  EXPECT_EQ(BmxTableCreateRelTable(parent, nullptr, "Tags"), -10);
  const int16_t entries = BmxTableCreateRelTable(child, nullptr, "Tags");
  ASSERT_GT(entries, 0) << LastError(Session);
  EXPECT_EQ(BmxTableRecordCount(entries), 0);
  // The two ids are the old and the new entry: old 0 adds, new 0 removes, and two ids replace one
  // by the other. Owner gets A and B here, and the next owner id gets A, which must not show up in
  // the view of this child.
  EXPECT_EQ(BmxTableChangeRelEntry(entries, owner, 0, idA), 0) << LastError(Session);
  EXPECT_EQ(BmxTableChangeRelEntry(entries, owner, 0, idB), 0) << LastError(Session);
  EXPECT_EQ(BmxTableChangeRelEntry(entries + 0, owner + 1, 0, idA), 0);
  BmxTableDelete(entries);
  const int16_t view = BmxTableCreateRelTable(child, nullptr, "Tags");
  ASSERT_GT(view, 0);
  EXPECT_EQ(BmxTableRecordCount(view), 2);
  EXPECT_EQ(BmxTableChangeRelEntry(view, owner, idA, idA), 0);
  // An old entry that is not there answers -11, as does removing B a second time. The last change
  // turns A into B, so a single entry with the id of B remains.
  EXPECT_EQ(BmxTableChangeRelEntry(view, owner, 999, idA), -11);
  EXPECT_EQ(BmxTableChangeRelEntry(view, owner, idB, 0), 0);
  EXPECT_EQ(BmxTableChangeRelEntry(view, owner, idB, 0), -11);
  EXPECT_EQ(BmxTableChangeRelEntry(view, owner, idA, idB), 0);
  EXPECT_EQ(BmxTableChangeRelEntry(child, owner, 0, idA), -17);
  BmxTableDelete(view);
  const int16_t again = BmxTableCreateRelTable(child, nullptr, "Tags");
  ASSERT_GT(again, 0);
  EXPECT_EQ(BmxTableRecordCount(again), 1);
  ASSERT_EQ(BmxTableFirst(again), 1);
  int32_t linkedId = 0, length = 0;
  std::vector<uint8_t> record(std::size_t(BmxTableGetRecordSize(again)));
  ASSERT_EQ(BmxTableGetRecord(again, record.data(), int32_t(record.size())), 0);
  // Reads the linked id from column 2 of the relation table's record as a 4-byte integer.
  EXPECT_EQ(BmxTableGetRecordField(again, record.data(), 0, 2, 1, &linkedId, 4, &length), 0);
  EXPECT_EQ(linkedId, idB);

  // A record without a record-id column has no relation entries.
  ASSERT_EQ(CreateTable(Session, "Plain", {Field("Name", bctString, 10)}), 0);
  const int16_t plain = BmxTableCreate(Open(Session, u"Plain"), "Plain");
  // "Name" is no Relation column either, which would be -10; the missing record id is reported
  // first.
  EXPECT_EQ(BmxTableCreateRelTable(plain, nullptr, "Name"), -22);
}

// The deleted-record callback of a handle, and handles whose session
// another thread deleted.
std::vector<std::vector<int32_t>>* DeletedCalls = nullptr;
void RecordDeleted(int16_t session, int16_t table, int32_t deleted, int32_t moved) {
  if (DeletedCalls) DeletedCalls->push_back({session, table, deleted, moved});
}

TEST_F(EngineTable, DeletedRecordCallbackAndHandlesOfADeletedSession) {
  const int16_t table = OpenPeople();
  ASSERT_GT(table, 0);
  for (int i = 0; i < 3; ++i) AppendPerson(table, "P" + std::to_string(i), i);
  const int16_t watcher = BmxTableClone(table);
  ASSERT_GT(watcher, 0);
  EXPECT_EQ(BmxTableIsDirty(watcher), 0);

  std::vector<std::vector<int32_t>> calls;
  DeletedCalls = &calls;
  EXPECT_EQ(BmxTableSetCallback(table, RecordDeleted), 0);
  ASSERT_EQ(BmxTableSetRecNo(table, 1), 1);
  ASSERT_EQ(BmxTableDeleteRecord(table), 0);
  ASSERT_EQ(calls.size(), 1u);
  // The last record, 3, moved into the place of the deleted record 1. The call also names the
  // session and the handle on which the callback was set.
  EXPECT_EQ(calls[0], (std::vector<int32_t>{Session, table, 1, 3}));
  EXPECT_EQ(BmxTableSetCallback(table, nullptr), 0);
  ASSERT_EQ(BmxTableSetRecNo(table, 1), 1);
  ASSERT_EQ(BmxTableDeleteRecord(table), 0);
  // A null callback removes the old one: the second delete adds no entry, so the list still has
  // one.
  EXPECT_EQ(calls.size(), 1u);
  // Cleared because the list is a local variable of this test.
  DeletedCalls = nullptr;

  // A session deleted by another thread takes its handles with it.
  std::thread other([this] { BmxSessDelete(Session); });
  // The join makes sure the deletion is complete before the handles are tried from this thread.
  other.join();
  EXPECT_EQ(BmxTableGetRecNo(table), -101);
  EXPECT_EQ(BmxTableIsDirty(watcher), -101);
}

}  // namespace
}  // namespace brenmox::testing
