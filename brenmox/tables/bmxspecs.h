#pragma once
// Records the table layers exchange with the engine interface and the
// language layers: the spec records of columns, keys, check constraints
// and integrity rules (fixed byte layouts, packed), their lists, the two
// forms of an index key, the error callback and the member descriptions of
// script-visible classes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"

namespace brenmox {

#pragma pack(push, 1)

// One column of a table definition.
struct TBmxFieldSpec {
  int16_t FieldNo;            // the column's number; 0 for a new column
  char Name[41];              // zero-terminated, at most 40 characters
  uint8_t Options;            // the column's option bits (0x20: may hold null)
  char Expression[256];       // calculation or default; "@" first for the own syntax at level 5
  char Specification[256];    // enumeration values, record-id definition or linked table
  int16_t DataType;           // column type 0 to 21
  uint8_t Fill[2];
  int32_t Size;               // maximum length, decimals, time precision or first record id
  int16_t Offset;             // position in a record buffer
  int16_t Length;             // bytes in a record buffer
};
static_assert(sizeof(TBmxFieldSpec) == 568);
static_assert(offsetof(TBmxFieldSpec, Options) == 43);
static_assert(offsetof(TBmxFieldSpec, Expression) == 44);
static_assert(offsetof(TBmxFieldSpec, Specification) == 300);
static_assert(offsetof(TBmxFieldSpec, DataType) == 556);
static_assert(offsetof(TBmxFieldSpec, Size) == 560);
static_assert(offsetof(TBmxFieldSpec, Offset) == 564);
static_assert(offsetof(TBmxFieldSpec, Length) == 566);

// A check constraint.
struct TBmxCheckSpec {
  uint8_t Reserved[2];
  char Name[41];
  uint8_t Fill;
  char16_t Condition[256];    // zero-terminated
};
static_assert(sizeof(TBmxCheckSpec) == 556);
static_assert(offsetof(TBmxCheckSpec, Condition) == 44);

// A foreign key.
struct TBmxIntegrityRuleSpec {
  char Name[41];
  char ParentTable[45];
  char ParentColumns[256];
  char ChildColumns[256];
  int16_t UpdateActionCopy;   // written with the update action when a rule is read
  int16_t UpdateAction;       // TBmxReferentialAction
  int16_t DeleteAction;
};
static_assert(sizeof(TBmxIntegrityRuleSpec) == 604);
static_assert(offsetof(TBmxIntegrityRuleSpec, ParentColumns) == 86);
static_assert(offsetof(TBmxIntegrityRuleSpec, ChildColumns) == 342);
static_assert(offsetof(TBmxIntegrityRuleSpec, UpdateAction) == 600);

#pragma pack(pop)

// New entries of the lists are all zero.
inline TBmxFieldSpec EmptyFieldSpec() {
  TBmxFieldSpec spec;
  std::memset(&spec, 0, sizeof spec);
  return spec;
}

using TBmxKeySpecList = std::vector<TBmxKeySpec>;
using TBmxFieldSpecList = std::vector<TBmxFieldSpec>;
using TBmxCheckSpecList = std::vector<TBmxCheckSpec>;
using TBmxIntegrityRuleSpecList = std::vector<TBmxIntegrityRuleSpec>;

// Copies a text into a fixed zero-terminated field, cut to what it holds.
template <std::size_t N>
void SetSpecText(char (&field)[N], std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}
template <std::size_t N>
std::string GetSpecText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// An index key: a 32-bit record number (little-endian) followed by the key
// bytes. Keys are handled as byte buffers of the index's stored key size.
using TBmxLongIndexInfo = std::vector<uint8_t>;
// The short form of a key with room for 512 key bytes, the most an index
// of levels 1 to 3 has.
inline constexpr std::size_t BmxIndexInfoKeySize = 512;
using TBmxIndexInfo = std::array<uint8_t, 4 + BmxIndexInfoKeySize>;

inline int32_t GetKeyRecordNo(const uint8_t* key) {
  return int32_t(uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 24);
}
inline void SetKeyRecordNo(uint8_t* key, int32_t recordNo) {
  for (int i = 0; i < 4; ++i) key[i] = uint8_t(uint32_t(recordNo) >> (8 * i));
}

// A method taking an error code and a description.
using TBmxSetErrorProc = std::function<void(int16_t code, std::string_view description)>;

// One entry of a member's signature: entry 0 the result, then the
// parameters.
struct TEasyMemberSignature {
  std::string Name;
  int16_t TypeCode = 0;     // a value kind; 7 and 1000 up are script objects
  uint8_t Flags = 0;        // not 0: passed by reference
  uint16_t Dimensions = 0;  // array dimensions, 0 for a plain value
};

// One member of a script-visible class or one built-in function.
struct TMemberAttributes {
  uint16_t MemberId = 0;
  std::string Name;
  std::string SecondName;
  bool Property = false;
  uint8_t Reserved = 0;
  bool SecondFlag = false;
  std::vector<TEasyMemberSignature> Signature;
  uint16_t Attribute = 0;
  std::string Description;
};

}  // namespace brenmox
