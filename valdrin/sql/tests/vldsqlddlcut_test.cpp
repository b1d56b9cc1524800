// Structure changes of a populated table whose writes fail: each statement
// runs with a write of the database file failing at its first change, then
// its second, and so on until it goes through. A statement that reports the
// failure leaves the table as it was (its fields, its rows, every index
// agreeing with a full scan); one that succeeds leaves the new table whole.
// The database reopened holds what the last successful statement left.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// Drives the SQL processor against a scratch database file and puts a gate in front of the page
// manager's writes, so that the n-th change of the file fails or ends all writing. Both tests
// count n up from 1 for each statement and leave the loop on the first pass the gate no longer
// disturbs. Statements go through Run, which throws, or CodeOf, which turns a throw into a number.
// The steps of a test share one database and run in order, each starting from the table the
// previous one left.
class SqlStructureCut : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    InstallVldSQLStatementServices();
    const std::string file = Dir / "ddl.vdb";
    {
      // The inner scope destroys the creating session before the component below opens the same
      // file.
      TVldLocalSession creator;
      creator.DatabaseName = "Creator";
      creator.DatabaseFileName = file;
      creator.CreateDatabase();
    }
    Database = std::make_unique<TVldDatabase>(nullptr);
    Database->SetDatabaseName("Ddl");
    Database->SetDatabaseFileName(file);
    Database->SilentMode = true;
    Database->Open();
    Query = std::make_unique<TVldTable>(nullptr);
    Query->SetDatabaseName("Ddl");
  }
  // The processor was built on the raw Query pointer, so it goes first, then Query, then the
  // database both work on.
  void TearDown() override {
    Processor.reset();
    Query.reset();
    Database.reset();
    SetVldExpressionServices({});
    platform::SetUiService(nullptr);
    StopVldComponents();
  }

  // Copies every field out as text, with a null as the word NULL, so the rows outlive the
  // processor, which is dropped before returning. A statement without a result set gives no rows.
  // When it throws, the processor stays until the next Run or an explicit reset.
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
    Processor.reset();
    return rows;
  }
  // Gives 0 when the text runs, the native code of an engine exception, and -1 for another
  // standard exception. LastMessage isn't cleared on success, so it may belong to an earlier
  // statement.
  int32_t CodeOf(const std::string& Text) {
    try {
      Run(Text);
    } catch (const EVldException& E) {
      LastMessage = E.what();
      return E.GetNativeError();
    } catch (const std::exception& E) {
      LastMessage = E.what();
      return -1;
    }
    return 0;
  }
  // Processor and Query are released before the database closes under them, and Query is then
  // built afresh. The second test also calls this with the database already closed.
  void Reopen() {
    Processor.reset();
    Query.reset();
    Database->Close();
    Database->Open();
    Query = std::make_unique<TVldTable>(nullptr);
    Query->SetDatabaseName("Ddl");
  }

  // What the table holds, read through a full scan, and the same rows read
  // through each index that should be there.
  Rows Snapshot(const std::string& Table, const std::vector<std::string>& IndexedBy) {
    Rows all = Run("SELECT * FROM " + Table + " ORDER BY ID");
    // The condition takes in null and non-null values alike, so the count has to equal the number
    // of rows read above. An empty list checks no index.
    for (const std::string& field : IndexedBy) {
      const Rows count = Run("SELECT COUNT(*) FROM " + Table + " WHERE " + field + " IS NULL OR " + field + " >= ''");
      EXPECT_EQ(count, (Rows{{std::to_string(all.size())}})) << "through " << field;
    }
    return all;
  }

  platform::ScriptedUiService Ui;
  platform::testing::ScratchDir Dir;
  std::unique_ptr<TVldDatabase> Database;
  std::unique_ptr<TVldTable> Query;
  std::unique_ptr<TVldLocalSQLProcessor> Processor;
  std::string LastMessage;
};

TEST_F(SqlStructureCut, AStructureChangeWhoseWritesFailLeavesTheOldTableOrTheNewOneWhole) {
  struct Step {
    const char* Statement;
    const char* Table;                    // after the statement
    std::vector<std::string> IndexedBy;   // after the statement
  };
  // The order matters: BYS is created first so that the column changes have an index to carry
  // along, N is added, renamed to M and then dropped, and W comes and goes while U is the table
  // checked. DELETE is last because it empties the table.
  const std::vector<Step> steps = {
      {"CREATE INDEX BYS ON T (S)", "T", {"S"}},
      {"ALTER TABLE T ADD (N INTEGER DEFAULT 3)", "T", {"S"}},
      {"ALTER TABLE T MODIFY (S VARCHAR(30))", "T", {"S"}},
      {"ALTER TABLE T RENAME COLUMN N TO M", "T", {"S"}},
      {"ALTER TABLE T DROP (M)", "T", {"S"}},
      {"DROP INDEX T.BYS", "T", {}},
      {"ALTER TABLE T RENAME TO U", "U", {}},
      {"CREATE TABLE W (A INTEGER PRIMARY KEY, B VARCHAR(5))", "U", {}},
      {"DROP TABLE W", "U", {}},
      {"DELETE FROM U", "U", {}},
  };
  Run("CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER, S VARCHAR(12), B BLOB)");
  for (int id = 1; id <= 150; ++id) {
    // Every ninth row gets a long blob, the others a few characters: row 9 holds 1309 times 'j',
    // row 10 holds "b10".
    const std::string blob = id % 9 == 0 ? std::string(1300 + id, char('a' + id % 26)) : "b" + std::to_string(id);
    Run("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(id % 7) + ", 's" +
        std::to_string(id * 37 % 1000) + "', '" + blob + "')");
  }
  std::string table = "T";
  std::vector<std::string> indexedBy;
  Rows before = Snapshot(table, indexedBy);
  for (const Step& step : steps) {
    int failures = 0;
    // There is no upper bound: the pass in which the statement returns 0 ends the loop, and that
    // same run is the one that moves the table on to the next step.
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(step.Statement) + ", change " + std::to_string(n));
      auto* pages = Database->GetHandle()->GetDiskDatabaseData()->GetDiskPageManager();
      testing::FileCutGate gate;
      gate.How = testing::FileCutGate::FailOnce;
      gate.CutAt = n;
      pages->SetWriteGate(&gate);
      const int32_t code = CodeOf(step.Statement);
      // Detached before the snapshot, so that the gate touches the statement alone and isn't
      // referenced after it goes out of scope.
      pages->SetWriteGate(nullptr);
      if (code == 0) break;
      // An error the gate didn't cause would come back for every n, so it has to end the test
      // here.
      ASSERT_TRUE(gate.Cut) << LastMessage;
      ++failures;
      EXPECT_EQ(Snapshot(table, indexedBy), before);
    }
    // Zero failures would mean the gate never got in the way and the step proved nothing.
    EXPECT_GT(failures, 0);
    table = step.Table;
    indexedBy = step.IndexedBy;
    before = Snapshot(table, indexedBy);
    // Every row went along, whatever the failures before.
    Rows ids = Run("SELECT ID FROM " + table + " ORDER BY ID");
    // rfind with position 0 tests for a leading DELETE, the one step that leaves no rows.
    EXPECT_EQ(ids.size(), std::string(step.Statement).rfind("DELETE", 0) == 0 ? 0u : 150u) << step.Statement;
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], (std::vector<std::string>{std::to_string(i + 1)}));
    Reopen();
    EXPECT_EQ(Snapshot(table, indexedBy), before) << step.Statement;
    // Later steps build on this table, so going on after a failure would only report it again.
    if (::testing::Test::HasFailure()) return;
  }
}

// The same changes cut short for good (the process killed before a change
// of the file): the database opened again holds the table as it was before
// the statement or as the statement left it, never a part of the way.
TEST_F(SqlStructureCut, AStructureChangeCutShortLeavesTheOldTableOrTheNewOneWhenReopened) {
  struct Step {
    const char* Statement;
    const char* Table;  // after the statement
  };
  const std::vector<Step> steps = {
      {"CREATE INDEX BYS ON T (S)", "T"},
      {"ALTER TABLE T ADD (N INTEGER DEFAULT 3)", "T"},
      {"ALTER TABLE T DROP (N)", "T"},
      {"DROP INDEX T.BYS", "T"},
      {"ALTER TABLE T RENAME TO U", "U"},
      {"DELETE FROM U", "U"},
  };
  Run("CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER, S VARCHAR(12), B BLOB)");
  for (int id = 1; id <= 24; ++id) {
    const std::string blob = id % 9 == 0 ? std::string(1300 + id, char('a' + id % 26)) : "b" + std::to_string(id);
    Run("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(id % 7) + ", 's" +
        std::to_string(id * 37 % 1000) + "', '" + blob + "')");
  }
  const std::string file = Dir / "ddl.vdb";
  const std::string saved = Dir / "saved.vdb";
  std::string table = "T";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Statement);
    const Rows before = Run("SELECT * FROM " + table + " ORDER BY ID");
    Processor.reset();
    Query.reset();
    Database->Close();
    // Copied while the database is closed; every pass below starts from this state.
    std::filesystem::copy_file(file, saved, std::filesystem::copy_options::overwrite_existing);
    Reopen();
    // An undisturbed run supplies the rows a completed statement must show.
    Run(step.Statement);
    const Rows after = Run("SELECT * FROM " + std::string(step.Table) + " ORDER BY ID");
    int cuts = 0;
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(step.Statement) + ", cut before change " + std::to_string(n));
      Processor.reset();
      Query.reset();
      Database->Close();
      std::filesystem::copy_file(saved, file, std::filesystem::copy_options::overwrite_existing);
      // A journal still lying here stems from an earlier run, not from the copy just restored.
      std::filesystem::remove(file + ".journal");
      Reopen();
      testing::FileCutGate gate;
      gate.How = testing::FileCutGate::Stop;
      gate.CutAt = n;
      Database->GetHandle()->GetDiskDatabaseData()->GetDiskPageManager()->SetWriteGate(&gate);
      // The code is ignored, since only gate.Cut tells whether this pass was interrupted.
      CodeOf(step.Statement);
      Processor.reset();
      Query.reset();
      try {
        // The gate is still attached, so writes made while closing can be cut as well, and an
        // exception from that is expected.
        Database->Close();
      } catch (...) {
      }
      if (!gate.Cut) break;
      ++cuts;
      // Opened with the file and any journal just as the cut left them, unlike at the top of the
      // loop.
      Database->Open();
      Query = std::make_unique<TVldTable>(nullptr);
      Query->SetDatabaseName("Ddl");
      Rows now;
      // CodeOf comes first because the old name may be gone: once the rename to U is complete,
      // selecting from T gives an error code, old is false, and U is compared with after.
      const bool old = CodeOf("SELECT * FROM " + table + " ORDER BY ID") == 0 &&
                       (now = Run("SELECT * FROM " + table + " ORDER BY ID")) == before;
      const bool changed = !old && CodeOf("SELECT * FROM " + std::string(step.Table) + " ORDER BY ID") == 0 &&
                           Run("SELECT * FROM " + std::string(step.Table) + " ORDER BY ID") == after;
      EXPECT_TRUE(old || changed) << LastMessage;
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(cuts, 0);
    Processor.reset();
    Query.reset();
    Database->Close();
    // Goes back to the saved file and runs the statement without a gate, so the next step starts
    // from a completed change.
    std::filesystem::copy_file(saved, file, std::filesystem::copy_options::overwrite_existing);
    Reopen();
    Run(step.Statement);
    table = step.Table;
  }
}

}  // namespace
}  // namespace valdrin
