// Report jobs over tables of a real database: the data band's loop, groups
// with the first-group switch off and on, letters, sub-reports in the data
// band, a report without bands wrapped in a loop, a stop inside the loop,
// an HTML report as a browser's parser reads it, jobs of one unit of a
// program, reports run from program files, running sums and the aggregates
// statement, and the virtual relations a job inside another job leaves
// alone.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/tests/bmxprinthost.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox {
namespace {

class PlReportsOnRealTables : public ::testing::Test {
protected:
  PlReportsOnRealTables() {
    static const bool registered = [] {
      bmxcoresolver::RegisterBmxLanguage();
      return true;
    }();
    (void)registered;
  }
  void SetUp() override {
    std::filesystem::create_directories(ScratchDir / "db");
    ASSERT_EQ(S.Open(ScratchDir / "db"), 0);
    using testing::FieldSpec;
    ASSERT_EQ(S->CreateTable(u"Customers", "", temNone, u"", 0, 100,
                             {FieldSpec("Name", bctString, 20), FieldSpec("City", bctString, 20), FieldSpec("Id", bctRecordId, 1)},
                             nullptr, nullptr, nullptr, rfmNone, nullptr),
              0);
    ASSERT_EQ(S->CreateTable(u"Orders", "", temNone, u"", 0, 100,
                             {FieldSpec("Item", bctString, 20), FieldSpec("Customer", bctLink, 0, "Customers")}, nullptr,
                             nullptr, nullptr, rfmNone, nullptr),
              0);
    Customers = S->OpenTable(u"Customers", u"", 15, true, false, false, false);
    Orders = S->OpenTable(u"Orders", u"", 15, true, false, false, false);
    ASSERT_GT(Orders, 0);
    for (const std::vector<std::string>& row :
         std::vector<std::vector<std::string>>{{"Adams", "Berlin"}, {"Baker", "Berlin"}, {"Clark", "Cologne"}})
      ASSERT_EQ(testing::AppendRow(*S, Customers, row), 0);
    for (const std::vector<std::string>& row :
         std::vector<std::vector<std::string>>{{"Pen", "1"}, {"Ink", "3"}, {"Cap", "1"}, {"Box", "1"}})
      ASSERT_EQ(testing::AppendRow(*S, Orders, row), 0);
    ASSERT_GE(S->GetAccessor(Orders)->GetRelation()->AddIndex("ByItem", "Item", false, 100, nullptr), 0);
    for (int16_t slot : {Customers, Orders}) S->GetAccessor(slot)->First();
    C = std::make_unique<TBmxCompiler>(S.Handle, *S->GetServices());
    // The job's primary table, as the compiling caller sets it.
    C->GetSolver().GetEvalContext()->SetPrimaryRltnIdx(uint16_t(Customers));
    C->GetSolver().GetEvalSession()->SetPrimaryRltnIdx(uint16_t(Customers));
  }
  void TearDown() override { C.reset(); }
  int16_t CompileAndRun(const std::vector<std::string>& lines) {
    TTextList text;
    for (const std::string& l : lines) text.push_back({l, e_hard});
    C->ClearCode();
    C->ModuleMode = true;
    if (const int16_t r = C->Compile(0, text, "tables.mod", mtProgram, ttMemory); r != 0) return r;
    return C->Run();
  }
  std::string Str(const char* name) {
    auto& vars = *static_cast<bmxvars::TBmxVariables*>(S->GetServices()->GetVariables());
    TBmxVariant v;
    int16_t side = 0;
    vars.GetVarAsVariant(vars.FindVariable(name), 3, v, side);
    return platform::WideToAnsi(v.Text);
  }
  int16_t CompileReport(const std::vector<std::string>& lines) {
    TTextList text;
    for (const std::string& l : lines) text.push_back({l, e_hard});
    C->ClearCode();
    C->ModuleMode = false;
    return C->Compile(0, text, "report.job", mtProgram, ttMemory);
  }
  std::string RunToFile(TBmxOutputFormat format, const std::string& name) {
    const std::string path = testing::TempReportPath(name);
    EXPECT_EQ(C->ExecuteJob("", path, format, nullptr, false), 0) << S->GetServices()->GetLastErrorMsg();
    return testing::ReadWholeFile(path);
  }
  std::string Report(const std::vector<std::string>& lines) {
    const int16_t r = CompileReport(lines);
    EXPECT_EQ(r, 0) << S->GetServices()->GetLastErrorMsg();
    return r == 0 ? RunToFile(tofAnsiText, "report.txt") : std::string();
  }

  // A text file of the lines in the scratch directory: its path.
  std::string WriteText(const std::string& name, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    return ScratchDir.Write(name, text);
  }
  // Runs the job of that unit ("": the program as it stands) into a text
  // file: the file's content.
  std::string RunUnit(const std::string& unit, int16_t expected = 0) {
    const std::string path = testing::TempReportPath("unit.txt");
    std::remove(path.c_str());
    EXPECT_EQ(C->ExecuteJob(unit, path, tofAnsiText, nullptr, false), expected) << S->GetServices()->GetLastErrorMsg();
    return testing::ReadWholeFile(path);
  }
  std::string LastError() { return S->GetServices()->GetLastErrorMsg(); }

  testing::TRecordingHost Host;
  platform::testing::ScratchDir ScratchDir;
  TBmxPageManager Manager;
  testing::TDbSession S{Manager};
  int16_t Customers = 0, Orders = 0;
  std::unique_ptr<TBmxCompiler> C;
};

TEST_F(PlReportsOnRealTables, GroupsWithTheFirstGroupSwitchOffAndOn) {
  const auto text = [](const char* gp) {
    return std::vector<std::string>{".report", gp,          ".prolog",      "Customers",        ".group Customers.City",
                                    "== $Customers.City ==", ".groupfooter", "--",               ".data",
                                    "$Customers.Name",       ".epilog",      "end"};
  };
  // On: the first record opens the first group; a change closes a group
  // and opens the next; the last group is closed after the data.
  EXPECT_EQ(Report(text(".GP 1")), "Customers\r\n== Berlin ==\r\nAdams\r\nBaker\r\n--\r\n== Cologne ==\r\nClark\r\n--\r\nend\r\n");
  // Off: no header before the first record; the first change prints no
  // footer; after the data the footer, and the last check runs the header
  // band once more.
  EXPECT_EQ(Report(text(".GP 0")), "Customers\r\nAdams\r\nBaker\r\n== Cologne ==\r\nClark\r\n--\r\n== Cologne ==\r\nend\r\n");
}

TEST_F(PlReportsOnRealTables, LettersSubReportsAndTheReportsSelection) {
  // A letter breaks the page before every record after the first.
  EXPECT_EQ(Report({".letter", ".FF 1", ".data", "Dear $Customers.Name"}),
            "Dear Adams\r\n\fDear Baker\r\n\fDear Clark\r\n");
  int pages = 0;
  for (const std::string& l : Host.Take()) pages += l.rfind("EndPage", 0) == 0;
  EXPECT_EQ(pages, 3);
  // A sorted sub-report in the data band walks each customer's orders.
  EXPECT_EQ(Report({".report", ".data", "$Customers.Name:", ".sub", " $Orders.Item", ".endsub Orders.Item"}),
            "Adams:\r\n Box\r\n Cap\r\n Pen\r\nBaker:\r\nClark:\r\n Ink\r\n");
  // The report's selection (set in the prolog) chooses the data loop's
  // records.
  EXPECT_EQ(Report({".report", ".prolog", ".selection Customers.City = 'Berlin'", ".data", "$Customers.Name"}),
            "Adams\r\nBaker\r\n");
}

TEST_F(PlReportsOnRealTables, AReportWithoutBandsRunsOnceForEveryRecord) {
  // The code before it moves with the loop record put in front: the
  // procedure's entry and the inner loop's end too.
  ASSERT_EQ(CompileReport({".report", ".procedure angled(s: String): String", ".return '<' + s + '>'", ".endproc",
                           "$(angled(Customers.Name))"}),
            0)
      << S->GetServices()->GetLastErrorMsg();
  EXPECT_EQ(C->Bands()[7], 1);
  EXPECT_EQ(C->Bands()[1], 0);
  EXPECT_EQ(uint8_t(C->GetCode()[0]), plop::SubReport);
  EXPECT_EQ(RunToFile(tofAnsiText, "bandless.txt"), "<Adams>\r\n<Baker>\r\n<Clark>\r\n");
  // A stop inside the loop ends the whole report.
  EXPECT_EQ(Report({".report", "$Customers.Name", "?Customers.Name = 'Baker'/.ST", ".."}), "Adams\r\nBaker\r\n");
  EXPECT_EQ(Report({".report", "$Customers.Name"}), "Adams\r\nBaker\r\nClark\r\n");
}

TEST_F(PlReportsOnRealTables, AccessOrdersFiltersSortsAndLinks) {
  // Each program walks the orders once; its text collects the items.
  struct TCase {
    const char* Name;
    std::vector<std::string> Statements;
    int16_t Result;
    const char* Items;
  };
  const std::vector<TCase> cases = {
      {"an index by name", {"setaccess ByItem"}, 0, "Box,Cap,Ink,Pen,"},
      {"record numbers", {"setaccess ByItem", "zugriff Nummer"}, 0, "Pen,Ink,Cap,Box,"},
      {"an unknown index", {"setaccess Nothing"}, -36, ""},
      {"a range on the current index", {"setaccess ByItem", "filter C/J"}, 0, "Cap,Ink,"},
      {"a range of its lower bound only", {"setaccess ByItem", "filter D"}, 0, "Ink,Pen,"},
      {"the order of an index expression", {"sortby Orders.Item"}, 0, "Box,Cap,Ink,Pen,"},
      {"an order no index gives", {"sortby Upper(Orders.Item)"}, -9999, ""},
      {"a dynamic access", {"setaccess _'By' + 'Item'"}, 0, "Box,Cap,Ink,Pen,"},
      {"links to an open table", {"relation Customers"}, 0, "Pen,Ink,Cap,Box,"},
      {"links to an unknown table", {"relation Customers, Nothing"}, -58, ""},
      {"a name after a name", {"relation Customers Orders"}, -41, ""},
      {"a dynamic link to an unknown table", {"relation _'Nothing'"}, -58, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> program = {"primtableis Orders", "zugriff Nummer", "filter /"};
    program.insert(program.end(), c.Statements.begin(), c.Statements.end());
    program.insert(program.end(), {"var s = ''", "sub", "s := s + Orders.Item + ','", "endsub"});
    EXPECT_EQ(CompileAndRun(program), c.Result) << S->GetServices()->GetLastErrorMsg();
    if (c.Result == 0) EXPECT_EQ(Str("s"), c.Items);
  }
  // A leading "!" takes part in the check but stays out of the code.
  TTextList text;
  text.push_back({"primtableis Orders", e_hard});
  text.push_back({"sortby !Orders.Item", e_hard});
  C->ClearCode();
  C->ModuleMode = true;
  ASSERT_EQ(C->Compile(0, text, "t.mod", mtProgram, ttMemory), 0) << S->GetServices()->GetLastErrorMsg();
  EXPECT_NE(C->Dump().find("'Orders.Item'"), std::string::npos) << C->Dump();
  // In a report table statements belong to the prolog and the epilogue.
  EXPECT_EQ(CompileReport({".report", ".data", ".setaccess ByItem"}), -93);
  EXPECT_EQ(CompileReport({".report", ".data", ".filter _'a'"}), -93);
  EXPECT_EQ(CompileReport({".report", ".prolog", ".primtableis Orders", ".setaccess ByItem", ".epilog", ".sortby Orders.Item"}), 0)
      << S->GetServices()->GetLastErrorMsg();
}

TEST_F(PlReportsOnRealTables, LoopsSortedByExpressions) {
  // The items in record order are Pen, Ink, Cap, Box.
  const std::pair<const char*, const char*> orders[] = {
      {"(@Upper(Orders.Item))", "Box,Cap,Ink,Pen,"},
      {"upperItem", "Box,Cap,Ink,Pen,"},
      {"-upperItem", "Pen,Ink,Cap,Box,"},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.first);
    EXPECT_EQ(CompileAndRun({"primtableis Orders", "def upperItem = Upper(Orders.Item)", "var s = ''", "sub",
                             "s := s + Orders.Item + ','", std::string("endsub ") + o.first}),
              0)
        << S->GetServices()->GetLastErrorMsg();
    EXPECT_EQ(Str("s"), o.second);
  }
  // An expression too long for the loop record is refused.
  EXPECT_EQ(CompileAndRun({"primtableis Orders", "sub", "endsub (@Upper(Orders.Item + Orders.Item + Orders.Item))"}),
            -98);
}

TEST_F(PlReportsOnRealTables, AnHtmlReportParses) {
  ASSERT_EQ(CompileReport({".report", ".HT 1", ".prolog", "<b>Customers</b> and cities", ".data",
                           "<i>$Customers.Name</i> of $Customers.City", ".epilog", "<b>end</b>"}),
            0)
      << S->GetServices()->GetLastErrorMsg();
  const std::string path = testing::TempReportPath("report.html");
  ASSERT_EQ(C->ExecuteJob("", path, tofHtml, nullptr, false), 0);
  const std::string html = testing::ReadWholeFile(path);
  EXPECT_NE(html.find("<b>Customers</b> and cities<br>"), std::string::npos) << html;
  EXPECT_NE(html.find("<i>Clark</i> of Cologne<br>"), std::string::npos) << html;
  std::string complaints;
  if (FILE* pipe = popen(("xmllint --html --noout '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) complaints.append(buffer, n);
    pclose(pipe);
  }
  EXPECT_EQ(complaints, "") << html;
}

TEST_F(PlReportsOnRealTables, AJobRunsTheUnitItNamesWithItsOwnBands) {
  // Two modules (the second uses the first) and two reports: the report
  // with a group and the one without each print their own bands.
  const std::string program = WriteText("Tools.mod", {"var trace = ''", "trace := trace + 'T'"}) + "," +
                              WriteText("More.mod", {"uses Tools", "trace := trace + 'M'"}) + "," +
                              WriteText("Cities.job", {".report", ".GP 1", ".group Customers.City",
                                                       "== $Customers.City ==", ".data", "$Customers.Name"}) +
                              "," +
                              WriteText("List.job", {".report", ".prolog", "Customers", ".data", "$Customers.Name",
                                                     ".epilog", "end"});
  const std::string file = ScratchDir / "program.PRG";
  ASSERT_EQ(C->CompileProgram2(program, ",,Customers,Customers", "", {}, file, false), 0) << LastError();
  struct TCase {
    const char* Unit;
    const char* Printed;
    const char* Trace;  // what the modules' code left
  };
  // A module runs its own code alone (the one it uses is not run again).
  const std::vector<TCase> cases = {
      {"More.mod", "", "M"},
      {"Tools", "", "T"},
      {"Cities.job", "== Berlin ==\r\nAdams\r\nBaker\r\n== Cologne ==\r\nClark\r\n", "T"},
      {"List.job", "Customers\r\nAdams\r\nBaker\r\nClark\r\nend\r\n", "T"},
      {"Cities.job", "== Berlin ==\r\nAdams\r\nBaker\r\n== Cologne ==\r\nClark\r\n", "T"},
  };
  const auto runAll = [&](const char* where) {
    SCOPED_TRACE(where);
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Unit);
      EXPECT_EQ(RunUnit(c.Unit), c.Printed);
      EXPECT_EQ(Str("trace"), c.Trace);
    }
  };
  runAll("compiled");
  // The program file carries each unit's bands, group and kind.
  ASSERT_EQ(C->LoadProgram(file), 0) << LastError();
  runAll("loaded");
  C->UnloadProgram();
  // A unit the program does not hold is error 20, and nothing runs.
  EXPECT_EQ(RunUnit("Nothing.job", -20), "");
  EXPECT_EQ(S->GetServices()->GetLastErrorNumber(), -20);
  EXPECT_NE(LastError().find("Nothing.job"), std::string::npos) << LastError();
}

TEST_F(PlReportsOnRealTables, AReportLoadedFromItsProgramFilePrintsAsCompiled) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> reports = {
      {"groups with a footer",
       {".report", ".GP 0", ".prolog", "Customers", ".group Customers.City", "== $Customers.City ==", ".groupfooter",
        "--", ".data", "$Customers.Name", ".epilog", "end"}},
      {"a letter", {".letter", ".FF 1", ".data", "Dear $Customers.Name"}},
      {"no bands", {".report", ".procedure angled(s: String): String", ".return '<' + s + '>'", ".endproc",
                    "$(angled(Customers.Name))"}},
      {"pages with header and footer",
       {".report", ".PL 4", ".header", "H", ".footer", "F $(Customers.Name)", ".data", "$Customers.Name"}},
      {"a sorted sub-report", {".report", ".data", "$Customers.Name:", ".sub", " $Orders.Item", ".endsub Orders.Item"}},
  };
  for (const auto& r : reports) {
    SCOPED_TRACE(r.first);
    ASSERT_EQ(CompileReport(r.second), 0) << LastError();
    const std::string compiled = RunUnit("");
    ASSERT_FALSE(compiled.empty());
    const std::string job = WriteText("report.job", r.second);
    ASSERT_EQ(C->CompileProgram(job), 0) << LastError();
    ASSERT_EQ(C->LoadProgram(ScratchDir / "report.DBJ"), 0) << LastError();
    EXPECT_EQ(RunUnit(""), compiled);
    EXPECT_EQ(RunUnit("report.job"), compiled);
    C->UnloadProgram();
  }
}

TEST_F(PlReportsOnRealTables, AProgramFileWrittenBeforeUnitsCarriedReportsStillRuns) {
  ASSERT_EQ(C->CompileProgram(WriteText("m.mod", {"var x = ''", "x := 'forty' + '-two'"})), 0) << LastError();
  // Such a file has zeros where a unit now keeps its report data: byte 0
  // of the unit's report block says whether it holds any.
  const std::string file = ScratchDir / "m.PRG";
  std::string bytes = testing::ReadWholeFile(file);
  const size_t head = 2 + 2 + 4 + std::string("m.mod").size() + 4 + (ScratchDir / "m.mod").size() + 1;
  ASSERT_GT(bytes.size(), head + 24);
  EXPECT_EQ(bytes[head], 1);
  std::fill(bytes.begin() + std::ptrdiff_t(head), bytes.begin() + std::ptrdiff_t(head + 24), '\0');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  C->ModuleMode = true;
  ASSERT_EQ(C->LoadProgram(file), 0) << LastError();
  EXPECT_EQ(RunUnit("m.mod"), "");
  EXPECT_EQ(Str("x"), "forty-two");
  C->UnloadProgram();
}

// Running sums take each record of the data loop once: the body's first
// printed line sees the sum up to its own record, and the loop's end adds
// nothing more (the least and the greatest differ only when every record
// counted).
TEST_F(PlReportsOnRealTables, RunningSumsCountEachRecordOfTheLoopOnce) {
  EXPECT_EQ(Report({".report", ".data", "$Customers.Name $(count(Customers.Name))", ".epilog",
                    "$(count(Customers.Name)) $(min(Customers.Id)) $(max(Customers.Id))"}),
            "Adams 1\r\nBaker 2\r\nClark 3\r\n3 1 3\r\n");
}

TEST_F(PlReportsOnRealTables, TheAggregatesStatementChoosesTheSumsThatRun) {
  const auto report = [&](const char* statement) {
    std::vector<std::string> text = {".report"};
    if (*statement) text.push_back(statement);
    text.insert(text.end(), {".data", "$Customers.Name", ".epilog", "$(count(Customers.Name)) $(count(Customers.City))"});
    const std::string printed = Report(text);
    const std::string records = "Adams\r\nBaker\r\nClark\r\n";
    EXPECT_EQ(printed.substr(0, records.size()), records);
    return printed.substr(std::min(records.size(), printed.size()));
  };
  // Without the statement both counts follow the records; with it only
  // those it names do, the others stay 0.
  const std::string counted = report("");
  const std::string count = counted.substr(0, counted.find(' '));
  ASSERT_EQ(count, "3");
  ASSERT_EQ(counted, count + " " + count + "\r\n");
  const std::pair<const char*, std::string> cases[] = {
      {".aggregates count(Customers.Name)", count + " 0"},
      {".aggregates count(Customers.City), count(Customers.Name)", count + " " + count},
      {".aggregates count(Customers.City)", "0 " + count},
      {".aggregates count(Customers.Name) count(Customers.City)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    if (c.second.empty()) {
      // Two aggregates without "," between them.
      EXPECT_EQ(CompileReport({".report", c.first}), -56);
      continue;
    }
    EXPECT_EQ(report(c.first), c.second + "\r\n");
  }
}

// At a line of the outer job, runs the unit as a job inside it and notes
// whether the outer job's virtual relation is still there.
struct TInnerJobHook : TBmxDebugHook {
  TBmxCompiler* C = nullptr;
  TBmxServices* Services = nullptr;
  uint32_t Line = 0;
  int16_t Result = 1;
  bool OuterRelationKept = false;
  bool AtLine(uint16_t /*unit*/, uint32_t line) override {
    if (line != Line || Result != 1) return false;
    Result = 0;
    Result = C->ExecuteJob("Inner.mod", "", tofAnsiText, nullptr, false);
    OuterRelationKept = Services->FindRltnIdx("Chosen") > 0;
    return false;
  }
};

TEST_F(PlReportsOnRealTables, AJobInsideAJobLeavesTheOuterJobsVirtualRelations) {
  const std::string program =
      WriteText("Outer.mod", {"relation Chosen = Orders", "var seen = ''", "seen := 'here'", "seen := seen + '!'"}) + "," +
      WriteText("Inner.mod", {"relation Picked = Orders", "var inner = 1"});
  ASSERT_EQ(C->CompileProgram2(program, "", "", {}, "", true), 0) << LastError();
  TInnerJobHook hook;
  hook.C = C.get();
  hook.Services = S->GetServices();
  hook.Line = 4;
  C->SetDebugHook(&hook);
  EXPECT_EQ(RunUnit("Outer.mod"), "");
  C->SetDebugHook(nullptr);
  EXPECT_EQ(hook.Result, 0) << LastError();
  EXPECT_TRUE(hook.OuterRelationKept);
  EXPECT_EQ(Str("seen"), "here!");
  // Each job closed the virtual relation it opened.
  EXPECT_LE(S->GetServices()->FindRltnIdx("Chosen"), 0);
  EXPECT_LE(S->GetServices()->FindRltnIdx("Picked"), 0);
}

TEST_F(PlReportsOnRealTables, BandsStandOnlyInTheReportsOwnText) {
  // A job text that a report uses may hold no bands of its own; compiled
  // as a unit of the program it may.
  const std::string part = WriteText("Part.job", {".report", ".prolog", "part"});
  EXPECT_EQ(CompileReport({".report", ".uses " + part, ".data", "$Customers.Name"}), -86);
  ASSERT_EQ(C->CompileProgram2(part, "Customers", "", {}, "", false), 0) << LastError();
  EXPECT_EQ(RunUnit("Part.job"), "part\r\n");
}

}  // namespace
}  // namespace brenmox
