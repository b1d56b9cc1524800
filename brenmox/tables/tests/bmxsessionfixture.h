#pragma once
// Test support for the local session: an in-memory relation that behaves
// like a table towards its listeners (keys kept in real index files on the
// in-memory file system, deletions moving the last record, pending memo and
// blob values stored, record edit locks, records read where they lie and
// marked by its writes, key plans kept), and a fixture with a registered
// local session on the stand-in expression language.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox::testing {

class TModelRelation : public TTestRelation {
public:
  using TTestRelation::TTestRelation;

  // The extension of the full name (".dat", or ".rel" for a relation table).
  std::string Extension = ".dat";
  // Ids given back by cancelled appends.
  std::vector<int32_t> CancelledIds;
  // Stored memo, blob and wide-memo values by block number.
  std::map<int32_t, TBmxBlobData> Store;
  int32_t NextBlock = 1;
  // Which listener holds the edit lock of a record.
  std::map<int32_t, IRelationListener*> EditLocks;
  // The record the last DeleteRecord was given.
  std::vector<uint8_t> LastDeleted;
  int32_t Flushes = 0;
  int16_t FlushFailure = 0;

  std::string GetFullName() override { return GetName() + Extension; }
  // The records lie in memory, so they are read where they lie, as a
  // table reads those it read ahead: a record of the relation's size that
  // no read is set to fail or raise at.
  const uint8_t* RecordInPlace(int32_t recordNo, std::size_t size) override;
  // The records change only through the writes below (and Add, which
  // moves the count), so the mark is this relation, its count and its
  // writes; none is trusted while a read or lock is set to fail.
  TRecordsMark RecordsMark() override;
  // The columns change only with ColumnDefsLoaded; the collation is the
  // services'. An index keeps its key plan while this stays.
  uint64_t KeyPlanStamp() override {
    return ColumnsLoaded << 2 | (Services->HasDriverCollation() ? 2u : 0u) | 1u;
  }
  void ColumnDefsLoaded() override {
    TTestRelation::ColumnDefsLoaded();
    ++ColumnsLoaded;
  }
  int16_t ClearDat() override {
    ++Writes;
    return TTestRelation::ClearDat();
  }
  int16_t AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) override;
  int16_t ReplaceRecord(TConstRecordBuffer oldRecord, TRecordBuffer newRecord, TBmxBlobDataList* blobs,
                        int32_t recordNo) override;
  int16_t DeleteRecord(TRecordBuffer record, int32_t recordNo) override;
  // A new record takes the next record id.
  int16_t InitRecord(TRecordBuffer record) override {
    std::fill(record.begin(), record.end(), uint8_t(0));
    if (GetHasRecordId()) SetRecordId(record, NextId++);
    return 0;
  }
  int16_t CancelAutoNum(int32_t id) override {
    CancelledIds.push_back(id);
    return 0;
  }
  int16_t CheckEdit(int32_t recordNo, IRelationListener* listener) override;
  int16_t EndEdit(int32_t recordNo) override {
    EditLocks.erase(recordNo);
    return 0;
  }
  int16_t Flush(bool) override {
    ++Flushes;
    return FlushFailure;
  }
  int32_t GetBlobLength(int32_t column, int32_t block) override;
  int32_t GetMemoLength(int32_t column, int32_t block) override { return GetBlobLength(column, block); }
  int16_t ReadMemoString(int32_t column, int32_t block, bool singleLine, int32_t maxLength,
                         std::string& text) override;
  int32_t GetBlobType(int32_t column, int32_t block) override;
  int16_t ReadBlobData(int32_t column, int32_t block, std::string& data) override;
  int16_t ReadBlobDataWide(int32_t column, int32_t block, std::u16string& text) override;

  // The 32-bit value of a LongInt column of record `recordNo`.
  int32_t IntAt(int32_t recordNo, int32_t column);

private:
  // Every write of a record (see RecordsMark) and every load of the
  // columns (see KeyPlanStamp).
  uint64_t Writes = 0;
  uint64_t ColumnsLoaded = 1;
  void StoreBlobs(TRecordBuffer record, TBmxBlobDataList* blobs);
  // -30 when a unique index already holds the record's key (other than
  // record `except`).
  int16_t CheckUnique(TConstRecordBuffer record, int32_t except);
  void AddKeys(TConstRecordBuffer record, int32_t recordNo);
  void RemoveKeys(TConstRecordBuffer record, int32_t recordNo);
};

// A registered, initialised local session whose services use the stand-in
// language and the in-memory file system.
class TSessionFixture {
public:
  TSessionFixture();
  ~TSessionFixture();
  TSessionFixture(const TSessionFixture&) = delete;
  TSessionFixture& operator=(const TSessionFixture&) = delete;

  // A relation in the next free slot, with its default accessor.
  TModelRelation& AddRelation(const std::string& name, const std::vector<TColumn>& columns, int16_t level = 5);
  int16_t SlotOf(TBmxRelation& relation) const { return int16_t(relation.GetRltnIdx()); }
  TBmxServices& Services() { return *Session->GetServices(); }

  TMrvMemoryFileSystem Fs;
  TBmxPageManager Manager;
  std::string Directory;
  int16_t Handle = 0;
  TBmxLocalSession* Session = nullptr;
};

}  // namespace brenmox::testing
