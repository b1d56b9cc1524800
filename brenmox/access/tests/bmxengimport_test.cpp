// Import of separated text and dBase files into table handles through the
// engine interface: appending, copying as one transaction, refused values,
// column maps and automatic numbers.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/tests/bmxengtestutil.h"
#include "brenmox/access/bmxeng.h"
#include "brenmox/expr/bmxsolverbase.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxlocsess.h"
#include "platform/tests/child_process.h"

namespace brenmox::testing {
namespace {

int CrashSignalFd = -1;

// Tells the parent that rows are being copied, then waits to be killed.
int16_t SignalAndWait(int32_t done, int32_t) {
  if (done > 0 && CrashSignalFd >= 0) {
    const char c = 1;
    (void)!::write(CrashSignalFd, &c, 1);
    CrashSignalFd = -1;
    for (;;) ::pause();
  }
  return 0;
}

// The progress calls a whole-table conversion made, and the count of
// records from which it answers 1 (0: never).
std::vector<std::pair<int32_t, int32_t>> ConversionCalls;
int32_t ConversionCancelFrom = 0;

int16_t RecordConversionProgress(int32_t done, int32_t total) {
  ConversionCalls.emplace_back(done, total);
  return ConversionCancelFrom > 0 && done >= ConversionCancelFrom ? 1 : 0;
}

class EngineImport : public TEngineTest {
protected:
  void SetUp() override {
    Session = OpenNewDatabase("db");
    ASSERT_EQ(CreateTable(Session, "People",
                          {Field("Name", bctString, 20), Field("Age", bctInteger), Field("Id", bctAutoInc, 1),
                           Field("Note", bctMemo)},
                          {Key("ByName", "Name", false)}),
              0)
        << LastError(Session);
    const int16_t relation = Open(Session, u"People");
    ASSERT_GT(relation, 0) << LastError(Session);
    Table = BmxTableCreate(relation, "People");
    ASSERT_GT(Table, 0);
  }
  void AddPerson(const std::string& name, int age) {
    ASSERT_EQ(BmxTableAppend(Table), 0) << LastError(Session);
    ASSERT_EQ(BmxTableSetStr(Table, "Name", name.c_str()), 0) << LastError(Session);
    ASSERT_EQ(BmxTableSetStr(Table, "Age", std::to_string(age).c_str()), 0) << LastError(Session);
    ASSERT_EQ(BmxTableAppendConfirm(Table), 0) << LastError(Session);
  }
  std::string Str(const char* column) {
    char text[256] = {};
    const int16_t r = BmxTableGetStr(Table, column, text, 255);
    return r == 0 ? std::string(text) : "error " + std::to_string(r);
  }
  // Name -> (age, id) of every record, with the memo of each.
  std::map<std::string, std::string> Content() {
    std::map<std::string, std::string> rows;
    for (int32_t r = BmxTableFirst(Table); r >= 0; r = BmxTableMoveBy(Table, 1)) {
      char memo[256] = {};
      int16_t kind = 0;
      const int32_t length = std::min(BmxTableInitGetBlob(Table, 4, -1, &kind), 255);
      if (length > 0) {
        BmxTableGetBlobChunk(Table, 0, length, memo);
        BmxTableDoneGetBlob(Table);
      }
      rows[Str("Name")] = Str("Age") + "/" + Str("Id") + "/" + memo;
    }
    return rows;
  }
  int16_t ImportText(const std::string& content, TBmxBatchMode mode, const int16_t* map = nullptr,
                     uint8_t takeIds = 0, const char* condition = "") {
    const std::string file = Dir.Write("in.txt", content);
    ErrorCount = -1;
    return BmxTableImportFromSdf(Table, file.c_str(), mode, '"', ';', 1, tcsAnsi, map, condition, 0, takeIds,
                                 nullptr, &ErrorCount);
  }

  // Closes the session, runs `job` on the table "People" in a child until
  // its progress callback (SignalAndWait) is reached, kills the child there
  // and opens the database again in a new session.
  void KillChildMidway(const std::function<void(int16_t)>& job) {
    const std::string database = Dir / "db";
    ASSERT_EQ(BmxSessDelete(Session), 0);
    Sessions.clear();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      CrashSignalFd = fds[1];
      const int16_t session = BmxCreateSession("");
      if (session <= 0 || BmxSessOpenDb(session, database.c_str(), nullptr, u"", 0, 0) != 0) ::_exit(2);
      const int16_t relation = BmxSessOpenTable(session, u"People", u"", 0xF8FF, 0, 0);
      job(relation > 0 ? BmxTableCreate(relation, "People") : int16_t(-1));
      ::_exit(3);  // never reached while the progress callback waits
    }
    ::close(fds[1]);
    EXPECT_EQ(platform::testing::ReadByteWithin(fds[0], platform::testing::kChildTimeoutMs), 1);
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Session = NewSession();
    ASSERT_EQ(BmxSessOpenDb(Session, database.c_str(), nullptr, u"", 0, 0), 0) << LastError(Session);
    const int16_t relation = Open(Session, u"People");
    ASSERT_GT(relation, 0) << LastError(Session);
    Table = BmxTableCreate(relation, "People");
    ASSERT_GT(Table, 0);
  }

  int16_t Session = 0;
  int16_t Table = 0;
  int32_t ErrorCount = 0;
};

TEST_F(EngineImport, AppendsRowsWithMemosAndLeavesNumbersToTheEngine) {
  AddPerson("Old", 1);
  ASSERT_EQ(ImportText("Name;Age;Id;Note\r\n\"Smith\";\"40\";\"77\";\"a\r\nb\"\r\n\r\nJones;41;78;\r\n", tbmAppend), 2)
      << LastError(Session);
  EXPECT_EQ(ErrorCount, 0);
  EXPECT_EQ(Content(), (std::map<std::string, std::string>{
                           {"Old", "1/1/"}, {"Smith", "40/2/a\r\nb"}, {"Jones", "41/3/"}}));
}

TEST_F(EngineImport, CopyReplacesTheContentAndAFailedCopyKeepsIt) {
  AddPerson("Old", 1);
  AddPerson("Older", 2);
  // A value that does not fit stops the import: one error, -205, the old rows kept.
  EXPECT_EQ(ImportText("Name;Age\r\nA;5\r\nB;many\r\nC;7\r\n", tbmCopy), -205);
  EXPECT_EQ(ErrorCount, 1);
  // The engine's own error for the value, with the rows done as position text.
  EXPECT_EQ(LastError(Session).find("Unknown error"), std::string::npos) << LastError(Session);
  EXPECT_EQ(Content(), (std::map<std::string, std::string>{{"Old", "1/1/"}, {"Older", "2/2/"}}));
  // An unterminated quote breaks the file: also undone.
  EXPECT_EQ(ImportText("Name;Age\r\nA;5\r\n\"B;6\r\n", tbmCopy), -205);
  EXPECT_EQ(LastError(Session).substr(0, 2), "2 ");
  EXPECT_EQ(Content(), (std::map<std::string, std::string>{{"Old", "1/1/"}, {"Older", "2/2/"}}));
  ASSERT_EQ(ImportText("Name;Age\r\nA;5\r\nB;6\r\n", tbmCopy), 2) << LastError(Session);
  EXPECT_EQ(Content().size(), 2u);
  EXPECT_EQ(Content().count("A"), 1u);
  // Copying even no row empties the table.
  ASSERT_EQ(ImportText("Name;Age\r\n", tbmCopy), 0) << LastError(Session);
  EXPECT_TRUE(Content().empty());
}

TEST_F(EngineImport, MapEntriesAndRecordIds) {
  // Name from the second foreign column, Age left out.
  const int16_t map[] = {2, 0, 3, 0};
  ASSERT_EQ(ImportText("A;B;C\r\n1;x;50\r\n2;y;60\r\n", tbmAppend, map, 1), 2) << LastError(Session);
  EXPECT_EQ(Content(), (std::map<std::string, std::string>{{"x", "0/50/"}, {"y", "0/60/"}}));
}

TEST_F(EngineImport, RefusedModesFilesAndHandles) {
  EXPECT_EQ(ImportText("Name\r\nA\r\n", TBmxBatchMode(9)), -205);
  EXPECT_EQ(LastError(Session).substr(0, 3), "87 ");
  int32_t errors = 0;
  EXPECT_EQ(BmxTableImportFromSdf(Table, (Dir / "missing.txt").c_str(), tbmAppend, '"', ';', 1, tcsAnsi, nullptr,
                                  "", 0, 0, nullptr, &errors),
            -205);
  EXPECT_EQ(LastError(Session).substr(0, 2), "1 ");
  EXPECT_EQ(BmxTableImportFromSdf(999, "x", tbmAppend, '"', ';', 1, tcsAnsi, nullptr, "", 0, 0, nullptr, &errors),
            -101);
}

TEST_F(EngineImport, DBaseFileRoundTrip) {
  AddPerson("Smith", 40);
  AddPerson("Jones", 41);
  const std::string file = Dir / "people.dbf";
  ASSERT_EQ(BmxTableExportToDBase(Table, file.c_str(), tcsOem, nullptr, "", nullptr), 2) << LastError(Session);
  int32_t errors = -1;
  ASSERT_EQ(BmxTableImportFromDBase(Table, file.c_str(), tbmCopy, tcsOem, nullptr, "", 0, 0, nullptr, &errors), 2)
      << LastError(Session);
  EXPECT_EQ(errors, 0);
  const auto rows = Content();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("Smith").substr(0, 3), "40/");
}

// Update, append-update and delete against a model of the table, matching
// rows by the handle's index order.
TEST_F(EngineImport, BatchModesMatchRowsThroughTheIndexOrder) {
  AddPerson("A", 1);
  AddPerson("B", 2);
  std::map<std::string, std::string> model{{"A", "1/1/"}, {"B", "2/2/"}};
  // In record order nothing matches: update imports nothing and reports no error.
  EXPECT_EQ(ImportText("Name;Age\r\nA;10\r\n", tbmUpdate), 0) << LastError(Session);
  EXPECT_EQ(Content(), model);
  ASSERT_EQ(BmxTableSetIndex(Table, "ByName"), 0) << LastError(Session);
  struct Step {
    TBmxBatchMode Mode;
    const char* Rows;
    int16_t Imported;
  };
  const Step steps[] = {
      {tbmUpdate, "A;10\r\nC;30\r\n", 1},
      {tbmAppendUpdate, "B;20\r\nD;40\r\n", 2},
      {tbmDelete, "A;0\r\nX;0\r\n", 1},
      {tbmAppend, "A;5\r\n", 1},
  };
  model = {{"A", "10/1/"}, {"B", "2/2/"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Mode);
    EXPECT_EQ(ImportText(std::string("Name;Age\r\n") + step.Rows, step.Mode), step.Imported) << LastError(Session);
    EXPECT_EQ(ErrorCount, 0);
    if (step.Mode == tbmAppendUpdate) model = {{"A", "10/1/"}, {"B", "20/2/"}, {"D", "40/3/"}};
    if (step.Mode == tbmDelete) model.erase("A");
    if (step.Mode == tbmAppend) model["A"] = "5/4/";
    EXPECT_EQ(Content(), model);
  }
}

// A transfer killed in the middle leaves the old content to the next opener.
TEST_F(EngineImport, CopyKilledMidwayLeavesTheOldContent) {
  AddPerson("Old", 1);
  AddPerson("Older", 2);
  std::string rows = "Name;Age\r\n";
  for (int i = 0; i < 500; ++i) rows += "N" + std::to_string(i) + ";" + std::to_string(i) + "\r\n";
  const std::string file = Dir.Write("copy.txt", rows);
  KillChildMidway([&file](int16_t table) {
    int32_t errors = 0;
    BmxTableImportFromSdf(table, file.c_str(), tbmCopy, '"', ';', 1, tcsAnsi, nullptr, "", 0, 0, SignalAndWait,
                          &errors);
  });
  EXPECT_EQ(Content(), (std::map<std::string, std::string>{{"Old", "1/1/"}, {"Older", "2/2/"}}));
}

// An export into a new table of the session is one transaction: killed in
// the middle, it leaves no row in the new table.
TEST_F(EngineImport, ExportToTableKilledMidwayLeavesNoRows) {
  ASSERT_EQ(BmxSessBeginTransaction(Session), 0);  // one commit for the rows
  for (int i = 0; i < 500; ++i) AddPerson("P" + std::to_string(i), i);
  ASSERT_EQ(BmxSessEndTransaction(Session), 0) << LastError(Session);
  KillChildMidway([](int16_t table) {
    BmxTableExportToBmx(table, "Backup", nullptr, "", SignalAndWait);
  });
  const int16_t relation = BmxSessAddTable(Session, "Backup.dat");
  ASSERT_GT(relation, 0) << LastError(Session);
  const int16_t backup = BmxTableCreate(relation, "Backup");
  ASSERT_GT(backup, 0);
  EXPECT_EQ(BmxTableRecordCount(backup), 0);
  BmxTableDelete(backup);
}

TEST_F(EngineImport, NativeTableAsPartner) {
  AddPerson("Smith", 40);
  AddPerson("Jones", 41);
  ASSERT_EQ(BmxTableExportToBmx(Table, "Backup", nullptr, "Age > 40", nullptr), 1) << LastError(Session);
  EXPECT_GT(BmxSessExistsTable(Session, "Backup.dat"), 0);
  // The name exists now: refused, and the existing table is left alone.
  EXPECT_EQ(BmxTableExportToBmx(Table, "Backup", nullptr, "", nullptr), -204);
  EXPECT_NE(LastError(Session).find("Could not create Brenmox table"), std::string::npos) << LastError(Session);
  // Back with copy: the automatic numbers are drawn anew.
  ASSERT_EQ(BmxTableImportFromBmx(Table, "Backup", "", 0, tbmCopy, nullptr, "", 0, 0, nullptr, &ErrorCount), 1)
      << LastError(Session);
  EXPECT_EQ(Content(), (std::map<std::string, std::string>{{"Jones", "41/3/"}}));
  EXPECT_EQ(BmxTableImportFromBmx(Table, "Missing", "", 0, tbmAppend, nullptr, "", 0, 0, nullptr, &ErrorCount), -205);
}

// The export runs in a transaction of its own, or in the host's when one
// runs: afterwards the session has none open, and a cancelled export
// leaves no table.
TEST_F(EngineImport, ExportToTableInItsOwnOrTheHostsTransaction) {
  ASSERT_EQ(BmxSessBeginTransaction(Session), 0);  // one commit for the rows
  for (int i = 0; i < 250; ++i) AddPerson("P" + std::to_string(i), i);
  ASSERT_EQ(BmxSessEndTransaction(Session), 0) << LastError(Session);
  ConversionCalls.clear();
  ConversionCancelFrom = 100;
  EXPECT_EQ(BmxTableExportToBmx(Table, "Cancelled", nullptr, "", RecordConversionProgress), -204);
  ConversionCancelFrom = 0;
  EXPECT_EQ(LastError(Session).rfind("114 ", 0), 0u) << LastError(Session);
  EXPECT_EQ(BmxSessExistsTable(Session, "Cancelled.dat"), 0);
  ASSERT_EQ(BmxTableExportToBmx(Table, "Own", nullptr, "", nullptr), 250) << LastError(Session);
  // No transaction was left open: the host can begin one.
  ASSERT_EQ(BmxSessBeginTransaction(Session), 0) << LastError(Session);
  ASSERT_EQ(BmxTableExportToBmx(Table, "Hosts", nullptr, "Age < 10", nullptr), 10) << LastError(Session);
  ASSERT_EQ(BmxSessEndTransaction(Session), 0) << LastError(Session);
  // The table written in the host's transaction stays open for its commit.
  EXPECT_GT(BmxSessFindRltnHdl(Session, u"Hosts.dat"), 0);
  for (const char* name : {"Own.dat", "Hosts.dat"}) {
    SCOPED_TRACE(name);
    const std::u16string wide(name, name + std::strlen(name));
    int16_t relation = BmxSessFindRltnHdl(Session, wide.c_str());
    if (relation <= 0) relation = BmxSessAddTable(Session, name);
    ASSERT_GT(relation, 0) << LastError(Session);
    const int16_t copy = BmxTableCreate(relation, "Copy");
    ASSERT_GT(copy, 0);
    EXPECT_EQ(BmxTableRecordCount(copy), std::string(name) == "Own.dat" ? 250 : 10);
    BmxTableDelete(copy);
  }
}

// The conversion words of expressions reach the conversions; their file
// names are plain names in the database's directory.
TEST_F(EngineImport, ConversionWordsOfExpressions) {
  AddPerson("Smith", 40);
  AddPerson("Jones", 41);
  // Words that act outside the record act only while a program runs.
  auto* solver = dynamic_cast<bmxcoresolver::TBmxSolver*>(bmxeng::LocalSession(Session)->GetServices()->GetSolver());
  ASSERT_NE(solver, nullptr);
  solver->SetExecuting(true);
  struct StopExecuting {
    bmxcoresolver::TBmxSolver* Solver;
    ~StopExecuting() { Solver->SetExecuting(false); }
  } stop{solver};
  // The word's answer lands in Age of the record the replacement visits.
  ASSERT_EQ(BmxTableReplace(Table, "Age = 40", "Age := DatToDbf(People, 'words.dbf') + 7", nullptr, 0), 1)
      << LastError(Session);
  EXPECT_EQ(Content().at("Smith"), "7/1/");
  EXPECT_TRUE(std::ifstream(Dir / "db/words.dbf").good());
  ASSERT_EQ(BmxTableReplace(Table, "Age = 7", "Age := DbfToDat('words.dbf', 'Words') + 8", nullptr, 0), 1)
      << LastError(Session);
  EXPECT_EQ(Content().at("Smith"), "8/1/");
  EXPECT_GT(BmxSessExistsTable(Session, "Words.dat"), 0);
  // A path in an expression text is refused: error 3 (to dBase) as the answer.
  ASSERT_EQ(BmxTableReplace(Table, "Age = 8", "Age := DatToDbf(People, '../out.dbf')", nullptr, 0), 1)
      << LastError(Session);
  EXPECT_EQ(Content().at("Smith"), "3/1/");
  EXPECT_FALSE(std::ifstream(Dir / "out.dbf").good());
}

TEST_F(EngineImport, ReplaceAndCheckReplacement) {
  AddPerson("A", 1);
  AddPerson("B", 2);
  AddPerson("C", 30);
  EXPECT_EQ(BmxTableReplace(Table, "Age < 10", "Age := Age + 100", nullptr, 0), 2) << LastError(Session);
  EXPECT_EQ(Content(), (std::map<std::string, std::string>{{"A", "101/1/"}, {"B", "102/2/"}, {"C", "30/3/"}}));
  ASSERT_EQ(BmxTableFirst(Table), 1);
  EXPECT_EQ(BmxTableCheckReplacement(Table, "Age := Age + 1"), 0) << LastError(Session);
  EXPECT_EQ(BmxTableCheckReplacement(Table, "Age := := 1"), -7);
  EXPECT_EQ(Content().at("A"), "101/1/");
}

TEST_F(EngineImport, WholeTableConversionsToAndFromDBase) {
  AddPerson("Smith", 40);
  AddPerson("Jones", 41);
  const std::string dbf = Dir / "conv";
  ASSERT_EQ(BmxConvertToDBase(Session, "People", dbf.c_str(), nullptr), 0) << LastError(Session);
  ASSERT_EQ(BmxConvertFromDBase(Session, dbf.c_str(), "Copied", nullptr), 0) << LastError(Session);
  const int16_t relation = BmxSessAddTable(Session, "Copied.dat");
  ASSERT_GT(relation, 0) << LastError(Session);
  const int16_t copied = BmxTableCreate(relation, "Copied");
  ASSERT_GT(copied, 0);
  EXPECT_EQ(BmxTableRecordCount(copied), 2);
  ASSERT_EQ(BmxTableFirst(copied), 1);
  char name[64] = {};
  ASSERT_EQ(BmxTableGetStr(copied, "NAME", name, 63), 0) << LastError(Session);
  EXPECT_EQ(std::string(name), "Smith");
  BmxTableDelete(copied);
  // The target exists now.
  EXPECT_EQ(BmxConvertFromDBase(Session, dbf.c_str(), "Copied", nullptr), -72);
  // A broken file: refused, and no table is left behind.
  const std::string bad = Dir.Write("bad.dbf", std::string(40, '\x03'));
  EXPECT_EQ(BmxConvertFromDBase(Session, bad.c_str(), "Broken", nullptr), -1);
  EXPECT_EQ(BmxSessExistsTable(Session, "Broken.dat"), 0);
  EXPECT_EQ(BmxConvertToDBase(999, "People", dbf.c_str(), nullptr), -105);
}

// Both conversions report every twentieth of the records, and a cancel
// through the callback leaves neither a dBase file nor a new table behind.
TEST_F(EngineImport, ConversionProgressEveryTwentiethAndCancel) {
  for (int i = 0; i < 50; ++i) AddPerson("P" + std::to_string(i), i);
  const std::string dbf = Dir / "paced";
  ASSERT_EQ(BmxConvertToDBase(Session, "People", dbf.c_str(), nullptr), 0) << LastError(Session);
  // 0, every 2 records of 50, and the end.
  std::vector<std::pair<int32_t, int32_t>> whole{{0, 50}};
  for (int32_t done = 2; done <= 50; done += 2) whole.emplace_back(done, 50);
  whole.emplace_back(50, 50);
  struct Case {
    const char* Label;
    bool ToDBase;
    int32_t CancelFrom;
    int16_t Result;
  };
  const Case cases[] = {
      {"to dBase", true, 0, 0},
      {"from dBase", false, 0, 0},
      {"to dBase cancelled", true, 10, -114},
      {"from dBase cancelled", false, 10, -114},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    ConversionCalls.clear();
    ConversionCancelFrom = c.CancelFrom;
    const std::string target = c.ToDBase ? Dir / ("out" + std::to_string(n)) : "In" + std::to_string(n);
    ++n;
    const int16_t r = c.ToDBase ? BmxConvertToDBase(Session, "People", target.c_str(), RecordConversionProgress)
                                : BmxConvertFromDBase(Session, dbf.c_str(), target.c_str(), RecordConversionProgress);
    ConversionCancelFrom = 0;
    EXPECT_EQ(r, c.Result) << LastError(Session);
    if (c.CancelFrom == 0) {
      EXPECT_EQ(ConversionCalls, whole);
    } else {
      // Stopped at the first answer of 1: no further record was taken.
      ASSERT_GE(ConversionCalls.size(), 6u);
      EXPECT_EQ(ConversionCalls[5], std::make_pair(int32_t(10), int32_t(50)));
      EXPECT_LE(ConversionCalls.back().first, 10);
      EXPECT_EQ(LastError(Session).rfind("114 ", 0), 0u) << LastError(Session);
    }
    if (c.ToDBase) {
      EXPECT_EQ(std::ifstream(target + ".dbf").good(), c.CancelFrom == 0);
      EXPECT_EQ(std::ifstream(target + ".dbt").good(), c.CancelFrom == 0);
    } else {
      EXPECT_EQ(BmxSessExistsTable(Session, (target + ".dat").c_str()) > 0, c.CancelFrom == 0);
    }
  }
}

}  // namespace
}  // namespace brenmox::testing
