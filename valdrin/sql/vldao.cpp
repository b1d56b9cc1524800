// The operator base: columns, navigation, materialisation into a temporary
// table, ordering, DISTINCT and TOP.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <typeinfo>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/finally.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/sql/vldoperators.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldtempengine.h"

namespace valdrin {

namespace {

std::string Upper(const std::string& S) {
  std::string u = S;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool SameName(const std::string& A, const std::string& B) {
  return A.size() == B.size() && Upper(A) == Upper(B);
}

TVldStringList SplitNames(const std::string& Text) {
  TVldStringList names;
  std::string item;
  auto flush = [&] {
    size_t b = item.find_first_not_of(' ');
    size_t e = item.find_last_not_of(' ');
    if (b != std::string::npos) names.push_back(item.substr(b, e - b + 1));
    item.clear();
  };
  for (char c : Text) {
    if (c == ';' || c == ',') flush();
    else item.push_back(c);
  }
  flush();
  return names;
}

std::string JoinNames(const TVldStringList& Names) {
  std::string text;
  for (const std::string& n : Names) text += (text.empty() ? "" : ";") + n;
  return text;
}

bool ContainsName(const TVldStringList& Names, const std::string& Name) {
  return std::any_of(Names.begin(), Names.end(), [&](const std::string& n) { return SameName(n, Name); });
}

}  // namespace

void ConvertIndexFieldNamesToLists(const std::string& Fields, const std::string& DescFields,
                                   const std::string& CaseInsensitiveFields, TVldStringList& CaseList,
                                   TVldStringList& DirectionList, TVldStringList& FieldList) {
  const TVldStringList desc = SplitNames(DescFields);
  const TVldStringList nocase = SplitNames(CaseInsensitiveFields);
  FieldList = SplitNames(Fields);
  DirectionList.clear();
  CaseList.clear();
  for (const std::string& f : FieldList) {
    DirectionList.push_back(ContainsName(desc, f) ? "DESC" : "ASC");
    CaseList.push_back(ContainsName(nocase, f) ? "NO_CASE" : "CASE");
  }
}

void ConvertListsToIndexFieldNames(std::string& Fields, std::string& DescFields, std::string& CaseInsensitiveFields,
                                   const TVldStringList& CaseList, const TVldStringList& DirectionList,
                                   const TVldStringList& FieldList) {
  TVldStringList desc, nocase;
  for (size_t i = 0; i < FieldList.size(); ++i) {
    if (i < DirectionList.size() && DirectionList[i] == "DESC") desc.push_back(FieldList[i]);
    if (i < CaseList.size() && CaseList[i] == "NO_CASE") nocase.push_back(FieldList[i]);
  }
  Fields = JoinNames(FieldList);
  DescFields = JoinNames(desc);
  CaseInsensitiveFields = JoinNames(nocase);
}

// --- life ---------------------------------------------------------------------------------------

void TVldAO::InternalCreate(std::unique_ptr<TVldAO> Left, std::unique_ptr<TVldAO> Right, const std::string& TableName,
                            const std::string& Alias) {
  FResultTable = std::make_unique<TVldTable>(nullptr);
  TVldTable* source = Left && Left->FResultTable ? Left->FResultTable.get()
                      : Right && Right->FResultTable ? Right->FResultTable.get()
                                                     : nullptr;
  if (source && !source->GetSessionName().empty()) FResultTable->SetSessionName(source->GetSessionName());
  FTableName = TableName;
  FAlias = Alias;
  FDisableTempFiles = (Left && Left->FDisableTempFiles) || (Right && Right->FDisableTempFiles);
  FLeft = std::move(Left);
  FRight = std::move(Right);
  FMaterialized = true;
}

void TVldAO::DeleteResultTable(std::unique_ptr<TVldTable>& Table) {
  if (!Table) return;
  try {
    Table->Close();
  } catch (...) {
  }
  try {
    Table->DeleteTable();
  } catch (...) {
  }
  Table.reset();
}

std::unique_ptr<TVldTable> TVldAO::TakeResultTable(std::string& Shape) {
  Shape.clear();
  // A result whose cursor is lent out is still read by the caller.
  if (!FResultTable || !FResultIsTemporary || FResultShape.empty() || FDistinct || !FMaterialized ||
      !FResultTable->Active() || !FResultTable->GetHandle() || !FResultTable->GetIndexName().empty())
    return nullptr;
  try {
    FResultTable->Close();
  } catch (...) {
    return nullptr;
  }
  if (FResultTable->IndexDefs().Count() > 0 || FResultTable->AdvIndexDefs().GetCount() > 0) return nullptr;
  Shape = std::move(FResultShape);
  FResultShape.clear();
  FResultIsTemporary = false;
  std::unique_ptr<TVldTable> taken = std::move(FResultTable);
  return taken;
}

void TVldAO::OfferResultTable(std::unique_ptr<TVldTable> Table, std::string Shape) {
  DeleteResultTable(FOfferedTable);
  FOfferedTable = std::move(Table);
  FOfferedShape = std::move(Shape);
}

void TVldAO::FreeResultTable() {
  DeleteResultTable(FOfferedTable);
  if (!FResultTable) return;
  try {
    FResultTable->Close();
  } catch (...) {
  }
  if (FResultIsTemporary) {
    try {
      FResultTable->DeleteTable();
    } catch (...) {
    }
  }
  FResultTable.reset();
}

TVldAO::~TVldAO() {
  if (FIsTable && FLocked && FResultTable && FResultTable->GetHandle()) {
    try {
      FResultTable->GetHandle()->UnlockTable(ltS, false);
    } catch (...) {
    }
  }
  ReleaseHeldLocks();
  for (TVldFieldLink& link : FFieldLinks) link.Expression.reset();
  for (TVldFieldLink& link : FLinksBeforeMaterialize) link.Expression.reset();
  FreeResultTable();
  FLeft.reset();
  FRight.reset();
  FFilter.reset();
}

void TVldAO::SetFilter(std::unique_ptr<vldexpressions::TVldExpression> Filter) {
  if (!Filter) return;
  if (!FFilter) {
    FFilter = std::move(Filter);
    return;
  }
  FFilter->AddAndMoveNodesFromExpression(*Filter);
}

void TVldAO::SetResultTable(bool InMemory, bool Immediate, const std::string& DatabaseName,
                            const std::string& TableName) {
  FIntoInMemory = InMemory;
  FIntoImmediate = Immediate;
  FIntoDatabaseName = DatabaseName;
  FIntoTableName = TableName;
}

bool TVldAO::OpenTables() {
  if (FLeft && !FLeft->OpenTables()) return false;
  if (FRight && !FRight->OpenTables()) return false;
  if (!FIsTable) return true;
  try {
    FResultTable->Open();
  } catch (...) {
    try {
      FResultTable->Close();
    } catch (...) {
    }
    return false;
  }
  return true;
}

void TVldAO::CloseTables() {
  if (FLeft) FLeft->CloseTables();
  if (FRight) FRight->CloseTables();
  if (!FIsTable) return;
  try {
    FResultTable->Close();
  } catch (...) {
  }
}

bool TVldAO::LockTables() {
  if (FLeft && !FLeft->LockTables()) return false;
  if (FRight && !FRight->LockTables()) return false;
  if (!FIsTable || FLocked) return true;
  if (!FResultTable->Active() || !FResultTable->GetHandle()) return true;
  FLocked = FResultTable->GetHandle()->LockTable(ltS, 2, 20, false);
  return FLocked;
}

void TVldAO::KeepInputLocks() {
  FKeepInputLocks = true;
  if (FLeft) FLeft->KeepInputLocks();
  if (FRight) FRight->KeepInputLocks();
}

void TVldAO::KeepLocksOf(TVldAO& Input) {
  if (Input.FLeft) KeepLocksOf(*Input.FLeft);
  if (Input.FRight) KeepLocksOf(*Input.FRight);
  for (THeldLock& held : Input.FHeldLocks) FHeldLocks.push_back(std::move(held));
  Input.FHeldLocks.clear();
  Input.HandOverLock(FHeldLocks);
}

void TVldAO::ReleaseHeldLocks() {
  // Each lock goes before its component closes.
  for (THeldLock& held : FHeldLocks) {
    try {
      held.Handle->UnlockTable(ltS, false);
    } catch (...) {
    }
    if (!held.Table) continue;
    try {
      held.Table->Close();
    } catch (...) {
    }
    held.Table.reset();
  }
  FHeldLocks.clear();
}

bool TVldAO::UnlockTables() {
  if (FLeft && !FLeft->UnlockTables()) return false;
  if (FRight && !FRight->UnlockTables()) return false;
  ReleaseHeldLocks();
  if (!FIsTable || !FLocked) return true;
  if (FResultTable->GetHandle() && !FResultTable->GetHandle()->UnlockTable(ltS, false)) return false;
  FLocked = false;
  return true;
}

// --- navigation ---------------------------------------------------------------------------------

int64_t TVldAO::InternalGetRecordCount() {
  return FMaterialized && FResultTable && FResultTable->Active() ? FResultTable->RecordCount() : 0;
}

void TVldAO::First() {
  if (FMaterialized) FResultTable->First();
  else InternalFirst();
}

void TVldAO::Next() {
  // The operator's own table (or its input's) is read by this operator
  // alone: it steps without the record window's events.
  if (FMaterialized) FResultTable->ScanNext();
  else InternalNext();
}

bool TVldAO::GetEof() { return FMaterialized ? FResultTable->Eof() : InternalGetEof(); }

int64_t TVldAO::GetRecordCount() {
  return FMaterialized ? FResultTable->RecordCount() : InternalGetRecordCount();
}

// --- columns ------------------------------------------------------------------------------------

void TVldAO::CheckFieldNo(int32_t FieldNo, int32_t Code) const {
  if (FieldNo < 0 || FieldNo >= GetFieldLinkCount())
    throw EVldException(Code, "Invalid field number - FieldNo = %d, FieldCount = %d",
                        {std::to_string(FieldNo), std::to_string(GetFieldLinkCount())});
}

bool TVldAO::AnswersTo(const std::string& Name) const {
  if (FIsTable && !FAlias.empty()) return SameName(Name, FAlias);
  return SameName(Name, FTableName) || SameName(Name, FAlias);
}

bool TVldAO::LinkMatches(const TVldFieldLink& Link, const std::string& Name) const {
  return SameName(Link.Name, Name) || (!Link.DisplayName.empty() && SameName(Link.DisplayName, Name));
}

void TVldAO::AddFieldLink(int32_t InputFieldNo, bool SkipHidden) {
  TVldFieldLink& input = FLeft->GetFieldLink(InputFieldNo);
  if (FLeft->FResultFieldsSet && input.Hidden && SkipHidden) return;
  TVldFieldLink& link = FFieldLinks.emplace_back();
  link.SourceAO = FLeft.get();
  link.FieldNo = InputFieldNo;
  link.Hidden = input.Hidden;
  link.FieldType = input.FieldType;
  link.Size = input.Size;
  link.Precision = input.Precision;
  link.BlobCompressionAlgorithm = input.BlobCompressionAlgorithm;
  link.BlobCompressionMode = input.BlobCompressionMode;
  link.BlobBlockSize = input.BlobBlockSize;
  const bool shown = FLeft->FResultFieldsSet && !input.DisplayName.empty();
  link.Name = shown ? input.DisplayName : input.Name;
  // Columns shown under one name (x.K and y.K of a join) keep their input's
  // own names, which differ: a table's fields need names of their own.
  const int32_t number = GetFieldLinkCount() - 1;
  if (shown && std::any_of(FFieldLinks.begin(), FFieldLinks.end() - 1,
                           [&](const TVldFieldLink& X) { return SameName(X.Name, link.Name); })) {
    link.Name = input.Name;
    MakeNameUnique(number, link.Name);
  }
}

std::string TVldAO::GetFieldName(int32_t FieldNo, bool ThisOperator) {
  CheckFieldNo(FieldNo, err::OperatorFieldName);
  TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FieldNo)];
  if (link.SourceDataSet) return link.Name;
  if (ThisOperator || !link.SourceAO) return link.Name;
  return link.SourceAO->GetFieldName(link.FieldNo, false);
}

std::string TVldAO::GetFieldNameByColumnName(const std::string& Name) {
  for (TVldFieldLink& link : FFieldLinks)
    if (LinkMatches(link, Name)) return link.Name;
  return {};
}

std::string TVldAO::GetFieldNameByColumnNo(int32_t FieldNo) {
  CheckFieldNo(FieldNo, err::OperatorFieldName);
  return FFieldLinks[static_cast<size_t>(FieldNo)].Name;
}

bool TVldAO::FindFieldInFieldLinks(const std::string& Name, int32_t& FieldNo) {
  for (int32_t i = 0; i < GetFieldLinkCount(); ++i)
    if (LinkMatches(FFieldLinks[static_cast<size_t>(i)], Name)) {
      FieldNo = i;
      return true;
    }
  return false;
}

std::string TVldAO::GetFieldNameByVisibleNumber(int32_t Number) {
  if (Number < 0 || Number >= FVisible.GetCount())
    throw EVldException(err::OrderByFieldNumberInvalid, "Invalid field number in ORDER BY clause: %d",
                        {static_cast<int64_t>(Number) + 1});
  const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FVisible[Number])];
  return link.DisplayName.empty() ? link.Name : link.DisplayName;
}

int32_t TVldAO::GetFieldNoByVisibleNumber(int32_t Number) {
  return FVisible.GetCount() == 0 ? Number : FVisible[Number];
}

TVldAdvancedFieldType TVldAO::GetFieldType(int32_t FieldNo) {
  CheckFieldNo(FieldNo, 10376);
  return FFieldLinks[static_cast<size_t>(FieldNo)].FieldType;
}

int32_t TVldAO::GetFieldSize(int32_t FieldNo) {
  CheckFieldNo(FieldNo, 10377);
  return static_cast<int32_t>(FFieldLinks[static_cast<size_t>(FieldNo)].Size);
}

int32_t TVldAO::GetFieldPrecision(int32_t FieldNo) {
  CheckFieldNo(FieldNo, 10378);
  return static_cast<int32_t>(FFieldLinks[static_cast<size_t>(FieldNo)].Precision);
}

void TVldAO::GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool Flag, bool AllowHidden) {
  Value.SetNull();
  CheckFieldNo(FieldNo, err::OperatorFieldValue);
  TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FieldNo)];
  // A hidden column is readable while its operator runs; once the
  // operator is materialised its source is gone.
  if (link.Hidden && !AllowHidden && !link.SourceAO && !link.SourceDataSet && !link.IsExpression)
    throw EVldException(err::HiddenField,
                        "Cannot access hidden field: table name = %s, field name = %s, display name = %s, FieldNo = %d",
                        {FTableName, link.Name, link.DisplayName, std::to_string(FieldNo)});
  if (!link.IsExpression && !link.SourceDataSet && !link.SourceAO)
    throw EVldException(10309, "Invalid field link: table name = %s, FieldNo = %d",
                        {FTableName, std::to_string(FieldNo)});
  if (link.IsExpression) {
    TVldVariant* value = link.Expression->GetValue(true);
    if (value) Value.Assign(*value, true);
    return;
  }
  if (link.SourceAO) {
    if ((link.SourceAO == FLeft.get() && FLeftSideNull) || (link.SourceAO == FRight.get() && FRightSideNull)) return;
    link.SourceAO->GetFieldValue(Value, link.FieldNo, Flag, true);
    return;
  }
  if (link.SourceDataSet->Bof() && link.SourceDataSet->Eof()) return;
  link.SourceDataSet->GetFieldValue(Value, link.FieldNo, true);
}

bool TVldAO::GetFieldDatsetAndFieldNo(TVldDataSet*& DataSet, int32_t& FieldNo) {
  CheckFieldNo(FieldNo, err::OperatorFieldValue);
  TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FieldNo)];
  if (link.IsExpression) return false;
  if (link.SourceDataSet) {
    DataSet = link.SourceDataSet;
    FieldNo = link.FieldNo;
    return true;
  }
  if (!link.SourceAO) return false;
  if ((link.SourceAO == FLeft.get() && FLeftSideNull) || (link.SourceAO == FRight.get() && FRightSideNull))
    return false;
  FieldNo = link.FieldNo;
  return link.SourceAO->GetFieldDatsetAndFieldNo(DataSet, FieldNo);
}

void TVldAO::CopyFieldValue(int32_t FieldNo, int32_t ResultFieldNo) {
  TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FieldNo)];
  // A grouping shows its group's values, not the input's current row.
  if (!link.Hidden && !link.IsExpression && !FIsGrouping) {
    TVldDataSet* dataSet = nullptr;
    int32_t number = FieldNo;
    if (GetFieldDatsetAndFieldNo(dataSet, number)) {
      if (dataSet->Bof() && dataSet->Eof()) return;  // the field stays null
      dataSet->CopyFieldValue(number, true, FResultTable.get(), ResultFieldNo);
      return;
    }
  }
  // A value the operator holds itself is shown, not copied: storing it
  // reads it, and a conversion on the way makes its own buffer.
  if (const TVldVariant* held = PeekFieldValue(FieldNo)) {
    FScratch.Assign(*held, false);
    FResultTable->SetFieldValue(FScratch, ResultFieldNo, true);
    FScratch.Clear();
    return;
  }
  GetFieldValue(FScratch, FieldNo, false, true);
  FResultTable->SetFieldValue(FScratch, ResultFieldNo, true);
  FScratch.SetNull();
}

const TVldVariant* TVldAO::PeekFieldValue(int32_t FieldNo) {
  const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FieldNo)];
  if (!link.IsExpression || !link.Expression) return nullptr;
  // Evaluated once: no value is a null one.
  const TVldVariant* value = link.Expression->GetValue(true);
  return value ? value : &FNoValue;
}

int32_t TVldAO::FieldExists(const std::string& FieldName, const std::string& TableName, bool MakeAccessible,
                            TVldIntegerArray* Found, bool KeepHidden, bool SkipHidden) {
  if (FIsTable && !TableName.empty() && !AnswersTo(TableName)) return 0;
  // The columns met are kept even when the caller wants only their number:
  // a column reached through an input and by its own name counts once.
  TVldIntegerArray ownFound;
  if (!Found) Found = &ownFound;
  int32_t count = 0;
  auto take = [&](int32_t i, bool Accessible) {
    ++count;
    if (Found && !Found->IsValueExists(i)) Found->Append(i);
    if (MakeAccessible && !KeepHidden && Accessible) FFieldLinks[static_cast<size_t>(i)].Hidden = false;
  };
  std::vector<std::pair<int32_t, bool>> hits;  // a link, and whether it may be made accessible
  TVldIntegerArray leftHits, rightHits;
  auto fromInput = [&](TVldAO* Input, bool Accessible) {
    if (!Input) return;
    TVldIntegerArray& inputFound = Input == FLeft.get() ? leftHits : rightHits;
    Input->FieldExists(FieldName, TableName, MakeAccessible, &inputFound, false, false);
    for (int32_t i = 0; i < GetFieldLinkCount(); ++i) {
      const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(i)];
      if (link.SourceAO != Input || link.IsExpression || !inputFound.IsValueExists(link.FieldNo)) continue;
      if (SkipHidden && link.Hidden && FieldName != "*") continue;
      hits.emplace_back(i, Accessible);
    }
  };
  if (FieldName != "*") {
    fromInput(FLeft.get(), true);
    fromInput(FRight.get(), true);
    // Once the select list is set, a name that one of its columns answers
    // is that column: a column of the inputs that the list leaves out (the
    // other side of a join on the same name) does not answer beside it, as
    // it would not by the query's alias either.
    const bool visibleOnly =
        FResultFieldsSet && !FIsGrouping &&
        std::any_of(hits.begin(), hits.end(), [&](const auto& Hit) { return FVisible.IsValueExists(Hit.first); });
    for (const auto& [i, accessible] : hits)
      if (!visibleOnly || FVisible.IsValueExists(i)) take(i, accessible);
    if (TableName.empty() || AnswersTo(TableName)) {
      for (int32_t i = 0; i < GetFieldLinkCount(); ++i) {
        const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(i)];
        if (!LinkMatches(link, FieldName) || (SkipHidden && link.Hidden)) continue;
        if (visibleOnly && !FVisible.IsValueExists(i)) continue;
        // An input's column that the input itself did not give for the
        // name only shares it with one that it gave.
        if (!link.IsExpression && link.SourceAO) {
          const TVldIntegerArray* given = link.SourceAO == FLeft.get()    ? &leftHits
                                          : link.SourceAO == FRight.get() ? &rightHits
                                                                          : nullptr;
          if (given && given->GetCount() > 0 && !given->IsValueExists(link.FieldNo)) continue;
        }
        if (Found && !Found->IsValueExists(i)) {
          take(i, true);
        } else if (MakeAccessible && !KeepHidden) {
          FFieldLinks[static_cast<size_t>(i)].Hidden = false;
        }
        break;
      }
    }
    return count;
  }
  // "*": the left input's columns and this operator's own expressions,
  // then the right input's.
  TVldIntegerArray leftFound;
  if (FLeft) FLeft->FieldExists("*", TableName, MakeAccessible, &leftFound, false, false);
  for (int32_t i = 0; i < GetFieldLinkCount(); ++i) {
    const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(i)];
    bool match;
    if (FIsTable) match = true;
    else if (link.IsExpression) match = SameName(TableName, FTableName);
    else match = FLeft && link.SourceAO == FLeft.get() && leftFound.IsValueExists(link.FieldNo);
    if (match) take(i, !FIsGrouping);
  }
  if (FRight) {
    TVldIntegerArray rightFound;
    FRight->FieldExists("*", TableName, MakeAccessible, &rightFound, false, false);
    for (int32_t i = 0; i < GetFieldLinkCount(); ++i) {
      const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(i)];
      if (link.SourceAO == FRight.get() && !link.IsExpression && rightFound.IsValueExists(link.FieldNo))
        take(i, true);
    }
  }
  return count;
}

void TVldAO::MakeNameUnique(int32_t Before, std::string& Name) const {
  int32_t counter = 0;
  auto taken = [&] {
    for (int32_t i = 0; i < Before; ++i)
      if (SameName(FFieldLinks[static_cast<size_t>(i)].Name, Name)) return true;
    return false;
  };
  while (taken()) {
    ++counter;
    Name += counter == 1 ? "_1" : std::to_string(counter);
  }
}

void TVldAO::SetFieldNames() {
  for (int32_t i = 0; i < GetFieldLinkCount(); ++i) {
    std::string name = GetFieldName(i, false);
    if (name.empty()) name = GetTemporaryName("Expr");
    FFieldLinks[static_cast<size_t>(i)].Name = name;
  }
  for (int32_t i = 0; i < GetFieldLinkCount(); ++i)
    if (FFieldLinks[static_cast<size_t>(i)].Hidden) MakeNameUnique(i, FFieldLinks[static_cast<size_t>(i)].Name);
  for (int32_t i = 1; i < GetFieldLinkCount(); ++i) MakeNameUnique(i, FFieldLinks[static_cast<size_t>(i)].Name);
}

void TVldAO::SetResultFields(std::vector<TVldSelectListItem>& Items, int32_t High, bool Distinct) {
  if (Items.empty() || High < 0) {
    FieldExists("*", "", true, &FVisible, false, false);
  } else {
    for (int32_t n = 0; n <= High && n < static_cast<int32_t>(Items.size()); ++n) {
      TVldSelectListItem& item = Items[static_cast<size_t>(n)];
      if (item.IsExpression && item.Expression && (!item.Expression->IsAggregated() || FIsGrouping)) {
        TVldFieldLink& link = FFieldLinks.emplace_back();
        const int32_t number = GetFieldLinkCount() - 1;
        link.IsExpression = true;
        link.Expression = std::move(item.Expression);
        link.Expression->AssignAO(this, nullptr, nullptr);
        link.Name = item.Pseudonym.empty() ? GetTemporaryName("Expr") : item.Pseudonym;
        link.DisplayName = link.Name;
        link.FieldType = link.Expression->GetDataType();
        link.Size = static_cast<uint32_t>(std::max(0, link.Expression->GetDataSize()));
        link.Precision = static_cast<uint32_t>(std::max(0, link.Expression->GetPrecision()));
        link.IsAggregated = link.Expression->IsAggregated();
        FVisible.Append(number);
        FHasExpressionLinks = true;
        if (!FIsGrouping && !link.IsAggregated) {
          item.IsExpression = false;
          item.FieldName = link.Name;
          item.TableName.clear();
        }
        continue;
      }
      if (item.IsExpression) continue;  // an aggregate, left for the grouping above
      const std::string name = item.AllFields ? "*" : item.FieldName;
      TVldIntegerArray found;
      const int32_t matches = FieldExists(name, item.TableName, true, &found, false, false);
      if (matches == 0 || found.GetCount() == 0)
        throw EVldException(err::ResultFieldNotFound, "Cannot find field %s", {name});
      const int32_t keep = name == "*" ? found.GetCount() : 1;
      for (int32_t k = 0; k < keep; ++k) FVisible.Append(found[k]);
      if (name != "*") {
        TVldFieldLink& link = FFieldLinks[static_cast<size_t>(found[0])];
        link.DisplayName = item.Pseudonym.empty() ? name : item.Pseudonym;
      }
    }
  }
  TVldStringList names;
  for (int32_t i = 0; i < FVisible.GetCount(); ++i) {
    TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FVisible[i])];
    if (link.DisplayName.empty()) link.DisplayName = link.Name;
    names.push_back(link.Name);
  }
  if (Distinct) ApplyDistinct(JoinNames(names));
  FResultFieldsSet = true;
}

// --- ordering, DISTINCT, TOP --------------------------------------------------------------------

void TVldAO::CreateResultIndexLists(bool Clear) {
  if (Clear) FreeResultIndexLists();
}

void TVldAO::FreeResultIndexLists() {
  FIndexFields.clear();
  FIndexDirections.clear();
  FIndexCase.clear();
}

void TVldAO::SetIndex(const std::string& Fields, const std::string& DescFields,
                      const std::string& CaseInsensitiveFields) {
  ConvertIndexFieldNamesToLists(Fields, DescFields, CaseInsensitiveFields, FIndexCase, FIndexDirections,
                                FIndexFields);
  if (FDistinct) ApplyDistinct(FDistinctFieldNames);
}

void TVldAO::ApplyDistinct(const std::string& FieldNames) {
  const TVldStringList names = SplitNames(FieldNames);
  FDistinct = !names.empty();
  FDistinctFieldNames = JoinNames(names);
  FDistinctFields.clear();
  for (const std::string& name : names) {
    int32_t number = -1;
    if (FindFieldInFieldLinks(name, number)) FDistinctFields.push_back(number);
  }
  TVldAOJoin* join = dynamic_cast<TVldAOJoin*>(this);
  if (!FFilter && join) {
    for (TVldAO* input : {FLeft.get(), FRight.get()}) {
      if (!input || input->FIsTable) continue;
      TVldStringList inputNames;
      // The join fields decide which rows join: an input's duplicates
      // are those equal in them too, shown above or not.
      for (int32_t i = 0; i < GetFieldLinkCount(); ++i) {
        const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(i)];
        if ((!link.Hidden || join->IsJoinField(i)) && link.SourceAO == input)
          inputNames.push_back(input->GetFieldNameByColumnNo(link.FieldNo));
      }
      if (!inputNames.empty()) input->ApplyDistinct(JoinNames(inputNames));
    }
  }
}

void TVldAO::InternalSetDistinct() {
  TVldStringList fields = FIndexFields, directions = FIndexDirections, cases = FIndexCase;
  for (int32_t number : FDistinctFields) {
    const std::string& name = FFieldLinks[static_cast<size_t>(number)].Name;
    if (ContainsName(fields, name)) continue;
    fields.push_back(name);
    directions.push_back("ASC");
    cases.push_back("CASE");
  }
  FResultTable->ApplyDistinct(fields, directions, cases);
}

void TVldAO::InternalSetIndex(bool FreeLists) {
  if (!FResultTable) RaiseNilPointer(10308);
  if (HasIndexFields() && FResultTable->GetIndexName().empty() && !FResultInStoreOrder) {
    bool created = false;
    const std::string name = FResultTable->FindOrCreateIndex(FIndexFields, FIndexDirections, FIndexCase, created);
    FResultTable->SetIndexName(name);
  }
  if (FreeLists) FreeResultIndexLists();
}

void TVldAO::SetTopRowCount(int64_t FirstRow, int64_t RowCount) {
  if (FDistinct || HasIndexFields()) return;
  FTopRowCount = RowCount;
  FTopFirstRow = FirstRow < 0 ? 1 : FirstRow;
}

// --- execution ----------------------------------------------------------------------------------

void TVldAO::Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) {
  FIsRoot = IsRoot;
  if (!FIsTable && FFilter) FFilter->AssignAO(this, ParentAO, ParentCursor);
  if (FLeft && !FLeft->FExecuted) FLeft->Execute(false, ParentAO, ParentCursor);
  if (FRight && !FRight->FExecuted) FRight->Execute(false, ParentAO, ParentCursor);
  if (IsJoinToSwap() && FLeft && FRight && RightInputFirst()) SwapInputs();
  if (FIsGrouping) PrepareGroupingCopy();
  if (FTopRowCount > 0 && HasIndexFields() && FLeft && FLeft->FResultTable && !TakeTopOrderOfTable()) {
    bool created = false;
    const std::string name = FLeft->FResultTable->FindOrCreateIndex(FIndexFields, FIndexDirections, FIndexCase,
                                                                     created);
    FLeft->FResultTable->SetIndexName(name);
  }
  if (FStreamed) {
    FExecuted = true;
    return;
  }
  if (FLeft || FRight) DoMaterialize();
  // A tree kept to run again keeps its order's lists: a result made anew
  // on the next run is sorted as this one.
  if (HasIndexFields()) InternalSetIndex(!FKeepForRunAgain);
  FExecuted = true;
}

void TVldAO::MaterializeAfterAll() {
  if (!FStreamed) return;
  FStreamed = false;
  DoMaterialize();
  if (HasIndexFields()) InternalSetIndex(!FKeepForRunAgain);
}

bool TVldAO::TakeTopOrderOfTable() {
  // The fill keeps the first rows itself where it builds them as bytes:
  // one input, a table, nothing else asked of this layer's rows.
  TVldAO* left = FLeft.get();
  if (!left || FRight || typeid(*left) != typeid(TVldAOTable) || left->FDistinct || FDistinct || FFilter ||
      FIsGrouping || !FIntoTableName.empty())
    return false;
  for (const TVldFieldLink& link : FFieldLinks)
    if (!link.Hidden && IsBLOBFieldType(link.FieldType)) return false;
  // The ordering names the table's columns, as the index made on the
  // table for it would.
  TVldTable& table = *left->FResultTable;
  const TVldLocalCursor* handle = table.GetHandle();
  if (!handle || !table.GetIndexName().empty()) return false;
  if (!TVldAOTable::TopKeepsDirections(table, FIndexDirections)) return false;
  for (size_t i = 0; i < FIndexFields.size(); ++i)
    if (!table.PrepareIntegerField(TVldAOTable::TableFieldNumber(*handle, FIndexFields[i])).Valid) return false;
  if (table.IndexExists(FIndexFields, FIndexDirections, FIndexCase)) return false;
  FTopOrderFields = FIndexFields;
  FTopOrderDirections = FIndexDirections;
  FTopOrderCases = FIndexCase;
  return true;
}

void TVldAO::DoMaterialize() {
  if (FMaterialized) return;
  TVldStringList names, displayNames;
  if (!FRefillInPlace) CreateTableForMaterialize(names, displayNames);
  FillTableForMaterialize();
  FinalizeMaterialize(names, displayNames);
}

void TVldAO::CreateTableForMaterialize(TVldStringList& Names, TVldStringList& DisplayNames) {
  TVldTable& table = *FResultTable;
  std::string shape;
  table.FieldDefs().Clear();
  table.IndexDefs().Clear();
  table.AdvFieldDefs().Clear();
  table.AdvIndexDefs().Clear();
  auto addField = [&](const TVldFieldLink& link) {
    TVldAdvancedFieldType type = link.FieldType;
    switch (type) {
      case aftAutoInc:
      case aftAutoIncInteger: type = aftInteger; break;
      case aftAutoIncShortint: type = aftShortint; break;
      case aftAutoIncSmallint: type = aftSmallint; break;
      case aftAutoIncLargeint: type = aftLargeint; break;
      case aftAutoIncByte: type = aftByte; break;
      case aftAutoIncWord: type = aftWord; break;
      case aftAutoIncCardinal: type = aftCardinal; break;
      default: break;
    }
    TVldAdvFieldDef* def = table.AdvFieldDefs().Add(link.Name, type, static_cast<int32_t>(link.Size), false,
                                                    link.BlobCompressionAlgorithm, link.BlobCompressionMode);
    if (link.BlobBlockSize > 0) def->BlobBlockBytes = static_cast<int32_t>(link.BlobBlockSize);
    for (int64_t part : {static_cast<int64_t>(type), static_cast<int64_t>(link.Size),
                         static_cast<int64_t>(link.BlobCompressionAlgorithm),
                         static_cast<int64_t>(link.BlobCompressionMode), static_cast<int64_t>(link.BlobBlockSize)}) {
      shape += std::to_string(part);
      shape += ',';
    }
    shape += std::to_string(link.Name.size());
    shape += ':';
    shape += link.Name;
    shape += ';';
  };
  if (FVisible.GetCount() > 0) {
    if (!(FIsRoot && FIntoImmediate)) FIntoTableName.clear();
    for (int32_t i = 0; i < FVisible.GetCount(); ++i) {
      const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FVisible[i])];
      if (link.Hidden)
        throw EVldException(
            10312, "Cannot access hidden field: table name = %s, field name = %s, display name = %s, FieldNo = %d",
            {FTableName, link.Name, link.DisplayName, static_cast<int64_t>(FVisible[i])});
      if (!link.DisplayName.empty()) {
        Names.push_back(link.Name);
        DisplayNames.push_back(link.DisplayName);
      }
    }
    for (const TVldFieldLink& link : FFieldLinks)
      if (!link.Hidden) addField(link);
  } else {
    for (const TVldFieldLink& link : FFieldLinks) {
      if (link.Hidden) continue;
      addField(link);
      Names.push_back(link.Name);
      DisplayNames.push_back("");
    }
  }
  // Rows that no operator above reads a column of (a COUNT(*) over a
  // join) are still rows: a table needs a field to hold them.
  if (table.AdvFieldDefs().GetCount() == 0) table.AdvFieldDefs().Add(GetTemporaryName("Expr"), aftBoolean);
  std::string topIndex;
  if (FTopRowCount != -1 && HasIndexFields()) {
    std::string fields, desc, nocase;
    ConvertListsToIndexFieldNames(fields, desc, nocase, FIndexCase, FIndexDirections, FIndexFields);
    topIndex = GetTemporaryName("TEMPORARY_INDEX_");
    TVldAdvIndexDef* index = table.AdvIndexDefs().Add(topIndex, fields);
    index->DescFields = desc;
    index->CaseInsFields = nocase;
  }
  if (!FIntoTableName.empty()) {
    table.SetDatabaseName(FIntoDatabaseName);
    if (FIntoInMemory) table.SetInMemory(true);
    table.SetTableName(FIntoTableName);
    FResultIsTemporary = false;
  } else {
    std::unique_ptr<TVldTable> offered = std::move(FOfferedTable);
    if (offered && !shape.empty() && shape == FOfferedShape && topIndex.empty() && !FDistinct &&
        offered->GetSessionName() == table.GetSessionName() && offered->FDisableTempFiles == FDisableTempFiles) {
      bool emptied = false;
      try {
        offered->EmptyTable();
        offered->Open();
        emptied = true;
      } catch (...) {
        // A new table then, as if none had been offered.
      }
      if (emptied) {
        FResultTable = std::move(offered);
        FResultIsTemporary = true;
        FResultShape = std::move(shape);
        return;
      }
    }
    DeleteResultTable(offered);
    if (topIndex.empty() && !FDistinct) FResultShape = shape;
    table.SetTemporary(true);
    table.FDisableTempFiles = FDisableTempFiles;
    do {
      table.SetTableName(GetTemporaryName("TEMPORARY_TABLE_"));
    } while (table.Exists());
    FResultIsTemporary = true;
  }
  if (FDistinct) {
    TVldStringList fields;
    for (int32_t number : FDistinctFields) fields.push_back(FFieldLinks[static_cast<size_t>(number)].Name);
    table.AdvIndexDefs().Add(GetTemporaryName("TEMPORARY_INDEX_"), JoinNames(fields), {platform::ixUnique});
  }
  table.CreateTable();
  table.Open();
  if (!topIndex.empty()) table.SetIndexName(topIndex);
}

namespace {

// The bytes of a row's DISTINCT values. Two rows with the same bytes are
// duplicates under any collation; rows that differ in their bytes only
// are left to the unique index.
void AppendKeyBytes(std::string& Key, const TVldVariant& Value) {
  if (Value.GetIsNull()) {
    Key.push_back('\0');
    return;
  }
  Key.push_back('\1');
  Key.push_back(static_cast<char>(Value.GetDataType()));
  if (IsIntegerFieldType(Value.GetDataType()) && Value.GetData()) {
    // An integer by its value, whatever width the value is held in: equal
    // integers of one type have equal keys.
    const int64_t number = Value.GetDataAsSignedInt64();
    Key.append(reinterpret_cast<const char*>(&number), sizeof number);
    return;
  }
  const int32_t size = Value.GetDataSize();
  Key.append(reinterpret_cast<const char*>(&size), sizeof size);
  if (size > 0 && Value.GetData()) Key.append(static_cast<const char*>(Value.GetData()), static_cast<size_t>(size));
}

// Whether a text is of ASCII letters and digits alone.
bool IsAsciiAlnumText(std::string_view Text) {
  for (const char c : Text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Rows whose DISTINCT bytes were seen are skipped before they are
// appended; beyond this many bytes of keys the unique index alone decides.
constexpr size_t kDistinctKeyBytes = size_t{64} << 20;

// The DISTINCT keys seen: their bytes one after the other in one buffer,
// found through a table of their hashes with open addressing (a power of
// two of slots, at most half used): a row asks once per row, and a
// lookup costs no division and no chain of nodes.
class TSeenKeys {
public:
  // Keeps Key unless it is there already; whether it was new.
  bool Insert(std::string_view Key) {
    if ((FCount + 1) * 2 > FSlots.size()) Grow();
    const uint64_t hash = Hash(Key);
    TSlot* slot = Find(Key, hash);
    if (slot->Offset != kEmpty) return false;
    slot->Hash = hash;
    slot->Offset = FBytes.size();
    slot->Length = Key.size();
    FBytes.append(Key);
    ++FCount;
    return true;
  }
  bool Contains(std::string_view Key) {
    if (FSlots.empty()) return false;
    return Find(Key, Hash(Key))->Offset != kEmpty;
  }

private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct TSlot {
    uint64_t Hash = 0;
    uint64_t Offset = kEmpty;
    uint64_t Length = 0;
  };
  static uint64_t Hash(std::string_view Key) { return std::hash<std::string_view>{}(Key); }
  // The slot that holds Key, else the empty one where it would go.
  TSlot* Find(std::string_view Key, uint64_t Hash) {
    const size_t mask = FSlots.size() - 1;
    for (size_t i = Hash & mask;; i = (i + 1) & mask) {
      TSlot& slot = FSlots[i];
      if (slot.Offset == kEmpty) return &slot;
      if (slot.Hash == Hash && slot.Length == Key.size() &&
          std::memcmp(FBytes.data() + slot.Offset, Key.data(), Key.size()) == 0)
        return &slot;
    }
  }
  void Grow() {
    std::vector<TSlot> old = std::move(FSlots);
    FSlots.assign(std::max<size_t>(64, old.size() * 2), TSlot{});
    const size_t mask = FSlots.size() - 1;
    for (const TSlot& slot : old) {
      if (slot.Offset == kEmpty) continue;
      size_t i = slot.Hash & mask;
      while (FSlots[i].Offset != kEmpty) i = (i + 1) & mask;
      FSlots[i] = slot;
    }
  }

  std::vector<TSlot> FSlots;
  std::string FBytes;
  size_t FCount = 0;
};

// The values of one integer DISTINCT column seen, by open addressing on a
// power of two of slots, at most half used: the key is the value itself.
class TSeenIntegers {
public:
  // Keeps Key unless it is there already; whether it was new.
  bool Insert(int64_t Key) {
    if ((FCount + 1) * 2 > FSlots.size()) Grow();
    size_t i = Home(Key);
    for (; FUsed[i]; i = (i + 1) & FMask)
      if (FSlots[i] == Key) return false;
    FUsed[i] = 1;
    FSlots[i] = Key;
    ++FCount;
    return true;
  }
  bool Contains(int64_t Key) const {
    if (FSlots.empty()) return false;
    for (size_t i = Home(Key); FUsed[i]; i = (i + 1) & FMask)
      if (FSlots[i] == Key) return true;
    return false;
  }
  // The memory the values take.
  size_t Bytes() const { return FSlots.size() * (sizeof(int64_t) + 1); }

private:
  size_t Home(int64_t Key) const {
    return static_cast<size_t>((static_cast<uint64_t>(Key) * 0x9E3779B97F4A7C15ull) >> 32) & FMask;
  }
  void Grow() {
    std::vector<int64_t> old = std::move(FSlots);
    std::vector<uint8_t> used = std::move(FUsed);
    const size_t size = std::max<size_t>(64, old.size() * 2);
    FSlots.assign(size, 0);
    FUsed.assign(size, 0);
    FMask = size - 1;
    FCount = 0;
    for (size_t i = 0; i < old.size(); ++i)
      if (used[i]) Insert(old[i]);
  }

  std::vector<int64_t> FSlots;
  std::vector<uint8_t> FUsed;
  size_t FMask = 0;
  size_t FCount = 0;
};

// Results sorted where they are stored hold at most this many bytes of
// rows; a larger one is ordered by an index of the result.
constexpr size_t kSortedRowBytes = size_t{32} << 20;

// An integer column of the result that its rows are sorted on.
struct TSortColumn {
  TVldDataSet::TVldIntegerField Field;
  bool Descending = false;
};

// The places 0..Count-1 of the rows at Rows, Stride bytes apart, ordered
// by their key of Column, equal keys in the order of their places; false
// when a row's key is null. Keys of a range no wider than the rows (or
// than a small table of counts) are counted: one pass places every row.
// Others go by a sort by bytes from the lowest, each pass stable, passes
// over a byte that every key shares left out. Without branches that
// depend on the keys both beat a comparison sort of random keys.
bool OrderRowsByKey(const uint8_t* Rows, size_t Count, size_t Stride, const TSortColumn& Column,
                    std::vector<uint32_t>& Order) {
  const auto keyAt = [&](size_t Row, int64_t& Key) {
    if (!TVldDataSet::ReadIntegerFieldOf(Rows + Row * Stride, Column.Field, Key)) return false;
    // Inverted, a descending key's order is reversed.
    if (Column.Descending) Key = ~Key;
    return true;
  };
  int64_t low = INT64_MAX, high = INT64_MIN;
  for (size_t i = 0; i < Count; ++i) {
    int64_t key = 0;
    if (!keyAt(i, key)) return false;
    low = std::min(low, key);
    high = std::max(high, key);
  }
  Order.assign(Count, 0);
  if (Count == 0) return true;
  const uint64_t range = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  if (range < std::max<uint64_t>(Count, 4096)) {
    std::vector<uint32_t> start(static_cast<size_t>(range) + 1, 0);
    int64_t key = 0;
    for (size_t i = 0; i < Count; ++i) {
      keyAt(i, key);
      ++start[static_cast<size_t>(static_cast<uint64_t>(key) - static_cast<uint64_t>(low))];
    }
    uint32_t at = 0;
    for (uint32_t& n : start) at += std::exchange(n, at);
    for (size_t i = 0; i < Count; ++i) {
      keyAt(i, key);
      Order[start[static_cast<size_t>(static_cast<uint64_t>(key) - static_cast<uint64_t>(low))]++] =
          static_cast<uint32_t>(i);
    }
    return true;
  }
  std::vector<uint32_t> other(Count);
  std::vector<uint64_t> keys(Count), otherKeys(Count);
  std::array<std::array<uint32_t, 256>, 8> counts{};
  for (size_t i = 0; i < Count; ++i) {
    int64_t number = 0;
    keyAt(i, number);
    // The sign bit flipped: unsigned order is the signed one.
    const uint64_t key = static_cast<uint64_t>(number) ^ (uint64_t{1} << 63);
    keys[i] = key;
    Order[i] = static_cast<uint32_t>(i);
    for (size_t b = 0; b < 8; ++b) ++counts[b][(key >> (8 * b)) & 0xFF];
  }
  for (size_t b = 0; b < 8; ++b) {
    std::array<uint32_t, 256>& bucket = counts[b];
    if (bucket[(keys[0] >> (8 * b)) & 0xFF] == Count) continue;
    uint32_t start = 0;
    for (uint32_t& n : bucket) start += std::exchange(n, start);
    for (size_t i = 0; i < Count; ++i) {
      const uint32_t at = bucket[(keys[i] >> (8 * b)) & 0xFF]++;
      other[at] = Order[i];
      otherKeys[at] = keys[i];
    }
    Order.swap(other);
    keys.swap(otherKeys);
  }
  return true;
}

// The result's sort columns when each is an integer column shown in it,
// else none. A sort column named by its display name is the link's column
// (as the index would name it).
bool PlanSortBeforeAppend(const std::vector<TVldFieldLink>& Links, const TVldStringList& Fields,
                          const TVldStringList& Directions, TVldTable& Table, std::vector<TSortColumn>& Columns) {
  Columns.clear();
  for (size_t i = 0; i < Fields.size(); ++i) {
    std::string name = Fields[i];
    for (const TVldFieldLink& link : Links)
      if (!link.Hidden && !link.DisplayName.empty() && SameName(link.DisplayName, name)) {
        name = link.Name;
        break;
      }
    int32_t resultField = -1, shown = 0;
    for (const TVldFieldLink& link : Links) {
      if (link.Hidden) continue;
      if (SameName(link.Name, name)) {
        resultField = shown;
        break;
      }
      ++shown;
    }
    if (resultField < 0) return false;
    TSortColumn column;
    column.Field = Table.PrepareIntegerField(resultField);
    column.Descending = i < Directions.size() && Directions[i] == "DESC";
    if (!column.Field.Valid) return false;
    Columns.push_back(column);
  }
  return !Columns.empty();
}

}  // namespace

// The columns that come straight from a data set of an input (already
// materialised, or a table) are copied by a plan made once.
struct TVldAO::TFillColumn {
  int32_t Link = 0;
  int32_t ResultField = 0;
  TVldDataSet* DataSet = nullptr;
  TVldAO* Side = nullptr;
  TVldDataSet::TVldColumnCopy Copy;
};

// What DISTINCT keeps of the rows stored so far. Integers and texts that
// come straight from an input's record are read in place, with no variant
// per row. An integer's key bytes are those of AppendKeyBytes; a text's are
// its own bytes, the same for every row of the column. A text lets the
// seen keys decide only where its bytes are stored unchanged and every
// text of its column so far was of ASCII letters and digits alone: such
// texts are equal under the index's collation (which heeds case) exactly
// when their bytes are, and none of them equals a text of other
// characters stored before.
struct TVldAO::TFillDistinct {
  struct TInPlace {
    TVldDataSet* DataSet = nullptr;
    TVldAO* Side = nullptr;
    TVldDataSet::TVldIntegerField Field;
    TVldDataSet::TVldTextField Text;
    bool TextMayDecide = false;
  };
  std::vector<TVldBaseFieldType> Types;
  std::vector<TInPlace> InPlace;
  // One integer column read in place is its own key.
  bool OneInteger = false;
  TSeenIntegers SeenIntegers;
  bool SeenNull = false;
  TVldVariant Value;
  bool HavePrevious = false;
  TSeenKeys Seen;
  size_t SeenBytes = 0;
  std::string Key, PreviousKey;
};

// The integer columns the rows appended are put in the order of once
// they are all in.
struct TVldAO::TFillSort {
  bool Sorting = false;
  std::vector<TSortColumn> Columns;
};

std::vector<TVldAO::TFillColumn> TVldAO::PlanFillColumns(TVldTable& Table) {
  std::vector<TFillColumn> columns;
  for (int32_t i = 0, resultField = 0; i < GetFieldLinkCount(); ++i) {
    const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(i)];
    if (link.Hidden) continue;
    TFillColumn& column = columns.emplace_back();
    column.Link = i;
    column.ResultField = resultField++;
    if (link.IsExpression || FIsGrouping) continue;
    // Only a link to an input stays on one column of one data set from row
    // to row (a set operation moves its own links between its inputs).
    if (!link.SourceAO || (link.SourceAO != FLeft.get() && link.SourceAO != FRight.get()) ||
        !link.SourceAO->IsMaterialized())
      continue;
    TVldDataSet* dataSet = nullptr;
    int32_t number = link.FieldNo;
    if (!link.SourceAO->GetFieldDatsetAndFieldNo(dataSet, number) || !dataSet) continue;
    column.DataSet = dataSet;
    column.Side = link.SourceAO;
    column.Copy = dataSet->PrepareColumnCopy(number, Table, column.ResultField);
  }
  return columns;
}

void TVldAO::PlanFillDistinct(TFillDistinct& Distinct, const std::vector<TFillColumn>& Columns) {
  for (int32_t number : FDistinctFields)
    Distinct.Types.push_back(AdvancedFieldTypeToBaseFieldType(FFieldLinks[static_cast<size_t>(number)].FieldType));
  Distinct.InPlace.resize(FDistinctFields.size());
  for (size_t k = 0; k < FDistinctFields.size() && !FIsGrouping; ++k) {
    const TVldFieldLink& link = FFieldLinks[static_cast<size_t>(FDistinctFields[k])];
    if (link.IsExpression || !link.SourceAO || (link.SourceAO != FLeft.get() && link.SourceAO != FRight.get()) ||
        !link.SourceAO->IsMaterialized())
      continue;
    TVldDataSet* dataSet = nullptr;
    int32_t number = link.FieldNo;
    if (!link.SourceAO->GetFieldDatsetAndFieldNo(dataSet, number) || !dataSet) continue;
    if (IsIntegerFieldType(Distinct.Types[k])) {
      const TVldDataSet::TVldIntegerField field = dataSet->PrepareIntegerField(number);
      if (field.Valid && field.Type == Distinct.Types[k]) Distinct.InPlace[k] = {dataSet, link.SourceAO, field, {}};
      continue;
    }
    const TVldDataSet::TVldTextField text = dataSet->PrepareTextField(number);
    if (!text.Valid || text.Type != Distinct.Types[k]) continue;
    // The result column holds the text's bytes as they are: the index
    // compares what the key holds.
    const bool copiedAsIs = std::any_of(Columns.begin(), Columns.end(), [&](const TFillColumn& C) {
      return C.Link == FDistinctFields[k] && C.DataSet == dataSet && C.Copy.Bytes && C.Copy.FieldNo == number;
    });
    Distinct.InPlace[k] = {dataSet, link.SourceAO, {}, text, copiedAsIs && !text.Wide};
  }
  Distinct.OneInteger = FDistinct && Distinct.InPlace.size() == 1 && Distinct.InPlace[0].DataSet &&
                        Distinct.InPlace[0].Field.Valid;
}

// The caller's result in the order of integer columns is sorted here
// once its rows are in: it needs no index (whose build after the fill
// costs more than the sort), and a prepared query run again refills it
// in place. Only the caller reads the root's result, row after row, and
// a grouping its input's (another parent may look rows up through the
// index of its input's result); a TOP, a DISTINCT or a table named by
// INTO has its index made with the table. The rows are ordered where
// the table holds them, moved in place: no copy of them waits beside the
// table. A null in a sort column, more than kSortedRowBytes of rows, or
// rows the table does not hold in memory leave them as they came, for
// the index to order.
void TVldAO::PlanFillSort(TVldTable& Table, bool Direct, TFillSort& Sort) {
  Sort.Sorting = Direct && (FIsRoot || FReadInOrderOnly) && HasIndexFields() && FTopRowCount == -1 && !FDistinct &&
                 FResultIsTemporary && FIntoTableName.empty() && Table.GetIndexName().empty() &&
                 Table.AdvIndexDefs().GetCount() == 0 &&
                 PlanSortBeforeAppend(FFieldLinks, FIndexFields, FIndexDirections, Table, Sort.Columns);
}

// Puts the rows appended in the order of the sort columns, equal ones in
// the order they came.
void TVldAO::SortAppendedRows(TVldTable& Table, TFillSort& Sort, int64_t Stored) {
  // A fill of no rows leaves nothing out of order.
  if (Stored == 0) {
    FResultInStoreOrder = true;
    return;
  }
  size_t count = 0, stride = 0;
  const uint8_t* rows = Table.AppendedRows(count, stride);
  // Only the rows of this fill are ordered.
  if (!rows || count != static_cast<uint64_t>(Stored) || count >= UINT32_MAX || count * stride > kSortedRowBytes)
    return;
  std::vector<uint32_t> order;
  if (Sort.Columns.size() == 1 && count >= 64) {
    // Many rows of one key: by it.
    if (!OrderRowsByKey(rows, count, stride, Sort.Columns[0], order)) return;
  } else {
    const size_t columns = Sort.Columns.size();
    std::vector<int64_t> keys(count * columns);
    for (size_t i = 0; i < count; ++i)
      for (size_t c = 0; c < columns; ++c)
        if (!TVldDataSet::ReadIntegerFieldOf(rows + i * stride, Sort.Columns[c].Field, keys[i * columns + c])) return;
    // Each row by its first key (a descending one inverted, which
    // reverses its order), the further keys and then its place: rows of
    // equal keys keep the order they came in.
    struct TEntry {
      int64_t First;
      uint32_t Row;
    };
    std::vector<TEntry> entries(count);
    for (size_t i = 0; i < count; ++i) {
      const int64_t first = keys[i * columns];
      entries[i] = {Sort.Columns[0].Descending ? ~first : first, static_cast<uint32_t>(i)};
    }
    std::sort(entries.begin(), entries.end(), [&](const TEntry& A, const TEntry& B) {
      if (A.First != B.First) return A.First < B.First;
      const int64_t* a = keys.data() + size_t{A.Row} * columns;
      const int64_t* b = keys.data() + size_t{B.Row} * columns;
      for (size_t c = 1; c < columns; ++c) {
        if (a[c] == b[c]) continue;
        return Sort.Columns[c].Descending ? a[c] > b[c] : a[c] < b[c];
      }
      return A.Row < B.Row;
    });
    order.resize(count);
    for (size_t i = 0; i < count; ++i) order[i] = entries[i].Row;
  }
  // Rows that came in order stay where they are.
  bool inOrder = true;
  for (size_t i = 0; i < count && inOrder; ++i) inOrder = order[i] == i;
  if (inOrder || Table.ReorderAppendedRows(order)) FResultInStoreOrder = true;
}

// A layer that shows its materialised input's columns as they are, one
// for one, with no filter, order, DISTINCT or TOP of its own, takes the
// input's records in one copy where both tables hold them alike.
bool TVldAO::AppendInputWhole(TVldTable& Table, const std::vector<TFillColumn>& Columns, bool Single) {
  if (!FLeft || FRight || Single || !FLeft->IsMaterialized() || FFilter || FDistinct || FIsGrouping ||
      FTopRowCount != -1 || FTopFirstRow > 1 || HasIndexFields() || Columns.empty())
    return false;
  TVldDataSet* source = Columns.front().DataSet;
  bool oneForOne = source != nullptr;
  for (size_t k = 0; k < Columns.size() && oneForOne; ++k) {
    const TVldDataSet::TVldColumnCopy& copy = Columns[k].Copy;
    oneForOne = Columns[k].DataSet == source && copy.Bytes && copy.SourceField == static_cast<int32_t>(k) &&
                copy.DestField == static_cast<int32_t>(k);
  }
  // The input's own temporary result goes with it once this layer is
  // made, unless the tree runs again: its records move rather than copy.
  const bool take = !FKeepForRunAgain && FLeft->FResultIsTemporary && FIntoTableName.empty() &&
                    source == FLeft->FResultTable.get();
  return oneForOne && Table.AppendAllRowsOf(*source, take);
}

// Rows made only of input columns that move as bytes, kept whole, in a
// loop that asks nothing else of each row. Answers the rows appended.
int64_t TVldAO::AppendBytesOnlyRows(TVldTable& Table, const std::vector<TFillColumn>& Columns) {
  int64_t stored = 0;
  Table.ExpectAppendedRows(ExpectedRowCount());
  for (First(); !GetEof(); Next()) {
    Table.StartAppendedRow();
    const platform::TRecordBuffer appended = Table.AppendedRowBuffer();
    for (const TFillColumn& column : Columns) {
      if (column.Side && ((column.Side == FLeft.get() && FLeftSideNull) ||
                          (column.Side == FRight.get() && FRightSideNull))) {
        CopyFieldValue(column.Link, column.ResultField);
      } else if (!(column.DataSet->Bof() && column.DataSet->Eof())) {  // else the field stays null
        const void* source = appended ? column.DataSet->BrowsedRowBuffer() : nullptr;
        if (source) TVldDataSet::CopyColumnBytes(column.Copy, source, appended);
        else column.DataSet->CopyColumn(column.Copy, Table);
      }
    }
    Table.QueueAppendedRow();
    ++stored;
  }
  Table.FlushAppendedRows();
  return stored;
}

// Builds the current row in the table's insert or append buffer.
void TVldAO::CopyFillColumns(TVldTable& Table, const std::vector<TFillColumn>& Columns, bool Direct) {
  // Appending, the row is the table's append buffer all along.
  const platform::TRecordBuffer appended = Direct ? Table.AppendedRowBuffer() : nullptr;
  for (const TFillColumn& column : Columns) {
    const bool sideNull = column.Side && ((column.Side == FLeft.get() && FLeftSideNull) ||
                                          (column.Side == FRight.get() && FRightSideNull));
    if (!column.DataSet || sideNull) {
      CopyFieldValue(column.Link, column.ResultField);
    } else if (!(column.DataSet->Bof() && column.DataSet->Eof())) {  // else the field stays null
      const void* source = appended && column.Copy.Bytes ? column.DataSet->BrowsedRowBuffer() : nullptr;
      if (source) TVldDataSet::CopyColumnBytes(column.Copy, source, appended);
      else column.DataSet->CopyColumn(column.Copy, Table);
    }
  }
}

// A TOP over a table whose ordering was taken for it (integer columns,
// no index for them): the table is read once in the store's
// order and only the rows that go among the first ones are built and
// kept, the worst of them on top of a heap. Rows of equal keys go by
// their record ids, as in the index the ordering would have made. A
// null key, whose place the index decides, gives the ordering back to
// the table's index and the rows are read again through it (false).
bool TVldAO::AppendTopInStoreOrder(TVldTable& Table, const std::vector<TFillColumn>& Columns, bool Direct,
                                   bool Single, int64_t& Stored) {
  TVldTable& source = *FLeft->GetResultTable();
  const TVldLocalCursor* handle = source.GetHandle();
  std::vector<TSortColumn> keyColumns;
  for (size_t i = 0; handle && i < FTopOrderFields.size(); ++i) {
    TSortColumn column;
    column.Field = source.PrepareIntegerField(TVldAOTable::TableFieldNumber(*handle, FTopOrderFields[i]));
    column.Descending = i < FTopOrderDirections.size() && FTopOrderDirections[i] == "DESC";
    if (column.Field.Valid) keyColumns.push_back(column);
  }
  const int64_t skipped = FTopFirstRow > 1 ? FTopFirstRow - 1 : 0;
  const size_t rowSize = Direct ? static_cast<size_t>(std::max(Table.AppendedRowSize(), 0)) : 0;
  const size_t width = keyColumns.size();
  bool usable = handle && width == FTopOrderFields.size() && rowSize > 0 && FTopRowCount > 0 &&
                skipped < static_cast<int64_t>(kSortedRowBytes) &&
                static_cast<uint64_t>(skipped + FTopRowCount) <= kSortedRowBytes / rowSize;
  const size_t limit = usable ? static_cast<size_t>(skipped + FTopRowCount) : 0;
  std::vector<int64_t> slotKeys;
  std::vector<TVldPageItemID> slotIds;
  std::vector<uint8_t> slotRows;
  std::vector<uint32_t> heap;
  std::vector<int64_t> rowKeys(width);
  const auto before = [&](const int64_t* A, const TVldPageItemID& IdA, const int64_t* B, const TVldPageItemID& IdB) {
    for (size_t c = 0; c < width; ++c)
      if (A[c] != B[c]) return keyColumns[c].Descending ? A[c] > B[c] : A[c] < B[c];
    if (IdA.PageNo != IdB.PageNo) return IdA.PageNo < IdB.PageNo;
    return IdA.ItemNo < IdB.ItemNo;
  };
  const auto slotBefore = [&](uint32_t A, uint32_t B) {
    return before(slotKeys.data() + size_t{A} * width, slotIds[A], slotKeys.data() + size_t{B} * width, slotIds[B]);
  };
  // A table whose filter pins a unique key has no row after the first.
  bool stop = false;
  for (usable ? First() : void(); usable && !stop && !GetEof(); Single ? void(stop = true) : Next()) {
    for (size_t c = 0; c < width && usable; ++c) usable = source.ReadIntegerField(keyColumns[c].Field, rowKeys[c]);
    if (!usable) break;
    const TVldPageItemID id = handle->GetBookmark(source.BrowsedRowBuffer());
    uint32_t slot = 0;
    if (heap.size() < limit) {
      slot = static_cast<uint32_t>(heap.size());
      slotKeys.resize(slotKeys.size() + width);
      slotIds.emplace_back();
      slotRows.resize(slotRows.size() + rowSize);
    } else {
      slot = heap.front();
      if (!before(rowKeys.data(), id, slotKeys.data() + size_t{slot} * width, slotIds[slot])) continue;
      std::pop_heap(heap.begin(), heap.end(), slotBefore);
      heap.pop_back();
    }
    std::copy(rowKeys.begin(), rowKeys.end(), slotKeys.begin() + static_cast<std::ptrdiff_t>(size_t{slot} * width));
    slotIds[slot] = id;
    Table.StartAppendedRow();
    CopyFillColumns(Table, Columns, Direct);
    std::memcpy(slotRows.data() + size_t{slot} * rowSize, Table.AppendedRowBuffer(), rowSize);
    heap.push_back(slot);
    std::push_heap(heap.begin(), heap.end(), slotBefore);
  }
  if (usable) {
    std::sort(heap.begin(), heap.end(), slotBefore);
    for (size_t i = static_cast<size_t>(skipped); i < heap.size(); ++i) {
      std::memcpy(Table.AppendedRowBuffer(), slotRows.data() + size_t{heap[i]} * rowSize, rowSize);
      Table.PostAppendedRow();
      ++Stored;
    }
  } else {
    bool created = false;
    source.SetIndexName(source.FindOrCreateIndex(FTopOrderFields, FTopOrderDirections, FTopOrderCases, created));
  }
  FTopOrderFields.clear();
  FTopOrderDirections.clear();
  FTopOrderCases.clear();
  return usable;
}

// Whether the current row is not among those stored so far. KeyDecides
// tells whether the seen keys alone decided it: every row stored so far
// has its key there, and its values are integers of their columns' own
// types or texts that may decide (TFillDistinct), equal exactly when their
// bytes are.
bool TVldAO::IsNewDistinctRow(TFillDistinct& Distinct, bool& KeyDecides) {
  if (Distinct.OneInteger) {
    const TFillDistinct::TInPlace& in = Distinct.InPlace[0];
    const bool sideNull = (in.Side == FLeft.get() && FLeftSideNull) || (in.Side == FRight.get() && FRightSideNull);
    int64_t number = 0;
    const bool null =
        sideNull || (in.DataSet->Bof() && in.DataSet->Eof()) || !in.DataSet->ReadIntegerField(in.Field, number);
    KeyDecides = Distinct.SeenIntegers.Bytes() < kDistinctKeyBytes;
    if (null) return !std::exchange(Distinct.SeenNull, true);
    if (KeyDecides) return Distinct.SeenIntegers.Insert(number);
    return !Distinct.SeenIntegers.Contains(number);
  }
  std::string& key = Distinct.Key;
  KeyDecides = Distinct.SeenBytes < kDistinctKeyBytes;
  key.clear();
  for (size_t k = 0; k < FDistinctFields.size(); ++k) {
    if (TFillDistinct::TInPlace& in = Distinct.InPlace[k]; in.DataSet) {
      const bool sideNull = (in.Side == FLeft.get() && FLeftSideNull) || (in.Side == FRight.get() && FRightSideNull);
      const bool empty = sideNull || (in.DataSet->Bof() && in.DataSet->Eof());
      if (in.Text.Valid) {
        const char* text = nullptr;
        int32_t length = 0;
        if (empty || !in.DataSet->ReadTextField(in.Text, text, length)) {
          // A null is left to the index.
          KeyDecides = false;
          key.push_back('\0');
        } else {
          if (in.TextMayDecide && !IsAsciiAlnumText(std::string_view(text, static_cast<size_t>(length))))
            in.TextMayDecide = false;  // for good: it may equal a later text
          if (!in.TextMayDecide || length == 0) KeyDecides = false;
          key.push_back('\2');
          key.append(reinterpret_cast<const char*>(&length), sizeof length);
          key.append(text, static_cast<size_t>(length));
        }
        continue;
      }
      int64_t number = 0;
      if (empty || !in.DataSet->ReadIntegerField(in.Field, number)) {
        key.push_back('\0');
      } else {
        key.push_back('\1');
        key.push_back(static_cast<char>(in.Field.Type));
        key.append(reinterpret_cast<const char*>(&number), sizeof number);
      }
      continue;
    }
    TVldVariant& value = Distinct.Value;
    value.SetNull();
    GetFieldValue(value, FDistinctFields[k], false, true);
    if (!value.GetIsNull() && (value.GetDataType() != Distinct.Types[k] || !IsIntegerFieldType(Distinct.Types[k])))
      KeyDecides = false;
    AppendKeyBytes(key, value);
  }
  // The bytes of the row before (also beyond what the seen keys
  // hold) or of any row seen: a duplicate under any collation.
  bool fresh = !Distinct.HavePrevious || key != Distinct.PreviousKey;
  if (fresh) {
    if (Distinct.SeenBytes < kDistinctKeyBytes) {
      // One lookup both tells a key seen and keeps a new one.
      fresh = Distinct.Seen.Insert(key);
      if (fresh) Distinct.SeenBytes += key.size() + sizeof(void*) * 4;
    } else {
      fresh = !Distinct.Seen.Contains(key);
    }
  }
  // The next row compares with this one's key, handed over uncopied.
  std::swap(Distinct.PreviousKey, key);
  Distinct.HavePrevious = true;
  return fresh;
}

void TVldAO::FillTableForMaterialize() {
  TVldTable& table = *FResultTable;
  // Rows go straight to the table's cursor unless a column is a BLOB,
  // whose value an expression hands over through a BLOB stream of the
  // data set's insert state.
  bool direct = true;
  for (const TVldFieldLink& link : FFieldLinks)
    if (!link.Hidden && IsBLOBFieldType(link.FieldType)) direct = false;
  if (direct) table.BeginAppendRows();
  platform::TFinally endAppend([&] {
    if (direct) table.EndAppendRows();
  });
  const std::vector<TFillColumn> columns = PlanFillColumns(table);
  TFillDistinct distinct;
  PlanFillDistinct(distinct, columns);
  FResultInStoreOrder = false;
  TFillSort sort;
  PlanFillSort(table, direct, sort);
  int64_t row = 0, stored = 0;
  // A table whose filter pins a unique key has no row after the first:
  // none is searched for.
  TVldAO* left = FLeft.get();
  const bool single = left && !FRight && typeid(*left) == typeid(TVldAOTable) &&
                      static_cast<TVldAOTable*>(left)->AtMostOneRow();
  bool stop = false;
  const auto advance = [&] {
    if (single) stop = true;
    else Next();
  };
  const bool copiedWhole = direct && AppendInputWhole(table, columns, single);
  const bool bytesOnly =
      direct && !copiedWhole && !single && !FFilter && !FDistinct && FTopRowCount == -1 &&
      FTopFirstRow <= 1 && !columns.empty() &&
      std::all_of(columns.begin(), columns.end(), [](const TFillColumn& C) { return C.DataSet && C.Copy.Bytes; });
  if (bytesOnly) stored += AppendBytesOnlyRows(table, columns);
  const bool keptTop = !FTopOrderFields.empty() && AppendTopInStoreOrder(table, columns, direct, single, stored);
  for (bytesOnly || keptTop ? void() : First(); !bytesOnly && !keptTop && !copiedWhole && !stop && !GetEof();
       advance()) {
    ++row;
    if (FTopRowCount != -1 && stored >= FTopRowCount) break;
    if (FTopFirstRow != -1 && row < FTopFirstRow) continue;
    if (FFilter && !FFilter->GetResult()) continue;
    bool keyDecides = false;
    if (FDistinct && !IsNewDistinctRow(distinct, keyDecides)) continue;
    if (direct) table.StartAppendedRow();
    else table.Append();
    CopyFillColumns(table, columns, direct);
    if (!FDistinct || keyDecides || table.AppendedRowIsUnique()) {
      if (direct) table.PostAppendedRow();
      else table.Post();
      ++stored;
    } else if (!direct) {
      table.Cancel();
    }
  }
  if (sort.Sorting) SortAppendedRows(table, sort, stored);
  if (direct) {
    direct = false;
    table.EndAppendRows();
  }
  if (FTopRowCount >= 0) FTopRowCount = -1;
}

namespace {

// Whether the table already shows the projection's columns, in its order
// and under its names: projecting it would only open it again.
bool ShowsAsProjected(TVldTable& Table, const TVldStringList& Names, const TVldStringList& DisplayNames) {
  const TVldAdvFieldDefs& defs = Table.AdvFieldDefs();
  if (defs.GetCount() != static_cast<int32_t>(Names.size())) return false;
  for (size_t i = 0; i < Names.size(); ++i) {
    const std::string& name = defs.GetDef(static_cast<int32_t>(i))->Name;
    if (name != Names[i] || (!DisplayNames[i].empty() && DisplayNames[i] != name)) return false;
  }
  return true;
}

}  // namespace

void TVldAO::FinalizeMaterialize(TVldStringList& Names, TVldStringList& DisplayNames) {
  TVldTable& table = *FResultTable;
  if (HasIndexFields() && FTopRowCount == -1 && !FDistinct && table.GetIndexName().empty() && !FResultInStoreOrder) {
    for (std::string& field : FIndexFields) {
      for (const TVldFieldLink& link : FFieldLinks)
        if (!link.DisplayName.empty() && SameName(link.DisplayName, field) && !link.Hidden) {
          field = link.Name;
          break;
        }
    }
    bool created = false;
    table.SetIndexName(table.FindOrCreateIndex(FIndexFields, FIndexDirections, FIndexCase, created));
  }
  // A result refilled in place shows its projection already.
  if (!FRefillInPlace && FVisible.GetCount() > 0 && !ShowsAsProjected(table, Names, DisplayNames)) {
    table.ApplyProjection(Names, DisplayNames);
    FResultProjected = true;
  }
  FRefillInPlace = false;
  if (FKeepForRunAgain) {
    // The next run fills the result from the inputs through these links
    // again; the result's own links are copies without the expressions.
    FLinksBeforeMaterialize = std::move(FFieldLinks);
    FFieldLinks.clear();
    for (const TVldFieldLink& before : FLinksBeforeMaterialize) {
      TVldFieldLink& link = FFieldLinks.emplace_back();
      link.Name = before.Name;
      link.DisplayName = before.DisplayName;
      link.FieldType = before.FieldType;
      link.Precision = before.Precision;
      link.Size = before.Size;
      link.BlobCompressionAlgorithm = before.BlobCompressionAlgorithm;
      link.BlobCompressionMode = before.BlobCompressionMode;
      link.BlobBlockSize = before.BlobBlockSize;
      link.Hidden = before.Hidden;
      link.IsAggregated = before.IsAggregated;
    }
  }
  int32_t column = 0;
  for (TVldFieldLink& link : FFieldLinks) {
    if (link.Hidden) {
      // Its source is gone with the inputs: reading it is an error.
      link.SourceAO = nullptr;
      link.SourceDataSet = nullptr;
      link.IsExpression = false;
      link.Expression.reset();
      continue;
    }
    link.SourceAO = nullptr;
    link.SourceDataSet = &table;
    link.FieldNo = column++;
    link.IsExpression = false;
    link.Expression.reset();
  }
  FMaterialized = true;
  if (FIsGrouping) FreeGroupingCopy();
  if (FKeepForRunAgain) return;
  if (FKeepInputLocks && FLeft) KeepLocksOf(*FLeft);
  if (FKeepInputLocks && FRight) KeepLocksOf(*FRight);
  FLeft.reset();
  FRight.reset();
}

// --- running again ------------------------------------------------------------------------------

namespace {

// The operators whose state Execute sets up from scratch: a table (its
// filter is bound again) and a table expression over one input.
bool RunsAgainAsBuilt(const TVldAO& Operator) {
  return typeid(Operator) == typeid(TVldAOTable) || typeid(Operator) == typeid(TVldAOTableExpr);
}

}  // namespace

void TVldAO::KeepForRunAgain() {
  FKeepForRunAgain = true;
  if (FLeft) FLeft->KeepForRunAgain();
  if (FRight) FRight->KeepForRunAgain();
}

bool TVldAO::ResetForRunAgain() {
  const std::function<bool(const TVldAO&)> ready = [&](const TVldAO& Operator) {
    if (!Operator.FKeepForRunAgain || !Operator.FExecuted || !RunsAgainAsBuilt(Operator) || Operator.FDistinct ||
        Operator.FTopRowCount != -1 || Operator.FRight || !Operator.FIntoTableName.empty())
      return false;
    if (!Operator.FIsTable) {
      // A result whose cursor is lent out is still read by the caller.
      if (!Operator.FMaterialized || !Operator.FLeft || !Operator.FResultIsTemporary || !Operator.FResultTable ||
          !Operator.FResultTable->GetHandle() || Operator.FLinksBeforeMaterialize.empty())
        return false;
    }
    return !Operator.FLeft || ready(*Operator.FLeft);
  };
  if (!ready(*this)) return false;
  for (TVldAO* node = this; node; node = node->FLeft.get()) {
    node->FExecuted = false;
    if (node->FIsTable) continue;
    // A result without an index stays open with its columns, only its
    // rows go: opening a table costs more than a small result. A sorted
    // one is made anew: its index built in one pass after the fill costs
    // less than keeping it up row by row.
    TVldLocalCursor* handle = node->FResultTable->GetHandle();
    TVldTableData* data = handle ? handle->GetTableData() : nullptr;
    if (!node->FResultShape.empty() && !node->FResultProjected && node->FResultTable->GetIndexName().empty() &&
        node->FResultTable->AdvIndexDefs().GetCount() == 0 &&
        (dynamic_cast<TVldTemporaryTableData*>(data) || dynamic_cast<TVldMemoryTableData*>(data))) {
      data->EmptyTable(handle);
      node->FRefillInPlace = true;
      node->FFieldLinks = std::move(node->FLinksBeforeMaterialize);
      node->FLinksBeforeMaterialize.clear();
      node->FMaterialized = false;
      continue;
    }
    // The last result, emptied, serves again where its columns allow
    // (a sorted result has an index of its own: a new table then).
    std::string shape;
    std::unique_ptr<TVldTable> previous = node->TakeResultTable(shape);
    node->FreeResultTable();
    node->FResultIsTemporary = false;
    node->FResultShape.clear();
    node->FResultTable = std::make_unique<TVldTable>(nullptr);
    TVldTable* source = node->FLeft->FResultTable.get();
    if (source && !source->GetSessionName().empty()) node->FResultTable->SetSessionName(source->GetSessionName());
    if (previous) node->OfferResultTable(std::move(previous), std::move(shape));
    node->FFieldLinks = std::move(node->FLinksBeforeMaterialize);
    node->FLinksBeforeMaterialize.clear();
    node->FMaterialized = false;
  }
  return true;
}

}  // namespace valdrin
