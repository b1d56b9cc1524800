#pragma once
// TBmxTable: the data set over one table of a Brenmox database. It opens
// the table's relation through its database component and a cursor on it,
// turns its field, index, check and integrity-rule definitions into the
// engine's table definition to create, restructure or repair the table,
// reads those definitions back from the engine, and does the table-level
// operations (empty, delete, rename, automatic numbers) and the index
// operations. All of it through the C interface of brenmox.h.
//
// Index names: at table levels 4 and 5 an extension ".IND" (any case) is
// dropped, at levels 1 to 3 a name without extension gets ".ind".
//
// RepairTable restructures the table with the definitions read from it;
// the engine builds the new table beside the old one and keeps the old one
// until every record arrived.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/brenmox.h"
#include "platform/db/datalinks.h"
#include "platform/db/fielddefs.h"

namespace platform {
class TStringList;
}

namespace brenmox::bmxdataset {

class TBmxTable;

enum TBmxLockType : uint8_t { tltWriteLock, tltTotalLock };

// The master link of a detail table: the platform's master data link and
// whether the engine resolves the link (both tables are Brenmox tables
// with a link between them) rather than the master's field values.
class TBmxMasterDataLink : public platform::TMasterDataLink {
public:
  using TMasterDataLink::TMasterDataLink;
  bool LinkedByEngine = false;
};

class TBmxTable : public TBmxDataSet {
public:
  explicit TBmxTable(platform::TComponent* Owner);
  ~TBmxTable() override;

  // --- Published properties
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  // As they stand; GetIndexNames brings them up to date.
  platform::TIndexDefs& IndexDefs() { return *FIndexDefs; }
  void SetIndexDefs(platform::TIndexDefs* Value);
  const std::string& IndexName() const { return FIndexName; }
  // Applied at once on an open table ("The index %s does not exist").
  void SetIndexName(const std::string& Value);
  bool StoreDefs = false;
  const std::string& TableName() const { return FTableName; }
  void SetTableName(const std::string& Value);
  TBmxFulltextIndexDefs& FulltextIndexDefs() { return *FFulltextIndexDefs; }
  std::string LangDriver;
  int16_t TableLevel() const { return FTableLevelOfNew; }
  // 1 to 5 ("Valid table levels are 1 to 5").
  void SetTableLevel(int16_t Value);
  TBmxFlushMode FlushMode = tfmDefault;
  int32_t Capacity = 10000000;

  // --- Public state
  std::u16string Password;
  ::TBmxEncryptionMethod EncryptionMethod = ::temNone;
  // 1 opens the relation for exclusive use by the session; nothing here
  // sets it.
  uint8_t ExclusiveUse = 0;
  int16_t RelationHandle() const { return FRelation; }

  // --- Table operations
  void CreateTable();
  // Restructures the open table to the current definitions; the table is
  // open again afterwards on a new cursor, also when it failed.
  void AlterTable();
  // AlterTable with the definitions read from the table.
  void RepairTable();
  void EmptyTable();
  void DeleteTable();
  // NewName without a directory part.
  void RenameTable(const std::string& NewName);
  bool Exists();
  std::string TableFileName();
  // The file-name part of TableName in upper case without ".dat".
  std::string ShortName() const;
  void SetNextAutoIncValue(int32_t FieldNo, int32_t Value);
  void Assign(platform::TPersistent* Source) override;
  // The platform's key fields, else those of the first unique index whose
  // fields are all fields of the data set.
  std::string PSGetKeyFields() override;
  // The IndexName when set: bookmarks compare in the index's order.
  std::string GetAccessName() override;

  // --- Definitions read from the engine
  void UpdateIndexDefs() override;
  void UpdateFullTextIndexDefs();
  void UpdateCheckConstraints();
  void UpdateIntegrityRuleDefs();

  // --- Indexes
  std::string NormalizeIndexName(const std::string& Name) const;
  void AddIndex(const std::string& Name, const std::string& Fields, platform::TIndexOptions Options,
                const std::string& DescFields = {});
  void DeleteIndex(const std::string& Name);
  // Rebuilds the index of the open table.
  void UpdateIndex(const std::string& Name);
  void GetIndexNames(platform::TStringList& List);
  // Full-text indexes of levels 4 and 5 (Fields ";"-separated).
  void AddFulltextIndex2(const std::string& Name, const std::string& Fields, const std::string& Dictionary);
  void UpdateFulltextIndex(const std::string& Name);
  // Levels 4 and 5: the full-text index of that name. Levels 1 to 3: the
  // relation column of that name, its keyword table with it.
  void DeleteFulltextIndex(const std::string& Name);
  // Full-text indexes of levels 1 to 3: a keyword table linked through the
  // relation column RelationField. AddFulltextIndex makes the keyword table
  // (TableName + "_Keywords") and the column when the table has none, then
  // builds the index; UpdateFulltextIndex builds it into FullTextTable,
  // which must be open. StopWordFile names a file of words left out; Limit
  // is the engine's first limit.
  void AddFulltextIndex(const std::string& Fields, const std::string& RelationField, const std::string& StopWordFile,
                        int32_t Limit);
  void UpdateFulltextIndex(const std::string& Fields, const std::string& RelationField,
                           const std::string& StopWordFile, int32_t Limit);
  // The keyword table of a full-text index of levels 1 to 3 (not owned).
  TBmxTable* FullTextTable = nullptr;

  // --- Keys and ranges on the current index. The Set... operations enter
  // set-key state with that key buffer cleared, the Edit... ones keep it.
  void SetKey() { SetKeyBuffer(kiLookup, true); }
  void EditKey() { SetKeyBuffer(kiLookup, false); }
  void SetRangeStart() { SetKeyBuffer(kiRangeStart, true); }
  void EditRangeStart() { SetKeyBuffer(kiRangeStart, false); }
  void SetRangeEnd() { SetKeyBuffer(kiRangeEnd, true); }
  void EditRangeEnd() { SetKeyBuffer(kiRangeEnd, false); }
  // The values into the key buffer, one per field of the current index.
  void SetKeyFields(TKeyIndex KeyIndex, const std::vector<platform::Variant>& Values);
  // The Position-th (from 0) field of the current index.
  platform::TField* GetIndexField(int32_t Position);
  bool GotoKey();
  // The first record at or after the key; the last record when none.
  void GotoNearest();
  bool FindKey(const std::vector<platform::Variant>& Values);
  void FindNearest(const std::vector<platform::Variant>& Values);
  void ApplyRange();
  void SetRange(const std::vector<platform::Variant>& StartValues, const std::vector<platform::Variant>& EndValues);
  void CancelRange();
  // To the record Other stands on (the same table of the same database).
  void GotoCurrent(TBmxTable* Other);

  // --- Master-detail. A Brenmox table as master without MasterFields is
  // linked by the engine when the database knows a link between the two;
  // with MasterFields by an equate join of the two tables; any other
  // master by a condition on its field values.
  platform::TDataSource* MasterSource() const;
  void SetMasterSource(platform::TDataSource* Value);
  // While open: the link's field names (empty when the engine links).
  std::string MasterFields() const;
  void SetMasterFields(const std::string& Value);
  const std::string& DetailFields() const { return FDetailFields; }
  void SetDetailFields(const std::string& Value);
  platform::TDataSource* GetDataSource() const override { return MasterSource(); }
  // "$detail[$a,$b]=$master[$c,$d]" for a Brenmox master, or empty.
  std::string CalcEquateJoin();

  // --- Table locks and the word filter.
  void LockTable(TBmxLockType LockType);
  void UnlockTable(TBmxLockType LockType);
  std::string FulltextIndexName;

protected:
  void SetFilterData(const std::u16string& Filter, const std::u16string& Words,
                     platform::TFilterOptions Options) override;
  void InternalInsert() override;
  void DoOnNewRecord() override;
  // An index of exactly these whole-number fields, ascending, while no
  // range or master restricts the records.
  std::string IndexForLocate(const std::vector<platform::TField*>& Fields) override;
  bool ViewRestricted() const override;
  void CreateHandle() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool GetCanModify() const override { return TBmxDataSet::GetCanModify() && !FReadOnly; }

private:
  // The relation of TableName opened in the database's session.
  void CheckRelationOpen();
  int16_t Session();
  [[noreturn]] void Fail(std::string_view Fmt, const std::string& Arg, int32_t Code);
  void DoAddIndex(const platform::TIndexDef& Def);
  void DoAddFulltextIndex2(const TBmxFulltextIndexDef& Def);
  void ApplyIndexName();
  // Runs Read with the relation open (opened for the call on a closed
  // table).
  template <class F>
  void WithRelation(F Read);
  void ReadIndexDefs();
  void ReadFullTextIndexDefs();
  void ReadCheckConstraints();
  void ReadIntegrityRuleDefs();

  void MasterSourceChanged();
  void LinkToMaster();
  void MasterChanged();
  void MasterDisabled();
  void CopyMasterValues();
  bool FCopyMasterValues = false;
  bool FRangeActive = false;
  bool GotoKeyWith(uint8_t Exact, const char* ErrorText);
  // The ";"-separated names (items may be in double quotes).
  static std::vector<std::string> SplitFieldNames(const std::string& Names);
  std::string IndexDescription();

  std::unique_ptr<TBmxMasterDataLink> FMasterLink;
  std::string FMasterFields;
  std::string FDetailFields;
  bool FExclusive = false;
  bool FReadOnly = false;
  std::string FIndexName;
  std::string FTableName;
  int16_t FTableLevelOfNew = 4;
  int16_t FRelation = 0;
  std::unique_ptr<platform::TIndexDefs> FIndexDefs;
  std::unique_ptr<TBmxFulltextIndexDefs> FFulltextIndexDefs;
};

}  // namespace brenmox::bmxdataset
