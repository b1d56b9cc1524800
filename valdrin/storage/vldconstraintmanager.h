#pragma once
// The constraints of one open table: their definitions, linked to the
// fields and indexes they name, unnamed ones given a name, and the check of
// a record against all of them before it is stored.
//
// Codes of a failed check: 30330 a primary key whose fields are all null,
// 30319 a duplicate primary key, 30320 a duplicate unique key, 30026 a null
// in a not-null field, 30029 / 30030 a value below the minimum / above the
// maximum of a check constraint.
//
// No lock of its own: callers hold the table data's lock.

#include <cstdint>
#include <memory>

#include "valdrin/foundation/vldbase.h"

namespace valdrin {

class TVldStream;
class TVldTableData;

// The constraint an index implies: a primary key for a primary index, a
// unique constraint for a unique one, named "C_PK" / "C_Unique" followed by
// "$" and each column's field name (at most 255 characters), appended to
// ConstraintDefs; nil for any other index.
TVldConstraintDef* AddConstraintForIndex(const TVldIndexDef& IndexDef, TVldConstraintDefs& ConstraintDefs);

class TVldBaseConstraintManager {
public:
  explicit TVldBaseConstraintManager(TVldTableData& TableData);
  virtual ~TVldBaseConstraintManager();
  TVldBaseConstraintManager(const TVldBaseConstraintManager&) = delete;
  TVldBaseConstraintManager& operator=(const TVldBaseConstraintManager&) = delete;

  void LoadMetadata(TVldStream& Stream);
  void SaveMetadata(TVldStream& Stream) const;

  // Every definition's linked object number (and its columns' field
  // numbers) from the table's index and field definitions.
  void LinkObjectIds();
  void LinkObjectId(TVldConstraintDef& ConstraintDef);
  // Unnamed not-null and check constraints become
  // "$C_NotNull$<table>$<field>" / "$C_Check$<table>$<field>", made unique
  // with a random number when taken.
  void FillConstraintAutoNames();
  void AddConstraintFromIndex(const TVldIndexDef& IndexDef);
  void DeleteConstraintForIndexID(int32_t IndexObjectNo);
  // The record against every constraint in order; the first failure raises
  // (RaiseOnFailure) or answers false. With UniqueByIndex, the duplicate
  // checks of primary and unique constraints are left to their indexes'
  // inserts: the indexes' object numbers are listed there instead. An edit
  // (not IsInsert, with the old image) is checked only against the
  // constraints on fields whose null flag or bytes it changed.
  bool CheckConstraints(int32_t Session, const void* RecordBuffer, const void* OldRecordBuffer, bool IsInsert,
                        const TVldPageItemID& RecordID, bool RaiseOnFailure,
                        std::vector<int32_t>* UniqueByIndex = nullptr);

  TVldConstraintDefs& GetConstraintDefs() { return *ConstraintDefs; }
  const TVldConstraintDefs& GetConstraintDefs() const { return *ConstraintDefs; }

private:
  std::unique_ptr<TVldConstraintDefs> ConstraintDefs;
  TVldTableData& TableData;
};

}  // namespace valdrin
