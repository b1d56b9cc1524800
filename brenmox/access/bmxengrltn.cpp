// The relation family of the engine interface: a relation's definition and
// sizes, its indexes, restructuring, and the link model's parents.

#include <algorithm>
#include <string>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/access/bmxengdispatch.h"
#include "brenmox/access/bmxengspecs.h"
#include "brenmox/foundation/bmxbtree.h"
#include "brenmox/foundation/bmxdatafile.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxblobfile.h"
#include "brenmox/tables/bmxcalculation.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

namespace rc = brenmox::bmxresult;

// Whole kilobytes, rounded down and held between 0 and INT32_MAX: 1023 bytes give 0, 1536 give 1,
// and a negative size gives 0.
int32_t Kilobytes(int64_t bytes) { return int32_t(std::clamp<int64_t>(bytes / 1024, 0, INT32_MAX)); }

// A null callback yields an empty function rather than a wrapper that would call through null. The
// pointer is captured by value, so the result may outlive this call.
TBmxProgressFunc Progress(::TBmxProgressCallback callback) {
  if (!callback) return {};
  return [callback](int32_t done, int32_t total) { return callback(done, total); };
}

// The name of `relation`'s Relation column whose relation table is
// `relTableName`, or empty.
std::string RelationColumnOf(TBmxRelation& relation, std::string_view relTableName) {
  for (int32_t c = 1; c <= relation.GetColumnCount(); ++c) {
    if (relation.GetDataType(c) != bctRelation) continue;
    // The calculated name gets the extension .rel before the comparison, which ignores case, so
    // the two sides match whatever extension CalcRelTableName gives.
    const std::string name = platform::ChangeFileExt(relation.CalcRelTableName(relation.GetFieldName(c)), ".rel");
    if (StrCmpIAnsi(name, relTableName) == 0) return relation.GetFieldName(c);
  }
  return {};
}

// Only the extension of the file name decides, without regard to case.
bool IsRelationTable(TBmxRelation& relation) {
  return StrCmpIAnsi(platform::ExtractFileExt(relation.GetFullName()), ".rel") == 0;
}

// Answers the handle of the parent relation, 0 where there is none, or DoesNotFit. The parent
// depends on the model's current primary relation, which is why BmxRltnGetMasterLink changes that
// before it calls here.
int16_t GetParentRltn(TRelationCall& call, char* parentSide, char* childSide, int16_t parentMax, int16_t childMax) {
  TBmxAdlModel& model = *call.Session.GetAdlModel();
  int16_t parent = model.GetParentRltnIdx(uint16_t(call.Slot));
  if (parent < 1) return 0;
  std::string parentText, childText;
  TBmxRelation* parentRelation = call.Session.GetRelation(parent);
  // A relation table standing between two tables is stepped over, and its own parent is reported
  // instead. If the relation table is itself the primary relation, it is reported as an ordinary
  // parent with index descriptions.
  if (parentRelation && IsRelationTable(*parentRelation) && uint16_t(parent) != model.GetPrimaryRltnIdx()) {
    const std::string relTableName = platform::ExtractFileName(parentRelation->GetFullName());
    // The table linked by the first column shows which side holds the Relation column. If it is
    // the called relation, the column is looked up there and goes to childText; otherwise it is
    // looked up in the far relation and goes to parentText. So at most one of the two texts is
    // filled on this path.
    const std::string pointsTo = parentRelation->GetColumnCount() >= 1 ? parentRelation->GetLinkedTableName(1) : "";
    const int16_t result = model.GetParentRltnIdx(uint16_t(parent));
    TBmxRelation* resultRelation = result >= 1 ? call.Session.GetRelation(result) : nullptr;
    if (TBmxRelationSlots::IsTableNameEqual(pointsTo, call.Relation.GetName())) {
      childText = RelationColumnOf(call.Relation, relTableName);
    } else if (resultRelation) {
      parentText = RelationColumnOf(*resultRelation, relTableName);
    }
    parent = result;
    if (parent < 1) return 0;
  } else {
    model.GetChildIndexDesc(uint16_t(call.Slot), uint16_t(parent), childText);
    model.GetParentIndexDesc(uint16_t(call.Slot), uint16_t(parent), parentText);
  }
  // Both lengths are checked before either text is copied, so a refusal leaves both buffers as
  // they were. A text of exactly the maximum length still passes.
  if (int32_t(childText.size()) > childMax || int32_t(parentText.size()) > parentMax) return rc::DoesNotFit;
  // A null buffer is refused only when there is text for it, so a caller may pass null for a side
  // that turns out empty.
  if ((!childText.empty() && !childSide) || (!parentText.empty() && !parentSide)) return rc::DoesNotFit;
  CopyOut(childSide, childText, childMax);
  CopyOut(parentSide, parentText, parentMax);
  return TRelationList::CalcRltnHdl(call.Session.GetHandle(), parent);
}

}  // namespace

extern "C" {

// The lambda does the work for a local relation; Remote(2028, ...) builds the request made instead
// when the handle belongs to a remote session. The other functions here pair the two in the same
// way.
int16_t BmxRltnClose(int16_t relation) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    return c.Session.CloseRelation(c.Slot, true, true) < 0 ? rc::CannotDeleteTable : int16_t(0);
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2028, relation));
}

int16_t BmxRltnGetInfo(int16_t relation, ::TBmxRltnInfo* info) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    if (!info) return rc::OutOfMemory;
    // Zeroed first, because a relation without a table behind it returns early and leaves the
    // sizes and states at 0.
    std::memset(info, 0, sizeof *info);
    info->RecordCount = std::max(c.Relation.GetRecordCount(), 0);
    info->ColumnCount = int16_t(c.Relation.GetColumnCount());
    // Capped before the narrowing: a record size of 40000 is reported as 32767, not as a negative
    // number.
    info->RecordSize = int16_t(std::min(c.Relation.GetRecordSize(), 32767));
    if (!c.Table) return 0;
    int64_t total = 0;
    if (TBmxDataFile1* data = c.Table->GetDataFile()) {
      info->DataSize = Kilobytes(data->GetStorageSize());
      total = data->GetStorageSize();
    }
    if (TBmxMemoFile* memo = c.Table->GetMemoFile()) total += memo->GetFileSize();
    if (TBmxBlobFile* blob = c.Table->GetBlobFile()) total += blob->GetFileSize();
    // For both states 0 is the positive case: the table is active, the blob file is present. 1
    // means it is not.
    info->TableState = c.Table->GetActive() ? 0 : 1;
    info->BlobFileState = c.Table->GetBlobFile() ? 0 : 1;
    int64_t indexKb = 0;
    // A negative first index number ends the loop at once. Each index is rounded down to kilobytes
    // on its own, so two indexes of 1536 bytes add 2, not 3.
    for (int16_t i = c.Relation.GetFirstIndexNo(); i >= 0 && i <= c.Relation.GetLastIndexNo(); ++i)
      if (c.Relation.CheckIndexOpen(uint8_t(i), true))
        if (TBmxIndexFile* index = c.Relation.GetIndexFile(uint8_t(i)))
          indexKb += int64_t(index->GetBTree().GetSize() / 1024);
    // Added in 64 bits and only then capped, so the sum of two large parts cannot overflow the
    // 32-bit field.
    info->TotalSize = int32_t(std::min<int64_t>(Kilobytes(total) + indexKb, INT32_MAX));
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2027, relation, info));
}

int16_t BmxRltnGetTableInfo(int16_t relation, ::TBmxTableInfo* info) {
  // Asking for EngineTable rather than Relation is what lets the body use c.Table without a null
  // test.
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    if (!info) return rc::OutOfMemory;
    std::memset(info, 0, sizeof *info);
    SetFieldText(info->TableName, c.Table->GetName());
    info->TableLevel = c.Table->GetFileVersion();
    if (TBmxDataFile1* data = c.Table->GetDataFile()) {
      // Only the first three characters are taken; a shorter driver name is taken whole.
      SetFieldText(info->LangDriver, std::string_view(data->GetLanguageDriver()).substr(0, 3));
      info->EncryptionMethod = ::TBmxEncryptionMethod(data->GetEncryptionType());
    }
    info->Capacity = c.Table->GetCapacity();
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2015, relation, info));
}

int16_t BmxRltnGetName(int16_t relation, char* buffer, int16_t maxLength, uint8_t fullName) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    CopyOut(buffer, fullName ? c.Relation.GetFullName() : c.Relation.GetName(), maxLength);
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2000, relation, buffer, maxLength, fullName));
}

// The name comes from the services of the relation's session, not from the relation's own data
// file. The caller passes no buffer size, so the limit of 3 is fixed here.
int16_t BmxRltnGetLanguage(int16_t relation, char* buffer) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    CopyOut(buffer, c.Session.GetServices()->GetLangDriverName(), 3);
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2002, relation, buffer));
}

// The result type is given explicitly because the count needs 32 bits. An invalid handle is
// answered with InvalidTableHandle, not the InvalidRelationHandle its neighbours use, and a
// negative count becomes 0.
int32_t BmxRltnRecordCount(int16_t relation) {
  return OnRelation<int32_t>(
      relation, TRelationNeeds::Relation, [&](TRelationCall& c) { return std::max(c.Relation.GetRecordCount(), 0); },
      int32_t(rc::InvalidTableHandle), Remote(2025, relation));
}

// The answer is 1 if the relation has a record id, otherwise 0.
int16_t BmxRltnIsAdlRltn(int16_t relation) {
  return OnRelation(relation, TRelationNeeds::Relation,
                    [&](TRelationCall& c) { return int16_t(c.Relation.GetHasRecordId() ? 1 : 0); },
                        int16_t(bmxresult::InvalidRelationHandle), Remote(2021, relation));
}

int16_t BmxRltnGetIndexNames(int16_t relation, char* buffer, int16_t maxLength) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    std::string names;
    for (int16_t i = c.Relation.GetFirstIndexNo(); i >= 0 && i <= c.Relation.GetLastIndexNo(); ++i) {
      TBmxIndexFile* index = c.Relation.GetIndexFile(uint8_t(i));
      if (!index) continue;
      // The comma is tied to the text gathered so far, not to the index number, so a number
      // without an index file leaves no doubled or leading comma: names at 1 and 3 alone give
      // "A,B".
      if (!names.empty()) names += ',';
      names += index->GetIndexName();
    }
    CopyOut(buffer, names, maxLength);
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2009, relation, buffer, maxLength));
}

// A successful local call also classifies the index: 2 for the primary index, 1 for another that
// must be unique, 0 for the rest.
int16_t BmxRltnGetIndexDesc(int16_t relation, const char* indexName, char* buffer, int16_t maxLength, uint8_t option1,
                            uint8_t option2) {
  const int16_t r = OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    const int16_t number = c.Relation.GetIndexNo(TextIn(indexName));
    if (number < 0) return rc::NoIndex;
    // The index must be open before its definition is read; one that exists by name but cannot be
    // opened gets a different answer from an unknown name.
    if (!c.Relation.CheckIndexOpen(uint8_t(number), true)) return rc::IndexNotAvailable;
    const std::string text = c.Relation.IndDefStr(uint8_t(number), option1 != 0, option2 != 0, 0);
    // The text is cut to 255 characters whatever maxLength allows.
    CopyOut(buffer, std::string_view(text).substr(0, 255), maxLength);
    TBmxIndexFile* index = c.Relation.GetIndexFile(uint8_t(number));
    // Primary is tested first, so a primary index that is also unique answers 2, not 1.
    if (index && index->GetPrimary()) return 2;
    return index && index->GetMustBeUnique() ? 1 : 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2011, relation, indexName, buffer, maxLength, option1, option2));
  // With an invalid handle the lambda does not run, so the buffer is emptied here. The local
  // answers NoIndex and IndexNotAvailable leave it unchanged.
  if (r == rc::InvalidRelationHandle) CopyOut(buffer, "", maxLength);
  return r;
}

int16_t BmxRltnCreateIndex(int16_t relation, const char* indexName, const char* definition, uint8_t unique,
                           int32_t capacity, ::TBmxProgressCallback progress) {
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    const int16_t r = c.Table->CreateIndex(TextIn(indexName), TextIn(definition), unique != 0, capacity,
                                           Progress(progress));
    // Every negative result is folded into InvalidIndexDefinition, whatever the reason for it was.
    return r < 0 ? rc::InvalidIndexDefinition : int16_t(0);
  },
      int16_t(bmxresult::InvalidRelationHandle),
      Remote(2012, relation, indexName, definition, unique, capacity, progress));
}

int16_t BmxRltnDeleteIndex(int16_t relation, const char* indexName) {
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    const int16_t number = c.Table->GetIndexNo(TextIn(indexName));
    if (number < 0) {
      // Whatever the failed lookup recorded is cleared, so NoIndex is the only trace of a missing
      // index.
      c.Session.GetServices()->ClearLastError();
      return rc::NoIndex;
    }
    return c.Table->DelInd(uint8_t(number)) != 0 ? rc::CannotDeleteIndex : int16_t(0);
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2013, relation, indexName));
}

// With a name, one index is rebuilt. With a null name, all indexes of the table are, and then
// those of the relation tables behind its Relation columns. An empty name is not null: it is
// looked up like any other.
int16_t BmxRltnRefreshIndex(int16_t relation, const char* indexName, ::TBmxProgressCallback progress) {
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    const TBmxProgressFunc report = Progress(progress);
    if (indexName) {
      const int16_t number = c.Table->GetIndexNo(indexName);
      if (number < 0) return rc::NoIndex;
      return c.Table->ErzeugeIndexFile(uint8_t(number), 0, true, report) < 0 ? rc::EngineError : int16_t(0);
    }
    // A failure is remembered rather than returned, so the relation tables are still worked
    // through.
    bool failed = c.Table->RegenIndex(report) < 0;
    for (int32_t column = 1; column <= c.Table->GetColumnCount(); ++column) {
      if (c.Table->GetDataType(column) != bctRelation) continue;
      const int16_t relSlot = c.Session.FindRltnIdx(c.Table->CalcRelTableName(c.Table->GetFieldName(column)));
      // A relation table for which the session has no slot is passed over and does not count as a
      // failure.
      if (relSlot < 1) continue;
      // Only relations that really are engine tables can be rebuilt. RegenIndex stands left of the
      // ||, so it runs even when an earlier rebuild has failed.
      if (auto* relTable = dynamic_cast<bmxtable::TBmxTable*>(c.Session.GetRelation(relSlot)))
        failed = relTable->RegenIndex(report) < 0 || failed;
    }
    return failed ? rc::EngineError : int16_t(0);
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2020, relation, indexName, progress));
}

int16_t BmxRltnRecalcAutoInc(int16_t relation) {
  return OnRelation(relation, TRelationNeeds::EngineTable, [&](TRelationCall& c) -> int16_t {
    c.Table->RecalcAutoInc();
    return 0;
  });
}

int16_t BmxRltnGetCheckCount(int16_t relation) {
  return OnRelation(relation, TRelationNeeds::Relation,
                    [&](TRelationCall& c) { return int16_t(std::min(c.Relation.GetConstraintCount(), 32767)); },
                        int16_t(bmxresult::InvalidRelationHandle), Remote(2005, relation));
}

int16_t BmxRltnGetCheckSpec(int16_t relation, int16_t position, ::TBmxCheckSpec* spec) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    // Positions count from 0 here: with three checks, 0 to 2 are valid.
    // BmxRltnGetIntegrityRuleSpec counts from 1.
    if (position < 0 || position >= c.Relation.GetConstraintCount()) return rc::NoIndex;
    if (!spec) return rc::OutOfMemory;
    TBmxCheckDef* check = c.Relation.GetConstraint(position);
    std::memset(spec, 0, sizeof *spec);
    // A position without a definition is still a success, with the record left all zero.
    if (!check) return 0;
    SetFieldText(spec->Name, check->GetName());
    if (check->GetCondition()) SetFieldTextW(spec->Condition, check->GetCondition()->GetText());
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2006, relation, position, spec));
}

int16_t BmxRltnGetIntegrityRuleCount(int16_t relation) {
  return OnRelation(relation, TRelationNeeds::Relation,
                    [&](TRelationCall& c) { return int16_t(std::min(c.Relation.GetIntegrityRuleCount(), 32767)); },
                        int16_t(bmxresult::InvalidRelationHandle), Remote(2017, relation));
}

int16_t BmxRltnGetIntegrityRuleSpec(int16_t relation, int16_t position, ::TBmxIntegrityRuleSpec* spec) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    // Positions count from 1: with three rules, 1 to 3 are valid, and the call below turns them
    // into 0 to 2.
    if (position < 1 || position > c.Relation.GetIntegrityRuleCount()) return rc::UnknownColumn;
    if (!spec) return rc::OutOfMemory;
    TBmxForeignKeyDef* rule = c.Relation.GetIntegrityRule(position - 1);
    std::memset(spec, 0, sizeof *spec);
    if (!rule) return 0;
    SetFieldText(spec->Name, rule->GetName());
    SetFieldText(spec->ParentTable, rule->GetParentTableName());
    SetFieldText(spec->ParentColumns, rule->GetParentColumnNamesBmx());
    SetFieldText(spec->ChildColumns, rule->GetColumnNamesBmx());
    spec->UpdateAction = int16_t(rule->GetUpdateAction());
    spec->UpdateActionCopy = spec->UpdateAction;
    spec->DeleteAction = int16_t(rule->GetDeleteAction());
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2018, relation, position, spec));
}

int16_t BmxRltnGetParentRltn(int16_t relation, char* parentSide, char* childSide, int16_t parentMax,
                             int16_t childMax) {
  return OnRelation(relation, TRelationNeeds::Relation,
                    [&](TRelationCall& c) { return GetParentRltn(c, parentSide, childSide, parentMax, childMax); },
                        int16_t(bmxresult::InvalidRelationHandle),
                        Remote(2001, relation, parentSide, childSide, parentMax, childMax));
}

// Asks for the parent as if `master` were the primary relation. 2 means the parent is `master`
// itself, 1 that it is some other relation; 0 and error results come through from GetParentRltn
// unchanged.
int16_t BmxRltnGetMasterLink(int16_t relation, int16_t master, char* parentSide, char* childSide, int16_t parentMax,
                             int16_t childMax) {
  return OnRelation(
      relation, TRelationNeeds::Relation,
      [&](TRelationCall& c) -> int16_t {
        // The slot taken from `master` means something only in its own session's model, so a
        // handle of another session is refused before the model is touched.
        if (ClassifyRelationHdl(master) != HdlLocal ||
            TRelationList::GetSessionHandle(master) != c.Session.GetHandle())
          return rc::InvalidRelationHandle;
        TBmxAdlModel& model = *c.Session.GetAdlModel();
        const uint16_t former = model.GetPrimaryRltnIdx();
        const uint16_t masterSlot = uint16_t(TRelationList::GetRltnIdx(master));
        // The destructor puts the former primary relation back on every way out, an exception
        // included, so the session's link model is left as it was found.
        struct TRestore {
          TBmxAdlModel& Model;
          uint16_t Former;
          ~TRestore() { Model.SetPrimaryRltnIdx(Former); }
        } restore{model, former};
        model.SetPrimaryRltnIdx(masterSlot);
        const int16_t r = GetParentRltn(c, parentSide, childSide, parentMax, childMax);
        if (r <= 0) return r;
        return r == master ? int16_t(2) : int16_t(1);
      },
      int16_t(rc::InvalidSessionHandle), Remote(2019, relation, master, parentSide, childSide, parentMax, childMax));
}

int16_t BmxRltnGetRelationTableName(int16_t relation, const char* columnName, char* buffer, int32_t maxLength) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    CopyOut(buffer, c.Relation.CalcRelTableName(TextIn(columnName)), maxLength);
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(2030, relation, columnName, buffer, maxLength));
}

int16_t BmxRltnRestructure(int16_t relation, const ::TBmxTableInfo* tableInfo, const TBmxWideChar* password,
                           int16_t fieldCount, const ::TBmxFieldSpec* fields, int16_t keyCount,
                           const ::TBmxKeySpec* keys, int16_t checkCount, const ::TBmxCheckSpec* checks,
                           int16_t ruleCount, const ::TBmxIntegrityRuleSpec* rules, ::TBmxProgressCallback progress) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    TBmxServices& services = *c.Session.GetServices();
    // A table at level 3 or below takes no keys, checks or rules: one key at level 3 is refused,
    // at level 4 it goes on. Without a tableInfo this test is skipped.
    if (tableInfo && tableInfo->TableLevel <= 3 && (keyCount > 0 || checkCount > 0 || ruleCount > 0)) {
      services.SetLastError(err::UnsupportedTableFeature, c.Relation.GetName());
      return rc::RestructureFailed;
    }
    TTableDefinition definition;
    // The relation's present file version is handed over in the place where BmxSessCreateTable,
    // having no table yet, passes -1.
    if (!ReadTableDefinition(c.Session, tableInfo, fieldCount, fields, keyCount, keys, checkCount, checks, ruleCount,
                             rules, c.Relation.GetFileVersion(), definition))
      return rc::RestructureFailed;
    // AlterTable receives pointers into `definition`, which therefore has to live until the call
    // returns.
    const int16_t r = c.Session.AlterTable(c.Slot, definition.LangDriver, definition.Method, TextInW(password),
                                           definition.Level, definition.Capacity, definition.Fields, &definition.Keys,
                                           &definition.Checks, &definition.Rules, Progress(progress));
    return r < 0 ? rc::RestructureFailed : int16_t(0);
  }, int16_t(bmxresult::InvalidRelationHandle),
  Remote(2004, relation, tableInfo, password, fieldCount, fields, keyCount, keys, checkCount, checks, ruleCount,
         rules));
}

}  // extern "C"

}  // namespace brenmox::bmxeng
