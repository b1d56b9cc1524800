// dBase files: the layout as written, agreement with an independent reader
// (python3-dbfread) in both directions, memo files of both kinds, and
// damaged files.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/bmxdbase.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox::bmxdbase {
namespace {

// The system's Python carries python3-dbfread (scripts/install-deps).
constexpr const char* DbfPython = "/usr/bin/python3";

// Checks dBase files written and read by the table class against fixed bytes, against the dbfread
// library and against files built by a separate Python script. ExportRows and ImportRows carry
// rows of text through a file; RunScript gets the view of dbfread as lines to compare. Further
// tests damage a good file byte by byte, compare number formatting with printf, compare the 8-bit
// with the wide field calls, and read records out of order. Tests that need dbfread are skipped
// when this probe cannot import it.
bool DbfReadAvailable() {
  return std::system((std::string(DbfPython) + " -c 'import dbfread' >/dev/null 2>&1").c_str()) == 0;
}

// Binary mode keeps line ends and 0x1A as they are. A file that cannot be opened gives an empty
// string, which the size checks of the callers catch.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The stream lives only for this statement, so the data is flushed and the file closed on return.
// An older file of the same name is replaced whole.
void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Runs the script with the arguments; its standard output as lines.
std::vector<std::string> RunScript(const std::string& script, const std::string& args) {
  // The arguments go through the shell unquoted, so paths with blanks would fall apart. If the
  // pipe cannot be opened the result is empty, and a caller that compares it fails there.
  std::vector<std::string> lines;
  FILE* pipe = popen((std::string(DbfPython) + " " + script + " " + args).c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string line;
  // The character is kept as an int, so that the byte 0xFF, a letter in cp1252, is not taken for
  // EOF. Only text that ends with a line feed becomes a line.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // pclose waits for the script. An exit status other than 0 fails the test but still hands back
  // the lines read so far.
  EXPECT_EQ(pclose(pipe), 0) << script;
  return lines;
}

// Prints every record dbfread finds, one line each, fields joined by "|":
// texts with CR and LF spelled \r and \n, None as <None>, dates ISO.
constexpr const char* DbfDumpScript = R"(import sys, datetime, dbfread
table = dbfread.DBF(sys.argv[1], encoding=sys.argv[2], char_decode_errors='strict')
for record in table:
    out = []
    for value in record.values():
        if value is None: out.append('<None>')
        elif isinstance(value, datetime.date): out.append(value.isoformat())
        elif isinstance(value, str): out.append(value.replace('\r', '\\r').replace('\n', '\\n'))
        else: out.append(repr(value))
    sys.stdout.buffer.write(('|'.join(out) + '\n').encode(sys.argv[2]))
)";

using Rows = std::vector<std::vector<std::string>>;

// Size counts for texts, precision and decimals for decimal numbers: Column("Amount", 3, 0, 8, 2)
// is a number with two decimals.
TDbfColumnSource Column(std::string name, int16_t type, int32_t size = 0, int16_t precision = 0,
                        int16_t decimals = 0) {
  TDbfColumnSource column;
  column.Name = std::move(name);
  column.DataType = type;
  column.Size = size;
  column.Precision = precision;
  column.Decimals = decimals;
  return column;
}

// Name, mode, character set and structure are all set before Open. The rows hold ANSI texts in
// column order. If a value is refused, the exception leaves before Close, and the table is
// destroyed with the file unfinished.
void ExportRows(const std::string& name, const std::vector<TDbfColumnSource>& columns, const Rows& rows,
                uint8_t charSet = 0) {
  TDBaseTable table;
  table.SetTableName(name);
  table.Writing = true;
  table.CharSet = charSet;
  table.CopyBmxStructure(columns);
  table.Open();
  for (const auto& row : rows) {
    table.Append();
    for (std::size_t i = 0; i < row.size(); ++i)
      table.SetFieldString(static_cast<int32_t>(i), platform::AnsiToWide(row[i]));
    table.Post();
  }
  table.Close();
}

// Columns come from the file itself, but the character set has to be the one used for writing.
// Going through all rows also brings up damage that shows only when a record or its memo is read.
Rows ImportRows(const std::string& name, uint8_t charSet = 0) {
  TDBaseTable table;
  table.SetTableName(name);
  table.CharSet = charSet;
  table.Open();
  Rows rows;
  for (table.First(); !table.Eof(); table.Next()) {
    std::vector<std::string> row;
    for (int32_t i = 0; i < table.GetColumnCount(); ++i) row.push_back(platform::WideToAnsi(table.GetFieldString(i)));
    rows.push_back(row);
  }
  table.Close();
  return rows;
}

TEST(DBaseFile, StringAndMemoGiveTheStatedHeader) {
  platform::testing::ScratchDir dir;
  ExportRows(dir / "t", {Column("Name", 1, 20), Column("Note", 7)}, {{"Smith", "hello"}});
  const std::string dbf = ReadWholeFile(dir / "t.dbf");
  // The header is 32 bytes, 32 for each of the two fields and one end byte, 97 in all. The record
  // is a deletion flag, 20 characters and a 10-digit memo reference, 31. One end mark closes the
  // file.
  ASSERT_EQ(dbf.size(), 97u + 31u + 1u);
  EXPECT_EQ(static_cast<uint8_t>(dbf[0]), 0x83);
  // The date bytes are expected to be fixed and not the day of the run, so exports of the same
  // rows can be compared byte by byte.
  EXPECT_EQ(dbf.substr(1, 3), std::string("\x5A\x06\x1A", 3));  // 90, 6, 26
  EXPECT_EQ(dbf.substr(4, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(dbf.substr(8, 4), std::string("\x61\0\x1F\0", 4));  // header 97, record 31
  EXPECT_EQ(dbf.substr(32, 5), std::string("NAME\0", 5));
  // A field description holds its type at offset 11 and its width at offset 16. The first starts
  // at 32, giving 43 and 48; the second starts at 64, giving 75.
  EXPECT_EQ(dbf[43], 'C');
  EXPECT_EQ(static_cast<uint8_t>(dbf[48]), 20);
  EXPECT_EQ(dbf[75], 'M');
  EXPECT_EQ(dbf[96], '\x0D');
  // The blank in front marks a record that is not deleted. The memo field holds the number of its
  // block, right-aligned in ten characters.
  EXPECT_EQ(dbf.substr(97, 31), " Smith                        1");
  EXPECT_EQ(dbf.back(), '\x1A');
  const std::string dbt = ReadWholeFile(dir / "t.dbt");
  // One block of 512 bytes for the header and one for the memo. The header names block 2 as the
  // next free one, and the text starts at block 1, offset 512.
  ASSERT_EQ(dbt.size(), 1024u);
  EXPECT_EQ(dbt.substr(0, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(dbt.substr(512, 6), "hello\x1A");
}

// Every column type, memos around the block size, ANSI and OEM: dbfread
// reads what was exported.
TEST(DBaseFile, ExportedFilesReadBackThroughDbfread) {
  if (!DbfReadAvailable()) GTEST_SKIP() << "python3-dbfread not installed";
  // The literal of the eighth name is split before its last letter because a hex escape takes in
  // every hex digit that follows, and "e" is one.
  const std::vector<TDbfColumnSource> columns = {
      Column("Name", 1, 20), Column("Small", 2), Column("Amount", 3, 0, 8, 2), Column("Byte", 4),
      Column("Flag", 5), Column("Born", 6), Column("Note", 7), Column("Gr\xF6\xDF" "e", 16), Column("Large", 20),
      Column("Id", 21), Column("Kind", 8), Column("Stamp", 17)};
  // The end mark follows the text, so 511 characters just fill a block, 512 push the mark into the
  // next one, and 513 push text there too.
  const std::string memo511(511, 'a');
  const std::string memo512(512, 'b');
  const std::string memo513(513, 'c');
  // Input in German form: decimal comma, dates as day.month.year, "Nein" for false. The second row
  // is empty except for a memo with mixed line ends.
  const Rows rows = {
      {"M\xFCller", "-12", "3,5", "7", "True", "24.12.1960", "", "123456", "-9000000000",
       "{01234567-89AB-CDEF-0123-456789ABCDEF}", "Red", "01.02.2003 04:05:06"},
      {"", "", "", "", "", "", "line 1\r\nline 2\nline 3", "", "", "", "", ""},
      {"x", "0", "-0,25", "255", "False", "29.02.2000", memo511, "-1", "1", "", "", ""},
      {"y", "1", "123456,78", "0", "Nein", "31.12.1999", memo512, "0", "0", "", "", ""},
      {"z", "2", "1", "1", "T", "01.01.0001", memo513, "2147483647", "9", "", "", ""},
  };
  // The same rows as dbfread sees them. Blank numbers, dates and booleans become None, while blank
  // text columns stay empty texts. The time of the last column is lost, since only its date is
  // stored, and a lone line feed has become CR LF.
  const std::vector<std::string> expected = {
      "M\xFCller|-12|3.5|7|True|1960-12-24|<None>|123456|-9000000000|{01234567-89AB-CDEF-0123-456789ABCDEF}|Red|"
      "2003-02-01",
      "|<None>|<None>|<None>|<None>|<None>|line 1\\r\\nline 2\\r\\nline 3|<None>|<None>|||<None>",
      "x|0|-0.25|255|False|2000-02-29|" + memo511 + "|-1|1|||<None>",
      "y|1|123456.78|0|False|1999-12-31|" + memo512 + "|0|0|||<None>",
      "z|2|1.0|1|True|0001-01-01|" + memo513 + "|2147483647|9|||<None>",
  };
  platform::testing::ScratchDir dir;
  const std::string script = dir.Write("dump.py", DbfDumpScript);
  for (uint8_t charSet : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(charSet);
    const std::string name = dir / (charSet == 1 ? "oem.dbf" : "ansi.dbf");
    ExportRows(name, columns, rows, charSet);
    std::vector<std::string> got = RunScript(script, name + (charSet == 1 ? " cp850" : " cp1252"));
    // The script prints in the code page of the file. Converting its cp850 output to ANSI lets
    // both character sets share one list of expected lines.
    if (charSet == 1)
      for (std::string& line : got) line = platform::OemToAnsi(line);
    EXPECT_EQ(got, expected);
    // Our reader gives the texts back (line ends as CR LF, unknown booleans empty).
    const Rows back = ImportRows(name, charSet);
    ASSERT_EQ(back.size(), rows.size());
    EXPECT_EQ(back[0][0], "M\xFC" "ller");
    // The text comes back with a point and the two decimals of the column, not as the "3,5" that
    // went in.
    EXPECT_EQ(back[0][2], "3.50");
    EXPECT_EQ(back[0][5], "24.12.1960");
    EXPECT_EQ(back[1][4], "");
    EXPECT_EQ(back[1][6], "line 1\r\nline 2\r\nline 3");
    EXPECT_EQ(back[3][4], "False");
    EXPECT_EQ(back[4][6], memo513);
  }
  // Names are cut to ten characters, upper case, umlauts spelled out.
  TDBaseFile file;
  ASSERT_EQ(DbfOpenTable(dir / "ansi.dbf", file), 0);
  // Field 7, counted from 0, is the column with the umlaut: o umlaut becomes OE and sharp s
  // becomes SS.
  EXPECT_EQ(DbfGetLabel(file, 7), "GROESSE");
  DbfCloseTable(file);
}

// A small independent writer makes dBase III (".dbt"), dBase IV (".dbt" with
// block headers) and FPT files; dbfread must accept them, and we must read
// the same values.
constexpr const char* DbfWriterScript = R"(import sys, struct
def write(path, version, memo_kind, block_size):
    fields = [(b'NAME', b'C', 12, 0), (b'QTY', b'N', 8, 2), (b'OK', b'L', 1, 0), (b'DAY', b'D', 8, 0), (b'NOTE', b'M', 10, 0)]
    memos = [b'', b'one\r\ntwo', b'x' * 511, b'y' * 512, b'z' * 513]
    rows = [(b' ', b'Alpha', b'    1.50', b'T', b'20240229', 1), (b'*', b'Gone', b'    2.00', b'F', b'20000101', 2),
            (b' ', b'\xe4rger', b'   -3.25', b'?', b'        ', 0), (b' ', b'Beta', b'        ', b' ', b'19991231', 3),
            (b' ', b'Gamma', b'       0', b'F', b'20010203', 4)]
    memo = bytearray()
    starts = {}
    if memo_kind == 'fpt':
        memo += bytearray(block_size if block_size >= 512 else 512)
    else:
        memo += bytearray(512)
    for i, text in enumerate(memos):
        if i == 0: continue
        while len(memo) % block_size: memo += b'\0'
        starts[i] = len(memo) // block_size
        if memo_kind == 'dbt3':
            memo += text + b'\x1a\x1a'
        elif memo_kind == 'dbt4':
            memo += b'\xff\xff\x08\x00' + struct.pack('<I', len(text)) + text
        else:
            memo += struct.pack('>II', 1, len(text)) + text
    while len(memo) % block_size: memo += b'\0'
    next_free = len(memo) // block_size
    if memo_kind == 'fpt':
        memo[0:8] = struct.pack('>IHH', next_free, 0, block_size)
    else:
        memo[0:4] = struct.pack('<I', next_free)
        if memo_kind == 'dbt4': memo[20:22] = struct.pack('<H', 512)
    record_size = 1 + sum(f[2] for f in fields)
    header_size = 32 + 32 * len(fields) + 1
    out = bytearray(struct.pack('<BBBBIHH20x', version, 124, 1, 2, len(rows), header_size, record_size))
    for name, kind, width, dec in fields:
        out += name.ljust(11, b'\0') + kind + b'\0' * 4 + bytes([width, dec]) + b'\0' * 14
    out += b'\r'
    for flag, name, qty, ok, day, note in rows:
        ref = (b'%10d' % starts[note]) if note else b' ' * 10
        out += flag + name.ljust(12) + qty + ok + day + ref
    out += b'\x1a'
    open(path + '.dbf', 'wb').write(out)
    open(path + ('.fpt' if memo_kind == 'fpt' else '.dbt'), 'wb').write(memo)
write(sys.argv[1] + '/three', 0x83, 'dbt3', 512)
write(sys.argv[1] + '/four', 0x8B, 'dbt4', 512)
write(sys.argv[1] + '/fox', 0xF5, 'fpt', 64)
write(sys.argv[1] + '/fox512', 0xF5, 'fpt', 512)
)";

TEST(DBaseFile, FilesOfAnIndependentWriterReadAsDbfreadReadsThem) {
  if (!DbfReadAvailable()) GTEST_SKIP() << "python3-dbfread not installed";
  platform::testing::ScratchDir dir;
  const std::string writer = dir.Write("writer.py", DbfWriterScript);
  const std::string dump = dir.Write("dump.py", DbfDumpScript);
  // The script prints nothing, so the result is dropped; RunScript still checks its exit status.
  RunScript(writer, dir.Path);
  const std::string y512(512, 'y'), z513(513, 'z');
  // Four lines for five records, because "Gone" carries the deletion mark "*" and is passed over.
  // A "?" in the boolean field and a blank date both come out as None.
  const std::vector<std::string> dbfread = {
      "Alpha|1.5|True|2024-02-29|one\\r\\ntwo",
      "\xE4rger|-3.25|<None>|<None>|<None>",
      "Beta|<None>|<None>|1999-12-31|" + y512,
      "Gamma|0|False|2001-02-03|" + z513,
  };
  // Our reader keeps the digits as stored: "1.50" where dbfread gives 1.5, and "0" for Gamma,
  // whose field was written without decimals.
  const Rows ours = {
      {"Alpha", "1.50", "True", "29.02.2024", "one\r\ntwo"},
      {"\xE4rger", "-3.25", "", "", ""},
      {"Beta", "", "", "31.12.1999", y512},
      {"Gamma", "0", "False", "03.02.2001", z513},
  };
  // The two fox files differ in the block size of the memo file, 64 against 512, so block numbers
  // have to be multiplied by the size in its header.
  for (const char* name : {"three", "four", "fox", "fox512"}) {
    SCOPED_TRACE(name);
    // Asking dbfread first shows whether the file itself is sound, before our reader is measured
    // by it.
    EXPECT_EQ(RunScript(dump, (dir / name) + ".dbf cp1252"), dbfread);
    EXPECT_EQ(ImportRows(dir / name), ours);
  }
}

// Damaged files: each gives a clean error on opening or on reading a row.
TEST(DBaseFile, DamagedFilesGiveCleanErrors) {
  platform::testing::ScratchDir dir;
  ExportRows(dir / "good.dbf", {Column("Name", 1, 8), Column("Note", 7)}, {{"a", "memo text"}, {"b", ""}});
  const std::string dbf = ReadWholeFile(dir / "good.dbf");
  const std::string dbt = ReadWholeFile(dir / "good.dbt");
  // The offsets used below rest on this layout: a record is 1 + 8 + 10 = 19 bytes, so the first
  // memo reference starts at 97 + 9.
  ASSERT_EQ(dbf.size(), 97u + 2u * 19u + 1u);
  struct Damage {
    const char* Label;
    std::string Dbf;
    std::string Dbt;
    int16_t Code;  // ETable's code
  };
  // Overwrites bytes in a copy without changing its length, so other offsets stay valid.
  // Replacements that contain a zero byte are built with an explicit length, or they would end at
  // it.
  auto patched = [](std::string s, std::size_t at, std::string bytes) { return s.replace(at, bytes.size(), bytes); };
  std::string fpt0(512, '\0');  // an FPT header claiming block size 0
  // Each case breaks one rule. Offset 8 holds the header size: 0x21 is 33, room for no field at
  // all. Offset 48 holds the width of Name: 9 makes a record of 20 bytes where the header says 19.
  // Offset 4 holds the record count, set to 65535. Offset 97 + 9 is the memo reference, sent
  // beyond the file or filled with letters. The dBase IV case claims a memo of 65535 bytes.
  const Damage cases[] = {
      {"truncated header", dbf.substr(0, 20), dbt, DbfErrRead},
      {"truncated records", dbf.substr(0, 97 + 19 + 5), dbt, DbfErrRead},
      {"header size beyond the file", patched(dbf, 8, std::string("\xFF\x7F", 2)), dbt, DbfErrRead},
      {"header size below one field", patched(dbf, 8, std::string("\x21\0", 2)), dbt, DbfErrRead},
      {"widths do not make the record", patched(dbf, 48, "\x09"), dbt, DbfErrRead},
      {"zero width", patched(dbf, 48, std::string("\0", 1)), dbt, DbfErrRead},
      {"record count beyond the file", patched(dbf, 4, std::string("\xFF\xFF\0\0", 4)), dbt, DbfErrRead},
      {"unknown version", patched(dbf, 0, "\x30"), dbt, DbfErrRead},
      {"memo block beyond the file", patched(dbf, 97 + 9, "      9999"), dbt, DbfErrRead},
      {"memo block not a number", patched(dbf, 97 + 9, "     12x45"), dbt, DbfErrRead},
      {"memo length beyond the file (dBase IV)",
       patched(patched(dbf, 0, "\x8B"), 97 + 9, "         1"), patched(dbt, 512, std::string("\xFF\xFF\x08\0\xFF\xFF\0\0", 8)),
       DbfErrRead},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.Label);
    // Both files are rewritten for every case, so damage from the case before cannot carry over.
    WriteWholeFile(dir / "bad.dbf", c.Dbf);
    WriteWholeFile(dir / "bad.dbt", c.Dbt);
    try {
      // Covers opening and reading together, since some damage shows only when the memo of a
      // record is fetched. An exception of another type is not caught here and fails the test.
      ImportRows(dir / "bad.dbf");
      ADD_FAILURE() << "no error";
    } catch (const bmxexttable::ETable& e) {
      EXPECT_EQ(e.GetCode(), c.Code) << e.what();
    }
  }
  // The version is told apart from other damage.
  TDBaseFile file;
  WriteWholeFile(dir / "v.dbf", patched(dbf, 0, "\x30"));
  // The function gives the more exact code, whereas the table class reported the same bytes as
  // DbfErrRead in the list above.
  EXPECT_EQ(DbfOpenTable(dir / "v.dbf", file), DbfErrVersion);
  // An FPT memo file with block size 0 (and no ".dbt" beside it).
  WriteWholeFile(dir / "f.dbf", patched(dbf, 0, "\xF5"));
  WriteWholeFile(dir / "f.fpt", fpt0);
  EXPECT_EQ(DbfOpenTable(dir / "f.dbf", file), DbfErrRead);
  // A memo field without any memo file.
  WriteWholeFile(dir / "m.dbf", dbf);
  EXPECT_EQ(DbfOpenTable(dir / "m.dbf", file), DbfErrOpen);
}

TEST(DBaseFile, ValuesThatDoNotFitFailAndLeaveNoFile) {
  platform::testing::ScratchDir dir;
  const std::vector<TDbfColumnSource> columns = {Column("Small", 2), Column("Born", 6)};
  // One value too wide, one that is no number, one date in ISO form where day.month.year is
  // wanted, and "nan", which strtod would accept but which is not finite.
  const Rows bad[] = {{{"1234567", ""}}, {{"abc", ""}}, {{"1", "2024-01-01"}}, {{"nan", ""}}};
  for (const Rows& rows : bad) {
    EXPECT_THROW(ExportRows(dir / "t.dbf", columns, rows), bmxexttable::ETable);
    // A refused value must not leave a half-written table under the target name.
    EXPECT_FALSE(std::ifstream(dir / "t.dbf").good());
  }
  // Six characters with the sign still fit, one fewer than the "1234567" refused above.
  ExportRows(dir / "t.dbf", columns, {{"-12345", "01.01.2000"}});
  EXPECT_EQ(ImportRows(dir / "t.dbf"), (Rows{{"-12345", "01.01.2000"}}));
}

// Numbers are written as printf's "%*.*f" writes the value the text reads
// as: rounding, signs, both decimal marks, and the forms only strtod reads.
TEST(DBaseFile, NumbersAreWrittenAsPrintfWritesThem) {
  TDBaseFile file;
  // Four numeric fields that differ in width and decimals, so one text may fit one field and be
  // refused by another.
  ASSERT_EQ(DbfCopyBmxStructure(file, {Column("Amount", 3, 0, 8, 2), Column("Count", 2), Column("Large", 20),
                                        Column("Fine", 3, 0, 13, 13)}),
            0);
  // Chosen for the edges: ties in rounding such as "0.125", a carry in "99999.995", a sign on
  // zero, exponents that overflow or vanish, hex digits, and texts with something left over such
  // as "1.5.2".
  std::vector<std::string> texts = {"3,5",      "-0,25", "0.125", "0.375", "2.675", "+7",  " 12 ",   "-0",
                                    "1e3",      "0x10",  "1e-400", "99999.994", "99999.995", "123456789.5",
                                    "00012.50", ".5",    "5.",    "1e400", "abc",   "inf", "1.5.2",  "-0.0",
                                    "0.1",      "1.1",   "-",     "",      "-.5",   "12345678901234567890"};
  // Plain decimals of every length around the exactly printed ones.
  std::mt19937 random{68};
  for (int i = 0; i < 3000; ++i) {
    std::string text = random() % 4 == 0 ? "-" : "";
    const int intDigits = 1 + static_cast<int>(random() % 18);
    // Two times in three the leading digit is forced to 0, which brings in numbers with leading
    // zeros and many that are small enough to fit.
    for (int d = 0; d < intDigits; ++d) text += static_cast<char>('0' + (d == 0 && random() % 3 ? 0 : random() % 10));
    const int fracDigits = static_cast<int>(random() % 16);
    if (fracDigits > 0) text += random() % 2 ? "." : ",";
    for (int d = 0; d < fracDigits; ++d) text += static_cast<char>('0' + random() % 10);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (int32_t field = 0; field < 4; ++field) {
      const TDbfField& f = file.Fields[static_cast<std::size_t>(field)];
      // The model reads the text the way the writer has to: a comma counts as a point, and blanks
      // at both ends are dropped.
      std::string number(text);
      std::replace(number.begin(), number.end(), ',', '.');
      while (!number.empty() && number.front() == ' ') number.erase(0, 1);
      while (!number.empty() && number.back() == ' ') number.pop_back();
      char* end = nullptr;
      const double value = std::strtod(number.c_str(), &end);
      char expected[400];
      // snprintf returns the length it needs and pads to at least the width. A value that fits
      // therefore fills the field exactly, and a longer result means it does not fit.
      const int length = std::snprintf(expected, sizeof expected, "%*.*f", static_cast<int>(f.Width),
                                       static_cast<int>(f.Decimals), value);
      // To be accepted a text must be used up by strtod to its last character, give a finite value
      // and not exceed the width.
      const bool fits =
          !number.empty() && end != number.c_str() && *end == 0 && std::isfinite(value) && length <= f.Width;
      // A new record for every text and field, so digits of an earlier value cannot be mistaken
      // for the result.
      DbfNewRecord(file);
      const int16_t r = DbfSetString(file, field, text);
      // No text leaves the field blank.
      if (number.empty()) {
        EXPECT_EQ(r, 0);
        continue;
      }
      ASSERT_EQ(r, fits ? 0 : DbfErrWrite) << f.Name;
      if (fits)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Buffer.data()) + f.Offset, f.Width),
                  std::string(expected, static_cast<std::size_t>(length)))
            << f.Name;
    }
  }
}

// The 8-bit calls of the foreign tables write and read the same bytes as
// the wide calls with the text converted, for every byte of the code page,
// in separated text, XML packets and dBase files, ANSI and OEM.
TEST(DBaseFile, EightBitAndWideFieldCallsAgreeInEveryFormat) {
  platform::testing::ScratchDir dir;
  // Starts at 1 because a zero byte is left out. The character at index i is therefore the byte i
  // + 1.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string printable;
  for (int b = 0x20; b < 256; ++b)
    if (b != 0x7F) printable += static_cast<char>(b);
  struct Kind {
    const char* Label;
    int Format;  // 0 text, 1 XML, 2 dBase
    uint8_t CharSet;
  };
  const Kind kinds[] = {{"text ANSI", 0, 0}, {"text OEM", 0, 1}, {"XML", 1, 0}, {"dBase ANSI", 2, 0}, {"dBase OEM", 2, 1}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.Label);
    // XML carries no control characters; a memo carries them all.
    const std::vector<std::string> values = {kind.Format == 1 ? printable : all.substr(0x20, 200), "M\xFCller \x81\x8D",
                                             kind.Format == 1 ? printable : all};
    std::string files[2];
    // The first pass writes through the 8-bit calls, the second through the wide ones; nothing
    // else differs.
    for (int wide = 0; wide < 2; ++wide) {
      std::unique_ptr<bmxexttable::TExternalTable> table;
      // Pass, format and character set go into the name, so no file overwrites another.
      const std::string name = dir / (std::string(wide ? "w" : "n") + std::to_string(kind.Format) +
                                       std::to_string(kind.CharSet) + (kind.Format == 1 ? ".xml" : ".dat"));
      if (kind.Format == 2) {
        auto dbase = std::make_unique<TDBaseTable>();
        // Set before Open, as in ExportRows; the name and the writing mode follow below for all
        // formats.
        dbase->CharSet = kind.CharSet;
        dbase->CopyBmxStructure({Column("A", 1, 250), Column("B", 1, 20), Column("C", 7)});
        table = std::move(dbase);
      } else {
        std::unique_ptr<bmxexttable::TFileTable> file;
        if (kind.Format == 0) {
          auto text = std::make_unique<bmxexttable::TPlainTextTable>();
          text->CharSet = kind.CharSet;
          text->Quote = '"';
          text->Separator = ';';
          file = std::move(text);
        } else {
          file = std::make_unique<bmxexttable::TXmlTable>();
        }
        file->AddColumn("A", 1, 250);
        file->AddColumn("B", 1, 20);
        file->AddColumn("C", 7, 0);
        table = std::move(file);
      }
      table->SetTableName(name);
      table->Writing = true;
      table->Open();
      table->Append();
      for (int32_t i = 0; i < 3; ++i) {
        const std::string& value = values[static_cast<std::size_t>(i)];
        if (wide)
          table->SetFieldString(i, platform::AnsiToWide(value));
        else
          table->SetFieldAnsi(i, value);
      }
      table->Post();
      table->Close();
      files[wide] = ReadWholeFile(name);
      if (kind.Format == 1) continue;
      // Read back: the 8-bit text is the wide text converted.
      std::unique_ptr<bmxexttable::TExternalTable> reader;
      if (kind.Format == 2) {
        auto dbase = std::make_unique<TDBaseTable>();
        dbase->CharSet = kind.CharSet;
        reader = std::move(dbase);
      } else {
        auto text = std::make_unique<bmxexttable::TPlainTextTable>();
        // Character set, quote and separator have to repeat those used for writing.
        text->CharSet = kind.CharSet;
        text->Quote = '"';
        text->Separator = ';';
        reader = std::move(text);
      }
      reader->SetTableName(name);
      reader->Open();
      reader->First();
      ASSERT_FALSE(reader->Eof());
      for (int32_t i = 0; i < 3; ++i) {
        // Filled beforehand to show that the call replaces the text and does not append to it or
        // leave it alone.
        std::string ansi = "left over";
        reader->GetFieldAnsi(i, ansi);
        EXPECT_EQ(ansi, platform::WideToAnsi(reader->GetFieldString(i))) << i;
      }
      reader->Close();
    }
    // The files must agree byte for byte, which is stricter than reading the same values from
    // both.
    EXPECT_EQ(files[0], files[1]);
  }
}

// Records are read ahead in pieces: every record reads right in order, out
// of order, across the pieces and again from the start.
TEST(DBaseFile, RecordsReadInAnyOrderAcrossTheReadAhead) {
  platform::testing::ScratchDir dir;
  Rows rows;
  // The name carries the record number, so a record taken from the wrong place is seen at once.
  // The remainder keeps the second value within three digits, short enough for its column.
  for (int i = 1; i <= 3000; ++i) rows.push_back({"N" + std::to_string(i), std::to_string(i % 1000)});
  ExportRows(dir / "many.dbf", {Column("Name", 1, 30), Column("Small", 2)}, rows);
  EXPECT_EQ(ImportRows(dir / "many.dbf"), rows);
  TDBaseFile file;
  ASSERT_EQ(DbfOpenTable(dir / "many.dbf", file), 0);
  // Jumps from the last record to the first and back, then steps over neighbours in both
  // directions, so both a hit in the piece already read and a move to another one occur.
  const int32_t order[] = {3000, 1, 2999, 1500, 1501, 1499, 2, 3000};
  for (int32_t number : order) {
    SCOPED_TRACE(number);
    ASSERT_EQ(DbfReadRecord(file, number), 0);
    std::string name;
    ASSERT_EQ(DbfGetString(file, 0, name), 0);
    EXPECT_EQ(name, "N" + std::to_string(number));
  }
  // Record numbers run from 1 to 3000, and both neighbours of that range are refused.
  EXPECT_EQ(DbfReadRecord(file, 3001), DbfErrRead);
  EXPECT_EQ(DbfReadRecord(file, 0), DbfErrRead);
  DbfCloseTable(file);
}

}  // namespace
}  // namespace brenmox::bmxdbase
