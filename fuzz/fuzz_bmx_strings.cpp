// Texts and patterns from outside (query conditions, names, search words)
// through the collation, the wildcard matcher and the text builders.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brenmox/foundation/bmxstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first zero byte parts the two texts: after the options byte, "ab\0c" gives a = "ab" and b
  // = "c". Without one, a takes everything and b stays empty. Later zero bytes remain in b, so
  // lengths are passed along.
  const size_t cut = rest.find('\0');
  const std::string a = rest.substr(0, cut);
  const std::string b = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

  const int32_t l = brenmox::StrCmpL(a.data(), b.data(), static_cast<int32_t>(a.size()),
                                     static_cast<int32_t>(b.size()), options & 7);
  if (l < -1 || l > 1) __builtin_trap();

  std::u16string wa, wb;
  // Two bytes make one UTF-16 unit, low byte first, and an odd last byte is dropped: "abc" becomes
  // the single unit 0x6261. Unpaired surrogates can arise.
  for (size_t i = 0; i + 1 < a.size(); i += 2) wa += static_cast<char16_t>(uint8_t(a[i]) | (uint8_t(a[i + 1]) << 8));
  for (size_t i = 0; i + 1 < b.size(); i += 2) wb += static_cast<char16_t>(uint8_t(b[i]) | (uint8_t(b[i + 1]) << 8));
  const int32_t u = brenmox::StrCmpU(wa.data(), wb.data(), static_cast<int32_t>(wa.size()),
                                     static_cast<int32_t>(wb.size()), options & 7);
  if (u < -1 || u > 1) __builtin_trap();

  brenmox::Match(a, b);
  brenmox::MatchW(wa, wb, (options & 8) != 0, u'?', u'*', u'\\');
  brenmox::Soundex(wa);
  brenmox::MakeEasyString(wa);
  std::string html = a;
  brenmox::ToHTMLL(html, b);
  brenmox::StrCmpIOem(a, b);
  int64_t n = 0;
  double x = 0;
  brenmox::StringToInt(wa, n);
  // Only a text that converts is formatted. The int16_t argument runs from 0 to 15 and shares its
  // bits with the flags above: options 27 gives 11 here and 3 for the comparisons.
  if (brenmox::StringToFloat(wa, x) == 0) brenmox::StrForm(x, 20, static_cast<int16_t>(options % 16), ',', ' ', '.');
  return 0;
}
