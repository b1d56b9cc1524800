// Stands in until the evaluation context, the accessor and the solver are
// there: without them no column can be found and nothing computed.
#include "brenmox/sql/bmxsqlbinding.h"

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/tables/bmxcolumndefs.h"

namespace brenmox::bmxsql::binding {

namespace {
[[noreturn]] void NotAvailable() { BmxEngineError(187, std::u16string()); }
}  // namespace

TBmxLocalSession* SessionOf(TBmxDbContext* /*context*/) { return nullptr; }
TBmxCoreSolver* SolverOf(TBmxDbContext* /*context*/) { return nullptr; }
char DecimalCharOf(TBmxDbContext* /*context*/) { return '.'; }
bool FindColumn(TBmxDbContext* /*context*/, std::u16string_view /*name*/, TColumn& /*column*/) { return false; }
std::unique_ptr<TBmxColumnDef> CopyColumnDef(TBmxAccessor* /*accessor*/, uint16_t /*column*/) { return nullptr; }
const TBmxColumnDef* ColumnDefOf(TBmxAccessor* /*accessor*/, uint16_t /*column*/) { return nullptr; }
void ReadColumn(const TColumn& /*column*/, TBmxVariant& /*value*/) { NotAvailable(); }
void WriteColumn(TBmxAccessor* /*accessor*/, uint16_t /*column*/, const TBmxVariant& /*value*/) { NotAvailable(); }
int16_t SlotOf(TBmxAccessor* /*accessor*/) { return 0; }
TBmxAccessor* AccessorOf(TBmxDbContext* /*context*/, uint16_t /*slot*/) { return nullptr; }
std::vector<std::u16string> ColumnNamesOf(TBmxAccessor* /*accessor*/) { return {}; }
bool FindTableColumn(TBmxLocalSession*, std::u16string_view, std::u16string_view, int16_t&, int16_t&, uint8_t&) {
  return false;
}
bool FindContextField(TBmxDbContext*, std::u16string_view, int16_t&, int16_t&, std::unique_ptr<TBmxColumnDef>&) {
  return false;
}
void ReadSlotColumn(TBmxDbContext*, uint16_t, uint16_t, TBmxVariant&) { NotAvailable(); }
int16_t FindRltnIdx(TBmxLocalSession* /*session*/, std::u16string_view /*table*/) { return 0; }
bool IsTableNameEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (CapsW(a[i]) != CapsW(b[i])) return false;
  return true;
}
int16_t Add(TBmxCoreSolver*, TBmxVariant&, const TBmxVariant&) { NotAvailable(); }
int16_t Subtract(TBmxCoreSolver*, TBmxVariant&, const TBmxVariant&) { NotAvailable(); }
int16_t Multiply(TBmxCoreSolver*, const TBmxVariant&, const TBmxVariant&, TBmxVariant&) { NotAvailable(); }
int16_t Divide(TBmxCoreSolver*, const TBmxVariant&, const TBmxVariant&, TBmxVariant&) { NotAvailable(); }
int16_t Div(TBmxCoreSolver*, const TBmxVariant&, const TBmxVariant&, TBmxVariant&) { NotAvailable(); }
int16_t Mod(TBmxCoreSolver*, const TBmxVariant&, const TBmxVariant&, TBmxVariant&) { NotAvailable(); }
int16_t Compare(TBmxCoreSolver*, const TBmxVariant&, const TBmxVariant&, TStrCmpOptions) { NotAvailable(); }
bool IsComparableType(TBmxCoreSolver*, int16_t, int16_t) { return true; }
int16_t Convert(TBmxCoreSolver*, TBmxVariant&, int16_t) { NotAvailable(); }

}  // namespace brenmox::bmxsql::binding
