#pragma once
// Type functions of the expression language: the value kind that holds a
// column type's values and the names of value kinds in messages.

#include <cstdint>
#include <string>

namespace brenmox {

// The value kind of a column type: 1 integer, 2 real, 3 string, 4 time,
// 5 date, 6 date and time, 11 bytes, 0 none; 255 for -1 and for the marker
// 157 of a type not yet known.
int16_t GetBaseType(int16_t columnType);

// "Integer", "Real", "String", "Time", "Date", "DateTime", "Object",
// "OleObject", "Nothing" (255), else "<Unknown type>".
std::string GetTypeName(int16_t kind);

}  // namespace brenmox
