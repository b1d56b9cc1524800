#pragma once
// GUIDs and their text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38
// characters, upper-case hexadecimal digits, braces included).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

inline constexpr size_t GUIDTextLength = 38;

std::string GUIDToString(const TGUID& Guid);
// The text form only (braces, dashes in place, hexadecimal digits in
// either case); false for anything else.
bool TryStringToGUID(std::string_view Text, TGUID& Guid);
// EConvertError "'%s' is not a valid GUID value" for a malformed text.
TGUID StringToGUID(std::string_view Text);
// A random (version 4) GUID from the system's random source.
TGUID CreateGUID();
bool IsEqualGUID(const TGUID& A, const TGUID& B);

}  // namespace platform
