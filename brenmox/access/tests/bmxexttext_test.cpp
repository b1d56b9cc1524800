// Separated-text files as foreign tables: the line format, the reading
// rules, damaged input, the write-beside-and-replace of the target, and
// agreement with Python's csv module.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/bmxexttable.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox::bmxexttable {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the rows (8-bit fields) through a separated-text table.
void WriteRows(const std::string& name, const Rows& rows, char quote, char separator, uint8_t charSet = 0,
               const std::vector<std::string>& header = {}) {
  TPlainTextTable table;
  table.SetTableName(name);
  table.Writing = true;
  table.Quote = quote;
  table.Separator = separator;
  table.CharSet = charSet;
  table.Header = !header.empty();
  for (const std::string& column : header) table.AddColumn(column, 1, 20);
  table.Open();
  for (const auto& row : rows) {
    table.Append();
    for (std::size_t i = 0; i < row.size(); ++i)
      table.SetFieldString(static_cast<int32_t>(i), platform::AnsiToWide(row[i]));
    table.Post();
  }
  table.Close();
}

struct ReadResult {
  std::vector<std::string> Columns;
  Rows RowsRead;
};

ReadResult ReadRows(const std::string& name, char quote, char separator, bool header, uint8_t charSet = 0) {
  TPlainTextTable table;
  table.SetTableName(name);
  table.Quote = quote;
  table.Separator = separator;
  table.Header = header;
  table.CharSet = charSet;
  table.Open();
  ReadResult result;
  for (int32_t i = 0; i < table.GetColumnCount(); ++i) result.Columns.push_back(table.GetColumnName(i));
  for (table.First(); !table.Eof(); table.Next()) {
    std::vector<std::string> row;
    for (int32_t i = 0; i < table.GetColumnCount(); ++i)
      row.push_back(platform::WideToAnsi(table.GetFieldString(i)));
    result.RowsRead.push_back(row);
  }
  table.Close();
  return result;
}

TEST(SeparatedText, WritesTheApostropheQuotedLineAndReadsItBack) {
  platform::testing::ScratchDir dir;
  WriteRows(dir / "t.txt", {{"a", "", "b'c"}}, '\'', ';');
  EXPECT_EQ(ReadWholeFile(dir / "t.txt"), "'a';;'b''c'\r\n");
  const ReadResult back = ReadRows(dir / "t.txt", '\'', ';', false);
  EXPECT_EQ(back.Columns, (std::vector<std::string>{"Column1", "Column2", "Column3"}));
  EXPECT_EQ(back.RowsRead, (Rows{{"a", "", "b'c"}}));
}

struct ReadCase {
  const char* Label;
  std::string Content;
  char Quote;
  bool Header;
  std::vector<std::string> Columns;
  Rows Expected;
};

// Trimming, blank lines, line ends and padding of short rows.
TEST(SeparatedText, ReadingRulesAsATable) {
  const ReadCase cases[] = {
      {"blanks trimmed around plain items", "  x  ;y\r\n", 0, false, {"Column1", "Column2"}, {{"x", "y"}}},
      {"short rows padded", "a;b;c\r\nd\r\n", 0, false, {"Column1", "Column2", "Column3"}, {{"a", "b", "c"}, {"d", "", ""}}},
      {"blank lines skipped", "\r\n\r\na;b\r\n\r\n   \r\n\n\rc;d\r\n\r\n", 0, false, {"Column1", "Column2"},
       {{"a", "b"}, {"c", "d"}}},
      {"last line without line end", "a;b\r\nc;d", 0, false, {"Column1", "Column2"}, {{"a", "b"}, {"c", "d"}}},
      {"LF and CR alone end lines", "a\nb\rc", 0, false, {"Column1"}, {{"a"}, {"b"}, {"c"}}},
      {"header names the columns", "Name;Age\r\nSmith;40\r\n", 0, true, {"Name", "Age"}, {{"Smith", "40"}}},
      {"header only", "Name;Age\r\n", 0, true, {"Name", "Age"}, {}},
      {"empty file", "", 0, false, {}, {}},
      {"quoted blanks kept, text after the quote skipped", "\" x \"junk;\"a;b\"\r\n", '"', false,
       {"Column1", "Column2"}, {{" x ", "a;b"}}},
      {"quoted line end kept", "\"1\r\n2\";z\r\n", '"', false, {"Column1", "Column2"}, {{"1\r\n2", "z"}}},
      {"quoted empty single field is a row", "\"\"\r\nx\r\n", '"', false, {"Column1"}, {{""}, {"x"}}},
      {"zero byte reads as a blank", std::string("a\0b;c", 5), 0, false, {"Column1", "Column2"}, {{"a b", "c"}}},
      {"quote inside a plain item kept", "b'c;d\r\n", '\'', false, {"Column1", "Column2"}, {{"b'c", "d"}}},
  };
  platform::testing::ScratchDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string path = dir.Write("r.txt", c.Content);
    const ReadResult got = ReadRows(path, c.Quote, ';', c.Header);
    EXPECT_EQ(got.Columns, c.Columns);
    EXPECT_EQ(got.RowsRead, c.Expected);
  }
}

// Items are read in runs from a buffer of 64 KiB: items that cross its
// ends, doubled quotes at its ends, 0 bytes (read as blanks, also where the
// separator is a blank) and a last line without a line end all read as a
// character-by-character model of the rules reads them.
TEST(SeparatedText, ItemsAcrossTheReadBuffer) {
  platform::testing::ScratchDir dir;
  struct Case {
    const char* Label;
    char Quote;
    char Separator;
  };
  const Case cases[] = {
      {"quoted", '"', ';'}, {"unquoted", 0, ';'}, {"blank separator", '\'', ' '}, {"unquoted blank separator", 0, ' '}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string content;
    Rows expected;
    for (int row = 0; content.size() < 200 * 1024; ++row) {
      std::vector<std::string> items;
      std::string line;
      for (int column = 0; column < 3; ++column) {
        // Lengths that move the item ends across the buffer's ends from row to row.
        std::string item(static_cast<std::size_t>(1 + (row * 37 + column * 101) % 700), 'a' + char(column));
        item[item.size() / 2] = '\0';
        if (c.Quote != 0 && row % 3 == 0) item[item.size() / 3] = c.Quote;
        if (column > 0) line += c.Separator;
        if (c.Quote != 0) {
          line += c.Quote;
          for (char ch : item) {
            if (ch == c.Quote) line += c.Quote;
            line += ch;
          }
          line += c.Quote;
        } else {
          line += item;
        }
        std::replace(item.begin(), item.end(), '\0', ' ');
        items.push_back(item);
      }
      content += line + "\r\n";
      if (c.Quote == 0) {
        // Unquoted, the line splits at every separator (a 0 byte is a blank,
        // so a blank separator splits there too), and items lose their
        // blanks at both ends.
        std::string mapped = line;
        std::replace(mapped.begin(), mapped.end(), '\0', ' ');
        items.clear();
        std::size_t from = 0;
        for (;;) {
          const std::size_t at = mapped.find(c.Separator, from);
          std::string item = mapped.substr(from, at == std::string::npos ? std::string::npos : at - from);
          while (!item.empty() && item.back() == ' ') item.pop_back();
          while (!item.empty() && item.front() == ' ') item.erase(0, 1);
          items.push_back(item);
          if (at == std::string::npos) break;
          from = at + 1;
        }
      }
      expected.push_back(items);
    }
    content.resize(content.size() - 2);  // the last line without a line end
    const std::string name = dir.Write(std::string(c.Label) + ".txt", content);
    EXPECT_EQ(ReadRows(name, c.Quote, c.Separator, false).RowsRead, expected);
  }
}

TEST(SeparatedText, NameWithoutExtensionGetsTxt) {
  platform::testing::ScratchDir dir;
  WriteRows(dir / "plain", {{"1"}}, 0, ';');
  WriteRows(dir / "other.csv", {{"2"}}, 0, ';');
  EXPECT_EQ(DirectoryNames(dir.Path), (std::vector<std::string>{"other.csv", "plain.txt"}));
  EXPECT_EQ(ReadRows(dir / "plain", 0, ';', false).RowsRead, (Rows{{"1"}}));
}

TEST(SeparatedText, HeaderAndValuesInTheOemCharacterSet) {
  platform::testing::ScratchDir dir;
  // "Größe" and "Ä" in Windows-1252.
  const std::string name = "Gr\xF6\xDF" "e";
  WriteRows(dir / "o.txt", {{"\xC4"}}, '"', ';', 1, {name});
  // CP850: o-umlaut 0x94, sharp s 0xE1, A-umlaut 0x8E.
  EXPECT_EQ(ReadWholeFile(dir / "o.txt"), "\"Gr\x94\xE1" "e\"\r\n\"\x8E\"\r\n");
  const ReadResult back = ReadRows(dir / "o.txt", '"', ';', true, 1);
  EXPECT_EQ(back.Columns, (std::vector<std::string>{name}));
  EXPECT_EQ(back.RowsRead, (Rows{{"\xC4"}}));
}

TEST(SeparatedText, DamagedInputGivesTheReadErrorCode) {
  struct Damaged {
    const char* Label;
    std::string Content;
  };
  const Damaged cases[] = {
      {"unterminated quote in a row", "a;b\r\n\"c;d\r\ne;f\r\n"},
      {"unterminated quote at the end", "a;b\r\nc;\"d"},
      {"line beyond the limit", "a\r\n" + std::string(MaxTextLineBytes + 2, 'x') + "\r\n"},
  };
  platform::testing::ScratchDir dir;
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string path = dir.Write("d.txt", c.Content);
    int16_t code = 0;
    try {
      ReadRows(path, '"', ';', false);
    } catch (const ETable& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(code, ExtErrRead);
  }
  // A malformed first line stops Open the same way.
  const std::string path = dir.Write("first.txt", "\"open");
  try {
    ReadRows(path, '"', ';', true);
    ADD_FAILURE() << "no error";
  } catch (const ETable& e) {
    EXPECT_EQ(e.GetCode(), ExtErrRead);
  }
  try {
    ReadRows(dir / "missing.txt", '"', ';', false);
    ADD_FAILURE() << "no error";
  } catch (const ETable& e) {
    EXPECT_EQ(e.GetCode(), ExtErrOpen);
  }
}

TEST(SeparatedText, UsageErrors) {
  TPlainTextTable table;
  EXPECT_THROW(table.Append(), ETable);  // reading mode
  TTextFileParser parser(true);
  try {
    parser.SetSeparator(0);
    ADD_FAILURE() << "no error";
  } catch (const ETable& e) {
    EXPECT_STREQ(e.what(), "Null-character is not allowed as a separator");
  }
}

TEST(SeparatedText, TargetIsReplacedOnlyByAWholeClosedFile) {
  platform::testing::ScratchDir dir;
  const std::string target = dir.Write("t.txt", "old\r\n");
  {
    // Dropped before Close, as a failed export is: the old file stays.
    TPlainTextTable table;
    table.SetTableName(target);
    table.Writing = true;
    table.Quote = '"';
    table.Separator = ';';
    table.Open();
    table.Append();
    table.SetFieldString(0, u"new");
    table.Post();
    EXPECT_EQ(ReadWholeFile(target), "old\r\n");
  }
  EXPECT_EQ(ReadWholeFile(target), "old\r\n");
  EXPECT_EQ(DirectoryNames(dir.Path), (std::vector<std::string>{"t.txt"}));

  // A value that would break the format without a quote fails the export; the old file stays.
  EXPECT_THROW(WriteRows(target, {{"a;b"}}, 0, ';'), ETable);
  EXPECT_THROW(WriteRows(target, {{"a\nb"}}, 0, ';'), ETable);
  EXPECT_EQ(ReadWholeFile(target), "old\r\n");
  EXPECT_EQ(DirectoryNames(dir.Path), (std::vector<std::string>{"t.txt"}));

  WriteRows(target, {{"new"}}, '"', ';');
  EXPECT_EQ(ReadWholeFile(target), "\"new\"\r\n");
  EXPECT_EQ(DirectoryNames(dir.Path), (std::vector<std::string>{"t.txt"}));
}

TEST(SeparatedText, LinkPlantedAtTheTargetIsReplacedNotFollowed) {
  platform::testing::ScratchDir dir;
  const std::string victim = dir.Write("victim.txt", "keep\r\n");
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "out.txt").c_str()), 0);
  WriteRows(dir / "out.txt", {{"x"}}, 0, ';');
  EXPECT_EQ(ReadWholeFile(victim), "keep\r\n");
  struct stat st{};
  ASSERT_EQ(::lstat((dir / "out.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadWholeFile(dir / "out.txt"), "x\r\n");
}

// Python's csv module with QUOTE_ALL and CR LF writes and reads the same
// format as a table with the double quote and the comma; both directions
// must agree on fields holding quotes, separators, line ends and blanks.
TEST(SeparatedText, AgreesWithPythonCsv) {
  if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  platform::testing::ScratchDir dir;
  std::mt19937 random(68);
  const std::string alphabet = "ab ,\"\r\n;x\xE4\xDF";
  Rows rows;
  for (int r = 0; r < 200; ++r) {
    std::vector<std::string> row;
    const int columns = 1 + static_cast<int>(random() % 5);
    for (int c = 0; c < columns; ++c) {
      std::string field;
      const int length = static_cast<int>(random() % 8);
      for (int i = 0; i < length; ++i) field += alphabet[random() % alphabet.size()];
      row.push_back(field);
    }
    rows.push_back(row);
  }
  WriteRows(dir / "ours.txt", rows, '"', ',');
  const std::string script = dir.Write("oracle.py", R"(import csv, sys
with open(sys.argv[1], newline='', encoding='cp1252') as f:
    rows = list(csv.reader(f))
with open(sys.argv[2], 'w', newline='', encoding='cp1252') as f:
    w = csv.writer(f, quoting=csv.QUOTE_ALL, lineterminator='\r\n')
    for row in rows:
        w.writerow(row)
)");
  const std::string command = "python3 " + script + " " + (dir / "ours.txt") + " " + (dir / "theirs.txt");
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Python read our rows: it writes them back; we read its file and must find the rows.
  TPlainTextTable table;
  table.SetTableName(dir / "theirs.txt");
  table.Quote = '"';
  table.Separator = ',';
  table.Open();
  Rows back;
  for (table.First(); !table.Eof(); table.Next()) {
    std::vector<std::string> row;
    const std::size_t width = rows[back.size() < rows.size() ? back.size() : 0].size();
    for (std::size_t i = 0; i < width; ++i) row.push_back(platform::WideToAnsi(table.GetFieldString(static_cast<int32_t>(i))));
    back.push_back(row);
  }
  table.Close();
  EXPECT_EQ(back, rows);
}

}  // namespace
}  // namespace brenmox::bmxexttable
