// The optimiser's rearrangements of a condition: AND trees flattened and
// merged, parts handed to the relational operators that can evaluate them,
// equalities between two inputs turned into join fields, and the index scan
// conditions a table's search chooses from. Every step moves nodes of the
// tree; none copies one.

#include <algorithm>
#include <cstring>
#include <utility>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexprcommon.h"
#include "valdrin/sql/expression/vldexpressions.h"
#include "valdrin/sql/expression/vldselectlist.h"
#include "valdrin/storage/vldbaseengine.h"

namespace valdrin {

namespace {

bool IsAndNode(const TVldExprNode* Node) {
  return Node && Node->Operator == doAND && dynamic_cast<const TVldExprNodeBoolean*>(Node);
}

TVldExprNodeField* InnerField(const TVldExprNode* Node) {
  TVldExprNodeField* field = Node ? const_cast<TVldExprNode*>(Node)->AsField() : nullptr;
  return field && !field->IsOuterReference ? field : nullptr;
}

bool IsCaseFunction(const TVldExprNode* Node) {
  return Node && (Node->Operator == doUPPER || Node->Operator == doLOWER) &&
         dynamic_cast<const TVldExprNodeStringFunction*>(Node) && !Node->Operands.empty();
}

// The field an index column would have to be: the node itself, or the
// field inside an UPPER or LOWER.
TVldExprNodeField* IndexFieldOf(const TVldExprNode* Node) {
  if (TVldExprNodeField* field = InnerField(Node)) return field;
  if (IsCaseFunction(Node)) return InnerField(Node->Operands[0].get());
  return nullptr;
}

// The name of the table field the node reads; the name written in the
// text only while the node is unbound.
std::string TableFieldName(const TVldExprNodeField& Field) {
  if (Field.Cursor && Field.Cursor->TableFieldDefs && Field.FieldNo >= 0 &&
      Field.FieldNo < Field.Cursor->TableFieldDefs->GetCount())
    return Field.Cursor->TableFieldDefs->GetFieldDef(Field.FieldNo)->Name;
  return Field.FieldName;
}

// The field is the index's column Column (names compared ignoring case),
// and for the first column the index is one the session may use: a
// temporary index serves only the session that made it.
bool IsIndexColumn(const TVldExprNodeField& Field, int32_t Column, int32_t SessionID, const TVldIndexDef& IndexDef,
                   const TVldCursor* TableCursor) {
  if (TableCursor && Field.Cursor != TableCursor) return false;
  if (Column < 0 || Column >= IndexDef.GetColumnCount()) return false;
  if (UpperAnsiText(TableFieldName(Field)) != UpperAnsiText(IndexDef.GetIndexColumn(Column)->FieldName)) return false;
  if (Column == 0 && IndexDef.IsTemporary && IndexDef.SessionID != SessionID) return false;
  return true;
}

// A key value means what the comparison means only when the comparison
// compares as the field's own type does: a number with a number field, a
// text with a text field, a date or a text with a date field.
bool ComparesAsFieldType(TVldBaseFieldType Field, TVldBaseFieldType Key) {
  const auto number = [](TVldBaseFieldType t) { return IsIntegerFieldType(t) || IsFloatFieldType(t) || t == bftCurrency; };
  if (IsStringFieldType(Field)) return IsStringFieldType(Key);
  if (number(Field)) return number(Key);
  if (IsDateTimeFieldType(Field)) return IsDateTimeFieldType(Key) || IsStringFieldType(Key);
  if (Field == bftLogical) return Key == bftLogical;
  return false;
}

// The value stored in the field reads back as the same value: 5.5 in an
// integer field, a time of day in a date field or a text too long for the
// field would make the index find other records than the comparison.
// Writes Value into the field of Buffer (a record buffer of the field's
// cursor): whether it reads back as the same value.
bool WriteKeepsValue(const TVldExprNodeField& Field, const TVldVariant& Value, void* Buffer) {
  TVldCursor& cursor = *Field.Cursor;
  const TVldFieldDef& def = *cursor.TableFieldDefs->GetFieldDef(Field.FieldNo);
  try {
    // A signed integer into a plain signed integer column, the usual key of
    // a query run again for each row, goes in as it is when it fits.
    const TVldBaseFieldType type = Value.GetDataType();
    const bool plainColumn = def.AdvancedType != aftShortint && def.AdvancedType != aftCardinal &&
                             ((def.BaseType == bftSignedInt32 && def.MemorySize == 4) ||
                              (def.BaseType == bftSignedInt64 && def.MemorySize == 8));
    if (!Value.GetIsNull() && (type == bftSignedInt32 || type == bftSignedInt64) && plainColumn) {
      const int64_t value = type == bftSignedInt32 ? Value.GetDataAsSignedInt32() : Value.GetDataAsSignedInt64();
      if (def.BaseType == bftSignedInt64) {
        SetFieldData(Field.FieldNo, *cursor.TableFieldDefs, &value, Buffer);
        return true;
      }
      if (value < INT32_MIN || value > INT32_MAX) return false;
      const auto narrow = static_cast<int32_t>(value);
      SetFieldData(Field.FieldNo, *cursor.TableFieldDefs, &narrow, Buffer);
      return true;
    }
    TVldVariant copy;
    copy.Assign(Value, true);
    cursor.SetFieldValue(copy, Field.FieldNo, true, Buffer);
    TVldVariant back;
    back.SetData(static_cast<uint8_t*>(Buffer) + def.MemoryOffset, def.MemorySize, def.BaseType, false);
    return back.Compare(Value, true, false, false) == cmprEqual;
  } catch (const EVldException&) {
    return false;
  }
}

bool FieldKeepsValue(const TVldExprNodeField& Field, const TVldVariant& Value) {
  TVldCursor& cursor = *Field.Cursor;
  void* buffer = cursor.AllocateRecordBuffer();
  const bool same = WriteKeepsValue(Field, Value, buffer);
  cursor.FreeRecordBuffer(buffer);
  return same;
}

int32_t TextLength(const TVldVariant& Value) {
  if (Value.IsWideStringDataType()) return static_cast<int32_t>(WideTextOf(Value).size());
  return static_cast<int32_t>(AnsiTextOf(Value).size());
}

TVldSearchCondition SearchConditionOf(TVldDataOperator Operator, bool Descending) {
  switch (Operator) {
    case doEQ:
      return scEqual;
    case doGT:
      return Descending ? scLower : scGreater;
    case doLT:
      return Descending ? scGreater : scLower;
    case doGE:
      return Descending ? scLowerEqual : scGreaterEqual;
    case doLE:
      return Descending ? scGreaterEqual : scLowerEqual;
    default:
      return scNone;
  }
}

// A new condition on the index whose key buffer has the layout of the
// field's cursor.
void StartCondition(TVldScanSearchCondition& Condition, TVldCursor& Cursor, const TVldIndexDef& IndexDef,
                    TVldSearchCondition Kind, bool Partial) {
  Condition.SearchCondition = Kind;
  Condition.KeyRecordBuffer = Cursor.AllocateRecordBuffer();
  Condition.KeyRecordBufferSize = Cursor.RecordBufferSize;
  Condition.KeyFieldCount = 0;
  Condition.IndexID = IndexDef.ObjectID;
  Condition.CreatedFromExpression = true;
  Condition.PartialKey = Partial;
}

bool NodeInCondition(const TVldScanSearchCondition& Condition, const TVldExprNode* Node) {
  return std::find(Condition.ExtractedNodes.begin(), Condition.ExtractedNodes.end(), Node) !=
         Condition.ExtractedNodes.end();
}

// A node two conditions bound together: BETWEEN, and a comparison up to a
// key whose range needs its lower bound above the nulls.
bool IsTwoHalvesNode(const TVldExpressionNode* Node) {
  return Node && static_cast<const TVldExprNode*>(Node)->HasTwoHalves();
}

// Takes Node out of the AND tree under Parent (not freed); true when found.
bool ReleaseFromAndTree(TVldExprNode& Parent, const TVldExpressionNode* Node) {
  auto& operands = Parent.Operands;
  for (auto it = operands.begin(); it != operands.end(); ++it) {
    if (it->get() == Node) {
      (void)it->release();
      operands.erase(it);
      return true;
    }
  }
  for (auto& operand : operands)
    if (IsAndNode(operand.get()) && ReleaseFromAndTree(*operand, Node)) return true;
  return false;
}

}  // namespace

// --- Node roles and the key buffer -------------------------------------------------------------

bool TVldExprNode::CanUseNodeAsField(const TVldExprNode* Node) { return IndexFieldOf(Node) != nullptr; }

bool TVldExprNode::CanUseNodeAsConst(const TVldExprNode* Node) {
  if (!Node) return false;
  if (Node->IsConstant()) return true;
  const TVldExprNodeField* field = const_cast<TVldExprNode*>(Node)->AsField();
  return field && field->IsOuterReference;
}

void TVldExprNode::FillScanCondition(const TVldVariant& KeyValue, TVldCursor* Cursor,
                                     TVldScanSearchCondition& Condition, TVldExpression* Expression,
                                     int32_t FieldNo, TVldExprNode* ValueNode) {
  Condition.PredicateNodes.push_back(this);
  Condition.ValueNodes.push_back(ValueNode);
  // Writing converts the value in place, so the node's own value is not
  // handed over.
  TVldVariant copy;
  copy.Assign(KeyValue, true);
  Cursor->SetFieldValue(copy, FieldNo, true, Condition.KeyRecordBuffer);
  ++Condition.KeyFieldCount;
  Condition.SourceExpressions.push_back(Expression);
  Condition.ExtractedNodes.push_back(this);
}

bool TVldExprNode::CanUseIndex(int32_t, TVldSearchCondition, int32_t, const TVldIndexDef&, const TVldCursor*) {
  return false;
}

void TVldExprNode::AddAsIndexScanCondition(TVldScanSearchConditionArray&, const TVldIndexDef&, TVldExpression*) {}

void TVldExprNode::ExtendIndexScanCondition(TVldScanSearchCondition&, const TVldIndexDef&, TVldExpression*) {}

bool TVldExprNode::IsJoinCondition(TVldRelationalOperator*, TVldRelationalOperator*) { return false; }

// --- Comparisons ----------------------------------------------------------------------------------

void TVldExprNodeComparison::GetFieldAndConstNodes(TVldExprNodeField*& Field, TVldExprNode*& Const,
                                                   bool* FieldIsSecond) {
  Field = nullptr;
  Const = nullptr;
  if (Quantifier != qUNDEFINED || Operands.size() != 2) return;
  TVldExprNode* fieldSide = nullptr;
  bool second = false;
  for (size_t i = 0; i < 2; ++i) {
    TVldExprNode* operand = Operands[i].get();
    if (CanUseNodeAsField(operand)) {
      fieldSide = operand;
      second = i == 1;
    }
    if (CanUseNodeAsConst(operand)) Const = operand;
  }
  if (!fieldSide || !Const) {
    Const = nullptr;
    return;
  }
  if (IsCaseFunction(fieldSide)) {
    // UPPER(Name) = 'SMITH' holds for every case of smith, which is what a
    // case-insensitive index finds; 'Smith' is no value UPPER can give.
    const auto* constant = dynamic_cast<const TVldExprNodeConst*>(Const);
    const bool sameCase =
        constant && (fieldSide->Operator == doUPPER ? constant->IsUpperCase() : constant->IsLowerCase());
    if (!sameCase) {
      Const = nullptr;
      return;
    }
    CaseInsensitive = true;
  }
  Field = IndexFieldOf(fieldSide);
  if (FieldIsSecond) *FieldIsSecond = second;
}

bool TVldExprNodeComparison::CanUseIndex(int32_t Column, TVldSearchCondition SoFar, int32_t SessionID,
                                         const TVldIndexDef& IndexDef, const TVldCursor* TableCursor) {
  TVldExprNodeField* field = nullptr;
  TVldExprNode* constant = nullptr;
  GetFieldAndConstNodes(field, constant);
  if (!field || !constant) return false;
  if (!IsIndexColumn(*field, Column, SessionID, IndexDef, TableCursor)) return false;
  if (IsBLOBFieldType(field->BaseType)) return false;
  const bool text = IsStringFieldType(field->BaseType);
  if (text && IndexDef.GetIndexColumn(Column)->CaseInsensitive != CaseInsensitive) return false;
  if (PartialCompare) return false;
  if (Operator != doEQ && Operator != doGT && Operator != doLT && Operator != doGE && Operator != doLE) return false;
  if (Column > 0 && (SoFar != scEqual || Operator != doEQ)) return false;
  if (!field->Cursor) return true;  // AddAsIndexScanCondition reports it
  const TVldVariant& value = *constant->GetDataValue();
  if (value.GetIsNull()) return !NullsUnknown;  // a null that equals nothing finds nothing either
  if (text && value.IsStringDataType() && TextLength(value) >= field->DataSize) return false;
  return ComparesAsFieldType(field->BaseType, value.GetDataType()) && FieldKeepsValue(*field, value);
}

void TVldExprNodeComparison::AddAsIndexScanCondition(TVldScanSearchConditionArray& List, const TVldIndexDef& IndexDef,
                                                     TVldExpression* Expression) {
  TVldExprNodeField* field = nullptr;
  TVldExprNode* constant = nullptr;
  bool second = false;
  GetFieldAndConstNodes(field, constant, &second);
  if (!field || !constant) throw EVldException(err::ScanOperandNil, "Pointer is nil");
  if (!field->Cursor) throw EVldException(err::ScanFieldCursorNil, "Pointer is nil");
  if (IndexDef.GetColumnCount() == 0) throw EVldException(err::ScanIndexInvalid, "Invalid index for search");
  const TVldDataOperator op = second ? ReverseComparisonOperator(Operator) : Operator;
  const bool descending = IndexDef.GetIndexColumn(0)->Descending;
  if (NullsUnknown && (op == doLT || op == doLE)) {
    SplitAboveNulls = true;
    // Nulls sort first, so the index range from the start up to the key
    // holds the null fields, which this comparison rejects. A lower bound
    // just above the null key (as IS NOT NULL makes it) goes first: both
    // halves name the node, which leaves the expression only when the
    // range is made of the two together, and no record is read to test it.
    TVldScanSearchCondition aboveNulls(false);
    StartCondition(aboveNulls, *field->Cursor, IndexDef, descending ? scLower : scGreater, false);
    FillScanCondition(TVldVariant(), field->Cursor, aboveNulls, Expression, field->FieldNo);
    List.AddCondition(aboveNulls);
  }
  TVldScanSearchCondition condition(false);
  StartCondition(condition, *field->Cursor, IndexDef, SearchConditionOf(op, descending), PartialCompare);
  FillScanCondition(*constant->GetDataValue(), field->Cursor, condition, Expression, field->FieldNo, constant);
  List.AddCondition(condition);
}

void TVldExprNodeComparison::ExtendIndexScanCondition(TVldScanSearchCondition& Condition, const TVldIndexDef&,
                                                      TVldExpression* Expression) {
  TVldExprNodeField* field = nullptr;
  TVldExprNode* constant = nullptr;
  GetFieldAndConstNodes(field, constant);
  if (!field || !constant) throw EVldException(err::ScanOperandNil, "Pointer is nil");
  if (!field->Cursor) throw EVldException(err::ScanFieldCursorNil, "Pointer is nil");
  FillScanCondition(*constant->GetDataValue(), field->Cursor, Condition, Expression, field->FieldNo, constant);
}

bool TVldExprNodeComparison::IsJoinCondition(TVldRelationalOperator* Left, TVldRelationalOperator* Right) {
  if (Operator != doEQ || Quantifier != qUNDEFINED || Operands.size() != 2 || !Left || !Right) return false;
  TVldExprNodeField* first = InnerField(Operands[0].get());
  TVldExprNodeField* second = InnerField(Operands[1].get());
  if (!first || !second) return false;
  // 0: in neither input, 1: in the left one, 2: in the right one.
  const auto side = [&](TVldExprNodeField& Field, int32_t Code) {
    const bool left = Left->FieldExists(Field.FieldName, Field.TableName, true, nullptr, false, false) > 0;
    const bool right = Right->FieldExists(Field.FieldName, Field.TableName, true, nullptr, false, false) > 0;
    if (left && right) throw EVldException(Code, "Ambiguous field reference to '%s'", {Field.FieldName});
    return left ? 1 : right ? 2 : 0;
  };
  const int firstSide = side(*first, err::JoinFirstSide);
  const int secondSide = side(*second, err::JoinSecondSide);
  return firstSide != 0 && secondSide != 0 && firstSide != secondSide;
}

// --- BETWEEN -----------------------------------------------------------------------------------------

namespace {

// A bound of x BETWEEN lower AND upper that can start or end a range of
// the index: a constant (or outer) value that compares as the field does
// and that the field would store unchanged. A null bound gives no range:
// the predicate is unknown for every record then.
bool BetweenBoundUsable(const TVldExprNodeField& Field, TVldExprNode& Bound) {
  if (!TVldExprNode::CanUseNodeAsConst(&Bound)) return false;
  if (!Field.Cursor) return true;
  const TVldVariant& value = *Bound.GetDataValue();
  if (value.GetIsNull()) return false;
  if (IsStringFieldType(Field.BaseType) && value.IsStringDataType() && TextLength(value) >= Field.DataSize)
    return false;
  return ComparesAsFieldType(Field.BaseType, value.GetDataType()) && FieldKeepsValue(Field, value);
}

}  // namespace

bool TVldExprNodeBoolean::BetweenCanUseIndex(int32_t Column, int32_t SessionID, const TVldIndexDef& IndexDef,
                                             const TVldCursor* TableCursor) {
  if (Operator != doBETWEEN || Operands.size() != 3 || Column != 0) return false;
  TVldExprNodeField* field = InnerField(Operands[0].get());
  if (!field || !IsIndexColumn(*field, Column, SessionID, IndexDef, TableCursor)) return false;
  if (IsBLOBFieldType(field->BaseType)) return false;
  // BETWEEN compares text ignoring case, as only a case-insensitive index
  // orders it.
  if (IsStringFieldType(field->BaseType) && !IndexDef.GetIndexColumn(Column)->CaseInsensitive) return false;
  return BetweenBoundUsable(*field, *Operands[1]) || BetweenBoundUsable(*field, *Operands[2]);
}

void TVldExprNodeBoolean::AddBetweenAsIndexScanConditions(TVldScanSearchConditionArray& List,
                                                          const TVldIndexDef& IndexDef, TVldExpression* Expression) {
  TVldExprNodeField* field = Operands.size() == 3 ? InnerField(Operands[0].get()) : nullptr;
  if (!field || !field->Cursor) throw EVldException(err::ScanExtendFieldNil, "Pointer is nil");
  if (IndexDef.GetColumnCount() == 0) throw EVldException(err::ScanExtendIndexInvalid, "Invalid index for search");
  const bool descending = IndexDef.GetIndexColumn(0)->Descending;
  const std::pair<TVldExprNode*, TVldDataOperator> bounds[2] = {{Operands[1].get(), doGE},
                                                                {Operands[2].get(), doLE}};
  // With both bounds in the key and a field that is no text, a range
  // between the two halves holds exactly the records the predicate accepts
  // (a null key lies below the lower bound): both halves name the node,
  // which leaves the expression only when both are chosen together.
  const bool whole = !IsStringFieldType(field->BaseType) && BetweenBoundUsable(*field, *Operands[1]) &&
                     BetweenBoundUsable(*field, *Operands[2]);
  for (const auto& [bound, op] : bounds) {
    if (!BetweenBoundUsable(*field, *bound)) continue;
    TVldScanSearchCondition condition(false);
    StartCondition(condition, *field->Cursor, IndexDef, SearchConditionOf(op, descending), false);
    FillScanCondition(*bound->GetDataValue(), field->Cursor, condition, Expression, field->FieldNo, bound);
    if (!whole) {
      // Half of the predicate alone: the node stays in its expression and
      // tests every record the range gives.
      condition.SourceExpressions.clear();
      condition.ExtractedNodes.clear();
    }
    List.AddCondition(condition);
  }
}

// --- IS NULL and IS NOT NULL ------------------------------------------------------------------------

bool TVldExprNodeBoolean::CanUseIndex(int32_t Column, TVldSearchCondition SoFar, int32_t SessionID,
                                      const TVldIndexDef& IndexDef, const TVldCursor* TableCursor) {
  if (Operator == doBETWEEN) return BetweenCanUseIndex(Column, SessionID, IndexDef, TableCursor);
  if ((Operator != doISNULL && Operator != doISNOTNULL) || Operands.empty()) return false;
  TVldExprNodeField* field = IndexFieldOf(Operands[0].get());
  if (!field || !IsIndexColumn(*field, Column, SessionID, IndexDef, TableCursor)) return false;
  return Column == 0 || (Operator == doISNULL && SoFar == scEqual);
}

void TVldExprNodeBoolean::AddAsIndexScanCondition(TVldScanSearchConditionArray& List, const TVldIndexDef& IndexDef,
                                                  TVldExpression* Expression) {
  if (Operator == doBETWEEN) {
    AddBetweenAsIndexScanConditions(List, IndexDef, Expression);
    return;
  }
  TVldExprNodeField* field = Operands.empty() ? nullptr : IndexFieldOf(Operands[0].get());
  if (!field || !field->Cursor) throw EVldException(err::ScanExtendFieldNil, "Pointer is nil");
  if (IndexDef.GetColumnCount() == 0) throw EVldException(err::ScanExtendIndexInvalid, "Invalid index for search");
  // Nulls sort lowest: IS NOT NULL is everything above a null key.
  const bool descending = IndexDef.GetIndexColumn(0)->Descending;
  const TVldSearchCondition kind = Operator == doISNULL ? scEqual : descending ? scLower : scGreater;
  TVldScanSearchCondition condition(false);
  StartCondition(condition, *field->Cursor, IndexDef, kind, false);
  FillScanCondition(TVldVariant(), field->Cursor, condition, Expression, field->FieldNo);
  List.AddCondition(condition);
}

void TVldExprNodeBoolean::ExtendIndexScanCondition(TVldScanSearchCondition& Condition, const TVldIndexDef&,
                                                   TVldExpression* Expression) {
  TVldExprNodeField* field = Operands.empty() ? nullptr : IndexFieldOf(Operands[0].get());
  if (!field || !field->Cursor) throw EVldException(err::ScanExtendFieldNil, "Pointer is nil");
  FillScanCondition(TVldVariant(), field->Cursor, Condition, Expression, field->FieldNo);
}

namespace vldexpressions {

// --- AND trees ------------------------------------------------------------------------------------

void TVldExpression::AddAndMoveNodesFromExpression(TVldExpression& Other) {
  if (!Other.RootNode) return;
  if (!RootNode) {
    RootNode = std::move(Other.RootNode);
    return;
  }
  if (!IsAndNode(RootNode.get())) {
    auto conjunction = std::make_unique<TVldExprNodeBoolean>(doAND, true, false);
    conjunction->AddOperand(std::move(RootNode));
    RootNode = std::move(conjunction);
  }
  RootNode->AddOperand(std::move(Other.RootNode));
  MoveAndNodesToRoot();
}

void TVldExpression::ApplyFilterParts(TVldRelationalOperator* Operator, TVldRelationalOperator* ParentOperator,
                                      TVldCursor* ParentCursor, bool PushDown, bool Having) {
  if (!Operator) return;
  if (PushDown && !Operator->IsOuterJoin()) {
    // Inputs first, so that each part lands on the lowest operator that
    // can evaluate it.
    if (TVldRelationalOperator* left = Operator->GetLeftInput())
      ApplyFilterParts(left, ParentOperator, ParentCursor, PushDown, Having);
    if (TVldRelationalOperator* right = Operator->GetRightInput())
      ApplyFilterParts(right, ParentOperator, ParentCursor, PushDown, Having);
  }
  if (!RootNode) return;
  std::unique_ptr<TVldExprNode> collected;
  const auto collect = [&collected](std::unique_ptr<TVldExprNode> Part) {
    if (!collected) {
      collected = std::move(Part);
      return;
    }
    if (!IsAndNode(collected.get())) {
      auto conjunction = std::make_unique<TVldExprNodeBoolean>(doAND, true, false);
      conjunction->AddOperand(std::move(collected));
      collected = std::move(conjunction);
    }
    collected->AddOperand(std::move(Part));
  };
  if (IsAndNode(RootNode.get())) {
    auto& parts = RootNode->Operands;
    for (size_t i = 0; i < parts.size();) {
      if (parts[i]->CanBeAssigned(Operator, ParentOperator, Having, ParentCursor)) {
        collect(std::move(parts[i]));
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (parts.empty()) RootNode.reset();
  } else if (RootNode->CanBeAssigned(Operator, ParentOperator, Having, ParentCursor)) {
    collected = std::move(RootNode);
  }
  if (collected) Operator->SetFilter(std::make_unique<TVldExpression>(std::move(collected)));
}

int32_t TVldExpression::ExtractJoinConditions(TVldRelationalOperator* Left, TVldRelationalOperator* Right,
                                              TVldFields& LeftFields, TVldFields& RightFields) {
  if (!RootNode) return 0;
  const auto take = [&](const TVldExprNode& Equality) {
    const auto& first = static_cast<const TVldExprNodeField&>(*Equality.Operands[0]);
    const auto& second = static_cast<const TVldExprNodeField&>(*Equality.Operands[1]);
    LeftFields.Append(first.TableName, first.FieldName);
    RightFields.Append(second.TableName, second.FieldName);
  };
  int32_t pairs = 0;
  if (IsAndNode(RootNode.get())) {
    auto& parts = RootNode->Operands;
    for (size_t i = 0; i < parts.size();) {
      if (parts[i]->IsJoinCondition(Left, Right)) {
        take(*parts[i]);
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
        ++pairs;
      } else {
        ++i;
      }
    }
    if (parts.empty()) RootNode.reset();
  } else if (RootNode->IsJoinCondition(Left, Right)) {
    take(*RootNode);
    RootNode.reset();
    pairs = 1;
  }
  return pairs;
}

// --- Index scan conditions -----------------------------------------------------------------------------

namespace {

bool IsIndexablePredicate(const TVldExprNode* Node) {
  if (dynamic_cast<const TVldExprNodeComparison*>(Node)) return true;
  return (Node->Operator == doISNULL || Node->Operator == doISNOTNULL || Node->Operator == doBETWEEN) &&
         dynamic_cast<const TVldExprNodeBoolean*>(Node);
}

// Visits the predicates the conjunction is made of, through AND nodes of
// any depth; Visit returning true ends the walk.
template <class F>
bool WalkConjunction(TVldExprNode* Node, F&& Visit) {
  if (!Node) return false;
  if (IsIndexablePredicate(Node)) return Visit(Node);
  if (IsAndNode(Node)) {
    for (auto& operand : Node->Operands)
      if (WalkConjunction(operand.get(), Visit)) return true;
  }
  return false;
}

}  // namespace

void TVldExpression::CreateIndexScanConditions(TVldIndexDefs& IndexDefs, TVldScanSearchConditionArray& ScanConditions,
                                               int32_t SessionID) {
  WalkConjunction(RootNode.get(), [&](TVldExprNode* Node) {
    TryCreateIndexScanConditionsFromNode(Node, IndexDefs, SessionID, ScanConditions);
    return false;
  });
}

void TVldExpression::TryCreateIndexScanConditionsFromNode(TVldExprNode* Node, TVldIndexDefs& IndexDefs,
                                                          int32_t SessionID,
                                                          TVldScanSearchConditionArray& ScanConditions) {
  for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
    const TVldIndexDef& def = *IndexDefs.GetIndexDef(i);
    if (Node->CanUseIndex(0, scNone, SessionID, def, Cursor)) Node->AddAsIndexScanCondition(ScanConditions, def, this);
  }
}

bool TVldExpression::ExtendMultiFieldIndexCondition(TVldScanSearchCondition& Condition, TVldIndexDef& IndexDef) {
  return WalkConjunction(RootNode.get(), [&](TVldExprNode* Node) {
    return ExtendMultiFieldIndexConditionFromNode(Node, Condition, IndexDef);
  });
}

bool TVldExpression::ExtendMultiFieldIndexConditionFromNode(TVldExprNode* Node, TVldScanSearchCondition& Condition,
                                                            TVldIndexDef& IndexDef) {
  if (Condition.KeyFieldCount >= IndexDef.GetColumnCount()) return false;
  // A node already in the condition would be taken out of the tree twice
  // and given back twice.
  if (NodeInCondition(Condition, Node)) return false;
  if (!Node->CanUseIndex(Condition.KeyFieldCount, Condition.SearchCondition, -1, IndexDef, Cursor)) return false;
  Node->ExtendIndexScanCondition(Condition, IndexDef, this);
  return true;
}

void TVldExpression::RemoveExtractedNodes(TVldScanSearchConditionArray& ScanConditions, int32_t First,
                                          int32_t Second) {
  // Runs for every search of a kept plan: the two indexes need no list.
  const int32_t indexes[2] = {First, Second};
  const int32_t indexCount = Second != First ? 2 : 1;
  const auto valid = [&](int32_t Index) { return Index >= 0 && Index < ScanConditions.GetCount(); };
  for (int32_t n = 0; n < indexCount; ++n) {
    const int32_t index = indexes[n];
    if (!valid(index)) continue;
    TVldScanSearchCondition& condition = *ScanConditions.GetItem(index);
    const size_t count = std::min(condition.SourceExpressions.size(), condition.ExtractedNodes.size());
    for (size_t k = 0; k < count; ++k) {
      if (condition.SourceExpressions[k] != this || !RootNode) continue;
      TVldExpressionNode* node = condition.ExtractedNodes[k];
      // A BETWEEN node, or a comparison up to a key, is tested by the range
      // only when both its halves bound it.
      if (IsTwoHalvesNode(node)) {
        const int32_t other = index == First ? Second : First;
        if (other == index || !valid(other) ||
            !NodeInCondition(*ScanConditions.GetItem(other), static_cast<TVldExprNode*>(node)))
          continue;
      }
      // Taken out, not freed: the search gives the node back afterwards,
      // to the root's operands, wherever in the AND tree it stood.
      if (RootNode.get() == node) {
        (void)RootNode.release();
        continue;
      }
      if (IsAndNode(RootNode.get())) ReleaseFromAndTree(*RootNode, node);
    }
  }
}

bool TVldExpression::RefillIndexScanConditions(TVldScanSearchConditionArray& Conditions) {
  for (int32_t i = 0; i < Conditions.GetCount(); ++i) {
    TVldScanSearchCondition& condition = *Conditions.GetItem(i);
    if (!condition.CreatedFromExpression) continue;
    const size_t columns = static_cast<size_t>(condition.KeyFieldCount);
    if (condition.PredicateNodes.size() != columns || condition.ValueNodes.size() != columns) return false;
    for (size_t k = 0; k < columns; ++k) {
      auto* predicate = static_cast<TVldExprNode*>(condition.PredicateNodes[k]);
      auto* valueNode = static_cast<TVldExprNode*>(condition.ValueNodes[k]);
      // A fixed value (IS NULL) is written once for good.
      if (!valueNode) continue;
      if (!predicate || !RootNode) return false;
      TVldExprNodeField* field = nullptr;
      if (auto* comparison = predicate->AsComparison()) {
        TVldExprNode* constant = nullptr;
        comparison->GetFieldAndConstNodes(field, constant);
        if (constant != valueNode) return false;
      } else if (predicate->Operator == doBETWEEN && predicate->Operands.size() == 3) {
        field = InnerField(predicate->Operands[0].get());
        if (valueNode != predicate->Operands[1].get() && valueNode != predicate->Operands[2].get()) return false;
      }
      // Only a value that gives the same condition as when it was made is
      // written again: no null (which makes another condition or none),
      // and no text, whose case and length decide whether an index serves.
      if (!field || !field->Cursor || IsStringFieldType(field->BaseType) || IsBLOBFieldType(field->BaseType))
        return false;
      const TVldVariant& value = *valueNode->GetDataValue();
      if (value.GetIsNull() || !ComparesAsFieldType(field->BaseType, value.GetDataType())) return false;
      // Written straight into the key, which a value the field does not
      // keep leaves unused: the plan is then made anew.
      if (!condition.KeyRecordBuffer || !WriteKeepsValue(*field, value, condition.KeyRecordBuffer)) return false;
    }
  }
  return true;
}

namespace {

// A value of one of these kinds equals a key of the nested query's
// integers exactly when its whole number does (IN reads it as one).
bool IsWholeNumberType(TVldBaseFieldType Type) {
  switch (Type) {
    case bftSignedInt8: case bftSignedInt16: case bftSignedInt32: case bftSignedInt64:
    case bftUnsignedInt8: case bftUnsignedInt16: case bftUnsignedInt32:
      return true;
    default:
      return false;
  }
}

// Visits the operands of the top-level AND (through AND nodes of any
// depth), or the root alone; Visit returning true ends the walk.
template <class F>
bool WalkAndOperands(TVldExprNode* Node, F&& Visit) {
  if (!Node) return false;
  if (!IsAndNode(Node)) return Visit(Node);
  for (auto& operand : Node->Operands)
    if (WalkAndOperands(operand.get(), Visit)) return true;
  return false;
}

}  // namespace

bool TVldExpression::CreateIndexKeySet(TVldIndexDefs& IndexDefs, int32_t SessionID, TVldIndexKeySet& KeySet) {
  if (!Cursor || !Cursor->TableFieldDefs) return false;
  return WalkAndOperands(RootNode.get(), [&](TVldExprNode* Node) {
    // The record holds only where its field's value is among the keys: a
    // null value, which is in no answer, and a null key, which no value
    // equals, are never looked up.
    if (Node->Operator != doIN || Node->Operands.size() != 2 || !dynamic_cast<TVldExprNodeBoolean*>(Node))
      return false;
    TVldExprNodeField* field = InnerField(Node->Operands[0].get());
    TVldExprNodeSubqueryBase* query = Node->Operands[1] ? Node->Operands[1]->AsSubquery() : nullptr;
    if (!field || !query || field->Cursor != Cursor || !IsWholeNumberType(field->BaseType)) return false;
    if (field->FieldNo < 0 || field->FieldNo >= Cursor->TableFieldDefs->GetCount()) return false;
    // A unique index first, then the one with the fewest columns.
    const TVldIndexDef* chosen = nullptr;
    for (int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
      const TVldIndexDef& def = *IndexDefs.GetIndexDef(i);
      if (!IsIndexColumn(*field, 0, SessionID, def, Cursor)) continue;
      const auto rank = [](const TVldIndexDef& D) { return std::make_pair(!(D.Unique || D.Primary), D.GetColumnCount()); };
      if (!chosen || rank(def) < rank(*chosen)) chosen = &def;
    }
    if (!chosen) return false;
    const std::vector<int64_t>* keys = query->FixedIntegerKeys();
    if (!keys) return false;
    KeySet.IndexID = chosen->ObjectID;
    KeySet.Count = keys->size();
    // A plain 32-bit or 64-bit signed column takes the key as it is when it
    // fits; any other kind of integer goes through a value.
    const TVldFieldDef& def = *Cursor->TableFieldDefs->GetFieldDef(field->FieldNo);
    const bool plain = def.AdvancedType != aftShortint && def.AdvancedType != aftCardinal &&
                       ((def.BaseType == bftSignedInt32 && def.MemorySize == 4) ||
                        (def.BaseType == bftSignedInt64 && def.MemorySize == 8));
    const bool wide = def.BaseType == bftSignedInt64;
    TVldFieldDefs& defs = *Cursor->TableFieldDefs;
    // A plain column that lies inside the record takes each key's bytes
    // where it lies, its place checked here once rather than for every key.
    const int32_t fieldNo = field->FieldNo;
    const int32_t offset = def.MemoryOffset;
    const bool inPlace = plain && def.MemorySize == (wide ? 8 : 4) && offset >= NullFlagsSize(defs.GetCount()) &&
                         int64_t{offset} + def.MemorySize <= Cursor->RecordBufferSize &&
                         int64_t{offset} + def.MemorySize <= defs.GetMemoryRecordBufferSize();
    KeySet.WriteKey = [field, keys, plain, wide, inPlace, fieldNo, offset, &defs](size_t I, void* Key) {
      const int64_t key = (*keys)[I];
      if (I > 0 && (*keys)[I - 1] == key) return false;
      if (inPlace) {
        if (!wide && (key < INT32_MIN || key > INT32_MAX)) return false;
        SetNullFlag(false, fieldNo, Key);
        uint8_t* at = static_cast<uint8_t*>(Key) + offset;
        if (wide) {
          std::memcpy(at, &key, sizeof key);
        } else {
          const auto narrow = static_cast<int32_t>(key);
          std::memcpy(at, &narrow, sizeof narrow);
        }
        return true;
      }
      if (plain) {
        if (wide) {
          SetFieldData(field->FieldNo, defs, &key, Key);
          return true;
        }
        if (key < INT32_MIN || key > INT32_MAX) return false;
        const auto narrow = static_cast<int32_t>(key);
        SetFieldData(field->FieldNo, defs, &narrow, Key);
        return true;
      }
      TVldVariant value;
      value.SetDataAsSignedInt64(key);
      return WriteKeepsValue(*field, value, Key);
    };
    return true;
  });
}

}  // namespace vldexpressions
}  // namespace valdrin
