// Dot commands and reports without tables: compile-time defaults, run-time
// actions, text lines with "$" pieces, bands, fonts and HTML replacement,
// run as jobs into text files with the recording print host.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/bmxplreport.h"
#include "brenmox/language/tests/bmxprinthost.h"
#include "platform/text.h"

namespace brenmox {
namespace {

TTextList RpLines(const std::vector<std::string>& lines) {
  TTextList text;
  for (const std::string& l : lines) text.push_back({l, e_hard});
  return text;
}

class PlReports : public ::testing::Test {
protected:
  PlReports() : C(S.Session, *S.Services) {}
  // Compiles a report text (module mode off).
  int16_t CompileReport(const std::vector<std::string>& lines) {
    C.ClearCode();
    C.ModuleMode = false;
    return C.Compile(0, RpLines(lines), "test.job", mtProgram, ttMemory);
  }
  int16_t CompileModule(const std::vector<std::string>& lines) {
    C.ClearCode();
    C.ModuleMode = true;
    return C.Compile(0, RpLines(lines), "test.mod", mtProgram, ttMemory);
  }
  // Runs the compiled report into a text file: the file's content.
  std::string RunToFile(TBmxOutputFormat format = tofAnsiText, int16_t expected = 0) {
    const std::string path = testing::TempReportPath(format == tofHtml ? "report.html" : "report.txt");
    EXPECT_EQ(C.ExecuteJob("", path, format, nullptr, false), expected) << S.Services->GetLastErrorMsg();
    return testing::ReadWholeFile(path);
  }
  std::string Report(const std::vector<std::string>& lines) {
    const int16_t r = CompileReport(lines);
    EXPECT_EQ(r, 0) << S.Services->GetLastErrorMsg();
    return r == 0 ? RunToFile() : std::string();
  }
  int16_t ErrorLine() {
    std::string file;
    int32_t line = 0, column = 0;
    C.GetCompilerError(file, line, column);
    return int16_t(line);
  }
  int32_t ErrorColumn() {
    std::string file;
    int32_t line = 0, column = 0;
    C.GetCompilerError(file, line, column);
    return column;
  }
  testing::TRecordingHost Host;
  testing::TTestSession S;
  TBmxCompiler C;
};

TEST(PlDotCommands, CodesAndTheirLookup) {
  EXPECT_EQ(GetCountDotCommands(), 34);
  EXPECT_EQ(GetDotCommandName(1), "PA");
  EXPECT_EQ(GetDotCommandName(12), "GP");
  EXPECT_EQ(GetDotCommandName(34), "SV");
  EXPECT_EQ(GetDotCommandName(35), "");
  const std::pair<const char*, int32_t> cases[] = {
      {"pl", PL}, {"PAGE", PA}, {"Gp", GR}, {"EV", EVL}, {"df", dcDF}, {"sv", SV},
      {"X", _nothing}, {"", _nothing}, {"QQ", _nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPB(c.first), c.second) << c.first;
}

TEST_F(PlReports, DotLinesSetDefaultsWhileCompilingAndRunAgain) {
  // Several commands on one line, any case; the line's code runs it again.
  ASSERT_EQ(CompileReport({".pl 66, MT 3,rw 2", ".HE 1"}), 0) << S.Services->GetLastErrorMsg();
  EXPECT_EQ(C.GetDotParameter("PL"), 66);
  EXPECT_EQ(C.GetDotParameter(".MT"), 3);
  EXPECT_EQ(C.GetDotParameter("RW"), 2);
  EXPECT_EQ(C.GetDotParameter("HE"), 1);
  EXPECT_EQ(C.GetDotParameter("ZZ"), 0);
  EXPECT_NE(C.Dump().find(":9 '.pl 66, MT 3,rw 2'\n"), std::string::npos) << C.Dump();
  EXPECT_NE(C.Dump().find(":19\n"), std::string::npos);
  // Switches of the language: variable checks and strict types.
  ASSERT_EQ(CompileModule({".EC 1, SV 1"}), 0);
  EXPECT_EQ(C.GetDotParameter("EC"), 1);
  EXPECT_EQ(C.GetDotParameter("SV"), 1);
  ASSERT_EQ(CompileModule({".EC 0, SV 0"}), 0);
  EXPECT_EQ(C.GetDotParameter("SV"), 0);
  // Prefix matching of field names holds while its text compiles.
  ASSERT_EQ(CompileModule({".AK 1"}), 0);
  EXPECT_EQ(C.GetDotParameter("AK"), 0);
  // The solver's dot command reaches the same lines at run time.
  EXPECT_EQ(S.Solver().GetEvents().DotCommand(".PN 7"), 0);
  EXPECT_EQ(S.Solver().GetEvents().GetDotParameter("NB"), 1);
}

TEST_F(PlReports, DotLineErrors) {
  struct TCase {
    std::vector<std::string> Text;
    int16_t Error;
    int32_t Line, Column;
  };
  const std::vector<TCase> cases = {
      {{".report", ".XY 3"}, -82, 2, 2},            // no such command
      {{".report", ".X 5"}, -82, 2, 2},             // one letter, padded: none
      {{".report", ".PL 6, QQ"}, -82, 2, 8},        // the second command
      {{".report", ".PL 66 MT 3"}, -45, 2, 8},      // not separated by ","
      {{".PL 66 ; .. fine"}, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text.back());
    EXPECT_EQ(CompileReport(c.Text), c.Error);
    EXPECT_EQ(ErrorLine(), c.Line);
    EXPECT_EQ(ErrorColumn(), c.Column);
  }
  // At run time an unknown command is the session's last error and only
  // ends its own line.
  ASSERT_EQ(CompileModule({"var s = 'x'", "s := 'y'"}), 0);
  size_t column = 0;
  EXPECT_EQ(C.DoPunktBefehl(".QQ 1, PL 3", column, false), 82);
  EXPECT_EQ(S.Services->GetLastErrorNumber(), -82);
  ASSERT_EQ(C.Run(), 0);
}

TEST_F(PlReports, TextLinesPrintWithTheirPieces) {
  const std::string out = Report({".report", "!n = 6 * 7", "plain text", "value $n and $(n + 1) cost $$5",
                                  "$('a' + 'b')$n", ".NL", "joined ", "next"});
  // ".NL" drops the line feed still owed: the next line continues the line.
  EXPECT_EQ(out, "plain text\r\nvalue 42 and 43 cost $5\r\nab42joined \r\nnext\r\n");
  // A line without its own line break, or with the automatic line feed
  // off, joins the next with a blank.
  TTextList text = RpLines({".report", "one", "two"});
  text.front().Eol = e_hard;
  text.back().Eol = e_none;
  C.ClearCode();
  C.ModuleMode = false;
  ASSERT_EQ(C.Compile(0, text, "t.job", mtProgram, ttMemory), 0);
  EXPECT_EQ(RunToFile(), "one\r\ntwo ");
  // Turning the line feed on again puts one.
  EXPECT_EQ(Report({".report", ".AB 1", "a", "b", ".AB 0", "c"}), "a b \r\nc\r\n");
  ASSERT_EQ(CompileReport({".report", ".AB 1", ".AB 0"}), 0);
  EXPECT_NE(C.Dump().find(":27\n"), std::string::npos) << C.Dump();
  // A text line that needs no expression prints its source line by index.
  ASSERT_EQ(CompileReport({".report", "just this"}), 0);
  EXPECT_NE(C.Dump().find(":11 n0\n"), std::string::npos) << C.Dump();
}

TEST_F(PlReports, ReportStructureErrors) {
  struct TCase {
    std::vector<std::string> Text;
    int16_t Error;
    int32_t Line;
  };
  const std::vector<TCase> cases = {
      {{".report", ".data", ".header"}, -86, 3},       // bands out of order
      {{".prolog", ".report"}, -86, 2},                // report not on the first line
      {{".report", ".if 1 = 1", ".epilog", ".end"}, -86, 3},  // a block open
      {{".report", "costs 5$"}, -41, 2},               // "$" at the end of a line
      {{".report", ".font big Arial"}, -56, 2},       // no "="
      {{".report", ".setfont nothing"}, -50, 2},
      {{".report", "a $(nothing) b"}, -50, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text.back());
    EXPECT_EQ(CompileReport(c.Text), c.Error);
    EXPECT_EQ(ErrorLine(), c.Line);
  }
  // The 51st font (after the six defaults) does not fit the table.
  std::vector<std::string> fonts = {".report"};
  for (int i = 0; i < 45; ++i) fonts.push_back(".font x" + std::to_string(i) + "=Arial");
  EXPECT_EQ(CompileReport(fonts), -99);
}

TEST_F(PlReports, FontDefinitions) {
  struct TCase {
    const char* Definition;
    int16_t Result;
    const char* Face;
    int16_t Size;
    uint8_t Bold, Italic, Underline;
  };
  const TCase cases[] = {
      {"x= Courier New ", 0, "Courier New", 12, 0, 0, 0},
      {"x=Arial,10", 0, "Arial", 12, 0, 0, 0},  // no second comma: the size stays 12
      {"x=Arial,10,bi", 0, "Arial", 10, 1, 1, 0},
      {"x=Arial,9,FKU", 0, "Arial", 9, 1, 1, 1},
      {"x=Arial,bu", 0, "Arial", 12, 1, 0, 1},
      {"no font", 2, "", 0, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Definition);
    C.ClearFonts();
    EXPECT_EQ(C.InitFont(c.Definition), c.Result);
    if (c.Result != 0) continue;
    ASSERT_EQ(C.PrintOut().Fonts().size(), 1u);
    const TBmxFontEntry& f = C.PrintOut().Fonts()[0];
    EXPECT_STREQ(f.Key, "x");
    EXPECT_STREQ(f.Face, c.Face);
    EXPECT_EQ(f.Size, c.Size);
    EXPECT_EQ(f.Bold, c.Bold);
    EXPECT_EQ(f.Italic, c.Italic);
    EXPECT_EQ(f.Underline, c.Underline);
  }
  // The same name replaces its entry; another letter case is another font.
  C.ResetFonts();
  EXPECT_EQ(C.PrintOut().Fonts().size(), 6u);
  EXPECT_EQ(C.InitFont("n1=Arial,14"), 0);
  EXPECT_EQ(C.InitFont("N1=Arial,14"), 0);
  EXPECT_EQ(C.PrintOut().Fonts().size(), 7u);
  EXPECT_STREQ(C.PrintOut().Fonts()[2].Face, "Arial");
}

TEST_F(PlReports, HtmlReplacementAndFontsInAnHtmlReport) {
  EXPECT_EQ(C.ReplaceHTML("a <b>word</b> <i>x</i> <h1>T</h1>"),
            "a $(bold(1))word$(bold(0)) $(italic(1))x$(italic(0)) $(@h1)T$(@n1)");
  ASSERT_EQ(CompileReport({".report", ".HT 1", ".font big=Arial,18,b", "a <b>bold</b> word", "<big>Title</big>",
                           ".HT 0", "<b>as it is</b>"}),
            0)
      << S.Services->GetLastErrorMsg();
  const std::string html = RunToFile(tofHtml);
  EXPECT_NE(html.find("a <b>bold</b> word"), std::string::npos) << html;
  EXPECT_NE(html.find("<font face=\"Arial\" size=\"+2\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<b>as it is</b>"), std::string::npos) << html;
  // Statement lines keep their comparisons.
  EXPECT_EQ(Report({".report", ".HT 1", ".if 1 < 2 and 3 > 2", "yes", ".end"}), "yes\r\n");
}

TEST_F(PlReports, BandsHeadersFootersAndPages) {
  // Pages of 6 lines; the footer takes one of them.
  const std::string out = Report({".report", ".PL 6", ".prolog", "!i = 0", ".while i < 7", "line $i", "!i = i + 1",
                                  ".end", ".header", "-- head --", ".footer", "-- foot --", ".epilog", "done"});
  EXPECT_EQ(out,
            "-- head --\r\nline 0\r\nline 1\r\nline 2\r\nline 3\r\n-- foot --\r\n"
            "-- head --\r\nline 4\r\nline 5\r\nline 6\r\ndone\r\n-- foot --\r\n");
  // One page break a page: begun and ended through the host.
  int begun = 0, ended = 0;
  for (const std::string& l : Host.Take()) {
    begun += l == "BeginPage";
    ended += l.rfind("EndPage", 0) == 0;
  }
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(ended, 2);
  // A page break by command, with a form feed in the text.
  EXPECT_EQ(Report({".report", ".FF 1", "a", ".PA", "b"}), "a\r\n\fb\r\n");
  // A header that waits for the first record prints at once without data.
  EXPECT_EQ(Report({".report", ".HE 1", ".prolog", "p", ".header", "H"}), "p\r\n");
}

TEST_F(PlReports, ColumnsAndPageCommandsOnThePrinter) {
  // Two columns on pages of three lines: the second column starts at the
  // top, half a page to the right; the page ends after both.
  ASSERT_EQ(CompileReport({".report", ".PL 3, RW 2", ".prolog", "l1", "l2", "l3", "l4", ".CP 2", ".CP 3", "l5", ".HL 0",
                           ".PN 9"}),
            0)
      << S.Services->GetLastErrorMsg();
  Host.Take();
  ASSERT_EQ(C.ExecuteJob("", "", tofPrinter, nullptr, false), 0) << S.Services->GetLastErrorMsg();
  std::vector<std::string> prints;
  int pages = 0, lines = 0;
  for (const std::string& l : Host.Take()) {
    if (l.rfind("PrintXY", 0) == 0) prints.push_back(l);
    pages += l.rfind("EndPage", 0) == 0;
    lines += l.rfind("LineTo", 0) == 0;
  }
  // Below "l4" two lines are left: "CP 2" keeps the page, "CP 3" makes a
  // new one.
  EXPECT_EQ(prints, (std::vector<std::string>{"PrintXY 0,0 'l1'", "PrintXY 0,20 'l2'", "PrintXY 0,40 'l3'",
                                              "PrintXY 500,0 'l4'", "PrintXY 0,0 'l5'"}));
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(C.GetDotParameter("PN"), 0);  // not a setting read back
  // Without "FL" the last page has no footer; without "HF" the next page
  // has no header.
  EXPECT_EQ(Report({".report", ".PL 4", ".prolog", ".FL 0", "a", ".header", "H", ".footer", "F"}), "H\r\na\r\n");
  EXPECT_EQ(Report({".report", ".PL 4", ".prolog", "a", ".HF 0", ".PA", "b", ".header", "H", ".footer", "F"}),
            "H\r\na\r\nF\r\nb\r\nF\r\n");
}

// Starts the compiled report again, once, when the run reaches a line.
struct TNestingHook : TBmxDebugHook {
  TBmxCompiler* C = nullptr;
  uint32_t Line = 0;
  std::string File;
  int16_t Result = 1;
  bool AtLine(uint16_t /*unit*/, uint32_t line) override {
    if (line != Line || Result != 1) return false;
    Result = 0;
    EXPECT_EQ(C->ExecuteJob("", "elsewhere.txt", tofAnsiText, nullptr, false), -82);
    Result = C->ExecuteJob("", "", tofAnsiText, nullptr, false);
    return false;
  }
};

TEST_F(PlReports, AJobInsideAJobPrintsIntoItsDocument) {
  C.DebugInfo = true;
  ASSERT_EQ(CompileReport({".report", "a", "b"}), 0);
  C.DebugInfo = false;
  TNestingHook hook;
  hook.C = &C;
  hook.Line = 3;
  C.SetDebugHook(&hook);
  EXPECT_EQ(RunToFile(), "a\r\na\r\nb\r\nb\r\n");
  EXPECT_EQ(hook.Result, 0);
  C.SetDebugHook(nullptr);
}

TEST_F(PlReports, StopEndsTheJob) {
  EXPECT_EQ(Report({".report", "a", ".ST", "b"}), "a\r\n");
  // The next job runs whole.
  EXPECT_EQ(Report({".report", "a", "b"}), "a\r\nb\r\n");
  // A document that cannot be made runs nothing.
  ASSERT_EQ(CompileReport({".report", "a"}), 0);
  EXPECT_EQ(C.ExecuteJob("", "/nonexistent-dir/report.txt", tofAnsiText, nullptr, false), -3);
  EXPECT_EQ(S.Services->GetLastErrorNumber(), -3);
  // A report of no bands and no tables is its prolog.
  ASSERT_EQ(CompileReport({".report", "x"}), 0);
  EXPECT_EQ(C.Bands()[plband::Prolog], 1);
  EXPECT_EQ(C.Bands()[plband::Start], 0);
}

// What the debugger hears of jobs; fails the run at a line when asked.
struct TJobHook : TBmxDebugHook {
  std::vector<std::string> Calls;
  uint32_t FailAt = 0;
  void JobStarts(bool pause) override { Calls.push_back(pause ? "starts, pausing" : "starts"); }
  void JobEnds() override { Calls.push_back("ends"); }
  bool AtLine(uint16_t /*unit*/, uint32_t line) override {
    if (line == FailAt) throw std::runtime_error("the host failed at line " + std::to_string(line));
    return false;
  }
};

TEST_F(PlReports, AJobTellsTheDebuggerItsPauseAndEndsWhateverHappens) {
  C.DebugInfo = true;
  ASSERT_EQ(CompileReport({".report", "a", "b"}), 0);
  C.DebugInfo = false;
  TJobHook hook;
  C.SetDebugHook(&hook);
  const std::string path = testing::TempReportPath("report.txt");
  EXPECT_EQ(C.ExecuteJob("", path, tofAnsiText, nullptr, true), 0);
  EXPECT_EQ(C.ExecuteJob("", path, tofAnsiText, nullptr, false), 0);
  EXPECT_EQ(hook.Calls, (std::vector<std::string>{"starts, pausing", "ends", "starts", "ends"}));
  // An exception from inside the job is error 123 with its message: the
  // session stack is as before, the debugger hears the end, and the next
  // job runs whole.
  hook.Calls.clear();
  hook.FailAt = 3;
  const auto depth = S.Services->GetStack().GetStackPosition();
  EXPECT_EQ(C.ExecuteJob("", path, tofAnsiText, nullptr, false), -123);
  EXPECT_EQ(S.Services->GetLastErrorNumber(), -123);
  EXPECT_NE(S.Services->GetLastErrorMsg().find("the host failed at line 3"), std::string::npos)
      << S.Services->GetLastErrorMsg();
  EXPECT_EQ(S.Services->GetStack().GetStackPosition(), depth);
  EXPECT_EQ(hook.Calls, (std::vector<std::string>{"starts", "ends"}));
  // The failed job's document is dropped: the file keeps the last job's
  // text and no half-written one stays beside it.
  EXPECT_EQ(testing::ReadWholeFile(path), "a\r\nb\r\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".~tmp"));
  hook.FailAt = 0;
  EXPECT_EQ(RunToFile(), "a\r\nb\r\n");
  C.SetDebugHook(nullptr);
}

}  // namespace
}  // namespace brenmox
