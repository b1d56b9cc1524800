#pragma once
// The nodes of a parsed expression: a tree in which every node owns its
// operands and keeps its last computed value in Value. Evaluating a node
// (GetDataValue) computes Value from the operands and returns it; the
// caller does not own it, and it stays valid until the node is evaluated
// again or its record buffer moves.
//
// This header holds the base class and the leaves: constants, fields (the
// bridge to the records of a cursor, a relational operator or a record
// buffer) and system values (LASTAUTOINC, ROWNUM). The predicate and the
// computing nodes live in vldexprpredicate.h and vldexprfunction.h.
//
// Evaluation allocates nothing once a node has seen its first row: a field
// points its value at the bytes in the record buffer, and the other nodes
// reuse the buffers of their values.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/sql/expression/vldrelationaloperator.h"

namespace valdrin {

// The foundation knows a node only by this name; every node of the tree is
// one.
class TVldExprNodeComparison;
class TVldExprNodeField;
class TVldExprNodeSubqueryBase;

class TVldExpressionNode {
public:
  virtual ~TVldExpressionNode() = default;
};

// The answer of a condition: true, false or unknown (null).
enum TVldTruth : uint8_t { tvFalse, tvTrue, tvNull };

class TVldExprNode : public TVldExpressionNode {
public:
  TVldExprNode(bool CaseInsensitive, bool PartialCompare);
  TVldExprNode(TVldDataOperator Operator, bool CaseInsensitive, bool PartialCompare);
  TVldExprNode(TVldDataOperator Operator, bool CaseInsensitive, bool PartialCompare,
               std::unique_ptr<TVldExprNode> Operand1, std::unique_ptr<TVldExprNode> Operand2 = nullptr,
               std::unique_ptr<TVldExprNode> Operand3 = nullptr);
  ~TVldExprNode() override;
  TVldExprNode(const TVldExprNode&) = delete;
  TVldExprNode& operator=(const TVldExprNode&) = delete;

  // Run after binding: narrows wide texts that meet narrow fields.
  virtual void PatchWideStrings();
  // What the optimiser asks of the nodes of a kept plan's search for every
  // search, where a cast would look the node's type up each time: the node
  // as a field (nil when it is none), whether it is a constant (or a
  // parameter), the node as a comparison, and whether two conditions bind
  // it together (BETWEEN, a comparison up to a key split above the nulls).
  virtual TVldExprNodeField* AsField() { return nullptr; }
  virtual bool IsConstant() const { return false; }
  virtual TVldExprNodeComparison* AsComparison() { return nullptr; }
  virtual bool HasTwoHalves() const { return false; }
  // The node as a nested query, nil when it is none: IN, EXISTS and the
  // quantified comparisons ask for every row they test.
  virtual TVldExprNodeSubqueryBase* AsSubquery() { return nullptr; }
  // Computes and returns Value.
  virtual TVldVariant* GetDataValue() = 0;
  // The node's value when it is a non-null integer that the node reads
  // without storing it (a column of a bound record, a constant): a
  // comparison of two such values needs no variant. False otherwise, and
  // the caller asks GetDataValue.
  virtual bool ReadIntegerValue(int64_t&) { return false; }
  // The node's value read as a condition. Comparisons and the logical
  // operators answer without storing their value, so that a filter asked
  // for its result writes nothing per record; Value is then not updated.
  virtual TVldTruth GetTruth();
  virtual void ResetSubqueryFieldValues() {}
  virtual TVldVariant* GetSubqueryFieldValue(int32_t) { return nullptr; }
  virtual bool IsAggregated();
  virtual bool IsAggregatedCountAll() { return false; }
  virtual void Init();
  virtual void Accumulate();
  virtual void SetCountAll(int64_t) {}
  virtual void AssignAO(TVldRelationalOperator* Operator, TVldRelationalOperator* SecondOperator, TVldCursor* Cursor);
  virtual void AssignCursor(TVldCursor* Cursor, TVldRelationalOperator* Operator, TVldCursor* OuterCursor);
  virtual void AssignCursorBuffer(void* RecordBuffer, bool Outer);
  // The common type of the operands; 30283 when there is none.
  virtual TVldAdvancedFieldType GetDataType();
  // For a text result of +, || and CAST the sum of the operands' sizes;
  // 0 otherwise.
  virtual int32_t GetDataSize();
  virtual int32_t GetPrecision() { return 0; }
  virtual bool CanBeAssigned(TVldRelationalOperator* Operator, TVldRelationalOperator* SecondOperator, bool Lookup,
                             TVldCursor* Cursor);
  virtual bool CanBeUsedInGroupBy(const std::string& FieldList);

  // --- The optimiser: index scan conditions and join fields ---
  // Whether the node can fill key column Column of the index, the
  // condition so far being of kind SoFar. With TableCursor its field must
  // be one of that cursor's, the cursor of the table whose indexes these
  // are.
  virtual bool CanUseIndex(int32_t Column, TVldSearchCondition SoFar, int32_t SessionID, const TVldIndexDef& IndexDef,
                           const TVldCursor* TableCursor = nullptr);
  // Appends to the list a condition on the index that this node starts.
  virtual void AddAsIndexScanCondition(TVldScanSearchConditionArray& List, const TVldIndexDef& IndexDef,
                                       TVldExpression* Expression);
  // Fills the condition's next key column from this node.
  virtual void ExtendIndexScanCondition(TVldScanSearchCondition& Condition, const TVldIndexDef& IndexDef,
                                        TVldExpression* Expression);
  // An equality between a column of Left and a column of Right.
  virtual bool IsJoinCondition(TVldRelationalOperator* Left, TVldRelationalOperator* Right);
  // A column of the searched table itself, or UPPER or LOWER of one.
  static bool CanUseNodeAsField(const TVldExprNode* Node);
  // A value fixed for the whole search: a constant, or a column of an
  // enclosing query.
  static bool CanUseNodeAsConst(const TVldExprNode* Node);
  // Writes Value into field FieldNo of the condition's key buffer (through
  // Cursor, whose record layout the buffer has) and records this node and
  // Expression as the source of that key column.
  // ValueNode, the node Value came from (nil for a fixed value), is kept
  // with the column so that a kept search can take its value again.
  void FillScanCondition(const TVldVariant& Value, TVldCursor* Cursor, TVldScanSearchCondition& Condition,
                         TVldExpression* Expression, int32_t FieldNo, TVldExprNode* ValueNode = nullptr);

  int32_t GetOperandCount() const { return static_cast<int32_t>(Operands.size()); }
  TVldExprNode* GetOperand(int32_t I) const { return Operands[static_cast<size_t>(I)].get(); }
  void AddOperand(std::unique_ptr<TVldExprNode> Node) { Operands.push_back(std::move(Node)); }

  // Owned, in text order.
  std::vector<std::unique_ptr<TVldExprNode>> Operands;
  TVldDataOperator Operator = doUNDEFINED;
  TVldVariant Value;
  bool CaseInsensitive;
  bool PartialCompare;
};

// Gives Dest the value of Source, its own copy, in Dest's buffer when the
// sizes allow: a node that copies an operand's value on every row then
// allocates only when the size changes.
void AssignValueCopy(TVldVariant& Dest, const TVldVariant& Source);
// A null of the type, keeping a buffer Dest already owns for that type.
void SetNullOfType(TVldVariant& Dest, TVldBaseFieldType Type);

class TVldExprNodeConst : public TVldExprNode {
public:
  TVldExprNodeConst() : TVldExprNode(true, false) {}
  TVldVariant* GetDataValue() override { return &Value; }
  bool ReadIntegerValue(int64_t& Number) override;
  bool IsConstant() const override { return true; }
  TVldAdvancedFieldType GetDataType() override;
  // Bytes of the text without its terminator; 0 for other values.
  int32_t GetDataSize() override;
  bool CanBeAssigned(TVldRelationalOperator*, TVldRelationalOperator*, bool, TVldCursor*) override { return true; }

  // At least two characters and the first "%" is the last one.
  bool IsLikePatternEqualToPartialComparePattern() const;
  // Drops the last character.
  void TruncateForPartialCompare();
  bool IsUpperCase() const;
  bool IsLowerCase() const;
};

// A parameter of the text: a constant that takes the parameter's value
// again when its statement's lexer has rebound the parameters, so that a
// prepared statement runs its parsed text and its plan again with the new
// values. Until then it is the constant the parse saw (which a parse may
// have adjusted in place).
class TVldExprNodeParam : public TVldExprNodeConst {
public:
  TVldExprNodeParam(const TVldVariant& Source, const uint64_t* Generation);
  TVldVariant* GetDataValue() override {
    Refresh();
    return &Value;
  }
  TVldAdvancedFieldType GetDataType() override {
    Refresh();
    return TVldExprNodeConst::GetDataType();
  }
  int32_t GetDataSize() override {
    Refresh();
    return TVldExprNodeConst::GetDataSize();
  }

private:
  void Refresh() {
    if (FGeneration && *FGeneration != FSeen) TakeValue();
  }
  void TakeValue();

  const TVldVariant& FSource;
  const uint64_t* FGeneration;
  uint64_t FSeen;
};

class TVldExprNodeField : public TVldExprNode {
  template <class T>
  static int64_t LoadInteger(const uint8_t* At) {
    T value;
    std::memcpy(&value, At, sizeof value);
    return static_cast<int64_t>(value);
  }

public:
  TVldExprNodeField* AsField() override { return this; }
  // Unbound without a cursor; with one it binds at once (30115 when the
  // cursor has no such field).
  TVldExprNodeField(TVldCursor* Cursor, std::string TableName, std::string FieldName);

  // The table field of that name: by FieldName among the table's and then
  // the visible fields, then likewise by ColumnName.
  bool FindFieldInCursor(TVldCursor* Cursor, int32_t& FieldNo) const;
  bool TryAssignAO(TVldRelationalOperator* Operator);

  void AssignAO(TVldRelationalOperator* Operator, TVldRelationalOperator* SecondOperator, TVldCursor* Cursor) override;
  void AssignCursor(TVldCursor* Cursor, TVldRelationalOperator* Operator, TVldCursor* OuterCursor) override;
  // Takes the buffer only when Outer matches IsOuterReference. A value that
  // pointed into the previous buffer is dropped, so that it never outlives
  // the bytes it shows.
  void AssignCursorBuffer(void* RecordBuffer, bool Outer) override;
  TVldVariant* GetDataValue() override;
  bool ReadIntegerValue(int64_t& Number) override { return ReadIntegerInPlace(Number); }
  // ReadIntegerValue without a virtual call: a comparison that found its
  // field side once reads the field so for every record it tests.
  [[gnu::always_inline]] bool ReadIntegerInPlace(int64_t& Number) const {
    if (!RecordBuffer || BaseType < bftSignedInt8 || BaseType > bftUnsignedInt32) return false;
    const uint8_t* record = static_cast<const uint8_t*>(RecordBuffer);
    if ((record[FieldNo / 8] >> (FieldNo % 8)) & 1) return false;  // null
    const uint8_t* at = record + FieldOffset;
    switch (BaseType) {
      case bftSignedInt8: Number = LoadInteger<int8_t>(at); break;
      case bftSignedInt16: Number = LoadInteger<int16_t>(at); break;
      case bftSignedInt32: Number = LoadInteger<int32_t>(at); break;
      case bftSignedInt64: Number = LoadInteger<int64_t>(at); break;
      case bftUnsignedInt8: Number = LoadInteger<uint8_t>(at); break;
      case bftUnsignedInt16: Number = LoadInteger<uint16_t>(at); break;
      default: Number = LoadInteger<uint32_t>(at); break;
    }
    return true;
  }
  // The bytes of a non-null narrow text (fixed or varying) in the bound
  // record, as GetDataValue shows them (Size: the room the field takes);
  // nil for any other field, a null, or no record.
  const void* NarrowTextInPlace(int32_t& Size) const {
    if (!RecordBuffer || (BaseType != bftChar && BaseType != bftVarchar)) return nullptr;
    const uint8_t* record = static_cast<const uint8_t*>(RecordBuffer);
    if ((record[FieldNo / 8] >> (FieldNo % 8)) & 1) return nullptr;  // null
    Size = MemorySize;
    return record + FieldOffset;
  }
  TVldAdvancedFieldType GetDataType() override;
  int32_t GetDataSize() override { return DataSize; }
  int32_t GetPrecision() override { return Precision; }
  bool CanBeAssigned(TVldRelationalOperator* Operator, TVldRelationalOperator* SecondOperator, bool Lookup,
                     TVldCursor* Cursor) override;
  bool CanBeUsedInGroupBy(const std::string& FieldList) override;

  TVldCursor* Cursor = nullptr;
  TVldRelationalOperator* AO = nullptr;
  void* RecordBuffer = nullptr;
  std::string TableName;
  std::string FieldName;
  std::string ColumnName;
  int32_t FieldNo = -1;
  int32_t FieldOffset = 0;
  TVldAdvancedFieldType AdvancedType = aftUnknown;
  TVldBaseFieldType BaseType = bftUnknown;
  int32_t DataSize = 0;
  int32_t Precision = 0;
  bool IsOuterReference = false;
  bool MatchFlag = false;

private:
  void ReadBlobValue();

  // The bytes the field takes in a record buffer.
  int32_t MemorySize = 0;
};

// While one lives (on its thread), a field with a qualifier binds to the
// fields of Cursor only when the qualifier is Name: a statement that reads
// its table through a cursor of its own, outside any query, gives the
// table the one name a query would know it by (its alias when it has one).
// A cursor without one takes any qualifier.
class TVldCursorName {
public:
  TVldCursorName(const TVldCursor* Cursor, std::string Name);
  ~TVldCursorName();
  TVldCursorName(const TVldCursorName&) = delete;
  TVldCursorName& operator=(const TVldCursorName&) = delete;

  static bool Accepts(const TVldCursor* Cursor, const std::string& Qualifier);

private:
  const TVldCursor* FCursor;
  std::string FName;
  TVldCursorName* FOuter;
};

// The table behind LASTAUTOINC: opened read-only by name when the
// expression is parsed, asked for a field's last value when evaluated.
class TVldAutoincTable {
public:
  virtual ~TVldAutoincTable() = default;
  // False when the table has no such field.
  virtual bool FindField(const std::string& FieldName, TVldAdvancedFieldType& Type) = 0;
  virtual int64_t LastAutoincValue(const std::string& FieldName) = 0;
};
using TVldAutoincTableOpener = std::function<std::unique_ptr<TVldAutoincTable>(
    const std::string& SessionName, const std::string& DatabaseName, const std::string& TableName, bool InMemory)>;
// Installed by the component layer; without it LASTAUTOINC raises 30035.
void SetVldAutoincTableOpener(TVldAutoincTableOpener Opener);

class TVldExprNodeSystem : public TVldExprNode {
public:
  // LASTAUTOINC opens its table here; 30337 when the field is not in it.
  TVldExprNodeSystem(TVldDataOperator Operator, const std::string& SessionName, const std::string& DatabaseName,
                     const std::string& TableName, const std::string& FieldName, bool InMemory);
  ~TVldExprNodeSystem() override;

  TVldVariant* GetDataValue() override;
  TVldAdvancedFieldType GetDataType() override;
  int32_t GetDataSize() override { return 0; }
  void LastAutoInc();
  void RowNum();

  std::string TableName;
  std::string FieldName;
  bool InMemory;
  std::unique_ptr<TVldAutoincTable> AutoincTable;
  TVldAdvancedFieldType ResultType = aftUnknown;
  int32_t RowCounter = 0;
};

}  // namespace valdrin
