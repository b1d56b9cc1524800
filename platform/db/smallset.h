#pragma once
// A set of the values of a small enumeration (at most 32 of them), as the
// data-access classes pass options and flags: a bit per value, the value's
// ordinal giving the bit. Mask() is the plain bit pattern, which is what a
// stored or exchanged option byte holds.

#include <cstdint>
#include <initializer_list>

namespace platform {

template <class E>
class TSet {
public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> items) {
    for (E e : items) Bits |= Bit(e);
  }
  static constexpr TSet FromMask(uint32_t mask) {
    TSet s;
    s.Bits = mask;
    return s;
  }

  constexpr bool Contains(E e) const { return (Bits & Bit(e)) != 0; }
  constexpr TSet& Include(E e) {
    Bits |= Bit(e);
    return *this;
  }
  constexpr TSet& Exclude(E e) {
    Bits &= ~Bit(e);
    return *this;
  }
  constexpr bool Empty() const { return Bits == 0; }
  constexpr uint32_t Mask() const { return Bits; }

  friend constexpr TSet operator+(TSet a, TSet b) { return FromMask(a.Bits | b.Bits); }
  friend constexpr TSet operator-(TSet a, TSet b) { return FromMask(a.Bits & ~b.Bits); }
  friend constexpr TSet operator*(TSet a, TSet b) { return FromMask(a.Bits & b.Bits); }
  friend constexpr bool operator==(TSet a, TSet b) = default;

private:
  static constexpr uint32_t Bit(E e) { return uint32_t{1} << static_cast<uint32_t>(e); }
  uint32_t Bits = 0;
};

}  // namespace platform
