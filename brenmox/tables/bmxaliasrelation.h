/*
 * Calls run through this class in two directions. Most of those defined inline go down to Base,
 * with result codes, out parameters and buffers handed through unaltered, while the listener
 * methods at the end carry events from Base up to whoever listens here. What the alias answers
 * from its own state is small: its name, its tag and its active flag. The inline forwards check
 * neither that flag nor the Base pointer, so a caller must open the alias first and stop using it
 * before the base goes away.
 */
#pragma once
// TBmxVirtualRelation: another open relation (the base) shown under a
// second name, so that one table can take part twice in a link or an
// expression. It has its own slot, name, column definitions (copies of the
// base's) and accessors; records, indexes, locks and files are the base's,
// so every operation is forwarded. It listens to the base and passes the
// base's events on to its own listeners, in registration order.
//
// The base relation must stay open while a virtual relation over it exists
// (the local session refuses to close it).

#include <string>
#include <string_view>

#include "brenmox/tables/bmxrelation.h"

namespace brenmox {

class TBmxLocalSession;

class TBmxVirtualRelation : public TBmxRelation, public IRelationListener {
public:
  // The base is taken as a plain pointer and the inline forwards dereference it unchecked, so a
  // null base is not an allowed argument.
  TBmxVirtualRelation(TBmxServices* services, TBmxRelation* base, std::string_view name);
  ~TBmxVirtualRelation() override;

  TBmxRelation* GetBaseRelation() const { return Base; }
  TBmxLocalSession* GetSession() const;

  // --- TBmxRelation
  bool GetActive() override { return Active; }
  // Access mode is a property of the base. A base opened read-only makes this relation read-only
  // too, and there is no way to ask for other rights under the second name.
  bool GetReadOnly() override { return Base->GetReadOnly(); }
  bool GetExclusive() override { return Base->GetExclusive(); }
  // The full name is the bare alias, the same text as GetName, and holds no path. Code that needs
  // the base's own full name has to ask GetBaseRelation for it.
  std::string GetFullName() override { return Name; }
  std::string GetName() override { return Name; }
  int16_t GetFileVersion() override { return Base->GetFileVersion(); }
  int32_t GetRecordSize() override { return Base->GetRecordSize(); }
  // The count is read from the base at the time of the call, so a record appended under either
  // name shows in both.
  int32_t GetRecordCount() override { return Base->GetRecordCount(); }
  int32_t GetConstraintCount() override { return Base->GetConstraintCount(); }
  // Unlike the column definitions, which are copied, the definition returned here is the base's
  // own object. A change made through the pointer is a change to the base.
  TBmxCheckDef* GetConstraint(int32_t position) override { return Base->GetConstraint(position); }
  int32_t GetIntegrityRuleCount() override { return Base->GetIntegrityRuleCount(); }
  TBmxForeignKeyDef* GetIntegrityRule(int32_t position) override { return Base->GetIntegrityRule(position); }
  // Copies the base's column definitions when it has none yet.
  int16_t InternalOpen(bool flag) override;
  // Index numbers are the base's numbers, so one obtained under this name means the same index
  // under the other.
  int16_t GetFirstIndexNo() override { return Base->GetFirstIndexNo(); }
  int16_t GetLastIndexNo() override { return Base->GetLastIndexNo(); }
  TBmxIndexFile* GetIndexFile(uint8_t indexNo) override { return Base->GetIndexFile(indexNo); }
  int16_t AppendInd(std::string_view indexName) override { return Base->AppendInd(indexName); }
  // Creating or removing an index changes the base's set of indexes. No private set exists for the
  // alias, so the change is seen under both names.
  void NewInd(uint8_t indexNo, std::string_view indexName) override { Base->NewInd(indexNo, indexName); }
  void RemoveInd(uint8_t indexNo) override { Base->RemoveInd(indexNo); }
  std::string CalcIndexFileName(std::string_view indexName) override { return Base->CalcIndexFileName(indexName); }
  // This notice travels towards the base, the opposite way to IndexDeleted below, which arrives
  // from it.
  void IndexAdded() override { Base->IndexAdded(); }
  TMrvFileSystem* GetIndexFileSystem(TBmxIndexKind kind) override { return Base->GetIndexFileSystem(kind); }
  int32_t GetBlobLength(int32_t column, int32_t block) override { return Base->GetBlobLength(column, block); }
  int32_t GetMemoLength(int32_t column, int32_t block) override { return Base->GetMemoLength(column, block); }
  int16_t ReadMemoString(int32_t column, int32_t block, bool singleLine, int32_t maxLength,
                         std::string& text) override {
    return Base->ReadMemoString(column, block, singleLine, maxLength, text);
  }
  int32_t GetBlobType(int32_t column, int32_t block) override { return Base->GetBlobType(column, block); }
  int16_t ReadBlobData(int32_t column, int32_t block, std::string& data) override {
    return Base->ReadBlobData(column, block, data);
  }
  int16_t ReadBlobDataWide(int32_t column, int32_t block, std::u16string& text) override {
    return Base->ReadBlobDataWide(column, block, text);
  }
  int16_t Check(TBmxRelation* report) override { return Base->Check(report); }
  // The base class's close; the relation is inactive once it succeeded.
  int16_t Close() override;
  // ClearDat, Flush and Undo act on the whole base. Their effect is not limited to work that was
  // done under this name.
  int16_t ClearDat() override { return Base->ClearDat(); }
  int16_t Flush(bool flag) override { return Base->Flush(flag); }
  int16_t Undo() override { return Base->Undo(); }
  std::string GetBlobBaseDir(int32_t column) override { return Base->GetBlobBaseDir(column); }
  // Both strings are filled in by the base, so the table name is the one the base reports and not
  // the alias.
  void GetBaseField(int32_t column, std::string& tableName, std::string& columnName) override {
    Base->GetBaseField(column, tableName, columnName);
  }
  int32_t GetCapacity() override { return Base->GetCapacity(); }
  int32_t FindColumnReference(std::string_view columnName) override { return Base->FindColumnReference(columnName); }
  void GetIDIndexVector(TLongIndexVector& vector) override { Base->GetIDIndexVector(vector); }
  // No index position is kept in this class. Whatever the first, next, last and previous calls
  // rely on lies in the key buffer or in the base, so walks under two names are not kept apart
  // here.
  int16_t FindFirstIndexInfo(uint8_t indexNo, uint8_t* key) override { return Base->FindFirstIndexInfo(indexNo, key); }
  int16_t FindNextIndexInfo(uint8_t indexNo, uint8_t* key) override { return Base->FindNextIndexInfo(indexNo, key); }
  int16_t FindLastIndexInfo(uint8_t indexNo, uint8_t* key) override { return Base->FindLastIndexInfo(indexNo, key); }
  int16_t FindPrevIndexInfo(uint8_t indexNo, uint8_t* key) override { return Base->FindPrevIndexInfo(indexNo, key); }
  // Record numbers are shared with the base: number 17 is the same record under both names, and a
  // walk sees the records in the base's order.
  int32_t GetFirstRecordNo() override { return Base->GetFirstRecordNo(); }
  int32_t GetNextRecordNo(int32_t recordNo) override { return Base->GetNextRecordNo(recordNo); }
  int32_t GetPrevRecordNo(int32_t recordNo) override { return Base->GetPrevRecordNo(recordNo); }
  int32_t GetLastRecordNo() override { return Base->GetLastRecordNo(); }
  // Automatic numbers come from the base, so both names draw on one sequence and not on a counter
  // for each.
  int16_t SetAutoNum(TRecordBuffer record) override { return Base->SetAutoNum(record); }
  int16_t AdjustRecordId(TRecordBuffer record) override { return Base->AdjustRecordId(record); }
  int16_t CancelAutoNum(int32_t recordId) override { return Base->CancelAutoNum(recordId); }
  int16_t ReadRecord(int32_t recordNo, TRecordBuffer record) override { return Base->ReadRecord(recordNo, record); }
  // The pointer is the base's, and nothing is copied or held here. How long it stays valid is
  // therefore decided by the base.
  const uint8_t* RecordsAhead(int32_t recordNo, int32_t& count) override {
    return Base->RecordsAhead(recordNo, count);
  }
  const uint8_t* RecordInPlace(int32_t recordNo, std::size_t size) override {
    return Base->RecordInPlace(recordNo, size);
  }
  TRecordsMark RecordsMark() override { return Base->RecordsMark(); }
  void ReadAheadRecords(std::span<const int32_t> numbers) override { Base->ReadAheadRecords(numbers); }
  int32_t ReadAheadRun(int32_t recordNo, std::size_t maxBytes) override {
    return Base->ReadAheadRun(recordNo, maxBytes);
  }
  // Read-ahead is shared as well. A release made here is the same call as one made on the base, so
  // it is not confined to readers using this name.
  void ReleaseReadAhead() override { Base->ReleaseReadAhead(); }
  int32_t ReadAheadSet(std::span<const int32_t> numbers) override { return Base->ReadAheadSet(numbers); }
  int32_t CopyStoredRecords(int32_t first, int32_t count, uint8_t* to) override {
    return Base->CopyStoredRecords(first, count, to);
  }
  int16_t InitRecord(TRecordBuffer record) override { return Base->InitRecord(record); }
  int16_t AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) override {
    return Base->AppendRecord(record, blobs);
  }
  int16_t ReplaceRecord(TConstRecordBuffer oldRecord, TRecordBuffer newRecord, TBmxBlobDataList* blobs,
                        int32_t recordNo) override {
    return Base->ReplaceRecord(oldRecord, newRecord, blobs, recordNo);
  }
  int16_t DeleteRecord(TRecordBuffer record, int32_t recordNo) override { return Base->DeleteRecord(record, recordNo); }
  int16_t DeleteRecordSet(std::span<const int32_t> numbers) override { return Base->DeleteRecordSet(numbers); }
  // The base calculates with its own definitions. The column definitions copied into this relation
  // are not passed along.
  int16_t BerechneFormeln(TRecordBuffer record, TBmxCalculationPurposes purposes) override {
    return Base->BerechneFormeln(record, purposes);
  }
  int32_t ReadNextRecordId() override { return Base->ReadNextRecordId(); }
  int16_t WriteMemoString(TRecordBuffer record, int32_t column, std::string_view text) override {
    return Base->WriteMemoString(record, column, text);
  }
  int16_t WriteBlobData(TRecordBuffer record, int32_t column, std::string_view data) override {
    return Base->WriteBlobData(record, column, data);
  }
  int16_t WriteBlobDataWide(TRecordBuffer record, int32_t column, std::u16string_view text) override {
    return Base->WriteBlobDataWide(record, column, text);
  }
  // The text is cleared before the base is asked, so a base that adds nothing leaves an empty
  // string and not the caller's old contents.
  void DoGetLinkString(int32_t recordId, std::u16string& text) override {
    text.clear();
    Base->DoGetLinkString(recordId, text);
  }
  int16_t GetFullTextIndexNo(std::string_view indexName) override { return Base->GetFullTextIndexNo(indexName); }
  int16_t SearchFullText(std::u16string_view searchText, std::string_view indexName, TBmxFulltextResult* result,
                         int16_t flag, const TBmxProgressFunc& progress) override {
    return Base->SearchFullText(searchText, indexName, result, flag, progress);
  }
  // All lock calls from here to EndExclusive land on the base. A lock taken under one name counts
  // for the other, and each wait needs its matching end call under one name or the other.
  int16_t NetUsers() override { return Base->NetUsers(); }
  int16_t CountReadLocks() override { return Base->CountReadLocks(); }
  int16_t CountWriteLocks() override { return Base->CountWriteLocks(); }
  bool ReadCovered() override { return Base->ReadCovered(); }
  int16_t CheckUpdate() override { return Base->CheckUpdate(); }
  int16_t CheckRead() override { return Base->CheckRead(); }
  int16_t CheckWrite() override { return Base->CheckWrite(); }
  int16_t CheckExclusive() override { return Base->CheckExclusive(); }
  int16_t WaitRead() override { return Base->WaitRead(); }
  int16_t WaitWrite() override { return Base->WaitWrite(); }
  void EndRead() override { Base->EndRead(); }
  int16_t EndWrite() override { return Base->EndWrite(); }
  int16_t EndExclusive() override { return Base->EndExclusive(); }
  // The caller's listener is handed on as it is, so the base sees that listener and not this
  // object in its place. SwitchEdit and EndEdit carry record numbers alone.
  int16_t CheckEdit(int32_t recordNo, IRelationListener* listener) override {
    return Base->CheckEdit(recordNo, listener);
  }
  int16_t SwitchEdit(int32_t oldRecordNo, int32_t newRecordNo) override {
    return Base->SwitchEdit(oldRecordNo, newRecordNo);
  }
  int16_t EndEdit(int32_t recordNo) override { return Base->EndEdit(recordNo); }
  int16_t UpdateTable(int64_t a, int32_t b, int16_t c) override { return Base->UpdateTable(a, b, c); }

  // --- IRelationListener (of the base)
  std::string GetTag() override { return "VirtualRelation_" + Name; }
  // Both numbers are in the base's numbering, which is this relation's numbering too, so they can
  // be passed on without translation.
  void RowDeleted(int32_t recordNo, int32_t movedRecordNo) override;
  void RowModified(int32_t recordNo) override;
  void RelationChanged() override;
  void RelationEmptied() override;
  // The answer goes back through the reference, so a listener registered under this name can have
  // a say in whether the base's index may go.
  void CanDeleteIndex(uint8_t indexNo, bool& allowed) override;
  void IndexDeleted(uint8_t indexNo) override;
  bool IsEditingRecord(int32_t recordNo) override;

private:
  // Separate from the base's own state: it starts false although the base is already open, and
  // GetActive reports this flag alone.
  bool Active = false;
  // Serves as name, full name and part of the listener tag. The name "Orders2" gives the tag
  // "VirtualRelation_Orders2", so two aliases of one base have different tags as long as their
  // names differ.
  std::string Name;
  // A plain pointer that does not keep the base alive.
  TBmxRelation* Base;
};

}  // namespace brenmox
