#pragma once
// The indexes of one open table: their definitions, the index objects opened
// on demand, their upkeep on every insert, rewrite and delete of a record,
// and the temporary indexes that the engine builds for one session when a
// search, sort or join needs an order no permanent index gives. Temporary
// indexes live on the table's temporary page manager and are rebuilt when
// the table's change counter has moved since they were built.
//
// The manager is also the table as its B-tree indexes see it
// (TVldIndexTableAccess): field definitions, records read through the
// table's record manager, and the page manager of each index.
//
// No lock of its own: callers hold the table data's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vldindex.h"

namespace valdrin {

class TVldPageManager;
class TVldStream;
class TVldTableData;

class TVldBaseIndexManager : public TVldIndexTableAccess {
public:
  // TemporaryPageManager holds the temporary indexes; both page managers
  // stay their owners'.
  TVldBaseIndexManager(TVldTableData& TableData, TVldPageManager* TemporaryPageManager);
  // Closes every open index, first to last.
  ~TVldBaseIndexManager() override;
  TVldBaseIndexManager(const TVldBaseIndexManager&) = delete;
  TVldBaseIndexManager& operator=(const TVldBaseIndexManager&) = delete;

  // The table's record store answers.
  bool GetChangeStamp(int64_t& Epoch, int32_t& Counter) override;

  virtual void LoadMetadata(TVldStream& Stream);
  virtual void SaveMetadata(TVldStream& Stream) const;
  // The definitions become a copy of IndexDefs.
  virtual void CreateIndexDefs(const TVldIndexDefs& IndexDefs);

  TVldPageManager* GetPageManager(const TVldIndex& Index) const;
  TVldIndex* FindOpenIndex(int32_t ObjectNo) const;
  // 20018 "Index not found" for a number no definition has.
  TVldIndex* OpenIndex(int32_t ObjectNo);
  // OpenIndex for the definition at Position: the open indexes mostly
  // stand in the order of their definitions, so a row's upkeep seldom
  // searches them.
  TVldIndex* OpenIndexAt(int32_t Position, int32_t ObjectNo) {
    if (Position >= 0 && static_cast<size_t>(Position) < OpenIndexes.size()) {
      TVldIndex* index = OpenIndexes[static_cast<size_t>(Position)].get();
      if (index->GetIndexDef() && index->GetIndexDef()->ObjectID == ObjectNo) return index;
    }
    return OpenIndex(ObjectNo);
  }
  void CloseIndex(int32_t ObjectNo);

  // IndexDef gets a new object number; a copy joins the definitions and the
  // B-tree is built from the cursor's table.
  int32_t CreateIndex(TVldCursor* Cursor, TVldIndexDef& IndexDef);
  // Builds the B-tree of the stored definition with IndexDef's number, which
  // then takes IndexDef's content (the root page among it). A build that
  // fails takes the stored definition with it.
  void InternalCreateIndex(TVldCursor* Cursor, TVldIndexDef& IndexDef);
  void CreateIndexesByIndexDefs(TVldCursor* Cursor);
  void DropIndex(int32_t Session, int32_t ObjectNo);
  void DropAllIndexes(int32_t Session);
  void DropTemporaryIndexes(int32_t Session);
  void EmptyIndex(int32_t Session, int32_t ObjectNo);
  void EmptyAllIndexes(int32_t Session);

  bool IsIndexExists(const TVldStringList& FieldNames, const TVldStringList& DescendingMarks,
                     const TVldStringList& CaseMarks, int32_t Session, const TVldFieldDefs* FieldDefs) const;
  int32_t FindIndex(const TVldStringList& FieldNames, const TVldStringList& DescendingMarks,
                    const TVldStringList& CaseMarks, int32_t Session, const TVldFieldDefs* FieldDefs) const;
  // A new temporary index of the cursor's session, named
  // "TEMPORARY_INDEX_{GUID}".
  int32_t CreateTemporaryIndex(TVldCursor& Cursor, const TVldStringList& FieldNames,
                               const TVldStringList& DescendingMarks, const TVldStringList& CaseMarks);
  int32_t FindOrCreateIndex(TVldCursor& Cursor, const TVldStringList& FieldNames,
                            const TVldStringList& DescendingMarks, const TVldStringList& CaseMarks, bool& Created);

  // One navigation step in the order of the request's index; a current
  // record that was deleted meanwhile continues from the nearest key.
  void GetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo, TVldIndexPositionCache* PositionCache,
                       int32_t ChangeCounter);

  // Upkeep of every index for the cursor's current record.
  void InsertRecord(TVldCursor& Cursor);
  // The same, where the indexes listed in UniqueByIndex (object numbers)
  // check in their own inserts that no entry has the record's key: false
  // at the first that finds one, the indexes before it holding the record.
  bool InsertRecordCheckingUniqueness(TVldCursor& Cursor, const std::vector<int32_t>& UniqueByIndex);
  // Called before (BeforeChange, the record buffer still the stored
  // version's) and after the rewrite.
  void UpdateRecord(TVldCursor& Cursor, bool BeforeChange);
  // Whether the cursor's edit changes the key of any index; when none
  // does, the rewrite needs no UpdateRecord calls, only
  // CountUpdateWithoutKeyChange after it.
  bool UpdateChangesAnyKey(TVldCursor& Cursor);
  // What the second UpdateRecord call does to the indexes' states when no
  // key changed.
  void CountUpdateWithoutKeyChange();
  // Re-reads the current record first; nothing when it is gone already.
  void DeleteRecord(TVldCursor& Cursor);
  // DeleteRecord for Count records read already, RecordIDs[i] stored as
  // RecordBuffers[i] holds it: each index takes them as one batch.
  void DeleteRecords(int32_t Session, const TVldPageItemID* RecordIDs, const void* const* RecordBuffers,
                     size_t Count);
  // Rebuilds the temporary indexes whose change counter differs from the
  // table's.
  void SynchronizeTemporaryIndexes(TVldCursor& Cursor, bool& Rebuilt);
  void RenameField(const std::string& OldName, const std::string& NewName);

  TVldIndexDefs& GetIndexDefs() { return *IndexDefs; }
  const TVldIndexDefs& GetIndexDefs() const { return *IndexDefs; }
  TVldPageManager* GetTemporaryPageManager() const { return TemporaryPageManager; }
  TVldTableData& GetTableData() const { return TableData; }

  // --- TVldIndexTableAccess
  const TVldFieldDefs* GetKeyFieldDefs() const override;
  bool HasFieldManager() const override;
  TVldGetRecordResult ReadRecordForKey(int32_t Session, const TVldPageItemID& RecordID, void* Buffer) override;
  TVldPageManager* GetIndexPageManager(bool Temporary) override;
  void ReadRecord(int32_t Session, TVldNavigationInfo& NavigationInfo) override;
  void ForEachTableRecord(TVldCursor& Cursor, const std::function<void(const TVldPageItemID& RecordID,
                                                                       const void* RecordBuffer)>& Visit) override;
  int64_t RecordCountHint() override;
  const void* GetRecordBufferBeforeEdit(TVldCursor& Cursor) override;
  void PrefetchRecord(const TVldPageItemID& RecordID) override;

private:
  std::unique_ptr<TVldBTreeRecordIndex> NewIndex();

  TVldTableData& TableData;
  std::unique_ptr<TVldIndexDefs> IndexDefs;
  std::vector<std::unique_ptr<TVldIndex>> OpenIndexes;
  TVldPageManager* PageManager;
  TVldPageManager* TemporaryPageManager;
  bool Rebuilding = false;
};

}  // namespace valdrin
