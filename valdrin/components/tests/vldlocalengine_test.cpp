// The local engine: sessions sharing database data per file, the
// in-memory and temporary databases, transactions, and the cursor's table
// operations, record changes with their result codes, BLOB streams,
// filters and index builds; and what one process sees of another's changes
// in multi-user mode.

#include "valdrin/components/vldlocalengine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/components/tests/vldcomponenttest.h"
#include "valdrin/storage/vlddatabasedata.h"
#include "valdrin/storage/vlddiskdatabasedata.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::testing::ScratchDir;

// Counts the databases this process has open. Tests compare it with a count taken earlier instead
// of a fixed number, so entries that were there before do not matter.
size_t ListSize() { return DBDataList().Items().size(); }

// Gives each test a scratch directory of its own with a newly created database file in it. The
// engine is started before the file is created, and no session is left open, so a test decides
// itself how the file is first opened.
class LocalEngine : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldLocalEngine();
    File = Dir / "test.vdb";
    CreateDatabaseFile(File);
  }

  ScratchDir Dir;
  std::string File;
};

TEST_F(LocalEngine, SessionsOfOneFileShareItsDataUntilTheLastLeaves) {
  const size_t before = ListSize();
  auto first = Connect(File);
  auto second = Connect(File);
  ASSERT_NE(first->GetDatabaseData(), nullptr);
  EXPECT_EQ(first->GetDatabaseData(), second->GetDatabaseData());
  EXPECT_EQ(ListSize(), before + 1);
  EXPECT_NE(first->SessionID, second->SessionID);
  // The first session goes while the second is still connected, so the count must not change yet;
  // only the second reset below may take the entry off the list.
  first.reset();
  EXPECT_EQ(ListSize(), before + 1) << "the file stays open for the second session";
  TVldStringList tables;
  second->GetTablesList(tables);
  EXPECT_TRUE(tables.empty());
  second.reset();
  EXPECT_EQ(ListSize(), before);
}

TEST_F(LocalEngine, MultiUserSessionsOfDifferentNamesKeepApart) {
  // The last argument names the session's data: "A" and "a" share one set, "B" gets another,
  // although all three use the same file.
  auto a = Connect(File, "DB", true, "A");
  auto b = Connect(File, "DB", true, "B");
  auto a2 = Connect(File, "DB", true, "a");
  EXPECT_NE(a->GetDatabaseData(), b->GetDatabaseData());
  EXPECT_EQ(a->GetDatabaseData(), a2->GetDatabaseData()) << "names compare ignoring case";
  // Connections are counted for the file and not for one set of data: A and a on the shared set
  // plus B on its own make 3.
  EXPECT_EQ(a->GetDBFileConnectionsCount(), 3);
}

TEST_F(LocalEngine, MemoryAndTempNamesSelectTheProcessDatabasesWhateverTheFile) {
  const size_t before = ListSize();
  for (const char* name : {"MEMORY", "memory", "Temp"}) {
    SCOPED_TRACE(name);
    // The path is passed only to show that the name decides: the data comes back under its fixed
    // upper-case name, and there is no disk data behind it.
    auto session = Connect(Dir / "ignored", name);
    ASSERT_NE(session->GetDatabaseData(), nullptr);
    EXPECT_EQ(session->GetDatabaseData()->FileName, std::string(name) == "Temp" ? "TEMP" : "MEMORY");
    EXPECT_EQ(session->GetDiskDatabaseData(), nullptr);
    session.reset();
    EXPECT_EQ(ListSize(), before) << "never freed by its sessions";
  }
}

TEST_F(LocalEngine, RefusalsOfSessions) {
  CreateDatabaseFile(Dir / "secret.vdb", "pass");
  auto open = Connect(File);
  auto secret = Connect(Dir / "secret.vdb", "DB", false, "", "pass");
  // Taken while both sessions are open, so a refused call that left its entry behind would raise
  // the count above this figure.
  const size_t listed = ListSize();
  struct Case {
    const char* Name;
    std::function<void()> Call;
    int32_t Code;
  };
  // The calls are only stored here and run in the loop below, which is why secret2.vdb can still
  // be created after the table. The two password cases differ in who opens the file: a mismatch
  // with data already open in the process ("Pass" against "pass", so case counts) answers 20298, a
  // wrong password on a first opening 30445.
  const Case cases[] = {
      {"commit outside a transaction", [&] { open->Commit(false); }, 20229},
      {"rollback outside a transaction", [&] { open->Rollback(); }, 20229},
      {"create a file the process has open", [&] { CreateDatabaseFile(File); }, 20092},
      {"create the in-memory database", [&] { Connect("", "MEMORY")->CreateDatabase(); }, 20092},
      {"another password on a file the process has open",
       [&] { Connect(Dir / "secret.vdb", "DB", false, "", "Pass"); }, 20298},
      {"a wrong password on a file opened first", [&] { Connect(Dir / "secret2.vdb", "DB", false, "", "x"); },
       30445},
  };
  CreateDatabaseFile(Dir / "secret2.vdb", "right");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CodeOf(c.Call), c.Code);
    EXPECT_EQ(ListSize(), listed) << "nothing left behind in the list of open databases";
  }
}

TEST_F(LocalEngine, RollbackDropsAndCommitKeepsTheRowsOfATransaction) {
  auto session = Connect(File);
  CreatePeople(*session);
  TRows rows(*session, "People");
  session->StartTransaction();
  ASSERT_EQ(rows.Insert({1, "Ann"}), 0);
  session->Rollback();
  // The same cursor is read again without reopening, so the rollback must also have removed the
  // row from what an open cursor sees.
  EXPECT_TRUE(rows.All().empty());
  session->StartTransaction();
  ASSERT_EQ(rows.Insert({2, "Bob"}), 0);
  session->Commit(true);
  EXPECT_FALSE(session->InTransaction);
  ASSERT_EQ(rows.All().size(), 1u);
  EXPECT_EQ(rows.All()[0].Name, "Bob");
}

TEST_F(LocalEngine, ASessionLeavingInATransactionRollsItBack) {
  {
    auto session = Connect(File);
    CreatePeople(*session);
    TRows rows(*session, "People");
    ASSERT_EQ(rows.Insert({1, "kept"}), 0);
    session->StartTransaction();
    // The block ends with the transaction still open. The row cursor is destroyed first and the
    // session after it, and that must drop row 2 while row 1, posted before StartTransaction,
    // stays.
    ASSERT_EQ(rows.Insert({2, "dropped"}), 0);
  }
  auto session = Connect(File);
  TRows rows(*session, "People");
  EXPECT_EQ(rows.All(), std::vector<TPerson>({{1, "kept"}}));
}

TEST_F(LocalEngine, RowsWithBlobsRoundTripThroughAFreshSession) {
  const std::string photo(10000, 'p');
  {
    auto session = Connect(File);
    CreatePeople(*session);
    TRows rows(*session, "People");
    ASSERT_EQ(rows.Insert({1, "Ann", photo}), 0);
    ASSERT_EQ(rows.Insert({2, "Bob"}), 0);
    // After an insert the buffer carries the new record's bookmark, and the byte at
    // BookmarkFlagOffset marks it as inserted.
    EXPECT_EQ(rows.C.GetBookmark(rows.Buffer), rows.C.CurrentRecordID);
    EXPECT_EQ(static_cast<uint8_t*>(rows.Buffer)[rows.C.BookmarkFlagOffset], abfInserted);
    ASSERT_EQ(rows.Update(2, "Bobby"), 0);
    ASSERT_TRUE(rows.Find(1));
    ASSERT_EQ(rows.Edit(), 0);
    // Replaces 10000 bytes with three. The comparison in the new session would show both a lost
    // write and a remainder of the longer value.
    rows.WritePhoto("new", false);
    ASSERT_EQ(rows.Post(), 0);
  }
  auto session = Connect(File);
  // The table was created as "People"; the lookup ignores case.
  EXPECT_TRUE(session->TableExists("PEOPLE"));
  TRows rows(*session, "People");
  const std::vector<TPerson> expected = {{1, "Ann", "new"}, {2, "Bobby", ""}};
  EXPECT_EQ(rows.All(), expected);
  ASSERT_TRUE(rows.Find(1));
  ASSERT_EQ(rows.Delete(), 0);
  EXPECT_EQ(rows.All(), std::vector<TPerson>({{2, "Bobby", ""}}));
  EXPECT_EQ(rows.C.GetRecordCount(), 1);
}

TEST_F(LocalEngine, RefusedPostsAnswerTheirCodeAndKeepTheTable) {
  auto session = Connect(File);
  CreatePeople(*session);
  TRows rows(*session, "People");
  ASSERT_EQ(rows.Insert({1, "Ann"}), 0);
  // Both refusals answer -8, so the code alone does not tell a missing value from a duplicate key;
  // ErrorText has to be searched for that.
  EXPECT_EQ(rows.Insert({2, ""}), -8) << "NAME may not be null";
  EXPECT_NE(rows.C.ErrorText.find("NAME"), std::string::npos) << rows.C.ErrorText;
  EXPECT_EQ(rows.Insert({1, "Twin"}), -8) << "a second key 1";
  EXPECT_NE(rows.C.ErrorText.find("Duplicate"), std::string::npos) << rows.C.ErrorText;
  EXPECT_EQ(rows.All(), std::vector<TPerson>({{1, "Ann", ""}}));
}

TEST_F(LocalEngine, ASecondWriteStreamOnOneFieldIsRefused) {
  auto session = Connect(File);
  CreatePeople(*session);
  TRows rows(*session, "People");
  ASSERT_EQ(rows.Insert({1, "Ann", "x"}), 0);
  ASSERT_TRUE(rows.Find(1));
  const struct {
    TVldBLOBOpenMode First, Second;
    int32_t Code;
  } cases[] = {
      {bomWrite, bomWrite, 10115},
      {bomReadWrite, bomWrite, 10115},
      {bomWrite, bomReadWrite, 10115},
      {bomRead, bomWrite, 0},
      {bomWrite, bomRead, 0},
      {bomRead, bomRead, 0},
  };
  // Two streams on one field clash only when both can write. bomWrite with bomReadWrite is refused
  // in either order, while a bomRead stream on either side lets the other open.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.First) + "/" + std::to_string(c.Second));
    ASSERT_NE(rows.C.InternalCreateBlobStream(false, true, 2, c.First, false), nullptr);
    try {
      rows.C.InternalCreateBlobStream(false, true, 2, c.Second, false);
      // Reached only if the second stream was opened, so the case must expect 0. If the call
      // throws, the handler compares the code instead, and a case expecting 0 fails there.
      EXPECT_EQ(c.Code, 0);
    } catch (const EVldException& e) {
      EXPECT_EQ(e.GetNativeError(), c.Code);
      EXPECT_NE(std::string(e.what()).find("FieldNo = 2, FieldName = PHOTO"), std::string::npos) << e.what();
    }
    // Removes the streams of this pair; one left open for writing would make the next pair fail at
    // its first stream.
    rows.C.ClearBLOBStreams(false);
    EXPECT_TRUE(rows.C.GetBLOBStreams()->empty());
  }
  // A read stream refuses writes.
  TVldStream* read = rows.C.InternalCreateBlobStream(false, false, 2, bomRead, true);
  // Writing and resizing are refused with different codes, 10115 and 10116.
  EXPECT_EQ(CodeOf([&] { read->Write("a", 1); }), 10115);
  EXPECT_EQ(CodeOf([&] { read->SetSize(0); }), 10116);
  rows.C.InternalCloseBLOB(2);
}

TEST_F(LocalEngine, RenameCases) {
  auto session = Connect(File);
  CreatePeople(*session, "A");
  CreatePeople(*session, "B");
  struct Case {
    const char* From;
    const char* To;
    int32_t Code;
  };
  // The cases run in order on the same tables and build on each other: the first turns A into a,
  // the next three must leave it so, and the last makes it C. Reordering them changes the expected
  // codes.
  const Case cases[] = {
      {"A", "a", 0},       // a change of case alone
      {"a", "a", 30452},   // into itself
      {"a", "B", 30451},   // taken
      {"a", "b", 30451},   // taken, in another case
      {"Z", "Y", 20134},   // missing
      {"a", "C", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.From) + " -> " + c.To);
    // A new cursor for each case, because a successful rename also changes the cursor's own
    // TableName.
    TVldLocalCursor cursor;
    cursor.Session = session.get();
    cursor.TableName = c.From;
    EXPECT_EQ(CodeOf([&] { cursor.RenameTable(c.To); }), c.Code);
    if (c.Code == 0) {
      EXPECT_EQ(cursor.TableName, c.To);
    }
  }
  TVldStringList tables;
  session->GetTablesList(tables);
  // Sorted so that the check does not depend on the order in which the tables are listed.
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, TVldStringList({"B", "C"}));
}

TEST_F(LocalEngine, MissingMemoryTableOpensOnlyWhenCreatedOnOpenAndGoesOnClose) {
  auto session = Connect("", "MEMORY");
  TVldLocalCursor cursor;
  cursor.Session = session.get();
  cursor.TableName = "Scratch";
  TVldFieldDefs fields;
  TVldIndexDefs indexes;
  TVldConstraintDefs constraints;
  // The definitions are empty and the table does not exist, so the open is refused, and the
  // refusal must not create the table as a side effect.
  EXPECT_EQ(CodeOf([&] { cursor.OpenTableByFieldDefs(fields, indexes, constraints); }), 10028);
  EXPECT_FALSE(session->TableExists("Scratch"));
  {
    // With true as the last argument the missing table is created on opening. It lasts only as
    // long as this block: closing the cursor at its end removes it.
    TRows rows(*session, "Scratch", true);
    EXPECT_TRUE(session->TableExists("Scratch"));
    ASSERT_EQ(rows.Insert({1, "Ann", "memo"}), 0);
    EXPECT_EQ(rows.All(), std::vector<TPerson>({{1, "Ann", "memo"}}));
  }
  EXPECT_FALSE(session->TableExists("Scratch"));
}

TEST_F(LocalEngine, TheInMemoryDatabaseRefusesToRollBackAndKeepsTheChangesWhole) {
  auto session = Connect("", "MEMORY");
  auto other = Connect("", "MEMORY");
  TRows rows(*session, "Kept", true);
  ASSERT_EQ(rows.Insert({1, "Ann"}), 0);
  ASSERT_EQ(rows.Insert({2, "Bob"}), 0);
  session->StartTransaction();
  // One insert, one update and one delete, so that a rollback undoing only some kinds of change
  // would show in the comparison below.
  ASSERT_EQ(rows.Insert({3, "Cid"}), 0);
  ASSERT_EQ(rows.Update(1, "Amy"), 0);
  ASSERT_TRUE(rows.Find(2));
  ASSERT_EQ(rows.Delete(), 0);
  // The refusal still ends the transaction. That is why the Commit that follows answers 20229, the
  // code for having no transaction, and why rows 1 "Amy" and 3 "Cid" remain with 2 gone.
  EXPECT_EQ(CodeOf([&] { session->Rollback(); }), 20306);
  EXPECT_FALSE(session->InTransaction) << "the transaction ended with its changes";
  EXPECT_EQ(CodeOf([&] { session->Commit(false); }), 20229);
  const std::vector<TPerson> kept{{1, "Amy"}, {3, "Cid"}};
  EXPECT_EQ(rows.All(), kept);
  TRows seen(*other, "Kept");
  EXPECT_EQ(seen.All(), kept) << "another session of the process sees the same";
  // A transaction that ends with COMMIT keeps its changes as before.
  session->StartTransaction();
  ASSERT_EQ(rows.Insert({4, "Dee"}), 0);
  session->Commit(false);
  // This cursor was opened before row 4 was inserted, and it finds the row without being reopened.
  EXPECT_TRUE(seen.Find(4));
}

TEST_F(LocalEngine, TemporaryTablesRefuseEditsAndDeletes) {
  auto session = Connect("", "TEMP");
  TRows rows(*session, "Temp1", true);
  ASSERT_EQ(rows.Insert({1, "Ann"}), 0);
  // Puts the cursor on a row first, so the refusals below concern the kind of table and not a
  // missing record.
  ASSERT_TRUE(rows.Find(1));
  EXPECT_EQ(rows.Edit(), -9);
  EXPECT_EQ(rows.Delete(), -10);
}

// Inside a transaction a batch is one statement of it: ended, its rows
// stay with the transaction, applied by nothing but the commit (a rollback
// takes them back); cancelled, it takes back its own rows alone.
TEST_F(LocalEngine, ABatchInsideATransactionIsOneStatementOfIt) {
  auto session = Connect(File);
  CreatePeople(*session);
  TRows rows(*session, "People");
  session->StartTransaction();
  rows.C.BeginBatchUpdate();
  EXPECT_TRUE(rows.C.InBatchUpdate);
  ASSERT_EQ(rows.Insert({1, "Ann"}), 0);
  rows.C.EndBatchUpdate();
  EXPECT_FALSE(rows.C.InBatchUpdate);
  // The row went in through a batch that has already ended. Had EndBatchUpdate applied it, the
  // rollback could no longer take it back.
  session->Rollback();
  EXPECT_TRUE(rows.All().empty()) << "the end of the batch applied nothing";

  session->StartTransaction();
  ASSERT_EQ(rows.Insert({1, "Ann"}), 0);
  // Posted before the batch begins, so cancelling the batch must take back Bob and leave Ann to
  // the transaction.
  rows.C.BeginBatchUpdate();
  ASSERT_EQ(rows.Insert({2, "Bob"}), 0);
  rows.C.CancelBatchUpdate();
  EXPECT_FALSE(rows.C.InBatchUpdate);
  const std::vector<TPerson> first{{1, "Ann"}};
  EXPECT_EQ(rows.All(), first);
  session->Commit(false);
  EXPECT_EQ(rows.All(), first);

  // Outside a transaction the batch is the commit's.
  rows.C.BeginBatchUpdate();
  EXPECT_TRUE(rows.C.InBatchUpdate);
  ASSERT_EQ(rows.Insert({2, "Bob"}), 0);
  rows.C.CancelBatchUpdate();
  EXPECT_FALSE(rows.C.InBatchUpdate);
  EXPECT_EQ(rows.All(), first);
}

TEST_F(LocalEngine, FiltersLocateAndIndexesBuiltFromTheRows) {
  auto session = Connect(File);
  CreatePeople(*session);
  TRows rows(*session, "People");
  // Inserted out of key order on purpose: the filtered result 5, 3, 9 follows the order of
  // insertion, and 1 is left out by the filter.
  for (int32_t id : {5, 3, 9, 1}) ASSERT_EQ(rows.Insert({id, "N" + std::to_string(id)}), 0);
  rows.C.ActivateFilters("ID > 2", false, false);
  std::vector<int32_t> ids;
  for (const TPerson& p : rows.All()) ids.push_back(p.ID);
  EXPECT_EQ(ids, std::vector<int32_t>({5, 3, 9}));
  rows.C.DeactivateFilters();
  EXPECT_TRUE(rows.C.Locate("NAME", {platform::Variant::FromString("N9")}, false, false));
  // Locate leaves the found record's ID in CurrentRecordID. It is set as the buffer's bookmark
  // here before Get reads the row.
  rows.C.SetBookmark(rows.Buffer, rows.C.CurrentRecordID, abfCurrent);
  EXPECT_EQ(rows.Get().ID, 9);

  TVldIndexDef byName;
  byName.Name = "IX_NAME";
  // The three lists run in parallel: column, direction and case option. With DESC the names come
  // back as N9, N5, N3, N1.
  byName.AssignByNames({"NAME"}, {"DESC"}, {"CASE"});
  rows.C.AddIndex(byName);
  EXPECT_EQ(CodeOf([&] { rows.C.AddIndex(byName); }), 20022);
  rows.C.SetIndexName("IX_NAME");
  ids.clear();
  for (const TPerson& p : rows.All()) ids.push_back(p.ID);
  EXPECT_EQ(ids, std::vector<int32_t>({9, 5, 3, 1}));
  // The index is still the one the cursor is ordered by when it is deleted. The second attempt
  // then finds no such index and answers 20021.
  rows.C.DeleteIndex("IX_NAME");
  EXPECT_EQ(CodeOf([&] { rows.C.DeleteIndex("IX_NAME"); }), 20021);
}

TEST_F(LocalEngine, BufferLayoutPutsTheBookmarkAfterTheRecordData) {
  auto session = Connect(File);
  CreatePeople(*session);
  TRows rows(*session, "People");
  const TVldFieldDef& last = *rows.C.TableFieldDefs->GetFieldDef(rows.C.TableFieldDefs->GetCount() - 1);
  // The record data ends where the last field ends. Six bytes for the bookmark and one for its
  // flag follow, then the calculated fields. If d were 100, the bookmark would start at 100, the
  // flag would be at 106, and the calculated fields would start at 107, which is also RecordSize.
  const int32_t d = last.MemoryOffset + last.MemorySize;
  EXPECT_EQ(rows.C.RecordDataSize, d);
  EXPECT_EQ(rows.C.BookmarkOffset, d);
  EXPECT_EQ(rows.C.BookmarkFlagOffset, d + 6);
  EXPECT_EQ(rows.C.RecordSize, d + 7);
  EXPECT_EQ(rows.C.CalcFieldsOffset, d + 7);
}

// --- two processes on one file in multi-user mode -----------------------------------------------------

TEST_F(LocalEngine, EditsPostedInATransactionOnAMultiUserFileKeepTheirLocksUntilItEnds) {
  {
    // The rows are made in a session without multi-user mode, and the block closes it before the
    // first multi-user session connects.
    auto session = Connect(File);
    CreatePeople(*session);
    TRows rows(*session, "People");
    for (int32_t id = 1; id <= 2; ++id) ASSERT_EQ(rows.Insert({id, "N" + std::to_string(id)}), 0);
  }
  struct Case {
    const char* Name;
    bool Commit;
    std::vector<TPerson> After;
  };
  const Case cases[] = {
      {"commit", true, {{1, "first"}, {2, "second"}}},
      {"rollback", false, {{1, "N1"}, {2, "N2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto session = Connect(File, "DB", true, "tx");
    TRows rows(*session, "People");
    session->StartTransaction();
    EXPECT_EQ(rows.Update(1, "first"), 0);
    EXPECT_EQ(rows.Update(2, "second"), 0) << "a second edit in the same transaction";
    // Another process cannot change a row the transaction changed before it ends.
    const std::string file = File;
    // The child answers 0 when its edit is refused, 1 when the edit got through in spite of the
    // lock, and 2 when the row was not found, so a failure tells which it was.
    EXPECT_EQ(platform::testing::RunInChild([file]() -> int {
                // The edit waits between its tries for the lock. On a manual clock those pauses
                // take no real time.
                platform::ManualClock clock;
                platform::ClockScope scope(clock);
                auto other = Connect(file, "DB", true, "tx");
                TRows rows(*other, "People");
                if (!rows.Find(1)) return 2;
                return rows.Edit() == 0 ? 1 : 0;
              }),
              0);
    if (c.Commit)
      session->Commit(false);
    else
      session->Rollback();
    EXPECT_EQ(rows.All(), c.After);
    // Every lock went with the transaction: the rows can be edited again, here and elsewhere.
    ASSERT_EQ(rows.Update(1, "N1"), 0);
    ASSERT_EQ(platform::testing::RunInChild([file]() -> int {
                auto other = Connect(file, "DB", true, "tx");
                TRows rows(*other, "People");
                return rows.Update(2, "N2");
              }),
              0);
  }
}


TEST_F(LocalEngine, ChangesOfAnotherProcessAreSeenAtEditAndALockedRecordRunsOutOfTries) {
  {
    auto session = Connect(File);
    CreatePeople(*session);
    TRows rows(*session, "People");
    for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(rows.Insert({id, "N" + std::to_string(id)}), 0);
  }
  auto session = Connect(File, "DB", true, "parent");
  // Two cursors, because each must keep the row it has read while the other process changes both.
  TRows changed(*session, "People");
  TRows deleted(*session, "People");
  ASSERT_TRUE(changed.Find(1));
  ASSERT_TRUE(deleted.Find(2));

  // Another process changes row 1 and deletes row 2 after we read them.
  const std::string file = File;
  ASSERT_EQ(platform::testing::RunInChild([file]() -> int {
              auto other = Connect(file, "DB", true, "child");
              TRows rows(*other, "People");
              // Distinct results for the two steps, so that the parent's check shows whether the
              // update or the delete failed.
              if (rows.Update(1, "changed") != 0) return 1;
              if (!rows.Find(2) || rows.Delete() != 0) return 2;
              return 0;
            }),
            0);
  // A row changed since it was read answers -4, a row deleted since then -6. Neither edit begins.
  EXPECT_EQ(changed.Edit(), -4);
  EXPECT_EQ(changed.Get().Name, "N1") << "the old contents stay in the buffer";
  EXPECT_EQ(deleted.Edit(), -6);
  // After a refused edit the record can be read again and edited.
  ASSERT_TRUE(changed.Find(1));
  EXPECT_EQ(changed.Get().Name, "changed");
  EXPECT_EQ(changed.Edit(), 0);
  changed.SetName("mine");
  EXPECT_EQ(changed.Post(), 0);

  // Another process holds the lock of row 3 while it edits.
  platform::testing::HolderProcess holder;
  ASSERT_EQ(holder.Start([file]() -> int {
              // The session and the cursor are deliberately never destroyed. Their destructors
              // would end the edit when the callback returns, and the lock has to last until the
              // process is killed.
              auto* other = Connect(file, "DB", true, "holder").release();
              auto* rows = new TRows(*other, "People");
              if (!rows->Find(3)) return 1;
              return rows->Edit() == 0 ? 0 : 2;
            }),
            0);
  // Created only now, so that it counts just the pauses of the edit below, and the waiting takes
  // no real time.
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  TRows locked(*session, "People");
  ASSERT_TRUE(locked.Find(3));
  EXPECT_EQ(locked.Edit(), -12);
  // Pauses of half the delay and a random part below half the delay.
  const uint64_t pauses = TVldLocalCursor::RecordLockTries - 1;
  EXPECT_GE(clock.SleptMilliseconds(), pauses * TVldLocalCursor::RecordLockDelay / 2);
  EXPECT_LE(clock.SleptMilliseconds(), pauses * TVldLocalCursor::RecordLockDelay);
  holder.Kill();
  // The lock went with its process.
  ASSERT_TRUE(locked.Find(3));
  EXPECT_EQ(locked.Edit(), 0);
  // The edit is cancelled and not posted; getting the lock was all that had to be shown.
  locked.C.InternalCancel(false);
}

}  // namespace
}  // namespace valdrin
