/*
 * Walks a local table of twenty rows and appends one parameter per row to the list the caller
 * passes in. Each row sets the name, type, direction, bound flag and value independently, so a
 * round trip can't rebuild one from another. Entries already in the list are not cleared.
 */
#pragma once
// A parameter list with a parameter for every kind of value the stored
// form knows, every direction and both bound flags: the table that the
// stored-parameter tests of the platform and of the engines' queries
// round-trip.

#include <cstdint>
#include <string>

#include "platform/db/params.h"
#include "platform/variant.h"

namespace platform::testing {

inline void FillEveryParamKind(TParams& Params) {
  struct Case {
    const char* Name;
    TFieldType Type;
    TParamType Direction;
    bool Bound;
    Variant Value;
  };
  // Numbers sit at the edge of their range where a wrong width or sign would show, such as -32768
  // and 4294967295. Strings with a zero byte inside carry an explicit length (4 units, 6 bytes),
  // or they would end at that zero.
  const Case cases[] = {
      {"empty", ftUnknown, ptUnknown, false, Variant()},
      {"null", ftInteger, ptInput, true, Variant::Null()},
      {"small", ftSmallint, ptOutput, true, Variant(int16_t{-32768})},
      {"integer", ftInteger, ptInputOutput, true, Variant(int32_t{-7})},
      {"single", ftFloat, ptResult, true, Variant(2.5f)},
      {"double", ftFloat, ptInput, true, Variant(-1.0e300)},
      {"currency", ftCurrency, ptInput, true, Variant::FromCurrency(-123456789)},
      {"date", ftDateTime, ptInput, true, Variant::FromDate(45000.25)},
      {"wide", ftWideString, ptInput, true, Variant(std::u16string(u"\u20ac\u00e9\0z", 4))},
      {"error", ftInteger, ptInput, true, Variant::FromError(-2147352572)},
      {"boolean", ftBoolean, ptInput, true, Variant(true)},
      {"shortint", ftSmallint, ptInput, true, Variant(int8_t{-128})},
      {"byte", ftWord, ptInput, true, Variant(uint8_t{255})},
      {"word", ftWord, ptInput, true, Variant(uint16_t{65535})},
      {"longword", ftLargeint, ptInput, true, Variant(uint32_t{4294967295U})},
      {"int64", ftLargeint, ptInput, true, Variant(int64_t{-9223372036854775807LL - 1})},
      {"text", ftString, ptInput, true, Variant::FromString(std::string("a'b\0c\xe9", 6))},
      {"blob", ftBlob, ptInput, true, Variant::FromString("")},
      {"array", ftUnknown, ptInput, true,
       Variant::FromArray(
           {Variant(int32_t{1}), Variant::Null(), Variant::FromArray({Variant::FromString("x"), Variant(false)})})},
      {"", ftFMTBcd, ptInput, false, Variant(0.0)},
  };
  for (const Case& c : cases) {
    TParam* p = Params.CreateParam(c.Type, c.Name, c.Direction);
    // The value goes in first because SetValue can change the type and the bound flag; the two
    // assignments after it restore what the row asks for.
    p->SetValue(c.Value);
    p->DataType = c.Type;
    p->Bound = c.Bound;
  }
}

}  // namespace platform::testing
