#pragma once
// Column definitions of a relation: name, column type, byte size and
// position in a record buffer, option flags and, for calculated and
// defaulted columns, the calculation; type-specific subclasses add what
// their type needs. Also the column types, the rules for the defined-flag
// byte, the conversion into a field spec record (TBmxFieldSpec), the
// definitions' stream form and the check constraint definition.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/mrvutils.h"
#include "brenmox/tables/bmxcalculation.h"
#include "brenmox/tables/bmxspecs.h"

namespace brenmox {

// Column types.
inline constexpr int16_t bctChar = 0, bctString = 1, bctSmallInt = 2, bctFloat = 3, bctByte = 4, bctBoolean = 5,
                         bctDate = 6, bctMemo = 7, bctEnum = 8, bctRecordId = 9, bctLink = 10, bctBlob = 11,
                         bctRelation = 12, bctTime = 13, bctLongInt = 16, bctTimeStamp = 17, bctWideString = 18,
                         bctWideMemo = 19, bctHugeInt = 20, bctGuid = 21;
// The key type of a link column keyed by the linked record's position.
inline constexpr int16_t bctLinkPosition = 25;
inline constexpr int16_t BmxMaxColumnType = 21;
// The level definitions are made for: the current format.
inline constexpr int16_t BmxCurrentLevel = 9999;

// Option flags the relation layer reads; the others are carried unchanged.
inline constexpr uint32_t cdfCalculated = 1;
inline constexpr uint32_t cdfClearedBySpec = 2;
inline constexpr uint32_t cdfAppendOnly = 4;   // with cdfCalculated
inline constexpr uint32_t cdfNullByte = 8;     // a defined-flag byte ends the column
inline constexpr uint32_t cdfMayBeNull = 32;

// Whether a column of the type has a defined-flag byte at the level.
bool ColumnTypeHasNullByte(int16_t type, int16_t level);
// The same, without the types that say "no value" by 0 in their data bytes.
bool ColumnTypeNullable(int16_t type, int16_t level);
// The base byte size of a type (512 for the string types).
int32_t BaseColumnSize(int16_t type, int16_t level);

enum TBmxCalculationPurpose : uint8_t { clpInitialization, clpAppending, clpUpdating };
// A set of purposes: bit (1 << purpose).
using TBmxCalculationPurposes = uint8_t;
inline constexpr TBmxCalculationPurposes CalculationPurposeSet(TBmxCalculationPurpose p) {
  return TBmxCalculationPurposes(1u << p);
}

class TBmxColumnDef : public TObject {
public:
  // Name, type and flags; Size is the type's base size (+1 with flag 8).
  TBmxColumnDef(std::string_view name, uint32_t flags, int16_t type);
  // An empty definition of the type with size 0.
  explicit TBmxColumnDef(int16_t type);
  // Name, type, flags, size and position; not the calculation.
  TBmxColumnDef(const TBmxColumnDef& source);
  TBmxColumnDef& operator=(const TBmxColumnDef&) = delete;

  virtual std::unique_ptr<TBmxColumnDef> Clone() const;
  virtual void SaveToStream(TStream& stream) const;
  // Reads what follows the type: name, flags, size, the type's own fields.
  virtual void LoadFromStream(TStream& stream);

  // The definition for a type: none for 14, 15 and types above 21. Flag 32
  // brings flag 8 for a type that keeps null in a flag byte.
  static std::unique_ptr<TBmxColumnDef> CreateColumnDef(int16_t type, std::string_view name, uint32_t flags);
  static std::unique_ptr<TBmxColumnDef> CreateColumnDef(int16_t type);
  // Reads the type, makes its definition and lets it load the rest; none
  // for a type without a definition.
  static std::unique_ptr<TBmxColumnDef> LoadColumnDef(TStream& stream);

  bool GetHasNullByte() const { return (Flags & cdfNullByte) != 0; }
  bool GetNullable() const { return (Flags & cdfMayBeNull) != 0; }
  TBmxCalculationPurposes GetCalculationPurposes() const;
  // Takes the calculation (none allowed), freeing the old one.
  void SetCalculation(std::unique_ptr<TBmxCalculation> calculation) { Calculation = std::move(calculation); }
  TBmxCalculation* GetCalculation() const { return Calculation.get(); }
  // True: flag 32, and flag 8 with one byte more for a type that keeps
  // null in a flag byte. False: flag 8 and its byte go; flag 32 stays.
  void SetNullable(bool nullable, int16_t level);
  // Size without the defined-flag byte.
  int32_t GetDataSize() const { return Size - (GetHasNullByte() ? 1 : 0); }

  std::unique_ptr<TBmxCalculation> Calculation;
  std::string Name;
  int16_t ColumnType = 0;
  int16_t Size = 0;
  uint32_t Flags = 0;
  int32_t Position = 0;
};

// Char, String and WideString.
class TBmxStringColumnDef : public TBmxColumnDef {
public:
  TBmxStringColumnDef(std::string_view name, int32_t maxLength, uint32_t flags, int16_t type);
  explicit TBmxStringColumnDef(int16_t type) : TBmxColumnDef(type) {}
  TBmxStringColumnDef(const TBmxStringColumnDef& source) = default;
  std::unique_ptr<TBmxColumnDef> Clone() const override;
  // Characters the column holds: Char 1, String and WideString from Size.
  int32_t GetMaxLen() const;
};

// Float.
class TBmxNumberColumnDef : public TBmxColumnDef {
public:
  TBmxNumberColumnDef(std::string_view name, int16_t decimals, uint32_t flags, int16_t type);
  explicit TBmxNumberColumnDef(int16_t type) : TBmxColumnDef(type) {}
  TBmxNumberColumnDef(const TBmxNumberColumnDef& source) = default;
  std::unique_ptr<TBmxColumnDef> Clone() const override;
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int16_t Precision = 15;
  int16_t Decimals = 0;
};

// Time: precision 1 to 4 (any other becomes 2); 2 bytes for 1 and 2, 4 for
// 3 and 4.
class TBmxTimeColumnDef : public TBmxColumnDef {
public:
  TBmxTimeColumnDef(std::string_view name, int16_t precision, uint32_t flags, int16_t type);
  explicit TBmxTimeColumnDef(int16_t type) : TBmxColumnDef(type) {}
  TBmxTimeColumnDef(const TBmxTimeColumnDef& source) = default;
  std::unique_ptr<TBmxColumnDef> Clone() const override;
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  int16_t Precision = 2;
};

// Link and Relation: the linked table and, filled by the local session when
// it resolves links (0 unresolved), its slot and a relation column's
// relation-table slot.
class TBmxAdlColumnDef : public TBmxColumnDef {
public:
  TBmxAdlColumnDef(std::string_view name, std::string_view linkedTableName, uint32_t flags, int16_t type);
  explicit TBmxAdlColumnDef(int16_t type) : TBmxColumnDef(type) {}
  TBmxAdlColumnDef(const TBmxAdlColumnDef& source) = default;
  std::unique_ptr<TBmxColumnDef> Clone() const override;
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;

  std::string LinkedTableName;  // at most 255 characters
  uint16_t LinkedRltnIdx = 0;
  uint16_t RelTableRltnIdx = 0;
  // The index that serves the link (a Link column's own index, a Relation
  // column's relation-table index); 255 when none.
  uint8_t IndexNo = 255;
};

// RecordId: the definition text of the link index.
class TBmxRecordIdColumnDef : public TBmxColumnDef {
public:
  TBmxRecordIdColumnDef(std::string_view name, std::string_view indexSpec, uint32_t flags, int16_t type);
  explicit TBmxRecordIdColumnDef(int16_t type) : TBmxColumnDef(type) {}
  TBmxRecordIdColumnDef(const TBmxRecordIdColumnDef& source) = default;
  std::unique_ptr<TBmxColumnDef> Clone() const override;
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;
  // Cut to 255 characters.
  void SetIndexSpec(std::string_view spec);

  std::string IndexSpec;
};

// Enum: the values; position i holds ordinal i + 1, 0 means no value.
class TBmxEnumColumnDef : public TBmxColumnDef {
public:
  TBmxEnumColumnDef(std::string_view name, const std::vector<std::string>* values, uint32_t flags, int16_t type);
  explicit TBmxEnumColumnDef(int16_t type) : TBmxColumnDef(type) {}
  TBmxEnumColumnDef(const TBmxEnumColumnDef& source) = default;
  std::unique_ptr<TBmxColumnDef> Clone() const override;
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream) override;
  // One character of code 1 to 15 gives that code; else the ordinal of the
  // first equal value (exact), 0 when none.
  int16_t GetEnumValue(std::string_view text) const;
  std::string CalcEnumValueList(char separator) const;

  std::vector<std::string> Values;  // each at most 255 characters
};

// The definitions of a relation in column order; positions count from 0,
// column numbers from 1.
class TBmxColumnDefs : public TMrvObjectList {
public:
  TBmxColumnDefs() : TMrvObjectList(true) {}
  int32_t Add(std::unique_ptr<TBmxColumnDef> def) { return TMrvObjectList::Add(def.release()); }
  // Raises EListError for a bad position and platform::Exception for an
  // item that is no column definition.
  TBmxColumnDef* GetColumnDef(int32_t position) const {
    if (uint32_t(position) >= Typed.size()) BadPosition(position);
    TBmxColumnDef* def = Typed[std::size_t(position)];
    if (def == nullptr) NoColumnDef();
    return def;
  }

protected:
  void ItemsChanged() override;

private:
  [[noreturn]] static void BadPosition(int32_t position);
  [[noreturn]] static void NoColumnDef();
  // Every item as a column definition, null where it is none: the check is
  // made when the list changes, not on each of the many reads of a record's
  // fields.
  std::vector<TBmxColumnDef*> Typed;
};

// A check constraint: the condition a record must satisfy (owned).
class TBmxCheckDef : public TBmxNamedDef {
public:
  TBmxCheckDef(std::string_view name, std::unique_ptr<TBmxCondition> condition);
  std::unique_ptr<TBmxNamedDef> Clone() const override;
  TBmxCondition* GetCondition() const { return Condition.get(); }

private:
  std::unique_ptr<TBmxCondition> Condition;
};

// The TBmxFieldSpec record of column `columnNo` as the engine interface reads
// it. Clears flag 2 in the definition.
void ConvertColumnDefToFieldSpec(int32_t columnNo, TBmxColumnDef& def, TBmxFieldSpec& spec, int16_t level);

}  // namespace brenmox
