#pragma once
// Rounding helpers of the engine.

#include <cstdint>

namespace brenmox {

// n / 100 (truncated), but never 0: 1 in its place.
int32_t lMin(int32_t n) noexcept;
// x rounded to the nearest integer, halves to the even neighbour; values
// beyond the range (and NaN) give 2147483647 or -2147483647.
int32_t RRound(double x) noexcept;
// The same for 64 bits; NaN gives the largest value.
int64_t LRound(double x) noexcept;
// Rounds x in place to `decimals` places, halves away from zero. It works on
// the shortest decimal text of x, so that 2.345 (stored as 2.34499...) gives
// 2.35 as a person reading "2.345" expects. Negative decimals count as 0.
void Runde(double& x, int32_t decimals);

}  // namespace brenmox
