#pragma once
// The table component: one Valdrin table opened by name, with its field and
// index definitions, the current index (by name or by fields), master-detail
// links, key searches and ranges; the table maintenance (create, delete,
// empty, rename, fields and indexes, restructuring that keeps the data) and
// the operations that move whole tables (import, export, copy, batch move
// and the SQL script export).
//
// Opening builds a local cursor on the table. A closed table keeps its
// definitions; reading them opens a short-lived cursor of its own.
//
// Structure changes refuse to run inside a transaction (EVldException with
// "Cannot perform '%s' operation on a database in transaction"). Long
// operations report progress through five families of events (before,
// progress with a percentage and a continue flag, after); without
// application handlers the table shows the wait window, unless its database
// is silent or the table temporary.
//
// The table's copy is the one the database component's maintenance runs
// (SetVldTableCopier, installed by StartVldComponents).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/datalinks.h"
#include "valdrin/components/vlddataset.h"

namespace platform {
class TStream;
}

namespace valdrin {

class TfrmWait;


class TVldTable : public TVldDataSet {
public:
  explicit TVldTable(platform::TComponent* Owner);
  ~TVldTable() override;

  // --- names and existence
  const std::string& GetTableName() const { return FTableName; }
  void SetTableName(const std::string& Value);
  bool Exclusive = false;
  bool GetTemporary() const { return FTemporary; }
  // True puts the table into the temporary database "TEMP".
  void SetTemporary(bool Value);
  // False for a table whose database cannot be opened.
  bool Exists();
  bool IsTableComponent() const override { return true; }
  std::string CopyMessageTableName() const override { return FTableName; }

  // --- definitions
  void InitFieldDefs() override;
  void UpdateIndexDefs() override;

  // --- current index
  std::string GetIndexName() const { return FIndexByFields ? std::string() : FIndexSpec; }
  void SetIndexName(const std::string& Value) { SetIndex(Value, false); }
  std::string GetIndexFieldNames() const { return FIndexByFields ? FIndexSpec : std::string(); }
  void SetIndexFieldNames(const std::string& Value) { SetIndex(Value, !Value.empty()); }
  // The field of the i-th column of the current index.
  platform::TField* IndexFields(int32_t I);
  void SetIndexFields(int32_t I, platform::TField* Value);

  // --- index services for the SQL layer; the three lists run parallel
  // (a field name, "ASC" or "DESC", "CASE" or "NO_CASE")
  std::string FindOrCreateIndex(const TVldStringList& FieldNames, const TVldStringList& Directions,
                                const TVldStringList& CaseRules, bool& Created);
  bool IndexExists(const TVldStringList& FieldNames, const TVldStringList& Directions,
                   const TVldStringList& CaseRules);
  void ApplyDistinct(const TVldStringList& FieldNames, const TVldStringList& Directions,
                     const TVldStringList& CaseRules);
  // Takes over the current index and the distinct state of another table.
  void ApplyDistinct(TVldDataSet* Other);
  int64_t LastAutoincValue(int32_t FieldIndex);
  int64_t LastAutoincValue(const std::string& FieldName);

  // --- master-detail
  platform::TDataSource* GetMasterSource() const { return FMasterLink->DataSource(); }
  void SetMasterSource(platform::TDataSource* Value);
  std::string GetMasterFields() const { return FMasterLink->FieldNames(); }
  void SetMasterFields(const std::string& Value) { FMasterLink->SetFieldNames(Value); }
  platform::TDataSource* GetDataSource() const override { return GetMasterSource(); }

  // --- keys and ranges
  bool GetKeyExclusive();
  void SetKeyExclusive(bool Value);
  int32_t GetKeyFieldCount();
  void SetKeyFieldCount(int32_t Value);
  void SetKey();
  void EditKey();
  bool GotoKey();
  void GotoNearest();
  bool FindKey(const std::vector<platform::Variant>& KeyValues);
  // FindKey for the first Count fields of the current index, given as
  // integers: a plain signed integer field takes its value straight into
  // the key, any other field (or a value out of its range) as FindKey
  // takes it.
  bool FindIntegerKey(const int64_t* Values, int32_t Count);
  void FindNearest(const std::vector<platform::Variant>& KeyValues);
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<platform::Variant>& StartValues, const std::vector<platform::Variant>& EndValues);
  void Post() override;
  void Cancel() override;

  // --- provider
  std::unique_ptr<platform::TIndexDef> PSGetDefaultOrder() override;
  std::string PSGetKeyFields() override;
  std::string PSGetTableName() override { return FTableName; }
  std::unique_ptr<platform::TIndexDefs> PSGetIndexDefs(platform::TIndexOptions IndexTypes) override;
  void PSSetParams(platform::TParams& AParams) override;
  void PSSetCommandText(const std::string& CommandText) override;

  // --- maintenance
  void CreateTable();
  void DeleteTable();
  void EmptyTable();
  void RenameTable(const std::string& NewName);
  void RenameField(const std::string& OldName, const std::string& NewName);
  // Fields and the two field lists separated by ";" or ",".
  void AddIndex(const std::string& Name, const std::string& Fields, platform::TIndexOptions Options,
                const std::string& DescFields = "", const std::string& CaseInsFields = "");
  void DeleteIndex(const std::string& Name);
  void DeleteAllIndexes();
  // Rebuilds the table from RestructureFieldDefs and RestructureIndexDefs,
  // keeping its rows; the old table stays under a temporary name until the
  // copy succeeded. Appends failures to Log (CR LF each).
  bool RestructureTable(std::string& Log);
  bool RestructureTable();
  // Opens the table once in repair mode, which checks and repairs its
  // header data and record-page index.
  void ValidateAndRepairMostUpdatedAndRecordPageIndex();

  // --- moving whole tables
  bool ImportTable(platform::TDataSet* Source, std::string& Log, platform::TIndexDefs* IndexDefs);
  bool ImportTable(platform::TDataSet* Source);
  bool ExportTable(platform::TDataSet* Destination, const std::function<void()>& CreateTableProc, std::string& Log);
  bool ExportTable(platform::TDataSet* Destination, const std::function<void()>& CreateTableProc);
  // ToDatabaseFileName "" copies within this table's database, "MEMORY"
  // into the in-memory database.
  bool CopyTable(const std::string& ToTableName, std::string& Log, bool& Continue,
                 const std::string& ToDatabaseFileName, const std::string& Password, bool IgnoreErrors,
                 bool Overwrite, bool CopyIndexes, int32_t MinPercent, int32_t MaxPercent);
  bool CopyTable(const std::string& ToTableName, const std::string& ToDatabaseFileName = "",
                 const std::string& Password = "");
  // Merges the rows of Source into this table. A row the table refuses is
  // left out with a line in Log (CR LF); the result is false then.
  bool BatchMove(TVldDataSet* Source, TVldBatchMoveType Mode, const std::string& IndexName, std::string& Log);
  bool BatchMove(TVldDataSet* Source, TVldBatchMoveType Mode, const std::string& IndexName = "");
  void ExportToSQL(platform::TStream& Stream);
  void ExportToSQL(const std::string& FileName);
  std::string ExportToSQL();

  TVldExportToSqlOptions& ExportToSqlOptions() { return *FExportToSqlOptions; }

  // --- events
  TVldDataSetNotifyEvent BeforeCopy, AfterCopy, BeforeImport, AfterImport, BeforeExport, AfterExport;
  TVldDataSetNotifyEvent BeforeRestructure, AfterRestructure, BeforeBatchMove, AfterBatchMove;
  TVldProgressEvent OnCopyProgress, OnImportProgress, OnExportProgress, OnRestructureProgress, OnBatchMoveProgress;

  // Set by the SQL layer on the temporary tables it makes: they keep their
  // temporary pages out of temporary files.
  bool FDisableTempFiles = false;

  using TDataSet::DataEvent;
  void DataEvent(platform::TDataEvent Event, intptr_t Info) override;

protected:
  void CreateHandle() override;
  void PrepareCursor() override;
  void DefChanged(platform::TObject* Sender) override;
  void DoOnNewRecord() override;

private:
  struct TProgressFamily;
  static const TProgressFamily& CopyFamily();
  static const TProgressFamily& ImportFamily();
  static const TProgressFamily& ExportFamily();
  static const TProgressFamily& RestructureFamily();
  static const TProgressFamily& BatchMoveFamily();
  // The steps of BatchMove.
  struct TBatchMoveRun;
  void EndBatchMove(TBatchMoveRun& Run);
  std::string BatchMoveKeyIndex(TBatchMoveRun& Run, const std::string& KeyIndexName);
  bool BatchMoveProgress(TBatchMoveRun& Run);
  void CopyBatchMoveFields(TVldDataSet* Source);
  bool MoveBatchRows(TBatchMoveRun& Run, TVldBatchMoveType Mode, std::string& Log);
  void DeleteRowsNotInSource(TBatchMoveRun& Run);
  bool DefaultProgressWanted() const;
  // The database a copy writes into when the maintenance gives one.
  TVldDatabase* FCopyTargetDatabase = nullptr;
  friend void CopyTableForMaintenance(TVldTableCopyJob& Job);

  std::unique_ptr<TVldLocalCursor> MakeCursor();
  void ConfigureMaintenanceCursor(TVldLocalCursor& Cursor, bool WithTempFiles);
  bool TemporaryFilesChoice() const;
  void CheckBlankTableName() const;
  void CheckNotInTransaction(int32_t Code, const char* Operation) const;
  void SetIndex(const std::string& Value, bool ByFields);
  std::string GetIndexParams(const std::string& Spec, bool ByFields);
  void CheckMasterRange();
  void UpdateRange();
  void MasterChanged();
  void MasterDisabled();
  void SetLinkRanges(const std::vector<platform::TField*>& MasterFields);
  void SetDefaultBlobFieldsValues();
  void CheckSetKeyMode();
  void SetKeyBuffer(TVldKeyIndex Index, bool Clear);
  void SetKeyFields(TVldKeyIndex Index, const std::vector<platform::Variant>& Values);
  void PostKeyBuffer(bool Commit);
  bool SetCursorRange();
  // Runs Body under a shared table lock when one can be had.
  void UnderSharedLock(const std::function<void()>& Body);
  void AddMissingFieldDefsFromFields();
  void AutoCorrectAdvFieldDefs();
  void CheckAdvFieldDefs();
  void AutoCorrectAdvIndexDefs();

  void DoBefore(const TProgressFamily& Family, platform::TObject* Sender);
  void DoProgress(const TProgressFamily& Family, platform::TObject* Sender, int32_t Percent, bool& Continue);
  void DoAfter(const TProgressFamily& Family, platform::TObject* Sender);
  TVldProgressEvent ProgressHandler(const TProgressFamily& Family);

  std::string FTableName;
  bool FTemporary = false;
  std::string FIndexSpec;
  bool FIndexByFields = false;
  std::unique_ptr<platform::TMasterDataLink> FMasterLink;
  std::unique_ptr<TfrmWait> FWaitForm;
  bool FRepairMode = false;
  std::unique_ptr<TVldExportToSqlOptions> FExportToSqlOptions;
};

// The table component's copy of one table for the database maintenance.
void CopyTableForMaintenance(TVldTableCopyJob& Job);

}  // namespace valdrin
