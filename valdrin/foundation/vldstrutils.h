#pragma once
// Case conversion and comparison of texts. The 8-bit tables follow the
// Windows-1252 code page; wide texts are compared with one fixed collator
// (the root collation of ICU) and cased with ICU's locale-independent case
// mapping, so that index order and case-insensitive matching never depend on
// the machine or the process locale. The tables are built once, on first use,
// and only read afterwards.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace valdrin {

using TVldCharTable = std::array<uint8_t, 256>;

// Entry c is c in upper (lower) case.
const TVldCharTable& ToUpperChars();
const TVldCharTable& ToLowerChars();
// Entry c is the number of characters that the collation ranks before c.
const TVldCharTable& OrderedChars();

std::u16string WideUpperCase(std::u16string_view S);
std::u16string WideLowerCase(std::u16string_view S);

// Convert a zero-terminated 8-bit text in place; nil is ignored.
void ToUpperCase(char* P);
void ToLowerCase(char* P);
void ChangeCaseCustom(char* P, const uint8_t* Table);

// Answers of the text comparisons: less, equal, greater, or a failure of the
// collation service (which callers report as an error).
enum class TVldTextOrder { Less, Equal, Greater, Failed };

// Whole texts compared by the fixed collation; punctuation and blanks count
// (nothing is ignored), CaseInsensitive folds case but keeps accents.
TVldTextOrder CompareWideText(std::u16string_view A, std::u16string_view B, bool CaseInsensitive);
// The same for Windows-1252 texts.
TVldTextOrder CompareAnsiText(std::string_view A, std::string_view B, bool CaseInsensitive);

// Whether two single characters are the same letter for pattern matching.
bool SameAnsiChar(char A, char B, bool CaseInsensitive);
bool SameWideChar(char16_t A, char16_t B, bool CaseInsensitive);

// Whether two texts are equal when only the ASCII letters fold case, as
// keywords and type names are matched whatever the locale.
bool SameAsciiTextIgnoringCase(std::string_view A, std::string_view B);

}  // namespace valdrin
