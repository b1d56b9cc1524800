/*
 * Answers calls of TVldCursor without any table storage behind them. Requests for a lock or a
 * constraint check succeed, while searches and reads find nothing, so a caller meets an empty
 * table and not an error. No override stores anything: after SetRecNo(5), GetRecNo still gives 0.
 * A derived class that needs such calls to agree with each other has to override them together.
 */
#pragma once
// The engine's cursor reduced to its state: every engine call does nothing
// and answers as an empty table would. Tests, fuzz targets and benchmarks
// that play the cursor layer themselves derive from it and override only
// what they watch.

#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"

namespace valdrin::testing {

class TVldStateCursor : public TVldCursor {
public:
  void CreateTable(TVldFieldDefs&, TVldIndexDefs&, TVldConstraintDefs&) override {}
  void DeleteTable() override {}
  void EmptyTable() override {}
  void RenameTable(const std::string&) override {}
  void InternalInitFieldDefs() override {}
  void OpenTableByFieldDefs(TVldFieldDefs&, TVldIndexDefs&, TVldConstraintDefs&) override {}
  void CloseTable() override {}
  void LockTableData() override {}
  void UnlockTableData() override {}
  // Both lock calls report success without counting, so a missing or doubled unlock goes unnoticed
  // unless a derived class keeps the count.
  bool LockTable(TVldLockType, int32_t, int32_t, bool) override { return true; }
  bool UnlockTable(TVldLockType, bool) override { return true; }
  void AddIndex(TVldIndexDef&) override {}
  void DeleteIndex(const std::string&) override {}
  void DeleteAllIndexes() override {}
  std::string FindOrCreateIndex(const TVldStringList&, const TVldStringList&, const TVldStringList&,
                                bool& IsCreated) override {
    // Written explicitly, because the caller's variable would otherwise keep what it held before
    // the call. With the empty name it says that no index was made.
    IsCreated = false;
    return {};
  }
  bool IndexExists(const TVldStringList&, const TVldStringList&, const TVldStringList&) override { return false; }
  void CopyFieldValue(int32_t, bool, int32_t, TVldCursor&) override {}
  void InternalInitRecord(void*, bool) override {}
  int64_t GetRecordCount() override { return 0; }
  // The mode is ignored, so a loop reading until grrEOF ends at its first call.
  TVldGetRecordResult GetRecordBuffer(TVldGetRecordMode) override { return grrEOF; }
  void SetRecNo(int64_t) override {}
  int64_t GetRecNo() override { return 0; }
  void InternalFirst() override {}
  void InternalLast() override {}
  void InternalInsert() override {}
  void InternalEdit() override {}
  void InternalCancel(bool) override {}
  void InternalPost(bool) override {}
  void InternalDelete() override {}
  void ApplyDistinct(const TVldStringList&, const TVldStringList&, const TVldStringList&) override {}
  void ActivateFilters(const std::string&, bool, bool) override {}
  void DeactivateFilters() override {}
  bool Locate(const std::string&, const std::vector<platform::Variant>&, bool, bool) override { return false; }
  bool FindKey(TVldSearchCondition) override { return false; }
  bool IsAnyRecordMatchCondition(const std::string&, TVldDataOperator, const TVldVariant&) override { return false; }
  // No stream object exists behind the null, so code that reads or writes BLOBs needs its own
  // override.
  TVldStream* InternalCreateBlobStream(bool, bool, int32_t, TVldBLOBOpenMode, bool) override { return nullptr; }
  void InternalCloseBLOB(int32_t) override {}
  void ClearBLOBStreams(bool) override {}
  int64_t LastAutoincValue(int32_t) override { return 0; }
  void BeginBatchUpdate() override {}
  void EndBatchUpdate() override {}
  void CancelBatchUpdate() override {}
  bool CheckConstraints(bool) override { return true; }
};

}  // namespace valdrin::testing
