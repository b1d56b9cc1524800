// Tokenizes arbitrary memo texts as RTF: every token consumes text, so the
// number of tokens never exceeds the text's length, and the reader ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brenmox/language/mrvrtfformatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  brenmox::TMrvRTFFormatter formatter;
  formatter.SetRTFText(std::string_view(reinterpret_cast<const char*>(data), size));
  formatter.Reset();
  size_t tokens = 0;
  while (formatter.ReadNextToken() != brenmox::rtftNone) {
    if (++tokens > size) std::abort();
  }
  return 0;
}
