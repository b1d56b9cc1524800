/*
 * Turns the interface records into fixed byte images for the pipe and back again. Each field list
 * is expanded twice, once into a writer and once into a reader, so that both directions use the
 * same offsets. The generated functions and the sizes of every record are gathered in one constant
 * table, which callers search by wire size to learn whether a block is a record or plain bytes.
 * The table is filled during start-up and not changed afterwards.
 */
#include "brenmox/access/bmxremrecords.h"

#include <new>
#include <type_traits>

#include "brenmox/access/brenmox.h"

namespace brenmox::bmxremote {

namespace {

// Shifts the value out lowest byte first, so the result is the same on a host of either byte
// order: the 16-bit number 258 (0x0102) gives the bytes 02 01.
template <class E>
void RemRecPut(uint8_t* at, E value) {
  // The unsigned type of the same width keeps the two's complement bits of a negative number:
  // int16_t -2 becomes 0xFFFE and travels as FE FF. A bool or floating-point field would not
  // compile here.
  const uint64_t u = uint64_t(std::make_unsigned_t<E>(value));
  for (std::size_t i = 0; i < sizeof(E); ++i) at[i] = uint8_t(u >> (8 * i));
}

// The mirror of RemRecPut: FE FF is gathered to 0xFFFE, and the conversion to int16_t makes it -2
// again.
template <class E>
E RemRecGet(const uint8_t* at) {
  uint64_t u = 0;
  // Each byte is widened to 64 bits before the shift; as a plain int, the shifts for the upper
  // bytes of an 8-byte field would be undefined.
  for (std::size_t i = 0; i < sizeof(E); ++i) u |= uint64_t(at[i]) << (8 * i);
  return E(std::make_unsigned_t<E>(u));
}

// Each list names the fields with their wire offsets: S a number, A an
// array (of bytes, characters or wide characters). The offsets are checked
// against the struct's own when the list is compiled.
#define BMX_REM_TABLEINFO(S, A) A(0, TableName) S(256, TableLevel) A(258, LangDriver) S(262, EncryptionMethod) \
  S(263, Fill) S(264, Capacity)
#define BMX_REM_FIELDSPEC(S, A) S(0, FieldNo) A(2, Name) S(43, Options) A(44, Expression) \
  A(300, Specification) S(556, DataType) A(558, Fill) S(560, Size) S(564, Offset) S(566, Length)
#define BMX_REM_KEYSPEC(S, A) S(0, Primary) A(1, Name) A(42, Definition)
#define BMX_REM_CHECKSPEC(S, A) A(0, Reserved) A(2, Name) S(43, Fill) A(44, Condition)
#define BMX_REM_RULESPEC(S, A) A(0, Name) A(41, ParentTable) A(86, ParentColumns) A(342, ChildColumns) \
  S(598, UpdateActionCopy) S(600, UpdateAction) S(602, DeleteAction)
#define BMX_REM_NETPARAMS(S, A) A(0, NetMode) A(257, PrivateDir) A(385, Fill1) S(388, ConnectionId) \
  A(392, ConnectionName) A(433, NetInfo) A(690, Fill2)
#define BMX_REM_DBINFO(S, A) S(0, ManagementLevel) S(2, EncryptionMethod)
// The fill at 18 does not travel.
#define BMX_REM_RLTNINFO(S, A) S(0, RecordCount) S(4, ColumnCount) S(6, RecordSize) S(8, DataSize) \
  S(12, TotalSize) S(16, TableState) S(17, BlobFileState)
#define BMX_REM_INDEXINFO(S, A) A(0, IndexName) S(144, KeyLength) S(146, Order) S(148, Height) \
  S(150, Capacity) S(158, PageSize)
// The offsets decide the layout, not the numbers in the names: Option3 lies at 1804, behind
// Option5 at 1803.
#define BMX_REM_FTDEFINITION(S, A) A(0, WordTable) A(90, RelationColumn) A(172, Columns) A(684, WordChars) \
  A(1196, StopWordFile) A(1710, CountColumn) S(1792, Limit1) S(1796, Limit2) S(1800, Option1) \
  S(1801, Option2) S(1802, Option4) S(1803, Option5) S(1804, Option3) A(1805, Fill) S(1808, Result1) \
  S(1812, Result2) S(1816, Result3)
#define BMX_REM_FTINDEXSPEC(S, A) A(0, Name) A(41, Columns) A(1065, Dictionary)
#define BMX_REM_FTSEARCH(S, A) A(0, WordTable) A(90, RelationTables) A(602, SearchText)

// Relies on the alias R that BMX_REM_RECORD declares in each generated function, so the field
// macros work only inside one.
#define BMX_REM_CHECK(at, F) static_assert(offsetof(R, F) == (at), "wire offset of " #F);
#define BMX_REM_COUNT(F) (sizeof(r.F) / sizeof(r.F[0]))
#define BMX_REM_PUT_S(at, F) BMX_REM_CHECK(at, F) RemRecPut(wire + (at), r.F);
// Arrays go element by element, so that each wide character is also put lowest byte first. With
// two-byte elements from offset 44, element 3 starts at 44 + 3 * 2 = 50.
#define BMX_REM_PUT_A(at, F)                               \
  BMX_REM_CHECK(at, F)                                     \
  for (std::size_t i = 0; i < BMX_REM_COUNT(F); ++i)       \
    RemRecPut(wire + (at) + i * sizeof(r.F[0]), r.F[i]);
#define BMX_REM_GET_S(at, F) BMX_REM_CHECK(at, F) r.F = RemRecGet<decltype(R::F)>(wire + (at));
// decltype(R::F) is the whole array type; remove_extent_t takes the element type from it, which
// RemRecGet needs for its width.
#define BMX_REM_GET_A(at, F)                               \
  BMX_REM_CHECK(at, F)                                     \
  for (std::size_t i = 0; i < BMX_REM_COUNT(F); ++i)       \
    r.F[i] = RemRecGet<std::remove_extent_t<decltype(R::F)>>(wire + (at) + i * sizeof(r.F[0]));

// LIST is the name of a field list, which is called here with a macro for numbers and one for
// arrays. The create function uses placement new with empty braces: it allocates nothing, so the
// storage must be aligned for the type and outlive the record.
#define BMX_REM_RECORD(Type, LIST)                                           \
  void RemRecWrite##Type(const void* record, uint8_t* wire) {               \
    using R = ::Type;                                                       \
    const R& r = *static_cast<const R*>(record);                            \
    LIST(BMX_REM_PUT_S, BMX_REM_PUT_A)                                      \
  }                                                                         \
  void RemRecRead##Type(const uint8_t* wire, void* record) {                \
    using R = ::Type;                                                       \
    R& r = *static_cast<R*>(record);                                        \
    LIST(BMX_REM_GET_S, BMX_REM_GET_A)                                      \
  }                                                                         \
  void* RemRecCreate##Type(void* storage) { return new (storage)::Type{}; }

BMX_REM_RECORD(TBmxTableInfo, BMX_REM_TABLEINFO)
BMX_REM_RECORD(TBmxFieldSpec, BMX_REM_FIELDSPEC)
BMX_REM_RECORD(TBmxKeySpec, BMX_REM_KEYSPEC)
BMX_REM_RECORD(TBmxCheckSpec, BMX_REM_CHECKSPEC)
BMX_REM_RECORD(TBmxIntegrityRuleSpec, BMX_REM_RULESPEC)
BMX_REM_RECORD(TBmxNetParams, BMX_REM_NETPARAMS)
BMX_REM_RECORD(TBmxDatabaseInfo, BMX_REM_DBINFO)
BMX_REM_RECORD(TBmxRltnInfo, BMX_REM_RLTNINFO)
BMX_REM_RECORD(TIndexInfoBlock, BMX_REM_INDEXINFO)
BMX_REM_RECORD(TBmxFullTextDefinition, BMX_REM_FTDEFINITION)
BMX_REM_RECORD(TBmxFullTextIndexSpec, BMX_REM_FTINDEXSPEC)
BMX_REM_RECORD(TBmxFullTextSearch, BMX_REM_FTSEARCH)

#define BMX_REM_ROW(Type, wire) \
  {#Type, wire, sizeof(::Type), RemRecWrite##Type, RemRecRead##Type, RemRecCreate##Type}

const std::vector<TRecordCodec> kRemRecords = {
    BMX_REM_ROW(TBmxTableInfo, 268),         BMX_REM_ROW(TBmxFieldSpec, 568),
    BMX_REM_ROW(TBmxKeySpec, 298),           BMX_REM_ROW(TBmxCheckSpec, 556),
    BMX_REM_ROW(TBmxIntegrityRuleSpec, 604), BMX_REM_ROW(TBmxNetParams, 692),
    BMX_REM_ROW(TBmxDatabaseInfo, 4),        BMX_REM_ROW(TBmxRltnInfo, 18),
    BMX_REM_ROW(TIndexInfoBlock, 162),       BMX_REM_ROW(TBmxFullTextDefinition, 1820),
    BMX_REM_ROW(TBmxFullTextIndexSpec, 1106), BMX_REM_ROW(TBmxFullTextSearch, 1114),
};

#undef BMX_REM_ROW
#undef BMX_REM_RECORD
#undef BMX_REM_GET_A
#undef BMX_REM_GET_S
#undef BMX_REM_PUT_A
#undef BMX_REM_PUT_S
#undef BMX_REM_COUNT
#undef BMX_REM_CHECK
#undef BMX_REM_FTSEARCH
#undef BMX_REM_FTINDEXSPEC
#undef BMX_REM_FTDEFINITION
#undef BMX_REM_INDEXINFO
#undef BMX_REM_RLTNINFO
#undef BMX_REM_DBINFO
#undef BMX_REM_NETPARAMS
#undef BMX_REM_RULESPEC
#undef BMX_REM_CHECKSPEC
#undef BMX_REM_KEYSPEC
#undef BMX_REM_FIELDSPEC
#undef BMX_REM_TABLEINFO

}  // namespace

// The table is a vector built at start-up, so static initialisers of other source files must not
// count on it being filled.
auto RecordCodecs() -> const std::vector<TRecordCodec>& { return kRemRecords; }

// The first match wins, so a new record needs a wire size that no other row has; a second row of
// the same size would never be found. A size of 298 gives TBmxKeySpec.
auto FindRecordCodec(std::size_t wireSize) -> const TRecordCodec* {
  for (const TRecordCodec& c : kRemRecords)
    if (c.WireSize == wireSize) return &c;
  return nullptr;
}

}  // namespace brenmox::bmxremote
