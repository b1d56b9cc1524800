#pragma once
// Constants shared by the engine's units.

#include <cstdint>
#include <limits>

namespace valdrin {

// The engine day number that stands for "no date".
constexpr int32_t DATE_IS_NULL = std::numeric_limits<int32_t>::min();

// Milliseconds of one day.
constexpr int32_t kVldMSecsPerDay = 86400000;

// The engine day number of the platform's date-time day 0 (1899-12-30).
constexpr int32_t kVldDateDelta = 693594;

}  // namespace valdrin
