#pragma once
// What the foundation needs of the storage engine and of the SQL layer,
// which are built above it: the key path of a B-tree lookup, the record
// bitmap of a cursor, the parsed expression, the field transfer between a
// record buffer and the data-set field format, and the test whether a
// default value is an expression. The foundation reaches them only through
// the small interfaces below; the storage engine and the SQL layer register
// their implementations once at start-up, before any cursor or definition
// is used. Without a registration a default value is always a constant, an
// index position cache has no key path, and field transfers raise 30035.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace valdrin {

class TVldCursor;
class TVldFieldDefs;
class TVldIndexDef;
class TVldIndexDefs;
class TVldScanSearchCondition;
class TVldScanSearchConditionArray;
class TVldVariant;

// A node inside an expression's tree; only the expression knows its shape.
class TVldExpressionNode;
// A relational operator of an SQL statement, known only to the SQL layer.
class TVldRelationalOperator;

// The path of page and entry positions from a B-tree root to a leaf entry.
class TVldKeyPath {
public:
  virtual ~TVldKeyPath() = default;
};

// The records a cursor can see through its filter and range.
class TVldRecordBitmap {
public:
  virtual ~TVldRecordBitmap() = default;
  // Marks the bitmap unused and empties it, so that the next navigation
  // works visibility out again.
  virtual void Clear() = 0;
};

// The keys of a condition that holds only where one field equals one of a
// fixed set of values (a column IN a nested query that needs nothing of the
// record): a search may look each of them up in the index instead of
// reading every record.
struct TVldIndexKeySet {
  int32_t IndexID = -1;  // the index whose first column is the field
  size_t Count = 0;      // the keys, in ascending order
  // Writes key I into the field of Key (a record buffer of the expression's
  // cursor, zeroed); false when no record can hold it (the field cannot
  // take the value, or it is the key before it again).
  std::function<bool(size_t I, void* Key)> WriteKey;
};

// A parsed condition or value expression.
class TVldExpression {
public:
  virtual ~TVldExpression() = default;
  // Takes a node back: into the root's operands, or as the root of an
  // empty tree.
  virtual void AddNode(TVldExpressionNode* Node) = 0;
  // Binds the field nodes to the cursor (and for SQL to an operator and a
  // second cursor) so that the expression evaluates on their records.
  virtual void AssignCursor(TVldCursor* Cursor, TVldRelationalOperator* RelationalOperator,
                            TVldCursor* OtherCursor) = 0;
  // Appends a condition for each top-level AND term an index can serve.
  virtual void CreateIndexScanConditions(TVldIndexDefs& IndexDefs, TVldScanSearchConditionArray& ScanConditions,
                                         int32_t SessionID) = 0;
  // Tries to fill the next key column of the condition from this
  // expression; true when it did (the key field count then grew by one).
  virtual bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition& Condition, TVldIndexDef& IndexDef) = 0;
  // Parses a field's default-value text; a text that is not exactly one
  // value expression leaves the expression empty.
  virtual void ParseForDefaultValueExpression(const std::string& Text) = 0;
  // Takes out of the tree the nodes the two chosen conditions took.
  virtual void RemoveExtractedNodes(TVldScanSearchConditionArray& ScanConditions, int32_t First,
                                    int32_t Second) = 0;

  // Evaluation of a bound expression, as searches and defaults ask for it.
  // The SQL layer's expression implements these; the bodies here serve
  // stand-ins that never evaluate.

  // Points the field nodes at RecordBuffer (a record of the bound
  // cursor's table): the next evaluation reads that record. Outer picks
  // the nodes that refer to an enclosing query's record.
  virtual void AssignCursorBuffer(void* RecordBuffer, bool Outer) {
    (void)RecordBuffer;
    (void)Outer;
  }
  // The condition's answer for the bound record; null counts as false.
  // 30110 when nothing was parsed; 30035 here.
  virtual bool GetResult();
  // The expression's value for the bound record, owned by the expression
  // and valid until the next evaluation or until the record buffer moves;
  // nil when nothing was parsed. Without KeepNull a null becomes false.
  // 30035 here.
  virtual TVldVariant* GetValue(bool KeepNull);
  // Nothing left to test: nothing parsed, or every part was taken over by
  // index conditions.
  virtual bool IsEmpty() { return false; }
  // A search may keep the conditions it made from this expression for the
  // next search of the same cursor: true when every key value they hold
  // was written again from what its node gives now and each still makes
  // the same condition; false when they must be made anew (a stand-in
  // keeps nothing).
  virtual bool RefillIndexScanConditions(TVldScanSearchConditionArray& Conditions) {
    (void)Conditions;
    return false;
  }

  // Fills KeySet for a part of the top-level conjunction that holds only
  // where a field of the bound cursor equals one of a fixed set of keys,
  // and that an index of IndexDefs the session may use has as its first
  // column; false when there is none (a stand-in has none).
  virtual bool CreateIndexKeySet(TVldIndexDefs& IndexDefs, int32_t SessionID, TVldIndexKeySet& KeySet) {
    (void)IndexDefs;
    (void)SessionID;
    (void)KeySet;
    return false;
  }

  // Tells this expression from every other one that ever lived, where an
  // address may be taken again by a new one.
  const uint64_t Serial = NextSerial();

private:
  static uint64_t NextSerial() {
    static std::atomic<uint64_t> next{0};
    return ++next;
  }
};

struct TVldSQLServices {
  // A new, empty expression.
  std::function<std::unique_ptr<TVldExpression>()> CreateExpression;
  // True only for a text that parses as a default-value expression (not a
  // bare field) whose value differs from the text, e.g. today's date.
  std::function<bool(const TVldVariant& Value)> IsNonConstantExpression;
};

struct TVldEngineServices {
  std::function<std::unique_ptr<TVldKeyPath>()> CreateKeyPath;
  // False for a null field; else true, and the value copied into Buffer
  // (when not nil) in the data-set field format. 10000 for a bad FieldNo.
  std::function<bool(int32_t FieldNo, const TVldFieldDefs& FieldDefs, void* Buffer, const void* RecordBuffer)>
      GetFieldData;
  // Nil or empty text: the field becomes null; else the value is stored at
  // the field's place. 10004 for a bad FieldNo.
  std::function<void(int32_t FieldNo, const TVldFieldDefs& FieldDefs, const void* Buffer, void* RecordBuffer)>
      SetFieldData;
};

// Registration, once at start-up (not guarded against concurrent use).
void SetVldSQLServices(TVldSQLServices Services);
const TVldSQLServices& VldSQLServices();
void SetVldEngineServices(TVldEngineServices Services);
const TVldEngineServices& VldEngineServices();

}  // namespace valdrin
