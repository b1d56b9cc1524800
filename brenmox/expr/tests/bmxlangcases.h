#pragma once
// Tables of cases that the language's tests run on two hosts: the
// in-memory test tables of this folder and real engine tables through the
// local session (brenmox/tables/tests). Both hosts build the same tables
// from the rows given here, so that each case must come out the same on
// either.

#include <cstdint>
#include <string>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxservices.h"

namespace brenmox::testing::cases {

using bmxcoresolver::TBmxCoreSolver;

inline constexpr uint8_t T = TBmxCoreSolver::tvTrue, F = TBmxCoreSolver::tvFalse,
                         U = TBmxCoreSolver::tvUndetermined;

// Operands of each truth value on the shop's Orders: constants are
// determined in every mode; a column read outside evaluation is not.
inline const std::u16string TruthOperand[3] = {u"1 = 1", u"1 = 2", u"Qty = 3"};

// NOT, AND and OR in the ordinary three-valued logic (mode 2 answers "not
// false", and NOT keeps undetermined undetermined), by left operand.
struct TTruthRow {
  uint8_t Left;
  uint8_t Not;
  uint8_t And[3];
  uint8_t Or[3];
};
inline constexpr TTruthRow TruthRows[] = {
    {T, F, {T, F, U}, {T, T, T}}, {F, T, {F, F, F}, {T, F, U}}, {U, U, {U, F, U}, {T, U, U}}};

// Mode 0 answers whether the result is undetermined; every determined
// result reads as false.
struct TAnalysisRow {
  uint8_t Left;
  bool Not;
  bool And[3];
  bool Or[3];
};
inline constexpr TAnalysisRow AnalysisRows[] = {{T, false, {false, false, false}, {false, false, true}},
                                                {F, false, {false, false, false}, {false, false, true}},
                                                {U, true, {false, false, true}, {true, true, true}}};

// Every operator on the shop's first order: Amount 10.5, Name "Pen", Qty 3.
struct TComparison {
  const char16_t* Text;
  bool Holds;
};
inline constexpr TComparison Comparisons[] = {
    {u"Qty < 4", true},           {u"Qty <= 3", true},           {u"Qty = 3", true},
    {u"Qty <> 3", false},         {u"Qty >= 4", false},          {u"Qty > 2", true},
    {u"Qty from 1 upto 3", true}, {u"Qty from 4 upto 9", false}, {u"Amount from 10 upto 11", true},
    {u"Qty in [1, 2, 3]", true},  {u"Qty in [4, 5]", false},     {u"Name has 'e'", true},
    {u"Name has 'x'", false},     {u"Name like 'P*'", true},     {u"Name like 'p?n'", true},
    {u"Name like 'P'", false},    {u"Name similar 'Pan'", true}, {u"Name similar 'Cap'", false},
    {u"Qty", true},               {u"Qty - 3", false},           {u"Name", true},
    {u"'Pen' in alles", true},    {u"'Pe*' in alles", true},     {u"'Ink' in alles", false},
    {u"not Qty = 3", false},      {u"(Qty = 3)", true},
};

// The index rating's table "Items" (A LongInt, B LongInt, S String 20) of
// 60 records, with the indexes ByAB ("A, B"), ByBDesc ("-B") and ByS ("S").
inline constexpr int32_t RatingItemCount = 60;
inline int32_t RatingItemA(int32_t i) { return (i * 7) % 20; }
inline int32_t RatingItemB(int32_t i) { return i % 6; }
inline const char* RatingItemS(int32_t i) {
  static const char* names[] = {"Mary", "Mark", "Anna", "Otto", "mike", "Max", "Berta", "Zoe"};
  return names[i % 8];
}
struct TRatingIndex {
  const char* Name;
  const char* Definition;
};
inline constexpr TRatingIndex RatingIndexes[] = {{"ByAB", "A, B"}, {"ByBDesc", "-B"}, {"ByS", "S"}};

// A condition rated on an index: the priority, and whether the accessor is
// left with a key range; every record of the range that passes must be a
// record that passes a plain filter, and every such record in the range.
struct TRatingCase {
  const char16_t* Text;
  const char* Index;
  int16_t Priority;
  bool Ranged;
  TStrCmpOptions Options;
};
inline const TRatingCase RatingCases[] = {
    {u"A = 5", "ByAB", 4, true, scoCaseSensitive},
    {u"A from 3 upto 8", "ByAB", 2, true, scoCaseSensitive},
    {u"A > 10", "ByAB", 1, true, scoCaseSensitive},
    {u"A <= 4", "ByAB", 1, true, scoCaseSensitive},
    {u"A = 5 and B = 3", "ByAB", 8, true, scoCaseSensitive},
    {u"A = 7 and B >= 2", "ByAB", 5, true, scoCaseSensitive},
    {u"A = 7 and B from 1 upto 4", "ByAB", 6, true, scoCaseSensitive},
    {u"B = 3 and A = 5", "ByAB", 4, true, scoCaseSensitive},
    {u"B = 3", "ByAB", 0, false, scoCaseSensitive},
    {u"A + 0 = 5", "ByAB", 0, false, scoCaseSensitive},
    {u"A <> 5", "ByAB", 0, false, scoCaseSensitive},
    {u"A = 5 or A = 6", "ByAB", 4, false, scoCaseSensitive},
    {u"B > 2", "ByBDesc", 1, true, scoCaseSensitive},
    {u"B < 2", "ByBDesc", 1, true, scoCaseSensitive},
    {u"B from 1 upto 3", "ByBDesc", 2, true, scoCaseSensitive},
    {u"S like 'Ma*'", "ByS", 3, true, scoCaseSensitive},
    {u"S like 'Otto'", "ByS", 4, true, scoCaseSensitive},
    {u"S = 'Ma*'", "ByS", 3, true, scoPartialCompare},
    {u"S = 'Mark'", "ByS", 4, true, 0},
    {u"S > 'M'", "ByS", 0, false, scoCaseSensitive},
    {u"S > 'M'", "ByS", 1, true, 0},
    {u"S <= 'Ma*'", "ByS", 1, true, scoPartialCompare},
    {u"S similar 'Mery'", "ByS", 3, true, 0},
};

}  // namespace brenmox::testing::cases
