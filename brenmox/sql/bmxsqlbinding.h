#pragma once
// What the SQL trees use of the evaluation context, its accessors and the
// session's solver, gathered in one place: finding and reading columns,
// writing a column of the current record, and the solver's arithmetic,
// comparison and conversion. A tree prepared without a context (nullptr)
// has no session and no solver; literals, parameters and the type rules
// work without them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox {
class TBmxColumnDef;
}

namespace brenmox::bmxsql::binding {

TBmxLocalSession* SessionOf(TBmxDbContext* context);
TBmxCoreSolver* SolverOf(TBmxDbContext* context);
// The session's decimal character; "." without a session.
char DecimalCharOf(TBmxDbContext* context);

// A column found in a context.
struct TColumn {
  TBmxAccessor* Accessor = nullptr;
  uint16_t RltnPos = 0;
  uint16_t ColumnNo = 0;
  uint16_t KeyField = 0;
  uint16_t FieldSize = 0;
  uint8_t DataType = 0;
  bool Nullable = false;
  bool FromKey = false;
};

bool FindColumn(TBmxDbContext* context, std::u16string_view name, TColumn& column);
// A copy of the definition of the accessor's column; nullptr when none.
std::unique_ptr<TBmxColumnDef> CopyColumnDef(TBmxAccessor* accessor, uint16_t column);
const TBmxColumnDef* ColumnDefOf(TBmxAccessor* accessor, uint16_t column);
void ReadColumn(const TColumn& column, TBmxVariant& value);
// Raises EBmxEngine 9999 when the accessor refuses the value.
void WriteColumn(TBmxAccessor* accessor, uint16_t column, const TBmxVariant& value);
// Writes a value that is not null, of the kind the column stores and of a
// column the record holds whole, straight into the current record: the
// bytes WriteColumn writes. False, where the value is another or the
// column refuses it, for WriteColumn to do it (and to say why it fails).
bool WriteColumnInPlace(TBmxAccessor* accessor, uint16_t column, const TBmxVariant& value);
int16_t SlotOf(TBmxAccessor* accessor);
// The accessor of a slot in the context; nullptr when none.
TBmxAccessor* AccessorOf(TBmxDbContext* context, uint16_t slot);
// The column names of the accessor's relation in column order.
std::vector<std::u16string> ColumnNamesOf(TBmxAccessor* accessor);
// The column type of a column of the session's open table of that name;
// false when the table is not open or has no such column.
bool FindTableColumn(TBmxLocalSession* session, std::u16string_view table, std::u16string_view column,
                     int16_t& slot, int16_t& columnNo, uint8_t& dataType);
// A column among the relations of the context (as the session finds
// fields): its slot, number and a copy of its definition.
bool FindContextField(TBmxDbContext* context, std::u16string_view name, int16_t& slot, int16_t& columnNo,
                      std::unique_ptr<TBmxColumnDef>& def);
// The current value of a column of the context's accessor of a slot.
void ReadSlotColumn(TBmxDbContext* context, uint16_t slot, uint16_t column, TBmxVariant& value);
int16_t FindRltnIdx(TBmxLocalSession* session, std::u16string_view table);
// A slot found by name, kept by its finder for the next time: it stays the
// answer while no session's slot changes hands and no table is renamed.
struct TKnownSlot {
  const TBmxLocalSession* Session = nullptr;
  std::u16string Table;
  uint64_t Epoch = 0;
  int16_t Slot = 0;
};
int16_t FindRltnIdx(TBmxLocalSession* session, std::u16string_view table, TKnownSlot& known);
// Both names standardize to the same table name.
bool IsTableNameEqual(std::u16string_view a, std::u16string_view b);

// The solver's operations: 0 or a negated engine error whose detail the
// solver's error text holds.
int16_t Add(TBmxCoreSolver* solver, TBmxVariant& left, const TBmxVariant& right);
int16_t Subtract(TBmxCoreSolver* solver, TBmxVariant& left, const TBmxVariant& right);
int16_t Multiply(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result);
int16_t Divide(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result);
int16_t Div(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result);
int16_t Mod(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result);
// 1 less, 2 equal, 3 greater, 0 not comparable (a NULL), or a negated error.
int16_t Compare(TBmxCoreSolver* solver, const TBmxVariant& left, const TBmxVariant& right, TStrCmpOptions options);
// Raises the error `c` (< 0) of a comparison that failed, with the
// interpreter's detail of it (for a type mismatch the kinds compared).
[[noreturn]] void CompareFailed(TBmxCoreSolver* solver, int16_t c);
bool IsComparableType(TBmxCoreSolver* solver, int16_t a, int16_t b);
// Besides the solver's conversions, a text becomes a blob of its 8-bit
// characters and a blob a text of its bytes (see TextToBlob).
int16_t Convert(TBmxCoreSolver* solver, TBmxVariant& value, int16_t kind);
// What a text written into a blob column stores: the format word of no
// known format, then the text's 8-bit characters, as a memo column keeps
// them and as the column reads back as text.
void TextToBlob(std::u16string_view text, TBmxVariant& value);

}  // namespace brenmox::bmxsql::binding
