#include "valdrin/sql/expression/vldexpraggregate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/vldexprcommon.h"

namespace valdrin {

namespace {

[[noreturn]] void RaiseOverflow(TVldDataOperator Operator) {
  throw EVldException(err::AggregateOverflow, "Integer overflow in '%s'", {GetOperatorName(Operator)});
}

// An integer value as 64 bits, read in place: no conversion buffer per row.
int64_t IntegerOf(const TVldVariant& V) {
  const void* data = V.GetData();
  const int32_t size = V.GetDataSize();
  auto read = [&](auto Kind) -> int64_t {
    decltype(Kind) value;
    std::memcpy(&value, data, sizeof value);
    return static_cast<int64_t>(value);
  };
  if (data) {
    switch (V.GetDataType()) {
      case bftSignedInt8: if (size >= 1) return read(int8_t{}); break;
      case bftSignedInt16: if (size >= 2) return read(int16_t{}); break;
      case bftSignedInt32: if (size >= 4) return read(int32_t{}); break;
      case bftSignedInt64: if (size >= 8) return read(int64_t{}); break;
      case bftUnsignedInt8: if (size >= 1) return read(uint8_t{}); break;
      case bftUnsignedInt16: if (size >= 2) return read(uint16_t{}); break;
      case bftUnsignedInt32: if (size >= 4) return read(uint32_t{}); break;
      default: break;
    }
  }
  return V.GetDataAsSignedInt64();
}

}  // namespace

// --- Aggregates ---------------------------------------------------------------------------------

TVldExprNodeAggregated::TVldExprNodeAggregated(TVldDataOperator Op) : TVldExprNode(Op, true, false), Distinct(false) {}

TVldExprNodeAggregated::TVldExprNodeAggregated(TVldDataOperator Op, std::unique_ptr<TVldExprNode> Arg, bool IsDistinct)
    : TVldExprNode(Op, true, false, std::move(Arg)), Distinct(IsDistinct) {}

TVldExprNodeAggregated::~TVldExprNodeAggregated() = default;

bool TVldExprNodeAggregated::TValueOrder::operator()(const std::unique_ptr<TVldVariant>& A,
                                                     const std::unique_ptr<TVldVariant>& B) const {
  return A->Compare(*B, false, false, false) == cmprLower;
}

void TVldExprNodeAggregated::Init() {
  Count = 0;
  // Untyped, so that the group's first value sets the type again.
  Value.Clear();
  AverageSum = 0;
  HasAverageSum = false;
  Seen.clear();
  IntegerSum = false;
  IntegerTotal = 0;
}

void TVldExprNodeAggregated::AddToCount() {
  if (Count == std::numeric_limits<int32_t>::max()) RaiseOverflow(Operator);
  ++Count;
}

bool TVldExprNodeAggregated::FirstInGroup(const TVldVariant& Item) {
  if (!Distinct) return true;
  auto copy = std::make_unique<TVldVariant>();
  copy->Assign(Item, true);
  return Seen.insert(std::move(copy)).second;
}

void TVldExprNodeAggregated::Accumulate() {
  TVldExprNode* argument = Argument();
  const TVldVariant* v = argument ? argument->GetDataValue() : nullptr;
  const bool null = !v || v->GetIsNull();
  switch (Operator) {
    case doSUM: {
      if (null) return;
      if (!v->IsNumericDataType())
        throw EVldException(err::AggregateNotNumeric, "Not numeric argument in numeric operator '%s'", {"SUM"});
      if (!FirstInGroup(*v)) return;
      const bool integer = IsIntegerFieldType(v->GetDataType());
      if (Value.GetIsNull()) {
        IntegerSum = integer;
        if (integer) {
          IntegerTotal = IntegerOf(*v);
          Value.SetDataAsSignedInt64(IntegerTotal);
        } else {
          AssignValueCopy(Value, *v);
        }
      } else if (IntegerSum && integer) {
        // Value takes the total when it is read.
        if (__builtin_add_overflow(IntegerTotal, IntegerOf(*v), &IntegerTotal)) RaiseOverflow(Operator);
      } else {
        if (IntegerSum) Value.SetDataAsSignedInt64(IntegerTotal);
        IntegerSum = false;
        Value.Add(*v);
      }
      return;
    }
    case doAVG:
      if (null) return;
      if (!v->IsNumericDataType())
        throw EVldException(err::AggregateIntegerNotNumeric, "Not numeric argument in numeric operator '%s'", {"AVG"});
      if (!FirstInGroup(*v)) return;
      AverageSum = HasAverageSum ? AverageSum + v->GetDataAsDouble() : v->GetDataAsDouble();
      HasAverageSum = true;
      AddToCount();
      return;
    case doMIN:
    case doMAX: {
      // A copy: the record buffer the argument reads moves on with the
      // next row.
      if (Value.GetIsNull()) {
        if (!null) AssignValueCopy(Value, *v);
        return;
      }
      if (null) return;
      const TVldCompareResult c = v->Compare(Value, true, true, false);
      if (c == (Operator == doMIN ? cmprLower : cmprGreater)) AssignValueCopy(Value, *v);
      return;
    }
    case doCOUNT:
      if (null || !FirstInGroup(*v)) return;
      AddToCount();
      return;
    case doCOUNTALL:
      AddToCount();
      return;
    default:
      throw EVldException(err::AggregateOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

void TVldExprNodeAggregated::AccumulateInteger(int64_t Number) {
  switch (Operator) {
    case doSUM:
      if (Value.GetIsNull()) {
        IntegerSum = true;
        IntegerTotal = Number;
        Value.SetDataAsSignedInt64(IntegerTotal);
      } else if (IntegerSum) {
        if (__builtin_add_overflow(IntegerTotal, Number, &IntegerTotal)) RaiseOverflow(Operator);
      } else {
        TVldVariant number;
        number.SetDataAsSignedInt64(Number);
        Value.Add(number);
      }
      return;
    case doAVG:
      AverageSum = HasAverageSum ? AverageSum + static_cast<double>(Number) : static_cast<double>(Number);
      HasAverageSum = true;
      AddToCount();
      return;
    case doCOUNT:
      AddToCount();
      return;
    default:
      throw EVldException(err::AggregateOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

bool TVldExprNodeAggregated::AccumulateIntegerRun(TIntegerRun& Run, int64_t Number) const {
  switch (Operator) {
    case doSUM: {
      int64_t total = Number;
      if (Run.Count > 0 && __builtin_add_overflow(Run.Total, Number, &total)) return false;
      Run.Total = total;
      ++Run.Count;
      return true;
    }
    case doAVG:
      if (Run.Count == std::numeric_limits<int32_t>::max()) return false;
      // The node's running sum, step for step: the same double.
      Run.Sum = Run.Count > 0 ? Run.Sum + static_cast<double>(Number) : static_cast<double>(Number);
      ++Run.Count;
      return true;
    case doCOUNT:
      if (Run.Count == std::numeric_limits<int32_t>::max()) return false;
      ++Run.Count;
      return true;
    default:
      throw EVldException(err::AggregateOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

void TVldExprNodeAggregated::TakeIntegerRun(const TIntegerRun& Run) {
  if (Run.Count == 0) return;
  switch (Operator) {
    case doSUM:
      AccumulateInteger(Run.Total);
      return;
    case doAVG:
      AverageSum = Run.Sum;
      HasAverageSum = true;
      [[fallthrough]];
    case doCOUNT:
      if (Run.Count > std::numeric_limits<int32_t>::max()) RaiseOverflow(Operator);
      Count = static_cast<int32_t>(Run.Count);
      return;
    default:
      throw EVldException(err::AggregateOperatorUnknown, "Unknown operator: '%s'", {GetOperatorName(Operator)});
  }
}

void TVldExprNodeAggregated::SetCountAll(int64_t NewCount) {
  if (NewCount > std::numeric_limits<int32_t>::max()) RaiseOverflow(Operator);
  Count = static_cast<int32_t>(NewCount);
}

TVldVariant* TVldExprNodeAggregated::GetDataValue() {
  switch (Operator) {
    case doSUM:
      if (IntegerSum && !Value.GetIsNull()) Value.SetDataAsSignedInt64(IntegerTotal);
      break;
    case doAVG:
      if (!HasAverageSum || Count == 0) SetNullOfType(Value, bftDouble);
      else Value.SetDataAsDouble(AverageSum / Count);
      break;
    case doCOUNT:
    case doCOUNTALL:
      Value.SetDataAsSignedInt32(Count);
      break;
    default:
      break;
  }
  return &Value;
}

TVldAdvancedFieldType TVldExprNodeAggregated::GetDataType() {
  switch (Operator) {
    case doSUM: {
      const TVldAdvancedFieldType type = Argument() ? Argument()->GetDataType() : aftUnknown;
      if (type == aftSingle || type == aftDouble || type == aftExtended || type == aftCurrency) return type;
      return aftLargeint;
    }
    case doAVG:
      return aftDouble;
    case doMIN:
    case doMAX:
      return Argument() ? Argument()->GetDataType() : aftUnknown;
    case doCOUNT:
    case doCOUNTALL:
      return aftInteger;
    default:
      return aftUnknown;
  }
}

int32_t TVldExprNodeAggregated::GetDataSize() {
  if ((Operator == doMIN || Operator == doMAX) && Argument()) return Argument()->GetDataSize();
  return TVldExprNode::GetDataSize();
}

bool TVldExprNodeAggregated::CanBeAssigned(TVldRelationalOperator* Op, TVldRelationalOperator* SecondOp, bool,
                                           TVldCursor* Cursor) {
  // The argument is read from the grouping's input rows, not looked up
  // among the columns the grouping shows: in HAVING SUM(X) the column X
  // need not be selected, and a hidden column must still be found.
  return Op && Op->IsGrouping() && TVldExprNode::CanBeAssigned(Op, SecondOp, false, Cursor);
}

// --- Nested queries ---------------------------------------------------------------------------------

namespace {

// A value that is a whole number of a signed 64-bit range, compared as
// such by any equality test with another.
bool IsIntegerKind(TVldBaseFieldType Type) {
  switch (Type) {
    case bftSignedInt8: case bftSignedInt16: case bftSignedInt32: case bftSignedInt64:
    case bftUnsignedInt8: case bftUnsignedInt16: case bftUnsignedInt32:
      return true;
    default:
      return false;
  }
}

// A double or an integer as the double it compares as with a double; false
// for any other kind, and for NaN, which orders against nothing.
bool NumberOf(const TVldVariant& V, double& Number) {
  if (V.GetIsNull()) return false;
  if (V.GetDataType() == bftDouble && V.GetDataSize() >= static_cast<int32_t>(sizeof(double))) {
    std::memcpy(&Number, V.GetData(), sizeof Number);
    return !std::isnan(Number);
  }
  if (!IsIntegerKind(V.GetDataType())) return false;
  Number = static_cast<double>(IntegerOf(V));
  return true;
}

}  // namespace

TVldExprNodeSubquery::TVldExprNodeSubquery(bool OneField, bool OneRow, TVldDataSet* QueryDataSet, TVldLexer& OnLexer,
                                           TVldSubqueryFactory QueryFactory)
    : CheckOneField(OneField), CheckOneRow(OneRow), DataSet(QueryDataSet), Lexer(&OnLexer),
      CommandNo(OnLexer.GetCurrentCommandNo()), TokenNo(OnLexer.GetCurrentTokenNo()), Factory(std::move(QueryFactory)) {
  if (!Factory) throw EVldException(err::NotImplemented, "Not implemented yet");
  // A query parsed before in this run of the text is stepped over: its
  // parse would parse every query nested in it again, and so on down.
  if (const TVldLexer::TNestedQueryNote* note = OnLexer.FindNestedQueryNote(CommandNo, TokenNo, DataSet)) {
    OnLexer.SetCurrentTokenNo(note->EndTokenNo);
    IsCorrelated = note->Correlated;
    return;
  }
  // Parsing leaves the lexer after the query; a query that cannot place
  // all its conditions without an enclosing query is correlated.
  std::unique_ptr<TVldSubqueryQuery> parsed = Factory(DataSet, OnLexer);
  const int32_t end = OnLexer.GetCurrentTokenNo();
  IsCorrelated = !parsed->AllConditionsApplied(nullptr);
  TVldLexer::TNestedQueryNote& note = OnLexer.NoteNestedQuery(CommandNo, TokenNo, DataSet);
  note.EndTokenNo = end;
  note.Correlated = IsCorrelated;
}

TVldExprNodeSubquery::~TVldExprNodeSubquery() = default;

std::unique_ptr<TVldSubqueryQuery> TVldExprNodeSubquery::BuildQuery() {
  const int32_t command = Lexer->GetCurrentCommandNo();
  const int32_t token = Lexer->GetCurrentTokenNo();
  const auto restore = [&] {
    Lexer->SetCurrentCommandNo(command);
    Lexer->SetCurrentTokenNo(token);
  };
  Lexer->SetCurrentCommandNo(CommandNo);
  Lexer->SetCurrentTokenNo(TokenNo);
  std::unique_ptr<TVldSubqueryQuery> query;
  try {
    query = Factory(DataSet, *Lexer);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return query;
}

void TVldExprNodeSubquery::RunQueryAndCheckResults(TCheckResultsMethod Check) {
  if (IsCorrelated || !Result) {
    // Parsed and planned once; a correlated query runs again for every
    // enclosing row.
    if (!Query) Query = BuildQuery();
    Result = nullptr;
    IntegerKeysMade = false;
    NumberKeysMade = false;
    void* saved = OuterCursor ? OuterCursor->CurrentRecordBuffer : nullptr;
    const bool swap = OuterCursor && RecordBuffer;
    if (swap) OuterCursor->CurrentRecordBuffer = RecordBuffer;
    try {
      Result = &Query->Execute(DataSet, AO, OuterCursor);
    } catch (...) {
      if (swap) OuterCursor->CurrentRecordBuffer = saved;
      throw;
    }
    if (swap) OuterCursor->CurrentRecordBuffer = saved;
  }
  TVldSubqueryResult& result = *Result;
  if (CheckOneField && result.GetFieldCount() != 1)
    throw EVldException(20246, "Subquery must have only one result field, but subquery's FieldCount=%d",
                        {int64_t{result.GetFieldCount()}});
  // A scalar value taken from a second row would be any row's: whatever
  // place the query stands in, two rows are an error, not the first one.
  const bool scalar = CheckOneRow || Check == &TVldExprNodeSubquery::CheckGetDataValue;
  if (scalar) {
    const int64_t rows = result.GetRecordCount();
    if (rows == 0 && CheckOneRow)
      throw EVldException(err::SubqueryNoRows, "Subquery must have one row, but it contains 0 rows");
    if (rows > 1) throw EVldException(err::SubqueryManyRows, "Subquery must have only one row");
  }
  (this->*Check)(result);
}

void TVldExprNodeSubquery::CheckGetDataValue(TVldSubqueryResult& R) {
  // A value is taken over in place: one of the same size as the last row's
  // keeps its buffer.
  if (R.GetRecordCount() > 0 && R.GetFieldCount() > 0) R.GetFirstRowValue(0, ScalarValue);
  else ScalarValue.Clear();
}

void TVldExprNodeSubquery::CheckGetFieldValues(TVldSubqueryResult& R) {
  const int32_t fields = R.GetFieldCount();
  RowValues.resize(static_cast<size_t>(fields < 0 ? 0 : fields));
  const bool empty = R.GetRecordCount() == 0;
  for (int32_t i = 0; i < fields; ++i) {
    std::unique_ptr<TVldVariant>& value = RowValues[static_cast<size_t>(i)];
    if (!value) value = std::make_unique<TVldVariant>();
    value->Clear();
    if (!empty) R.GetFirstRowValue(i, *value);
  }
}

void TVldExprNodeSubquery::CheckExists(TVldSubqueryResult& R) { Answer = R.GetRecordCount() > 0; }

void TVldExprNodeSubquery::CheckIsValueIn(TVldSubqueryResult& R) {
  if (IsCorrelated) {
    Answer = R.Locate(*ProbeValue);
    return;
  }
  if (HasLastInResult && ProbeValue->Compare(LastProbeValue, false, false, false) == cmprEqual) {
    Answer = LastInResult;
    return;
  }
  if (IsIntegerKind(ProbeValue->GetDataType())) {
    // The result does not change within the statement: its keys are read
    // once, and each test is a search among them rather than a walk of
    // the result.
    CheckIntegerKeys(R);
    if (IntegerKeysUsable) {
      Answer = HasIntegerKey(IntegerOf(*ProbeValue));
      return;
    }
  }
  // A double, or an integer among keys that are not all integers: where
  // value and keys are doubles or integers, each pair compares as doubles,
  // and the keys are read once for a search among them.
  double number = 0;
  if (NumberOf(*ProbeValue, number)) {
    if (!NumberKeysMade) {
      NumberKeysMade = true;
      NumberKeys.clear();
      bool numbers = true;
      NumberKeysUsable = R.ReadFirstColumn([&](const TVldVariant& Key) {
        if (Key.GetIsNull() || !numbers) return;
        double key = 0;
        if (NumberOf(Key, key)) NumberKeys.push_back(key);
        else numbers = false;
      });
      NumberKeysUsable = NumberKeysUsable && numbers;
      if (NumberKeysUsable) std::sort(NumberKeys.begin(), NumberKeys.end());
      else NumberKeys.clear();
    }
    if (NumberKeysUsable) {
      Answer = std::binary_search(NumberKeys.begin(), NumberKeys.end(), number);
      return;
    }
  }
  Answer = R.Locate(*ProbeValue);
  LastInResult = Answer;
  HasLastInResult = true;
  LastProbeValue.Assign(*ProbeValue, true);
}

void TVldExprNodeSubquery::CheckIntegerKeys(TVldSubqueryResult& R) {
  if (IntegerKeysMade) return;
  IntegerKeysMade = true;
  IntegerKeys.clear();
  // A column of integers is read from the records as it lies there; any
  // other one value by value.
  IntegerKeysUsable = R.ReadFirstColumnIntegers(IntegerKeys);
  if (!IntegerKeysUsable) {
    bool integers = true;
    IntegerKeysUsable = R.ReadFirstColumn([&](const TVldVariant& Key) {
      if (Key.GetIsNull() || !integers) return;
      if (!IsIntegerKind(Key.GetDataType())) {
        integers = false;
        return;
      }
      IntegerKeys.push_back(IntegerOf(Key));
    });
    IntegerKeysUsable = IntegerKeysUsable && integers;
  }
  IntegerKeyBits.clear();
  if (IntegerKeysUsable) {
    // An answer read in the order of its keys (a level found through the
    // keys of the next one) is sorted already.
    if (!std::is_sorted(IntegerKeys.begin(), IntegerKeys.end())) std::sort(IntegerKeys.begin(), IntegerKeys.end());
    // Keys close enough that a bit each costs no more than the sorted
    // keys themselves (or a small fixed room) are tested by their bit.
    if (!IntegerKeys.empty()) {
      IntegerKeyLow = IntegerKeys.front();
      IntegerKeySpan = static_cast<uint64_t>(IntegerKeys.back()) - static_cast<uint64_t>(IntegerKeyLow);
      const uint64_t room = std::max<uint64_t>(uint64_t{1} << 20, uint64_t{64} * IntegerKeys.size());
      if (IntegerKeySpan < room) {
        IntegerKeyBits.assign(static_cast<size_t>(IntegerKeySpan / 64 + 1), 0);
        for (const int64_t key : IntegerKeys) {
          const uint64_t offset = static_cast<uint64_t>(key) - static_cast<uint64_t>(IntegerKeyLow);
          IntegerKeyBits[static_cast<size_t>(offset / 64)] |= uint64_t{1} << (offset % 64);
        }
      }
    }
  } else {
    IntegerKeys.clear();
  }
}

const std::vector<int64_t>* TVldExprNodeSubquery::FixedIntegerKeys() {
  if (IsCorrelated) return nullptr;
  try {
    if (!Result || !IntegerKeysMade) {
      // Only the keys are read from a run made for them here: the table
      // search looks each one up and tests the rows it finds.
      if (!Result) {
        if (!Query) Query = BuildQuery();
        Query->PreferIntegerKeys();
      }
      RunQueryAndCheckResults(&TVldExprNodeSubquery::CheckIntegerKeys);
    }
  } catch (const std::exception&) {
    // The test that needs the answer runs the query from the start again.
    Result = nullptr;
    Query.reset();
    return nullptr;
  }
  return IntegerKeysUsable ? &IntegerKeys : nullptr;
}

bool TVldExprNodeSubquery::HasIntegerKey(int64_t Key) const {
  if (!IntegerKeyBits.empty()) {
    const uint64_t offset = static_cast<uint64_t>(Key) - static_cast<uint64_t>(IntegerKeyLow);
    return offset <= IntegerKeySpan && (IntegerKeyBits[static_cast<size_t>(offset / 64)] >> (offset % 64)) & 1;
  }
  return std::binary_search(IntegerKeys.begin(), IntegerKeys.end(), Key);
}

void TVldExprNodeSubquery::CheckQuantifiedCompare(TVldSubqueryResult& R) {
  // Every row of an empty result passes any test, and none passes it.
  if (R.GetRecordCount() == 0) {
    Answer = Quantifier == qALL;
    return;
  }
  // A null compared with the rows of a result that has some is unknown:
  // no quantifier makes it true.
  if (ProbeValue->GetIsNull()) {
    Answer = false;
    return;
  }
  // x > ANY (S): some s < x; x > ALL (S): no s >= x.
  TVldDataOperator op = ReverseComparisonOperator(QuantifiedOperator);
  if (Quantifier == qALL) op = InvertComparisonOperator(op);
  const bool any = R.IsAnyRecordMatchCondition(op, *ProbeValue);
  Answer = Quantifier == qANY ? any : !any;
}

TVldVariant* TVldExprNodeSubquery::GetDataValue() {
  RunQueryAndCheckResults(&TVldExprNodeSubquery::CheckGetDataValue);
  return &ScalarValue;
}

void TVldExprNodeSubquery::ResetSubqueryFieldValues() {
  RunQueryAndCheckResults(&TVldExprNodeSubquery::CheckGetFieldValues);
}

TVldVariant* TVldExprNodeSubquery::GetSubqueryFieldValue(int32_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= RowValues.size()) return nullptr;
  return RowValues[static_cast<size_t>(Index)].get();
}

bool TVldExprNodeSubquery::Exists() {
  RunQueryAndCheckResults(&TVldExprNodeSubquery::CheckExists);
  return Answer;
}

bool TVldExprNodeSubquery::IsValueIn(const TVldVariant& Probe) {
  if (Probe.GetIsNull()) return false;
  // The keys of a query that runs once for the statement, read and
  // checked at the first test: the others look among them alone.
  if (!IsCorrelated && Result && IntegerKeysMade && IntegerKeysUsable && IsIntegerKind(Probe.GetDataType()))
    return HasIntegerKey(IntegerOf(Probe));
  ProbeValue = &Probe;
  RunQueryAndCheckResults(&TVldExprNodeSubquery::CheckIsValueIn);
  ProbeValue = nullptr;
  return Answer;
}

bool TVldExprNodeSubquery::QuantifiedCompare(TVldDataOperator Op, TVldQuantifier Quant, const TVldVariant& Probe) {
  QuantifiedOperator = Op;
  Quantifier = Quant;
  ProbeValue = &Probe;
  RunQueryAndCheckResults(&TVldExprNodeSubquery::CheckQuantifiedCompare);
  ProbeValue = nullptr;
  return Answer;
}

void TVldExprNodeSubquery::AssignAO(TVldRelationalOperator* Op, TVldRelationalOperator*, TVldCursor*) { AO = Op; }

void TVldExprNodeSubquery::AssignCursor(TVldCursor* Cursor, TVldRelationalOperator*, TVldCursor*) {
  OuterCursor = Cursor;
  AssignCursorBuffer(Cursor ? Cursor->CurrentRecordBuffer : nullptr, false);
}

void TVldExprNodeSubquery::AssignCursorBuffer(void* Buffer, bool Outer) {
  // The enclosing expression's own record is the row the query sees.
  if (!Outer) RecordBuffer = Buffer;
}

TVldAdvancedFieldType TVldExprNodeSubquery::GetDataType() {
  TVldLexer::TNestedQueryNote* note = Lexer->FindNestedQueryNote(CommandNo, TokenNo, DataSet);
  if (note && note->Typed) return static_cast<TVldAdvancedFieldType>(note->FirstFieldType);
  const TVldAdvancedFieldType type = BuildQuery()->GetFirstFieldType();
  note = Lexer->FindNestedQueryNote(CommandNo, TokenNo, DataSet);
  if (note) {
    note->Typed = true;
    note->FirstFieldType = static_cast<uint8_t>(type);
  }
  return type;
}

int32_t TVldExprNodeSubquery::GetDataSize() {
  TVldLexer::TNestedQueryNote* note = Lexer->FindNestedQueryNote(CommandNo, TokenNo, DataSet);
  if (note && note->Sized) return note->FirstFieldSize;
  const int32_t size = BuildQuery()->GetFirstFieldSize();
  note = Lexer->FindNestedQueryNote(CommandNo, TokenNo, DataSet);
  if (note) {
    note->Sized = true;
    note->FirstFieldSize = size;
  }
  return size;
}

bool TVldExprNodeSubquery::CanBeAssigned(TVldRelationalOperator* Op, TVldRelationalOperator*, bool, TVldCursor*) {
  // A query that needs no enclosing query needs nothing from any.
  if (!IsCorrelated) return true;
  return BuildQuery()->AllConditionsApplied(Op);
}

TVldExpressionServices MakeVldExpressionServices(TVldSubqueryFactory Factory) {
  TVldExpressionServices services;
  services.CreateAggregate = [](TVldDataOperator Op, std::unique_ptr<TVldExprNode> Argument,
                                bool Distinct) -> std::unique_ptr<TVldExprNode> {
    if (!Argument) return std::make_unique<TVldExprNodeAggregated>(Op);
    return std::make_unique<TVldExprNodeAggregated>(Op, std::move(Argument), Distinct);
  };
  services.CreateSubquery = [Factory](bool OneField, bool OneRow, TVldDataSet* DataSet,
                                      TVldLexer& Lexer) -> std::unique_ptr<TVldExprNodeSubqueryBase> {
    return std::make_unique<TVldExprNodeSubquery>(OneField, OneRow, DataSet, Lexer, Factory);
  };
  return services;
}

}  // namespace valdrin
