#pragma once
// Pieces of native expression text that SQL trees write: names between
// braces, literal values and LIKE patterns. Each either writes text the
// native compiler reads back to the same thing or refuses with an engine
// error; none lets a text taken from SQL turn into native code.

#include <string>
#include <string_view>

#include "brenmox/foundation/bmxvariant.h"

namespace brenmox::bmxsql {

// The name for "${...}" or "{...}". The native scanner ends a brace group at
// its matching "}", counting brackets and quotes on the way, so a name
// holding any of them (or a control character) is refused with error 45.
std::u16string NativeBraceName(std::u16string_view name);

// A value as a native literal: numbers with "." as decimal point and no
// exponent, texts quoted, dates, times and time stamps in the forms the
// native number scanner reads; "null" for null and empty dates. Error 45
// for values with no native form (not a number, objects).
std::u16string NativeLiteral(const TBmxVariant& value);

// An SQL LIKE pattern ("%" any run, "_" one character, `escape` making the
// next character literal) as a native pattern ("*" and "?"). The native
// matcher has no escape, so a pattern that needs a literal "*" or "?" is
// refused with error 45 naming the character.
std::u16string NativeLikePattern(std::u16string_view pattern, char16_t escape);

}  // namespace brenmox::bmxsql
