#pragma once
// dBase tables: the ".dbf" file with its ".dbt" memo file (written in the
// dBase III form; read also in the dBase IV and the FPT forms). The layouts
// are in docs/formats/dbase-files.md.
//
// Nothing here converts characters; callers convert to and from OEM.
// Results are 0 or one of the Dbf* error numbers below.
//
// Reading trusts nothing in the file: the header size, record size, field
// widths, record count, memo block numbers, memo lengths and the block size
// of an FPT memo file are checked before use, so a damaged or hostile file
// gives DbfErrRead (or DbfErrVersion), never a read outside the file or a
// buffer. Writing goes to files beside the targets, put in their places by
// DbfCloseTable (the memo file first); DbfAbandonTable leaves the old ones.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/access/bmxexttable.h"
#include "platform/files.h"

namespace brenmox::bmxdbase {

inline constexpr int16_t DbfErrOpen = 1;      // the file cannot be opened
inline constexpr int16_t DbfErrRead = 2;      // damaged, or a record cannot be read
inline constexpr int16_t DbfErrWrite = 3;     // cannot be created or written; a value does not fit
inline constexpr int16_t DbfErrVersion = -200;

// The longest memo text read; a longer one is damage rather than data.
inline constexpr int64_t DbfMaxMemoBytes = int64_t{16} << 20;

struct TDbfField {
  std::string Name;  // at most 10 characters when written
  char Type = 'C';   // C, N, F, L, D or M
  uint8_t Width = 0;
  uint8_t Decimals = 0;
  uint32_t Offset = 0;  // within the record, after the deletion byte
};

// An engine column as the structure copy sees it.
struct TDbfColumnSource {
  std::string Name;
  int16_t DataType = 1;   // engine column type
  int32_t Size = 0;       // maximum length of strings
  int16_t Precision = 0;  // floats
  int16_t Decimals = 0;   // floats
};

class TDBaseFile {
public:
  std::string FileName;
  uint8_t Version = 0x03;
  uint8_t Year = 90, Month = 6, Day = 26;
  uint32_t RecordCount = 0;
  uint16_t HeaderSize = 0;
  uint16_t RecordSize = 0;
  std::vector<TDbfField> Fields;
  std::vector<uint8_t> Buffer;  // the current record, RecordSize bytes

  bool MemoOpen = false;
  bool MemoIsDbt = true;
  uint32_t BlockSize = 512;
  uint32_t NextFreeBlock = 1;
  bool Writing = false;

  bool HasMemoField() const;

  // Internals of the functions below.
  platform::File Dbf;
  platform::File Memo;
  int64_t DbfSize = 0;
  int64_t MemoSize = 0;
  bmxexttable::TReplacingFile DbfOut;
  bmxexttable::TReplacingFile MemoOut;
  int64_t MemoWritten = 0;
  // Records read ahead: ReadAheadCount records from ReadAheadFirst (from 1).
  std::vector<uint8_t> ReadAhead;
  int64_t ReadAheadFirst = 0;
  int64_t ReadAheadCount = 0;
};

// The dBase field for an engine column (false for a type without one).
bool DbfFieldForColumn(const TDbfColumnSource& column, TDbfField& field);
// Upper case, umlauts spelled out, at most 10 characters.
std::string DbfFieldName(std::string_view name);

// Fills the header and descriptors from the columns (all of them).
int16_t DbfCopyBmxStructure(TDBaseFile& file, const std::vector<TDbfColumnSource>& columns);
// Creates the ".dbf" (and with a memo field the ".dbt") beside their
// targets and writes the header; DbfCloseTable puts them in place.
int16_t DbfCreateTable(std::string_view name, TDBaseFile& file);
int16_t DbfOpenTable(std::string_view name, TDBaseFile& file);
// Reads record `number` (from 1) into the buffer. The records that follow
// are read ahead with it, in pieces of about 64 KiB.
int16_t DbfReadRecord(TDBaseFile& file, int32_t number);
// Appends the buffer as the next record (number -1 or RecordCount + 1).
int16_t DbfWriteRecord(TDBaseFile& file, int32_t number);
void DbfNewRecord(TDBaseFile& file);
bool DbfIsDeletedRecord(const TDBaseFile& file);
std::string DbfGetLabel(const TDBaseFile& file, int32_t field);
int16_t DbfGetString(TDBaseFile& file, int32_t field, std::string& text);
int16_t DbfSetString(TDBaseFile& file, int32_t field, std::string_view text);
// Reading: closes. Writing: completes the files and puts them in place.
int16_t DbfCloseTable(TDBaseFile& file);
// Writing: drops what was written; the old files stay.
void DbfAbandonTable(TDBaseFile& file);

// The dBase file as a foreign table of the import and export loops.
class TDBaseTable : public bmxexttable::TExternalTable {
public:
  ~TDBaseTable() override;
  uint8_t CharSet = 0;  // 1: texts in the file are OEM

  void SetTableName(std::string name) override;
  void CopyBmxStructure(const std::vector<TDbfColumnSource>& columns);
  int32_t GetColumnCount() override { return static_cast<int32_t>(File.Fields.size()); }
  std::string GetColumnName(int32_t index) override;
  int32_t GetColumnType(int32_t) override { return 0; }
  int32_t GetColumnWidth(int32_t) override { return 0; }
  int64_t GetSize() override;
  int64_t GetPosition() override;
  std::u16string GetFieldString(int32_t index) override;
  void SetFieldString(int32_t index, std::u16string_view text) override;
  void GetFieldAnsi(int32_t index, std::string& text) override;
  void SetFieldAnsi(int32_t index, std::string_view text) override;
  bool KeepsAnsiText() const override { return CharSet != 1; }
  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  void Append() override;
  void Post() override;
  void Flush() override {}
  bool Eof() override { return AtEnd; }
  void AddColumn(std::string, int32_t, int32_t) override {}

private:
  void ReadCurrent();
  // The field's text as the file holds it; raises ETable.
  void ReadField(int32_t index, std::string& text);
  void WriteField(int32_t index, std::string_view text);

  TDBaseFile File;
  int32_t RecordNo = 0;
  bool AtEnd = true;
  bool IsOpen = false;
};

}  // namespace brenmox::bmxdbase
