// Parses arbitrary texts as full-text search texts. Any text parses into a
// condition of at least one term, and reading tokens always moves on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/tables/bmxftindex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size > 4096) return 0;
  std::u16string text;
  // Two bytes a character, with the odd byte as an 8-bit character: both
  // the wide separators and the 8-bit ones come up.
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
  if (size % 2) text.push_back(char16_t(data[size - 1]));
  TBmxFullTextSearchConditionParser parser;
  parser.SetSearchConditionText(text);
  const auto condition = parser.ParseSearchCondition();
  if (!condition || condition->GetTerms().empty()) std::abort();
  if (condition->GetTerms().size() > text.size() + 1) std::abort();
  for (const auto& term : condition->GetTerms()) {
    term->Prepare(nullptr);
    term->Reset();
    if (term->FindNext()) std::abort();  // no index, no hits
    term->Unprepare();
  }
  return 0;
}
