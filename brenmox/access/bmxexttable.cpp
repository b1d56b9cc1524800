// Foreign tables for import and export: the in-memory row and the
// separated-text file.

#include "brenmox/access/bmxexttable.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxexttable {

namespace {

constexpr std::size_t ExtReadBufferBytes = 64 * 1024;
// Also the threshold in TReplacingFile::Write: a block of this size or more goes straight to the
// file instead of through the buffer.
constexpr std::size_t ExtWriteBufferBytes = 64 * 1024;
// Row indexes come from 16-bit column maps; anything beyond is a caller's error.
constexpr int32_t ExtMaxFieldIndex = 65535;

// Reads the last system error while building the text, so call it right after the failed
// operation, before another platform call can change that error.
std::string ExtPlatformErrorText(std::string_view what, std::string_view name) {
  std::string message(what);
  message += " \"";
  message += name;
  message += "\" (system error ";
  message += std::to_string(platform::GetLastError());
  message += ").";
  return message;
}

}  // namespace

// Does not return. Callers rely on that and go on after a failed check without a return of their
// own.
void TableError(std::string message, int16_t code) { throw ETable(std::move(message), code); }

// The wide form is the base here: both Ansi methods convert through it. TFileTable overrides the
// setter to store the bytes without that round trip.
void TExternalTable::GetFieldAnsi(int32_t index, std::string& text) {
  text = platform::WideToAnsi(GetFieldString(index));
}

void TExternalTable::SetFieldAnsi(int32_t index, std::string_view text) {
  SetFieldString(index, platform::AnsiToWide(text));
}

// --- TReplacingFile --------------------------------------------------------------------------

TReplacingFile::~TReplacingFile() { Abandon(); }

// Opens a new file beside the target and collects the output there; the target itself stays
// untouched until Commit. The name joins process id, a counter shared by all instances and a
// random number, so that parallel writers to one target do not meet. An earlier output that was
// not committed is dropped first.
bool TReplacingFile::Create(std::string_view target) {
  Abandon();
  TargetPath.assign(target);
  static std::atomic<uint32_t> counter{0};
  std::random_device device;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".~%x-%x-%x.tmp", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(counter.fetch_add(1)), static_cast<unsigned>(device()));
    std::string beside = TargetPath + suffix;
    // CreateNew never opens what stands under the name, a link included.
    if (Handle.Open(beside, platform::FileAccess::ReadWrite, platform::FileCreation::CreateNew,
                    platform::FileShare::DenyAll)) {
      BesidePath = std::move(beside);
      Buffer.clear();
      Buffer.reserve(ExtWriteBufferBytes);
      Written = 0;
      Failed = false;
      return true;
    }
    // Only error 80 is worth another name, up to 16 tries; with any other error a different suffix
    // would not help.
    if (platform::GetLastError() != 80) return false;
  }
  return false;
}

// Written already counts the buffered bytes, so the buffer belongs at Written minus its size: with
// Written 70000 and 5000 bytes buffered it goes to offset 65000. A short write sets Failed, and
// from then on each write and the Commit fail too, so a file with a gap cannot replace the target.
bool TReplacingFile::FlushBuffer() {
  if (Failed) return false;
  if (Buffer.empty()) return true;
  const int64_t start = Written - static_cast<int64_t>(Buffer.size());
  if (Handle.WriteAt(start, Buffer.data(), Buffer.size()) != static_cast<int64_t>(Buffer.size())) {
    Failed = true;
    return false;
  }
  Buffer.clear();
  return true;
}

bool TReplacingFile::Write(const void* data, std::size_t count) {
  if (Failed || !Handle.IsOpen()) return false;
  // The buffer is emptied before it would overflow: 60000 bytes held plus 10000 new ones exceed
  // 65536. It also puts the older bytes into the file before a large block, which is written
  // directly at Written.
  if (Buffer.size() + count > ExtWriteBufferBytes && !FlushBuffer()) return false;
  if (count >= ExtWriteBufferBytes) {
    if (Handle.WriteAt(Written, data, count) != static_cast<int64_t>(count)) {
      Failed = true;
      return false;
    }
  } else {
    Buffer.append(static_cast<const char*>(data), count);
  }
  Written += static_cast<int64_t>(count);
  return true;
}

// Patches bytes at a given offset, for instance ones written earlier. The buffer must be flushed
// first: its place is worked out from Written, which may grow below, and older buffered bytes
// could otherwise land on top of the patch.
bool TReplacingFile::WriteAt(int64_t offset, const void* data, std::size_t count) {
  if (Failed || !Handle.IsOpen() || !FlushBuffer()) return false;
  if (offset < 0 || Handle.WriteAt(offset, data, count) != static_cast<int64_t>(count)) {
    Failed = true;
    return false;
  }
  // Overwriting inside the file leaves the end where it is; only a patch that reaches past the end
  // moves it, and later Write calls continue from there.
  if (offset + static_cast<int64_t>(count) > Written) Written = offset + static_cast<int64_t>(count);
  return true;
}

// Flushes, closes and only then puts the new file in the target's place. If a step fails, the new
// file is deleted and the target keeps its old content. Calling it without an open file returns
// false.
bool TReplacingFile::Commit() {
  if (!Handle.IsOpen()) return false;
  const bool ok = FlushBuffer() && Handle.Flush();
  Handle.Close();
  if (!ok || !platform::ReplaceFile(BesidePath, TargetPath)) {
    // Deleting may change the last error, so it is kept and set again for the message the caller
    // builds from it.
    const uint32_t error = platform::GetLastError();
    platform::DeleteFile(BesidePath);
    BesidePath.clear();
    platform::SetLastError(error);
    return false;
  }
  BesidePath.clear();
  return true;
}

// Drops an output that was not committed. After a Commit, failed or not, BesidePath is empty and
// nothing is deleted, so the destructor and Create can call this in any state. The last error
// survives the deletion.
void TReplacingFile::Abandon() {
  if (Handle.IsOpen()) Handle.Close();
  if (!BesidePath.empty()) {
    const uint32_t error = platform::GetLastError();
    platform::DeleteFile(BesidePath);
    platform::SetLastError(error);
    BesidePath.clear();
  }
  Buffer.clear();
}

// --- TFileTable --------------------------------------------------------------------------------

std::string WithDefaultExtension(std::string_view name, std::string_view extension) {
  std::string result(name);
  if (platform::ExtractFileExt(name).empty()) result += extension;
  return result;
}

// The three lists run in parallel: an index into the names is used for types and widths as well,
// so columns must be added through here when writing.
void TFileTable::AddColumn(std::string name, int32_t type, int32_t width) {
  ColumnNames.push_back(std::move(name));
  ColumnTypes.push_back(type);
  ColumnWidths.push_back(width);
}

std::string TFileTable::GetColumnName(int32_t index) {
  if (index < 0 || index >= GetColumnCount()) return {};
  return ColumnNames[static_cast<std::size_t>(index)];
}

// Checks its own list and not the column count: TPlainTextTable::Open fills only the names when it
// reads a file, and the type is then reported as 0.
int32_t TFileTable::GetColumnType(int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= ColumnTypes.size()) return 0;
  return ColumnTypes[static_cast<std::size_t>(index)];
}

int32_t TFileTable::GetColumnWidth(int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= ColumnWidths.size()) return 0;
  return ColumnWidths[static_cast<std::size_t>(index)];
}

// Starts a row with one empty text per column, so that a field left unset does not keep the value
// of the row before.
void TFileTable::Append() {
  if (!Writing) TableError("Must be in writing mode to append", ExtErrUsage);
  Row.assign(ColumnNames.size(), std::string());
}

// A row may have fewer fields than there are columns; a missing field reads as empty. The static
// string gives the returned reference something lasting to point to.
const std::string& TFileTable::Field(int32_t index) const {
  static const std::string empty;
  if (index < 0 || static_cast<std::size_t>(index) >= Row.size()) return empty;
  return Row[static_cast<std::size_t>(index)];
}

std::u16string TFileTable::GetFieldString(int32_t index) { return platform::AnsiToWide(Field(index)); }

void TFileTable::SetFieldString(int32_t index, std::u16string_view text) {
  if (index < 0 || index > ExtMaxFieldIndex) TableError("Field index out of range", ExtErrUsage);
  const auto at = static_cast<std::size_t>(index);
  // A row grows to hold the index: setting field 5 of a row with 3 fields gives 6 fields, those
  // between being empty.
  if (Row.size() <= at) Row.resize(at + 1);
  Row[at] = platform::WideToAnsi(text);
}

void TFileTable::SetFieldAnsi(int32_t index, std::string_view text) {
  if (index < 0 || index > ExtMaxFieldIndex) TableError("Field index out of range", ExtErrUsage);
  const auto at = static_cast<std::size_t>(index);
  if (Row.size() <= at) Row.resize(at + 1);
  Row[at].assign(text);
}

// --- TTextFileParser ---------------------------------------------------------------------------

TTextFileParser::~TTextFileParser() { Abandon(); }

// 0 could not work as a separator: the reader turns 0 bytes into blanks and would not find it.
void TTextFileParser::SetSeparator(char separator) {
  if (separator == 0) TableError("Null-character is not allowed as a separator", ExtErrUsage);
  Separator = separator;
}

void TTextFileParser::Open() {
  if (Writing) {
    if (!Output.Create(FileName)) TableError(ExtPlatformErrorText("Cannot create file", FileName), ExtErrWrite);
    return;
  }
  if (!Input.Open(FileName, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                  platform::FileShare::DenyWrite))
    TableError(ExtPlatformErrorText("Cannot open file", FileName), ExtErrOpen);
  // The size must be set before Reset, since FillBuffer reads as many bytes as InBuffer holds.
  InBuffer.resize(ExtReadBufferBytes);
  Reset();
}

// When writing, this is the step that puts the file under its name; the destructor only abandons.
// A second call does nothing, as the output is no longer open.
void TTextFileParser::Close() {
  if (Writing) {
    if (Output.IsOpen() && !Output.Commit())
      TableError(ExtPlatformErrorText("Cannot write file", FileName), ExtErrWrite);
    return;
  }
  if (Input.IsOpen()) Input.Close();
}

void TTextFileParser::Abandon() {
  if (Writing)
    Output.Abandon();
  else if (Input.IsOpen())
    Input.Close();
}

void TTextFileParser::FillBuffer() {
  // The next block starts where the last one ended, so InBufferLen must still hold the old length
  // here. Reset sets it to 0 first in order to read from offset 0.
  InBufferStart += static_cast<int64_t>(InBufferLen);
  InBufferPos = 0;
  InBufferLen = 0;
  const int64_t got = Input.ReadAt(InBufferStart, InBuffer.data(), InBuffer.size());
  if (got < 0) TableError(ExtPlatformErrorText("Cannot read file", FileName), ExtErrRead);
  InBufferLen = static_cast<std::size_t>(got);
}

// Goes back to the first byte and loads Current, which holds the character not yet consumed as 0
// to 255, or -1 at the end of the file. It has no effect when writing.
void TTextFileParser::Reset() {
  if (Writing || !Input.IsOpen()) return;
  InBufferStart = 0;
  InBufferLen = 0;
  CharPos = 0;
  Error = LineRead;
  FillBuffer();
  Current = InBufferLen > 0 ? static_cast<uint8_t>(InBuffer[0]) : -1;
  if (Current == 0) Current = ' ';
}

// Moves Current one byte on; at the end it stays -1. LineBytes limits what a single line may take
// and CharPos is the file offset of Current. TakeRun keeps the same counters for whole runs, so a
// change here must be made there too.
void TTextFileParser::ReadChar() {
  if (Current < 0) return;
  if (++LineBytes > MaxTextLineBytes) TableError("Line too long", ExtErrRead);
  ++CharPos;
  if (++InBufferPos >= InBufferLen) FillBuffer();
  Current = InBufferPos < InBufferLen ? static_cast<uint8_t>(InBuffer[InBufferPos]) : -1;
  // A 0 byte would end the item in every consumer of the text; it reads as a blank.
  if (Current == 0) Current = ' ';
}

// Takes the whole run of line ends, so "\r\n", a lone "\n" and empty lines that follow are
// consumed together.
void TTextFileParser::ReadEndOfLine() {
  while (Current == '\r' || Current == '\n') ReadChar();
}

// Current is 0 to 255, while a plain char may be negative from 0x80 on; without the cast such a
// quote character would not match.
void TTextFileParser::ReadLiteral(char expected) {
  if (Current != static_cast<uint8_t>(expected)) TableError(std::string(1, expected) + " expected.", ExtErrRead);
  ReadChar();
}

// Appends characters to the item up to one of the stops or the end of the file, and leaves Current
// on that stop or at -1. Unused stops are -1, which no byte equals. It copies whole stretches of
// the buffer; when a stretch reaches the buffer's end, the buffer is refilled and the loop goes
// on.
void TTextFileParser::TakeRun(std::string& item, int a, int b, int c) {
  while (Current >= 0 && Current != a && Current != b && Current != c) {
    // Current stands at InBufferPos: the run goes to the first stop in the
    // buffer. A 0 byte reads as a blank, which matters only when a blank stops.
    std::size_t end = InBufferPos + 1;
    // With a single stop other than a blank, memchr can search the raw bytes. When a blank is a
    // stop, the last branch is needed, because a 0 byte in the buffer then counts as a stop too.
    if (b < 0 && c < 0 && a != ' ') {
      const void* stop = std::memchr(InBuffer.data() + end, a, InBufferLen - end);
      end = stop ? static_cast<std::size_t>(static_cast<const char*>(stop) - InBuffer.data()) : InBufferLen;
    } else if (a != ' ' && b != ' ' && c != ' ') {
      for (; end < InBufferLen; ++end) {
        const int next = static_cast<uint8_t>(InBuffer[end]);
        if (next == a || next == b || next == c) break;
      }
    } else {
      for (; end < InBufferLen; ++end) {
        int next = static_cast<uint8_t>(InBuffer[end]);
        if (next == 0) next = ' ';
        if (next == a || next == b || next == c) break;
      }
    }
    const std::size_t count = end - InBufferPos;
    if (LineBytes + count > MaxTextLineBytes) {
      // Character by character, so that the failure comes where it always did.
      item += static_cast<char>(Current);
      ReadChar();
      continue;
    }
    const std::size_t from = item.size();
    item.append(InBuffer.data() + InBufferPos, count);
    // The bytes come raw from the buffer, so 0 bytes are turned into blanks here as ReadChar does,
    // and only in the part just added.
    std::replace(item.begin() + static_cast<std::ptrdiff_t>(from), item.end(), '\0', ' ');
    LineBytes += count;
    CharPos += static_cast<int64_t>(count);
    InBufferPos = end;
    if (InBufferPos >= InBufferLen) FillBuffer();
    Current = InBufferPos < InBufferLen ? static_cast<uint8_t>(InBuffer[InBufferPos]) : -1;
    if (Current == 0) Current = ' ';
  }
}

// Separators and line ends between the quotes belong to the value, so an item can span several
// lines. It is not trimmed, unlike an unquoted one.
std::string TTextFileParser::ReadQuotedString() {
  const int quote = static_cast<uint8_t>(Quote);
  ReadLiteral(Quote);
  std::string item;
  for (;;) {
    // A quote left open would swallow every following row into this one item.
    if (Current < 0) TableError(std::string(1, Quote) + " expected.", ExtErrRead);
    // The character after a quote decides: a second quote stands for one quote in the value,
    // anything else ends the item. The text "a""b" thus gives a"b.
    if (Current == quote) {
      ReadChar();
      if (Current != quote) break;
      item += static_cast<char>(Current);
      ReadChar();
      continue;
    }
    TakeRun(item, quote, -1, -1);
  }
  return item;
}

// Reads up to the separator or line end and trims blanks and control characters on both sides: "
// 12 " gives "12". Quotes further inside stay as they are.
std::string TTextFileParser::ReadString() {
  const int separator = static_cast<uint8_t>(Separator);
  std::string item;
  TakeRun(item, separator, '\r', '\n');
  std::size_t begin = 0;
  std::size_t end = item.size();
  while (begin < end && static_cast<uint8_t>(item[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<uint8_t>(item[end - 1]) <= 0x20) --end;
  return item.substr(begin, end - begin);
}

// An item counts as quoted only if the quote is its very first character. ItemQuoted lets
// ReadOneLine tell a quoted empty value from a blank line.
std::string TTextFileParser::ReadItem() {
  std::string item;
  ItemQuoted = Quote != 0 && Current == static_cast<uint8_t>(Quote);
  item = ItemQuoted ? ReadQuotedString() : ReadString();
  // Whatever stands between the closing quote and the next separator is dropped: "a" x,b gives a
  // and b.
  const int separator = static_cast<uint8_t>(Separator);
  while (Current >= 0 && Current != separator && Current != '\r' && Current != '\n') ReadChar();
  // Converted after the splitting, so Separator and Quote are compared with the bytes as they
  // stand in the file.
  if (Convert == 1) item = platform::OemToAnsi(item);
  return item;
}

// Reports the outcome in Error and lets no parse or read error out; the caller must check
// GetError, since after Malformed the items may be incomplete. A line holding just a separator is
// a row of two empty items, and a last line without a line end is still read.
void TTextFileParser::ReadOneLine(std::vector<std::string>& items) {
  items.clear();
  if (Writing || !Input.IsOpen()) {
    Error = EndOfFile;
    return;
  }
  const int separator = static_cast<uint8_t>(Separator);
  try {
    for (;;) {
      // Needed on each round, because a skipped blank line has left one empty item behind.
      items.clear();
      if (Current < 0) {
        Error = EndOfFile;
        return;
      }
      LineBytes = 0;
      items.push_back(ReadItem());
      bool blank = !ItemQuoted && items.back().empty();
      while (Current == separator) {
        ReadChar();
        items.push_back(ReadItem());
        blank = false;
      }
      ReadEndOfLine();
      // Lines of nothing but blanks are no rows.
      if (!blank) break;
    }
    Error = LineRead;
  } catch (const ETable&) {
    Error = Malformed;
  } catch (const std::bad_alloc&) {
    Error = Malformed;
  }
}

// Writes what ReadOneLine reads back: with a quote character set, each non-empty value is quoted,
// an empty one leaves nothing between the separators.
void TTextFileParser::WriteOneLine(const std::vector<std::string>& items) {
  std::string& line = Line;
  line.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) line += Separator;
    const std::string& item = items[i];
    if (item.empty()) continue;
    if (Quote != 0) {
      line += Quote;
      // A quote inside the value is doubled; the stretches between go as they are.
      std::size_t from = 0;
      // For a"b the first round appends a" and a second quote, and the rest b follows after the
      // loop, giving "a""b".
      for (std::size_t at = item.find(Quote); at != std::string::npos; at = item.find(Quote, from)) {
        line.append(item, from, at + 1 - from);
        line += Quote;
        from = at + 1;
      }
      line.append(item, from, std::string::npos);
      line += Quote;
    } else {
      // Unquoted, such a value would come back as other fields or other rows.
      for (char c : item)
        if (c == Separator || c == '\r' || c == '\n')
          TableError("A value holds the separator or a line end, and no quote character is set", ExtErrWrite);
      line += item;
    }
  }
  // A row of one empty field would be a blank line, which reads as no row.
  if (items.size() == 1 && items[0].empty() && Quote != 0) {
    line += Quote;
    line += Quote;
  }
  line += "\r\n";
  if (!Output.Write(line)) TableError(ExtPlatformErrorText("Cannot write file", FileName), ExtErrWrite);
}

int64_t TTextFileParser::GetFileSize() {
  if (Writing) return Output.Size();
  return Input.IsOpen() ? Input.Size() : 0;
}

// --- TPlainTextTable -------------------------------------------------------------------------

TPlainTextTable::~TPlainTextTable() = default;

// When writing, the columns must be added before this if a header is wanted. When reading, the
// first line is consumed here and the names come from it or are made up as Column1, Column2 and so
// on.
void TPlainTextTable::Open() {
  SetTableName(WithDefaultExtension(TableName, ".txt"));
  Parser = std::make_unique<TTextFileParser>(Writing);
  Parser->FileName = TableName;
  Parser->Quote = Quote;
  Parser->SetSeparator(Separator);
  Parser->Convert = CharSet;
  Parser->Open();
  if (Writing) {
    if (Header) {
      Row = ColumnNames;
      // Post writes Row unchanged, since conversion normally happens when a field is set; the
      // names bypass the setters and are converted here.
      if (CharSet == 1)
        for (std::string& name : Row) name = platform::AnsiToOem(name);
      Post();
    }
    return;
  }
  std::vector<std::string> items;
  Parser->ReadOneLine(items);
  if (Parser->GetError() == TTextFileParser::Malformed)
    TableError("Malformed first line in \"" + TableName + "\".", ExtErrRead);
  // Columns set before opening are replaced by those of the file; types and widths stay empty when
  // reading.
  ColumnNames.clear();
  ColumnTypes.clear();
  ColumnWidths.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (Header)
      ColumnNames.push_back(items[i]);
    else
      ColumnNames.push_back("Column" + std::to_string(i + 1));
  }
  // Without a header the first line is already data and becomes the current row. With one, Row
  // holds no data until First or Next is called.
  if (!Header) Row = std::move(items);
}

void TPlainTextTable::Close() {
  if (!Parser) return;
  // Taken out of the member first, so that the table counts as closed and the parser is destroyed
  // even if its Close raises an error.
  std::unique_ptr<TTextFileParser> parser = std::move(Parser);
  parser->Close();
}

void TPlainTextTable::ReadRow() {
  if (!Parser) TableError("Table \"" + TableName + "\" is not open.", ExtErrUsage);
  Parser->ReadOneLine(Row);
  if (Parser->GetError() == TTextFileParser::Malformed)
    TableError("Malformed line at byte " + std::to_string(Parser->GetFilePos()) + " of \"" + TableName + "\".",
               ExtErrRead);
  // Short lines are filled up with empty fields: with three columns, "a,b" gives a, b and an empty
  // text. Longer lines keep their extra fields, and at the end of the file Row is empty.
  if (Parser->GetError() == TTextFileParser::LineRead && Row.size() < ColumnNames.size())
    Row.resize(ColumnNames.size());
}

void TPlainTextTable::First() {
  if (!Parser) TableError("Table \"" + TableName + "\" is not open.", ExtErrUsage);
  Parser->Reset();
  // The first row read is the header line again; the next call overwrites it with the first data
  // row.
  if (Header) ReadRow();
  ReadRow();
}

void TPlainTextTable::Next() { ReadRow(); }

// Turns true when a read finds no further row, so it is still false on the last row and needs one
// more Next. A table that is not open also counts as at its end.
bool TPlainTextTable::Eof() { return !Parser || Parser->GetError() == TTextFileParser::EndOfFile; }

void TPlainTextTable::Post() {
  if (!Writing || !Parser) TableError("Must be in writing mode to post", ExtErrUsage);
  Parser->WriteOneLine(Row);
}

void TPlainTextTable::SetFieldString(int32_t index, std::u16string_view text) {
  TFileTable::SetFieldString(index, text);
  // The base method has checked the index and made the row long enough, so Row can be indexed
  // directly. ReadItem does the reverse conversion when the file is read.
  if (CharSet == 1) {
    std::string& field = Row[static_cast<std::size_t>(index)];
    field = platform::AnsiToOem(field);
  }
}

void TPlainTextTable::SetFieldAnsi(int32_t index, std::string_view text) {
  TFileTable::SetFieldAnsi(index, text);
  if (CharSet == 1) {
    std::string& field = Row[static_cast<std::size_t>(index)];
    field = platform::AnsiToOem(field);
  }
}

int64_t TPlainTextTable::GetSize() { return Parser ? Parser->GetFileSize() : 0; }

int64_t TPlainTextTable::GetPosition() { return Parser ? (Writing ? Parser->GetFileSize() : Parser->GetFilePos()) : 0; }

// --- TXmlTable ----------------------------------------------------------------------------------

namespace {

bool XmlNameStartByte(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  // Letters of Windows-1252 above ASCII.
  if (c >= 0xC0) return c != 0xD7 && c != 0xF7;
  return c == 0x8A || c == 0x8C || c == 0x8E || c == 0x9A || c == 0x9C || c == 0x9E || c == 0x9F || c == 0xAA ||
         c == 0xB5 || c == 0xBA;
}

// Digits, '-', '.' and 0xB7 are allowed only after the first character: "a-1" passes, "1a" does
// not.
bool XmlNameByte(uint8_t c) {
  return XmlNameStartByte(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7;
}

// The value as an attribute value: UTF-8 with the markup characters and the
// white space that attribute normalisation would change written as
// references. False for a control character, which XML 1.0 cannot carry.
// The UTF-8 form of every byte of the 8-bit code page from 0x80 on.
struct TXmlUtf8Bytes {
  std::string Forms[128];
  TXmlUtf8Bytes() {
    for (int b = 0x80; b <= 0xFF; ++b) Forms[b - 0x80] = platform::AnsiToUtf8(std::string(1, static_cast<char>(b)));
  }
};

// Appends the value to `out`; false (with `out` cut back) as below.
bool XmlAppendAttributeValue(std::string_view ansi, std::string& out) {
  // Built on the first call and shared afterwards, so the code page conversion runs once per byte
  // value and not once per character written.
  static const TXmlUtf8Bytes utf8;
  // Remembered so that a refused value can be cut off again while the part of the line already in
  // `out` stays.
  const std::size_t start = out.size();
  for (char ch : ansi) {
    const auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (c >= 0x80) {
          out += utf8.Forms[c - 0x80];
        } else if (c < 0x20 || c == 0x7F) {
          out.resize(start);
          return false;
        } else {
          out += ch;
        }
        break;
    }
  }
  return true;
}

bool XmlAttributeValue(std::string_view ansi, std::string& out) {
  out.clear();
  return XmlAppendAttributeValue(ansi, out);
}

const char* XmlFieldType(int32_t type) {
  switch (type) {
    case 1:
    case 8:
    case 18: return "string";
    case 2:
    case 4: return "i2";
    case 3: return "r8";
    case 5: return "boolean";
    case 6: return "date";
    case 7:
    case 19:
    case 11: return "bin.hex";
    case 9:
    case 10:
    case 16: return "i4";
    case 13: return "time";
    case 17: return "dateTime";
    case 20: return "i8";
    default: return "";
  }
}

// substr throws when the start lies beyond the end; this returns an empty text, so a date without
// a time part can go through the same expression.
std::string XmlSub(const std::string& text, std::size_t from, std::size_t count) {
  return from < text.size() ? text.substr(from, count) : std::string();
}

// The engine's text of a value in the packet's form for the column type
// (`scratch` holds it where it is not the text itself).
std::string_view XmlRowValue(int32_t type, const std::string& text, std::string& scratch) {
  // The result points into the text, the scratch string or a literal, so it must be used before
  // either string changes. Post appends it to the line at once.
  switch (type) {
    case 1:
    case 7:
    case 8:
    case 18:
    case 19:
    case 2:
    case 4:
    case 9:
    case 16:
    case 20: return text;
    case 3: {
      // A decimal comma becomes a point: "3,14" gives "3.14".
      const std::size_t comma = text.find(',');
      if (comma == std::string::npos) return text;
      scratch = text;
      scratch[comma] = '.';
      return scratch;
    }
    // Anything that does not start with a capital T, an empty value included, is written as FALSE.
    case 5: return !text.empty() && text[0] == 'T' ? "TRUE" : "FALSE";
    case 6:
      if (text.size() < 10) return {};
      // The parts are picked by position: "24.12.2023" gives "20231224". Texts shorter than 10
      // characters give an empty value.
      scratch = XmlSub(text, 6, 4) + XmlSub(text, 3, 2) + XmlSub(text, 0, 2);
      return scratch;
    case 13:
      if (text.empty()) return {};
      scratch = text + ":00000";
      return scratch;
    case 17:
      if (text.size() < 10) return {};
      // "24.12.2023 10:20:30.123" gives "20231224T10:20:30123": the characters at 10 and 19 are
      // skipped. With the date alone the result ends at the T.
      scratch = XmlSub(text, 6, 4) + XmlSub(text, 3, 2) + XmlSub(text, 0, 2) + "T" + XmlSub(text, 11, 8) +
                XmlSub(text, 20, 3);
      return scratch;
    default: return {};
  }
}

}  // namespace

bool TXmlTable::IsAttributeName(std::string_view name) {
  if (name.empty() || !XmlNameStartByte(static_cast<uint8_t>(name[0]))) return false;
  for (char c : name)
    if (!XmlNameByte(static_cast<uint8_t>(c))) return false;
  return true;
}

TXmlTable::~TXmlTable() = default;

void TXmlTable::WriteText(std::string_view text) {
  if (!text.empty() && !Output.Write(text))
    TableError(ExtPlatformErrorText("Cannot write file", TableName), ExtErrWrite);
}

void TXmlTable::WriteLnText(std::string_view text) {
  WriteText(text);
  WriteText("\r\n");
}

// The columns are checked before the file is created, so a refused name leaves no output behind.
// The header is written up to the opening ROWDATA tag; Post adds the rows and Close the end tags.
void TXmlTable::Open() {
  SetTableName(WithDefaultExtension(TableName, ".xml"));
  if (!Writing) TableError("XML data packets cannot be read: \"" + TableName + "\".", ExtErrOpen);
  // A name that cannot be an attribute, or that repeats one, would make every row ill-formed.
  for (std::size_t i = 0; i < ColumnNames.size(); ++i) {
    // Columns of type 21 are left out of the packet. The check, the FIELD list and Post must all
    // skip them alike, or fields and row attributes would not match.
    if (ColumnTypes[i] == 21) continue;
    const std::string& name = ColumnNames[i];
    // RowState is taken, as Post writes it as an attribute of its own in each row. Names are
    // compared exactly, so "Id" and "ID" do not clash.
    bool clash = name == "RowState" || !IsAttributeName(name);
    for (std::size_t j = 0; j < i && !clash; ++j) clash = ColumnTypes[j] != 21 && ColumnNames[j] == name;
    if (clash) TableError("Column \"" + name + "\" cannot be written as an XML attribute.", ExtErrWrite);
  }
  AttributeStarts.clear();
  // Prepares the text before each value once, for a column ID the text ID=" with a leading blank.
  // Skipped columns get an entry too, so that the index stays that of ColumnNames.
  for (const std::string& name : ColumnNames) AttributeStarts.push_back(" " + platform::AnsiToUtf8(name) + "=\"");
  if (!Output.Create(TableName)) TableError(ExtPlatformErrorText("Cannot create file", TableName), ExtErrWrite);
  WriteLnText("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
  if (!Comment.empty()) {
    std::string comment;
    XmlAttributeValue(Comment, comment);
    // "--" may not stand inside a comment.
    for (std::size_t at = comment.find("--"); at != std::string::npos; at = comment.find("--", at)) comment.insert(at + 1, " ");
    // The blank before the end mark also keeps a comment that ends in '-' from running into it.
    WriteLnText("<!-- " + comment + " -->");
  }
  WriteLnText("<DATAPACKET Version=\"2.0\">");
  WriteLnText("  <METADATA>");
  WriteLnText("    <FIELDS>");
  for (std::size_t i = 0; i < ColumnNames.size(); ++i) {
    const int32_t type = ColumnTypes[i];
    if (type == 21) continue;
    std::string line = "      <FIELD attrname=\"" + platform::AnsiToUtf8(ColumnNames[i]) + "\" fieldtype=\"" +
                       XmlFieldType(type) + "\"";
    if (type == 1 || type == 18) line += " WIDTH=\"" + std::to_string(ColumnWidths[i]) + "\"";
    if (type == 8) line += " WIDTH=\"40\"";
    if (type == 7 || type == 19) line += " SUBTYPE=\"Text\"";
    if (type == 11) line += " SUBTYPE=\"Binary\"";
    WriteLnText(line + " />");
  }
  WriteLnText("    </FIELDS>");
  WriteLnText("  </METADATA>");
  WriteLnText("  <ROWDATA>");
}

void TXmlTable::Post() {
  if (!Writing || !Output.IsOpen()) TableError("Cannot post in non-writing mode", ExtErrUsage);
  // The prepared attribute texts date from Open; with a column added later, the loop would index
  // past them.
  if (AttributeStarts.size() != ColumnNames.size()) TableError("Columns added after opening", ExtErrUsage);
  std::string& line = Line;
  line = "    <ROW RowState=\"4\"";
  for (std::size_t i = 0; i < ColumnNames.size(); ++i) {
    const int32_t type = ColumnTypes[i];
    if (type == 21) continue;
    line += AttributeStarts[i];
    // An error is raised here before the line is written, so no part of a refused row reaches the
    // file.
    if (!XmlAppendAttributeValue(XmlRowValue(type, Field(static_cast<int32_t>(i)), Scratch), line))
      TableError("Column \"" + ColumnNames[i] + "\" holds a control character, which XML cannot carry.",
                 ExtErrWrite);
    line += '"';
  }
  line += " />\r\n";
  WriteText(line);
}

// Needed to get a complete file: it adds the end tags and commits. Further calls do nothing, as
// the output is then closed.
void TXmlTable::Close() {
  if (!Output.IsOpen()) return;
  WriteLnText("  </ROWDATA>");
  WriteLnText("</DATAPACKET>");
  if (!Output.Commit()) TableError(ExtPlatformErrorText("Cannot write file", TableName), ExtErrWrite);
}

}  // namespace brenmox::bmxexttable
