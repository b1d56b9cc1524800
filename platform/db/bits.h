#pragma once
// A growable array of bits (the toolkit's TBits): setting a bit beyond the
// size grows the array; reading beyond it gives false.

#include <cstdint>
#include <vector>

namespace platform {

class TBits {
public:
  int32_t Size() const { return static_cast<int32_t>(FBits.size()); }
  // Shrinking drops the bits beyond; growing adds clear bits. A negative
  // size raises EListError.
  void SetSize(int32_t Value);
  bool Get(int32_t Index) const;
  // A negative index raises EListError.
  void Set(int32_t Index, bool Value);
  // The index of the first clear bit; Size() when every bit is set.
  int32_t OpenBit() const;

private:
  std::vector<bool> FBits;
};

}  // namespace platform
