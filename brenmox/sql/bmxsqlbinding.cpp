#include "brenmox/sql/bmxsqlbinding.h"

#include "brenmox/expr/bmxsolverbase.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxcolumnvalues.h"
#include "brenmox/tables/bmxlocsess.h"
#include "platform/text.h"

#include <typeinfo>

namespace brenmox::bmxsql::binding {

namespace {

// The session's solver as the interpreter's own, or null. Every comparison
// and sum of a statement asks, so the last answer is kept: a cast depends
// only on the object's address and its dynamic type, so an object freed and
// another made at the same address is answered right whatever its type.
bmxcoresolver::TBmxSolver* AsInterpreter(TBmxCoreSolver* solver) {
  if (!solver) return nullptr;
  thread_local const TBmxCoreSolver* lastSolver = nullptr;
  thread_local const std::type_info* lastType = nullptr;
  thread_local bmxcoresolver::TBmxSolver* lastReal = nullptr;
  const std::type_info* type = &typeid(*solver);
  if (solver != lastSolver || type != lastType) {
    lastReal = dynamic_cast<bmxcoresolver::TBmxSolver*>(solver);
    lastSolver = solver;
    lastType = type;
  }
  return lastReal;
}

// The value arithmetic and comparison of the session's interpreter; a tree
// prepared without a session that has one cannot compute.
bmxcoresolver::TBmxSolver* Arithmetic(TBmxCoreSolver* solver) {
  bmxcoresolver::TBmxSolver* real = AsInterpreter(solver);
  if (!real) BmxEngineError(err::UnsupportedFeature, std::u16string());
  return real;
}

std::string Ansi(std::u16string_view text) { return platform::WideToAnsi(text); }

TBmxServices* ServicesOf(TBmxLocalSession* session) { return session ? session->GetServices() : nullptr; }

}  // namespace

TBmxLocalSession* SessionOf(TBmxDbContext* context) { return context ? context->GetSession() : nullptr; }

TBmxCoreSolver* SolverOf(TBmxDbContext* context) {
  TBmxServices* services = ServicesOf(SessionOf(context));
  return services ? services->GetSolver() : nullptr;
}

char DecimalCharOf(TBmxDbContext* context) {
  TBmxServices* services = ServicesOf(SessionOf(context));
  return services ? services->DecimalSeparator : '.';
}

bool FindColumn(TBmxDbContext* context, std::u16string_view name, TColumn& column) {
  if (!context) return false;
  int32_t columnNo = 0;
  int16_t slot = 0;
  if (!context->FindField(Ansi(name), false, columnNo, slot)) return false;
  TBmxAccessor* accessor = context->GetAccessor(uint16_t(slot));
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return false;
  column.Accessor = accessor;
  column.RltnPos = uint16_t(context->RltnPosFromRltnIdx(uint16_t(slot)));
  column.ColumnNo = uint16_t(columnNo);
  column.DataType = uint8_t(relation->GetDataType(columnNo));
  column.Nullable = relation->GetNullable(columnNo);
  column.FieldSize = uint16_t(relation->GetFieldSize(columnNo));
  int16_t offset = 0;
  column.FromKey = accessor->GetAccessType() == IndexZgr &&
                   relation->FindIndexField(columnNo, accessor->GetIndexNo(), offset) > 0;
  column.KeyField = uint16_t(column.FromKey ? offset : relation->GetFieldPos(columnNo));
  return true;
}

std::unique_ptr<TBmxColumnDef> CopyColumnDef(TBmxAccessor* accessor, uint16_t column) {
  const TBmxColumnDef* def = ColumnDefOf(accessor, column);
  return def ? def->Clone() : nullptr;
}

const TBmxColumnDef* ColumnDefOf(TBmxAccessor* accessor, uint16_t column) {
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation || column < 1 || column > relation->GetColumnCount()) return nullptr;
  return relation->GetColumnDef(column);
}

void ReadColumn(const TColumn& column, TBmxVariant& value) {
  // The missing side of an outer join reads as NULL, also in columns that
  // cannot hold one and in keys left over from the last record.
  if (column.Accessor->StandsOnNoRecord()) {
    BmxVariantSetNullValue(value);
    return;
  }
  // Reading through the key is the accessor's choice at the time of the
  // read: it takes the key only while the current index holds the column.
  const int16_t result = column.FromKey ? column.Accessor->GetField(0, column.ColumnNo, value)
                                        : column.Accessor->GetBmxVariant(column.ColumnNo, value);
  if (result < 0) BmxEngineError(int16_t(-result), std::u16string());
}

void WriteColumn(TBmxAccessor* accessor, uint16_t column, const TBmxVariant& value) {
  // A text computed for a blob column (a sum of texts, a function) is
  // stored as its bytes; the table keeps only byte strings in a blob.
  if (value.Kind == bvkString && accessor->GetRelation()->GetDataType(int32_t(column)) == bctBlob) {
    TBmxVariant bytes;
    TextToBlob(value.Text, bytes);
    WriteColumn(accessor, column, bytes);
    return;
  }
  // A value the column cannot hold (out of its range, not convertible)
  // fails with the table's reason and the column's name, so that the
  // statement never fails without saying why.
  const int16_t r = accessor->PutField(column, value);
  if (r < 0) BmxEngineError(int16_t(-r), platform::AnsiToWide(accessor->GetRelation()->GetFieldName(int32_t(column))));
}

bool WriteColumnInPlace(TBmxAccessor* accessor, uint16_t column, const TBmxVariant& value) {
  TBmxRelation* relation = accessor->GetRelation();
  const TBmxColumnDef& def = *relation->GetColumnDef(int32_t(column));
  switch (def.ColumnType) {
    // Kept apart from the record (memo, blob, wide memo) or written through
    // the table they refer to (link, relation).
    case bctMemo:
    case bctBlob:
    case bctWideMemo:
    case bctLink:
    case bctRelation: return false;
    default: break;
  }
  if (value.Kind == bvkNull || value.Kind != GetBaseType(def.ColumnType)) return false;
  return WriteBmxVariant(accessor->GetRecordSpan(), def.ColumnType, uint32_t(def.Position), uint32_t(def.Size),
                         def.GetHasNullByte(), relation->GetFileVersion(), value) >= 0;
}

int16_t SlotOf(TBmxAccessor* accessor) { return accessor ? int16_t(accessor->GetRltnIdx()) : int16_t(0); }

TBmxAccessor* AccessorOf(TBmxDbContext* context, uint16_t slot) {
  return context && slot > 0 ? context->GetAccessor(slot) : nullptr;
}

std::vector<std::u16string> ColumnNamesOf(TBmxAccessor* accessor) {
  std::vector<std::u16string> names;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return names;
  for (int32_t c = 1; c <= relation->GetColumnCount(); ++c)
    names.push_back(platform::AnsiToWide(relation->GetFieldName(c)));
  return names;
}

bool FindTableColumn(TBmxLocalSession* session, std::u16string_view table, std::u16string_view column,
                     int16_t& slot, int16_t& columnNo, uint8_t& dataType) {
  if (!session) return false;
  const int16_t s = session->FindRltnIdx(Ansi(table));
  TBmxRelation* relation = s > 0 ? session->GetRelation(s) : nullptr;
  if (!relation) return false;
  const int32_t c = relation->FindFieldNo(Ansi(column));
  if (c <= 0) return false;
  slot = s;
  columnNo = int16_t(c);
  dataType = uint8_t(relation->GetDataType(c));
  return true;
}

bool FindContextField(TBmxDbContext* context, std::u16string_view name, int16_t& slot, int16_t& columnNo,
                      std::unique_ptr<TBmxColumnDef>& def) {
  TBmxLocalSession* session = SessionOf(context);
  if (!session) return false;
  TBmxRltnIdxSet set;
  context->GetRltnIdxSet(set);
  int32_t column = 0;
  if (!session->FindField(Ansi(name), set, column, slot)) return false;
  columnNo = int16_t(column);
  TBmxRelation* relation = session->GetRelation(slot);
  def = relation ? relation->GetColumnDef(column)->Clone() : nullptr;
  return true;
}

void ReadSlotColumn(TBmxDbContext* context, uint16_t slot, uint16_t column, TBmxVariant& value) {
  TBmxAccessor* accessor = AccessorOf(context, slot);
  if (!accessor) BmxEngineError(err::TableNameExpected, std::u16string());
  const int16_t result = accessor->GetBmxVariant(column, value);
  if (result < 0) BmxEngineError(int16_t(-result), std::u16string());
}

int16_t FindRltnIdx(TBmxLocalSession* session, std::u16string_view table) {
  return session ? session->FindRltnIdx(Ansi(table)) : int16_t(0);
}

int16_t FindRltnIdx(TBmxLocalSession* session, std::u16string_view table, TKnownSlot& known) {
  // Read before the search: a change during it makes the next call search.
  const uint64_t epoch = TBmxRelationSlots::GetNamesEpoch();
  if (known.Session == session && known.Epoch == epoch && known.Table == table) return known.Slot;
  known.Slot = FindRltnIdx(session, table);
  known.Session = session;
  known.Table.assign(table);
  known.Epoch = epoch;
  return known.Slot;
}

bool IsTableNameEqual(std::u16string_view a, std::u16string_view b) {
  return TBmxRelationSlots::IsTableNameEqual(Ansi(a), Ansi(b));
}

// The interpreter's integer sums and products wrap in 64 bits; an SQL
// value that does not fit is an error, never a number of the other sign.
template <typename F>
int16_t CheckedIntegers(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, F op,
                        TBmxVariant& result) {
  bmxcoresolver::TBmxSolver* arithmetic = Arithmetic(solver);
  int64_t value = 0;
  if (op(int64_t(left.Word64), int64_t(right.Word64), &value)) {
    arithmetic->SetErrorDetail(std::u16string());
    BmxVariantSetNullValue(result);
    return -err::RealOverflow;
  }
  BmxVariantSetInt64Value(result, value);
  return 0;
}

bool BothIntegers(const TBmxVariant& left, const TBmxVariant& right) {
  return left.Kind == bvkInteger && right.Kind == bvkInteger;
}

int16_t Add(TBmxCoreSolver* solver, TBmxVariant& left, const TBmxVariant& right) {
  if (BothIntegers(left, right))
    return CheckedIntegers(
        solver, left, right, [](int64_t a, int64_t b, int64_t* r) { return __builtin_add_overflow(a, b, r); }, left);
  return Arithmetic(solver)->AddVariants(left, right);
}

int16_t Subtract(TBmxCoreSolver* solver, TBmxVariant& left, const TBmxVariant& right) {
  if (BothIntegers(left, right))
    return CheckedIntegers(
        solver, left, right, [](int64_t a, int64_t b, int64_t* r) { return __builtin_sub_overflow(a, b, r); }, left);
  return Arithmetic(solver)->SubtractVariants(left, right);
}

int16_t Multiply(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result) {
  if (BothIntegers(left, right))
    return CheckedIntegers(
        solver, left, right, [](int64_t a, int64_t b, int64_t* r) { return __builtin_mul_overflow(a, b, r); },
        result);
  return Arithmetic(solver)->MultiplyVariants(left, right, result);
}

int16_t Divide(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result) {
  return Arithmetic(solver)->DivideVariants(left, right, result);
}

int16_t Div(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result) {
  return Arithmetic(solver)->DivVariants(left, right, result);
}

int16_t Mod(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result) {
  return Arithmetic(solver)->ModVariants(left, right, result);
}

int16_t Compare(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TStrCmpOptions options) {
  return Arithmetic(solver)->CompareVariants(left, right, options);
}

void CompareFailed(TBmxCoreSolver* solver, int16_t c) {
  BmxEngineError(int16_t(-c), Arithmetic(solver)->GetErrorDetail());
}

bool IsComparableType(TBmxCoreSolver* solver, int16_t a, int16_t b) {
  bmxcoresolver::TBmxSolver* real = AsInterpreter(solver);
  return !real || real->IsComparableType(a, b);
}

int16_t Convert(TBmxCoreSolver* solver, TBmxVariant& value, int16_t kind) {
  if (kind == bvkBytes && value.Kind == bvkString) {
    TBmxVariant bytes;
    TextToBlob(value.Text, bytes);
    value = std::move(bytes);
    return 0;
  }
  if (kind == bvkString && value.Kind == bvkBytes) {
    // The blob's bytes behind its format word.
    const std::string bytes = BmxVariantGetBytes(value);
    TBmxVariant text;
    BmxVariantSetStringValue(text, platform::AnsiToWide(bytes.size() > 2 ? std::string_view(bytes).substr(2) : ""));
    value = std::move(text);
    return 0;
  }
  return Arithmetic(solver)->ConvertVariant(value, value, kind, true);
}

void TextToBlob(std::u16string_view text, TBmxVariant& value) {
  // A blob holds its format word (0: of no known format) before its bytes.
  const std::string bytes = std::string(2, '\0') + platform::WideToAnsi(text);
  BmxVariantSetBytesValue(value, bytes.data(), int64_t(bytes.size()));
}

}  // namespace brenmox::bmxsql::binding
