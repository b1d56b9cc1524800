#pragma once
// Names of the components' data types, the rules for valid table and
// column names, and comparing and describing column definitions.
//
// Identifiers are 8-bit (Windows-1252): a valid first character is a
// letter A to Z or a to z or one of the umlauts; later characters may also
// be digits, "-", "_" and the sharp s.

#include <cstdint>
#include <string>

#include "brenmox/access/bmxdbcommon.h"

namespace brenmox {

class TBmxFieldDef;

// "String" ... "GUID" for dtString to dtGuid, "Unknown" otherwise.
std::string GetDataTypeName(int32_t DataType);
bool IsInvalidBmxIdentFirstChar(char C);
bool IsInvalidBmxIdentChar(char C);
// 0 valid; 1 empty or 40 characters and more; 2 an invalid character.
int32_t IsValidBmxName(const std::string& Name);
// The first character replaced by "A" when invalid; later blanks become
// "_", other invalid characters are dropped.
std::string ConvertToValidBmxName(const std::string& Name);
// 0 when equal; else the first difference: names -6 (with case), types -2,
// B's size smaller -1, A's size smaller 1, specifications (without case)
// -5 enumeration, -7 automatic number, -4 link or relation, -100 others,
// required flags -8 automatic number, -3 others, calculations -9.
int8_t BmxCompareFieldDefs(const TBmxFieldDef& A, const TBmxFieldDef& B);
// A one-line description of the column; its length.
int32_t BmxGetFieldDescription(int32_t Mode, const TBmxFieldDef& Def, std::string& Text);

}  // namespace brenmox
