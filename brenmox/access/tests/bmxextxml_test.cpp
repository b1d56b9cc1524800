// XML data packets: the layout byte for byte, value forms, escaping checked
// by xmllint and Python's xml.etree, and names that cannot be attributes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/bmxexttable.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox::bmxexttable {
namespace {

// Type is the number AddColumn takes for the column type. In the layout test 1 comes out as
// "string" with its WIDTH, and 6 as "date" without one.
struct XmlColumn {
  std::string Name;
  int32_t Type;
  int32_t Width;
};

using XmlRows = std::vector<std::vector<std::string>>;

// Columns and comment are set before Open, since the metadata stands ahead of the rows in the
// packet. An ETable from any step leaves this function before Close, which the test of refused
// names and values relies on.
void WritePacket(const std::string& name, const std::vector<XmlColumn>& columns, const XmlRows& rows,
                 const std::string& comment = {}) {
  TXmlTable table;
  table.SetTableName(name);
  table.Writing = true;
  table.Comment = comment;
  for (const XmlColumn& column : columns) table.AddColumn(column.Name, column.Type, column.Width);
  table.Open();
  for (const auto& row : rows) {
    table.Append();
    for (std::size_t i = 0; i < row.size(); ++i)
      table.SetFieldString(static_cast<int32_t>(i), platform::AnsiToWide(row[i]));
    table.Post();
  }
  table.Close();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Tests ask this first, so that a machine without xmllint skips the check instead of failing.
bool XmlLintAvailable() { return std::system("xmllint --version >/dev/null 2>&1") == 0; }

bool XmlLintAccepts(const std::string& path) {
  return std::system(("xmllint --noout " + path + " >/dev/null 2>&1").c_str()) == 0;
}

// Every ROW's attributes as read by xml.etree, "name=value" per line (UTF-8;
// tab, CR and LF spelled \t, \r and \n), rows separated by "--".
std::vector<std::string> RowsByPython(const platform::testing::ScratchDir& dir, const std::string& path) {
  // Line ends inside values are spelled out because the output is split into lines below; a raw
  // one would break a value in two.
  const std::string script = dir.Write("rows.py", R"(import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
out = []
for row in root.find('ROWDATA').findall('ROW'):
    for name, value in row.attrib.items():
        out.append(name + '=' + value.replace('\t', '\\t').replace('\r', '\\r').replace('\n', '\\n'))
    out.append('--')
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)");
  std::vector<std::string> lines;
  FILE* pipe = popen(("python3 " + script + " " + path).c_str(), "r");
  // The empty list does not match the rows expected, so a pipe that fails to open still shows as a
  // failure.
  if (pipe == nullptr) return lines;
  std::string line;
  // c is an int so that EOF stays distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    // Only text ended by a line feed is kept; the script writes one after its last entry, so
    // nothing is lost.
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // A script that fails, for instance because the packet does not parse, ends with a nonzero
  // status. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(pclose(pipe), 0);
  return lines;
}

TEST(XmlPacket, WritesTheStatedLayout) {
  platform::testing::ScratchDir dir;
  // The name "p" has no extension and becomes "p.xml". The date is turned round from 24.12.1960 to
  // 19601224.
  WritePacket(dir / "p", {{"Name", 1, 20}, {"Born", 6, 4}}, {{"Smith", "24.12.1960"}});
  EXPECT_EQ(ReadWholeFile(dir / "p.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<DATAPACKET Version=\"2.0\">\r\n"
            "  <METADATA>\r\n"
            "    <FIELDS>\r\n"
            "      <FIELD attrname=\"Name\" fieldtype=\"string\" WIDTH=\"20\" />\r\n"
            "      <FIELD attrname=\"Born\" fieldtype=\"date\" />\r\n"
            "    </FIELDS>\r\n"
            "  </METADATA>\r\n"
            "  <ROWDATA>\r\n"
            "    <ROW RowState=\"4\" Name=\"Smith\" Born=\"19601224\" />\r\n"
            "  </ROWDATA>\r\n"
            "</DATAPACKET>\r\n");
  if (XmlLintAvailable()) EXPECT_TRUE(XmlLintAccepts(dir / "p.xml"));
}

TEST(XmlPacket, ValueFormsAndEscapingAsReadBackByXmlParsers) {
  platform::testing::ScratchDir dir;
  const std::vector<XmlColumn> columns = {
      {"Text", 1, 30}, {"Amount", 3, 8}, {"Flag", 5, 1}, {"Stamp", 17, 8}, {"At", 13, 4},
      {"Id", 21, 38},  {"Note", 7, 0},   {"Pic", 11, 0}, {"Gr\xF6\xDF" "e", 16, 4}, {"Big", 20, 8}};
  // The first row has a value in every column, the second has mostly empty ones, and the third
  // starts with an empty text. The values are in local form, with a decimal comma and day before
  // month.
  const XmlRows rows = {
      {"Tom & \"Jerry\" <x>", "3,5", "False", "24.12.1960 10:11:12.345", "10:11", "{guid}", "a\tb\r\nc", "x", "7",
       "-9000000000"},
      {"\xC4rger 'single'", "-0,25", "", "", "", "", "", "", "", ""},
      {"", "1", "True", "", "", "", "", "", "", ""},
  };
  // XML allows no double hyphen inside a comment, so "--" must come out as "- -"; the ampersand is
  // escaped as well.
  WritePacket(dir / "v.xml", columns, rows, "made -- by a test & more");
  const std::string content = ReadWholeFile(dir / "v.xml");
  EXPECT_NE(content.find("<!-- made - - by a test &amp; more -->"), std::string::npos);
  EXPECT_NE(content.find("<FIELD attrname=\"Note\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\" />"), std::string::npos);
  EXPECT_NE(content.find("<FIELD attrname=\"Pic\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\" />"), std::string::npos);
  // The column is dropped from metadata and rows alike but keeps its place when values are set, so
  // "{guid}" does not shift Note and those after it.
  EXPECT_EQ(content.find("Id"), std::string::npos);  // GUID columns left out
  if (XmlLintAvailable()) EXPECT_TRUE(XmlLintAccepts(dir / "v.xml"));
  // Placed after the checks on the text itself, which therefore run without Python too.
  if (std::system("python3 -c 'import xml.etree' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  // "3,5" gets a decimal point, and 10:11:12.345 becomes 10:11:12345 with the milliseconds joined
  // to the seconds. An empty Flag reads FALSE while other empty values give empty attributes, and
  // Pic stays empty even for "x". Tab, CR and LF come back intact, though a parser turns raw ones
  // in an attribute into blanks, so they must have been written as character references.
  const std::vector<std::string> expected = {
      "RowState=4", "Text=Tom & \"Jerry\" <x>", "Amount=3.5", "Flag=FALSE", "Stamp=19601224T10:11:12345",
      "At=10:11:00000", "Note=a\\tb\\r\\nc", "Pic=", "Gr\xC3\xB6\xC3\x9F" "e=7", "Big=-9000000000", "--",
      "RowState=4", "Text=\xC3\x84rger 'single'", "Amount=-0.25", "Flag=FALSE", "Stamp=", "At=", "Note=", "Pic=",
      "Gr\xC3\xB6\xC3\x9F" "e=", "Big=", "--",
      "RowState=4", "Text=", "Amount=1", "Flag=TRUE", "Stamp=", "At=", "Note=", "Pic=", "Gr\xC3\xB6\xC3\x9F" "e=",
      "Big=", "--"};
  EXPECT_EQ(RowsByPython(dir, dir / "v.xml"), expected);
}

TEST(XmlPacket, EmptyTableGivesMetadataAndEmptyRowData) {
  platform::testing::ScratchDir dir;
  WritePacket(dir / "e.xml", {{"Name", 1, 5}}, {});
  const std::string content = ReadWholeFile(dir / "e.xml");
  EXPECT_NE(content.find("  <ROWDATA>\r\n  </ROWDATA>\r\n</DATAPACKET>\r\n"), std::string::npos);
  if (XmlLintAvailable()) EXPECT_TRUE(XmlLintAccepts(dir / "e.xml"));
}

TEST(XmlPacket, RefusedNamesAndValuesStopTheExportAndLeaveNoFile) {
  platform::testing::ScratchDir dir;
  struct Refused {
    const char* Label;
    std::vector<XmlColumn> Columns;
    XmlRows Rows;
  };
  // RowState is taken by the attribute that the ROW elements carry themselves, and XML forbids
  // repeating an attribute in one element. The last case passes the names and fails on a value,
  // since XML 1.0 has no character 1. Its literal is split because "b" would otherwise be read as
  // part of the hex escape.
  const Refused cases[] = {
      {"RowState as a name", {{"RowState", 1, 5}}, {}},
      {"blank in a name", {{"First name", 1, 5}}, {}},
      {"digit first", {{"1st", 1, 5}}, {}},
      {"quote in a name", {{"a\"b", 1, 5}}, {}},
      {"empty name", {{"", 1, 5}}, {}},
      {"repeated name", {{"A", 1, 5}, {"A", 16, 4}}, {}},
      {"control character in a value", {{"A", 1, 5}}, {{std::string("a\x01") + "b"}}},
  };
  // An existing target shows that a refused export leaves the old content alone.
  const std::string target = dir.Write("r.xml", "old");
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.Label);
    try {
      WritePacket(target, c.Columns, c.Rows);
      ADD_FAILURE() << "no error";
    } catch (const ETable& e) {
      EXPECT_EQ(e.GetCode(), ExtErrWrite);
    }
    EXPECT_EQ(ReadWholeFile(target), "old");
  }
  // One entry means that only the target is there, with no partly written file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path), std::filesystem::directory_iterator()), 1);
  // Names with letters beyond ASCII, digits, dots and hyphens are fine.
  EXPECT_TRUE(TXmlTable::IsAttributeName("\xC4nderung_2.b-c"));
}

TEST(XmlPacket, PacketsAreNotRead) {
  platform::testing::ScratchDir dir;
  // A real packet is written first, so that Open is not refused merely because the file is
  // missing. Writing is not set on the second table, and both Open and Post must throw.
  WritePacket(dir / "p.xml", {{"A", 1, 5}}, {{"x"}});
  TXmlTable table;
  table.SetTableName(dir / "p.xml");
  EXPECT_THROW(table.Open(), ETable);
  EXPECT_THROW(table.Post(), ETable);
}

}  // namespace
}  // namespace brenmox::bmxexttable
