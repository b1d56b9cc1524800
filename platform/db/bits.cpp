/*
 * Bits live in a vector whose length is the size; Set grows it through SetSize, while Get and
 * OpenBit leave it as it is.
 */
#include "platform/db/bits.h"

#include <string>

#include "platform/db/dberrors.h"

namespace platform {

void TBits::SetSize(int32_t Value) {
  if (Value < 0) throw EListError("Bits index out of range");
  FBits.resize(static_cast<size_t>(Value), false);
}

bool TBits::Get(int32_t Index) const {
  return Index >= 0 && Index < Size() && FBits[static_cast<size_t>(Index)];
}

void TBits::Set(int32_t Index, bool Value) {
  if (Index < 0) throw EListError("Bits index out of range");
  if (Index >= Size()) {
    // Bits past the end already read as false, so nothing needs storing.
    if (!Value) return;
    // Setting bit 9 of an empty array gives size 10 with bits 0 to 8 clear.
    SetSize(Index + 1);
  }
  FBits[static_cast<size_t>(Index)] = Value;
}

int32_t TBits::OpenBit() const {
  for (int32_t i = 0; i < Size(); ++i)
    if (!FBits[static_cast<size_t>(i)]) return i;
  return Size();
}

}  // namespace platform
