// Report lines on engine tables of a real database: the language's own
// coder and solver, the local session's accessors, link chains and the
// query plan's link scan behind data loops.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/language/bmxprintout.h"
#include "brenmox/language/tests/bmxprinthost.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxevaladapter.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

// Encodes a string constant: byte 65, the count of UTF-16 units as 16 bits, then the units, low
// byte first throughout. For u"> " the bytes are 65, 2, 0, 62, 0, 32, 0.
std::string DbLit(std::u16string_view text) {
  std::string code = {65, char(text.size() & 0xFF), char(text.size() >> 8)};
  for (char16_t c : text) {
    code += char(c & 0xFF);
    code += char(c >> 8);
  }
  return code;
}
// The slot goes into one byte and the column into two, low byte first. Columns count from 1 in the
// order SetUp creates them, so 3 is the order's Name and 5 its Note.
std::string DbField(int16_t slot, uint16_t column) {
  return {char(185), char(slot), char(column & 0xFF), char(column >> 8)};
}
// The width and each further number follow the marker as a byte constant, 68 and then the value,
// so just 0 to 255 fit. DbFmt(':', 8, {2}) gives ':', 68, 8, 68, 2.
std::string DbFmt(char marker, uint8_t width, std::vector<uint8_t> numbers = {}) {
  std::string code = {marker, 68, char(width)};
  for (uint8_t n : numbers) code += std::string{68, char(n)};
  return code;
}

// Gives each test its own database with two customers and three orders, and a print-out hooked
// into the session's solver. Tests print whatever record the accessors stand on, so they move the
// tables themselves between lines.
class PrintOnRealTables : public ::testing::Test {
protected:
  PrintOnRealTables() {
    // A function-local static is initialised once per process, so the language is registered a
    // single time however many tests build this fixture, and before SetUp opens a session.
    static const bool registered = [] {
      bmxcoresolver::RegisterBmxLanguage();
      return true;
    }();
    (void)registered;
  }
  void SetUp() override {
    std::filesystem::create_directories(ScratchDir / "db");
    ASSERT_EQ(S.Open(ScratchDir / "db"), 0);
    auto create = [&](const char16_t* name, const std::vector<TBmxFieldSpec>& columns) {
      ASSERT_EQ(S->CreateTable(name, "", temNone, u"", 0, 100, columns, nullptr, nullptr, nullptr, rfmNone, nullptr),
                0)
          << S->GetServices()->GetLastErrorMsg();
    };
    using testing::FieldSpec;
    // Customers comes first, as the Customer column of Orders links to it by name.
    create(u"Customers", {FieldSpec("Name", bctString, 20), FieldSpec("Id", bctRecordId, 1)});
    create(u"Orders", {FieldSpec("Amount", bctFloat, 2), FieldSpec("Customer", bctLink, 0, "Customers"),
                       FieldSpec("Name", bctString, 20), FieldSpec("Qty", bctLongInt), FieldSpec("Note", bctMemo)});
    Customers = S->OpenTable(u"Customers", u"", 15, true, false, false, false);
    Orders = S->OpenTable(u"Orders", u"", 15, true, false, false, false);
    ASSERT_GT(Orders, 0);
    // The link values in the orders below are record numbers of these rows: 1 is Adams and 2 is
    // Baker.
    ASSERT_EQ(testing::AppendRow(*S, Customers, {"Adams"}), 0);
    ASSERT_EQ(testing::AppendRow(*S, Customers, {"Baker"}), 0);
    // The three notes cover three kinds of memo: RTF with a bold word and a paragraph, plain text
    // with a line end, and an empty one.
    ASSERT_EQ(testing::AppendRow(*S, Orders, {"10.5", "1", "Pen", "3", "{\\rtf1{\\fonttbl{\\f0 Arial;}}one \\b two\\b0\\par three}"}), 0);
    ASSERT_EQ(testing::AppendRow(*S, Orders, {"20.25", "2", "Ink", "7", "plain\r\nmemo"}), 0);
    ASSERT_EQ(testing::AppendRow(*S, Orders, {"5", "1", "Cap", "1", ""}), 0);
    // Appending moves the tables, so both are put back on their first record, where the tests
    // start to print.
    for (int16_t slot : {Customers, Orders}) S->GetAccessor(slot)->First();
    // Events refers to the print-out and the solver gets a bare pointer to Events, so they are
    // made in this order.
    Out = std::make_unique<TBmxPrintOut>(S.Handle, *S->GetServices());
    Events = std::make_unique<TBmxPrintOutEvents>(*Out);
    Solver().SetEvents(Events.get());
    Out->Params().PageWidth = 1000;
    Out->Params().PageLength = 600;
  }
  // The solver does not own the events object; it is detached here, before the members are
  // destroyed.
  void TearDown() override { Solver().SetEvents(nullptr); }
  bmxcoresolver::TBmxCoreSolver& Solver() {
    return *static_cast<bmxcoresolver::TBmxCoreSolver*>(S->GetServices()->GetSolver());
  }

  // Members are destroyed from the bottom up: the print-out goes before the session, the session
  // before its page manager and directory, and the printing callbacks stay installed until last.
  testing::TRecordingHost Host;
  platform::testing::ScratchDir ScratchDir;
  TBmxPageManager Manager;
  testing::TDbSession S{Manager};
  int16_t Customers = 0, Orders = 0;
  std::unique_ptr<TBmxPrintOut> Out;
  std::unique_ptr<TBmxPrintOutEvents> Events;
};

TEST_F(PrintOnRealTables, PrintsFormattedRowsIntoAPlainTextFile) {
  const std::string path = ScratchDir / "orders.txt";
  ASSERT_EQ(Out->NewDocument(tofAnsiText, path), 0);
  Out->InitDocument(0);
  // Name left in 6 with underscores, the customer over the link, the amount
  // right in 8 with two decimals and a point, the quantity right in 4.
  std::string line = DbField(Orders, 3) + DbFmt('Y', 6) + "_" + std::string{char(254), 1, char(Orders), 2, 0,
                                                                              char(Customers), 1, 0} +
                     DbFmt('Y', 6) + DbField(Orders, 1) + DbFmt(':', 8, {2}) + "F" + DbField(Orders, 4) +
                     DbFmt(':', 4) + "/";
  // The same compiled line runs three times; its fields read the current order, and Next moves on
  // after each print.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Out->DruckeZeile(line, nullptr, false), 0) << S->GetServices()->GetLastErrorMsg();
    S->GetAccessor(Orders)->Next();
  }
  ASSERT_EQ(Out->EndDocument(), 0);
  // The first row is made of "Pen___" in 6, "Adams " in 6, "   10.50" in 8 and "   3" in 4
  // characters.
  EXPECT_EQ(testing::ReadWholeFile(path),
            "Pen___Adams    10.50   3\r\n"
            "Ink___Baker    20.25   7\r\n"
            "Cap___Adams     5.00   1\r\n");
}

TEST_F(PrintOnRealTables, PrintsRtfAndPlainMemosAsBlocks) {
  struct TCase {
    const char* Name;
    std::string Line;
    std::vector<std::string> Trace;
  };
  // The literal takes two characters of ten units, so the block starts at x 20 and, being 8 wide,
  // ends at x 100, where the second and third cases go on.
  const std::string memo = DbLit(u"> ") + DbField(Orders, 5) + DbFmt(':', 8);
  const std::vector<TCase> cases = {
      {"the next line starts below the block", memo + "/",
       {"PrintXY 0,0 '> '", "PrintXY 20,0 'one '", "SetBold 1", "PrintXY 60,0 'two'", "SetBold 0",
        "PrintXY 20,20 'three'", "PrintXY 0,40 '> '", "PrintXY 20,40 'plain'", "PrintXY 20,60 'memo'"}},
      // The block is a column: what follows it goes beside its first row.
      {"an item after the block", memo + "+" + DbLit(u"<") + "/",
       {"PrintXY 0,0 '> '", "PrintXY 20,0 'one '", "SetBold 1", "PrintXY 60,0 'two'", "SetBold 0",
        "PrintXY 20,20 'three'", "PrintXY 100,0 '<'", "PrintXY 0,40 '> '", "PrintXY 20,40 'plain'",
        "PrintXY 20,60 'memo'", "PrintXY 100,40 '<'"}},
      // Without a break of its own the line ends on the block's last row.
      {"a line without a break", memo,
       {"PrintXY 0,0 '> '", "PrintXY 20,0 'one '", "SetBold 1", "PrintXY 60,0 'two'", "SetBold 0",
        "PrintXY 20,20 'three'", "PrintXY 100,20 '> '", "PrintXY 120,20 'plain'", "PrintXY 120,40 'memo'"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Out->NewDocument(tofPrinter, ""), 0);
    Out->InitDocument(0);
    // Drops the callbacks made by starting the document, so the trace holds the two lines alone.
    Host.Take();
    // The previous case left the table on its second order; each case needs the RTF memo first and
    // the plain one next.
    S->GetAccessor(Orders)->First();
    ASSERT_EQ(Out->DruckeZeile(c.Line, nullptr, false), 0) << S->GetServices()->GetLastErrorMsg();
    S->GetAccessor(Orders)->Next();
    ASSERT_EQ(Out->DruckeZeile(c.Line, nullptr, false), 0);
    // Compared before EndDocument, so callbacks made while ending the document stay out of the
    // trace.
    EXPECT_EQ(Host.Take(), c.Trace);
    ASSERT_EQ(Out->EndDocument(), 0);
  }
}

}  // namespace
}  // namespace brenmox
