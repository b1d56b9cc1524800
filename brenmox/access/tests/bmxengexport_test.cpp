// Export of table handles into separated text, XML data packets and dBase
// files through the engine interface: progress, conditions, column maps,
// cancelling and failures that leave the old file.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/bmxexttable.h"
#include "brenmox/access/tests/bmxengtestutil.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

// Runs table exports against a real engine session and compares the written files byte for byte or
// through independent readers. The fixture builds a fresh database per test, and AddPeople fills
// it with rows whose first one carries the awkward characters. Export calls take a plain function
// as progress callback, so the callback shares its log and its cancel point with the tests through
// these globals. Return values give the number of records written, or a negative code whose detail
// LastError holds.
std::vector<std::pair<int32_t, int32_t>> ExportCalls;
int32_t ExportCancelAt = -1;

// A nonzero return asks the export to stop. With ExportCancelAt at -1 no count matches, since the
// counts start at 0.
int16_t RecordExportProgress(int32_t done, int32_t total) {
  ExportCalls.emplace_back(done, total);
  return done == ExportCancelAt ? 1 : 0;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Only text closed by CR LF counts as a line; an unterminated tail is dropped. Line ends inside
// quotes split too, so a quoted memo can span two entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

class EngineExport : public TEngineTest {
protected:
  void SetUp() override {
    // The globals outlive a test, so a log or cancel point left by an earlier one must be cleared
    // here.
    ExportCalls.clear();
    ExportCancelAt = -1;
    Session = OpenNewDatabase("db");
    ASSERT_EQ(CreateTable(Session, "People",
                          {Field("Name", bctString, 20), Field("Age", bctInteger), Field("Born", bctDate),
                           Field("Amount", bctFloat, 2), Field("Note", bctMemo)}),
              0)
        << LastError(Session);
    const int16_t relation = Open(Session, u"People");
    ASSERT_GT(relation, 0) << LastError(Session);
    Table = BmxTableCreate(relation, "People");
    ASSERT_GT(Table, 0);
    // The second table exists and is open, so a condition naming Other.X fails for using another
    // table and not for an unknown name.
    const int16_t other = CreateTable(Session, "Other", {Field("X", bctInteger)});
    ASSERT_EQ(other, 0) << LastError(Session);
    ASSERT_GT(Open(Session, u"Other"), 0) << LastError(Session);
  }
  // Row 1 holds the separator, quotes and a two-line memo; later rows are plain and leave Note
  // empty. The ASSERT macros need the void return and leave only this helper when they fail.
  void AddPeople(int count) {
    for (int i = 1; i <= count; ++i) {
      ASSERT_EQ(BmxTableAppend(Table), 0) << LastError(Session);
      const std::string name = i == 1 ? "Smith; \"J\"" : "P" + std::to_string(i);
      ASSERT_EQ(BmxTableSetStr(Table, "Name", name.c_str()), 0) << LastError(Session);
      ASSERT_EQ(BmxTableSetStr(Table, "Age", std::to_string(i).c_str()), 0) << LastError(Session);
      ASSERT_EQ(BmxTableSetStr(Table, "Born", "24.12.1960"), 0) << LastError(Session);
      ASSERT_EQ(BmxTableSetStr(Table, "Amount", "3.5"), 0) << LastError(Session);
      // Columns count from 1 here, so 5 is Note; 10 is the byte length, 3 + 2 + 5 with the CR LF.
      if (i == 1) ASSERT_EQ(BmxTableSetBlob(Table, 5, "two\r\nlines", 10), 0) << LastError(Session);
      ASSERT_EQ(BmxTableAppendConfirm(Table), 0) << LastError(Session);
    }
  }

  int16_t Session = 0;
  int16_t Table = 0;
};

TEST_F(EngineExport, SeparatedTextWithProgressEveryHundredthOfTheRecords) {
  AddPeople(250);
  const std::string file = Dir / "people.txt";
  ASSERT_EQ(BmxTableExportToSdf(Table, file.c_str(), '"', ';', 1, tcsAnsi, nullptr, "", RecordExportProgress), 250)
      << LastError(Session);
  // The step is 250 / 100 = 2 in whole numbers: one call at 0, then 2, 4 up to 250, and a closing
  // call that repeats 250, 127 in all.
  std::vector<std::pair<int32_t, int32_t>> expected{{0, 250}};
  for (int32_t done = 2; done <= 250; done += 2) expected.emplace_back(done, 250);
  expected.emplace_back(250, 250);
  EXPECT_EQ(ExportCalls, expected);
  const std::vector<std::string> lines = Lines(ReadWholeFile(file));
  // The first record's memo keeps its line end inside the quotes.
  ASSERT_EQ(lines.size(), 252u);
  // The 252 lines are the header, 250 records and one more from the memo's break, so P2 stands at
  // index 3. Inner quotes are doubled, and an empty memo is written without quotes.
  EXPECT_EQ(lines[1], "\"Smith; \"\"J\"\"\";\"1\";\"24.12.1960\";\"3.50\";\"two");
  EXPECT_EQ(lines[0], "\"Name\";\"Age\";\"Born\";\"Amount\";\"Note\"");
  EXPECT_EQ(lines[3], "\"P2\";\"2\";\"24.12.1960\";\"3.50\";");
  // Read back by the reader the import uses: the quoted separator and quotes survive.
  bmxexttable::TPlainTextTable text;
  text.SetTableName(file);
  // The format must match the one exported. Header makes First land on Smith instead of the column
  // names, and GetFieldString counts fields from 0.
  text.Quote = '"';
  text.Separator = ';';
  text.Header = true;
  text.Open();
  text.First();
  EXPECT_EQ(text.GetFieldString(0), u"Smith; \"J\"");
  EXPECT_EQ(text.GetFieldString(4), u"two\r\nlines");
  text.Close();
}

TEST_F(EngineExport, ColumnMapPlacesAndLeavesOutColumns) {
  AddPeople(2);
  const std::string file = Dir / "map.txt";
  // Each entry gives the output position of the field at that index, from 1, and 0 leaves the
  // field out: Name goes second, Age first.
  const int16_t map[] = {2, 1, 0, 0, 0};
  ASSERT_EQ(BmxTableExportToSdf(Table, file.c_str(), 0, ',', 1, tcsAnsi, map, "", nullptr), 2) << LastError(Session);
  EXPECT_EQ(ReadWholeFile(file), "Age,Name\r\n1,Smith; \"J\"\r\n2,P2\r\n");
}

TEST_F(EngineExport, ConditionOnTheTableOnlyAndItsFailures) {
  AddPeople(10);
  const std::string file = Dir / "cond.txt";
  // Ages 8, 9 and 10 pass, and without a header that makes three lines. The same count after the
  // failing call below shows that the file was kept.
  ASSERT_EQ(BmxTableExportToSdf(Table, file.c_str(), 0, ',', 0, tcsAnsi, nullptr, "Age > 7", nullptr), 3)
      << LastError(Session);
  EXPECT_EQ(Lines(ReadWholeFile(file)).size(), 3u);
  EXPECT_EQ(BmxTableExportToSdf(Table, file.c_str(), 0, ',', 0, tcsAnsi, nullptr, "$Other.X > 1", nullptr), -204);
  EXPECT_EQ(LastError(Session).substr(0, 2), "7 ");
  EXPECT_EQ(Lines(ReadWholeFile(file)).size(), 3u);
}

TEST_F(EngineExport, CancelledOrFailedExportLeavesTheOldFile) {
  AddPeople(250);
  const std::string file = Dir.Write("keep.txt", "old\r\n");
  // Must be a count the callback gets: with 250 records only even ones are reported, so 101 would
  // never cancel.
  ExportCancelAt = 100;
  EXPECT_EQ(BmxTableExportToSdf(Table, file.c_str(), '"', ';', 0, tcsAnsi, nullptr, "", RecordExportProgress), -204);
  EXPECT_EQ(LastError(Session).substr(0, 4), "114 ");
  EXPECT_EQ(ReadWholeFile(file), "old\r\n");
  // Without a quote the name with the separator cannot be written.
  EXPECT_EQ(BmxTableExportToSdf(Table, file.c_str(), 0, ';', 0, tcsAnsi, nullptr, "", nullptr), -204);
  EXPECT_EQ(LastError(Session).substr(0, 2), "3 ");
  EXPECT_EQ(ReadWholeFile(file), "old\r\n");
  EXPECT_EQ(BmxTableExportToSdf(999, file.c_str(), 0, ';', 0, tcsAnsi, nullptr, "", nullptr), -101);
}

TEST_F(EngineExport, DataPacketAndDBaseFile) {
  AddPeople(3);
  const std::string xml = Dir / "people.xml";
  ASSERT_EQ(BmxTableExportToMyBase(Table, xml.c_str(), nullptr, "", nullptr), 3) << LastError(Session);
  const std::string packet = ReadWholeFile(xml);
  // The line break appears as character references because an XML parser would turn raw ones in an
  // attribute into spaces.
  EXPECT_NE(packet.find("<ROW RowState=\"4\" Name=\"Smith; &quot;J&quot;\" Age=\"1\" Born=\"19601224\" "
                        "Amount=\"3.50\" Note=\"two&#13;&#10;lines\" />"),
            std::string::npos)
      << packet;
  if (std::system("xmllint --version >/dev/null 2>&1") == 0)
    EXPECT_EQ(std::system(("xmllint --noout " + xml).c_str()), 0);
  // The name has no extension; the export adds .dbf, which the reader below appends itself.
  const std::string dbf = Dir / "people";
  ASSERT_EQ(BmxTableExportToDBase(Table, dbf.c_str(), tcsAnsi, nullptr, "", nullptr), 3) << LastError(Session);
  // The skip leaves the test at once, so checks that need no Python belong above it.
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbfread";
  // Escaping CR and LF keeps each record on one output line, so the memo can be compared; an empty
  // memo prints as None.
  const std::string script = Dir.Write("dump.py", R"(import sys, dbfread
for r in dbfread.DBF(sys.argv[1], encoding='cp1252'):
    print('|'.join(str(v).replace('\r', '\\r').replace('\n', '\\n') for v in r.values()))
)");
  FILE* pipe = popen(("/usr/bin/python3 " + script + " " + dbf + ".dbf").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  // The int keeps EOF apart from every byte value, and reading to the end lets the script finish
  // before pclose collects its exit status.
  for (int c; (c = std::fgetc(pipe)) != EOF;) out += static_cast<char>(c);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out,
            "Smith; \"J\"|1|1960-12-24|3.5|two\\r\\nlines\n"
            "P2|2|1960-12-24|3.5|None\n"
            "P3|3|1960-12-24|3.5|None\n");
}

}  // namespace
}  // namespace brenmox::testing
