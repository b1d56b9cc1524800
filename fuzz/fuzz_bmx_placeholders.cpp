// Feeds arbitrary statement texts to the place-holder scanner of the query
// component's provider statements. The result is the text with some "?"
// replaced, in order, by ":P0", ":P1", ... (never more than asked for), and
// nothing else changed; with no parameters it is the text itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/access/bmxquery.h"

namespace {

void HolderFuzzCheck(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t count = data[0] % 8;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  HolderFuzzCheck(brenmox::bmxquery::ReplacePlaceHolders(text, 0) == text);
  const std::string out = brenmox::bmxquery::ReplacePlaceHolders(text, count);

  // Walk both: equal characters pass; where they differ the text holds a
  // "?" and the result the next marker.
  size_t i = 0;
  size_t j = 0;
  int32_t k = 0;
  while (i < text.size()) {
    if (j < out.size() && text[i] == out[j]) {
      ++i;
      ++j;
      continue;
    }
    const std::string marker = ":P" + std::to_string(k);
    HolderFuzzCheck(text[i] == '?' && out.compare(j, marker.size(), marker) == 0);
    ++k;
    ++i;
    j += marker.size();
  }
  HolderFuzzCheck(j == out.size() && k <= count);
  return 0;
}
