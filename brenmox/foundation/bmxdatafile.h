#pragma once
// A table's data file: its header (level, columns, index names, keys,
// constraints, encryption marker, next record id) and its fixed-size
// records, read and written in pages through a client storage of the page
// manager. The byte layout of every level is in docs/formats/brenmox-data-file.md.
//
// - TBmxDataFile: what the engine table works with: the definition it holds
//   while open, the encryption set-up from the password and the record-id
//   bookkeeping.
// - TBmxDataFile1: the implementation for levels 1 to 5.
//
// Operations answer 0 (or a record number) or a negative engine error
// number; Open and the header readers raise EBmxEngine. Every number read
// from a file is checked against the file's size and the format's limits
// before it is used, so a damaged file gives error 134 (or 124, 38), never a
// read outside the file.
//
// A data file object belongs to one engine table and is used by one thread
// at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxcrypt.h"
#include "brenmox/foundation/bmxtypes.h"

namespace brenmox {

class TBmxClientStorage;
class TBmxStoragePageSite;
class TMrvFileSystem;

// The magic of levels 2 to 5 (bytes 64 AA 57 FF); a level-1 file has none.
inline constexpr uint32_t BmxDataFileMagic = 0xFF57AA64;
inline constexpr int32_t BmxMaxColumns = 1000;
inline constexpr int32_t BmxDefaultCapacity = 10000000;
// The id index vector as the header keeps it: 10 entries of 5 bytes.
inline constexpr int32_t BmxIdIndexVectorSize = 50;

// Column options.
inline constexpr uint32_t coCalculated = 1;     // the expression is a calculation
inline constexpr uint32_t coRangeCheck = 2;     // minimum and maximum stored
inline constexpr uint32_t coUndefFlag = 8;      // a defined-flag byte follows the value
inline constexpr uint32_t coMayBeUndef = 32;    // nullable
inline constexpr uint32_t coNotIndexed = 64;    // link and record-id columns
inline constexpr uint32_t coLevel4Options = 128;

struct TColumnDefinition {
  uint8_t Flag = 0;
  uint8_t Number = 0;
  std::string Name;
  std::string LinkedTable;
  int16_t SizeLessOne = 0;
  int16_t Detail = 0;
  uint8_t Type = 0;
  uint32_t Options = 0;
  std::u16string Expression;
  std::string TextAttribute;
  uint16_t LinkData1 = 0;
  uint16_t LinkData2 = 0;
  uint8_t LinkData3 = 0;
  uint16_t LinkData4 = 0;
  std::u16string EnumValues;  // separated by line feeds
};

struct TBmxConstraintEntry {
  std::string Name;
  std::u16string Expression;
  std::u16string Text;
};

struct TBmxRangeEntry {
  uint16_t ColumnNo = 0;
  double Minimum = 0;
  double Maximum = 0;
};

// Receives an error number and its detail text (a file, table or column
// name); the engine table passes the session's SetLastError.
using TBmxErrorCallback = std::function<void(int16_t, std::string_view)>;

// The value size of a column type at a level (512 for the string types).
int32_t GetColumnSize(uint8_t type, int16_t level);
// Whether the type may carry a defined-flag byte at the level.
bool CanCarryUndefFlag(uint8_t type, int16_t level);
bool MayBeUndef(uint8_t type, int16_t level);
bool CanHaveUndefFlag(uint8_t type, int16_t level);
// The characters a string or wide string column holds.
int32_t GetMaxStringLen(const TColumnDefinition& column);
// The four option bits levels 1 to 3 keep, and back.
uint8_t CompressOptions(uint32_t options);
uint32_t ExpandOptions(uint8_t bits, uint8_t type, int16_t level);

class TBmxDataFile {
public:
  explicit TBmxDataFile(TBmxErrorCallback errorCallback);
  virtual ~TBmxDataFile();
  TBmxDataFile(const TBmxDataFile&) = delete;
  TBmxDataFile& operator=(const TBmxDataFile&) = delete;

  virtual bool GetCanDelete() = 0;
  virtual TMrvFileSystem* GetFileSystem() = 0;
  virtual bool GetIsOpen() = 0;
  virtual int64_t GetStorageSize() = 0;
  virtual int32_t GetColumnCount() = 0;
  virtual int32_t GetRecordCount() = 0;
  virtual int32_t GetRecordId(const void* buffer, int32_t& id) = 0;
  virtual int32_t SetRecordId(void* buffer, int32_t id) = 0;
  // Raises EBmxEngine. `candidateKeys` (TBmxCandidateKeyDef objects) is
  // emptied and filled; the foreign keys are added to `foreignKeys`. Either
  // may be null.
  virtual void Open(bool readOnly, bool exclusive, TMrvObjectList* candidateKeys, TBmxNamedDefs* foreignKeys) = 0;
  virtual int32_t NewFile(const TMrvObjectList* candidateKeys, const TBmxNamedDefs* foreignKeys) = 0;
  virtual void Close() = 0;
  virtual int32_t Clear() = 0;
  virtual int32_t Truncate() = 0;
  virtual int32_t Flush() = 0;
  virtual void Undo() = 0;
  virtual void Invalidate() = 0;
  virtual bool CanAppend() = 0;
  virtual bool IsValidColumnName(std::string_view name) = 0;
  // Size: string length, decimals, time precision or first record id.
  // Details: the linked table, or the enumeration values separated by
  // ",".
  virtual int32_t AddColumn(std::string_view name, uint8_t type, int32_t size, uint32_t options,
                            std::string_view details, std::u16string_view expression) = 0;
  // 256 entries of 5 bytes; the id index vector in the head, zero after.
  virtual void GetIDIndexVector(uint8_t* vector) = 0;
  virtual void SetIDIndexVector(const uint8_t* vector) = 0;
  virtual int32_t AddConstraint(std::string_view name, std::u16string_view expression) = 0;
  virtual int32_t GetFirstRecordNo() = 0;
  virtual int32_t GetNextRecordNo(int32_t recordNo) = 0;
  virtual int32_t GetPrevRecordNo(int32_t recordNo) = 0;
  virtual int32_t GetLastRecordNo() = 0;
  // The buffer holds the record size.
  virtual int32_t ReadRecord(int32_t recordNo, void* buffer) = 0;
  // The caller's buffer is never changed, whether the write works or not.
  virtual int32_t WriteRecord(int32_t recordNo, const void* buffer) = 0;
  virtual int32_t InsertRecord(const void* buffer) = 0;
  virtual int32_t DeleteRecord(int32_t recordNo) = 0;
  virtual void UpdateDir() = 0;
  virtual int32_t ReadNextRecordId(int32_t& id) = 0;
  virtual int32_t WriteNextRecordId(int32_t id) = 0;
  virtual void SetNextRecordId(int32_t id) = 0;
  virtual int32_t ReadIndexNames() = 0;
  virtual int32_t WriteIndexNames() = 0;
  virtual void DeleteIndexName(int32_t number) = 0;

  void AdjustRecordId(const void* buffer);
  void WriteNewRecordId(void* buffer);
  void RevokeRecordId(int32_t id);

  // Encryption from the unscrambled marker (levels 1 to 4) or from the
  // stored type (level 5) and the password; true on success.
  bool SetEncryption(std::string_view marker);
  bool InitializeEncryption();
  // Calls the error callback; answers -number.
  int32_t Error(int16_t number, std::string_view text);

  void SetPassword(std::u16string_view password) { Password.assign(password); }
  void SetEncryptionType(TBmxEncryptionMethod type) { EncryptionType = type; }
  TBmxEncryptionMethod GetEncryptionType() const { return EncryptionType; }
  void SetTableLevel(int16_t level) { TableLevel = level; }
  int16_t GetTableLevel() const { return TableLevel; }
  // A capacity below 1 is the default: the header of a table with none
  // would not be read back.
  void SetCapacity(int32_t capacity) { Capacity = capacity >= 1 ? capacity : BmxDefaultCapacity; }
  int32_t GetCapacity() const { return Capacity; }
  int32_t GetRecordSize() const { return RecordSize; }
  void SetLanguageDriver(std::string_view name) { LanguageDriver.assign(name); }
  const std::string& GetLanguageDriver() const { return LanguageDriver; }
  std::vector<std::string>& IndexNames() { return IndexNameList; }
  const std::vector<TBmxConstraintEntry>& GetConstraints() const { return Constraints; }
  const std::string& GetProtectionText() const { return ProtectionText; }
  bool GetHasRecordId() const { return HasRecordId; }
  bool GetHasMemos() const { return HasMemos; }
  bool GetHasBlobs() const { return HasBlobs; }
  TBmxEncryption* GetEncryption() const { return Encryption.get(); }

protected:
  TBmxErrorCallback ErrorCallback;
  std::unique_ptr<TBmxEncryption> Encryption;
  std::u16string Password;
  std::string ProtectionText;
  std::vector<TBmxConstraintEntry> Constraints;
  TBmxEncryptionMethod EncryptionType = temNone;
  int16_t TableLevel = 5;
  int32_t Capacity = BmxDefaultCapacity;
  int32_t RecordSize = 0;
  std::vector<std::string> IndexNameList;
  std::string LanguageDriver;
  bool HasRecordId = false;
  bool HasMemos = false;
  bool HasBlobs = false;
  int32_t NextRecordId = 1;
  int32_t RecordIdColumn = 0;
  std::vector<int32_t> ColumnOffsets;
};

class TBmxDataFile1 : public TBmxDataFile {
public:
  // Takes the client storage; the owner names its file before Open or
  // NewFile.
  TBmxDataFile1(std::unique_ptr<TBmxClientStorage> clientStorage, TBmxErrorCallback errorCallback);
  ~TBmxDataFile1() override;

  bool GetCanDelete() override { return false; }
  TMrvFileSystem* GetFileSystem() override;
  bool GetIsOpen() override;
  int64_t GetStorageSize() override { return DataStart + int64_t(RecordSize) * RecordCount; }
  int32_t GetColumnCount() override { return ColumnCount; }
  int32_t GetRecordCount() override { return RecordCount; }
  int32_t GetRecordId(const void* buffer, int32_t& id) override;
  int32_t SetRecordId(void* buffer, int32_t id) override;
  void Open(bool readOnly, bool exclusive, TMrvObjectList* candidateKeys, TBmxNamedDefs* foreignKeys) override;
  int32_t NewFile(const TMrvObjectList* candidateKeys, const TBmxNamedDefs* foreignKeys) override;
  void Close() override;
  int32_t Clear() override;
  int32_t Truncate() override { return 0; }
  int32_t Flush() override;
  void Undo() override;
  void Invalidate() override;
  bool CanAppend() override { return RecordCount < 2147483647; }
  bool IsValidColumnName(std::string_view name) override;
  int32_t AddColumn(std::string_view name, uint8_t type, int32_t size, uint32_t options,
                    std::string_view details, std::u16string_view expression) override;
  void GetIDIndexVector(uint8_t* vector) override;
  void SetIDIndexVector(const uint8_t* vector) override;
  int32_t AddConstraint(std::string_view name, std::u16string_view expression) override;
  int32_t GetFirstRecordNo() override { return RecordCount > 0 ? 1 : -19; }
  int32_t GetNextRecordNo(int32_t recordNo) override { return recordNo < RecordCount ? recordNo + 1 : -19; }
  int32_t GetPrevRecordNo(int32_t recordNo) override { return recordNo >= 2 ? recordNo - 1 : -19; }
  int32_t GetLastRecordNo() override { return RecordCount > 0 ? RecordCount : -19; }
  int32_t ReadRecord(int32_t recordNo, void* buffer) override;
  int32_t WriteRecord(int32_t recordNo, const void* buffer) override;
  int32_t InsertRecord(const void* buffer) override;
  // As InsertRecord, but the record count and the file's size are written
  // once for a run of such appends, by WriteKeptSize: the owner calls it
  // before the end of the write lock that covers the run. Until then the
  // header in the cache holds the count of the run's first record, and the
  // run's records lie beyond it, as before a flush on the disk: Flush and
  // Invalidate write the kept count first, Undo and Close drop it with the
  // records, and any other write of the count writes the current one.
  int32_t InsertRecordKeepingSize(const void* buffer);
  // 0, or the error of writing the kept count (which stays kept).
  int32_t WriteKeptSize();
  bool HasKeptSize() const { return SizeKept; }
  // Appends `count` records of the record size lying one after the other
  // in `rows`: every record first, then the record count once. The first
  // new record's number, or an error with the count as it was (records
  // written beyond it are ignored by readers, as after a crash between the
  // two steps).
  int32_t InsertRecords(const void* rows, int32_t count);
  int32_t DeleteRecord(int32_t recordNo) override;
  // Drops the last `count` records with one write of the record count, as
  // `count` calls of DeleteRecord leave the file: 0, or an error with the
  // count as it was.
  int32_t DeleteLastRecords(int32_t count);
  void UpdateDir() override;
  int32_t ReadNextRecordId(int32_t& id) override;
  int32_t WriteNextRecordId(int32_t id) override;
  void SetNextRecordId(int32_t id) override { NextRecordId = id; }
  int32_t ReadIndexNames() override;
  int32_t WriteIndexNames() override;
  void DeleteIndexName(int32_t number) override;

  // A copy of column `number` (1-based); false outside the columns.
  bool GetTableDef(int32_t number, TColumnDefinition& column) const;
  const std::vector<TColumnDefinition>& GetColumns() const { return Columns; }
  const std::vector<TBmxRangeEntry>& GetRanges() const { return Ranges; }
  int32_t GetColumnOffset(int32_t number) const;
  int64_t GetDataStart() const { return DataStart; }
  TBmxClientStorage* GetClientStorage() const { return ClientStorage.get(); }
  // Lets an open that may write (not read-only) repair a stored record
  // count beyond the file's end also without exclusive access; the check
  // and repair of a table sets it.
  void SetRepairMode(bool value) { RepairMode = value; }
  // The file on disk is shorter than its record count says: found by a
  // refresh, which keeps to the records the file holds (an open refuses
  // such a file unless it repairs).
  bool GetDamaged() const { return Damaged; }
  // The bytes the data file holds on disk, -1 when they cannot be told.
  int64_t GetStoredSize() const;
  // The size a header is read within: the stored size where it can be
  // told, else the storage's.
  int64_t HeaderFileSize() const;

  // Byte access through the page window: 0, or -2 (read) / -3 (write). A
  // read never reaches beyond the storage's end; a write extends it. The
  // caller's buffer of a write is never changed.
  int32_t ReadAt(void* buffer, int64_t position, int32_t count, bool decipher);
  int32_t WriteAt(const void* buffer, int64_t position, int32_t count, bool encipher);
  // As WriteAt, through the given window.
  int32_t WriteThrough(TBmxStoragePageSite& site, const void* buffer, int64_t position, int32_t count,
                       bool encipher);

private:
  void Forget();
  void ReadHeader(bool readOnly, bool exclusive, TMrvObjectList* candidateKeys, TBmxNamedDefs* foreignKeys);
  void ReadHeaderV4(bool mayRepair, TMrvObjectList* candidateKeys, TBmxNamedDefs* foreignKeys);
  void ReadHeaderV5(bool mayRepair, TMrvObjectList* candidateKeys, TBmxNamedDefs* foreignKeys);
  void WriteHeaderV4(const TMrvObjectList* candidateKeys, const TBmxNamedDefs* foreignKeys);
  void WriteHeaderV5(const TMrvObjectList* candidateKeys, const TBmxNamedDefs* foreignKeys);
  void FinishColumns(int32_t storedRecordSize);
  void CheckRecordCount(bool mayRepair, bool opening);
  bool RecOkay();
  int32_t WriteTableSize();
  int64_t RecordCountOffset() const;
  int64_t IndexNamesOffset() const;
  std::vector<uint8_t> BuildIndexNamesArea() const;
  void ParseIndexNames(const std::vector<uint8_t>& area);
  std::string CinFileName() const;
  std::u16string CalcIdIndexDefinition() const;
  std::u16string RangeText(int32_t columnNo) const;
  void CalcIdIndexVector(std::u16string_view definition);
  std::string FileNameAnsi() const;

  std::unique_ptr<TBmxClientStorage> ClientStorage;
  std::unique_ptr<TBmxStoragePageSite> Window;
  // Stays on the page of the record count, so that every insert writing the
  // count does not move Window off the page of the records.
  std::unique_ptr<TBmxStoragePageSite> HeaderWindow;
  int32_t RecordCount = 0;
  // RecordCount is ahead of the header's count (InsertRecordKeepingSize).
  bool SizeKept = false;
  int32_t ColumnCount = 0;
  std::vector<TColumnDefinition> Columns;
  int64_t DataStart = 0;
  std::vector<TBmxRangeEntry> Ranges;
  uint8_t IdIndexVector[BmxIdIndexVectorSize] = {};
  int64_t NextRecordIdOffset = -1;  // where the header keeps it; -1 none
  bool RepairMode = false;
  bool Damaged = false;
};

}  // namespace brenmox
