// Reads arbitrary bytes as a stop-word file: every line's word (cut to 255
// characters) is found again, and the list holds no more words than lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brenmox/tables/bmxfulltext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const brenmox::TBmxStopWords words = brenmox::ParseContraIndex(bytes);
  std::size_t lines = 0, start = 0;
  while (start < size) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = size;
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 255) line = line.substr(0, 255);
    if (!line.empty() && !words.Contains(line)) std::abort();
    ++lines;
    start = end + 1;
  }
  if (words.GetCount() > lines) std::abort();
  return 0;
}
