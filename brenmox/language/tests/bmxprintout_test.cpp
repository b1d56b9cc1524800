/*
 * Drives a report renderer through whole documents and compares what comes out exactly. Printer
 * documents are judged by the trace of calls a recording host collects, text and HTML documents by
 * the bytes on disk. A document goes through NewDocument, InitDocument, printing and EndDocument
 * in that order; the page settings are given before InitDocument, which works out margins and
 * sizes from them. The expected coordinates rest on the host's character cell, 10 units wide and
 * 20 high. Saved states, box lines and rest jobs go to the stack of the session's services, so
 * saves and restores must pair up.
 */
#include "brenmox/language/bmxprintout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/language/tests/bmxprinthost.h"

namespace brenmox {
namespace {

using TPrnTrace = std::vector<std::string>;

// The expected HTML documents start with these bytes, CR LF line ends included. A change to the
// renderer's header must be made here too, or the HTML comparisons fail together.
const char* const HtmlHead =
    "<html>\r\n<head>\r\n  <meta http-equiv=\"content-type\" content=\"text/html; charset=ISO-8859-1\">\r\n"
    "</head>\r\n<body>\r\n";

// Runs xmllint's HTML parser over a file: its complaints, empty when none.
std::string HtmlLintErrors(const std::string& path) {
  // The redirection brings xmllint's complaints from stderr into the pipe, where they can be read.
  // The single quotes keep a path with blanks in one argument.
  const std::string command = "xmllint --html --noout '" + path + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A failing exit status without output gets a text of its own, since the callers take an empty
    // string to mean that the document passed.
    if (pclose(pipe) != 0 && out.empty()) out = "xmllint failed";
  }
  return out;
}

// Gives each test a fresh renderer on a page of 1000 by 600 units, with three fonts, but with no
// document started. Tests that need other settings change them before they start a document.
class PrintOut : public ::testing::Test {
protected:
  PrintOut() : Services(1), Out(1, Services) {
    Out.Params().PageWidth = 1000;
    Out.Params().PageLength = 600;
    Out.Fonts() = {testing::MakeFont("h1", "Arial", 9, true), testing::MakeFont("n1", "Times", 12), testing::MakeFont("h2", "Verdana", 18)};
  }
  void StartPrinter() {
    ASSERT_EQ(Out.NewDocument(tofPrinter, ""), 0);
    Out.InitDocument(0);
    // Taking the trace empties it, so the calls made while the document starts do not show up in
    // what a test compares later.
    Host.Take();
  }
  // The order of these members matters: Out is built on Services, so Services must come before it.
  // Destruction runs the other way, so the host and the services outlast the renderer.
  testing::TRecordingHost Host;
  TBmxServices Services;
  TBmxPrintOut Out;
};

TEST_F(PrintOut, PrintsSegmentsWithBlanksForCaretsAndSwitchesFontsMidLine) {
  StartPrinter();
  std::u16string text = u"a^b";
  // Code 26 starts a font switch. The next unit is the length of the name, here 2, so "n1" is
  // taken as the name and "cd" is printed as text.
  text += char16_t(26);
  text += char16_t(2);
  text += u"n1cd";
  // Codes 6 and 7 switch bold on and off. Each code ends the segment before it, which is why "cd"
  // and "e" arrive as separate PrintXY calls.
  text += char16_t(6);
  text += u"e";
  text += char16_t(7);
  Out.Print(text);
  EXPECT_EQ(Host.Take(), (TPrnTrace{"PrintXY 0,0 'a b'", "SetFont Times 12 000", "PrintXY 30,0 'cd'", "SetBold 1",
                                 "PrintXY 50,0 'e'", "SetBold 0"}));
  // Six printed characters of 10 units each; the control codes and the font name take no room.
  EXPECT_EQ(Out.PageValues().X, 60);
  EXPECT_EQ(Out.CurrentFontName(), "n1");
  EXPECT_EQ(Out.FontSizeValue(), 68);  // 12 points times 5.7
  // A font switch cut off at the end of the text switches to nothing.
  std::u16string cut = u"x";
  // The code announces a name of 9 characters, but only "h" follows. The "x" before it is still
  // printed, and the font stays as it was.
  cut += char16_t(26);
  cut += char16_t(9);
  cut += u"h";
  Out.Print(cut);
  EXPECT_EQ(Host.Take(), (TPrnTrace{"PrintXY 60,0 'x'"}));
  EXPECT_EQ(Out.CurrentFontName(), "n1");
}

// From x 960 on a page 1000 wide there are 40 units left, room for four characters of 10. The rest
// is dropped, not wrapped.
TEST_F(PrintOut, CutsPrintedTextToTheRoomLeftOnTheLine) {
  StartPrinter();
  Out.GotoNormXY(960, 0);
  Out.Print(u"abcdef");
  EXPECT_EQ(Host.Take(), (TPrnTrace{"PrintXY 960,0 'abcd'"}));
}

TEST_F(PrintOut, MapsReportUnitsToTenthsOfMillimetresAtTheHostsResolution) {
  // Both settings must come before StartPrinter, because the left margin is computed when the
  // document starts: an offset of 5 at 10 units each gives 50.
  Out.SetMMValue(10);
  Out.Params().PageOffset = 5;
  StartPrinter();
  EXPECT_EQ(Out.PageValues().LeftMargin, 50);
  // GotoXY multiplies by the mapping value and WhereX and WhereY divide again, so 3,4 becomes
  // 30,40 and reads back as 3,4. X does not include the left margin of 50.
  Out.GotoXY(3, 4);
  EXPECT_EQ(Out.PageValues().X, 30);
  EXPECT_EQ(Out.PageValues().Y, 40);
  EXPECT_EQ(Out.WhereX(), 3);
  EXPECT_EQ(Out.WhereY(), 4);
  // Character cells without a mapping value; huge values stop at 32767.
  Out.SetMMValue(0);
  Out.GotoXY(3, 4);
  EXPECT_EQ(Out.PageValues().X, 30);
  EXPECT_EQ(Out.PageValues().Y, 80);
  // Both directions are tried because a plain cast to 16 bits would turn 1 << 40 into 0 instead of
  // stopping at the ends of the range.
  Out.GotoXY(int64_t(1) << 40, -(int64_t(1) << 40));
  EXPECT_EQ(Out.PageValues().X, 32767);
  EXPECT_EQ(Out.PageValues().Y, -32768);
}

TEST_F(PrintOut, BreaksPagesAndColumns) {
  Out.Params().MarginTop = 1;
  StartPrinter();
  EXPECT_EQ(Out.PageValues().TopMargin, 20);
  Out.DoStartPage(0);
  Out.Print(u"L");
  // The second of two columns starts at half the page width, 1000 / 2 = 500, and goes back up to
  // the top margin, so "R" stands level with "L".
  Out.BeginNextColumn(2);
  Out.Print(u"R");
  EXPECT_EQ(Host.Take(), (TPrnTrace{"PrintXY 0,20 'L'", "PrintXY 500,20 'R'"}));
  Out.DoSetLine(29);
  EXPECT_FALSE(Out.EndOfPage(1));
  EXPECT_TRUE(Out.EndOfPage(2));
  // The footer moves to y 600, where any further line would be past the end. EndOfPage therefore
  // answers false until EndFooter, or printing the footer would itself ask for a new page.
  Out.StartFooter();
  EXPECT_EQ(Out.PageValues().Y, 600);
  EXPECT_FALSE(Out.EndOfPage(5));
  Out.EndFooter();
  EXPECT_TRUE(Out.EndOfPage(1));
  Out.RenderNewLine();
  EXPECT_EQ(Out.PageValues().X, 0);
  EXPECT_EQ(Out.PageValues().Y, 620);
  EXPECT_EQ(Out.LineCounter(), 1);
}

TEST_F(PrintOut, DrawsABoxWhoseFullLineStopsAtTheFirstVerticalLine) {
  StartPrinter();
  Out.GotoNormXY(0, 100);
  // DoVL only records a line, half a character right of the cursor, and moves on by one character.
  // The three lines lie at x 5, 205 and 405 and are drawn by ExitVLines.
  Out.DoVL();
  Out.GotoNormXY(200, 100);
  Out.DoVL();
  Out.GotoNormXY(400, 100);
  Out.DoVL();
  Out.GotoNormXY(20, 100);
  // The line runs half a character below the cursor, at y 105. A count of 0 means a full line,
  // which starts at x 20 and ends at the next vertical line, 205; the cursor goes on from 210.
  EXPECT_EQ(Out.HLine(0), 105);
  EXPECT_EQ(Out.PageValues().X, 210);
  EXPECT_EQ(Out.PageValues().Y, 110);
  // A second line close below the first reuses its y.
  Out.GotoNormXY(210, 108);
  // Computed afresh, the y would be 108 + 5 = 113; it stays 105 so that both pieces meet. Five
  // characters from 210 end at 260, and the start is drawn back to the vertical line at 205.
  EXPECT_EQ(Out.HLine(5), 105);
  Out.ExitVLines();
  EXPECT_EQ(Host.Take(), (TPrnTrace{"MoveTo 20,105", "LineTo 205,105", "MoveTo 205,105", "LineTo 260,105",
                                 "MoveTo 5,100", "LineTo 5,107", "MoveTo 205,100", "LineTo 205,107",
                                 "MoveTo 405,100", "LineTo 405,107"}));
  EXPECT_EQ(Out.Box().Count, 0);
}

TEST_F(PrintOut, KeepsAtMostOneHundredVerticalLines) {
  StartPrinter();
  // The cursor moves 10 units each time, so line i lies at i * 10 + 5. The last one kept, index
  // 99, is at 995, and 101 moves end at 1010.
  for (int i = 0; i < 101; ++i) Out.DoVL();
  EXPECT_EQ(Out.Box().Count, 100);
  EXPECT_EQ(Out.Box().LineX[99], 995);
  EXPECT_EQ(Out.PageValues().X, 1010);  // the 101st still moved on
  Out.DoVL();                            // a line at an x it already has
  EXPECT_EQ(Out.Box().Count, 100);
}

TEST_F(PrintOut, SavesAndRestoresItsStateOnTheSessionStack) {
  StartPrinter();
  Out.GotoNormXY(70, 90);
  Out.SaveState();
  // Cursor, fonts and page settings are all spoiled here, so each has to come back from the saved
  // state and cannot simply have been left alone.
  Out.GotoNormXY(1, 2);
  Out.Fonts().clear();
  Out.Params().PageWidth = 5;
  Out.RestoreState();
  EXPECT_EQ(Out.PageValues().X, 70);
  EXPECT_EQ(Out.PageValues().Y, 90);
  EXPECT_EQ(Out.Fonts().size(), 3u);
  // FindFont counts from 1 and ignores case: "H2" finds "h2", the third font.
  EXPECT_EQ(Out.FindFont("H2"), 3);
  EXPECT_EQ(Out.Params().PageWidth, 1000);

  TBmxCheckSet set;
  set.Slots[0] = 2;
  Out.PushCheck(set);
  EXPECT_EQ(Out.CheckSet().Empty, 0);
  Out.PopCheck();
  EXPECT_EQ(Out.CheckSet().Empty, 1);

  // Rest jobs park on the session's stack, nested saves coming back in turn.
  TBmxRestJob& job = Out.RestJobs()[3];
  job.Active = job.Bold = true;
  job.FontName = "n1";
  job.Text = u"rest \u00e4 of the block";
  job.Pending = u"p";
  // Saving also empties the jobs, so a nested block starts with none active. That is why
  // TestRestJob answers false right after it.
  Out.SaveRestJobs();
  EXPECT_FALSE(Out.TestRestJob());
  EXPECT_FALSE(Services.GetStack().IsEmpty());
  Out.RestJobs()[19].Active = true;
  Out.SaveRestJobs();
  // The last save comes back first: job 19 returns while job 3 is still on the stack, and the next
  // restore puts job 3 back and clears job 19.
  Out.RestoreRestJobs();
  EXPECT_TRUE(Out.RestJobs()[19].Active);
  EXPECT_FALSE(Out.RestJobs()[3].Active);
  Out.RestoreRestJobs();
  EXPECT_FALSE(Out.RestJobs()[19].Active);
  const TBmxRestJob& back = Out.RestJobs()[3];
  EXPECT_TRUE(back.Active && back.Bold && !back.Italic && !back.Underline);
  EXPECT_EQ(back.FontName, "n1");
  EXPECT_EQ(back.Text, u"rest \u00e4 of the block");
  EXPECT_EQ(back.Pending, u"p");
  EXPECT_TRUE(Services.GetStack().IsEmpty());
  EXPECT_THROW(Out.RestoreRestJobs(), EBmxStackError);
  // Unpaired pops are the caller's fault and say so.
  EXPECT_THROW(Out.RestoreState(), EBmxStackError);
}

TEST_F(PrintOut, SavedBoxLinesReopenAtTheCurrentLine) {
  StartPrinter();
  Out.GotoNormXY(0, 100);
  Out.DoVL();
  Out.DoVL();
  // Saving empties the box, so that a new one can be started in between. The host's calls up to
  // the restore are not part of this test and are dropped below.
  Out.SaveLines();
  EXPECT_EQ(Out.Box().Count, 0);
  Out.GotoNormXY(0, 300);
  Host.Take();
  // With true, the restored lines start at the current y of 300 instead of the 100 they were
  // recorded at.
  Out.RestoreLines(true);
  ASSERT_EQ(Out.Box().Count, 2);
  EXPECT_EQ(Out.Box().StartY[1], 300);
  EXPECT_TRUE(Services.GetStack().IsEmpty());
}

TEST_F(PrintOut, MeasuresByHalvingWithTheSameResultAsOneCharacterAtATime) {
  StartPrinter();
  const std::u16string text(500, u'w');
  // The widths cover negative and zero, both sides of one character (9, 10, 11) and both sides of
  // the whole text, which is 500 * 10 = 5000 wide.
  for (int32_t width : {-5, 0, 9, 10, 11, 1234, 4999, 5000, 6000}) {
    testing::TRecordingHost::WidthCalls = 0;
    const std::u16string cut = Out.CutStringToWidth(text, width);
    // The slow way to the same answer: take characters off until the rest fits, but keep at least
    // one. Width 1234 leaves 123 characters; -5, 0 and 9 leave one.
    size_t expected = text.size();
    while (expected > 1 && int32_t(expected) * 10 > width) --expected;
    EXPECT_EQ(cut.size(), expected) << width;
    // Halving 500 characters takes about 9 measurements, so 12 leaves a little slack, while
    // measuring one character at a time would need hundreds.
    EXPECT_LE(testing::TRecordingHost::WidthCalls, 12) << width;
  }
}

TEST_F(PrintOut, TwoRenderersKeepTheirOwnCursor) {
  TBmxServices otherServices(2);
  auto other = std::make_unique<TBmxPrintOut>(2, otherServices);
  other->Params() = Out.Params();
  StartPrinter();
  other->InitDocument(0);
  TBmxPrintOutEvents mine(Out), theirs(*other);
  EXPECT_EQ(mine.GotoXY(3, 4), 0);
  EXPECT_EQ(theirs.GotoXY(7, 1), 0);
  // Packs both coordinates into one number, so 3,4 reads as 34 and the other renderer's 7,1 as 71.
  EXPECT_EQ(mine.WhereX() * 10 + mine.WhereY(), 34);
  EXPECT_EQ(mine.NameCheck(u"H2"), 1);  // the report's fonts are its names
  EXPECT_EQ(mine.NameCheck(u"h9"), 0);
  EXPECT_EQ(theirs.WhereX() * 10 + theirs.WhereY(), 71);
  // The events object works on the renderer it was given, so theirs must not be called after this.
  // The first renderer has to keep its cursor when the other one goes.
  other.reset();
  EXPECT_EQ(mine.WhereX(), 3);
}

TEST(PrintOutSessions, EachSolverAsksItsOwnRenderer) {
  testing::TRecordingHost host;
  testing::TTestSession first, second;
  TBmxPrintOut outFirst(1, *first.GetServices()), outSecond(2, *second.GetServices());
  for (TBmxPrintOut* out : {&outFirst, &outSecond}) {
    out->Params().PageWidth = 1000;
    out->Params().PageLength = 600;
    out->InitDocument(0);
  }
  TBmxPrintOutEvents eventsFirst(outFirst), eventsSecond(outSecond);
  first.Solver().SetEvents(&eventsFirst);
  second.Solver().SetEvents(&eventsSecond);
  // Compiles and evaluates an expression in the given session. The cursor functions in it are
  // answered by the events object set on that session's solver.
  auto eval = [](testing::TTestSession& s, const char16_t* text) {
    std::string code;
    EXPECT_EQ(s.Compile(text, code), 0);
    TBmxVariant value;
    EXPECT_EQ(s.Eval(code, value), 0);
    return BmxVariantGetInt64(value);
  };
  EXPECT_EQ(eval(first, u"GotoXY(3, 4)"), 0);
  EXPECT_EQ(eval(second, u"GotoXY(8, 2)"), 0);
  // Read only after both sessions have moved, so a cursor shared between them would show the
  // second position, 82, here.
  EXPECT_EQ(eval(first, u"WhereX * 10 + WhereY"), 34);
  EXPECT_EQ(eval(second, u"WhereX * 10 + WhereY"), 82);
  EXPECT_EQ(outFirst.PageValues().X, 30);
  // The events objects are destroyed before the sessions, which were declared earlier, so the
  // solvers must let go of them first.
  first.Solver().SetEvents(nullptr);
  second.Solver().SetEvents(nullptr);
}

TEST_F(PrintOut, WritesPlainTextWithMarginsAndWithoutMarkup) {
  const std::string path = testing::TempReportPath("plain.txt");
  Out.Params().PageOffset = 3;
  ASSERT_EQ(Out.NewDocument(tofAnsiText, path), 0);
  Out.InitDocument(0);
  Out.Print(u"ab");
  Out.RenderNewLine();
  std::u16string styled = u"c";
  styled += char16_t(6);
  styled += u"d\u00e4";
  styled += char16_t(7);
  Out.Print(styled);
  ASSERT_EQ(Out.EndDocument(), 0);
  EXPECT_EQ(testing::ReadWholeFile(path), "   ab\r\n   cd\xe4");
  EXPECT_TRUE(Host.Take().empty());  // a file document calls no host

  ASSERT_EQ(Out.NewDocument(tofOemText, path), 0);
  Out.InitDocument(0);
  Out.Print(u"\u00e4");
  ASSERT_EQ(Out.EndDocument(), 0);
  // The same character is byte 84 in the OEM character set, so the two text formats must not share
  // one conversion.
  EXPECT_EQ(testing::ReadWholeFile(path), "   \x84");
}

TEST_F(PrintOut, WritesTheEmptyHtmlDocument) {
  const std::string path = testing::TempReportPath("empty.html");
  ASSERT_EQ(Out.NewDocument(tofHtml, path), 0);
  Out.InitDocument(0);
  ASSERT_EQ(Out.EndDocument(), 0);
  EXPECT_EQ(testing::ReadWholeFile(path), std::string(HtmlHead) + "</body>\r\n</html>\r\n");
  EXPECT_EQ(HtmlLintErrors(path), "");
}

TEST_F(PrintOut, WritesFontTagsOncePerFontWithRelativeSizes) {
  const std::string path = testing::TempReportPath("fonts.html");
  Out.Fonts().push_back(testing::MakeFont("q", "A\"B<C", 12));
  ASSERT_EQ(Out.NewDocument(tofHtml, path), 0);
  Out.InitDocument(0);
  Out.SetFont("h1", true);
  Out.SetFont("H1", true);  // the same font again
  Out.Print(u"x");
  Out.SetFont("n1", true);
  Out.SetFont("h2", true);
  Out.SetFont("unknown", true);
  Out.RenderNewLine();
  Out.SetFont("q", true);
  ASSERT_EQ(Out.EndDocument(), 0);
  // Sizes are relative to 12 points: 9 gives -1, 12 gives +0 and 18 gives +2. To keep the tags
  // nested, </b> is written before </font>, and bold, still on, opens again outside the next font.
  // The repeated "H1" and the unknown name write no tags, and the quote and the < in a font name
  // are escaped.
  EXPECT_EQ(testing::ReadWholeFile(path), std::string(HtmlHead) +
                                     "<font face=\"Arial\" size=\"-1\"><b>x</b></font><b>"
                                     "<font face=\"Times\" size=\"+0\"></font><font face=\"Verdana\" size=\"+2\">"
                                     "<br>\r\n</font><font face=\"A&quot;B&lt;C\" size=\"+0\"></font></b>"
                                     "</body>\r\n</html>\r\n");
  EXPECT_EQ(HtmlLintErrors(path), "");
}

TEST_F(PrintOut, LiteralReportTextReachesHtmlAsWritten) {
  const std::string path = testing::TempReportPath("literal.html");
  ASSERT_EQ(Out.NewDocument(tofHtml, path), 0);
  Out.InitDocument(0);
  Out.Print(u"<hr>");
  ASSERT_EQ(Out.EndDocument(), 0);
  EXPECT_EQ(testing::ReadWholeFile(path), std::string(HtmlHead) + "<hr></body>\r\n</html>\r\n");
  // Printed text may carry markup on purpose, so Print does not escape it. Text that must show up
  // as it stands has to go through HtmlEscapeData.
  EXPECT_EQ(HtmlEscapeData(u"<a href=\"x\">&'"), u"&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

TEST_F(PrintOut, EachDocumentStartsFromItsOwnPageSettingsWhateverCameBefore) {
  const std::string path = testing::TempReportPath("page.html");
  // Starts a document of the format: a printer without a file name.
  auto start = [&](TBmxOutputFormat format) {
    ASSERT_EQ(Out.NewDocument(format, format == tofPrinter ? "" : path), 0);
    Out.InitDocument(0);
    Host.Take();
  };
  // Both orders are run because settings could leak from a printer document into a file or the
  // other way round.
  for (const bool printerFirst : {true, false}) {
    SCOPED_TRACE(printerFirst ? "printer, then HTML" : "HTML, then printer");
    const TBmxOutputFormat first = printerFirst ? tofPrinter : tofHtml;
    const TBmxOutputFormat second = printerFirst ? tofHtml : tofPrinter;
    start(first);
    // The first report makes the page its own: millimetres, another size
    // and offset, bold to the end.
    Out.SetMMValue(5);
    Out.SetPageWidth(300, false);
    Out.SetPageLength(200, false);
    Out.SetPageOffset(4, false);
    Out.BeginBold();
    // 300 report units at the mapping value of 5 make 1500. EndDocument must then bring back the
    // 1000, 600 and 0 that stood before the document.
    EXPECT_EQ(Out.PageValues().PageWidth, 1500);
    ASSERT_EQ(Out.EndDocument(), 0);
    EXPECT_FALSE(Out.IsOnPage());
    EXPECT_EQ(Out.Params().PageWidth, 1000);
    EXPECT_EQ(Out.Params().PageLength, 600);
    EXPECT_EQ(Out.Params().PageOffset, 0);

    start(second);
    EXPECT_EQ(Out.PageValues().PageWidth, 1000);
    EXPECT_EQ(Out.PageValues().PageLength, 600);
    EXPECT_EQ(Out.PageValues().LeftMargin, 0);
    // With the mapping value of 5 left over, this would give 15,10 instead of 30,40.
    Out.GotoXY(3, 2);  // character cells again
    EXPECT_EQ(Out.PageValues().X, 30);
    EXPECT_EQ(Out.PageValues().Y, 40);
    Out.GotoNormXY(0, 0);
    // Bold was never switched off in the first document. The call must still reach the output
    // here, which it would not if the renderer took bold to be on already.
    Out.BeginBold();
    Out.Print(u"x");
    ASSERT_EQ(Out.EndDocument(), 0);
    if (second == tofPrinter) {
      EXPECT_EQ(Host.Take(), (TPrnTrace{"SetBold 1", "PrintXY 0,0 'x'", "EndPrinting"}));
    } else {
      EXPECT_EQ(testing::ReadWholeFile(path), std::string(HtmlHead) + "<b>x</b></body>\r\n</html>\r\n");
    }
  }
}

TEST_F(PrintOut, AFileThatCannotBeMadeIsAnErrorAndTheOldFileStaysUntilTheEnd) {
  const std::string missing = testing::TempReportPath("no-such-dir/report.txt");
  EXPECT_EQ(Out.NewDocument(tofAnsiText, missing), -3);
  EXPECT_EQ(Services.GetLastErrorNumber(), -3);  // kept negated
  EXPECT_EQ(Services.GetLastErrorDetail(), missing);
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string path = testing::TempReportPath("kept.txt");
  { std::FILE* f = std::fopen(path.c_str(), "wb"); std::fputs("old", f); std::fclose(f); }
  // The document is written beside its target under the name with ".~tmp" added and takes the
  // target's place in EndDocument.
  ASSERT_EQ(Out.NewDocument(tofAnsiText, path), 0);
  Out.InitDocument(0);
  Out.Print(u"new");
  EXPECT_EQ(testing::ReadWholeFile(path), "old");  // a report killed now leaves the old file
  ASSERT_EQ(Out.EndDocument(), 0);
  EXPECT_EQ(testing::ReadWholeFile(path), "new");
  EXPECT_FALSE(std::filesystem::exists(path + ".~tmp"));

  // A target that cannot be replaced fails the end, and nothing is left over.
  const std::string dir = testing::TempReportPath("adir");
  std::filesystem::create_directories(dir);
  // Starting succeeds although the target is a directory, because only the temporary file is
  // opened now. The failure comes when that file should replace the directory.
  ASSERT_EQ(Out.NewDocument(tofAnsiText, dir), 0);
  EXPECT_NE(Out.EndDocument(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(std::filesystem::exists(dir + ".~tmp"));
}

TEST(PrintOutDefaults, NoCallbackIsEverNull) {
  // The callbacks are shared by the whole process, so the test puts the defaults in place itself
  // instead of relying on what ran before.
  ResetPrintCallbacks();
  const TBmxPrintCallbacks& c = GetPrintCallbacks();
  int32_t w = 0, h = 0;
  c.GetPageSizeFunc(&w, &h);
  EXPECT_EQ(w, 10000);
  EXPECT_EQ(h, 10000);
  c.GetResolutionFunc(&w, &h);
  EXPECT_EQ(w, 254);
  // A length of -1 measures the whole text up to its zero. The default cell is 1 by 1, which is
  // why "hello" later moves the cursor to 5.
  c.GetTextSizeFunc(u"abc", -1, &w, &h);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(c.BeginPrintingFunc(), 0);
  EXPECT_EQ(c.MoveToFunc(1, 2), 0);
  EXPECT_EQ(c.SetBold(1), 0);
  // A renderer on the defaults prints without a host.
  TBmxServices services(1);
  TBmxPrintOut out(1, services);
  out.Params().PageWidth = 100;
  ASSERT_EQ(out.NewDocument(tofPrinter, ""), 0);
  out.InitDocument(0);
  out.Print(u"hello");
  EXPECT_EQ(out.PageValues().X, 5);
  out.HLine(0);
  EXPECT_EQ(out.EndDocument(), 0);
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

std::string LinkedPicture(const std::string& name) {
  // Two bytes of kind and two of name length, low byte first, then the name. The high length byte
  // is fixed at 0, so names must stay below 256 bytes.
  std::string blob = {1, 0, char(name.size()), 0};  // odd kind: a BMP file
  return blob + name;
}

TEST_F(PrintOut, DrawsEmbeddedAndLinkedPicturesOnlyFromInsideTheBlobDirectory) {
  const std::string dir = testing::TempReportPath("blobs");
  std::filesystem::create_directories(dir + "/sub");
  for (const char* name : {"/pic.bmp", "/sub/pic.bmp"}) {
    std::FILE* f = std::fopen((dir + name).c_str(), "wb");
    std::fputs("BMxyz", f);
    std::fclose(f);
  }
  { std::FILE* f = std::fopen(testing::TempReportPath("outside.bmp").c_str(), "wb"); std::fputs("secret", f); std::fclose(f); }
  StartPrinter();
  Out.GotoNormXY(40, 60);
  // An even kind holds the picture itself: JPG (kind 12) is format 6.
  EXPECT_TRUE(Out.PrintPicture(std::string{12, 0} + "jpegdata", dir, 100, 0));
  // The 8 is the number of picture bytes after the kind, "jpegdata". The height passed as 0 comes
  // out as 100.
  EXPECT_EQ(Host.Take(), (TPrnTrace{"DrawPicture 8 6 40,60 100x100"}));
  struct TCase {
    std::string Stored;
    bool Drawn;
  };
  // Both slashes separate directories. Names that climb out, even after first going down into sub,
  // and names with a root or a drive are refused. The picture outside really exists, so a refusal
  // there is not just a missing file.
  const std::vector<TCase> cases = {
      {"pic.bmp", true},          {"sub/pic.bmp", true},          {"sub\\pic.bmp", true},
      {"../outside.bmp", false},  {"sub/../../outside.bmp", false}, {"..\\outside.bmp", false},
      {testing::TempReportPath("outside.bmp"), false}, {"\\outside.bmp", false}, {"C:outside.bmp", false},
      {"missing.bmp", false},     {"", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stored);
    EXPECT_EQ(Out.PrintPicture(LinkedPicture(c.Stored), dir, 50, 30), c.Drawn);
    EXPECT_EQ(Host.Take(), c.Drawn ? TPrnTrace{"DrawPicture 5 1 40,60 50x30"} : TPrnTrace{});
  }
  // Cut blobs draw nothing.
  EXPECT_FALSE(Out.PrintPicture(std::string{1}, dir, 50, 30));
  // The kind says that a name follows, but the blob ends in the middle of its length. The next one
  // has an even kind with no picture bytes behind it.
  EXPECT_FALSE(Out.PrintPicture(std::string{1, 0, 40}, dir, 50, 30));
  EXPECT_FALSE(Out.PrintPicture(std::string{2, 0}, dir, 50, 30));
  EXPECT_TRUE(Host.Take().empty());
}

}  // namespace
}  // namespace brenmox
