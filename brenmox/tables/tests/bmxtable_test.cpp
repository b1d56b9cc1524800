// The engine table over its files: creating and opening the file set, the
// indexes every table carries, record operations checked against a model,
// transactions and their rollback, and the faults a failing step must not
// leave behind.

#include "brenmox/tables/bmxtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"
#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TEngineSession;
using testing::TTableColumn;

// Under these rights the table keeps no lock file, so tests about lock files open with plain 15
// instead.
constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;

// The columns of the table most tests use: 1 Id, 2 Code, 3 Name, 4 Note
// (memo), 5 Data (blob).
const std::vector<TTableColumn> kColumns = {
    {"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}, {"Note", 7}, {"Data", 11}};

// The report table a check writes into.
std::unique_ptr<testing::TTestRelation> ReportTable(TEngineSession& s) {
  // The column order matters: ReportRows reads the object name, severity and description back as
  // columns 3, 4 and 5. The report uses the session's services and page manager, so it must not
  // outlive `s`.
  return std::make_unique<testing::TTestRelation>(
      s.Services.get(), s.Manager, s.Session, "CheckResults", 5,
      std::vector<testing::TColumn>{{"TableName", bctString, 40},
                                    {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                    {"ObjectName", bctString, 40},
                                    {"Severity", bctByte},
                                    {"Description", bctString, 255}},
      s.Directory);
}

// "object/severity/text" for each row of a check report.
std::vector<std::string> ReportRows(testing::TTestRelation& report) {
  std::vector<std::string> rows;
  for (auto& record : report.Records) {
    std::string object, text;
    uint8_t severity = 0;
    report.GetAnsiString(record, 3, object);
    report.GetUInt8(record, 4, severity);
    report.GetAnsiString(record, 5, text);
    rows.push_back(object + "/" + std::to_string(severity) + "/" + text);
  }
  return rows;
}

// An empty result means that the check found nothing to report. The check's own answer is tested
// separately, so that a check which failed before writing a row does not pass for a clean one.
std::vector<std::string> CheckRows(TEngineSession& s, TBmxTable& table) {
  auto report = ReportTable(s);
  EXPECT_EQ(table.Check(report.get()), 0);
  return ReportRows(*report);
}

// A row of the model.
struct TRow {
  // The table hands out the id. A row built for an append carries 0 here and equals what Read
  // returns only once the id given has been stored back into it.
  int32_t Id = 0;
  int32_t Code = 0;
  std::string Name;
  std::string Note;
  std::string Data;
  // Compares every field, the id included, so a record that comes back with the right texts under
  // another id counts as different.
  friend bool operator==(const TRow&, const TRow&) = default;
};

// Gives each test an in-memory file system with an engine session on it, and helpers that turn a
// TRow into a record and back. The helpers return the engine's own answer for a change, so a test
// can expect a refusal as well as a success. They address columns by the positions in kColumns; a
// test that creates other columns cannot use Append, Replace or Read.
class TableTest : public ::testing::Test {
protected:
  TableTest() {
    static int counter = 0;
    Dir = "\\engine" + std::to_string(++counter) + "\\";
    Fs.ForcePath(Dir);
    Session = std::make_unique<TEngineSession>(Fs, Dir);
  }

  // A failed open is only recorded here and comes back as null, so callers assert on the pointer
  // before using it.
  TBmxTable* CreateAndOpen(const std::string& name, uint16_t rights = kExclusive,
                           const std::vector<TTableColumn>& columns = kColumns) {
    EXPECT_EQ(Session->Create(name, 5, columns), 0);
    TBmxTable* t = Session->Open(name, rights);
    EXPECT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
    return t;
  }

  // Returns the new record's number, or a negative code when the append is refused; on an empty
  // table the first answer is 1. When `id` is given it receives the record id found in the buffer
  // after the call.
  int16_t Append(TBmxTable& t, const TRow& row, int32_t* id = nullptr) {
    std::vector<uint8_t> record = testing::NewRecord(t);
    EXPECT_EQ(t.InitRecord(record), 0);
    t.SetInt32(record, 2, false, row.Code);
    t.SetAnsiString(record, 3, false, row.Name);
    // Memo and blob values do not fit in the record buffer; they travel beside it, each with its
    // column number, 4 for Note and 5 for Data.
    TBmxBlobDataList blobs = {{4, row.Note, u""}, {5, row.Data, u""}};
    const int16_t r = t.AppendRecord(record, &blobs);
    if (id) t.GetRecordId(record, *id);
    return r;
  }

  int16_t Replace(TBmxTable& t, int32_t n, const TRow& row) {
    std::vector<uint8_t> old = testing::NewRecord(t);
    EXPECT_EQ(t.ReadRecord(n, old), 0);
    // The new record starts as a copy of the stored one and only columns 2 to 5 are set. The
    // record id therefore stays, and row.Id is ignored.
    std::vector<uint8_t> record = old;
    t.SetInt32(record, 2, false, row.Code);
    t.SetAnsiString(record, 3, false, row.Name);
    TBmxBlobDataList blobs = {{4, row.Note, u""}, {5, row.Data, u""}};
    return t.ReplaceRecord(old, record, &blobs, n);
  }

  int16_t Delete(TBmxTable& t, int32_t n) {
    // The buffer is blank; the number alone says which record goes.
    std::vector<uint8_t> record = testing::NewRecord(t);
    return t.DeleteRecord(record, n);
  }

  TRow Read(TBmxTable& t, int32_t n) {
    TRow row;
    std::vector<uint8_t> record = testing::NewRecord(t);
    EXPECT_EQ(t.ReadRecord(n, record), 0);
    t.GetRecordId(record, row.Id);
    t.GetInt32(record, 2, row.Code);
    t.GetAnsiString(record, 3, row.Name);
    EXPECT_GE(t.ReadMemoString(record, 4, row.Note, -1, false), 0);
    EXPECT_GE(t.ReadBlobData(record, 5, row.Data), 0);
    return row;
  }

  // Record numbers in the order of an index.
  std::vector<int32_t> IndexOrder(TBmxTable& t, uint8_t indexNo) {
    std::vector<int32_t> order;
    EXPECT_TRUE(t.CheckIndexOpen(indexNo, true));
    TBmxIndexFile* index = t.GetIndexFile(indexNo);
    std::vector<uint8_t> key(std::size_t(index->GetStoredKeySize()), 0);
    // The same buffer is handed to each step and receives the key found, whose record number is
    // noted. The walk ends at the first answer other than 0, so a walk that fails midway gives a
    // short list, which the comparison with the expected order then shows.
    for (int16_t r = t.FindFirstIndexInfo(indexNo, key.data()); r == 0; r = t.FindNextIndexInfo(indexNo, key.data()))
      order.push_back(GetKeyRecordNo(key.data()));
    return order;
  }

  std::string Dir;
  TMrvMemoryFileSystem Fs;
  std::unique_ptr<TEngineSession> Session;
};

TEST_F(TableTest, CreatedTableOpensWithItsFilesAndAutomaticIndexes) {
  TBmxTable* t = CreateAndOpen("orders");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->GetActive());
  EXPECT_EQ(t->GetColumnCount(), 5);
  EXPECT_EQ(t->GetRecordCount(), 0);
  EXPECT_TRUE(Fs.FileExists(Dir + "orders.mmo"));
  EXPECT_TRUE(Fs.FileExists(Dir + "orders.blb"));
  // The record-id column brings "sys_Inr", which serves as link index.
  ASSERT_EQ(t->GetLastIndexNo(), 0);
  EXPECT_EQ(t->GetIndexFile(0)->GetIndexName(), "sys_Inr");
  EXPECT_EQ(t->GetRecordIdIndexNo(), 0);
  EXPECT_EQ(t->GetLinkIndexNo(), 0);
  EXPECT_TRUE(Fs.FileExists(Dir + "orders!sys_Inr.ind"));
  // Exclusive use has no lock file.
  EXPECT_EQ(t->GetLockFile(), nullptr);
  EXPECT_EQ(t->NetUsers(), 0);
  TBmxTableUsage usage;
  t->GetUsage(usage);
  EXPECT_EQ(usage.SessionCount, 1);
}

// Uses 15 without the exclusive bit, because under exclusive use the absence of a lock file would
// prove nothing.
TEST_F(TableTest, OpeningAMissingTableFailsBeforeAnyLockFile) {
  EXPECT_EQ(Session->Open("missing", 15), nullptr);
  EXPECT_EQ(Session->Result, -37);
  EXPECT_FALSE(Fs.FileExists(Dir + "missing.net"));
}

TEST_F(TableTest, MissingMemoFileIsToleratedOnlyWhenQuiet) {
  ASSERT_EQ(Session->Create("m", 5, kColumns), 0);
  ASSERT_TRUE(Fs.DeleteFile(Dir + "m.mmo"));
  EXPECT_EQ(Session->Open("m", kExclusive), nullptr);
  EXPECT_EQ(Session->Result, -31);
  // The third argument asks for the quiet open. It follows a refused exclusive open of the same
  // table, so it also shows that the refusal left nothing behind that blocks a new open.
  EXPECT_NE(Session->Open("m", kExclusive, true), nullptr);
}

TEST_F(TableTest, CandidateKeysRulesAndLinksGetTheirIndexes) {
  const std::vector<TTableColumn> parent = {{"Id", 9, 1}, {"Code", 16}};
  // The test creates "parent" but does not open it, so finding it at the end shows that opening
  // "child" brought it in.
  ASSERT_EQ(Session->Create("parent", 5, parent, {new TBmxCandidateKeyDef("", "Code", true)}), 0);
  const std::vector<TTableColumn> columns = {{"Id", 9, 1}, {"Owner", 10, 0, 0, "parent"}, {"Ref", 16}};
  ASSERT_EQ(Session->Create("child", 5, columns, {new TBmxCandidateKeyDef("", "Id", true)},
                            {new TBmxForeignKeyDef("ToParent", "Ref", "parent", "Code", traNone, traNone)}),
            0);
  TBmxTable* t = Session->Open("child", kExclusive);
  ASSERT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
  std::vector<std::string> names;
  // The upper bound is inclusive, as GetLastIndexNo is a number and not a count. The table has a
  // key over its record id, so no separate "sys_Inr" is expected, unlike in a table without such a
  // key.
  for (int16_t n = 0; n <= t->GetLastIndexNo(); ++n) names.push_back(t->GetIndexFile(uint8_t(n))->GetIndexName());
  // The primary key over the record id serves as record-id index.
  EXPECT_EQ(names, (std::vector<std::string>{"sys_Primary", "sys_In1", "sys_FKToParent"}));
  EXPECT_EQ(t->GetPrimaryIndexNo(), 0);
  EXPECT_EQ(t->GetRecordIdIndexNo(), 0);
  EXPECT_TRUE(t->GetIndexFile(0)->GetPrimary());
  // The parent table was opened for the rule.
  EXPECT_NE(Session->Find("parent"), nullptr);
}

// Makes each random change both in the table and in a vector, and after each one compares all
// records and the order of both created indexes. Place i of the vector stands for record i + 1, so
// the vector has to copy the way the table numbers its records. The seed is fixed, so the step
// named in a failure comes up again in the next run.
TEST_F(TableTest, RecordsAgreeWithAModelThroughRandomChangesAndReopening) {
  TBmxTable* t = CreateAndOpen("model", kExclusive);
  ASSERT_NE(t, nullptr);
  // The asserted numbers 1 and 2 are those that `compare` walks; 0 is the automatic record-id
  // index. Codes are unique, names are not.
  ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
  ASSERT_EQ(t->CreateIndex("ByName", "Name", false, 0, nullptr), 2);
  std::vector<TRow> model;
  std::mt19937 random(20240601);
  // Builds up to `most` characters, then brings them to the form a memo gives back, since the
  // model must equal what is read. "a\rb\n" becomes "a\r\nb\r\n", so the result can be up to twice
  // as long as `most`.
  auto text = [&](std::size_t most) {
    std::string s(std::size_t(random() % (most + 1)), ' ');
    for (char& c : s) c = "abc \r\nxyz"[random() % 9];
    // A memo keeps its line breaks as carriage return + line feed.
    std::string normal;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' || s[i] == '\n') {
        normal += "\r\n";
        // A line feed right after a carriage return belongs to the same break. Without the skip
        // "\r\n" would become two breaks.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      } else {
        normal += s[i];
      }
    }
    return normal;
  };
  auto bytes = [&](std::size_t most) {
    std::string s(std::size_t(random() % (most + 1)), '\0');
    // Takes the low byte of each random number, so zero bytes occur and a blob must be kept by its
    // length.
    for (char& c : s) c = char(random());
    return s;
  };
  auto freshCode = [&]() {
    for (;;) {
      const int32_t code = int32_t(random() % 100000);
      // This ends quickly: the two runs make at most 250 rows, against 100000 possible codes.
      if (std::none_of(model.begin(), model.end(), [&](const TRow& r) { return r.Code == code; })) return code;
    }
  };
  auto compare = [&](int step) {
    ASSERT_EQ(t->GetRecordCount(), int32_t(model.size())) << "step " << step;
    for (std::size_t i = 0; i < model.size(); ++i) {
      TRow row = Read(*t, int32_t(i + 1));
      ASSERT_EQ(row, model[i]) << "record " << i + 1 << " at step " << step;
    }
    std::vector<int32_t> byCode(model.size()), byName(model.size());
    for (std::size_t i = 0; i < model.size(); ++i) byCode[i] = byName[i] = int32_t(i + 1);
    // Codes are unique, so their order needs no tie-break.
    std::sort(byCode.begin(), byCode.end(), [&](int32_t a, int32_t b) { return model[a - 1].Code < model[b - 1].Code; });
    std::sort(byName.begin(), byName.end(), [&](int32_t a, int32_t b) {
      // Only 50 names are in use, so many repeat; equal names are expected in order of record
      // number. Names compare as text: "n10" comes before "n2".
      return std::tie(model[a - 1].Name, a) < std::tie(model[b - 1].Name, b);
    });
    ASSERT_EQ(IndexOrder(*t, 1), byCode) << "step " << step;
    ASSERT_EQ(IndexOrder(*t, 2), byName) << "step " << step;
  };
  int step = 0;
  auto run = [&](int rounds) {
    for (int round = 0; round < rounds; ++round, ++step) {
      // 0 to 3 append, 4 to 6 replace, 7 and 8 delete, and 9 tries a duplicate code. Appends
      // outnumber deletes two to one, so the table tends to grow. An empty model always appends,
      // as the other actions need a row to pick.
      const uint32_t action = random() % 10;
      if (model.empty() || action < 4) {
        // Braces evaluate their entries from left to right, so the random numbers are drawn in a
        // fixed order and the seed gives the same row under every compiler.
        TRow row{0, freshCode(), "n" + std::to_string(random() % 50), text(600), bytes(1500)};
        const int16_t r = Append(*t, row, &row.Id);
        ASSERT_GT(r, 0) << Session->Services->GetLastErrorMsg();
        model.push_back(row);
      } else if (action < 7) {
        const int32_t n = int32_t(random() % model.size()) + 1;
        TRow row = model[std::size_t(n) - 1];
        // About half the replacements keep their code, so the unique index must accept a record's
        // own key.
        if (random() % 2) row.Code = freshCode();
        row.Name = "n" + std::to_string(random() % 50);
        row.Note = text(600);
        row.Data = bytes(1500);
        ASSERT_EQ(Replace(*t, n, row), 0) << Session->Services->GetLastErrorMsg();
        model[std::size_t(n) - 1] = row;
      } else if (action < 9) {
        const int32_t n = int32_t(random() % model.size()) + 1;
        ASSERT_EQ(Delete(*t, n), 0) << Session->Services->GetLastErrorMsg();
        // The table fills the gap with its last record, so the model does the same: with 5 rows,
        // deleting 2 puts row 5 in place 2. When the last row itself goes, this assigns it to
        // itself and the next line drops it.
        model[std::size_t(n) - 1] = model.back();
        model.pop_back();
      } else {
        // A duplicate code is refused and leaves nothing behind.
        TRow row{0, model[random() % model.size()].Code, "dup", text(100), bytes(100)};
        // The comparison below then runs against an unchanged model, so a stray record or key
        // would show.
        ASSERT_EQ(Append(*t, row), -30);
      }
      compare(step);
    }
  };
  run(150);
  EXPECT_TRUE(CheckRows(*Session, *t).empty());
  Session->Close(t);
  t = Session->Open("model", kExclusive);
  ASSERT_NE(t, nullptr);
  // Nothing has been changed since the reopening, so this comparison rests on what the files kept.
  // `step` counts on, and the second run's messages start at 150.
  compare(step);
  run(100);
  EXPECT_TRUE(CheckRows(*Session, *t).empty());
}

// What a relation tells its listeners, in order.
class TRecordingListener : public IRelationListener {
public:
  std::string GetTag() override { return "recorder"; }
  // `moved` is the number of the record that filled the gap, or 0 when none moved, so removing the
  // last of 12 records is noted as "deleted 12/0".
  void RowDeleted(int32_t recordNo, int32_t moved) override {
    Events.push_back("deleted " + std::to_string(recordNo) + "/" + std::to_string(moved));
  }
  void RowModified(int32_t recordNo) override { Events.push_back("modified " + std::to_string(recordNo)); }
  // Left out of Events, so the exact lists the tests compare do not depend on how often this is
  // sent.
  void RelationChanged() override {}
  void RelationEmptied() override { Events.push_back("emptied"); }
  void CanDeleteIndex(uint8_t, bool&) override {}
  void IndexDeleted(uint8_t indexNo) override { Events.push_back("index deleted " + std::to_string(indexNo)); }
  bool IsEditingRecord(int32_t recordNo) override { return recordNo == Editing; }
  std::vector<std::string> Events;
  // Records count from 1, so 0 means that no record is being edited.
  int32_t Editing = 0;
};

// Each number gives a row that can be told from the others: 3 gives code 103, "name3" and 603
// bytes of 'd'. A record that came back with another one's memo or blob is noticed. The id stays 0
// until an append fills it in.
TRow RowOf(int32_t i) {
  return TRow{0, 100 + i, "name" + std::to_string(i), "memo of " + std::to_string(i) + "\r\nline 2",
              std::string(std::size_t(600 + i), char('a' + i % 26))};
}

// Starts each test from ten flushed rows, kept in Before, which are what a rollback has to
// restore. Begin and End only switch the isolation level in the services. The test itself calls
// CommitModifications or UndoModifications on the table, and does so before End.
class TransactionTest : public TableTest {
protected:
  void SetUp() override {
    T = CreateAndOpen("tx", kExclusive);
    ASSERT_NE(T, nullptr);
    for (int32_t i = 1; i <= 10; ++i) {
      TRow row = RowOf(i);
      ASSERT_GT(Append(*T, row, &row.Id), 0);
      Before.push_back(row);
    }
    // The rows reach the files outside a transaction, so they are not part of what a later
    // rollback takes back.
    ASSERT_EQ(T->Flush(false), 0);
    // Attached after the setup, so the ten appends leave no events.
    T->AddAccessor(&Listener);
  }
  void TearDown() override {
    // The listener is a member of this class and is destroyed before the session in the base
    // class, so the table must let go of it first. T is null when the setup could not open the
    // table.
    if (T) T->RemoveAccessor(&Listener);
  }
  void Begin() { Session->Services->SetIsolationLevel(tilReadCommited); }
  void End() { Session->Services->SetIsolationLevel(tilNone); }
  std::vector<TRow> Rows() {
    std::vector<TRow> rows;
    for (int32_t n = 1; n <= T->GetRecordCount(); ++n) rows.push_back(Read(*T, n));
    return rows;
  }
  bool RedoLogExists() { return Fs.FileExists(Dir + "tx.tra"); }

  TBmxTable* T = nullptr;
  std::vector<TRow> Before;
  TRecordingListener Listener;
};

TEST_F(TransactionTest, RollbackTakesAppendsBackNewestFirst) {
  Begin();
  ASSERT_EQ(Append(*T, RowOf(11)), 11);
  ASSERT_EQ(Append(*T, RowOf(12)), 12);
  EXPECT_TRUE(RedoLogExists());
  // Drops what the appends reported, leaving only the events of the rollback.
  Listener.Events.clear();
  ASSERT_EQ(T->UndoModifications(), 0);
  End();
  // Newest first, each record taken back is the last one at that moment, so nothing moves and both
  // events end in 0. In the other order, removing 11 would move 12 into its place.
  EXPECT_EQ(Listener.Events, (std::vector<std::string>{"deleted 12/0", "deleted 11/0"}));
  EXPECT_EQ(Rows(), Before);
  EXPECT_FALSE(RedoLogExists());
  EXPECT_TRUE(CheckRows(*Session, *T).empty());
}

TEST_F(TransactionTest, RollbackOfADeletePutsBothRecordsBackWithTheirOwnTexts) {
  Begin();
  ASSERT_EQ(Delete(*T, 3), 0);
  // Deleting 3 of 10 moved record 10 into its place. The rollback must therefore send that row
  // back to 10 as well as restore the old 3.
  EXPECT_EQ(Read(*T, 3), Before[9]);
  ASSERT_EQ(T->UndoModifications(), 0);
  End();
  EXPECT_EQ(Rows(), Before);
  // One key for each record: neither the deleted record's key is missing nor the moved one's
  // doubled.
  EXPECT_EQ(IndexOrder(*T, 0).size(), 10u);
  EXPECT_TRUE(CheckRows(*Session, *T).empty());
}

TEST_F(TransactionTest, RollbackUndoesAMixOfChangesAlsoAcrossFlushes) {
  Begin();
  TRow changed = Before[4];
  changed.Note = "another memo";
  changed.Data = std::string(3000, 'z');
  ASSERT_EQ(Replace(*T, 5, changed), 0);
  ASSERT_EQ(Append(*T, RowOf(20)), 11);
  // What a flush in the middle wrote goes with its redo entries.
  ASSERT_EQ(T->Flush(false), 0);
  // The table has 11 records here, so the row just appended and flushed moves into place 2, and
  // the next line replaces that one and not an original row.
  ASSERT_EQ(Delete(*T, 2), 0);
  ASSERT_EQ(Replace(*T, 2, RowOf(30)), 0);
  // The delete brought the count back to 10, so this append gets number 11 again. Deleting it next
  // covers a record that both comes and goes inside the transaction.
  ASSERT_EQ(Append(*T, RowOf(21)), 11);
  ASSERT_EQ(Delete(*T, 11), 0);
  ASSERT_EQ(T->UndoModifications(), 0);
  End();
  EXPECT_EQ(Rows(), Before);
  EXPECT_TRUE(CheckRows(*Session, *T).empty());
  // Reopening shows that the files hold the restored rows too, not only the table in memory.
  Session->Close(T);
  T = Session->Open("tx", kExclusive);
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(Rows(), Before);
}

TEST_F(TransactionTest, CommitWritesTheChangesAndRemovesTheRedoLog) {
  Begin();
  ASSERT_EQ(Delete(*T, 1), 0);
  // After the delete nine records are left, so the append answers 10.
  ASSERT_EQ(Append(*T, RowOf(40)), 10);
  ASSERT_EQ(T->CommitModifications(), 0);
  End();
  EXPECT_FALSE(RedoLogExists());
  const std::vector<TRow> after = Rows();
  T->RemoveAccessor(&Listener);
  Session->Close(T);
  T = Session->Open("tx", kExclusive);
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(Rows(), after);
  // The deletion of record 1 brought the last original row into its place, and the commit kept it
  // there.
  EXPECT_EQ(after[0], Before[9]);
}

// A statement of a transaction fails after a flush in its middle wrote its
// first changes, and those noted before it, into the redo log. It goes
// back to its mark all the same: the table is as at the mark, a commit
// keeps what came before the statement and nothing of it, and a rollback
// (after another flush, so that it reads the take-back from the log too)
// leaves the table as before the transaction. Appends of the statement
// that join a run of appends noted before the mark go as well.
TEST_F(TransactionTest, AStatementFlushedInPartGoesBackToItsMark) {
  using TSteps = std::function<void()>;
  // Shared by the cases, which capture it by reference, so it has to stay declared outside them.
  const auto flush = [this] { ASSERT_EQ(T->Flush(false), 0); };
  struct TCase {
    const char* What;
    // Before runs ahead of the mark and must survive going back to it; Statement runs after the
    // mark and must vanish.
    TSteps Before, Statement;
  };
  const std::vector<TCase> cases = {
      {"appends joining a run, an update and a delete",
       [this] { ASSERT_GT(Append(*T, RowOf(11)), 0); },
       [&] {
         // Record 11 exists already, so these become 12 and 13 and join its run of appends. Going
         // back to the mark has to cut that run after 11. The delete below moves 13 into place 2,
         // so an appended row must also be taken out of the middle.
         ASSERT_GT(Append(*T, RowOf(12)), 0);
         ASSERT_GT(Append(*T, RowOf(13)), 0);
         flush();
         ASSERT_EQ(Replace(*T, 5, RowOf(55)), 0);
         ASSERT_EQ(Delete(*T, 2), 0);
       }},
      {"a delete flushed, then an append",
       [this] { ASSERT_EQ(Replace(*T, 4, RowOf(44)), 0); },
       [&] {
         ASSERT_EQ(Delete(*T, 3), 0);
         flush();
         ASSERT_GT(Append(*T, RowOf(14)), 0);
       }},
      {"nothing before, every change flushed",
       [] {},
       [&] {
         ASSERT_EQ(Replace(*T, 1, RowOf(31)), 0);
         ASSERT_EQ(Delete(*T, 6), 0);
         flush();
       }},
      {"changes flushed before the mark and twice in the statement",
       [&] {
         ASSERT_EQ(Delete(*T, 1), 0);
         flush();
         ASSERT_GT(Append(*T, RowOf(15)), 0);
       },
       [&] {
         ASSERT_EQ(Replace(*T, 2, RowOf(32)), 0);
         flush();
         ASSERT_EQ(Delete(*T, 4), 0);
         flush();
         ASSERT_GT(Append(*T, RowOf(16)), 0);
       }},
  };
  // Rolled back first, then committed: each commit keeps the rows before
  // its mark for the cases after it.
  for (const bool commit : {false, true}) {
    // The cases address records 1 to 6 and need at least that many in both rounds. Rolled back,
    // ten remain each time. Committed, the first case makes it eleven, and the last one deletes
    // one and appends one.
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (commit ? ", committed" : ", rolled back"));
      // Taken anew for each case, since in the committing round earlier cases have already changed
      // the rows.
      const std::vector<TRow> start = Rows();
      Begin();
      // A fatal assertion inside the case returns only from its lambda; this wrapper makes it end
      // the test as well.
      ASSERT_NO_FATAL_FAILURE(c.Before());
      const std::vector<TRow> atMark = Rows();
      const TBmxTable::TChangeMark mark = T->MarkChanges();
      ASSERT_NO_FATAL_FAILURE(c.Statement());
      // Without a visible change, being back at the mark would prove nothing.
      ASSERT_NE(Rows(), atMark);
      EXPECT_EQ(T->UndoChangesSince(mark), 1);
      EXPECT_FALSE(T->GetUntakenStatement());
      EXPECT_EQ(Rows(), atMark);
      if (commit) {
        ASSERT_EQ(T->CommitModifications(), 0) << Session->Services->GetLastErrorMsg();
      } else {
        ASSERT_EQ(T->Flush(false), 0);
        ASSERT_EQ(T->UndoModifications(), 0) << Session->Services->GetLastErrorMsg();
      }
      End();
      EXPECT_FALSE(RedoLogExists());
      EXPECT_TRUE(CheckRows(*Session, *T).empty());
      // The table object goes with the close, so the listener is detached here and attached to the
      // reopened one, where TearDown expects it. The cases reach the table through the member T
      // and so use the new object.
      T->RemoveAccessor(&Listener);
      Session->Close(T);
      T = Session->Open("tx", kExclusive);
      ASSERT_NE(T, nullptr);
      T->AddAccessor(&Listener);
      EXPECT_EQ(Rows(), commit ? atMark : start);
    }
  }
}

TEST_F(TransactionTest, ARollbackThatCannotFinishKeepsItsLogForTheNextOpener) {
  Begin();
  ASSERT_EQ(Append(*T, RowOf(11)), 11);
  ASSERT_EQ(Replace(*T, 4, RowOf(44)), 0);
  // Brings the redo log to disk together with the changes, so that it can serve whoever opens the
  // table next.
  ASSERT_EQ(T->Flush(false), 0);
  // The record the log names is gone from under it: the rollback cannot
  // take the update back.
  T->GetDataFile()->DeleteRecord(11);
  // These calls go to the data file directly, past the table's indexes and redo log. Working down
  // from 11 to 4 takes the last record each time and leaves three, so record 4, which the logged
  // update names, no longer exists.
  T->GetDataFile()->DeleteRecord(10);
  T->GetDataFile()->DeleteRecord(9);
  T->GetDataFile()->DeleteRecord(8);
  T->GetDataFile()->DeleteRecord(7);
  T->GetDataFile()->DeleteRecord(6);
  T->GetDataFile()->DeleteRecord(5);
  T->GetDataFile()->DeleteRecord(4);
  EXPECT_LT(T->UndoModifications(), 0);
  End();
  EXPECT_TRUE(RedoLogExists());
  // After the failed rollback the table still answers an error when it is asked for write access.
  EXPECT_LT(T->WaitWrite(), 0);
  T->RemoveAccessor(&Listener);
  Session->Close(T);
  // The files kept the last flushed state, which the log describes.
  T = Session->Open("tx", kExclusive);
  ASSERT_NE(T, nullptr) << Session->Services->GetLastErrorMsg();
  // Opening the table ran the rollback from the log that was kept: the log is gone, and the append
  // and the update are both taken back.
  EXPECT_FALSE(RedoLogExists());
  EXPECT_EQ(Rows(), Before);
}

}  // namespace
}  // namespace brenmox
