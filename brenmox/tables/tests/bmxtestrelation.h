#pragma once
// Test support for the table layers: an in-memory relation whose index
// files are real B-tree files on the in-memory file system, a stand-in for
// the expression language (an index-text compiler for column lists and a
// conversion shim; expressions do not compile), and a fixture with a
// session's services, page manager and slot table.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxrelation.h"

namespace brenmox::testing {

// One column of a test relation.
struct TColumn {
  TColumn(std::string name, int16_t type, int32_t length = 0, uint32_t flags = 0,
          std::vector<std::string> values = {}, std::string linked = {})
      : Name(std::move(name)),
        Type(type),
        Length(length),
        Flags(flags),
        Values(std::move(values)),
        Linked(std::move(linked)) {}
  std::string Name;
  int16_t Type;
  int32_t Length;    // String/WideString length, Float decimals, Time precision
  uint32_t Flags;    // cdf* flags; cdfMayBeNull brings the defined-flag byte
  std::vector<std::string> Values;  // Enum values
  std::string Linked;  // Link / Relation: the linked table
};

// A relation whose records live in memory. Records are numbered from 1;
// deleting moves the last record into the gap. Locks are counted so that
// tests can see them balanced; faults can be injected.
class TTestRelation : public TBmxRelation {
public:
  TTestRelation(TBmxServices* services, TBmxPageManager* pageManager, int32_t client, std::string name,
                int16_t level, const std::vector<TColumn>& columns, std::string indexDirectory);
  ~TTestRelation() override;

  // --- Test controls
  int32_t ReadLocks = 0;
  int32_t WriteLocks = 0;
  int32_t MaxReadLocks = 0;   // the deepest nesting seen
  int16_t LockFailure = 0;    // a negative answer for the next lock requests
  int32_t FailReadAt = 0;     // ReadRecord of this number answers -2
  int32_t ThrowReadAt = 0;    // ReadRecord of this number raises
  int16_t AppendFailure = 0;  // AppendRecord answers this (negative) instead
  int16_t CloseFailure = 0;   // InternalClose answers this
  int32_t Capacity = 1000;
  std::function<void()> OnLock;  // called at every lock request
  bool ReadOnly = false;
  int32_t NextId = 1;
  std::vector<std::vector<uint8_t>> Records;

  // A zeroed record buffer of this relation.
  std::vector<uint8_t> NewRecord() const { return std::vector<uint8_t>(std::size_t(RecordSize), 0); }
  void Add(const std::vector<uint8_t>& record) { Records.push_back(record); }
  // Writes and forgets the index objects and makes unopened ones for the
  // same names, as a table does when it is closed and opened again.
  void ReopenIndexes();
  // The names of the index objects, by number.
  std::vector<std::string> IndexNames() const;
  // Sets the system index numbers.
  void SetSystemIndexes(uint8_t recordId, uint8_t link, uint8_t primary) {
    SetSystemIndexNos(recordId, link, primary);
  }
  // The id-text index vector ColumnDefsLoaded and FindIdInfo use.
  TLongIndexVector IdIndexVector{};
  TMrvFileSystem* FileSystem() const { return Services->GetLockFileSystem(); }

  // --- TBmxRelation
  bool GetActive() override { return Active; }
  bool GetReadOnly() override { return ReadOnly; }
  bool GetExclusive() override { return false; }
  std::string GetFullName() override { return IndexDirectory + Name + ".dat"; }
  std::string GetName() override { return Name; }
  int16_t GetFileVersion() override { return Level; }
  int32_t GetRecordSize() override { return RecordSize; }
  int32_t GetRecordCount() override { return int32_t(Records.size()); }
  int32_t GetConstraintCount() override { return 0; }
  TBmxCheckDef* GetConstraint(int32_t) override { return nullptr; }
  int32_t GetIntegrityRuleCount() override { return 0; }
  TBmxForeignKeyDef* GetIntegrityRule(int32_t) override { return nullptr; }
  int16_t InternalOpen(bool) override;
  int16_t InternalClose() override;
  TBmxIndexFile* GetIndexFile(uint8_t indexNo) override;
  void NewInd(uint8_t indexNo, std::string_view indexName) override;
  void RemoveInd(uint8_t indexNo) override;
  std::string GetIndexFilePath(TBmxIndexKind) override { return IndexDirectory; }
  int32_t GetBlobLength(int32_t, int32_t block) override { return block * 10; }
  int32_t GetMemoLength(int32_t, int32_t block) override { return block * 10; }
  int16_t ReadMemoString(int32_t, int32_t block, bool, int32_t, std::string& text) override;
  int32_t GetBlobType(int32_t, int32_t) override { return 1; }
  int16_t ReadBlobData(int32_t, int32_t block, std::string& data) override;
  int16_t ReadBlobDataWide(int32_t, int32_t block, std::u16string& text) override;
  int16_t Check(TBmxRelation*) override { return 0; }
  int16_t ClearDat() override;
  int16_t Flush(bool) override { return 0; }
  int16_t Undo() override { return 0; }
  std::string GetBlobBaseDir(int32_t) override { return {}; }
  void GetBaseField(int32_t column, std::string& table, std::string& name) override;
  int32_t GetCapacity() override { return Capacity; }
  int32_t FindColumnReference(std::string_view name) override { return FindFieldNo(name); }
  void GetIDIndexVector(TLongIndexVector& vector) override { vector = IdIndexVector; }
  int32_t GetFirstRecordNo() override { return Records.empty() ? -19 : 1; }
  int32_t GetNextRecordNo(int32_t r) override { return r < GetRecordCount() ? r + 1 : -19; }
  int32_t GetPrevRecordNo(int32_t r) override { return r > 1 ? r - 1 : -19; }
  int32_t GetLastRecordNo() override { return Records.empty() ? -19 : GetRecordCount(); }
  int16_t SetAutoNum(TRecordBuffer record) override;
  int16_t AdjustRecordId(TRecordBuffer) override { return 0; }
  int16_t CancelAutoNum(int32_t) override { return 0; }
  int16_t ReadRecord(int32_t recordNo, TRecordBuffer record) override;
  // Inside an outer read, as a table hands out what it read ahead: a copy
  // of the records from `recordNo` on, one after the other, ending before
  // a record ReadRecord is set to fail or raise at or one of another size.
  const uint8_t* RecordsAhead(int32_t recordNo, int32_t& count) override;
  int16_t InitRecord(TRecordBuffer record) override;
  // Appends and adds the record's keys to every open or openable index.
  int16_t AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) override;
  int16_t DeleteRecord(TRecordBuffer record, int32_t recordNo) override;
  int16_t BerechneFormeln(TRecordBuffer, TBmxCalculationPurposes) override { return 0; }
  int32_t ReadNextRecordId() override { return NextId; }
  int16_t WriteMemoString(TRecordBuffer, int32_t, std::string_view) override { return 0; }
  int16_t WriteBlobData(TRecordBuffer, int32_t, std::string_view) override { return 0; }
  int16_t WriteBlobDataWide(TRecordBuffer, int32_t, std::u16string_view) override { return 0; }
  void DoGetLinkString(int32_t recordId, std::u16string& text) override;
  int16_t GetFullTextIndexNo(std::string_view) override { return 0; }
  int16_t SearchFullText(std::u16string_view, std::string_view, TBmxFulltextResult*, int16_t,
                         const TBmxProgressFunc&) override {
    return 0;
  }
  int16_t NetUsers() override { return 1; }
  int16_t CountReadLocks() override { return int16_t(ReadLocks); }
  int16_t CountWriteLocks() override { return int16_t(WriteLocks); }
  int16_t CheckUpdate() override { return 0; }
  int16_t CheckRead() override { return 0; }
  int16_t CheckWrite() override { return 0; }
  int16_t CheckExclusive() override { return LockFailure < 0 ? LockFailure : 0; }
  int16_t WaitRead() override;
  int16_t WaitWrite() override;
  void EndRead() override { --ReadLocks; }
  int16_t EndWrite() override {
    --WriteLocks;
    return 0;
  }
  int16_t EndExclusive() override { return 0; }
  int16_t CheckEdit(int32_t, IRelationListener*) override { return 0; }
  int16_t SwitchEdit(int32_t, int32_t) override { return 0; }
  int16_t EndEdit(int32_t) override { return 0; }
  int16_t UpdateTable(int64_t, int32_t, int16_t) override { return 0; }

  using TBmxRelation::ColumnDefsLoaded;

private:
  std::unique_ptr<TBmxIndexFile> MakeIndex(std::string_view indexName);

  TBmxPageManager* PageManager;
  int32_t Client;
  std::string Name;
  int16_t Level;
  int32_t RecordSize = 0;
  std::string IndexDirectory;
  bool Active = false;
  std::vector<std::unique_ptr<TBmxIndexFile>> Indexes;
  std::vector<uint8_t> Ahead;
  int32_t AheadNext = 0, AheadWant = 4;
};

// The stand-in expression compiler: index definitions of column lists
// (name, n, $n, ${name}, {name}, a leading "-", ":size") and "(text):size"
// expressions of String keys; nothing compiles into code.
class TTestCoder : public TBmxCoreCoder {
public:
  explicit TTestCoder(int16_t session) : Session(session) {}
  int16_t TranslateIndexExpression2(std::string_view definition, uint16_t slot, TLongIndexVector& vector) override;
  int16_t TranslateIndexExpression3(std::string_view text, uint16_t slot, TIndexVector& vector) override;

private:
  int16_t Session;
};

// The stand-in interpreter: conversions between the kinds the tests use.
class TTestSolver : public TBmxCoreSolver {
public:
  void SetErrorDetail(std::u16string_view detail) override { Detail.assign(detail); }
  void SetSysError(int16_t, std::string_view) override {}
  int16_t ConvertVariant(TBmxVariant& destination, const TBmxVariant& value, bool nullable,
                         int16_t targetKind) override;
  bool IsCompatibleType(int16_t baseType, int16_t kind, bool) override;
  std::u16string Detail;
};

// A session's services with the stand-in language, a page manager, an
// in-memory lock file system in a directory of its own, and a slot table.
class TTableFixture {
public:
  TTableFixture();
  ~TTableFixture();
  TTableFixture(const TTableFixture&) = delete;
  TTableFixture& operator=(const TTableFixture&) = delete;

  // A relation put into the next free slot (owned by the slot table).
  TTestRelation& AddRelation(const std::string& name, int16_t level, const std::vector<TColumn>& columns);
  // The page cache the session registers (4096 KiB unless set); a handful
  // of pages makes every file operation evict and read pages back.
  void SetCacheKilobytes(int32_t kilobytes);

  int16_t Session;
  int32_t CacheKilobytes = 4096;
  std::string Directory;  // "\\tablesN\\"
  TMrvMemoryFileSystem Fs;
  TBmxPageManager Manager;
  std::unique_ptr<TBmxServices> Services;
  std::unique_ptr<TBmxRelationSlots> Slots;
};

}  // namespace brenmox::testing
