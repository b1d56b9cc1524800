#pragma once
// Type functions that every layer shares: the value kind that holds a
// column type's values, the kind the coder gives a column in expressions,
// the column type that holds a kind, and the names of value kinds in
// messages. The script classes (kinds from 1000 up) are the expression
// language's: their names are asked of the lookup its class registry
// installs.

#include <cstdint>
#include <string>

namespace brenmox {

// The value kind of a column type: 1 integer, 2 real, 3 string, 4 time,
// 5 date, 6 date and time, 11 bytes, 0 none; 255 for -1 and for the marker
// 157 of a type not yet known.
int16_t GetBaseType(int16_t columnType);

// The kind the coder gives a column of that type in expressions: as
// GetBaseType, except Blob and Relation (3) and the types 14 and 15 (254,
// untyped); 0 outside the column types.
int16_t DataTypeToEasyType(int16_t columnType);

// The column type that holds a kind: 1 to 6 give Int64 (20), Float (3),
// WideString (18), Time (13), Date (6) and DateTime (17); any other kind
// -1.
int16_t EasyTypeToDataType(int16_t kind);

// "Integer", "Real", "String", "Time", "Date", "DateTime", "Object",
// "OleObject", "Nothing" (255), the class name of a registered script
// class (1000 and up), else "<Unknown type>".
std::string GetTypeName(int16_t kind);

// True with the class's name when `kind` is a registered script class.
using TBmxClassNameLookup = bool (*)(int16_t kind, std::string& name);
// Installed by the class registry when it is made; without one no kind is
// a class.
void SetBmxClassNameLookup(TBmxClassNameLookup lookup);

}  // namespace brenmox
