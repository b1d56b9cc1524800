#pragma once
// The vocabulary of the expression language: one row per built-in function,
// aggregate, operator word and special keyword, binding the word to the
// bytes compiled code uses for it (a group tag and a sub-code for a
// function, the tag itself for a keyword of group 0). German and English
// words share their codes, so a text may mix both languages; code turned
// back into text takes the English word.
//
// Rows are numbered 1 to 297 in ascending order of their words under the
// engine's case-insensitive comparison (StrCmpIAnsi): an umlaut sorts with
// its base letter. Every operation that takes a row number uses this
// numbering; a row number outside 1 to 297 yields the empty answer.
//
// The table is constant data built once on first use; every function may be
// called from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenmox {

// Groups of the table. Keywords are group 0; 205 and 208 have no rows.
inline constexpr uint8_t fgKeyword = 0, fgDate = 200, fgString = 201, fgNumeric = 202, fgData = 203,
                         fgTextFile = 204, fgTwoStrings = 206, fgMisc = 207, fgPrint = 209,
                         fgAggregate = 227;

inline constexpr int16_t flGerman = 1, flEnglish = 2;

inline constexpr int32_t BmxFuncDescriptionCount = 297;

struct TBmxResWord {
  std::string_view Name;        // at most 15 characters, Windows-1252
  uint8_t Code = 0;             // the tag of a keyword, else the sub-code
  uint8_t Group = 0;
  int16_t Language = 0;         // flGerman or flEnglish
  int32_t Kind = 0;             // 0 to 3, handed out with the description
  std::string_view Parameters;  // "Table: Integer; Access: string"; empty for none
  int16_t MinParams = 0;        // 0: every parameter is required
  std::string_view ResultType;  // empty for a command without result
  std::string_view Description;
};

// Binary search by word (cut to 255 characters), either language, without
// regard to case. Sets group and code of the row found.
bool FindBmxFunc(std::string_view word, uint8_t& group, uint8_t& code);

// Rows of a group, both languages.
int32_t NFuncs(uint8_t group);
// The n-th row (from 1) of the group in table order and its language; the
// empty name and language 0 when the group has fewer rows.
std::string FuncName(uint8_t group, int32_t n, int16_t& language);
// The first row in table order with that group and code, either language;
// -1 when there is none.
int32_t FindBmxFuncDescription(uint8_t group, uint8_t code);
// The English word of a code: the first English row in table order; empty
// for codes with German words only.
std::string GetBmxFuncName(uint8_t group, uint8_t code);

std::string GetBmxFuncName2(int32_t row);
std::string GetBmxFuncResultType(int32_t row);
std::string GetBmxFuncText(int32_t row);
int32_t GetBmxFuncSort(int32_t row);
// 0 without parameters, else the commas and semicolons of the parameter
// text plus 1.
int32_t GetBmxFuncMaxParams(int32_t row);
// The row's minimum when it is not 0, else GetBmxFuncMaxParams.
int32_t GetBmxFuncMinParams(int32_t row);
// "(" parameters ")" ": " result, leaving out what is empty; a row with
// neither gives "*Weder Parameter noch Rückgabewert*".
std::string GetBmxFuncSignature(int32_t row);
inline int32_t GetBmxFuncDescriptionCount() { return BmxFuncDescriptionCount; }
// A copy of all rows in table order.
std::vector<TBmxResWord> GetResWords();
// The row itself (1 to 297); nullptr outside.
const TBmxResWord* GetResWord(int32_t row);

// The names of the column data types that messages quote: "NULL" for -1,
// "Char" for 0, ... "Guid" for 21.
inline constexpr std::array<std::string_view, 23> BmxColumnTypeNames = {
    "NULL",     "Char", "string",   "SmallInt",  "Float",     "Byte",     "Boolean",  "Date",
    "Memo",     "Enum", "RecordId", "Link",      "Blob",      "Relation", "Time",     "<Direct>",
    "<HLine>",  "LongInt", "TimeStamp", "WideString", "WideMemo", "HugeInt", "Guid"};
// The name of column data type t (-1 to 21); empty outside.
std::string_view GetColumnTypeName(int32_t dataType);

}  // namespace brenmox
