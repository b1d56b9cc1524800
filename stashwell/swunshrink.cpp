#include <memory>

#include "stashwell/swlegacy.h"

namespace stashwell {

namespace {

constexpr unsigned kCodes = 8192;  // 13-bit codes at most
constexpr unsigned kControl = 256;
constexpr unsigned kFirstFree = 257;
constexpr uint16_t kFree = 0xFFFF;

struct Unshrinker {
  BitReader In;
  HistoryWindow Out;
  uint16_t Parent[kCodes];  // prefix code of each entry; kFree when unused
  uint8_t Suffix[kCodes];
  uint8_t Stack[kCodes + 1];
  Unshrinker(ByteSource& in, ByteSink& out, uint64_t limit) : In(in), Out(out, 0, limit) {}

  // The string of `code` onto the stack, last byte first; returns its length.
  // A chain through a freed entry, or one longer than the table, is damage.
  unsigned Spell(unsigned code) {
    unsigned n = 0;
    while (code >= kFirstFree) {
      if (Parent[code] == kFree || n == kCodes) ThrowCorrupt("undefined code");
      Stack[n++] = Suffix[code];
      code = Parent[code];
    }
    if (code == kControl) ThrowCorrupt("undefined code");
    Stack[n++] = uint8_t(code);
    return n;
  }
  void Emit(unsigned n) {
    while (n != 0 && !Out.Full()) Out.Put(Stack[--n]);
  }
  // Frees every entry that is no other entry's prefix.
  void PartialClear() {
    static_assert(kCodes <= 8192);
    bool isPrefix[kCodes] = {};
    for (unsigned c = kFirstFree; c < kCodes; ++c)
      if (Parent[c] != kFree) isPrefix[Parent[c]] = true;
    for (unsigned c = kFirstFree; c < kCodes; ++c)
      if (Parent[c] != kFree && !isPrefix[c]) Parent[c] = kFree;
  }
  unsigned NextFree(unsigned from) const {
    while (from < kCodes && Parent[from] != kFree) ++from;
    return from;
  }
};

}  // namespace

uint64_t UnshrinkStream(ByteSource& in, ByteSink& out, uint64_t limit) {
  auto u = std::make_unique<Unshrinker>(in, out, limit);
  if (limit == 0) return 0;
  for (unsigned c = 0; c < kCodes; ++c) {
    u->Parent[c] = c < kFirstFree ? 0 : kFree;
    u->Suffix[c] = uint8_t(c);
  }
  unsigned width = 9;
  unsigned nextFree = kFirstFree;
  try {
    unsigned prev = u->In.Take(width);
    if (prev >= 256) ThrowCorrupt("first code is not a byte");
    u->Out.Put(uint8_t(prev));
    while (!u->Out.Full()) {
      const unsigned code = u->In.Take(width);
      if (code == kControl) {
        const unsigned sub = u->In.Take(width);
        if (sub == 1) {
          if (width == 13) ThrowCorrupt("code width beyond 13 bits");
          ++width;
        } else if (sub == 2) {
          u->PartialClear();
          nextFree = u->NextFree(kFirstFree);
        } else {
          ThrowCorrupt("unknown control code");
        }
        continue;
      }
      unsigned n;
      uint8_t first;
      if (code < 256 || u->Parent[code] != kFree) {
        n = u->Spell(code);
        first = u->Stack[n - 1];
        u->Emit(n);
      } else if (code == nextFree) {
        // Not yet defined: the previous string and its own first byte.
        n = u->Spell(prev);
        first = u->Stack[n - 1];
        u->Emit(n);
        if (!u->Out.Full()) u->Out.Put(first);
      } else {
        ThrowCorrupt("undefined code");
      }
      if (nextFree < kCodes) {
        u->Parent[nextFree] = uint16_t(prev);
        u->Suffix[nextFree] = first;
        nextFree = u->NextFree(nextFree + 1);
      }
      prev = code;
    }
  } catch (const CodecError& e) {
    if (e.Fault != CodecFault::Truncated) throw;
  }
  u->Out.Flush();
  return u->Out.Produced();
}

}  // namespace stashwell
