// SQL statements of two processes on one multi-user database file: a
// process that holds table and record locks in a transaction makes the
// other's SELECT, UPDATE and DELETE wait out their budgets (on an injected
// clock) and fail with the locked codes, and lets them through once it
// commits; and a writer killed inside its transaction leaves every row
// committed before it as it was and none of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "platform/ui.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldsqlprocessor.h"
#include "valdrin/sql/tests/vldsqlconnection.h"

namespace valdrin {
namespace {

using testing::Rows;
using testing::TConnection;

class SqlTwoProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    InstallVldSQLStatementServices();
    File = Dir / "shared.vdb";
    {
      TVldLocalSession creator;
      creator.DatabaseName = "Creator";
      creator.DatabaseFileName = File;
      creator.CreateDatabase();
    }
    TConnection maker("Maker", File);
    maker.Run("CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME VARCHAR(20));"
              "INSERT INTO T VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four')");
  }
  void TearDown() override {
    SetVldExpressionServices({});
    platform::SetUiService(nullptr);
    StopVldComponents();
  }

  platform::ScriptedUiService Ui;
  platform::testing::ScratchDir Dir;
  std::string File;

  // A child empties (by the statement Empty) and refills a table again
  // and again, reporting each statement, and is killed at a random one;
  // the table is then the one of the last statement reported or of the
  // next, and its indexes hold what its records hold.
  void KillWritersWhileEmptying(const char* Empty) {
    const char* env = std::getenv("VLD_SQL_KILL_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 3;
    const uint32_t seed = env ? static_cast<uint32_t>(std::random_device{}()) : 20261214u;
    std::mt19937 random(seed);
    {
      TConnection maker("Maker2", File);
      std::string rows = "INSERT INTO S VALUES ";
      for (int i = 0; i < 400; ++i)
        rows += (i ? ", (" : "(") + std::to_string(i) + ", 'source " + std::to_string(i) + "')";
      maker.Run("CREATE TABLE S (ID INTEGER PRIMARY KEY, NAME VARCHAR(20))");
      maker.Run(rows);
      maker.Run("CREATE TABLE E (ID INTEGER PRIMARY KEY, NAME VARCHAR(20))");
      maker.Run("CREATE INDEX EN ON E (NAME)");
    }
    // Statement j fills the table from S shifted by a multiple of 1000, or
    // empties it; the first is a fill.
    constexpr int kStatements = 24;
    auto statement = [&](int J) {
      return J % 3 == 1 ? std::string(Empty)
                        : "INSERT INTO E SELECT ID + " + std::to_string(1000 * (J + 1)) + ", NAME FROM S";
    };
    auto stateAfter = [](int Done) {
      // Row count and lowest key after the first Done statements.
      int count = 0, low = -1;
      for (int j = 0; j < Done; ++j) {
        if (j % 3 == 1) {
          count = 0;
          low = -1;
        } else {
          if (count == 0) low = 1000 * (j + 1);
          count += 400;
        }
      }
      return Rows{{std::to_string(count), low < 0 ? "NULL" : std::to_string(low)}};
    };
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      {
        TConnection cleaner("Cleaner", File);
        cleaner.Run("DELETE FROM E WHERE ID > -1");
      }
      const int killAfter = static_cast<int>(random() % kStatements);
      int progress[2];
      ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(progress[0]);
        int code = 0;
        try {
          TConnection writer("Writer", File);
          for (int j = 0; j < kStatements; ++j) {
            writer.Run(statement(j));
            const unsigned char step = 1;
            (void)!::write(progress[1], &step, 1);
          }
        } catch (const std::exception& E) {
          std::fprintf(stderr, "writer: %s\n", E.what());
          code = 1;
        }
        const unsigned char done = code ? 0xFF : 0xFE;
        (void)!::write(progress[1], &done, 1);
        ::_exit(code);
      }
      ::close(progress[1]);
      bool failed = false;
      for (int i = 0; i < killAfter; ++i) {
        if (platform::testing::ReadByteWithin(progress[0], platform::testing::kChildTimeoutMs) != 1) {
          failed = true;
          break;
        }
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // The statements it reported before it died.
      int done = killAfter;
      for (int step; !failed && (step = platform::testing::ReadByteWithin(progress[0], 0)) >= 0;) {
        if (step != 1) failed = step != 0xFE;
        else ++done;
      }
      ::close(progress[0]);
      ASSERT_FALSE(failed) << "the writer failed before its " << killAfter << "th statement";
      TConnection reader("Reader", File);
      const Rows seen = reader.Run("SELECT COUNT(*), MIN(ID) FROM E");
      if (done < kStatements) EXPECT_TRUE(seen == stateAfter(done) || seen == stateAfter(done + 1)) << done;
      else EXPECT_EQ(seen, stateAfter(done));
      // The indexes hold what the records hold.
      EXPECT_EQ(reader.Run("SELECT COUNT(*) FROM E WHERE ID > 0"), (Rows{{seen[0][0]}}));
      EXPECT_EQ(reader.Run("SELECT COUNT(*) FROM E WHERE NAME >= 'source'"), (Rows{{seen[0][0]}}));
      // The file takes changes again.
      reader.Run("INSERT INTO E VALUES (1, 'one')");
      EXPECT_EQ(reader.Processor->GetRowsAffected(), 1);
    }
  }
};

// A child process that takes its locks, reports, and then does one step
// per byte it is sent (answering each with the step's result) until it is
// killed.
class TLockHolder {
public:
  using TStep = std::function<int()>;
  int Start(const TStep& Setup, std::vector<TStep> Steps) {
    int toChild[2], toParent[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0) return -1;
    Pid = ::fork();
    if (Pid < 0) return -1;
    if (Pid == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      auto c = static_cast<unsigned char>(Setup());
      (void)!::write(toParent[1], &c, 1);
      for (TStep& step : Steps) {
        if (platform::testing::ReadByteWithin(toChild[0], platform::testing::kChildTimeoutMs) < 0) break;
        c = static_cast<unsigned char>(step());
        (void)!::write(toParent[1], &c, 1);
      }
      for (;;) ::pause();
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    ToChild = toChild[1];
    FromChild = toParent[0];
    return platform::testing::ReadByteWithin(FromChild, platform::testing::kChildTimeoutMs);
  }
  int Next() {
    const unsigned char go = 1;
    if (::write(ToChild, &go, 1) != 1) return -1;
    return platform::testing::ReadByteWithin(FromChild, platform::testing::kChildTimeoutMs);
  }
  ~TLockHolder() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    if (ToChild >= 0) ::close(ToChild);
    if (FromChild >= 0) ::close(FromChild);
  }

private:
  pid_t Pid = -1;
  int ToChild = -1;
  int FromChild = -1;
};

// What a statement waited for on the injected clock.
struct TWait {
  int32_t Code;
  uint64_t Slept;
};

TWait Blocked(TConnection& Connection, const std::string& Text) {
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  const int32_t code = Connection.CodeOf(Text);
  return {code, clock.SleptMilliseconds()};
}

// One text run again and again on a database file, its value changing how
// many rows it answers (none among them): each run answers its own value,
// never rows of a run before.
TEST_F(SqlTwoProcesses, APreparedQueryOnAFileAnswersEachRunsValues) {
  TConnection one("One", File);
  struct RunCase {
    int32_t Above;
    Rows Expected;
  };
  const RunCase runs[] = {
      {2, {{"three", "3"}, {"four", "4"}}},
      {0, {{"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"}}},
      {4, {}},
      {3, {{"four", "4"}}},
      {1, {{"two", "2"}, {"three", "3"}, {"four", "4"}}},
      {4, {}},
      {4, {}},
      {0, {{"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"}}},
  };
  one.Processor = std::make_unique<TVldLocalSQLProcessor>(one.Query.get());
  one.Processor->PrepareStatement("SELECT NAME, ID FROM T WHERE ID > ?");
  for (const RunCase& run : runs) {
    SCOPED_TRACE("above " + std::to_string(run.Above));
    TVldSQLParams& params = one.Processor->GetParams();
    if (params.GetCount() < 1) params.AddCreated();
    params.GetValue(0)->Clear();
    params.GetValue(0)->SetDataAsSignedInt32(run.Above);
    one.Processor->OpenQuery();
    Rows got;
    TVldTable* result = one.Processor->GetResultDataset();
    ASSERT_NE(result, nullptr);
    for (result->First(); !result->Eof(); result->Next()) {
      auto& row = got.emplace_back();
      for (int32_t i = 0; i < result->FieldCount(); ++i) row.push_back(result->Fields().Fields(i)->AsString());
    }
    std::sort(got.begin(), got.end());
    Rows expected = run.Expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// A prepared point select keeps its pages cached between runs; another
// process's committed change (a row changed, removed, added, and enough
// rows added to split the index pages the first runs read) shows in the
// next run.
TEST_F(SqlTwoProcesses, APreparedPointSelectSeesAnotherProcesssCommittedChange) {
  std::string many = "INSERT INTO T VALUES ";
  for (int id = 100; id < 700; ++id)
    many += (id > 100 ? ", (" : "(") + std::to_string(id) + ", 'row " + std::to_string(id) + " padded out')";
  struct Case {
    std::string Change;
    int32_t Key;
    Rows Before;
    Rows After;
  };
  const Case cases[] = {
      {"UPDATE T SET NAME = 'deux' WHERE ID = 2", 2, {{"two"}}, {{"deux"}}},
      {"DELETE FROM T WHERE ID = 3", 3, {{"three"}}, {}},
      {"INSERT INTO T VALUES (7, 'seven')", 7, {}, {{"seven"}}},
      {many, 650, {}, {{"row 650 padded out"}}},
      {"UPDATE T SET NAME = 'vier' WHERE ID = 4", 4, {{"four"}}, {{"vier"}}},
  };
  // The writer is forked before this process opens the file, so that it
  // shares nothing of this process's connection.
  std::unique_ptr<TConnection> writer;
  std::vector<TLockHolder::TStep> steps;
  for (const Case& c : cases)
    steps.push_back([&writer, &c, this]() -> int {
      try {
        if (!writer) writer = std::make_unique<TConnection>("Writer", File);
        writer->Run(c.Change);
        return 0;
      } catch (const std::exception& E) {
        std::fprintf(stderr, "writer: %s\n", E.what());
        return 1;
      }
    });
  TLockHolder child;
  ASSERT_EQ(child.Start([]() { return 0; }, std::move(steps)), 0);

  TConnection reader("Reader", File);
  reader.Processor = std::make_unique<TVldLocalSQLProcessor>(reader.Query.get());
  reader.Processor->GetParams().AddCreated();
  reader.Processor->PrepareStatement("SELECT NAME FROM T WHERE ID = ?");
  auto point = [&](int32_t Key) {
    reader.Processor->GetParams().GetValue(0)->Clear();
    reader.Processor->GetParams().GetValue(0)->SetDataAsSignedInt32(Key);
    reader.Processor->OpenQuery();
    Rows got;
    TVldTable* result = reader.Processor->GetResultDataset();
    if (result == nullptr) return got;
    for (result->First(); !result->Eof(); result->Next()) got.push_back({result->Fields().Fields(0)->AsString()});
    return got;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Change.substr(0, 60));
    EXPECT_EQ(point(c.Key), c.Before);
    EXPECT_EQ(point(c.Key), c.Before);
    ASSERT_EQ(child.Next(), 0);
    EXPECT_EQ(point(c.Key), c.After);
  }
  EXPECT_EQ(point(1), (Rows{{"one"}}));
  EXPECT_EQ(point(100), (Rows{{"row 100 padded out"}}));
}

// A prepared UPDATE that reads what it writes, and DELETEs that choose
// their rows by values, run while another process changes the same rows
// between them, in and out of this process's transaction: each statement
// reads the rows as stored when it runs, and a change the other process
// tries while this one's transaction holds the table waits for the commit
// instead of being lost or lost over.
TEST_F(SqlTwoProcesses, AnUpdateReadsWhatAnotherProcessChangedBetweenItsRuns) {
  enum TWho { Prepared, Own, Other };
  struct Step {
    TWho Who;
    const char* Text;  // for Own; the other two run their fixed statements
    int Code;          // Other: 0 done, 2 refused as locked; Prepared: rows
  };
  struct Script {
    const char* Name;
    std::vector<Step> Steps;
    Rows Expected;
  };
  const Script scripts[] = {
      {"between statements",
       {{Prepared, "", 2}, {Other, "", 0}, {Prepared, "", 2}, {Other, "", 0}, {Other, "", 0}, {Prepared, "", 2}},
       {{"1", "xpcpccp"}, {"2", "ypcpccp"}, {"3", "three"}}},
      {"inside a transaction",
       {{Own, "START TRANSACTION", 0},
        {Prepared, "", 2},
        {Other, "", 2},
        {Prepared, "", 2},
        {Own, "COMMIT", 0},
        {Other, "", 0},
        {Prepared, "", 2}},
       {{"1", "xppcp"}, {"2", "yppcp"}, {"3", "three"}}},
      {"after a rollback",
       {{Other, "", 0},
        {Own, "START TRANSACTION", 0},
        {Prepared, "", 2},
        {Prepared, "", 2},
        {Own, "ROLLBACK", 0},
        {Other, "", 0},
        {Prepared, "", 2}},
       {{"1", "xccp"}, {"2", "yccp"}, {"3", "three"}}},
      {"deleting",
       {{Other, "", 0},
        {Own, "DELETE FROM T WHERE NAME = 'xc'", 0},
        {Own, "START TRANSACTION", 0},
        {Own, "DELETE FROM T WHERE NAME = 'three'", 0},
        {Other, "", 2},
        {Own, "COMMIT", 0},
        {Other, "", 0},
        {Prepared, "", 1}},
       {{"2", "yccp"}}},
  };
  std::unique_ptr<TConnection> other;
  std::vector<TLockHolder::TStep> steps;
  for (const Script& script : scripts)
    for (const Step& step : script.Steps)
      if (step.Who == Other)
        steps.push_back([&other, this]() -> int {
          platform::ManualClock clock;
          platform::ClockScope scope(clock);
          if (!other) other = std::make_unique<TConnection>("Other", File);
          const int32_t code = other->CodeOf("UPDATE T SET NAME = NAME || 'c' WHERE ID < 3");
          if (code == 0) return 0;
          if (code == 20223 || code == 10303) return 2;
          std::fprintf(stderr, "other: %s\n", other->LastMessage.c_str());
          return 1;
        });
  TLockHolder child;
  ASSERT_EQ(child.Start([]() { return 0; }, std::move(steps)), 0);

  TConnection own("Own", File);
  own.Run("DELETE FROM T WHERE ID = 4");
  TVldLocalSQLProcessor prepared(own.Query.get());
  prepared.PrepareStatement("UPDATE T SET NAME = NAME || 'p' WHERE ID < 3");
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.Name);
    own.Run("UPDATE T SET NAME = 'x' WHERE ID = 1");
    own.Run("UPDATE T SET NAME = 'y' WHERE ID = 2");
    for (size_t i = 0; i < script.Steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = script.Steps[i];
      switch (step.Who) {
        case Prepared:
          prepared.OpenQuery();
          EXPECT_EQ(prepared.GetRowsAffected(), step.Code);
          break;
        case Own: own.Run(step.Text); break;
        case Other: ASSERT_EQ(child.Next(), step.Code); break;
      }
    }
    EXPECT_EQ(own.Run("SELECT ID, NAME FROM T ORDER BY ID"), script.Expected);
    TConnection reader("Reader", File);
    EXPECT_EQ(reader.Run("SELECT ID, NAME FROM T ORDER BY ID"), script.Expected);
  }
}

// An update edits each row from the bytes its scan read only while the
// table is as the scan left it: a change by another connection between
// the scan and the edit is read, not written over with the scanned bytes.
// Rows edited without scanned bytes are read at their edit's start.
TEST_F(SqlTwoProcesses, AnUpdatedRowTakesAChangeMadeBetweenItsScanAndItsEdit) {
  // Rows 1 and 2 are scanned, then edited and posted unchanged in turn;
  // the other connection writes before row After + 1's edit.
  struct Case {
    const char* Name;
    const char* Between;  // "" for none
    size_t After;
    Rows Expected;
  };
  const Case cases[] = {
      {"nothing between", "", 0, {{"1", "one"}, {"2", "two"}}},
      {"the row changed", "UPDATE T SET NAME = 'changed' WHERE ID = 1", 0, {{"1", "changed"}, {"2", "two"}}},
      {"another row changed", "UPDATE T SET NAME = 'other' WHERE ID = 2", 0, {{"1", "one"}, {"2", "other"}}},
      {"the next row changed after a post", "UPDATE T SET NAME = 'later' WHERE ID = 2", 1,
       {{"1", "one"}, {"2", "later"}}},
  };
  TConnection own("Own", File);
  TConnection other("Other", File);
  for (const bool withScan : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (withScan ? ", scanned bytes" : ", read at the edit"));
      own.Run("UPDATE T SET NAME = 'one' WHERE ID = 1");
      own.Run("UPDATE T SET NAME = 'two' WHERE ID = 2");
      TVldTable scan(nullptr), target(nullptr);
      for (TVldTable* table : {&scan, &target}) {
        table->SetDatabaseName("Own");
        table->SetTableName("T");
        table->Open();
      }
      std::vector<platform::TBookmark> bookmarks;
      std::vector<std::vector<uint8_t>> scanned;
      for (const int32_t id : {1, 2}) {
        ASSERT_TRUE(scan.Locate("ID", platform::Variant(id), {}));
        bookmarks.push_back(scan.GetBookmark());
        const auto* row = static_cast<const uint8_t*>(scan.BrowsedRowBuffer());
        ASSERT_NE(row, nullptr);
        scanned.emplace_back(row, row + scan.GetHandle()->RecordDataSize);
      }
      target.BeginUpdateRows();
      // The counter as the scan's reads left it.
      target.BeginScannedRows(scan);
      for (size_t i = 0; i < bookmarks.size(); ++i) {
        if (i == c.After && *c.Between) other.Run(c.Between);
        target.StartUpdatedRow(bookmarks[i], withScan ? scanned[i].data() : nullptr);
        target.PostUpdatedRow();
      }
      target.EndUpdateRows();
      EXPECT_EQ(own.Run("SELECT ID, NAME FROM T WHERE ID < 3 ORDER BY ID"), c.Expected);
    }
  }
}

TEST_F(SqlTwoProcesses, LockedStatementsFailOnceTheirBudgetIsSpentAndRunAfterTheCommit) {
  // The holder writes in a transaction (which keeps the table's exclusive
  // intention lock until the commit), keeps row 3 in an edit (its record
  // lock) and at first also holds the table's read-write lock.
  std::unique_ptr<TConnection> holder;
  std::unique_ptr<TVldTable> edited;
  TLockHolder child;
  ASSERT_EQ(child.Start(
                [&]() -> int {
                  try {
                    holder = std::make_unique<TConnection>("Holder", File);
                    holder->Run("START TRANSACTION; INSERT INTO T VALUES (5, 'five'); DELETE FROM T WHERE ID = 4");
                    edited = std::make_unique<TVldTable>(nullptr);
                    edited->SetDatabaseName("Holder");
                    edited->SetTableName("T");
                    edited->Open();
                    if (!edited->Locate("ID", platform::Variant(int32_t{3}), {})) return 2;
                    edited->Edit();
                    return edited->GetHandle()->LockTable(ltRW, 1, 0, false) ? 0 : 3;
                  } catch (const std::exception& E) {
                    std::fprintf(stderr, "holder: %s\n", E.what());
                    return 1;
                  }
                },
                {[&]() -> int { return edited->GetHandle()->UnlockTable(ltRW, false) ? 0 : 1; },
                 [&]() -> int {
                   try {
                     edited->Cancel();
                     holder->Run("COMMIT");
                     return 0;
                   } catch (const std::exception&) {
                     return 1;
                   }
                 }}),
            0);

  TConnection other("Other", File);
  // Reading a record: 2250 tries, each pause at least half of 40 ms.
  constexpr uint64_t kReadPauses = 2249 * 20;
  constexpr uint64_t kReadTries = 2249 * 20;
  // The read-write lock of a batch: 1125 tries 80 ms apart.
  constexpr uint64_t kBatchPauses = 1124 * 80;
  struct Case {
    const char* Sql;
    int32_t Code;
    const char* InMessage;
    uint64_t AtLeast;
    uint64_t Spread;
  };
  // While the read-write lock is held even reading waits: the query's
  // table fails on opening, when its first row is read, before the
  // query's own shared locks are tried.
  for (const Case& c : {Case{"SELECT * FROM T", 10303, "Native error: 10026", kReadPauses, kReadTries},
                        Case{"UPDATE T SET NAME = 'x' WHERE ID = 1", 10303, "Native error: 10026", kReadPauses,
                             kReadTries},
                        Case{"DELETE FROM T WHERE ID = 4", 10303, "Native error: 10026", kReadPauses, kReadTries}}) {
    SCOPED_TRACE(c.Sql);
    const TWait wait = Blocked(other, c.Sql);
    EXPECT_EQ(wait.Code, c.Code) << other.LastMessage;
    EXPECT_NE(other.LastMessage.find(c.InMessage), std::string::npos) << other.LastMessage;
    EXPECT_GE(wait.Slept, c.AtLeast);
    EXPECT_LT(wait.Slept, c.AtLeast + c.Spread + 100);
  }
  ASSERT_EQ(child.Next(), 0);
  // The transaction's intention lock lets readers in, who see the rows as
  // committed, and keeps writers out.
  EXPECT_EQ(other.Run("SELECT NAME FROM T WHERE ID >= 4"), (Rows{{"four"}}));
  for (const Case& c : {Case{"UPDATE T SET NAME = 'x' WHERE ID = 1", 20223, "Table is locked", kBatchPauses, 0},
                        Case{"DELETE FROM T WHERE ID = 4", 20223, "Table is locked", kBatchPauses, 0},
                        Case{"INSERT INTO T SELECT ID + 10, NAME FROM T", 20224, "Table is locked", kBatchPauses,
                             0}}) {
    SCOPED_TRACE(c.Sql);
    const TWait wait = Blocked(other, c.Sql);
    EXPECT_EQ(wait.Code, c.Code) << other.LastMessage;
    EXPECT_GE(wait.Slept, c.AtLeast);
    EXPECT_LT(wait.Slept, c.AtLeast + 100);
    EXPECT_EQ(other.Processor->GetRowsAffected(), 0);
  }
  EXPECT_EQ(other.Run("SELECT ID, NAME FROM T ORDER BY ID"),
            (Rows{{"1", "one"}, {"2", "two"}, {"3", "three"}, {"4", "four"}}));

  ASSERT_EQ(child.Next(), 0);
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  other.Run("UPDATE T SET NAME = 'x' WHERE ID = 1");
  EXPECT_EQ(other.Processor->GetRowsAffected(), 1);
  other.Run("DELETE FROM T WHERE ID = 2");
  EXPECT_EQ(other.Processor->GetRowsAffected(), 1);
  other.Run("INSERT INTO T SELECT ID + 10, NAME FROM T WHERE ID <> 3");
  EXPECT_EQ(other.Processor->GetRowsAffected(), 2);
  EXPECT_EQ(clock.SleptMilliseconds(), 0u);
  EXPECT_EQ(other.Run("SELECT ID, NAME FROM T ORDER BY ID"),
            (Rows{{"1", "x"}, {"3", "three"}, {"5", "five"}, {"11", "x"}, {"15", "five"}}));
}

// The writer commits a row, then inside a transaction inserts and deletes
// rows of its own and rows committed before, reporting after each
// statement; it is
// killed after a random number of them. VLD_SQL_KILL_ROUNDS asks for more
// rounds by hand; a failure names its seed.
TEST_F(SqlTwoProcesses, AWriterKilledInsideItsTransactionLeavesOnlyWhatWasCommittedBefore) {
  const char* env = std::getenv("VLD_SQL_KILL_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 4;
  const uint32_t seed = env ? static_cast<uint32_t>(std::random_device{}()) : 20261213u;
  std::mt19937 random(seed);
  constexpr int kStatements = 40;
  Rows committed = {{"1", "one"}, {"2", "two"}, {"3", "three"}, {"4", "four"}};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const int killAfter = static_cast<int>(random() % kStatements);
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      int code = 0;
      try {
        TConnection writer("Writer", File);
        const std::string id = std::to_string(100 * (round + 1));
        writer.Run("INSERT INTO T VALUES (" + id + ", 'kept " + id + "')");
        writer.Run("START TRANSACTION");
        for (int i = 0; i < kStatements; ++i) {
          const std::string n = std::to_string(1000 * (round + 1) + i);
          switch (i % 4) {
            case 0: writer.Run("INSERT INTO T VALUES (" + n + ", 'lost')"); break;
            case 1: writer.Run("DELETE FROM T WHERE ID = " + std::to_string(1 + (i / 4) % 4)); break;
            case 2:
              writer.Run("INSERT INTO T SELECT ID + 1, NAME FROM T WHERE ID = " +
                         std::to_string(1000 * (round + 1) + i - 2));
              break;
            default: writer.Run("DELETE FROM T WHERE ID = " + id);
          }
          const unsigned char step = 1;
          (void)!::write(progress[1], &step, 1);
        }
        writer.Run("ROLLBACK");
      } catch (const std::exception& E) {
        std::fprintf(stderr, "writer: %s\n", E.what());
        code = 1;
      }
      const unsigned char done = code ? 0xFF : 0xFE;
      (void)!::write(progress[1], &done, 1);
      ::_exit(code);
    }
    ::close(progress[1]);
    bool failed = false;
    for (int i = 0; i <= killAfter; ++i) {
      const int step = platform::testing::ReadByteWithin(progress[0], platform::testing::kChildTimeoutMs);
      if (step != 1) {
        failed = true;
        break;
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(progress[0]);
    ASSERT_FALSE(failed) << "the writer stopped before its " << killAfter << "th statement";
    const std::string id = std::to_string(100 * (round + 1));
    committed.push_back({id, "kept " + id});
    std::sort(committed.begin(), committed.end(),
              [](const auto& A, const auto& B) { return std::stoi(A[0]) < std::stoi(B[0]); });

    // A new connection of this process reads the file.
    TConnection reader("Reader", File);
    EXPECT_EQ(reader.Run("SELECT ID, NAME FROM T ORDER BY ID"), committed);
    // The file takes changes again: the killed writer's locks went with it.
    platform::ManualClock clock;
    platform::ClockScope scope(clock);
    reader.Run("UPDATE T SET NAME = NAME WHERE ID = 1");
    EXPECT_EQ(reader.Processor->GetRowsAffected(), 1);
  }
}

// Deleting every row of a table at once must leave what deleting them one
// by one leaves: each script runs once with the whole-table DELETE and once
// with a WHERE that keeps it row by row, on a table with an index, a BLOB
// column and autoincrement values that go on counting after the delete;
// in and out of transactions, committed and rolled back. "%" stands for
// the DELETE.
TEST_F(SqlTwoProcesses, DeletingEveryRowLeavesWhatDeletingThemOneByOneLeaves) {
  const std::vector<std::vector<std::string>> scripts = {
      {"%", "INSERT INTO X (K, NAME) VALUES (7, 'after')"},
      {"START TRANSACTION", "%", "INSERT INTO X (K, NAME) VALUES (8, 'in')", "COMMIT"},
      {"START TRANSACTION", "INSERT INTO X (K, NAME) VALUES (9, 'in')", "%", "ROLLBACK"},
      {"START TRANSACTION", "%", "INSERT INTO X (K, NAME) VALUES (10, 'in')", "%", "COMMIT",
       "INSERT INTO X (K, NAME) VALUES (11, 'out')"},
      {"%", "%", "INSERT INTO X (K, NAME, B) VALUES (12, 'again', 'bytes')"},
  };
  std::string rows = "INSERT INTO X (K, NAME, B) VALUES ";
  for (int i = 0; i < 600; ++i)
    rows += (i ? ", (" : "(") + std::to_string(i % 37) + ", 'row " + std::to_string(i) + "', " +
            (i % 3 ? "NULL" : "'" + std::string(static_cast<size_t>(1 + i * 13 % 5000), 'b') + "'") + ")";
  TConnection connection("Deleter", File);
  for (size_t s = 0; s < scripts.size(); ++s) {
    SCOPED_TRACE("script " + std::to_string(s));
    std::vector<Rows> seen[2];
    std::vector<int64_t> affected[2];
    for (int rowByRow = 0; rowByRow < 2; ++rowByRow) {
      connection.Run("DROP TABLE IF EXISTS X");
      connection.Run("CREATE TABLE X (ID AUTOINC PRIMARY KEY, K INTEGER, NAME VARCHAR(20), B BLOB)");
      connection.Run("CREATE INDEX XK ON X (K)");
      connection.Run(rows);
      for (const std::string& step : scripts[s]) {
        connection.Run(step == "%" ? (rowByRow ? "DELETE FROM X WHERE K > -1" : "DELETE FROM X") : step);
        if (step == "%") affected[rowByRow].push_back(connection.Processor->GetRowsAffected());
      }
      // Read in stored order, through the index and through the key.
      seen[rowByRow].push_back(connection.Run("SELECT ID, K, NAME, B FROM X"));
      seen[rowByRow].push_back(connection.Run("SELECT ID, NAME FROM X WHERE K = 9 OR K = 11"));
      seen[rowByRow].push_back(connection.Run("SELECT COUNT(*) FROM X WHERE ID > 0"));
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(affected[0], affected[1]);
  }
  // Another connection sees the outcome of the last script.
  TConnection reader("Reader", File);
  EXPECT_EQ(reader.Run("SELECT K, NAME FROM X"), (Rows{{"12", "again"}}));
}

// TOP over a database file's table ordered by integer columns that no
// index serves, descending ones among them, keeps the first rows while it
// reads the table: they must be the first ones of the whole ordering,
// equal keys in the order the rows are stored, also once deleted rows have
// made room that later rows take, and with a null in the ordering.
TEST_F(SqlTwoProcesses, TopOfADescendingOrderWithoutIndexGivesTheFirstRowsOfTheWholeOrder) {
  TConnection connection("Top", File);
  connection.Run("CREATE TABLE D (I INTEGER, X INTEGER, G INTEGER, S VARCHAR(8))");
  std::string rows = "INSERT INTO D VALUES ";
  for (int i = 0; i < 900; ++i) {
    const int x = i % 101 == 7 ? 2147483647 : i % 89 == 4 ? -2147483647 : (i * 7919) % 41 - 20;
    rows += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(x) + ", " + std::to_string(i % 3) + ", 's" +
            std::to_string(i % 7) + "')";
  }
  connection.Run(rows);
  struct TTopCase {
    int64_t Count, First;
    const char* Rest;  // what follows TOP
  };
  const TTopCase cases[] = {
      {10, 1, "I, X FROM D ORDER BY X DESC"},
      {25, 1, "S, I FROM D ORDER BY G DESC, X"},
      {20, 7, "I, X FROM D ORDER BY X DESC, G"},
      {1, 1, "I FROM D ORDER BY X DESC"},
      // The ordering columns are not shown.
      {30, 1, "S FROM D ORDER BY X DESC, G DESC"},
      {15, 1, "I, X FROM D WHERE G = 1 AND I > 100 ORDER BY X DESC"},
      // More rows asked for than there are, and from beyond the last.
      {2000, 1, "I, X FROM D WHERE I < 300 ORDER BY X DESC"},
      {5, 1500, "I, X FROM D ORDER BY X DESC"},
  };
  const auto check = [&](const char* When) {
    for (const TTopCase& c : cases) {
      const std::string top =
          "SELECT TOP " + std::to_string(c.Count) + (c.First > 1 ? ", " + std::to_string(c.First) : "") + " " + c.Rest;
      SCOPED_TRACE(std::string(When) + ": " + top);
      const Rows whole = connection.Run(std::string("SELECT ") + c.Rest);
      Rows expected;
      for (size_t i = static_cast<size_t>(c.First - 1); i < whole.size() && static_cast<int64_t>(expected.size()) < c.Count;
           ++i)
        expected.push_back(whole[i]);
      EXPECT_EQ(connection.Run(top), expected);
    }
  };
  check("as inserted");
  // Room made by deleted rows, taken by rows that come after them.
  connection.Run("DELETE FROM D WHERE G = 0 AND I < 450");
  connection.Run("INSERT INTO D SELECT I + 5000, X, G, S FROM D WHERE I >= 750");
  check("rows moved in");
  // A null in the ordering: the rows come through an index as before.
  connection.Run("UPDATE D SET X = NULL WHERE G = 2 AND I < 300");
  check("a null among the keys");
}

// A whole-table DELETE is all or nothing for every other reader, also when
// its writer is killed.
TEST_F(SqlTwoProcesses, AWriterKilledWhileEmptyingATableLeavesOneStateOrTheNext) {
  KillWritersWhileEmptying("DELETE FROM E");
}

// So is a DELETE with WHERE, which takes its rows out of the indexes and
// record pages in runs.
TEST_F(SqlTwoProcesses, AWriterKilledWhileDeletingRowsByAConditionLeavesOneStateOrTheNext) {
  KillWritersWhileEmptying("DELETE FROM E WHERE ID > -1 AND NAME >= 'source'");
}

}  // namespace
}  // namespace valdrin
