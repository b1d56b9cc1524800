// A statement that fails on one of its rows leaves its table as it was
// before it, whether the table lives in a database file or in the
// in-memory database: no row it wrote before the failing one stays, no row
// it deleted is lost, and the indexes name exactly the stored rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/tests/scratch_dir.h"
#include "platform/ui.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldsqlprocessor.h"
#include "valdrin/storage/tests/vldfilecutgate.h"
#include "valdrin/storage/vlddiskdatabasedata.h"
#include "valdrin/storage/vlddiskpagemanager.h"

namespace valdrin {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class SqlStatementAtomicity : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    InstallVldSQLStatementServices();
    Query = std::make_unique<TVldTable>(nullptr);
    if (GetParam()) {
      Query->SetDatabaseName("MEMORY");
    } else {
      const std::string file = Dir / "atomic.vdb";
      {
        TVldLocalSession creator;
        creator.DatabaseName = "Creator";
        creator.DatabaseFileName = file;
        creator.CreateDatabase();
      }
      Database = std::make_unique<TVldDatabase>(nullptr);
      Database->SetDatabaseName("Atomic");
      Database->SetDatabaseFileName(file);
      Database->SilentMode = true;
      Database->Open();
      Query->SetDatabaseName("Atomic");
    }
  }
  void TearDown() override {
    if (GetParam()) {
      CodeOf("DROP TABLE T");
      CodeOf("DROP TABLE U");
    }
    Processor.reset();
    Query.reset();
    Database.reset();
    SetVldExpressionServices({});
    platform::SetUiService(nullptr);
    StopVldComponents();
  }

  Rows Run(const std::string& Text) {
    Processor = std::make_unique<TVldLocalSQLProcessor>(Query.get());
    Processor->PrepareStatement(Text);
    Processor->OpenQuery();
    Rows rows;
    if (TVldTable* result = Processor->GetResultDataset()) {
      for (result->First(); !result->Eof(); result->Next()) {
        auto& row = rows.emplace_back();
        for (int32_t i = 0; i < result->FieldCount(); ++i) {
          platform::TField* field = result->Fields().Fields(i);
          row.push_back(field->IsNull() ? "NULL" : field->AsString());
        }
      }
    }
    return rows;
  }
  int32_t CodeOf(const std::string& Text) {
    try {
      Run(Text);
    } catch (const EVldException& E) {
      LastMessage = E.what();
      return E.GetNativeError();
    } catch (const std::exception& E) {
      // An engine error of its own kind.
      LastMessage = E.what();
      return -1;
    }
    return 0;
  }

  platform::ScriptedUiService Ui;
  platform::testing::ScratchDir Dir;
  std::unique_ptr<TVldDatabase> Database;
  std::unique_ptr<TVldTable> Query;
  std::unique_ptr<TVldLocalSQLProcessor> Processor;
  std::string LastMessage;
};

// Each statement gets past some rows before one breaks the unique key or
// a required column, or its nested query finds two rows.
const char* const kFailing[] = {
    // The third row copied repeats key 2.
    "INSERT INTO T SELECT ID, V, S, B FROM U",
    // The fourth row listed repeats key 3.
    "INSERT INTO T VALUES (20, 1, 'x', 'b'), (21, 1, 'y', NULL), (22, 1, 'z', 'b'), (3, 1, 'w', 'b')",
    // Keys 1 to 3 move to 101 to 103 before 4 meets the stored 104.
    "UPDATE T SET ID = ID + 100",
    // Rows 1 to 3 take a new name and value before 4 meets the stored 104.
    "UPDATE T SET ID = ID + 100, S = S || 'z', B = 'nb'",
    // Every row but the last has a value to take.
    "UPDATE T SET V = (SELECT MAX(U.V) FROM U WHERE U.ID = T.ID + 9)",
    // Rows 1 and 2 go before row 3 finds two rows of U.
    "DELETE FROM T WHERE V < (SELECT U.V FROM U WHERE U.ID = T.ID + 9)",
};

const char* const kTables =
    "CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER NOT NULL, S VARCHAR(8), B BLOB, UNIQUE INDEX BYS (S));"
    "INSERT INTO T VALUES (1, 1, 'a', 'ba'), (2, 2, 'b', 'bb'), (3, 3, 'c', 'bc'), (4, 4, 'd', 'bd'), "
    "(104, 5, 'e', 'be');"
    "CREATE TABLE U (ID INTEGER, V INTEGER, S VARCHAR(8), B BLOB);"
    "INSERT INTO U VALUES (10, 7, 'p', 'x'), (11, 7, 'q', 'x'), (2, 7, 'r', 'x'), (12, 7, 's', 'x'), "
    "(13, 7, 't', 'x'), (12, 8, 'u', 'x')";

TEST_P(SqlStatementAtomicity, AStatementFailingOnARowLeavesTheTableAsItWas) {
  const Rows before = {{"1", "1", "a", "ba"},
                       {"2", "2", "b", "bb"},
                       {"3", "3", "c", "bc"},
                       {"4", "4", "d", "bd"},
                       {"104", "5", "e", "be"}};
  for (const char* statement : kFailing) {
    SCOPED_TRACE(statement);
    CodeOf("DROP TABLE T");
    CodeOf("DROP TABLE U");
    Run(kTables);
    EXPECT_NE(CodeOf(statement), 0);
    EXPECT_EQ(Run("SELECT ID, V, S, B FROM T ORDER BY ID"), before);
    // Each index finds every stored row and no other.
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T"), (Rows{{"5"}}));
    for (const auto& row : before) {
      EXPECT_EQ(Run("SELECT S FROM T WHERE ID = " + row[0]), (Rows{{row[2]}}));
      EXPECT_EQ(Run("SELECT ID FROM T WHERE S = '" + row[2] + "'"), (Rows{{row[0]}}));
    }
    for (const char* gone : {"20", "101", "102", "103", "10", "11"})
      EXPECT_EQ(Run(std::string("SELECT S FROM T WHERE ID = ") + gone), Rows{}) << gone;
    // The table takes the same changes afterwards.
    EXPECT_EQ(CodeOf("INSERT INTO T VALUES (10, 1, 'p', 'bp'), (11, 1, 'q', NULL)"), 0) << LastMessage;
    EXPECT_EQ(CodeOf("UPDATE T SET ID = ID + 1000 WHERE ID < 3"), 0) << LastMessage;
    EXPECT_EQ(CodeOf("DELETE FROM T WHERE ID = 3"), 0) << LastMessage;
    EXPECT_EQ(Run("SELECT ID, B FROM T ORDER BY ID"),
              (Rows{{"4", "bd"}, {"10", "bp"}, {"11", "NULL"}, {"104", "be"}, {"1001", "ba"}, {"1002", "bb"}}));
  }
}

// Inside a transaction a failing statement takes back its own rows only:
// the transaction stays open with what the statements before it did, a
// later statement goes through, and COMMIT keeps exactly that (in the
// database file, also once reopened). ROLLBACK takes back every statement.
TEST_P(SqlStatementAtomicity, AStatementFailingInsideATransactionTakesBackOnlyItsOwnRows) {
  const Rows earlier = {{"1", "0", "a", "nw"},
                        {"3", "3", "c", "bc"},
                        {"4", "4", "d", "bd"},
                        {"50", "6", "f", "bf"},
                        {"104", "5", "e", "be"}};
  const Rows committed = {{"1", "0", "a", "nw"},
                          {"3", "8", "c", "bc"},
                          {"4", "4", "d", "bd"},
                          {"50", "6", "f", "bf"},
                          {"104", "5", "e", "be"}};
  const auto holds = [&](const Rows& Expected) {
    EXPECT_EQ(Run("SELECT ID, V, S, B FROM T ORDER BY ID"), Expected);
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T"), (Rows{{std::to_string(Expected.size())}}));
    // Each index finds every row and no other.
    for (const auto& row : Expected) {
      EXPECT_EQ(Run("SELECT V, S, B FROM T WHERE ID = " + row[0]), (Rows{{row[1], row[2], row[3]}}));
      EXPECT_EQ(Run("SELECT ID FROM T WHERE S = '" + row[2] + "'"), (Rows{{row[0]}}));
    }
    for (const char* gone : {"2", "20", "21", "101", "102", "103", "10", "11", "12"})
      EXPECT_EQ(Run(std::string("SELECT S FROM T WHERE ID = ") + gone), Rows{}) << gone;
    EXPECT_EQ(Run("SELECT ID FROM T WHERE S LIKE '%z' OR S IN ('b', 'p', 'r', 'x', 'y')"), Rows{});
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T WHERE ID > 0"), Run("SELECT COUNT(*) FROM T WHERE S >= ''"));
  };
  const auto reopen = [&] {
    Processor.reset();
    Query.reset();
    Database->Close();
    Database->Open();
    Query = std::make_unique<TVldTable>(nullptr);
    Query->SetDatabaseName("Atomic");
  };
  for (const char* statement : kFailing) {
    SCOPED_TRACE(statement);
    CodeOf("DROP TABLE T");
    CodeOf("DROP TABLE U");
    Run(kTables);
    Run("START TRANSACTION; INSERT INTO T VALUES (50, 6, 'f', 'bf'); UPDATE T SET V = 0, B = 'nw' WHERE ID = 1;"
        "DELETE FROM T WHERE ID = 2");
    EXPECT_NE(CodeOf(statement), 0);
    holds(earlier);
    // The same statement fails again the same way.
    EXPECT_NE(CodeOf(statement), 0);
    holds(earlier);
    // The transaction goes on.
    EXPECT_EQ(CodeOf("UPDATE T SET V = 8 WHERE ID = 3"), 0) << LastMessage;
    EXPECT_EQ(CodeOf("COMMIT"), 0) << LastMessage;
    holds(committed);
    if (GetParam()) continue;
    reopen();
    holds(committed);
    // Rolled back after the statement (which may go through now), the
    // transaction leaves nothing.
    Run("START TRANSACTION; INSERT INTO T VALUES (60, 6, 'g', 'bg'); DELETE FROM T WHERE ID = 4");
    CodeOf(statement);
    EXPECT_EQ(CodeOf("ROLLBACK"), 0) << LastMessage;
    holds(committed);
  }
}

// A transaction whose statements fail again and again, each after it
// wrote rows with BLOBs of many pages and deleted others: the pages each
// one took go back, so the file stays the size the kept rows need, and
// every BLOB reads back whole once committed and reopened.
TEST_P(SqlStatementAtomicity, StatementsFailingOverAndOverInsideATransactionLoseNoPages) {
  if (GetParam()) GTEST_SKIP() << "the in-memory database writes no file";
  constexpr int kRows = 60;
  const auto blob = [](int Id) { return std::string(Id % 3 == 0 ? 9000 + Id : 40 + Id, char('a' + Id % 26)); };
  Run("CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER NOT NULL, S VARCHAR(12), B BLOB, UNIQUE INDEX BYS (S))");
  Run("CREATE TABLE U (ID INTEGER, V INTEGER, S VARCHAR(12), B BLOB)");
  for (int id = 1; id <= kRows; ++id) {
    const std::string row = std::to_string(id) + ", " + std::to_string(id % 5) + ", 's" + std::to_string(id) + "', '" +
                            blob(id) + "'";
    Run("INSERT INTO T VALUES (" + row + ")");
    // U's rows go in under new keys, the last one repeating a name of T.
    Run("INSERT INTO U VALUES (" + std::to_string(id + 1000) + ", 1, '" +
        (id == kRows ? std::string("s7") : "u" + std::to_string(id)) + "', '" + blob(id + 3) + "')");
  }
  const auto fileSize = [&] { return std::filesystem::file_size(Dir / "atomic.vdb"); };
  const auto check = [&](int Count) {
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T"), (Rows{{std::to_string(Count)}}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T WHERE S >= ''"), (Rows{{std::to_string(Count)}}));
    for (int id = 1; id <= kRows; id += 4) {
      const Rows row = Run("SELECT B FROM T WHERE ID = " + std::to_string(id));
      if (!row.empty()) {
        EXPECT_EQ(row, (Rows{{blob(id)}})) << id;
      }
    }
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T WHERE ID > 1000"), (Rows{{"0"}}));
  };
  Run("START TRANSACTION; DELETE FROM T WHERE V = 0");
  const int kept = kRows - kRows / 5;
  const char* failing[] = {
      // Every row of U but the last goes in first.
      "INSERT INTO T SELECT ID, V, S, B FROM U",
      // Every BLOB is replaced by another (its pages released, new ones
      // taken) before the last row meets a required column.
      "UPDATE T SET B = (SELECT U.B FROM U WHERE U.ID = T.ID + 1000), V = CASE WHEN ID > 58 THEN NULL ELSE V END",
      // Every row is gone with its BLOB before the nested query finds two
      // rows for the last.
      "DELETE FROM T WHERE V < 100 + (SELECT U.V FROM U WHERE U.ID = T.ID + 1000 OR (T.ID = 59 AND U.ID = 1001))",
  };
  // The statements' new pages make the file longer until a commit cuts
  // the free pages at its end, so its length moves from round to round; a
  // lost page would stay lost in every later round, and so add up.
  uintmax_t bound = 0;
  for (int round = 0; round < 12; ++round) {
    for (const char* statement : failing) {
      SCOPED_TRACE(std::string(statement) + ", round " + std::to_string(round));
      EXPECT_NE(CodeOf(statement), 0);
      check(kept);
    }
    Run("COMMIT");
    if (round < 2) {
      bound = std::max(bound, fileSize() + fileSize() / 4);
    } else {
      EXPECT_LE(fileSize(), bound) << "round " << round;
    }
    Run("START TRANSACTION");
  }
  Run("COMMIT");
  check(kept);
  Processor.reset();
  Query.reset();
  Database->Close();
  Database->Open();
  Query = std::make_unique<TVldTable>(nullptr);
  Query->SetDatabaseName("Atomic");
  check(kept);
}

// A DELETE over many rows of a table with two indexes and BLOBs whose
// commit meets a failing write, at each change of the file in turn: the
// statement reports the failure and every row is still there, found alike
// by a full scan and by each index; the DELETE then goes through, and the
// file reopened holds what it left.
TEST_P(SqlStatementAtomicity, ADeleteWhoseCommitFailsHalfWayLeavesEveryRowWithItsIndexEntries) {
  if (GetParam()) GTEST_SKIP() << "the in-memory database writes no file";
  constexpr int kRows = 240;
  Run("CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER NOT NULL, S VARCHAR(12), B BLOB, INDEX BYS (S))");
  for (int id = 1; id <= kRows; ++id) {
    const std::string blob = id % 8 == 0 ? std::string(1500 + id, char('a' + id % 26)) : "b" + std::to_string(id);
    Run("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(id % 7) + ", 's" + std::to_string(id * 37 % 1000) +
        "', '" + blob + "')");
  }
  const auto check = [&](int Count) {
    const std::string count = std::to_string(Count);
    EXPECT_EQ(Run("SELECT COUNT(*), SUM(ID) FROM T"),
              Run("SELECT COUNT(*), SUM(ID) FROM T WHERE ID > 0"));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T"), (Rows{{count}}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T WHERE ID > 0"), (Rows{{count}}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM T WHERE S >= ''"), (Rows{{count}}));
    for (int id = 1; id <= kRows; id += 7) {
      const Rows byKey = Run("SELECT ID, S, B FROM T WHERE ID = " + std::to_string(id));
      if (byKey.empty()) continue;
      EXPECT_EQ(Run("SELECT ID, S, B FROM T WHERE S = '" + byKey[0][1] + "' AND ID = " + std::to_string(id)), byKey);
    }
  };
  const int left = kRows / 7;
  auto* pages = Database->GetHandle()->GetDiskDatabaseData()->GetDiskPageManager();
  int failures = 0;
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE("change " + std::to_string(n));
    testing::FileCutGate gate;
    gate.How = testing::FileCutGate::FailOnce;
    gate.CutAt = n;
    pages->SetWriteGate(&gate);
    const int32_t code = CodeOf("DELETE FROM T WHERE V <> 0");
    pages->SetWriteGate(nullptr);
    if (!gate.Cut) {
      EXPECT_EQ(code, 0) << LastMessage;
      break;
    }
    if (code == 0) {
      // The failure came after the commit was complete.
      check(left);
      break;
    }
    ++failures;
    check(kRows);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(failures, 5);
  check(left);
  Query.reset();
  Processor.reset();
  Database->Close();
  Database->Open();
  Query = std::make_unique<TVldTable>(nullptr);
  Query->SetDatabaseName("Atomic");
  check(left);
}

// Waiting cannot cure a repeated key, a missing required value or a value
// that does not convert: the UPDATE fails at its first attempt, with the
// error that attempt met, where a locked row would be tried again.
TEST_P(SqlStatementAtomicity, AnUpdateThatNoWaitCanCureFailsAtOnce) {
  struct Case {
    const char* Statement;
    int32_t Code;
    const char* InMessage;
  };
  Run("CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER NOT NULL, S VARCHAR(8));"
      "INSERT INTO T VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c')");
  const Case cases[] = {
      {"UPDATE T SET ID = ID + 1", -1, "Duplicate found"},
      {"UPDATE T SET V = NULL WHERE ID = 2", -1, "Value in field 'V' cannot be null"},
      {"UPDATE T SET V = 'x' || S", 30051, "Cannot cast from 'STRING' to 'INTEGER'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Statement);
    platform::ManualClock clock;
    platform::ClockScope scope(clock);
    EXPECT_EQ(CodeOf(c.Statement), c.Code) << LastMessage;
    EXPECT_NE(LastMessage.find(c.InMessage), std::string::npos) << LastMessage;
    // Another attempt would have come after a pause.
    EXPECT_EQ(clock.SleepCalls(), 0u);
    EXPECT_EQ(Processor->GetRowsAffected(), 0);
    EXPECT_EQ(Run("SELECT ID, V, S FROM T ORDER BY ID"), (Rows{{"1", "1", "a"}, {"2", "2", "b"}, {"3", "3", "c"}}));
  }
}

// An UPDATE whose filter reads its row alone is written while its scan
// goes on; it changes the rows its filter picked before any change, each
// once: rows it moves within or out of the filter, over several stretches
// of rows, outside and inside a transaction. A filter that reads other
// rows of the table reads them as they were before the statement.
TEST_P(SqlStatementAtomicity, AnUpdateChangesTheRowsItsFilterPickedBeforeAnyChangeEachOnce) {
  struct TRow {
    int64_t I, G, X;
    std::string S;
  };
  struct Case {
    const char* Statement;
    // Whether a row is picked, from the rows as they were, and its change.
    std::function<bool(const std::vector<TRow>&, size_t)> Picked;
    std::function<void(TRow&)> Change;
  };
  constexpr int64_t kRows = 3000;
  std::vector<TRow> model;
  std::string insert = "INSERT INTO W VALUES ";
  for (int64_t i = 0; i < kRows; ++i) {
    model.push_back({i, (i * 7) % 10, (i * 7919) % 1000 - 500, std::string(1, static_cast<char>('a' + i % 5)) + "s"});
    insert += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(model.back().G) + ", " +
              std::to_string(model.back().X) + ", '" + model.back().S + "')";
  }
  Run("CREATE TABLE W (I INTEGER PRIMARY KEY, G INTEGER, X INTEGER, S VARCHAR(8))");
  Run(insert);
  const Case cases[] = {
      {"UPDATE W SET X = X + 1 WHERE G < 3", [](const auto& R, size_t i) { return R[i].G < 3; },
       [](TRow& Row) { ++Row.X; }},
      // Each row moves up into the rows the filter picks.
      {"UPDATE W SET G = G + 1 WHERE G < 5", [](const auto& R, size_t i) { return R[i].G < 5; },
       [](TRow& Row) { ++Row.G; }},
      // And out of them, two columns at once.
      {"UPDATE W SET G = 20 - G, S = S || 'u' WHERE G > 2 AND S LIKE 'b%'",
       [](const auto& R, size_t i) { return R[i].G > 2 && R[i].S[0] == 'b'; },
       [](TRow& Row) {
         Row.G = 20 - Row.G;
         Row.S += "u";
       }},
      // The row before, as it was: nines do not run on down the table.
      {"UPDATE W SET G = 9 WHERE EXISTS (SELECT V.I FROM W V WHERE V.I = W.I - 1 AND V.G > 7)",
       [](const auto& R, size_t i) { return i > 0 && R[i - 1].G > 7; }, [](TRow& Row) { Row.G = 9; }},
  };
  for (const bool inTransaction : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Statement) + (inTransaction ? " in a transaction" : ""));
      std::vector<TRow> next = model;
      int64_t picked = 0;
      for (size_t i = 0; i < model.size(); ++i) {
        if (!c.Picked(model, i)) continue;
        c.Change(next[i]);
        ++picked;
      }
      ASSERT_GT(picked, 256) << "more rows than one stretch";
      if (inTransaction) Run("START TRANSACTION");
      Run(c.Statement);
      EXPECT_EQ(Processor->GetRowsAffected(), picked);
      if (inTransaction) Run("COMMIT");
      model = next;
      Rows expected;
      for (const TRow& row : model)
        expected.push_back({std::to_string(row.I), std::to_string(row.G), std::to_string(row.X), row.S});
      EXPECT_EQ(Run("SELECT I, G, X, S FROM W ORDER BY I"), expected);
    }
  }
  Run("DROP TABLE W");
}

// A one-row INSERT outside a transaction whose commit is refused (the file
// needs repair, a write fails as on a full disk, another process keeps the
// header lock) leaves no row behind: neither the session that ran it nor
// another one sees it, nor the file reopened; once the cause is gone the
// same INSERT goes in once. Tables with and without a key take different
// ways to their rows, in a file of one user and in a shared one.
TEST(SqlRefusedCommit, AOneRowInsertWhoseCommitIsRefusedLeavesNoRow) {
  enum TCause { NeedsRepair, FailingWrite, HeaderLocked };
  struct Case {
    const char* Name;
    TCause Cause;
    bool MultiUser;
    int32_t Code;
  };
  const Case cases[] = {
      {"needs repair, one user", NeedsRepair, false, 20239},
      {"needs repair, shared", NeedsRepair, true, 20239},
      {"failing write, one user", FailingWrite, false, testing::FileCutGate::CutCode},
      {"failing write, shared", FailingWrite, true, testing::FileCutGate::CutCode},
      {"header locked, shared", HeaderLocked, true, 20213},
  };
  StartVldComponents();
  platform::ScriptedUiService ui;
  platform::SetUiService(&ui);
  InstallVldSQLStatementServices();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::testing::ScratchDir dir;
    const std::string file = dir / "refused.vdb";
    {
      TVldLocalSession creator;
      creator.DatabaseName = "Creator";
      creator.DatabaseFileName = file;
      creator.CreateDatabase();
    }
    struct TSession {
      std::unique_ptr<TVldDatabase> Database;
      std::unique_ptr<TVldTable> Query;
      std::unique_ptr<TVldLocalSQLProcessor> Processor;
      TSession(const std::string& Name, const std::string& File, bool MultiUser) {
        Database = std::make_unique<TVldDatabase>(nullptr);
        Database->SetDatabaseName(Name);
        Database->SetDatabaseFileName(File);
        Database->MultiUser = MultiUser;
        Database->SilentMode = true;
        Database->Open();
        Query = std::make_unique<TVldTable>(nullptr);
        Query->SetDatabaseName(Name);
      }
      ~TSession() {
        Processor.reset();
        Query.reset();
        Database.reset();
      }
      Rows Run(const std::string& Text) {
        Processor = std::make_unique<TVldLocalSQLProcessor>(Query.get());
        Processor->PrepareStatement(Text);
        Processor->OpenQuery();
        Rows rows;
        if (TVldTable* result = Processor->GetResultDataset())
          for (result->First(); !result->Eof(); result->Next())
            rows.push_back({result->Fields().Fields(0)->AsString()});
        return rows;
      }
      int32_t CodeOf(const std::string& Text) {
        try {
          Run(Text);
        } catch (const EVldException& E) {
          return E.GetNativeError();
        } catch (const std::exception&) {
          return -1;  // an engine error of its own kind
        }
        return 0;
      }
    };
    const char* const tables[] = {"K", "P"};
    const auto counts = [&](TSession& S, const char* Count) {
      for (const char* table : tables)
        EXPECT_EQ(S.Run(std::string("SELECT COUNT(*) FROM ") + table), (Rows{{Count}})) << table;
      EXPECT_EQ(S.Run("SELECT COUNT(*) FROM K WHERE ID = 4"), (Rows{{Count[0] == '4' ? "1" : "0"}}));
    };
    auto session = std::make_unique<TSession>("Refused", file, c.MultiUser);
    session->Run("CREATE TABLE K (ID INTEGER PRIMARY KEY, S VARCHAR(8));"
                 "CREATE TABLE P (ID INTEGER, S VARCHAR(8));"
                 "INSERT INTO K VALUES (1, 'a'), (2, 'b'), (3, 'c');"
                 "INSERT INTO P VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    if (c.Cause == NeedsRepair) {
      // The file's state byte says a commit was cut short and nothing can
      // undo it.
      session.reset();
      std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
      bytes.seekp(42);
      bytes.put(char{1});
      bytes.close();
      session = std::make_unique<TSession>("Refused", file, c.MultiUser);
    }
    auto* pages = session->Database->GetHandle()->GetDiskDatabaseData()->GetDiskPageManager();
    testing::FileCutGate gate;
    TVldDatabaseFile other;
    platform::ManualClock clock;
    std::optional<platform::ClockScope> paused;
    const auto causeOn = [&] {
      if (c.Cause == FailingWrite) {
        gate = testing::FileCutGate{};
        // The first change fails, and every one after it until the disk
        // comes back: a second attempt within the statement fails too.
        gate.How = testing::FileCutGate::Stop;
        gate.CutAt = 1;
        pages->SetWriteGate(&gate);
      } else if (c.Cause == HeaderLocked) {
        other.OpenFile(file, amReadWrite, smShareDenyNone);
        ASSERT_TRUE(other.LockByte(1, 356 + 4));
        paused.emplace(clock);
      }
    };
    const auto causeOff = [&] {
      if (c.Cause == FailingWrite) {
        pages->SetWriteGate(nullptr);
      } else if (c.Cause == HeaderLocked) {
        paused.reset();
        other.UnlockByte(1, 356 + 4);
        other.CloseFile();
      }
    };
    for (const char* table : tables) {
      SCOPED_TRACE(table);
      const std::string insert = std::string("INSERT INTO ") + table + " VALUES (4, 'd')";
      causeOn();
      EXPECT_EQ(session->CodeOf(insert), c.Code);
      causeOff();
      counts(*session, "3");
      if (c.MultiUser) {
        TSession another("Another", file, true);
        counts(another, "3");
      }
    }
    // A later statement of the session writes nothing of the refused rows.
    if (c.Cause != NeedsRepair) {
      EXPECT_EQ(session->CodeOf("INSERT INTO K VALUES (4, 'd')"), 0);
      EXPECT_EQ(session->CodeOf("INSERT INTO P VALUES (4, 'd')"), 0);
    }
    const char* const left = c.Cause == NeedsRepair ? "3" : "4";
    counts(*session, left);
    session.reset();
    session = std::make_unique<TSession>("Refused", file, c.MultiUser);
    counts(*session, left);
  }
  SetVldExpressionServices({});
  platform::SetUiService(nullptr);
  StopVldComponents();
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlStatementAtomicity, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "InMemory" : "DatabaseFile");
                         });

}  // namespace
}  // namespace valdrin
