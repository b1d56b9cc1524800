#pragma once
// Compiled expression code: the one form in which every expression,
// condition, index text, link text, default and check of the engine runs,
// and which compiled programs store (docs/formats/brenmox-compiled-code.md).
//
// Code is an 8-bit byte string in source order: a tag byte says what
// follows, operators stand between their operands, a function's tag stands
// before its argument list, parentheses stay. Numbers inside are
// little-endian; positions count bytes from 1.
//
// This unit holds the tags, the writers of the structured parts (literals,
// skip fields, IN lists, CHOICE tables, link aggregates, chains, relation
// sets) and their readers, the output-format markers that the report
// renderer reads after an output item, and the walkers that step over a
// token, a factor, an expression or an argument without evaluating it.
//
// Nothing here raises or keeps state. Readers and walkers never step
// outside the code, whatever its bytes say: stored programs reach them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/expr/bmxtokens.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox {

// --- Tags ---------------------------------------------------------------------

inline constexpr uint8_t tgExclamation = 33, tgOpen = 40, tgClose = 41, tgMul = 42, tgPlus = 43, tgAnd = 44,
                         tgMinus = 45, tgDot = 46, tgDivide = 47, tgWidth = 58, tgRound = 59, tgNull = 63,
                         tgReal = 64, tgString = 65, tgInt64 = 66, tgInt16 = 67, tgInt8 = 68, tgTable = 69,
                         tgWidthFlag = 70, tgLinkS = 71, tgName = 72, tgHL = 73, tgVL = 74, tgEVL = 75, tgVX = 76,
                         tgCentre = 88, tgLeft = 89, tgRight = 90, tgIndexOpen = 91, tgOr = 92, tgIndexClose = 93,
                         tgTime = 94, tgDate = 95, tgDateTime = 96, tgBraceOpen = 123, tgBraceClose = 125,
                         tgNot = 126;
// Relational operators. tgFrom ... tgUpto is the range test.
inline constexpr uint8_t tgFrom = 127, tgLess = 128, tgLessEqual = 129, tgUpto = 129, tgEqual = 130,
                         tgNotEqual = 131, tgGreaterEqual = 132, tgGreater = 133, tgHas = 134, tgLike = 135,
                         tgSimilar = 136, tgIn = 138;
inline constexpr uint8_t tgMod = 153, tgDiv = 154;
inline constexpr uint8_t tgVariable181 = 181, tgProperty = 182, tgMethod = 183, tgOleMember = 184, tgField = 185,
                         tgCast = 186;
// 200 to 209: the built-in function groups, a sub-code byte follows.
inline constexpr uint8_t tgFirstGroup = 200, tgLastGroup = 209;
inline constexpr uint8_t tgPrint = 210, tgAll = 211, tgChoice = 213, tgChoiceProbe = 214, tgNLoop = 215,
                         tgSel = 216, tgLink = 217, tgExists = 218, tgCountRecs = 219, tgExecMacro = 220,
                         tgFields = 221, tgLinkSum = 222, tgProcedure = 223, tgInList = 224, tgAggregate = 227,
                         tgExternal = 231, tgSystemFunction = 232, tgUserAggregate = 236, tgNLoopArea = 250,
                         tgArray = 251, tgSkip = 252, tgAssign = 253, tgChain = 254, tgVariable = 255;

// Whether a tag introduces a link aggregate or a selection (a relation set
// and a short argument code follow).
inline bool IsLinkAggregateTag(uint8_t tag) { return (tag >= tgSel && tag <= tgCountRecs) || tag == tgLinkSum; }

// --- Literals and inline values -----------------------------------------------

void AppendWord(std::string& code, uint16_t w);
// Tag byte and 16-bit value (a variable, procedure or member number).
void Append3(std::string& code, uint8_t tag, uint16_t w);
// The shortest literal that holds the value: 68 and a byte for 0 to 255, 67
// and 16 bits up to 65535, else (negative values too) 66 and 64 bits.
void AppendIntegerLiteral(std::string& code, int64_t value);
void AppendRealLiteral(std::string& code, double value);
// 65, a 16-bit count and the UTF-16 units. False, writing nothing, for a
// text of more than 65535 units.
bool AppendStringLiteral(std::string& code, std::u16string_view text);
// The count and the units alone (the body of a string literal).
bool AppendWideStringBody(std::string& code, std::u16string_view text);
void AppendTimeLiteral(std::string& code, int64_t ticks);
// A packed date, signed 32-bit.
void AppendDateLiteral(std::string& code, int32_t packedDate);
void AppendDateTimeLiteral(std::string& code, const TBmxTimeStamp& ts);
// The literal of a value of kind 1 to 6 (a date's day count becomes a
// packed date). False, writing nothing, for other kinds and for a text too
// long for a literal.
bool WriteLiteral(std::string& code, const TBmxVariant& value);
// 185, slot, column: one column of a table.
void AppendField(std::string& code, uint8_t slot, uint16_t column);

// 32 bytes; slot s is bit s mod 8 of byte s div 8.
void AppendRltnIdxSet(std::string& code, const TBmxRltnIdxSet& set);
void WriteRltnIdxSet(std::string& code, int32_t position, const TBmxRltnIdxSet& set);
// False, with the set empty and the position unchanged, when fewer than 32
// bytes are left.
bool ExtractRltnIdxSet(std::string_view code, int32_t& pos, TBmxRltnIdxSet& set);

// 254, the step count and the steps. False, writing nothing, for a count
// above 15.
bool AppendChain(std::string& code, const TBmxChain& chain);

// --- Skip fields after AND (44) and OR (92) --------------------------------------

// Appends 252 and a zero count after the operator; answers the position of
// the field's last byte, which PatchSkipField needs once the right operand
// is written.
int32_t AppendSkipPlaceholder(std::string& code);
// Stores the byte count written after the field. A right operand of more
// than 65535 bytes does not fit: the placeholder is taken out again (the
// field is optional) and the answer is false.
bool PatchSkipField(std::string& code, int32_t lastByte);
// The solver's repair: 252 and the count inserted right after the operator
// at `operatorPos`. False, changing nothing, when the count does not fit
// or the position is no AND or OR without a field.
bool InsertSkipField(std::string& code, int32_t operatorPos, int32_t count);
// At an operator's position: whether a field follows, and its count.
bool ReadSkipField(std::string_view code, int32_t operatorPos, uint16_t& count);

// --- IN lists (138 224 length items) -------------------------------------------------

// Appends 138, 224 and a zero length; answers the position of the length's
// last byte.
int32_t BeginInList(std::string& code);
void EndInList(std::string& code, int32_t lengthEnd);
// The position on 224: the list's start (after the length) and its length.
// False when the length runs past the end.
bool ExtractInList(std::string_view code, int32_t& pos, int32_t& listStart, int32_t& listLength);

// --- CHOICE tables (213 count offsets area) ------------------------------------------

struct TChoiceTable {
  int32_t Count = 0;  // arguments: the selector and Count - 1 alternatives
  std::vector<uint16_t> Offsets;
  int32_t AreaStart = 0;  // position of the area's first byte
  int32_t AreaLength = 0;
};
// After the tag and the argument area (the arguments separated by 44) have
// been written, from position `areaStart` on: inserts the count and the
// offsets in front of the area. `argumentStarts` holds the area-relative
// (from 1) starts of arguments 2 to n; the last offset becomes the area's
// length. False, changing nothing, for an area above 65535 bytes or more
// than 65535 arguments.
bool InsertChoiceTable(std::string& code, int32_t areaStart, const std::vector<uint16_t>& argumentStarts);
// The position after 213. False when the table or its area would lie
// outside the code or an offset points outside the area; on success the
// position is after the area.
bool ExtractChoiceTable(std::string_view code, int32_t& pos, TChoiceTable& table);
// The code positions [start, end) of the alternative a selector chooses:
// selector k from 1 to Count - 1 picks alternative k; 0, a negative one or
// one past the last picks the last alternative.
void ChoiceAlternative(const TChoiceTable& table, int64_t selector, int32_t& start, int32_t& end);

// --- Link aggregates and selections (216-219, 222) --------------------------------

// Appends the tag and an empty set; answers the set's position.
int32_t BeginLinkAggregate(std::string& code, uint8_t tag);
// The argument list "(" ... ")" was written from `openParen` on: puts
// `set` in, drops the closing parenthesis and turns the opening one into
// the length of the argument code. False, changing nothing, when the
// argument code is longer than 255 bytes or the list is not enclosed.
bool FinishLinkAggregate(std::string& code, int32_t setPos, const TBmxRltnIdxSet& set, int32_t openParen);
// The position on the tag.
bool ExtractLinkAggregate(std::string_view code, int32_t& pos, TBmxRltnIdxSet& set, std::string& argument);

// --- Output-format markers ---------------------------------------------------------

struct TBmxOutputMarker {
  uint8_t Alignment = 0;  // 58 width only, 88 centre, 89 left, 90 right
  int64_t Width = 0;
  uint8_t Separator = 0;  // 0, 46 (".") or 95 ("_")
  bool Flag = false;      // a 70 ("F") followed
};
// After an output item: 58, 88, 89 or 90 and an integer literal, then
// optionally 46 or 95, then optionally 70. False, with the position
// unchanged, when no marker stands there or its literal is not complete.
bool ExtractOutputFormat(std::string_view code, int32_t& pos, TBmxOutputMarker& format);

// --- Walkers ---------------------------------------------------------------------
// Each answers 0, 41 when the code ends where more must follow, or 45 for
// a tag that is not part of the format (or a structure whose counts point
// outside the code). On failure the position is where the fault was met.

// One tag with its inline values (not the expressions that follow it).
int16_t StepOverToken(std::string_view code, int32_t& pos);
// One factor: unary signs, a parenthesis with its contents, a literal,
// variable, column, chain or call with its argument list, and what follows
// a value (member access, indexes, an assignment).
int16_t StepOverFactor(std::string_view code, int32_t& pos);
// Factors joined by arithmetic operators, then an optional type
// conversion and rounding suffix.
int16_t StepOverExpression(std::string_view code, int32_t& pos);
// Up to (not over) the 44 or the closing bracket that ends an argument at
// its own depth, or the end of the code.
int16_t StepOverArgument(std::string_view code, int32_t& pos);

}  // namespace brenmox
