#pragma once
// Foreign tables for the engine's import and export: one current row, read
// or written field by field as text, behind one interface that the export
// and import loops drive whatever the format.
//
// Writing never touches the target until the table is closed: the file is
// written beside the target under a fresh name, flushed to the disk and only
// then put in the target's place in one step. A process killed at any
// instant therefore leaves either the old target or the whole new one, and a
// table dropped without Close (an export that failed) leaves the old target
// as it was. The beside file is created anew (never through a link planted
// under its name) and removed when the table is dropped.
//
// Reading checks everything it takes from the file: a malformed line, a line
// beyond MaxTextLineBytes or a file that cannot be read raises ETable with
// one of the codes below, never reads outside its buffers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exception.h"
#include "platform/files.h"

namespace brenmox::bmxexttable {

// Codes carried by ETable: the engine error numbers of the conversions.
inline constexpr int16_t ExtErrOpen = 1;     // the file cannot be opened
inline constexpr int16_t ExtErrRead = 2;     // a row cannot be read (malformed, too long)
inline constexpr int16_t ExtErrWrite = 3;    // the file cannot be created or written
inline constexpr int16_t ExtErrUsage = 100;  // an operation in the wrong mode

// The longest line (all its items with their quotes) a separated-text file
// may hold; longer ones are malformed rather than a reason to exhaust memory.
inline constexpr std::size_t MaxTextLineBytes = std::size_t{16} << 20;

class ETable : public platform::Exception {
public:
  ETable(std::string message, int16_t code) : platform::Exception(std::move(message)), Code(code) {}
  int16_t GetCode() const noexcept { return Code; }

private:
  int16_t Code;
};

// Raises ETable with the message.
[[noreturn]] void TableError(std::string message, int16_t code);

// A file written beside its target and put in the target's place by Commit.
// Dropping it without Commit removes the beside file and leaves the target.
class TReplacingFile {
public:
  TReplacingFile() = default;
  ~TReplacingFile();
  TReplacingFile(const TReplacingFile&) = delete;
  TReplacingFile& operator=(const TReplacingFile&) = delete;

  // Creates the beside file for the target (a system path); false with the
  // platform's last error.
  bool Create(std::string_view target);
  // Buffered writes; false once a write failed.
  bool Write(const void* data, std::size_t count);
  bool Write(std::string_view text) { return Write(text.data(), text.size()); }
  // Writes at a position of the beside file (after flushing the buffer).
  bool WriteAt(int64_t offset, const void* data, std::size_t count);
  // Bytes written so far (the buffer included).
  int64_t Size() const noexcept { return Written; }
  // Flushes the buffer and the data to the disk, closes the beside file and
  // puts it in the target's place. False (the target untouched) on failure.
  bool Commit();
  // Removes the beside file; the target stays as it was.
  void Abandon();
  bool IsOpen() const noexcept { return Handle.IsOpen(); }
  const std::string& Target() const noexcept { return TargetPath; }

private:
  bool FlushBuffer();

  platform::File Handle;
  std::string TargetPath;
  std::string BesidePath;
  std::string Buffer;
  int64_t Written = 0;
  bool Failed = false;
};

// The import and export view of a foreign table. The loops set Writing
// before Open. Column and field indexes count from 0.
class TExternalTable {
public:
  virtual ~TExternalTable() = default;

  virtual void SetTableName(std::string name) { TableName = std::move(name); }
  virtual int32_t GetColumnCount() = 0;
  virtual std::string GetColumnName(int32_t index) = 0;
  virtual int32_t GetColumnType(int32_t index) = 0;
  virtual int32_t GetColumnWidth(int32_t index) = 0;
  virtual int64_t GetSize() = 0;
  virtual int64_t GetPosition() = 0;
  virtual std::u16string GetFieldString(int32_t index) = 0;
  virtual void SetFieldString(int32_t index, std::u16string_view text) = 0;
  // The field as 8-bit text of the system's code page: the same as the wide
  // text converted, for a table that keeps 8-bit text without converting
  // there and back.
  virtual void GetFieldAnsi(int32_t index, std::string& text);
  virtual void SetFieldAnsi(int32_t index, std::string_view text);
  // Whether the table keeps 8-bit text (the 8-bit calls are the cheaper).
  virtual bool KeepsAnsiText() const { return false; }
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual void Append() = 0;
  virtual void Post() = 0;
  virtual void Flush() = 0;
  virtual bool Eof() = 0;
  virtual void AddColumn(std::string name, int32_t type, int32_t width) = 0;

  const std::string& GetTableName() const noexcept { return TableName; }
  bool Writing = false;

protected:
  std::string TableName;
};

// A name without an extension (in its last component) gets `extension`.
std::string WithDefaultExtension(std::string_view name, std::string_view extension);

// Columns and the current row kept in memory.
class TFileTable : public TExternalTable {
public:
  void AddColumn(std::string name, int32_t type, int32_t width) override;
  int32_t GetColumnCount() override { return static_cast<int32_t>(ColumnNames.size()); }
  std::string GetColumnName(int32_t index) override;
  int32_t GetColumnType(int32_t index) override;
  int32_t GetColumnWidth(int32_t index) override;
  void Append() override;
  std::u16string GetFieldString(int32_t index) override;
  void SetFieldString(int32_t index, std::u16string_view text) override;
  void GetFieldAnsi(int32_t index, std::string& text) override { text = Field(index); }
  void SetFieldAnsi(int32_t index, std::string_view text) override;
  bool KeepsAnsiText() const override { return true; }

protected:
  // The current row's field as stored (8-bit); empty beyond the row.
  const std::string& Field(int32_t index) const;

  std::vector<std::string> ColumnNames;
  std::vector<int32_t> ColumnTypes;
  std::vector<int32_t> ColumnWidths;
  std::vector<std::string> Row;
};

// Reads and writes the lines of a separated-text file. Reading is buffered;
// a line is a list of items.
class TTextFileParser {
public:
  explicit TTextFileParser(bool writing) : Writing(writing) {}
  ~TTextFileParser();

  // Error states of the last line read.
  static constexpr uint8_t LineRead = 0;
  static constexpr uint8_t EndOfFile = 1;
  static constexpr uint8_t Malformed = 255;

  std::string FileName;
  char Quote = 0;
  uint8_t Convert = 0;  // 1: items are read from OEM and converted to ANSI

  void SetSeparator(char separator);
  char GetSeparator() const noexcept { return Separator; }
  // Writing: creates the beside file; reading: opens the file and reads its
  // first character. Raises ETable.
  void Open();
  // Writing: puts the written file in place (raises ETable on failure).
  // Reading: closes the file.
  void Close();
  // Writing: drops the beside file. Reading: closes the file.
  void Abandon();
  // Back to the first character of the file.
  void Reset();
  void ReadOneLine(std::vector<std::string>& items);
  void WriteOneLine(const std::vector<std::string>& items);
  uint8_t GetError() const noexcept { return Error; }
  int64_t GetFilePos() const noexcept { return CharPos; }
  int64_t GetFileSize();

private:
  void ReadChar();
  // Appends Current and the characters after it, up to the first that is
  // a, b or c (or the end of the file), to `item`: what ReadChar would give
  // one character after the other, taken in runs from the buffer.
  void TakeRun(std::string& item, int a, int b, int c);
  void ReadEndOfLine();
  std::string ReadItem();
  void ReadLiteral(char expected);
  std::string ReadQuotedString();
  std::string ReadString();
  void FillBuffer();

  bool Writing;
  char Separator = ',';
  platform::File Input;
  TReplacingFile Output;
  std::string Line;  // the line being written
  std::vector<char> InBuffer;
  std::size_t InBufferPos = 0;
  std::size_t InBufferLen = 0;
  int64_t InBufferStart = 0;
  int64_t CharPos = 0;     // file position of Current
  int Current = -1;        // the current character, -1 at the end of the file
  std::size_t LineBytes = 0;
  bool ItemQuoted = false;
  uint8_t Error = LineRead;
};

// A separated-text file. The loops set CharSet, Header, Quote and
// Separator before Open.
class TPlainTextTable : public TFileTable {
public:
  ~TPlainTextTable() override;

  uint8_t CharSet = 0;  // 1: the file is in the OEM character set
  bool Header = false;
  char Quote = 0;
  char Separator = ',';

  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  bool Eof() override;
  void Post() override;
  void Flush() override {}
  void SetFieldString(int32_t index, std::u16string_view text) override;
  void SetFieldAnsi(int32_t index, std::string_view text) override;
  int64_t GetSize() override;
  int64_t GetPosition() override;

private:
  void ReadRow();

  std::unique_ptr<TTextFileParser> Parser;
};

// An XML data packet, written only: a field list from the columns, then one
// ROW element per record. Column names must be usable as attribute names
// (and not "RowState"); values are escaped so that any text keeps the file
// well-formed. The layout is in docs/formats/xml-data-packets.md.
class TXmlTable : public TFileTable {
public:
  ~TXmlTable() override;

  std::string Comment;  // written as an XML comment when not empty

  void Open() override;
  void Close() override;
  void Post() override;
  void First() override {}
  void Next() override {}
  void Flush() override {}
  // Nothing is ever read from a packet.
  bool Eof() override { return true; }
  int64_t GetSize() override { return Output.Size(); }
  int64_t GetPosition() override { return Output.Size(); }

  // Whether the 8-bit name can be an attribute name of a ROW element.
  static bool IsAttributeName(std::string_view name);

private:
  void WriteText(std::string_view text);
  void WriteLnText(std::string_view text);

  TReplacingFile Output;
  std::vector<std::string> AttributeStarts;  // ' name="' of every column, in UTF-8
  std::string Line;                          // the row being written
  std::string Scratch;
};

}  // namespace brenmox::bmxexttable
