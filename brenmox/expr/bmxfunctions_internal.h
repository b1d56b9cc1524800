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

// --- Blob and memo columns (bmxblobfunctions.cpp) ---------------------------------------------------
// Results as the words give them: 0, a negative accessor code, or the
// codes each names. The column values pass through the tables layer's
// accessor of the slot (-187 when the slot has none).

// The blob to a file: the embedded bytes, or a copy of the linked file
// (-2 when it cannot be read; the new file is then empty). -3 when the
// file cannot be written. An empty blob writes no file.
int16_t EasyCopyBlob(bmxcoresolver::TBmxCoreSolver& solver, uint16_t slot, uint16_t column,
                     std::u16string_view fileName);
// The file's bytes after the format header into the blob (not posted):
// the byte count, 0 (an empty name clears the blob), or 111 (with the
// solver's error set) for a file that cannot be read or whose format is
// unknown. `error` takes 111 or the negated storing result.
int32_t EasyEmbedBlob(bmxcoresolver::TBmxCoreSolver& solver, uint16_t slot, uint16_t column,
                      std::u16string_view fileName, int64_t format, int16_t& error);
// The file's name as given, stored as a link and the record written at
// once: 105 without a current record, 111 for an unknown format or a name
// the stored form cannot carry; `error` takes the write's negated result.
int16_t EasyLinkBlob(bmxcoresolver::TBmxCoreSolver& solver, uint16_t slot, uint16_t column,
                     std::u16string_view fileName, int64_t format, int16_t& error);
// The linked file resolved against the table's directory; empty for an
// embedded blob or a relation that is no engine table.
int16_t GetBlobLinkedFileName(bmxcoresolver::TBmxCoreSolver& solver, uint16_t slot, uint16_t column,
                              std::u16string& name);
// The name stored in a linked blob value.
std::string LinkedName(std::string_view value);
int16_t EasyCopyMemo(bmxcoresolver::TBmxCoreSolver& solver, uint16_t slot, uint16_t column,
                     std::u16string_view fileName);
// The file's (or the RAM text's) text into the memo, after its current
// text unless `replace`; the record is posted or written as its edit state
// says. 19 before the first record, an engine message number for a file
// that cannot be read, or a negated accessor result. Whatever fails after
// it opened the record for editing cancels that edit.
int16_t EasyReadMemo(bmxcoresolver::TBmxCoreSolver& solver, uint16_t slot, uint16_t column,
                     std::u16string_view fileName, int64_t replace);
// The column's text in place of the placeholder in the RAM text: 0, -2 no
// such slot, -3 no such column, or the reading's result.
int16_t InsertField(bmxcoresolver::TBmxCoreSolver& solver, int64_t slot, int64_t column,
                    std::u16string_view placeholder);
// The memo's text run by the procedural language.
int16_t EasyExecMemo(bmxcoresolver::TBmxCoreSolver& solver, uint16_t slot, uint16_t column);
// Writes the file beside its name and puts it in place in one step: 0 or
// the platform's error number.
int32_t WriteWholeFile(std::string_view ansiName, std::string_view bytes);
// The memo and blob words of group 207; false for another sub-code.
bool MemoBlobWord(bmxcoresolver::TBmxCoreSolver& solver, uint8_t subCode, TBmxVariant& value);

}  // namespace brenmox::bmxfunctions
