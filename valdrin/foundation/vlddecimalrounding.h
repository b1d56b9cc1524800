#pragma once
// Rounding of binary floating values to a number of decimal digits. The
// representation error of a binary float is tolerated: 2.675, stored as
// 2.67499999999999982236431605997495353221893310546875, still rounds half-up
// to 2.68, because a value within a few units of its last place of a tie is
// taken to be that tie.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace valdrin {

enum tDecimalRoundingCtrl : uint8_t {
  drNone,
  drHalfEven,
  drHalfPos,
  drHalfNeg,
  drHalfDown,
  drHalfUp,
  drRndNeg,
  drRndPos,
  drRndDown,
  drRndUp,
};

struct TDecimalRoundingCtrlStr {
  const char* Abbr;  // up to 9 characters
  const char* Dscr;  // up to 59 characters
};
extern const std::array<TDecimalRoundingCtrlStr, 10> DecimalRoundingCtrlStrs;

// Relative error allowances of the typed wrappers, 2.46875 machine epsilons.
constexpr double kDecimalRoundSglMaxRelErr = 2.942979335765625e-7;
constexpr double kDecimalRoundDblMaxRelErr = 5.481726184209375e-16;
constexpr double kDecimalRoundExtMaxRelErr = 2.676624113359375e-19;

// Rounds Value to NDFD decimal fraction digits (a negative NDFD rounds to
// tens, hundreds, ...). Not-a-number, infinities and drNone come back as they
// are, and so does a value that cannot be scaled within 64-bit integers.
long double DecimalRound(long double Value, int32_t NDFD, double MaxRelErr, tDecimalRoundingCtrl Ctrl);
float DecimalRoundSgl(float Value, int32_t NDFD, tDecimalRoundingCtrl Ctrl);
double DecimalRoundDbl(double Value, int32_t NDFD, tDecimalRoundingCtrl Ctrl);
long double DecimalRoundExt(long double Value, int32_t NDFD, tDecimalRoundingCtrl Ctrl);

// The smallest power of two e with 1 + e distinct from 1, per format.
void CalcEpsValues(float& SglEps, double& DblEps, long double& ExtEps);

// True for not-a-number and the infinities.
bool IsNAN(float Value);
bool IsNAN(double Value);
bool IsNAN(long double Value);

// The x87 control word (0x037F where there is no x87 unit).
uint16_t GetX87CW();
// Whether the floating-point unit rounds to nearest with a 64-bit mantissa.
bool IsFpuCwOkForRounding();

// The ten short names in mode order, each with its mode number.
void LoadDecimalRoundingCtrlAbbrs(std::vector<std::pair<std::string, int>>& Strings);

}  // namespace valdrin
