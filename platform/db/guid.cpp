/*
 * Converts GUIDs to and from their 38-character text form and makes random ones. Formatting
 * appends fixed-width hexadecimal groups; parsing checks the length, braces and dashes first, then
 * reads digit groups at fixed positions. StringToGUID is the throwing wrapper around
 * TryStringToGUID. The only state kept between calls is one random device per thread.
 */
#include "platform/db/guid.h"

#include <random>

#include "platform/db/dberrors.h"

namespace platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (i * 4)) & 0xF];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Makes no bounds check: the caller must already know that pos + digits lies inside text. After a
// bad digit, value holds a partial result.
bool ReadHex(std::string_view text, size_t pos, int digits, uint64_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[pos + static_cast<size_t>(i)]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

}  // namespace

std::string GUIDToString(const TGUID& Guid) {
  std::string s;
  s.reserve(GUIDTextLength);
  s += '{';
  AppendHex(s, Guid.D1, 8);
  s += '-';
  AppendHex(s, Guid.D2, 4);
  s += '-';
  AppendHex(s, Guid.D3, 4);
  s += '-';
  AppendHex(s, Guid.D4[0], 2);
  AppendHex(s, Guid.D4[1], 2);
  s += '-';
  for (int i = 2; i < 8; ++i) AppendHex(s, Guid.D4[static_cast<size_t>(i)], 2);
  s += '}';
  return s;
}

bool TryStringToGUID(std::string_view Text, TGUID& Guid) {
  if (Text.size() != GUIDTextLength || Text[0] != '{' || Text[37] != '}' || Text[9] != '-' || Text[14] != '-' ||
      Text[19] != '-' || Text[24] != '-')
    return false;
  // Parsing goes into a local, so Guid keeps its old content when a later group fails.
  TGUID g;
  uint64_t v = 0;
  if (!ReadHex(Text, 1, 8, v)) return false;
  g.D1 = static_cast<uint32_t>(v);
  if (!ReadHex(Text, 10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!ReadHex(Text, 15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  // The dash at 24 splits D4 after its second byte, hence the step from 22 to 25.
  static constexpr size_t kD4Pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(Text, kD4Pos[i], 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  Guid = g;
  return true;
}

TGUID StringToGUID(std::string_view Text) {
  TGUID g;
  if (!TryStringToGUID(Text, g)) throw EConvertError(FormatText(SInvalidGUIDValue, {Text}));
  return g;
}

TGUID CreateGUID() {
  static thread_local std::random_device device;
  TGUID g;
  auto next32 = [] { return static_cast<uint32_t>(device()); };
  g.D1 = next32();
  uint32_t w = next32();
  g.D2 = static_cast<uint16_t>(w);
  // The top four bits become the version, 4: an upper half of 0xABCD gives 0x4BCD.
  g.D3 = static_cast<uint16_t>((w >> 16 & 0x0FFF) | 0x4000);
  uint32_t a = next32(), b = next32();
  for (size_t i = 0; i < 4; ++i) {
    g.D4[i] = static_cast<uint8_t>(a >> (8 * i));
    g.D4[i + 4] = static_cast<uint8_t>(b >> (8 * i));
  }
  // The top two bits become binary 10, the standard variant: 0xFF gives 0xBF.
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}

bool IsEqualGUID(const TGUID& A, const TGUID& B) { return A == B; }

}  // namespace platform
