// Converts arbitrary texts from HTML to plain text: tags go and entities
// decode, so the result is never longer than the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/tables/bmxfulltext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
  if (size % 2) text.push_back(char16_t(data[size - 1]));
  std::u16string converted = text;
  brenmox::ConvertHTMLW(converted);
  if (converted.size() > text.size()) std::abort();
  if (text.find_first_of(u"<&") == std::u16string::npos && converted != text) std::abort();
  return 0;
}
