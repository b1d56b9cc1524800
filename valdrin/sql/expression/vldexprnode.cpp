/*
 * Supplies the base behaviour of expression nodes and the leaves they end in: constants,
 * parameters, fields and system values. The base methods mostly pass a call on to the operands, so
 * one call at the root reaches the whole tree. A field is first bound by name to a relational
 * operator or a cursor, then told which record buffer to read, and after that GetDataValue can be
 * called for each record. CanBeAssigned comes before binding, as it decides whether a field
 * belongs to the outer query. Field values may point straight into the record, which is why other
 * nodes copy them with AssignValueCopy.
 */
#include "valdrin/sql/expression/vldexprnode.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/sql/expression/vldexprcommon.h"

namespace valdrin {

// --- Base ------------------------------------------------------------------------

TVldExprNode::TVldExprNode(bool CaseInsensitiveFlag, bool PartialCompareFlag)
    : CaseInsensitive(CaseInsensitiveFlag), PartialCompare(PartialCompareFlag) {}

TVldExprNode::TVldExprNode(TVldDataOperator Op, bool CaseInsensitiveFlag, bool PartialCompareFlag)
    : Operator(Op), CaseInsensitive(CaseInsensitiveFlag), PartialCompare(PartialCompareFlag) {}

TVldExprNode::TVldExprNode(TVldDataOperator Op, bool CaseInsensitiveFlag, bool PartialCompareFlag,
                           std::unique_ptr<TVldExprNode> Operand1, std::unique_ptr<TVldExprNode> Operand2,
                           std::unique_ptr<TVldExprNode> Operand3)
    : Operator(Op), CaseInsensitive(CaseInsensitiveFlag), PartialCompare(PartialCompareFlag) {
  // Missing operands are skipped and the rest close up, so a third operand given without a second
  // lands at index 1. Nodes with optional arguments go by the size of Operands.
  for (auto* operand : {&Operand1, &Operand2, &Operand3})
    if (*operand) Operands.push_back(std::move(*operand));
}

TVldExprNode::~TVldExprNode() = default;

void TVldExprNode::PatchWideStrings() {
  for (auto& operand : Operands) operand->PatchWideStrings();
}

// Three-valued logic: null is neither true nor false. A caller that wants a condition to hold has
// to compare with tvTrue, as the searched CASE does.
TVldTruth TVldExprNode::GetTruth() {
  const TVldVariant* value = GetDataValue();
  if (value->GetIsNull()) return tvNull;
  return value->GetDataAsBoolean() ? tvTrue : tvFalse;
}

// One aggregated operand anywhere below is enough. A node without operands is not aggregated
// unless its class overrides this.
bool TVldExprNode::IsAggregated() {
  for (auto& operand : Operands)
    if (operand && operand->IsAggregated()) return true;
  return false;
}

void TVldExprNode::Init() {
  for (auto& operand : Operands) operand->Init();
}

void TVldExprNode::Accumulate() {
  for (auto& operand : Operands) operand->Accumulate();
}

void TVldExprNode::AssignAO(TVldRelationalOperator* Op, TVldRelationalOperator* SecondOp, TVldCursor* Cursor) {
  for (auto& operand : Operands) operand->AssignAO(Op, SecondOp, Cursor);
}

void TVldExprNode::AssignCursor(TVldCursor* Cursor, TVldRelationalOperator* Op, TVldCursor* OuterCursor) {
  for (auto& operand : Operands) operand->AssignCursor(Cursor, Op, OuterCursor);
}

// Passes each buffer to all fields below, with Outer telling which cursor it belongs to; the
// fields themselves ignore a buffer that is not meant for them.
void TVldExprNode::AssignCursorBuffer(void* RecordBuffer, bool Outer) {
  for (auto& operand : Operands) operand->AssignCursorBuffer(RecordBuffer, Outer);
}

TVldAdvancedFieldType TVldExprNode::GetDataType() {
  TVldAdvancedFieldType type = aftUnknown;
  for (size_t i = 0; i < Operands.size(); ++i) {
    const TVldAdvancedFieldType operandType = Operands[i]->GetDataType();
    // The first operand sets the type and the others are merged into it from left to right. A node
    // without operands stays at aftUnknown and throws below, so leaf classes need their own
    // version.
    type = i == 0 ? operandType : GetCommonDataType(type, operandType, false);
  }
  if (type == aftUnknown) throw EVldException(err::ExpressionTypeUnknown, "Cannot determine expression type");
  return type;
}

int32_t TVldExprNode::GetDataSize() {
  if (!IsStringFieldType(AdvancedFieldTypeToBaseFieldType(GetDataType()))) return 0;
  // For a text type, + joins like a concatenation, so the operand sizes add up: 10 and 20 give 30.
  // Other operators report 0 here. The sum is kept in 64 bits and capped at INT32_MAX.
  if (Operator != doADD && Operator != doCONCAT && Operator != doCAST) return 0;
  int64_t size = 0;
  for (auto& operand : Operands) size += operand->GetDataSize();
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

bool TVldExprNode::CanBeAssigned(TVldRelationalOperator* Op, TVldRelationalOperator* SecondOp, bool Lookup,
                                 TVldCursor* Cursor) {
  // Stops at the first operand that cannot be bound. Asking has a side effect, as fields note what
  // they found for the later binding; after a false answer the operands behind the failing one
  // have not been asked.
  for (auto& operand : Operands)
    if (!operand->CanBeAssigned(Op, SecondOp, Lookup, Cursor)) return false;
  return true;
}

bool TVldExprNode::CanBeUsedInGroupBy(const std::string& FieldList) {
  for (auto& operand : Operands)
    if (!operand->CanBeUsedInGroupBy(FieldList)) return false;
  return true;
}

// Makes Dest a null of the given type. An owned value of that type is simply set to null; a
// reference is cleared instead, so that Dest lets go of bytes belonging to someone else, such as a
// record buffer.
void SetNullOfType(TVldVariant& Dest, TVldBaseFieldType Type) {
  if (Dest.GetDataType() == Type && !Dest.GetIsReference()) Dest.SetNull();
  else Dest.Clear(Type);
}

// Gives Dest its own copy with the source's type, so it survives a change of the record the source
// may point into. A null source passes on its type as well. The const_cast merely satisfies the
// parameter type of SetData, which is told to copy.
void AssignValueCopy(TVldVariant& Dest, const TVldVariant& Source) {
  if (&Dest == &Source) return;
  if (Source.GetIsNull()) {
    SetNullOfType(Dest, Source.GetDataType());
    return;
  }
  // SetData copies into the buffer Dest owns when it has Source's size.
  Dest.SetData(const_cast<void*>(Source.GetData()), Source.GetDataSize(), Source.GetDataType(), true);
}

namespace {

// An integer of type Type held at Bytes; false for a type that is no
// integer.
bool LoadIntegerOfType(const void* Bytes, TVldBaseFieldType Type, int64_t& Number) {
  // The caller must make sure that Bytes holds the full width of Type. The signed cases extend the
  // sign and the unsigned ones fill with zeros: the byte 0xFF gives -1 or 255. Copying into a
  // local of the exact type also avoids any demand on alignment.
  switch (Type) {
    case bftSignedInt8: {
      int8_t v;
      std::memcpy(&v, Bytes, sizeof v);
      Number = v;
      return true;
    }
    case bftSignedInt16: {
      int16_t v;
      std::memcpy(&v, Bytes, sizeof v);
      Number = v;
      return true;
    }
    case bftSignedInt32: {
      int32_t v;
      std::memcpy(&v, Bytes, sizeof v);
      Number = v;
      return true;
    }
    case bftSignedInt64:
      std::memcpy(&Number, Bytes, sizeof Number);
      return true;
    case bftUnsignedInt8: {
      uint8_t v;
      std::memcpy(&v, Bytes, sizeof v);
      Number = v;
      return true;
    }
    case bftUnsignedInt16: {
      uint16_t v;
      std::memcpy(&v, Bytes, sizeof v);
      Number = v;
      return true;
    }
    case bftUnsignedInt32: {
      uint32_t v;
      std::memcpy(&v, Bytes, sizeof v);
      Number = v;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// --- Constants -------------------------------------------------------------------

bool TVldExprNodeConst::ReadIntegerValue(int64_t& Number) {
  // Through GetDataValue: a parameter takes its new value there.
  const TVldVariant& value = *GetDataValue();
  // A false answer leaves Number untouched and means that the caller has to go through the variant
  // instead.
  if (value.GetIsNull() || !value.GetData() || value.GetDataSize() < 1) return false;
  const TVldBaseFieldType type = value.GetDataType();
  if (!IsIntegerFieldType(type)) return false;
  // A value held in fewer bytes than its type is left to the variant.
  int64_t width = 0;
  switch (type) {
    case bftSignedInt8: case bftUnsignedInt8: width = 1; break;
    case bftSignedInt16: case bftUnsignedInt16: width = 2; break;
    case bftSignedInt32: case bftUnsignedInt32: width = 4; break;
    default: width = 8; break;
  }
  // Must come before the load, which copies the full width: with 2 bytes held under a 4-byte type
  // it would read past the end.
  if (value.GetDataSize() < width) return false;
  return LoadIntegerOfType(value.GetData(), type, Number);
}

TVldAdvancedFieldType TVldExprNodeConst::GetDataType() { return BaseFieldTypeToAdvancedFieldType(Value.GetDataType()); }

int32_t TVldExprNodeConst::GetDataSize() {
  if (Value.GetIsNull()) return 0;
  // A size in bytes, so a wide text counts twice its units: 'abc' gives 6 as a wide text and 3 as
  // an 8-bit one.
  if (Value.IsWideStringDataType()) return static_cast<int32_t>(WideTextOf(Value).size() * 2);
  if (Value.IsStringDataType()) return static_cast<int32_t>(AnsiTextOf(Value).size());
  return 0;
}

// Takes the source's value at once and notes the generation it belongs to. Without a counter FSeen
// is 0.
TVldExprNodeParam::TVldExprNodeParam(const TVldVariant& Source, const uint64_t* Generation)
    : FSource(Source), FGeneration(Generation), FSeen(Generation ? *Generation : 0) {
  Value.Assign(Source, true);
}

// Records the present generation and reads the source again, after clearing the old value. The
// node must have been built with a counter, because FGeneration is followed without a test.
void TVldExprNodeParam::TakeValue() {
  FSeen = *FGeneration;
  Value.Clear();
  Value.Assign(FSource, true);
}

namespace {

template <class View>
bool IsPrefixPattern(View text) {
  using Char = typename View::value_type;
  // Finds the first percent sign, which must also be the last character with at least one before
  // it. 'abc%' qualifies with the sign at index 3 of 4; 'a%c%' does not, as its first sign is at
  // 1, and a lone '%' is too short.
  const size_t percent = text.find(static_cast<Char>('%'));
  // A "_" before the "%" matches any character, which an equality on the
  // prefix would take literally.
  return text.size() >= 2 && percent == text.size() - 1 && text.find(static_cast<Char>('_')) == View::npos;
}

}  // namespace

bool TVldExprNodeConst::IsLikePatternEqualToPartialComparePattern() const {
  if (Value.GetIsNull()) return false;
  if (Value.IsWideStringDataType()) return IsPrefixPattern(WideTextOf(Value));
  if (Value.IsStringDataType()) return IsPrefixPattern(AnsiTextOf(Value));
  return false;
}

// Drops the last character without looking at it, so call it once, and after
// IsLikePatternEqualToPartialComparePattern has answered true: 'abc%' becomes 'abc', and a second
// call would make it 'ab'.
void TVldExprNodeConst::TruncateForPartialCompare() {
  if (Value.GetIsNull()) return;
  if (Value.IsWideStringDataType()) {
    // A copy of its own, because the view points into Value and Value is cleared before the
    // shortened text is set.
    std::u16string text(WideTextOf(Value));
    if (!text.empty()) text.pop_back();
    Value.Clear(bftWideVarchar);
    Value.SetDataAsWideString(text);
  } else if (Value.IsStringDataType()) {
    std::string text(AnsiTextOf(Value));
    if (!text.empty()) text.pop_back();
    Value.Clear(bftVarchar);
    Value.SetDataAsString(text);
  }
}

// True when converting to upper case would change nothing. A text without letters, such as '123',
// therefore passes both this test and IsLowerCase.
bool TVldExprNodeConst::IsUpperCase() const {
  if (Value.IsWideStringDataType()) return WideUpperCase(WideTextOf(Value)) == WideTextOf(Value);
  if (!Value.IsStringDataType()) return false;
  const TVldCharTable& upper = ToUpperChars();
  // The 8-bit text is checked one byte at a time against the table, with no converted copy; the
  // cast keeps a signed char from becoming a negative index.
  for (char c : AnsiTextOf(Value))
    if (upper[static_cast<uint8_t>(c)] != static_cast<uint8_t>(c)) return false;
  return true;
}

bool TVldExprNodeConst::IsLowerCase() const {
  if (Value.IsWideStringDataType()) return WideLowerCase(WideTextOf(Value)) == WideTextOf(Value);
  if (!Value.IsStringDataType()) return false;
  const TVldCharTable& lower = ToLowerChars();
  for (char c : AnsiTextOf(Value))
    if (lower[static_cast<uint8_t>(c)] != static_cast<uint8_t>(c)) return false;
  return true;
}

// --- Fields ------------------------------------------------------------------------

namespace {
// Top of a stack of names linked through FOuter, one stack per thread.
thread_local TVldCursorName* gCursorNames = nullptr;
}  // namespace

// Pushes this name for as long as the object lives. Objects must be destroyed in the reverse order
// of their creation and on the same thread, which local variables ensure; otherwise the list would
// point at a dead entry.
TVldCursorName::TVldCursorName(const TVldCursor* Cursor, std::string Name)
    : FCursor(Cursor), FName(std::move(Name)), FOuter(gCursorNames) {
  gCursorNames = this;
}

TVldCursorName::~TVldCursorName() { gCursorNames = FOuter; }

// The innermost name given to the cursor decides, and an outer name for the same cursor is not
// consulted. A cursor without a name on the stack accepts any qualifier.
bool TVldCursorName::Accepts(const TVldCursor* Cursor, const std::string& Qualifier) {
  for (const TVldCursorName* name = gCursorNames; name; name = name->FOuter)
    if (name->FCursor == Cursor) return SameAsciiTextIgnoringCase(name->FName, Qualifier);
  return true;
}


TVldExprNodeField::TVldExprNodeField(TVldCursor* BindCursor, std::string Table, std::string Field)
    : TVldExprNode(true, false), TableName(std::move(Table)), FieldName(std::move(Field)) {
  // With a cursor the node is bound at once, and an unknown field throws from the constructor.
  // Without one it has to be bound later through AssignAO or AssignCursor.
  if (BindCursor) AssignCursor(BindCursor, nullptr, nullptr);
}

// Number comes out in the numbering of TableFieldDefs, or as -1 when nothing is found.
bool TVldExprNodeField::FindFieldInCursor(TVldCursor* InCursor, int32_t& Number) const {
  Number = -1;
  if (!InCursor || !InCursor->TableFieldDefs) return false;
  if (!TableName.empty() && !TVldCursorName::Accepts(InCursor, TableName)) return false;
  const TVldFieldDefs& table = *InCursor->TableFieldDefs;
  const TVldFieldDefs* visible = InCursor->FieldDefs.get();
  // Looks a name up among the visible fields and translates it to the table's numbering: a visible
  // field at 0 with BaseFieldNo 3 gives 3. A base number outside the table counts as not found.
  auto byVisible = [&](const std::string& name) {
    if (!visible) return -1;
    const int32_t i = visible->GetDefNumberByName(name);
    if (i < 0) return -1;
    const int32_t base = visible->GetFieldDef(i)->BaseFieldNo;
    return base >= 0 && base < table.GetCount() ? base : -1;
  };
  // The table's own names go first, then the visible names, which may differ from them.
  // ColumnName, remembered from an earlier binding to an operator, is tried last and in the same
  // order.
  Number = table.GetDefNumberByName(FieldName);
  if (Number < 0) Number = byVisible(FieldName);
  if (Number < 0 && !ColumnName.empty()) Number = table.GetDefNumberByName(ColumnName);
  if (Number < 0 && !ColumnName.empty()) Number = byVisible(ColumnName);
  return Number != -1;
}

// Changes nothing when the field is not found, so the caller can go on to the next operator. On
// success the caller still has to set AO.
bool TVldExprNodeField::TryAssignAO(TVldRelationalOperator* Op) {
  if (!Op) return false;
  TVldIntegerArray found;
  if (Op->FieldExists(FieldName, TableName, !MatchFlag, &found, true, MatchFlag) < 1 || found.GetCount() < 1)
    return false;
  FieldNo = found[0];
  // Kept for FindFieldInCursor, which falls back on this name if the node is bound to a cursor
  // later.
  ColumnName = Op->GetFieldName(FieldNo, true);
  AdvancedType = Op->GetFieldType(FieldNo);
  BaseType = AdvancedFieldTypeToBaseFieldType(AdvancedType);
  DataSize = Op->GetFieldSize(FieldNo);
  Precision = Op->GetFieldPrecision(FieldNo);
  // No record layout applies here: the value will come from the operator's GetFieldValue, not from
  // an offset in a buffer.
  FieldOffset = 0;
  MemorySize = 0;
  return true;
}

void TVldExprNodeField::AssignAO(TVldRelationalOperator* Op, TVldRelationalOperator* SecondOp,
                                 TVldCursor* OuterCursor) {
  Cursor = nullptr;
  RecordBuffer = nullptr;
  // Value may still refer to bytes of the record buffer just given up.
  Value.Clear(bftUnknown);
  // The order decides: first the node's own operator, then the second one, and for an outer
  // reference the outer cursor. If none fits, a node that already had an operator keeps it, and
  // any other throws.
  if (TryAssignAO(Op)) {
    AO = Op;
  } else if (TryAssignAO(SecondOp)) {
    AO = SecondOp;
  } else if (IsOuterReference) {
    AssignCursor(OuterCursor, SecondOp, OuterCursor);
  } else if (!AO && !Cursor) {
    throw EVldException(err::NodeTableFieldNotFound, "Field '%s' not found", {TableName + "." + FieldName});
  }
}

void TVldExprNodeField::AssignCursor(TVldCursor* NewCursor, TVldRelationalOperator* Op, TVldCursor* OuterCursor) {
  if (!NewCursor) throw EVldException(30202, "Value is Null");
  if (Op) AO = nullptr;
  if (OuterCursor) Cursor = nullptr;
  int32_t number = -1;
  // An outer reference is looked up in the outer cursor or in Op and never in NewCursor, where a
  // field of the same name would be the wrong one. If neither has it, the node is left as it is
  // without an error.
  if (IsOuterReference) {
    if (FindFieldInCursor(OuterCursor, number)) Cursor = OuterCursor;
    else if (TryAssignAO(Op)) AO = Op;
    else return;
  } else {
    AO = nullptr;
    Cursor = nullptr;
    // The cursor at hand hides the outer one, so a name found in both belongs to NewCursor.
    if (FindFieldInCursor(NewCursor, number)) Cursor = NewCursor;
    else if (FindFieldInCursor(OuterCursor, number)) Cursor = OuterCursor;
  }
  if (!AO && !Cursor) throw EVldException(err::NodeFieldNotFound, "Field '%s' not found", {FieldName});
  // Bound to an operator, the field has no offset or buffer to set up.
  if (!Cursor) return;
  const TVldFieldDef& def = *Cursor->TableFieldDefs->GetFieldDef(number);
  FieldNo = number;
  FieldOffset = def.MemoryOffset;
  AdvancedType = def.AdvancedType;
  BaseType = AdvancedFieldTypeToBaseFieldType(AdvancedType);
  DataSize = def.Size;
  MemorySize = def.MemorySize;
  // Reset so that the call below sees a changed buffer and drops a reference made with the former
  // offset and type, even if the address is the same. Passing IsOuterReference itself lets the
  // call through the filter there.
  RecordBuffer = nullptr;
  AssignCursorBuffer(Cursor->CurrentRecordBuffer, IsOuterReference);
}

// Ignores a buffer for the other side of the outer reference. A changed buffer makes Value drop a
// reference into the old one. The buffer is borrowed and must outlive its use here.
void TVldExprNodeField::AssignCursorBuffer(void* Buffer, bool Outer) {
  if (Outer != IsOuterReference || !Cursor) return;
  if (Buffer != RecordBuffer && Value.GetIsReference()) Value.Clear(BaseType);
  RecordBuffer = Buffer;
}

TVldVariant* TVldExprNodeField::GetDataValue() {
  // No record buffer means the value comes from the operator. Both an operator and a field number
  // are needed then, so a node that was never bound throws here.
  if (!RecordBuffer) {
    if (!AO || FieldNo == -1) throw EVldException(30196, "Dataset and AO not assigned");
    SetNullOfType(Value, BaseType);
    AO->GetFieldValue(Value, FieldNo, false, false);
    return &Value;
  }
  // Tested before the bytes are touched, so a null field gives a typed null whatever its place in
  // the record holds.
  if (CheckNullFlag(FieldNo, RecordBuffer)) {
    SetNullOfType(Value, BaseType);
    return &Value;
  }
  if (IsBLOBFieldType(BaseType)) {
    ReadBlobValue();
    return &Value;
  }
  // The last argument asks for no copy: Value refers to the bytes in the record. That saves a copy
  // per field and record, but the result changes with the buffer, so whoever keeps it needs
  // AssignValueCopy.
  Value.SetData(static_cast<uint8_t*>(RecordBuffer) + FieldOffset, MemorySize, BaseType, false);
  return &Value;
}

// BLOB values are not in the record: they are read through a stream of the
// cursor, for the moment with this node's buffer as the cursor's record.
void TVldExprNodeField::ReadBlobValue() {
  // The stream is opened by visible field number while FieldNo counts in the table, so the mapping
  // is searched backwards. A field that is not visible cannot be read and throws.
  int32_t visibleNo = -1;
  if (Cursor->FieldDefs) {
    for (int32_t i = 0; i < Cursor->FieldDefs->GetCount(); ++i)
      if (Cursor->FieldDefs->GetFieldDef(i)->BaseFieldNo == FieldNo) {
        visibleNo = i;
        break;
      }
  }
  if (visibleNo < 0) throw EVldException(err::NodeFieldNotFound, "Field '%s' not found", {FieldName});
  std::string bytes;
  // The cursor's record is exchanged for the length of the read and put back on both ways out. An
  // exception that left it changed would have the cursor go on with this node's buffer.
  void* saved = Cursor->CurrentRecordBuffer;
  Cursor->CurrentRecordBuffer = RecordBuffer;
  try {
    TVldStream* stream = Cursor->InternalCreateBlobStream(false, false, visibleNo, bomRead, false);
    if (stream) {
      try {
        stream->SetPosition(0);
        const int64_t size = stream->GetSize();
        // Checked before the allocation; it also keeps the conversion to int32_t further down
        // within range.
        if (size > INT32_MAX - 2)
          throw EVldException(err::MemoryLimitExceeded, "Memory limit exceeded (Limit = %d bytes)",
                              {int64_t{INT32_MAX}});
        bytes.resize(static_cast<size_t>(size));
        // Shrinks to the number of bytes actually read, so a short read leaves no zero bytes at
        // the end.
        bytes.resize(static_cast<size_t>(stream->Read(bytes.data(), size)));
      } catch (...) {
        // Closed before the outer handler restores the buffer, so that the cursor still sees the
        // record the stream was opened for. The normal path keeps the same order.
        Cursor->InternalCloseBLOB(visibleNo);
        throw;
      }
      Cursor->InternalCloseBLOB(visibleNo);
    }
  } catch (...) {
    Cursor->CurrentRecordBuffer = saved;
    throw;
  }
  Cursor->CurrentRecordBuffer = saved;

  Value.Clear(bftUnknown);
  if (BaseType == bftWideClob) {
    // Puts the units together from byte pairs, low byte first, whatever the machine's own order:
    // 0x41 0x00 becomes 'A'. An odd last byte is dropped, so 5 bytes give 2 units.
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    Value.SetDataAsWideString(text);
  } else if (BaseType == bftClob) {
    Value.SetDataAsString(bytes);
  } else {
    // The bytes as they are, as a data set's BLOB field gives them and as
    // setting a field stores them: a value copied from one BLOB column to
    // another keeps its size.
    Value.SetData(bytes.data(), static_cast<int32_t>(bytes.size()), bftBlob, true);
  }
}

// Asks the cursor's definitions first and the operator second. An unbound field throws, so the
// type of an expression can be asked for only after its fields are bound.
TVldAdvancedFieldType TVldExprNodeField::GetDataType() {
  TVldAdvancedFieldType type = aftUnknown;
  if (Cursor && FieldNo >= 0 && FieldNo < Cursor->TableFieldDefs->GetCount())
    type = Cursor->TableFieldDefs->GetFieldDef(FieldNo)->AdvancedType;
  else if (AO && FieldNo >= 0)
    type = AO->GetFieldType(FieldNo);
  if (type == aftUnknown) throw EVldException(30284, "Cannot determine expression type");
  return type;
}

// Decides where the name belongs and notes it in IsOuterReference and MatchFlag, which AssignAO
// and AssignCursor read; call this first. Op is tried before SecondOp and the cursor, and a match
// in either of those two marks an outer reference.
bool TVldExprNodeField::CanBeAssigned(TVldRelationalOperator* Op, TVldRelationalOperator* SecondOp, bool Lookup,
                                      TVldCursor* InCursor) {
  IsOuterReference = false;
  int32_t number = -1;
  bool found = false;
  // The answer has to be exactly 1, so a name that fits several fields is not taken as found here.
  if (Op && Op->FieldExists(FieldName, TableName, false, nullptr, Lookup, false) == 1) {
    found = true;
  } else if (SecondOp && SecondOp->FieldExists(FieldName, TableName, false, nullptr, Lookup, false) == 1) {
    found = true;
    IsOuterReference = true;
  } else if (FindFieldInCursor(InCursor, number)) {
    found = true;
    IsOuterReference = true;
  }
  if (found) MatchFlag = Lookup;
  return found;
}

bool TVldExprNodeField::CanBeUsedInGroupBy(const std::string& FieldList) {
  const std::vector<std::string> names = FillFieldNames(FieldList);
  // Only the field's name is put into upper case; the match relies on FillFieldNames returning its
  // names in that form. The table name plays no part.
  const std::string wanted = UpperAnsiText(FieldName);
  for (const std::string& name : names)
    if (name == wanted) return true;
  return false;
}

// --- System values ---------------------------------------------------------------

namespace {

// Guards Opener(). Both are local statics, created on first use, so they also work when called
// while other global objects are being constructed.
std::mutex& OpenerMutex() {
  static std::mutex mutex;
  return mutex;
}

TVldAutoincTableOpener& Opener() {
  static TVldAutoincTableOpener opener;
  return opener;
}

}  // namespace

// Affects nodes created afterwards; an existing node has already opened its table and keeps it.
void SetVldAutoincTableOpener(TVldAutoincTableOpener NewOpener) {
  std::lock_guard<std::mutex> guard(OpenerMutex());
  Opener() = std::move(NewOpener);
}

TVldExprNodeSystem::TVldExprNodeSystem(TVldDataOperator Op, const std::string& SessionName,
                                       const std::string& DatabaseName, const std::string& Table,
                                       const std::string& Field, bool Memory)
    : TVldExprNode(Op, true, false), TableName(Table), FieldName(Field), InMemory(Memory) {
  // The table is needed for LASTAUTOINC alone. For other operators AutoincTable stays null.
  if (Op != doLASTAUTOINC) return;
  TVldAutoincTableOpener open;
  {
    // Copies the opener under the lock and calls it after the lock is released, so that opening a
    // table neither holds up other threads nor deadlocks if the opener is replaced meanwhile.
    std::lock_guard<std::mutex> guard(OpenerMutex());
    open = Opener();
  }
  if (!open) throw EVldException(err::NotImplemented, "Not implemented yet");
  AutoincTable = open(SessionName, DatabaseName, TableName, InMemory);
  if (!AutoincTable) throw EVldException(err::NotImplemented, "Not implemented yet");
  // Also fills ResultType, which GetDataType reports and LastAutoInc uses for the value.
  if (!AutoincTable->FindField(FieldName, ResultType))
    throw EVldException(err::SystemFieldNotFound, "Field '%s' not found", {FieldName});
}

TVldExprNodeSystem::~TVldExprNodeSystem() = default;

// Asks the table at each evaluation, so the result follows its current state. The value is first
// cleared to the field's own type and then set from 64 bits.
void TVldExprNodeSystem::LastAutoInc() {
  Value.Clear(AdvancedFieldTypeToBaseFieldType(ResultType));
  Value.SetDataAsSignedInt64(AutoincTable->LastAutoincValue(FieldName));
}

// Counts evaluations, not records: each call moves the counter on, so the node must be evaluated
// once per row.
void TVldExprNodeSystem::RowNum() {
  // Wraps rather than overflows after 2^31 rows.
  RowCounter = static_cast<int32_t>(static_cast<uint32_t>(RowCounter) + 1u);
  Value.SetDataAsSignedInt32(RowCounter);
}

TVldVariant* TVldExprNodeSystem::GetDataValue() {
  switch (Operator) {
    case doLASTAUTOINC:
      LastAutoInc();
      break;
    case doROWNUM:
      RowNum();
      break;
    default:
      throw EVldException(30338, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
  return &Value;
}

TVldAdvancedFieldType TVldExprNodeSystem::GetDataType() {
  switch (Operator) {
    case doLASTAUTOINC:
      return ResultType;
    case doROWNUM:
      return aftInteger;
    // The type of an unknown operator is answered with aftUnknown, where GetDataValue throws.
    default:
      return aftUnknown;
  }
}

}  // namespace valdrin
