// Feeds arbitrary bytes to the text conversions and number parsers: none may
// crash, and the conversions must keep their promises on any input.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Whatever came in, what comes out of UTF-16 is valid UTF-8 that decodes
  // back to the same UTF-16.
  const std::u16string wide = platform::Utf8ToWide(bytes);
  const std::string utf8 = platform::WideToUtf8(wide);
  Check(platform::Utf8ToWide(utf8) == wide);
  Check(wide.size() <= size);
  platform::Utf8ToAnsi(bytes);

  // The same bytes read as UTF-16 code units, surrogates and all.
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  const std::string fromUnits = platform::WideToUtf8(units);
  Check(platform::WideToUtf8(platform::Utf8ToWide(fromUnits)) == fromUnits);
  platform::WideToAnsi(units);
  platform::WideToOem(units);

  // 8-bit conversions keep the length; ANSI survives UTF-16 and UTF-8.
  Check(platform::AnsiToOem(bytes).size() == size);
  Check(platform::OemToAnsi(bytes).size() == size);
  Check(platform::WideToAnsi(platform::AnsiToWide(bytes)) == bytes);
  Check(platform::Utf8ToAnsi(platform::AnsiToUtf8(bytes)) == bytes);
  Check(platform::AnsiUpperCase(bytes).size() == size);

  double value = 0;
  for (const platform::FormatSettings* settings :
       {&platform::GermanFormatSettings(), &platform::EnglishFormatSettings()}) {
    // Near the largest double the 15-digit text rounds beyond it.
    if (platform::TryStrToFloat(bytes, value, *settings) && std::fabs(value) < 1e308) {
      double again = 0;
      Check(platform::TryStrToFloat(platform::FloatToStr(value, *settings), again, *settings));
    }
  }
  int64_t number = 0;
  if (platform::TryStrToInt64(bytes, number)) {
    int64_t again = 0;
    Check(platform::TryStrToInt64(platform::IntToStr(number), again) && again == number);
  }
  int32_t small = 0;
  platform::TryStrToInt(bytes, small);

  // Whatever base64 text decodes, its bytes encode and decode back.
  std::string decoded;
  if (platform::Base64Decode(bytes, decoded)) {
    std::string again;
    Check(platform::Base64Decode(platform::Base64Encode(decoded), again) && again == decoded);
  }
  return 0;
}
