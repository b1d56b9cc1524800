/*
 * Holds a table's primary key, unique, not-null and check constraints and tests record buffers
 * against them. Definitions come from a stream or are derived from a primary or unique index, and
 * they first refer to their index and fields by name. Linking turns those names into object IDs,
 * and the record check looks fields up by these IDs alone, so linking has to come before checking.
 * Duplicates are searched for through the table data, or their index IDs are handed back to the
 * caller. The definition list is the state shared by the manager's methods.
 */
#include "valdrin/storage/vldconstraintmanager.h"

#include <cstring>
#include <random>
#include <string>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/storage/vlddatabasedata.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin {

namespace {

// Counted in bytes, since it is compared with the size of a std::string.
constexpr size_t kMaxNameLength = 255;

std::string CutName(std::string Name) {
  if (Name.size() > kMaxNameLength) Name.resize(kMaxNameLength);
  return Name;
}

// Both bounds of the distribution are inclusive, so the result runs from 0 to 65534. Each thread
// seeds a generator of its own once, so calls from several threads share no state and need no
// lock.
uint32_t RandomBelow65535() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 65534)(generator);
}

// Code is the error the caller wants reported when the table has no field manager. The result is a
// reference to the manager's own definitions, not a copy.
const TVldFieldDefs& FieldDefsOf(const TVldTableData& Table, int32_t Code) {
  const TVldBaseFieldManager* fields = Table.GetFieldManager();
  if (!fields) RaiseNilPointer(Code);
  return fields->GetFieldDefs();
}

// The field with the object number and its place in the definitions.
const TVldFieldDef* FieldByObjectID(const TVldFieldDefs& Defs, int32_t ObjectID, int32_t& FieldNo) {
  // FieldNo is the position in the definitions, which CheckNullFlag takes; the object ID is a
  // different number and must not be passed there. It is -1 when the field is missing.
  FieldNo = Defs.GetDefNumberByObjectId(ObjectID);
  return FieldNo == -1 ? nullptr : Defs.GetFieldDef(FieldNo);
}

// Never returns, so callers may use the field pointer they have just tested without another
// branch.
[[noreturn]] void RaiseFieldNotFoundByNumber(int32_t Code, int32_t ObjectID) {
  throw EVldException(Code, "Field #%d not found", {int64_t{ObjectID}});
}

// Bound against value, both in the field's storage type: -1, 0 or 1.
int CompareBound(const TVldVariant& Bound, const TVldFieldDef& Field, const void* RecordBuffer) {
  // The conversion is done on a local variant because the bound belongs to the constraint
  // definition and is const here.
  TVldVariant bound;
  bound.Assign(Bound, true);
  if (bound.GetDataType() != Field.BaseType) bound.Cast(Field.BaseType);
  const void* value = static_cast<const uint8_t*>(RecordBuffer) + Field.MemoryOffset;
  switch (CompareValueBuffers(bound.GetData(), value, Field.BaseType, Field.BaseType, false, false, -1, false,
                              bound.GetDataSize(), Field.MemorySize)) {
    // The sign is that of the bound relative to the value: bound 10 against value 9 gives 1,
    // against value 12 gives -1. Any result other than lower or greater becomes 0, which violates
    // neither limit.
    case cmprLower:
      return -1;
    case cmprGreater:
      return 1;
    default:
      return 0;
  }
}

// Whether an edit changed the field: its null flag or, when not null, its
// bytes. A BLOB's data lives outside the record buffer, so it always counts
// as changed.
bool FieldChanged(const TVldFieldDef& Field, int32_t FieldNo, const void* RecordBuffer, const void* OldRecordBuffer) {
  if (IsBLOBFieldType(Field.BaseType)) return true;
  const bool isNull = CheckNullFlag(FieldNo, RecordBuffer);
  if (isNull != CheckNullFlag(FieldNo, OldRecordBuffer)) return true;
  // Null before and after: the value bytes are ignored, as they carry no meaning for a null field.
  if (isNull) return false;
  const uint8_t* now = static_cast<const uint8_t*>(RecordBuffer) + Field.MemoryOffset;
  const uint8_t* was = static_cast<const uint8_t*>(OldRecordBuffer) + Field.MemoryOffset;
  // Bytes are compared, not values. Two encodings of an equal value count as a change, which only
  // costs a check that was not needed.
  return std::memcmp(now, was, static_cast<size_t>(Field.MemorySize)) != 0;
}

}  // namespace

// Builds the constraint an index implies and adds it to the definitions; an index that is neither
// primary nor unique adds nothing and gives null. Primary is tested first, so an index with both
// flags yields one primary key constraint. The name lists the columns: a primary index on A and B
// gives "C_PK$A$B".
TVldConstraintDef* AddConstraintForIndex(const TVldIndexDef& IndexDef, TVldConstraintDefs& ConstraintDefs) {
  TVldConstraintDefUnique* constraint = nullptr;
  std::string name;
  if (IndexDef.Primary) {
    constraint = ConstraintDefs.AddPK();
    name = "C_PK";
  } else if (IndexDef.Unique) {
    constraint = ConstraintDefs.AddUnique();
    name = "C_Unique";
  } else {
    return nullptr;
  }
  constraint->TargetName = IndexDef.Name;
  constraint->TargetID = IndexDef.ObjectID;
  for (int32_t i = 0; i < IndexDef.GetColumnCount(); ++i) {
    const std::string& field = IndexDef.GetIndexColumn(i)->FieldName;
    // The column ID stays 0 until LinkObjectId finds the field by its name.
    constraint->Columns.push_back({field, 0});
    name += "$" + field;
  }
  constraint->Name = CutName(name);
  return constraint;
}

TVldBaseConstraintManager::TVldBaseConstraintManager(TVldTableData& TableData)
    : ConstraintDefs(std::make_unique<TVldConstraintDefs>()), TableData(TableData) {}

TVldBaseConstraintManager::~TVldBaseConstraintManager() = default;

void TVldBaseConstraintManager::LoadMetadata(TVldStream& Stream) { ConstraintDefs->LoadFromStream(Stream); }

void TVldBaseConstraintManager::SaveMetadata(TVldStream& Stream) const { ConstraintDefs->SaveToStream(Stream); }

void TVldBaseConstraintManager::LinkObjectIds() {
  for (int32_t i = 0; i < ConstraintDefs->GetCount(); ++i) LinkObjectId(*ConstraintDefs->GetConstraintDef(i));
}

// Resolves the target and column names of one constraint to object IDs. For a primary key or
// unique constraint the target is an index and the columns are fields; for not-null and check the
// target is itself a field. A name that is not found raises an error.
void TVldBaseConstraintManager::LinkObjectId(TVldConstraintDef& Def) {
  switch (Def.ConstraintType) {
    case ctPK:
    case ctUnique: {
      const bool primary = Def.ConstraintType == ctPK;
      const TVldBaseIndexManager* indexes = TableData.GetIndexManager();
      const TVldIndexDef* index = indexes ? indexes->GetIndexDefs().GetIndexDefByName(Def.TargetName) : nullptr;
      if (!index)
        throw EVldException(primary ? err::PrimaryKeyIndexNotFound : err::UniqueIndexNotFound, "Index '%s' not found",
                            {Def.TargetName});
      Def.TargetID = index->ObjectID;
      const TVldFieldDefs& fields =
          FieldDefsOf(TableData, primary ? err::PrimaryKeyFieldNotFound : err::UniqueFieldNotFound);
      for (TVldConstraintColumn& column : static_cast<TVldConstraintDefUnique&>(Def).Columns) {
        const TVldFieldDef* field = fields.GetFieldDefByName(column.ColumnName);
        if (!field)
          throw EVldException(primary ? err::PrimaryKeyFieldNotFound : err::UniqueFieldNotFound, "Field '%s' not found",
                              {column.ColumnName});
        column.ColumnID = field->ObjectID;
      }
      break;
    }
    case ctNotNull:
    case ctCheck: {
      const TVldFieldDef* field =
          FieldDefsOf(TableData, err::ConstraintFieldNotFound).GetFieldDefByName(Def.TargetName);
      if (!field) throw EVldException(err::ConstraintFieldNotFound, "Field '%s' not found", {Def.TargetName});
      Def.TargetID = field->ObjectID;
      break;
    }
    default:
      throw EVldException(err::ServiceNotImplemented, "Not implemented yet");
  }
}

// Names the not-null and check constraints that have none, from the table and field: a check on
// Qty in Orders becomes "$C_Check$Orders$Qty". An unnamed constraint of another type raises an
// error; those made from an index were named when they were added.
void TVldBaseConstraintManager::FillConstraintAutoNames() {
  for (int32_t i = 0; i < ConstraintDefs->GetCount(); ++i) {
    TVldConstraintDef& def = *ConstraintDefs->GetConstraintDef(i);
    if (!def.Name.empty()) continue;
    std::string name;
    if (def.ConstraintType == ctNotNull)
      name = "$C_NotNull$";
    else if (def.ConstraintType == ctCheck)
      name = "$C_Check$";
    else
      throw EVldException(30038, "Not implemented yet");
    name += TableData.GetTableName() + "$" + def.TargetName;
    name = CutName(name);
    // Two checks on one field start with the same name, so a random number is appended until the
    // name is free. A further collision appends to the name already extended. With a 255-byte name
    // and the suffix "4821", the first 251 bytes are kept and the result is 255 bytes again.
    for (;;) {
      const int32_t taken = ConstraintDefs->GetDefNumberByName(name);
      if (taken == -1 || taken == i) break;
      // The name is cut first so that the number always stays visible.
      const std::string suffix = std::to_string(RandomBelow65535());
      name = CutName(name).substr(0, kMaxNameLength - std::min(suffix.size(), kMaxNameLength)) + suffix;
    }
    def.Name = name;
  }
}

void TVldBaseConstraintManager::AddConstraintFromIndex(const TVldIndexDef& IndexDef) {
  TVldConstraintDef* added = AddConstraintForIndex(IndexDef, *ConstraintDefs);
  if (!added) return;
  // Taken only once a constraint was really added, so a plain index uses up no object ID.
  added->ObjectID = TableData.GetDatabaseData().GetNewObjectId();
  added->TableName = CutName(TableData.GetTableName());
  // Looks the index up by name in the table's index manager, so the index must be registered there
  // before this method is called.
  LinkObjectId(*added);
}

void TVldBaseConstraintManager::DeleteConstraintForIndexID(int32_t IndexObjectNo) {
  for (int32_t i = 0; i < ConstraintDefs->GetCount(); ++i) {
    const TVldConstraintDef& def = *ConstraintDefs->GetConstraintDef(i);
    // The type has to be tested too: the TargetID of a not-null or check constraint is a field's
    // ID, not an index's.
    if ((def.ConstraintType == ctPK || def.ConstraintType == ctUnique) && def.TargetID == IndexObjectNo) {
      ConstraintDefs->Delete(i);
      // Deleting changes the list being walked, so the loop ends here. At most one constraint is
      // removed, and no match is not an error.
      return;
    }
  }
}

// Returns true when no constraint is violated and stops at the first violation. RaiseOnFailure
// chooses between an exception and false for violations only; a missing field or an unknown
// constraint type raises either way.
bool TVldBaseConstraintManager::CheckConstraints(int32_t Session, const void* RecordBuffer,
                                                 const void* OldRecordBuffer, bool IsInsert,
                                                 const TVldPageItemID& RecordID, bool RaiseOnFailure,
                                                 std::vector<int32_t>* UniqueByIndex) {
  // Cleared before any return, so the caller never sees IDs from an earlier call.
  if (UniqueByIndex) UniqueByIndex->clear();
  const auto duplicate = [&](const TVldConstraintDef& Def) {
    // With a list given, no duplicate search is made here: the index ID is recorded and the
    // constraint counts as passed. True then means only that the other checks passed, and the
    // caller still has to test the listed indexes. After a false result the list may be
    // incomplete.
    if (UniqueByIndex) {
      UniqueByIndex->push_back(Def.TargetID);
      return false;
    }
    return TableData.IsUniqueConstraintFailed(Session, Def.TargetID, RecordBuffer, OldRecordBuffer, IsInsert,
                                              RecordID);
  };
  const int32_t count = ConstraintDefs->GetCount();
  // A table without constraints accepts even a null record buffer, as the test for that comes
  // after.
  if (count == 0) return true;
  if (!RecordBuffer) RaiseNilPointer(err::ConstraintCheckField);
  const TVldFieldDefs& fields = FieldDefsOf(TableData, err::ConstraintCheckField);
  const auto fail = [RaiseOnFailure](int32_t Code, std::string_view Format,
                                     std::initializer_list<VldFormatArg> Args) {
    if (RaiseOnFailure) throw EVldException(Code, Format, Args);
    return false;
  };
  // An edit is checked only against the constraints on fields it changed:
  // the stored row passed the others when it was written, and the post
  // refuses the edit if the stored row is no longer the old image.
  const bool editing = !IsInsert && OldRecordBuffer;
  // An insert, or an edit that comes without an old image, counts every field as changed and so
  // gets the full check.
  const auto changed = [&](const TVldFieldDef& Field, int32_t FieldNo) {
    return !editing || FieldChanged(Field, FieldNo, RecordBuffer, OldRecordBuffer);
  };
  // A key column not found is left to the full check to report.
  const auto keyChanged = [&](const TVldConstraintDef& Def) {
    if (!editing) return true;
    for (const TVldConstraintColumn& column : static_cast<const TVldConstraintDefUnique&>(Def).Columns) {
      int32_t fieldNo = -1;
      const TVldFieldDef* field = FieldByObjectID(fields, column.ColumnID, fieldNo);
      if (!field || changed(*field, fieldNo)) return true;
    }
    return false;
  };
  for (int32_t i = 0; i < count; ++i) {
    const TVldConstraintDef& def = *ConstraintDefs->GetConstraintDef(i);
    switch (def.ConstraintType) {
      case ctPK: {
        if (!keyChanged(def)) break;
        const auto& columns = static_cast<const TVldConstraintDefUnique&>(def).Columns;
        // The key is refused as null only when all its columns are null: (null, 5) goes on to the
        // duplicate search, (null, null) fails here.
        bool allNull = true;
        for (const TVldConstraintColumn& column : columns) {
          int32_t fieldNo = -1;
          if (!FieldByObjectID(fields, column.ColumnID, fieldNo)) RaiseFieldNotFoundByNumber(30329, column.ColumnID);
          if (!CheckNullFlag(fieldNo, RecordBuffer)) allNull = false;
        }
        if (allNull) {
          // The names are only for the message: every post passes here.
          std::string names;
          for (const TVldConstraintColumn& column : columns) {
            int32_t fieldNo = -1;
            if (!names.empty()) names += ",";
            // The pointer needs no test, since the loop above has already raised for a column that
            // is missing.
            names += FieldByObjectID(fields, column.ColumnID, fieldNo)->Name;
          }
          return fail(err::KeyColumnNullViolated, "Constraint '%s' violated. Value in field '%s' cannot be null",
                      {def.Name, names});
        }
        if (duplicate(def))
          return fail(err::PrimaryKeyDuplicate, "Primary Key constraint '%s' violated. Duplicate found.", {def.Name});
        break;
      }
      case ctUnique:
        if (keyChanged(def) && duplicate(def))
          return fail(err::UniqueDuplicate, "Constraint unique '%s' violated. Duplicate found.", {def.Name});
        break;
      case ctNotNull: {
        int32_t fieldNo = -1;
        const TVldFieldDef* field = FieldByObjectID(fields, def.TargetID, fieldNo);
        if (!field) RaiseFieldNotFoundByNumber(err::ConstraintCheckField, def.TargetID);
        if (changed(*field, fieldNo) && CheckNullFlag(fieldNo, RecordBuffer))
          return fail(err::NotNullViolated, "Constraint '%s' violated. Value in field '%s' cannot be null",
                      {def.Name, field->Name});
        break;
      }
      case ctCheck: {
        int32_t fieldNo = -1;
        const TVldFieldDef* field = FieldByObjectID(fields, def.TargetID, fieldNo);
        if (!field) RaiseFieldNotFoundByNumber(30028, def.TargetID);
        // A null value satisfies a check constraint; forbidding null is left to a not-null
        // constraint.
        if (!changed(*field, fieldNo) || CheckNullFlag(fieldNo, RecordBuffer)) break;
        const auto& check = static_cast<const TVldConstraintDefCheck&>(def);
        // Both limits are inclusive and a null limit means none. With a minimum of 10, the value
        // 10 compares as 0 and passes, while 9 gives 1 and fails.
        if (!check.MinValue.GetIsNull() && CompareBound(check.MinValue, *field, RecordBuffer) > 0)
          return fail(err::CheckBelowMinimum, "Constraint '%s' violated. Value in field '%s' cannot be lower than '%s'",
                      {def.Name, field->Name, check.MinValue.GetDataAsString()});
        if (!check.MaxValue.GetIsNull() && CompareBound(check.MaxValue, *field, RecordBuffer) < 0)
          return fail(err::CheckAboveMaximum,
                      "Constraint '%s' violated. Value in field '%s' cannot be greater than '%s'",
                      {def.Name, field->Name, check.MaxValue.GetDataAsString()});
        break;
      }
      default:
        throw EVldException(30036, "Not implemented yet");
    }
  }
  return true;
}

}  // namespace valdrin
