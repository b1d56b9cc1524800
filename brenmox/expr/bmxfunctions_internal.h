#pragma once
// What the units of the function library share among themselves.

#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxvariant.h"

namespace brenmox::bmxcoresolver {
class TBmxCoreSolver;
}

namespace brenmox::bmxfunctions {

// The handler installers of each unit.
void RegisterStringGroups();
void RegisterDateGroup();
void RegisterNumericGroup();
void RegisterMiscGroup();
void RegisterTextFileGroup();

// A real from a text: null and (when executing) the parse error on a text
// that is no number.
void EasyRealVal(bmxcoresolver::TBmxCoreSolver& solver, std::u16string_view text, bool executing,
                 TBmxVariant& value);
// The whole text without as many leading characters as the part has, when
// the part occurs in it; else the whole text.
std::u16string EasySubPath(std::u16string_view whole, std::u16string_view part);
// The keyboard probe of TestKeys: the platform has no message queue to
// look into, so a key is never pending.
std::u16string KeyboardProbe(std::u16string_view keys);
// The current directory of a drive (0 the current drive, 1 A, ...); empty
// when it cannot be told.
std::u16string EasyGetDir(int64_t drive);
// The program's command-line parameter (0 its path); empty beyond the last.
std::u16string ProgramParameter(int64_t index);
// CgiWrite (41), CgiWriteLn (42), CgiWriteHtm (44): the output status.
int32_t CgiWriteWord(uint8_t subCode, std::u16string_view text);

}  // namespace brenmox::bmxfunctions
