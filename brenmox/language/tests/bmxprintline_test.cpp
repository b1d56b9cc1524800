/*
 * Runs hand-built compiled report lines through DruckeZeile and compares what comes out: text file
 * content, HTML, or the callback trace of the recording host. Small builders encode constants,
 * fields, formats and loops as bytes, which lets tests damage a line at a chosen place. A document
 * has to be started and initialised before lines run; one helper does a whole file from start to
 * end, the other opens a printer document and drops its opening callbacks. Coordinates in the
 * traces follow from the host's metrics of 10 units a character and 20 a line. Several HTML tests
 * also call xmllint and python3, so both must be installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/language/bmxprintout.h"
#include "brenmox/language/tests/bmxprinthost.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using TLineTrace = std::vector<std::string>;

// Pieces of compiled report lines.
std::string RlLit(std::u16string_view text) {
  // The length counts UTF-16 units, not bytes, and goes low byte first like the units themselves.
  // u"ab" becomes 65, 2, 0, 97, 0, 98, 0.
  std::string code = {65, char(text.size() & 0xFF), char(text.size() >> 8)};
  for (char16_t c : text) {
    code += char(c & 0xFF);
    code += char(c >> 8);
  }
  return code;
}
// Two encodings: 0 to 255 take byte 68 and the value, while everything else, negatives included,
// takes byte 66 and eight bytes with the lowest first. RlInt(10) is 68, 10; RlInt(300) is 66, 44,
// 1 and six zero bytes.
std::string RlInt(int64_t n) {
  if (n >= 0 && n <= 255) return {68, char(n)};
  std::string code(1, char(66));
  // The cast to unsigned makes the shift bring in zero bits for negative numbers too, so the eight
  // bytes are the plain two's complement value.
  for (int i = 0; i < 8; ++i) code += char(uint64_t(n) >> (8 * i) & 0xFF);
  return code;
}
// The column takes two bytes, low byte first, so tests can name columns past 255: column 300 is
// 44, 1.
std::string RlField(uint8_t slot, uint16_t column) {
  return {char(185), char(slot), char(column & 0xFF), char(column >> 8)};
}
// Orders.Name over the link Customer: Customers.Name (slot 2, column 1).
std::string RlCustomerName() { return {char(254), 1, 1, 2, 0, 2, 1, 0}; }
// The tail is appended raw after the numbers, for a fill character or the "F" that asks for a
// decimal point. RlFmt('Y', 6, {}, ".") gives 'Y', 68, 6, '.'.
std::string RlFmt(char marker, int64_t width, std::vector<int64_t> numbers = {}, const std::string& tail = "") {
  std::string code(1, marker);
  code += RlInt(width);
  for (int64_t n : numbers) code += RlInt(n);
  return code + tail;
}

// Python's HTML parser over a file: the text it finds, every piece on a line.
std::string RlPythonHtmlText(const std::string& path) {
  // Reading as latin-1 accepts any byte, and convert_charrefs turns entities back into characters.
  // The path stands in single quotes, so it must not hold one itself. Standard error is joined in,
  // so a Python failure shows up in the result.
  const std::string command =
      "python3 -c 'import sys, html.parser\n"
      "class P(html.parser.HTMLParser):\n"
      "  def handle_starttag(self, tag, attrs): print(\"TAG\", tag)\n"
      "  def handle_data(self, data): print(\"DATA\", repr(data))\n"
      "p = P(convert_charrefs=True); p.feed(open(sys.argv[1], encoding=\"latin-1\").read())' '" +
      path + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// An empty result means that xmllint had nothing to complain about: --noout keeps the document
// itself out, and the messages on standard error are redirected into the pipe.
std::string RlHtmlLint(const std::string& path) {
  std::string out;
  if (FILE* pipe = popen(("xmllint --html --noout '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Sets up the shop tables, in which slot 1 holds the orders and slot 2 the customers, and a
// print-out whose events the session's solver calls. Tests change the page size through Params()
// before they start a document.
class PrintLine : public ::testing::Test {
protected:
  PrintLine() : Out(1, *Session.GetServices()), Events(Out) {
    testing::AddShopTables(Session, true);
    Out.Params().PageWidth = 1000;
    Out.Params().PageLength = 600;
    Session.Solver().SetEvents(&Events);
  }
  // The destructor body runs before the members go, so the solver lets go of its bare pointer
  // while Events still exists.
  ~PrintLine() override { Session.Solver().SetEvents(nullptr); }
  void StartPrinter() {
    ASSERT_EQ(Out.NewDocument(tofPrinter, ""), 0);
    Out.InitDocument(0);
    // Starting a document makes callbacks of its own; taking them here lets the tests compare the
    // trace of their lines alone.
    Host.Take();
  }
  // Runs the lines into a file of the format: the file's content.
  std::string ToFile(TBmxOutputFormat format, const std::vector<std::string>& lines, const std::string& name) {
    const std::string path = testing::TempReportPath(name);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns a string.
    EXPECT_EQ(Out.NewDocument(format, path), 0);
    Out.InitDocument(0);
    for (const std::string& line : lines) EXPECT_EQ(Out.DruckeZeile(line, nullptr, false), 0);
    // The document is ended before the file is read, so the content is complete.
    EXPECT_EQ(Out.EndDocument(), 0);
    return testing::ReadWholeFile(path);
  }
  // The order matters: the print-out takes the session's services and Events takes the print-out,
  // and destruction runs the other way round, with the printing callbacks reset last.
  testing::TRecordingHost Host;
  testing::TTestSession Session;
  TBmxPrintOut Out;
  TBmxPrintOutEvents Events;
};

TEST_F(PrintLine, AlignsAndFillsItemsInPlainText) {
  struct TCase {
    const char* Name;
    std::string Line;
    std::string Expected;
  };
  // Centring "Pen" in 7 puts two blanks on each side; in 6 three blanks are left over, one before
  // and two after, so the odd one goes right. Text longer than its width is cut. Reals show a
  // comma unless the tail holds "F": 10,500 with three decimals, but 10.50 with two and "F".
  const std::vector<TCase> cases = {
      {"number right in its width", RlField(1, 7) + RlFmt(':', 10), "         3"},
      {"text left with dots", RlField(1, 3) + RlFmt('Y', 6, {}, "."), "Pen..."},
      {"text right with underscores", RlField(1, 3) + RlFmt('Z', 6, {}, "_"), "___Pen"},
      {"centred, right first", RlField(1, 3) + RlFmt('X', 7), "  Pen  "},
      {"centred, one over", RlField(1, 3) + RlFmt('X', 6), " Pen  "},
      {"cut to its width", RlField(1, 3) + RlFmt(':', 2), "Pe"},
      {"real with the column's decimals", RlField(1, 1), "10,50"},
      {"real with two decimals and a point", RlField(1, 1) + RlFmt(':', 8, {2}, "F"), "   10.50"},
      {"real with the default separator", RlField(1, 1) + RlFmt(':', 8, {3}), "  10,500"},
      {"an expression", RlLit(u"ab") + RlFmt('Z', 4), "  ab"},
      {"a link chain", RlCustomerName() + RlFmt('Y', 7, {}, "_"), "Adams__"},
      {"a joined item", RlLit(u"a") + "+" + RlLit(u"b"), "ab"},
      {"a list item", RlLit(u"a") + "," + RlLit(u"b"), "a, b"},
      {"nothing items in between", RlLit(u"a") + "(" + std::string(1, char(164)) + "E?" + RlLit(u"b"), "ab"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The added "/" ends the line, which is where the "\r\n" in the file comes from.
    EXPECT_EQ(ToFile(tofAnsiText, {c.Line + "/"}, "align.txt"), c.Expected + "\r\n");
  }
}

TEST_F(PrintLine, RepeatedLinesWithSuppressionPrintBlanks) {
  // With "!" before the line's end, a line equal to the one before prints as blanks of the same
  // length: "Pen-x" turns into five. The third line differs and prints as it is. All three must
  // run in one document, as the comparison is with the previous line.
  const std::string line = RlField(1, 3) + "+" + RlLit(u"-x") + "!/";
  EXPECT_EQ(ToFile(tofAnsiText, {line, line, RlLit(u"z") + "!/"}, "dup.txt"), "Pen-x\r\n     \r\nz\r\n");
}

TEST_F(PrintLine, WritesHtmlCellsAndEscapesData) {
  const std::string content =
      ToFile(tofHtml, {RlField(1, 7) + RlFmt(':', 4) + "/", RlLit(u"<b>&\"q\"") + "/", RlField(1, 3) + RlFmt('Y', 5) + "/"},
             "cells.html");
  // Fill blanks have to survive in HTML, where runs of blanks collapse: the 3 in width 4 gets
  // three &nbsp; entities before it, and "Pen" in width 5 gets two after it.
  EXPECT_NE(content.find("&nbsp; &nbsp; &nbsp; 3<br>\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("&lt;b&gt;&amp;&quot;q&quot;<br>"), std::string::npos) << content;
  EXPECT_NE(content.find("Pen &nbsp; &nbsp; <br>"), std::string::npos) << content;
  EXPECT_EQ(RlHtmlLint(testing::TempReportPath("cells.html")), "");
  // Reads the page back with an independent parser: the data must come out as the original
  // characters, and its "<b>" must not count as a tag. The apostrophe at the end of the searched
  // text is the closing quote of Python's repr.
  const std::string parsed = RlPythonHtmlText(testing::TempReportPath("cells.html"));
  EXPECT_NE(parsed.find("<b>&\"q\"'"), std::string::npos) << parsed;
  EXPECT_EQ(parsed.find("TAG b\n"), std::string::npos) << parsed;
}

// Python's HTML parser over files: the text of each body, its line ends
// taken out, one file's a line.
std::vector<std::string> RlPythonBodyTexts(const std::vector<std::string>& paths) {
  // Text counts from the body tag on, so the head of the page stays out. close() makes the parser
  // hand over text it still holds back, and taking out the line ends keeps the output to one line
  // per file.
  std::string command =
      "python3 -c 'import sys, html.parser\n"
      "class P(html.parser.HTMLParser):\n"
      "  def handle_starttag(self, tag, attrs): self.body = getattr(self, \"body\", False) or tag == \"body\"\n"
      "  def handle_data(self, data): self.text = getattr(self, \"text\", \"\") + (data if getattr(self, \"body\", False) else \"\")\n"
      "for path in sys.argv[1:]:\n"
      "  p = P(convert_charrefs=True); p.feed(open(path, encoding=\"latin-1\").read()); p.close()\n"
      "  print(getattr(p, \"text\", \"\").replace(\"\\r\", \"\").replace(\"\\n\", \"\"))'";
  for (const std::string& path : paths) command += " '" + path + "'";
  command += " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  std::vector<std::string> texts;
  // Splits the output at its newlines. A file without text still gives an empty entry, so results
  // stay in step with the paths, while the final newline adds none.
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    texts.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return texts;
}

// The lines of an HTML report's body as shown: every ampersand must start
// one of the entities data is escaped to.
std::vector<std::string> RlShownBodyLines(const std::string& content) {
  std::vector<std::string> lines;
  const size_t from = content.find("<body>\r\n");
  const size_t to = content.find("</body>");
  // Without both body tags there is nothing to split, so the whole content goes into the failure
  // message and the result is empty.
  if (from == std::string::npos || to == std::string::npos) {
    ADD_FAILURE() << content;
    return lines;
  }
  // Eight is the length of "<body>\r\n", so the first line starts right after it.
  const std::string body = content.substr(from + 8, to - from - 8);
  // Each entity is decoded once, where it stands: "&amp;lt;" shows as "&lt;" and not as "<".
  const std::vector<std::pair<std::string, char>> entities = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}};
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\r\n", start);
    if (end == std::string::npos) end = body.size();
    std::string raw = body.substr(start, end - start);
    // Just one "<br>" at the end is taken as the line's own break; a tag elsewhere in the line
    // stays visible and fails the comparison.
    if (raw.size() >= 4 && raw.compare(raw.size() - 4, 4, "<br>") == 0) raw.resize(raw.size() - 4);
    std::string shown;
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] != '&') {
        shown += raw[i++];
        continue;
      }
      bool known = false;
      for (const auto& entity : entities)
        if (raw.compare(i, entity.first.size(), entity.first) == 0) {
          shown += entity.second;
          i += entity.first.size();
          known = true;
          break;
        }
      // The ampersand is still copied and passed over, since the loop would otherwise stay on it
      // forever.
      if (!known) {
        ADD_FAILURE() << "an ampersand without its entity in [" << raw << "]";
        shown += raw[i++];
      }
    }
    lines.push_back(shown);
    // Steps over both bytes of "\r\n"; after a last line without one, start lies past the body and
    // the loop ends.
    start = end + 2;
  }
  return lines;
}

TEST_F(PrintLine, WrapsHtmlOnTheShownTextNeverInsideAnEntity) {
  struct TCase {
    const char* Name;
    std::u16string Value;
    int16_t Characters;  // the page's width
    std::vector<std::string> Lines;
  };
  // Widths count shown characters, not bytes in the file: "a<" fills a page of two although it is
  // written as "a&lt;". With five characters "x < y && z > w" breaks at blanks, which are dropped:
  // "&& z" has four, and adding " >" would make six.
  const std::vector<TCase> cases = {
      {"hard cuts by two", u"a<b&c\"d'e>f", 2, {"a<", "b&", "c\"", "d'", "e>", "f"}},
      {"hard cuts by three", u"a<b&c\"d'e>f", 3, {"a<b", "&c\"", "d'e", ">f"}},
      {"hard cuts by four", u"a<b&c\"d'e>f", 4, {"a<b&", "c\"d'", "e>f"}},
      {"at blanks", u"x < y && z > w", 5, {"x < y", "&& z", "> w"}},
      {"after a hyphen", u"<<-&&", 3, {"<<-", "&&"}},
      {"all on one line", u"a<b&c\"d'e>f", 11, {"a<b&c\"d'e>f"}},
  };
  std::vector<std::string> paths, joined;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The host measures ten units for a character, so this gives a page exactly that many
    // characters wide.
    Out.Params().PageWidth = int16_t(10 * c.Characters);
    // Each case gets a file of its own, because all of them are read again after the loop.
    const std::string name = "wrap" + std::to_string(paths.size()) + ".html";
    const std::string content = ToFile(tofHtml, {RlLit(c.Value) + "/"}, name);
    EXPECT_EQ(RlShownBodyLines(content), c.Lines) << content;
    paths.push_back(testing::TempReportPath(name));
    joined.emplace_back();
    // Joins the expected lines without their breaks, to match the parser's text, from which line
    // ends are removed.
    for (const std::string& line : c.Lines) joined.back() += line;
  }
  // The files parse clean and read back as the values, less the blanks the
  // lines broke at.
  std::string lint;
  for (const std::string& path : paths) lint += RlHtmlLint(path);
  EXPECT_EQ(lint, "");
  // One Python run reads all the files; the texts come back in path order, so each is compared
  // with its own case.
  EXPECT_EQ(RlPythonBodyTexts(paths), joined);
}

TEST_F(PrintLine, WrapsAtBlanksAndHyphensAndCutsHard) {
  Out.Params().PageWidth = 100;  // ten characters
  struct TCase {
    const char* Name;
    std::string Line;
    TLineTrace Expected;
  };
  // "aaaa bbbb" has nine characters, and the blank it breaks at is not printed. The hyphen stays
  // on its line: "abc-", then the eleven letters left are cut after ten. After "xxxxx" five places
  // are free, but the twelve-letter word moves down whole before it is cut into ten and two.
  const std::vector<TCase> cases = {
      {"at a blank", RlLit(u"aaaa bbbb cccc"), {"PrintXY 0,0 'aaaa bbbb'", "PrintXY 0,20 'cccc'"}},
      {"hard cut", RlLit(u"abcdefghijklmno"), {"PrintXY 0,0 'abcdefghij'", "PrintXY 0,20 'klmno'"}},
      {"after a hyphen", RlLit(u"abc-defghijklmn"), {"PrintXY 0,0 'abc-'", "PrintXY 0,20 'defghijklm'",
                                                   "PrintXY 0,40 'n'"}},
      {"a long word after text moves whole", RlLit(u"xxxxx") + RlLit(u"abcdefghijkl"),
       {"PrintXY 0,0 'xxxxx'", "PrintXY 0,20 'abcdefghij'", "PrintXY 0,40 'kl'"}},
      {"line ends inside the text", RlLit(u"ab\r\ncd\ne"), {"PrintXY 0,0 'ab'", "PrintXY 0,20 'cd'", "PrintXY 0,40 'e'"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new document for each case puts the position back to 0,0, which the expected coordinates
    // assume.
    StartPrinter();
    EXPECT_EQ(Out.DruckeZeile(c.Line, nullptr, false), 0);
    EXPECT_EQ(Host.Take(), c.Expected);
  }
}

TEST_F(PrintLine, PlacesAlignedAndFilledItemsOnThePrinter) {
  StartPrinter();
  EXPECT_EQ(Out.DruckeZeile(RlField(1, 7) + RlFmt(':', 10) + RlField(1, 3) + RlFmt('Y', 6, {}, ".") + RlLit(u"|"), nullptr,
                            false),
            0);
  // Blank filling is done by position: the right-aligned 3 prints alone at x 90, the last place of
  // its ten. Dots have to be drawn, so "Pen..." goes out as one text at 100, and the bar follows
  // six characters on, at 160.
  EXPECT_EQ(Host.Take(), (TLineTrace{"PrintXY 90,0 '3'", "PrintXY 100,0 'Pen...'", "PrintXY 160,0 '|'"}));
}

TEST_F(PrintLine, AStopWithStatusThreeClearsTheStopRequestUnderTheStopCheck) {
  Out.Params().PageLength = 100;  // five lines
  // The bands of the new page stop the line with a status.
  struct TStop {
    TBmxPrintOut* Out;
    int16_t Status = 0;
  } stop{&Out};
  Out.SetNewPageCallback(
      [](void* context) {
        // The callback is a plain function pointer, so its state comes in through the context. The
        // page is started first and the status set afterwards, which leaves the running line with
        // a status to stop on.
        auto* s = static_cast<TStop*>(context);
        s->Out->DoStartPage(0);
        s->Out->SetStatus(s->Status);
      },
      &stop);
  struct TCase {
    const char* Name;
    bool StopCheck;
    int16_t Status;
    bool RequestAfter;
  };
  // Both conditions are needed to clear the request: status 3 and the stop check switched on. The
  // other three rows change one of them and must leave the request standing.
  const std::vector<TCase> cases = {
      {"status 3 under the stop check", true, 3, false},
      {"status 3 without the stop check", false, 3, true},
      {"another status under the stop check", true, 9, true},
      {"a line that ends well", true, 0, true},
  };
  std::string line;
  // Six printed lines on a page of five: the sixth needs a new page, and that calls the callback
  // in the middle of the line.
  for (int i = 0; i < 6; ++i) line += RlLit(u"r") + "/";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StartPrinter();
    Session.Solver().SetStopCheck(c.StopCheck);
    // Set again for each case, since the first one clears it.
    Session.GetServices()->StopRequest = true;
    stop.Status = c.Status;
    EXPECT_EQ(Out.DruckeZeile(line, nullptr, false), c.Status);
    EXPECT_EQ(Session.GetServices()->StopRequest, c.RequestAfter);
  }
  Session.Solver().SetStopCheck(false);
}

TEST_F(PrintLine, DrawsBoxesAndTabsFromItems) {
  StartPrinter();
  // Starts below the top of the page, so the strokes in the trace are measured from y 100: the
  // full line runs at 105 and the two vertical ones from 100 to 107.
  Out.GotoNormXY(0, 100);
  const std::string line = "J" + std::string("L") + "J" + "I" + RlInt(1) + "K";
  EXPECT_EQ(Out.DruckeZeile(line, nullptr, false), 0);
  // The full line starts on the vertical line it is closer to than a step.
  EXPECT_EQ(Host.Take(), (TLineTrace{"MoveTo 25,105", "LineTo 1005,105", "MoveTo 5,100", "LineTo 5,107", "MoveTo 25,100",
                                 "LineTo 25,107"}));
}

// Damaged code, unknown fields and chains without a target each end the line with a status of
// their own. The status is returned as a positive number and stored as the session's last error
// with a minus sign.
TEST_F(PrintLine, BadLinesStopWithAStatus) {
  StartPrinter();
  struct TCase {
    const char* Name;
    std::string Line;
    int16_t Status;
  };
  // Status 9 covers code that breaks off or makes no sense, such as a font name announced with 40
  // bytes when one follows. Well-formed code for a table or column that does not exist gives 58,
  // and a chain whose target is missing gives 41.
  const std::vector<TCase> cases = {
      {"unknown value code", "Q", 9},
      {"field cut short", std::string{char(185), 1, 3}, 9},
      {"chain count above 15", std::string{char(254), 16, 1, 2, 0}, 9},
      {"chain cut short", std::string{char(254), 1, 1, 2, 0, 2}, 9},
      {"font name past the end", std::string{'H', 1, 40, 'x'}, 9},
      {"width missing", RlLit(u"a") + ":", 9},
      {"a number item without its number", "I", 9},
      {"a field of no table", RlField(99, 1), 58},
      {"a column the table lacks", RlField(1, 300), 58},
      {"a chain without a target", std::string{char(254), 1, 1, 2, 0, 77, 1, 0}, 41},
      {"an operator where an item must be", "+", 9},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cleared first, so an error left by the previous case cannot pass for this one.
    Session.GetServices()->ClearLastError();
    EXPECT_EQ(Out.DruckeZeile(c.Line, nullptr, false), c.Status);
    EXPECT_EQ(Out.Status(), 0);  // the next line starts clean
    EXPECT_EQ(Session.GetServices()->GetLastErrorNumber(), -c.Status);
  }
  // The error report shows the line as text and where in it the line stopped.
  Session.GetServices()->ClearLastError();
  EXPECT_EQ(Out.DruckeZeile(RlLit(u"ab") + RlFmt(':', 10) + "/" + RlField(1, 300), nullptr, false), 58);
  EXPECT_EQ(Session.GetServices()->GetLastErrorNumber(), -58);
  EXPECT_EQ(Session.GetServices()->GetLastErrorText(), "'ab':10 / <unknown field>");
  // The position counts characters of the text form, not bytes of the code: 'ab' takes 4, :10
  // takes 3, the slash with its blanks 3 and <unknown field> 15, together 25, the end of the item
  // that failed.
  EXPECT_EQ(Session.GetServices()->GetLastErrorPosition(), 25);
  // A page that holds less than two lines refuses every line.
  Out.Params().PageLength = 30;
  // Thirty units hold one line of 20 and only half of a second. The document is initialised again
  // after the page length has changed.
  Out.InitDocument(0);
  Session.GetServices()->ClearLastError();
  EXPECT_EQ(Out.DruckeZeile(RlLit(u"a"), nullptr, false), 79);
  EXPECT_EQ(Session.GetServices()->GetLastErrorNumber(), -79);
  EXPECT_EQ(Session.GetServices()->GetLastErrorText(), "'a'");
  EXPECT_EQ(Session.GetServices()->GetLastErrorPosition(), 0);  // before the first item
}

TEST_F(PrintLine, DamagedLinesNeverReadPastTheirEnd) {
  StartPrinter();
  // Valid lines to start from, chosen to cover formats with several numbers, a link chain,
  // literals, boxes and a font change.
  const std::vector<std::string> good = {RlField(1, 7) + RlFmt(':', 10, {2, 1}, ".F") + "!/",
                                         RlCustomerName() + "," + RlLit(u"x y-z") + "\\" + std::string(1, char(134)),
                                         "JLJI" + RlInt(3) + "K" + std::string{'H', 1, 2, 'n', '1'}};
  // A fixed seed makes every run produce the same damaged lines, so a failing round can be
  // repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string line = good[size_t(round) % good.size()];
    const int edits = 1 + int(random() % 4);
    // Cutting at position 0 empties the line; the second condition then stops the edits, as the
    // remainder by a size of zero is undefined.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t at = random() % line.size();
      switch (random() % 3) {
        case 0: line[at] = char(random() & 0xFF); break;
        case 1: line.resize(at); break;
        default: line.insert(at, 1, char(random() & 0xFF)); break;
      }
    }
    // The line owns exactly its bytes: a read past them is a sanitizer fault.
    const std::string exact(line);
    // The status is ignored on purpose: a damaged line may still be valid or stop with any error,
    // and the test is about staying inside its bytes.
    Out.DruckeZeile(exact, nullptr, false);
    // Goes back to the corner, so positions do not add up over the rounds.
    Out.GotoNormXY(0, 0);
  }
}

TEST_F(PrintLine, PrintRunsItsCodeThroughTheRenderer) {
  StartPrinter();
  std::string code;
  ASSERT_EQ(Session.Compile(u"Print(Qty)", code), 0);
  TBmxVariant value;
  // The compiled call reaches the printer through the events object that the fixture gave the
  // solver. The 3 is the quantity of the first order, the record the table stands on.
  EXPECT_EQ(Session.Eval(code, value), 0);
  EXPECT_EQ(Host.Take(), (TLineTrace{"PrintXY 0,0 '3'"}));
}

// A data loop over the relations of `slots` running `text` for each row.
std::string RlLoop(std::initializer_list<uint8_t> slots, const std::string& text, bool sorted = false) {
  // The set holds one bit for each of 256 slots: slot s is bit s % 8 of byte s / 8, so slot 99
  // sets bit 3 of byte 12.
  std::string set(32, '\0');
  for (uint8_t s : slots) set[s / 8] = char(uint8_t(set[s / 8]) | 1 << (s % 8));
  // The length of the loop text is a single byte, so the text must stay within 255 bytes.
  std::string code = std::string(1, char(218)) + set + char(text.size()) + text;
  if (sorted) code += "G" + RlInt(1);
  return code;
}

// A loop text whose rows count the running sums of `slots`.
std::string RlCounted(std::initializer_list<uint8_t> slots, const std::string& text) {
  // The same 32-byte set as in RlLoop, but followed by a zero byte and the text without a length.
  std::string set(32, '\0');
  for (uint8_t s : slots) set[s / 8] = char(uint8_t(set[s / 8]) | 1 << (s % 8));
  return std::string(1, char(216)) + set + char(0) + text;
}

TEST_F(PrintLine, BreaksPagesAndRunsTheGroupHeaderAgain) {
  Out.Params().PageLength = 100;  // five lines
  Session.GetDefaultContext()->SetPrimaryRltnIdx(0);
  // What the report bands do on a new page: count it and start it.
  struct TPages {
    TBmxPrintOut* Out;
    int Count = 0;
  } pages{&Out};
  // Without DoStartPage the new page would not be started; the counter lets the test check that
  // each case breaks exactly once.
  Out.SetNewPageCallback(
      [](void* context) {
        auto* p = static_cast<TPages*>(context);
        ++p->Count;
        p->Out->DoStartPage(0);
      },
      &pages);
  struct TCase {
    const char* Name;
    std::vector<std::string> Lines;
    TLineTrace Expected;
  };
  const std::string r = RlLit(u"r") + "/";
  // In the first case the sixth line opens page two, below the group header. In the second, the
  // five lines are full after "Ink", so "Cap" goes over: the header prints at y 0, "Head" is
  // printed again at 20, and "Cap" stands beside it at x 40, after its four characters.
  const std::vector<TCase> cases = {
      {"the header at the top of the new page",
       {r, r, r, r, r, r},
       {"PrintXY 0,0 'r'", "PrintXY 0,20 'r'", "PrintXY 0,40 'r'", "PrintXY 0,60 'r'", "PrintXY 0,80 'r'",
        "PrintXY 0,0 'H'", "PrintXY 0,20 'r'"}},
      {"a loop's row on the new page: the header, then the line before the loop",
       {r, r, RlLit(u"Head") + RlLoop({1}, "/" + RlField(1, 3)) + "/", r},
       {"PrintXY 0,0 'r'", "PrintXY 0,20 'r'", "PrintXY 0,40 'Head'", "PrintXY 0,60 'Pen'", "PrintXY 0,80 'Ink'",
        "PrintXY 0,0 'H'", "PrintXY 0,20 'Head'", "PrintXY 40,20 'Cap'", "PrintXY 0,40 'r'"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    pages.Count = 0;
    // Set before the document starts, yet the expected first page has no header: it is run for
    // later pages only.
    Out.SetGroupHeader(RlLit(u"H") + "/");
    StartPrinter();
    for (const std::string& line : c.Lines) ASSERT_EQ(Out.DruckeZeile(line, nullptr, false), 0);
    EXPECT_EQ(pages.Count, 1);
    EXPECT_EQ(Host.Take(), c.Expected);
  }
}

TEST_F(PrintLine, RunsDataLoopsOverRows) {
  // A report without a primary table: the loop walks every order.
  Session.GetDefaultContext()->SetPrimaryRltnIdx(0);
  std::string sumOfSums, sum;
  ASSERT_EQ(Session.Compile(u"Sum(Sum(Qty))", sumOfSums), 0);
  ASSERT_EQ(Session.Compile(u"Sum(Qty)", sum), 0);
  struct TCase {
    const char* Name;
    std::string Line;
    std::string Expected;
  };
  // The separator at the start of the loop text stands between rows: "," is left out before the
  // first one, and "/" breaks before the first row only if the line already holds something, as
  // after "Head". Numbers sort by value, 1, 3, 7. The counted rows add up to 3 + 7 + 1 = 11, which
  // both sums print after the loop.
  const std::vector<TCase> cases = {
      {"rows on one line", RlLit(u"Items: ") + RlLoop({1}, "," + RlField(1, 3)) + "/", "Items: Pen, Ink, Cap\r\n"},
      {"sorted rows", RlLoop({1}, "," + RlField(1, 3), true) + "/", "Cap, Ink, Pen\r\n"},
      {"a line per row", RlLit(u"Head") + RlLoop({1}, "/" + RlField(1, 3) + "+" + RlLit(u";")) + "/",
       "Head\r\nPen;\r\nInk;\r\nCap;\r\n"},
      {"sorted lines", RlLoop({1}, "/" + RlField(1, 7), true) + "/", "1\r\n3\r\n7\r\n"},
      {"rows counted, then the sums over them",
       RlLoop({1}, RlCounted({1}, "," + RlField(1, 7))) + "+" + RlLit(u" ") + "+" + sum + "+" + RlLit(u" ") + "+" +
           sumOfSums + "/",
       "3, 7, 1 11 11\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ToFile(tofAnsiText, {c.Line}, "loop.txt"), c.Expected);
  }
  // The rows leave the table where it stood.
  EXPECT_EQ(Session.Accessor(1).GetRecordNo(), 1);
  // With the customers as the primary table, on Baker, only Baker's orders.
  Session.GetDefaultContext()->SetPrimaryRltnIdx(2);
  // Ties the orders in slot 1 to the customers in slot 2. Record 2 there is Baker, and "Ink" is
  // the one order that belongs to it, so the loop prints a single row.
  Session.Links = {{1, 2, 2, 2}};
  ASSERT_EQ(Session.Accessor(2).GotoRecord(2), 0);
  EXPECT_EQ(ToFile(tofAnsiText, {RlField(2, 1) + RlLoop({1}, "," + RlField(1, 3)) + "/"}, "loop.txt"), "BakerInk\r\n");
  // A loop cut short, or over a table that is not there, stops the line.
  StartPrinter();
  // Twenty bytes end inside the 32-byte slot set, so the loop has neither a length nor a text.
  EXPECT_EQ(Out.DruckeZeile(RlLoop({1}, "," + RlField(1, 3)).substr(0, 20), nullptr, false), 9);
  EXPECT_EQ(Out.DruckeZeile(RlLoop({99}, "," + RlField(1, 3)), nullptr, false), 58);
}

TEST_F(PrintLine, PrintsTextBlocksInTheirWidth) {
  struct TCase {
    const char* Name;
    std::string Line;
    std::string Expected;
  };
  // Blocks of six characters from column 2; N = 1 takes as many lines as
  // the text needs, N = 3 exactly two.
  const std::vector<TCase> cases = {
      {"as many lines as it takes", RlLit(u"ab") + RlLit(u"one two three") + RlFmt(':', 6, {1}) + RlLit(u"|") + "/",
       "abone\r\n  two\r\n  three |\r\n"},
      {"exactly two lines, text dropped", RlLit(u"ab") + RlLit(u"one two three") + RlFmt(':', 6, {3}) + "/",
       "abone\r\n  two   \r\n"},
      {"exactly three lines, one left empty", RlLit(u"ab") + RlLit(u"one two") + RlFmt(':', 6, {4}) + "/",
       "abone\r\n  two   \r\n  \r\n"},
      {"the empty line added to the line's end", RlLit(u"ab") + RlLit(u"one") + RlFmt(':', 6, {3}) + "\\" + RlLit(u"x") +
                                                      "/",
       "abone   x\r\n\r\n"},
  };
  // A number above 1 asks for one line less than its value: 3 gives two lines and 4 gives three.
  // Rows after the first are indented by the two characters of "ab". In the last case "x" goes
  // beside the first row, at the block's right edge, and the unused second line is still put out.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ToFile(tofAnsiText, {c.Line}, "block.txt"), c.Expected);
  }
}

TEST_F(PrintLine, TextBlocksInHtmlShowTheirDataAsText) {
  // Three characters wide from column 2: every line but the last is
  // printed by the block itself.
  const std::string content =
      ToFile(tofHtml, {RlLit(u"ab") + RlLit(u"<i> x&y \"q\"") + RlFmt(':', 3, {1}) + "/"}, "block.html");
  // The three words have three shown characters each, so each fills a row although "<i>" takes
  // nine bytes in the file. Rows after the first start with two blanks for the column the block
  // stands in.
  EXPECT_NE(content.find("ab&lt;i&gt;<br>\r\n  x&amp;y<br>\r\n  &quot;q&quot;<br>\r\n</body>"), std::string::npos)
      << content;
  EXPECT_EQ(RlShownBodyLines(content), (std::vector<std::string>{"ab<i>", "  x&y", "  \"q\""}));
  EXPECT_EQ(RlHtmlLint(testing::TempReportPath("block.html")), "");
}

TEST_F(PrintLine, ABlockGoesOnOnTheNextPageAsARestJob) {
  Out.Params().PageLength = 120;  // six lines
  struct TPages {
    TBmxPrintOut* Out;
    int Count = 0;
  } pages{&Out};
  Out.SetNewPageCallback(
      [](void* context) {
        // Counts the page breaks, so the test can tell which line caused one.
        auto* p = static_cast<TPages*>(context);
        ++p->Count;
        p->Out->DoStartPage(0);
      },
      &pages);
  StartPrinter();
  Out.DoSetLine(3);
  // A block with a position: what does not fit before the page's end waits.
  const std::string line = RlLit(u"aa bb cc dd ee") + RlFmt(':', 2, {1, 1}) + "/";
  EXPECT_EQ(Out.DruckeZeile(line, nullptr, false), 0);
  // True as long as a block still has lines to print: here "dd" and "ee".
  EXPECT_TRUE(Out.TestRestJob());
  EXPECT_EQ(Out.DruckeZeile(RlLit(u"f") + "/", nullptr, false), 0);
  // The block itself caused no page break; the line after it did, as the page was full.
  EXPECT_EQ(pages.Count, 1);
  EXPECT_EQ(Out.DruckeZeile(line, nullptr, false), 0);
  // The rest came first on the new page; the block's own rest waits again.
  EXPECT_TRUE(Out.TestRestJob());
  // The waiting lines "dd" and "ee" come at 20 and 40, below "f" and ahead of the second block,
  // which again has room for three of its five lines.
  EXPECT_EQ(Host.Take(), (TLineTrace{"PrintXY 0,60 'aa'", "PrintXY 0,80 'bb'", "PrintXY 0,100 'cc'", "PrintXY 0,0 'f'",
                                 "PrintXY 0,20 'dd'", "PrintXY 0,40 'ee'", "PrintXY 0,60 'aa'", "PrintXY 0,80 'bb'",
                                 "PrintXY 0,100 'cc'"}));
}

TEST_F(PrintLine, CollectsLinesInsteadOfPrinting) {
  StartPrinter();
  // The last argument turns on collecting: the line is rendered as usual, but its text goes to the
  // sorter and nothing to the printer.
  EXPECT_EQ(Out.DruckeZeile(RlField(1, 3) + "," + RlField(1, 7), nullptr, true), 0);
  // A sorted loop sorts its rows in a sort of its own on the session's
  // sorter; the collected lines around it stay as they came.
  Session.GetDefaultContext()->SetPrimaryRltnIdx(0);
  EXPECT_EQ(Out.DruckeZeile(RlLoop({1}, "," + RlField(1, 3), true), nullptr, true), 0);
  EXPECT_EQ(Out.DruckeZeile(RlLit(u"a"), nullptr, true), 0);
  EXPECT_TRUE(Host.Take().empty());
  // Asking for the size does not take the entry out; the next call still returns all three texts.
  EXPECT_EQ(Session.GetServices()->GetSorter().NextSize(), 14);
  EXPECT_EQ(Out.TakeCollected(), (std::vector<std::u16string>{u"Pen, 3", u"Cap, Ink, Pen", u"a"}));
  // Taking the lines empties the collection, and the session's stack has to be back to empty as
  // well.
  EXPECT_TRUE(Out.TakeCollected().empty());
  EXPECT_TRUE(Session.GetServices()->GetStack().IsEmpty());
  // A line the sorter cannot hold stops with a status.
  EXPECT_EQ(Out.DruckeZeile(RlLit(std::u16string(20000, u'x')), nullptr, true), 52);
  EXPECT_TRUE(Out.TakeCollected().empty());
}

}  // namespace
}  // namespace brenmox
